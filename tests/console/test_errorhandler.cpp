#include "Application.h"
#include "TestSupport.h"
#include "platform/Errors.h"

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
