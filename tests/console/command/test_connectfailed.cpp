#include "DeviceSimulator.h"
#include "TestSupport.h"
#include "command/CommandProcessor.h"
#include "command/ConnectFailed.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

using namespace kivro;

class TestConnectFailed : public QObject {
    Q_OBJECT

    static QList<TConFail*> notices() {
        QList<TConFail*> found;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* notice = qobject_cast<TConFail*>(widget); notice && notice->isVisible())
                found << notice;
        }
        std::sort(found.begin(), found.end(), [](TConFail* a, TConFail* b) {
            return a->property("cascadeOrder").toInt() < b->property("cascadeOrder").toInt();
        });
        return found;
    }

private slots:
    void cleanup() {
        for (TConFail* notice : notices())
            notice->Button1Click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void oneWindowPerFailureCascading() {
        ShowConnectFailed("Rack 1");
        ShowConnectFailed("Rack 1");
        ShowConnectFailed("Rack 2");
        const QList<TConFail*> shown = notices();
        QCOMPARE(shown.size(), 3);
        QCOMPARE(shown.at(0)->Label1->text(), QString("Could Not Connect to: Rack 1"));
        QCOMPARE(shown.at(1)->Label1->text(), QString("Could Not Connect to: Rack 1"));
        QCOMPARE(shown.at(2)->Label1->text(), QString("Could Not Connect to: Rack 2"));
        QCOMPARE(shown.at(1)->pos() - shown.at(0)->pos(),
                 QPoint(TConFail::CascadeStep, TConFail::CascadeStep));
        for (TConFail* notice : shown) {
            QVERIFY(!notice->isModal());
            QVERIFY(notice->windowTitle().trimmed().isEmpty());
            QVERIFY(notice->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            QVERIFY(!notice->windowFlags().testFlag(Qt::WindowCloseButtonHint));
            QVERIFY(!notice->windowFlags().testFlag(Qt::WindowSystemMenuHint));
        }
        shown.at(1)->Button1->click();
        QCOMPARE(notices().size(), 2);
    }

    void widthFollowsTheNameAndCloseStaysBottomRight() {
        ShowConnectFailed("A");
        ShowConnectFailed(QString(32, 'W'));
        const QList<TConFail*> shown = notices();
        for (TConFail* notice : shown) {
            QCOMPARE(notice->width(), notice->Label1->width() + 100);
            QVERIFY(notice->Label1->width() >= notice->Label1->sizeHint().width());
            QVERIFY(notice->rect().contains(notice->Label1->geometry()));
            const QRect button = notice->Button1->geometry();
            QVERIFY(notice->width() - button.right() < 20);
            QVERIFY(notice->height() - button.bottom() < 20);
        }
        QVERIFY(shown.at(1)->width() > shown.at(0)->width());
    }

    void storedNameShownAsWrittenWithinTheScreen_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("image tag") << "<img src=x.png width=1200>";
        QTest::newRow("bold tag") << "<b>x</b>";
        QTest::newRow("mnemonic") << "A&B&&C";
        QTest::newRow("1 MB") << QString(1 << 20, 'W') + "end";
        QTest::newRow("many lines") << QString("x\n").repeated(5000) + "end";
    }
    void storedNameShownAsWrittenWithinTheScreen() {
        QFETCH(QString, name);
        QElapsedTimer clock;
        clock.start();
        ShowConnectFailed(name);
        const QList<TConFail*> shown = notices();
        QCOMPARE(shown.size(), 1);
        TConFail* notice = shown.first();
        QVERIFY2(clock.elapsed() < 5000, "a long name must not stall the console");
        const QString text = test::shownText(notice->Label1->text(), notice->Label1->textFormat());
        const QRect screen = notice->screen()->availableGeometry();
        QVERIFY2(notice->width() <= screen.width(), qPrintable(QString::number(notice->width())));
        QVERIFY2(notice->height() <= screen.height() / 4, qPrintable(QString::number(notice->height())));
        QVERIFY(notice->rect().contains(notice->Button1->geometry()));
        QVERIFY(notice->rect().contains(notice->Label1->geometry()));
        if (name.size() < 40) {
            QCOMPARE(text, "Could Not Connect to: " + name);
            return;
        }
        // Elided in the middle: both ends of the name are still there, the whole name is the tooltip.
        QVERIFY(text.startsWith("Could Not Connect to: " + name.simplified().left(3)));
        QVERIFY(text.contains(QChar(0x2026)));
        QVERIFY(text.endsWith(name.simplified().right(3)));
        QCOMPARE(test::shownText(notice->Label1->toolTip()), name);
    }

    // A whole site unreachable: one notice per failure, but never more than ten on screen.
    // The failures come through the real channel; every one is still logged and stored as an error.
    void atMostTenNoticesOpenAtOnce_data() {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("closed");
        QTest::addColumn<int>("laterFailures");
        QTest::addColumn<int>("open");
        QTest::newRow("3 failures") << 3 << 0 << 0 << 3;
        QTest::newRow("10 failures") << 10 << 0 << 0 << 10;
        QTest::newRow("11 failures") << 11 << 0 << 0 << 10;
        QTest::newRow("25 failures") << 25 << 0 << 0 << 10;
        QTest::newRow("25, close 2, 1 more") << 25 << 2 << 1 << 9;
    }
    void atMostTenNoticesOpenAtOnce() {
        QFETCH(int, failures);
        QFETCH(int, closed);
        QFETCH(int, laterFailures);
        QFETCH(int, open);
        test::TempHome home;
        Database db(DataFolder::single(home.path()));
        sim::DeviceSimulator devices;
        sim::DeviceConfig refuse;
        refuse.behaviour = sim::Behaviour::Refuse;
        const quint16 port = devices.addDevice(refuse);
        const auto name = [](int i) { return QString("Rack %1").arg(i + 1, 2, 10, QChar('0')); };
        QList<quint16> rows;
        for (int i = 0; i < failures + laterFailures; ++i)
            rows << test::addDevice(db, name(i), port);
        TCmndProc channel(db);
        const auto fail = [&](qsizetype from, qsizetype count) {
            for (quint16 row : rows.mid(from, count))
                channel.AddCommand(row, ActionQuery);
            QTRY_VERIFY_WITH_TIMEOUT(!channel.busy() && channel.commandQueue().isEmpty(), 10000);
        };

        fail(0, failures);
        QList<TConFail*> shown = notices();
        QCOMPARE(shown.size(), qMin(failures, 10));
        for (int i = 0; i < shown.size(); ++i)
            QCOMPARE(shown.at(i)->Label1->text(), "Could Not Connect to: " + name(i));
        for (int i = 0; i < closed; ++i)
            shown.at(i)->Button1->click();
        fail(failures, laterFailures);
        shown = notices();
        QCOMPARE(shown.size(), open);
        if (laterFailures > 0)
            QCOMPARE(shown.last()->Label1->text(), "Could Not Connect to: " + name(failures));

        QCOMPARE(channel.logText().count("  FAILED"), failures + laterFailures);
        TableHandle master(db, Table::Master);
        for (quint16 row : std::as_const(rows)) {
            OpenByIndex(master, row);
            QCOMPARE(master.asInt("Status"), int(StatusError));
            CloseFiltered(master);
        }
    }

    void escapeDoesNotCloseIt() {
        ShowConnectFailed("Rack 1");
        TConFail* notice = notices().value(0);
        QVERIFY(notice);
        QTest::keyClick(notice, Qt::Key_Escape);
        QTest::keyClick(notice->Button1, Qt::Key_Escape);
        QVERIFY(notice->isVisible());
        QCOMPARE(notices().size(), 1);
    }
};

QTEST_MAIN(TestConnectFailed)
#include "test_connectfailed.moc"
