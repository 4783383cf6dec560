#include "Application.h"
#include "StoreFaultNotice.h"
#include "TestSupport.h"
#include "platform/Errors.h"
#include "store/StoreFault.h"

#include <QLabel>
#include <QPushButton>

#include <QTest>
#include <QTimer>

using namespace kivro;

// The console's general error handler: an error escaping an event handler is shown, and the
// program goes on handling events.
class TestErrorHandler : public QObject {
    Q_OBJECT
public:
    explicit TestErrorHandler(test::RecordingDialogs& dialogs) : m_dialogs(dialogs) {}

private slots:
    void escapedErrorsAreShownAndTheLoopGoesOn() {
        m_dialogs.shown.clear();
        QTimer::singleShot(0, this, [] { throw KivroError("Unable to write to /nowhere/KivroCC"); });
        QTimer::singleShot(0, this, [] { throw std::runtime_error("disk full"); });
        bool later = false;
        QTimer::singleShot(10, this, [&later] { later = true; });
        QTRY_VERIFY(later);
        QCOMPARE(m_dialogs.shown.size(), 2);
        QCOMPARE(m_dialogs.shown.at(0).text, QString("Unable to write to /nowhere/KivroCC"));
        QCOMPARE(m_dialogs.shown.at(0).icon, Dialogs::Icon::Error);
        QCOMPARE(m_dialogs.shown.at(1).text, QString("disk full"));
    }

    // A store fault repeats with every write (a full disk, a read-only folder): it is shown on one
    // notice that counts its repeats, never in a box of its own each time.
    void storeFaultsShownOnceAndCounted() {
        m_dialogs.shown.clear();
        const auto notices = [] {
            QList<StoreFaultNotice*> open;
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* notice = qobject_cast<StoreFaultNotice*>(widget); notice && notice->isVisible())
                    open << notice;
            }
            return open;
        };
        const QString full = "Cannot write to the database /data/KivroCC.sqlite: the disk is full.";
        for (int i = 0; i < 5; ++i)
            QTimer::singleShot(0, this, [full] { throw StoreFault(StoreFault::Kind::DiskFull, full); });
        bool later = false;
        QTimer::singleShot(10, this, [&later] { later = true; });
        QTRY_VERIFY(later);
        QCOMPARE(m_dialogs.shown.size(), 0);
        QCOMPARE(notices().size(), 1);
        StoreFaultNotice* notice = notices().first();
        QCOMPARE(notice->faults(), 5);
        QCOMPARE(notice->Message->text(), full);
        QVERIFY2(notice->Count->text().startsWith("5 writes failed since "),
                 qPrintable(notice->Count->text()));

        // Closed, the next fault opens it afresh.
        notice->CloseButton->click();
        QTRY_COMPARE(notices().size(), 0);
        QTimer::singleShot(0, this, [] { throw StoreFault(StoreFault::Kind::ReadOnly, "read-only"); });
        QTRY_COMPARE(notices().size(), 1);
        QCOMPARE(notices().first()->faults(), 1);
        QVERIFY(notices().first()->Count->isHidden());
        notices().first()->close();
    }

private:
    test::RecordingDialogs& m_dialogs;
};

int main(int argc, char** argv) {
    Application app(argc, argv);
    test::RecordingDialogs dialogs;
    app.setDialogs(&dialogs);
    TestErrorHandler test(dialogs);
    return QTest::qExec(&test, argc, argv);
}

#include "test_errorhandler.moc"
