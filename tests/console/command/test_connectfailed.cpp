#include "DeviceSimulator.h"
#include "TestSupport.h"
#include "command/CommandProcessor.h"
#include "command/ConnectFailed.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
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

    // One notice per failure, standing in a column from the screen's bottom right corner, none over
    // another.
    void oneWindowPerFailureFromACorner() {
        ShowConnectFailed("Rack 1");
        ShowConnectFailed("Rack 1");
        ShowConnectFailed("Rack 2");
        const QList<TConFail*> shown = notices();
        QCOMPARE(shown.size(), 3);
        QCOMPARE(shown.at(0)->Label1->text(), QString("Could Not Connect to: Rack 1"));
        QCOMPARE(shown.at(1)->Label1->text(), QString("Could Not Connect to: Rack 1"));
        QCOMPARE(shown.at(2)->Label1->text(), QString("Could Not Connect to: Rack 2"));
        const QRect area = shown.at(0)->screen()->availableGeometry();
        QCOMPARE(shown.at(0)->frameGeometry().bottomRight(), area.bottomRight());
        for (int i = 0; i < shown.size(); ++i) {
            QVERIFY(area.contains(shown.at(i)->frameGeometry()));
            for (int j = 0; j < i; ++j)
                QVERIFY(!shown.at(i)->frameGeometry().intersects(shown.at(j)->frameGeometry()));
        }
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

    // The window the operator works in and every dialog on screen stay uncovered, wherever they are.
    void noticesKeepClearOfTheActiveWindowAndDialogs_data() {
        QTest::addColumn<QRect>("dialogPlace");
        QTest::addColumn<bool>("active");
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const QSize size(area.width() / 3, area.height() / 2);
        QTest::newRow("dialog bottom right")
            << QRect(area.bottomRight() - QPoint(size.width(), size.height()), size) << false;
        QTest::newRow("dialog in the middle")
            << QRect(area.center() - QPoint(size.width() / 2, size.height() / 2), size) << false;
        QTest::newRow("active window, right half")
            << QRect(area.center().x(), area.top(), area.width() / 2, area.height()) << true;
    }
    void noticesKeepClearOfTheActiveWindowAndDialogs() {
        QFETCH(QRect, dialogPlace);
        QFETCH(bool, active);
        std::unique_ptr<QWidget> other(active ? new QWidget : new QDialog);
        other->setGeometry(dialogPlace);
        other->show();
        QVERIFY(QTest::qWaitForWindowExposed(other.get()));
        if (active) {
            other->activateWindow();
            QTRY_COMPARE(QApplication::activeWindow(), other.get());
        }
        for (int i = 0; i < 6; ++i)
            ShowConnectFailed(QString("Rack %1").arg(i));
        const QList<TConFail*> shown = notices();
        QCOMPARE(shown.size(), 6);
        const QRect area = shown.at(0)->screen()->availableGeometry();
        for (int i = 0; i < shown.size(); ++i) {
            const QRect place = shown.at(i)->frameGeometry();
            QVERIFY2(!place.intersects(other->frameGeometry()), qPrintable(QString("notice %1").arg(i)));
            QVERIFY(area.contains(place));
            for (int j = 0; j < i; ++j)
                QVERIFY(!place.intersects(shown.at(j)->frameGeometry()));
        }
    }

    // Beyond ten notices, the newest one counts the devices that could not be reached and says where
    // they all are; the count runs until every notice is closed.
    void newestNoticeCountsTheFailuresBeyondTen() {
        test::TempHome home;
        Database db(DataFolder::single(home.path()));
        sim::DeviceSimulator devices;
        sim::DeviceConfig refuse;
        refuse.behaviour = sim::Behaviour::Refuse;
        const quint16 port = devices.addDevice(refuse);
        QList<quint16> rows;
        for (int i = 0; i < 26; ++i)
            rows << test::addDevice(db, QString("Rack %1").arg(i + 1), port);
        TCmndProc channel(db);
        const auto fail = [&](qsizetype from, qsizetype count) {
            for (quint16 row : rows.mid(from, count))
                channel.AddCommand(row, ActionQuery);
            QTRY_VERIFY_WITH_TIMEOUT(!channel.busy() && channel.commandQueue().isEmpty(), 10000);
        };
        // What the notice says beyond its own device, in any label.
        const auto more = [](TConFail* notice) {
            QStringList said;
            for (QLabel* label : notice->findChildren<QLabel*>()) {
                if (label->isVisibleTo(notice) && !label->text().startsWith("Could Not Connect to: "))
                    said << label->text();
            }
            return said.join(' ');
        };

        fail(0, 25);
        QList<TConFail*> shown = notices();
        QCOMPARE(shown.size(), 10);
        for (int i = 0; i < 9; ++i)
            QCOMPARE(more(shown.at(i)), QString());
        QString said = more(shown.last());
        QVERIFY2(said.startsWith("15 more devices could not be reached") && said.contains("History") &&
                     said.contains("no-connection"),
                 qPrintable(said));
        QVERIFY(
            QGuiApplication::primaryScreen()->availableGeometry().contains(shown.last()->frameGeometry()));

        // Closing the newest hands the count on; a later failure opens a notice that carries it.
        shown.last()->Button1->click();
        shown = notices();
        QVERIFY(more(shown.last()).startsWith("15 more devices"));
        fail(25, 1);
        shown = notices();
        QCOMPARE(shown.size(), 10);
        QVERIFY(more(shown.last()).startsWith("15 more devices"));
        QCOMPARE(more(shown.at(8)), QString());

        // All closed: the count starts again.
        for (TConFail* notice : shown)
            notice->Button1->click();
        fail(0, 1);
        QCOMPARE(notices().size(), 1);
        QCOMPARE(more(notices().first()), QString());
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
