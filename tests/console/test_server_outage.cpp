#include "../kivroctl/CtlSupport.h"
#include "Application.h"
#include "Console.h"
#include "DeviceSimulator.h"
#include "KivroList.h"
#include "StoreFaultNotice.h"
#include "StoreFaults.h"
#include "TestSupport.h"
#include "command/CommandProcessor.h"
#include "scheduler/Timer.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QStatusBar>
#include <QTest>

using namespace kivro;

namespace {
// What the program logs, for counting how often it said something.
QStringList logged;
QtMessageHandler earlier = nullptr;
void keepMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    logged.append(text);
    if (earlier)
        earlier(type, context, text);
}
} // namespace

// The console's assembly, as the program builds it and with its application object, on a server that goes
// away while it runs and comes back: on a cluster of this test's own, which it stops and starts again.
class TestServerOutage : public QObject {
    Q_OBJECT
public:
    explicit TestServerOutage(test::RecordingDialogs& dialogs) : dialogs(dialogs) {}

private:
    test::RecordingDialogs& dialogs;
    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;
    test::RecordingShell shell;
    std::unique_ptr<Context> ctx;
    std::unique_ptr<Console> console;

    static bool cluster(const QString& action) {
        return QProcess::execute(qEnvironmentVariable("KIVRO_PG_CLUSTER"),
                                 {action, qEnvironmentVariable("KIVRO_TEST_PGHOST")}) == 0;
    }
    static int sent(sim::DeviceSimulator& devices, quint16 port, const QByteArray& tail) {
        int count = 0;
        for (const sim::Request& request : devices.requestsFor(port))
            count += request.bytes.endsWith(tail) ? 1 : 0;
        return count;
    }
    static QList<StoreFaultNotice*> notices() {
        QList<StoreFaultNotice*> open;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* notice = qobject_cast<StoreFaultNotice*>(widget); notice && notice->isVisible())
                open << notice;
        }
        return open;
    }
    static int countLogged(const QString& text) {
        return int(std::count_if(logged.begin(), logged.end(),
                                 [&text](const QString& line) { return line.contains(text); }));
    }
    TKivroCCMain& main() { return console->main(); }
    QList<bool> ticks() {
        QList<bool> shown;
        for (int row = 0; row < main().KivroList->count(); ++row)
            shown << main().KivroList->tick(row);
        return shown;
    }
    QStringList listed() {
        QStringList names;
        for (int row = 0; row < main().KivroList->count(); ++row)
            names << main().KivroList->entry(row)->Name;
        return names;
    }

private slots:
    void init() {
        if (qEnvironmentVariableIsEmpty("KIVRO_PG_CLUSTER"))
            QSKIP("needs a cluster of its own (run through CTest)");
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        dialogs = {};
        earlier = qInstallMessageHandler(keepMessage);
        logged.clear();
    }
    void cleanup() {
        cluster("resume"); // a failed test must not leave the server down for the next one
        for (StoreFaultNotice* notice : notices())
            notice->close();
        console.reset();
        ctx.reset();
        db.reset();
        home.reset();
        qInstallMessageHandler(earlier);
    }

    // The server stops while the console runs: the status bar says so once, however many writes fail
    // meanwhile, and the window goes on answering; a command asked for meanwhile is not sent, then or
    // later, and the operator is told. The server comes back: the status bar says so, the timer that fell
    // due meanwhile fires once, and another program's device shows in the list.
    void consoleCarriesOnWhenTheServerComesBack() {
        sim::DeviceSimulator devices;
        const quint16 port = devices.addDevice({});
        const quint16 rack = test::addDevice(*db, "rack1", port);
        test::addDevice(*db, "rack2", devices.addDevice({}));
        // Due at 10:15 by the console's clock, which starts at 10:13:58: the console fires the timers and
        // deals with 10:14 before the server goes, and 10:15 falls due while it is away.
        QSqlQuery timer(db->connection());
        QVERIFY(timer.exec(
            QStringLiteral("INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\", \"Task\", \"Every\", "
                           "\"Count\", \"TimeOfDay\", \"Date\") VALUES (1, %1, 0, 0, 1, %2, '%3')")
                .arg(rack)
                .arg(QTime(10, 15).msecsSinceStartOfDay())
                .arg(QDate::currentDate().toString(Qt::ISODate))));
        const qint64 offset =
            QDateTime::currentDateTime().msecsTo(QDateTime(QDate::currentDate(), QTime(10, 13, 58)));
        const Clock clock = [offset] { return QDateTime::currentDateTime().addMSecs(offset); };
        ctx =
            std::make_unique<Context>(Context{*db, dialogs, shell, clock, DataFolder::single(home->path())});
        console = std::make_unique<Console>(*ctx);
        main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main()));
        CommandChannel& channel = console->windows().cmndProc.channel();
        QTRY_VERIFY_WITH_TIMEOUT(!main().PollOnStart && !channel.busy() && channel.commandQueue().isEmpty(),
                                 10000);
        // rack1 ticked and stored so, as the operator ticks it.
        main().KivroList->setTick(0, true);
        main().KivroListClickCheck(0);
        QVERIFY(main().KivroList->tick(0));
        QVERIFY(console->windows().timerFrm.runner().firing());
        // Another program's change, which the list follows: the change seam is up to date with the store.
        QSignalSpy rebuilt(&main().KivroList->rows(), &QAbstractItemModel::modelReset);
        QCOMPARE(test::runCtl(home->path(), {"protect", "rack2"}).exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(rebuilt.count() > 0, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(clock() > QDateTime(QDate::currentDate(), QTime(10, 14, 0, 500)), 10000);

        QVERIFY(cluster("halt"));
        const QString away =
            "The database server of the PostgreSQL service " + home->service() + " cannot be reached (";
        // Writes that fail meanwhile, clicked as the operator clicks: ticking every row; and the timers'
        // clock and the change seam's looks.
        for (int i = 0; i < 3; ++i) {
            QTest::mouseClick(main().selAll, Qt::LeftButton);
            QTest::qWait(1000);
        }
        QCOMPARE(ticks(), QList<bool>({true, true}));
        QLabel* outage = main().storeFaults().OutageLabel;
        QVERIFY(outage);
        QVERIFY(outage->isVisible());
        QVERIFY2(outage->text().startsWith(away) && outage->text().endsWith("); trying again"),
                 qPrintable(outage->text()));
        QCOMPARE(countLogged(away), 1);
        QCOMPARE(notices().size(), 0);
        QVERIFY2(dialogs.shown.isEmpty(), qPrintable(dialogs.lastText()));

        // The window answers a click at once, and what it asks for is not queued.
        QTest::mouseClick(main().OffBTN, Qt::LeftButton);
        QCOMPARE(main().statusBar()->currentMessage(),
                 "Power OFF was not sent: the database server of the PostgreSQL service " + home->service() +
                     " cannot be reached");
        QVERIFY(channel.commandQueue().isEmpty());
        // A command that reached the channel before the console knew is not kept waiting for the server.
        console->windows().cmndProc.AddCommand(rack, ActionCycle);
        QTRY_VERIFY_WITH_TIMEOUT(channel.commandQueue().isEmpty() && !channel.busy(), 5000);
        QVERIFY2(console->windows().cmndProc.logText().contains(
                     "Refused cycle: the database server of the PostgreSQL service " + home->service() +
                     " cannot be reached"),
                 qPrintable(console->windows().cmndProc.logText()));

        // The due minute passes while the server is away.
        QTRY_VERIFY_WITH_TIMEOUT(clock() > QDateTime(QDate::currentDate(), QTime(10, 15, 2)), 70000);
        QCOMPARE(countLogged(away), 1);
        QCOMPARE(notices().size(), 0);
        QVERIFY(cluster("resume"));
        QTRY_COMPARE_WITH_TIMEOUT(
            main().statusBar()->currentMessage(),
            "The database server of the PostgreSQL service " + home->service() + " is back", 20000);
        QVERIFY(!outage->isVisible());
        // The list is read afresh: the ticks that Select All could not store meanwhile are gone.
        QTRY_COMPARE_WITH_TIMEOUT(ticks(), QList<bool>({true, false}), 3000);

        const test::CtlRun added = test::runCtl(
            home->path(), {"add", "lamp", "--address", "127.0.0.1", "--port", "80", "--password-stdin"},
            "pw\n");
        QVERIFY2(added.exitCode == 0, qPrintable(added.err));
        QTRY_COMPARE_WITH_TIMEOUT(listed(), QStringList({"lamp", "rack1", "rack2"}), 5000);

        // Whoever fires the timers (this console, once it holds them again) catches up the minute.
        QTRY_COMPARE_WITH_TIMEOUT(sent(devices, port, "n\r"), 1, 75000);
        QTest::qWait(1500);
        QCOMPARE(sent(devices, port, "n\r"), 1);
        QCOMPARE(sent(devices, port, "f\r"), 0);
        QCOMPARE(sent(devices, port, "c\r"), 0);
        QCOMPARE(notices().size(), 0);
    }
};

int main(int argc, char** argv) {
    Application app(argc, argv);
    test::RecordingDialogs dialogs;
    app.setDialogs(&dialogs);
    TestServerOutage test(dialogs);
    return QTest::qExec(&test, argc, argv);
}

#include "test_server_outage.moc"
