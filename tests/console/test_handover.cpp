#include "../kivroctl/CtlSupport.h"
#include "Console.h"
#include "DeviceSimulator.h"
#include "TestSupport.h"
#include "command/CommandProcessor.h"
#include "scheduler/Timer.h"
#include "store/Database.h"

#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTest>

using namespace kivro;

// The console assembly of the program beside a real `kivroctl serve` on one data folder, on the real
// clock: exactly one of them fires each due minute, and the timers change hands both ways.
class TestHandOver : public QObject {
    Q_OBJECT

    int switchedOn(sim::DeviceSimulator& devices, quint16 port) { return sent(devices, port, "n\r"); }
    int queried(sim::DeviceSimulator& devices, quint16 port) { return sent(devices, port, "q\r"); }
    int sent(sim::DeviceSimulator& devices, quint16 port, const QByteArray& tail) {
        int count = 0;
        for (const sim::Request& request : devices.requestsFor(port))
            count += request.bytes.endsWith(tail) ? 1 : 0;
        return count;
    }
    int switchedOn(sim::DeviceSimulator& devices, const QList<quint16>& ports) {
        int count = 0;
        for (quint16 port : ports)
            count += switchedOn(devices, port);
        return count;
    }

    // A clock that reads `at` today now, as the programs read KIVRO_CLOCK_OFFSET_MS: console and service
    // meet a due minute within seconds, at the same moment.
    static qint64 offsetTo(QTime at) {
        return QDateTime::currentDateTime().msecsTo(QDateTime(QDate::currentDate(), at));
    }
    static Clock shiftedClock(qint64 offset) {
        return [offset] { return QDateTime::currentDateTime().addMSecs(offset); };
    }
    std::unique_ptr<QProcess> startService(const QString& home, qint64 offset) {
        auto service = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KIVRO_HOME", home);
        environment.insert("KIVRO_CLOCK_OFFSET_MS", QString::number(offset));
        service->setProcessEnvironment(environment);
        service->start(test::builtProgram("kivroctl/kivroctl"), {"serve"});
        return service;
    }
    static bool waitForLog(QProcess& process, QString& log, const QString& text) {
        QDeadlineTimer deadline(30000);
        while (!log.contains(text) && !deadline.hasExpired()) {
            QTest::qWait(20);
            log += QString::fromUtf8(process.readAllStandardError());
        }
        return log.contains(text);
    }
    static bool stop(QProcess& process) {
        process.terminate();
        QSignalSpy finished(&process, &QProcess::finished);
        return process.state() == QProcess::NotRunning || finished.wait(15000);
    }
    static qint64 pendingRows(Database& db) {
        QSqlQuery count(db.connection());
        count.exec("SELECT count(*) FROM \"Pending\"");
        return count.next() ? count.value(0).toLongLong() : -1;
    }
    // A daily Power On timer due today at `at`, on a group of ten devices that each take 300 ms to answer.
    static QList<quint16> slowGroupTimer(Database& db, sim::DeviceSimulator& devices, QTime at) {
        sim::DeviceConfig slow;
        slow.behaviour = sim::Behaviour::Delayed;
        slow.delayMs = 300;
        QList<quint16> ports;
        QList<quint16> members;
        for (int n = 0; n < 10; ++n) {
            ports << devices.addDevice(slow);
            members << test::addDevice(db, QStringLiteral("dev %1").arg(n), ports.last());
        }
        addTimer(db, test::addGroup(db, "g", members), at);
        return ports;
    }
    static void addTimer(Database& db, quint16 index, QTime at) {
        QSqlQuery insert(db.connection());
        insert.prepare("INSERT INTO \"Timer\" (\"Index\", \"Task\", \"Every\", \"Count\", \"TimeOfDay\", "
                       "\"Date\") VALUES (?, 0, 0, 1, ?, ?)");
        insert.addBindValue(index);
        insert.addBindValue(at.msecsSinceStartOfDay());
        insert.addBindValue(QDate::currentDate().toString(Qt::ISODate));
        if (!insert.exec())
            qWarning("the timer could not be added");
    }

private slots:
    void serviceAndConsoleHandOver() {
        test::TempHome home;
        Database db(DataFolder::single(home.path()));
        test::RecordingDialogs dialogs;
        test::RecordingShell shell;
        Context ctx{db, dialogs, shell, systemClock(), DataFolder::single(home.path())};
        sim::DeviceSimulator devices;

        // Three minutes in a row, each with its own device; the first far enough ahead to set up.
        QDateTime first = QDateTime::currentDateTime().addSecs(75);
        first = QDateTime(first.date(), QTime(first.time().hour(), first.time().minute()));
        QList<quint16> ports;
        for (int n = 0; n < 3; ++n) {
            ports << devices.addDevice({});
            const quint16 device = test::addDevice(db, QStringLiteral("Rack %1").arg(n + 1), ports.last());
            const QDateTime at = first.addSecs(60 * n);
            QSqlQuery insert(db.connection());
            insert.prepare(
                "INSERT INTO \"Timer\" (\"Index\", \"Task\", \"Every\", \"Count\", \"TimeOfDay\", \"Date\") "
                "VALUES (?, 0, 0, 1, ?, ?)");
            insert.addBindValue(device);
            insert.addBindValue(at.time().msecsSinceStartOfDay());
            insert.addBindValue(at.date().toString(Qt::ISODate));
            QVERIFY(insert.exec());
        }

        Console console(ctx);
        QLabel* firing = console.windows().timerFrm.FiringLabel;
        QCOMPARE(firing->text(), "Timers fire here");

        // The service starts while the console fires, after the last second 0 before the first task's
        // minute: the console fires that minute, then hands over.
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTime() > first.addSecs(-55), 80000);
        QProcess service;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KIVRO_HOME", home.path());
        service.setProcessEnvironment(environment);
        service.start(test::builtProgram("kivroctl/kivroctl"), {"serve"});
        QVERIFY(service.waitForStarted());
        const int waitMs = int(QDateTime::currentDateTime().msecsTo(first)) + 10000;
        QTRY_COMPARE_WITH_TIMEOUT(switchedOn(devices, ports[0]), 1, waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(firing->text().startsWith("Timers are fired by the kivroctl service (pid " +
                                                           QString::number(service.processId()) + ")"),
                                 70000);

        // The second minute is the service's.
        QTRY_COMPARE_WITH_TIMEOUT(switchedOn(devices, ports[1]), 1, 70000);
        QTest::qWait(3000);
        service.terminate();
        QVERIFY(service.waitForFinished(10000));
        QCOMPARE(service.exitCode(), 0);
        const QString log = QString::fromUtf8(service.readAllStandardError());
        QVERIFY2(log.contains("timer Rack 2 Power On"), qPrintable(log));
        QVERIFY2(!log.contains("timer Rack 1") && !log.contains("timer Rack 3"), qPrintable(log));

        // The service is gone: the console fires the third minute.
        QTRY_COMPARE_WITH_TIMEOUT(switchedOn(devices, ports[2]), 1, 70000);
        QCOMPARE(firing->text(), "Timers fire here");
        QTest::qWait(2000);
        for (quint16 port : std::as_const(ports))
            QCOMPARE(switchedOn(devices, port), 1);
    }

    // Closing the console in the middle of a group timer ends the exchange under way and leaves the rest
    // pending; the service started next switches the rest, each device once.
    void closingTheConsoleLeavesTheRestPending() {
        test::TempHome home;
        Database db(DataFolder::single(home.path()));
        test::RecordingDialogs dialogs;
        test::RecordingShell shell;
        const qint64 offset = offsetTo(QTime(10, 14, 50));
        Context ctx{db, dialogs, shell, shiftedClock(offset), DataFolder::single(home.path())};
        sim::DeviceSimulator devices;
        const QList<quint16> ports = slowGroupTimer(db, devices, QTime(10, 15));

        auto console = std::make_unique<Console>(ctx);
        QSignalSpy finished(console.get(), &Console::finished);
        QTRY_VERIFY_WITH_TIMEOUT(switchedOn(devices, ports) >= 3, 30000);
        console->main().close();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        const int sent = switchedOn(devices, ports);
        QVERIFY(sent < 10);
        QCOMPARE(pendingRows(db), 10 - sent);
        console.reset();
        QTest::qWait(500);
        QCOMPARE(switchedOn(devices, ports), sent);

        auto service = startService(home.path(), offset);
        QString log;
        QVERIFY2(waitForLog(*service, log,
                            QStringLiteral("carrying out %1 timer commands left pending").arg(10 - sent)),
                 qPrintable(log));
        QTRY_COMPARE_WITH_TIMEOUT(switchedOn(devices, ports), 10, 30000);
        QTest::qWait(1000);
        QVERIFY(stop(*service));
        for (quint16 port : std::as_const(ports))
            QCOMPARE(switchedOn(devices, port), 1);
        QCOMPARE(pendingRows(db), 0);
        const test::CtlRun history =
            test::runCtl(home.path(), {"history", "--source", "timer", "--outcome", "answered"});
        QCOMPARE(history.out.count(" on "), 10);
        QCOMPARE(history.out.count(" console "), sent);
        QCOMPARE(history.out.count(" service "), 10 - sent);
    }

    // Told to stop (logout, shutdown, kill) in the middle of a group timer, the real program asks nobody: it
    // ends once the exchange under way has ended and leaves the rest pending, which the service started
    // next carries out, each device once.
    void signalEndsTheConsoleWithoutAsking() {
        test::TempHome home;
        const qint64 offset = offsetTo(QTime(10, 14, 52));
        sim::DeviceSimulator devices;
        QList<quint16> ports;
        {
            Database db(DataFolder::single(home.path()));
            ports = slowGroupTimer(db, devices, QTime(10, 15));
        }
        QProcess console;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KIVRO_HOME", home.path());
        environment.insert("KIVRO_CLOCK_OFFSET_MS", QString::number(offset));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        const test::ProgramScratch scratch;
        scratch.addTo(environment);
        console.setProcessEnvironment(environment);
        console.start(test::builtProgram("console/KivroControlCenter"), {});
        QVERIFY2(console.waitForStarted(), qPrintable(console.errorString()));
        const auto killLeftOver = qScopeGuard([&console] {
            console.kill();
            console.waitForFinished(5000);
        });

        QTRY_VERIFY_WITH_TIMEOUT(switchedOn(devices, ports) >= 3, 30000);
        QSignalSpy finished(&console, &QProcess::finished);
        console.terminate();
        // Each exchange takes 300 ms and a reply is waited for 500 ms at most.
        QVERIFY2(finished.wait(5000), "the console did not end within 5 s of SIGTERM");
        QCOMPARE(console.exitStatus(), QProcess::NormalExit);
        QCOMPARE(console.exitCode(), 0);
        const int sent = switchedOn(devices, ports);
        QVERIFY(sent < 10);
        const QString said = QString::fromUtf8(console.readAllStandardError());
        QVERIFY2(said.contains(QStringLiteral("%1 timer commands left pending").arg(10 - sent)),
                 qPrintable(said));
        {
            Database db(DataFolder::single(home.path()));
            QCOMPARE(pendingRows(db), 10 - sent);
        }

        auto service = startService(home.path(), offset);
        QString log;
        QVERIFY2(waitForLog(*service, log,
                            QStringLiteral("carrying out %1 timer commands left pending").arg(10 - sent)),
                 qPrintable(log));
        QTRY_COMPARE_WITH_TIMEOUT(switchedOn(devices, ports), 10, 30000);
        QTest::qWait(1000);
        QVERIFY(stop(*service));
        for (quint16 port : std::as_const(ports))
            QCOMPARE(switchedOn(devices, port), 1);
    }

    // The operator closes the console and answers No to the question: it goes on firing the timers.
    void closeAnsweredNoKeepsFiring() {
        test::TempHome home;
        Database db(DataFolder::single(home.path()));
        test::RecordingDialogs dialogs;
        test::RecordingShell shell;
        const qint64 offset = offsetTo(QTime(10, 14, 54));
        Context ctx{db, dialogs, shell, shiftedClock(offset), DataFolder::single(home.path())};
        sim::DeviceSimulator devices;
        const quint16 port = devices.addDevice({});
        addTimer(db, test::addDevice(db, "rack", port), QTime(10, 15));

        Console console(ctx);
        QSignalSpy finished(&console, &Console::finished);
        console.main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&console.main()));
        dialogs.nextAnswer = false;
        QVERIFY(!console.main().close());
        QCOMPARE(dialogs.asked.size(), 1);
        QVERIFY(ctx.clock() < QDateTime(QDate::currentDate(), QTime(10, 15)));

        QTRY_COMPARE_WITH_TIMEOUT(switchedOn(devices, port), 1, 20000);
        QCOMPARE(console.windows().timerFrm.FiringLabel->text(), "Timers fire here");
        QCOMPARE(finished.size(), 0);
        QVERIFY(console.main().isVisible());
    }

    // With the console and the service both running, the poll schedule is kept by the one that fires the
    // timers (the service): one query per device at each scheduled minute, not one from each.
    void oneProcessPollsOnTheSchedule() {
        test::TempHome home;
        Database db(DataFolder::single(home.path()));
        test::RecordingDialogs dialogs;
        test::RecordingShell shell;
        const qint64 offset = offsetTo(QTime(10, 14, 48));
        Context ctx{db, dialogs, shell, shiftedClock(offset), DataFolder::single(home.path())};
        sim::DeviceSimulator devices;
        QList<quint16> ports;
        for (int n = 0; n < 3; ++n) {
            ports << devices.addDevice({});
            test::addDevice(db, QStringLiteral("dev %1").arg(n), ports.last());
        }
        QFile settings(home.file("KivroCC"));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[Poll]\nMode=3\n"); // every 15 minutes
        settings.close();

        auto service = startService(home.path(), offset);
        QString log;
        QVERIFY(waitForLog(*service, log, "serving"));
        Console console(ctx);
        QCOMPARE(console.main().pollMode(), int(TKivroCCMain::Poll15));
        QVERIFY(console.windows().timerFrm.FiringLabel->text().startsWith(
            "Timers are fired by the kivroctl service"));
        // The console's own poll at its start, then nothing until the scheduled minute.
        for (quint16 port : std::as_const(ports))
            QTRY_COMPARE_WITH_TIMEOUT(queried(devices, port), 1, 10000);
        QVERIFY(ctx.clock() < QDateTime(QDate::currentDate(), QTime(10, 14, 58)));
        devices.clearRequests();

        QTRY_VERIFY_WITH_TIMEOUT(ctx.clock() > QDateTime(QDate::currentDate(), QTime(10, 15, 3)), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!console.windows().cmndProc.busy(), 10000);
        QTest::qWait(1000);
        for (quint16 port : std::as_const(ports))
            QCOMPARE(queried(devices, port), 1);
        QVERIFY(stop(*service));
        log += QString::fromUtf8(service->readAllStandardError());
        QCOMPARE(log.count("\npoll\n"), 1);
        const test::CtlRun history = test::runCtl(home.path(), {"history", "--source", "poll"});
        QCOMPARE(history.out.count(" service "), 3);
        QCOMPARE(history.out.count(" console "), 3); // the start-up poll
    }
};

QTEST_MAIN(TestHandOver)
#include "test_handover.moc"
