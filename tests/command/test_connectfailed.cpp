#include "TestSupport.h"
#include "command/ConnectFailed.h"
#include "store/GlobalFunctions.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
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
};

QTEST_MAIN(TestConnectFailed)
#include "test_connectfailed.moc"
