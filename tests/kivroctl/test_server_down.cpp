#include "CtlSupport.h"
#include "DeviceSimulator.h"
#include "command/CommandChannel.h"
#include "store/Kivro.h"
#include "store/ChangeWatcher.h"
#include "store/Database.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTest>

using namespace kivro;

// The server goes away while the programs run, and comes back: on a cluster of this test's own, which
// it stops and starts again.
class TestServerDown : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;

    static bool cluster(const QString& action) {
        return QProcess::execute(qEnvironmentVariable("KIVRO_PG_CLUSTER"),
                                 {action, qEnvironmentVariable("KIVRO_TEST_PGHOST")}) == 0;
    }
    static bool waitForLog(QProcess& process, QString& log, const QString& text, int timeoutMs) {
        QDeadlineTimer deadline(timeoutMs);
        while (!log.contains(text) && !deadline.hasExpired()) {
            QTest::qWait(20);
            log += QString::fromUtf8(process.readAllStandardError());
        }
        return log.contains(text);
    }

private slots:
    void init() {
        if (qEnvironmentVariableIsEmpty("KIVRO_PG_CLUSTER"))
            QSKIP("needs a cluster of its own (run through CTest)");
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
    }
    void cleanup() {
        cluster("resume"); // a failed test must not leave the server down for the next one
        db.reset();
        home.reset();
    }

    // A timer falls due while the server is down: the service says so once, stays up, and the timer fires
    // once when the server is back, also when the service lost the timers' lock with its connection in
    // its first minute and a service of another machine takes them over; kivroctl meanwhile fails naming
    // the server. A console's change seam listens
    // again on its new connection and tells what another program changed.
    void programsCarryOnWhenTheServerComesBack() {
        sim::DeviceSimulator devices;
        const quint16 port = devices.addDevice({});
        const quint16 rack = test::addDevice(*db, "rack", port);
        QSqlQuery timer(db->connection());
        QVERIFY(timer.exec(QStringLiteral("INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\", \"Task\", \"Every\", "
                                          "\"Count\", \"TimeOfDay\", \"Date\") VALUES (1, %1, 0, 0, 1, %2, '%3')")
                               .arg(rack)
                               .arg(QTime(10, 15).msecsSinceStartOfDay())
                               .arg(QDate::currentDate().toString(Qt::ISODate))));
        ChangeWatcher watcher(*db);
        QSignalSpy changed(&watcher, &ChangeWatcher::changed);

        const qint64 offset = QDateTime::currentDateTime().msecsTo(QDateTime(QDate::currentDate(), QTime(10, 14, 55)));
        QProcess service;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KIVRO_HOME", home->path());
        environment.insert("KIVRO_CLOCK_OFFSET_MS", QString::number(offset));
        service.setProcessEnvironment(environment);
        service.start(test::builtProgram("kivroctl/kivroctl"), {"serve"});
        QString log;
        QVERIFY2(waitForLog(service, log, "serving", 30000), qPrintable(log));
        // A service on another machine waits for the timers, and is told of the outage all the same.
        const test::TempHome otherMachine(*home);
        QProcess waiting;
        environment.insert("KIVRO_HOME", otherMachine.path());
        waiting.setProcessEnvironment(environment);
        waiting.start(test::builtProgram("kivroctl/kivroctl"), {"serve"});
        QString waitingLog;
        QVERIFY2(waitForLog(waiting, waitingLog, "Timers are fired by the kivroctl service", 30000),
                 qPrintable(waitingLog));

        QVERIFY(cluster("halt"));
        const QString fault = "timers that fall due stay due and are tried again each minute";
        QVERIFY2(waitForLog(service, log, fault, 30000), qPrintable(log));
        QVERIFY2(log.contains("Cannot reach the database server of the PostgreSQL service " + home->service()),
                 qPrintable(log));
        const test::CtlRun refused = test::runCtl(home->path(), {"list"});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains("the PostgreSQL service " + home->service()), qPrintable(refused.err));
        QTest::qWait(3000); // the service tries again each second and must not say so again
        QCOMPARE(devices.requestsFor(port).size(), 0);

        QVERIFY2(waitForLog(waiting, waitingLog, fault, 30000), qPrintable(waitingLog));
        QVERIFY2(waitingLog.contains("Cannot reach the database server of the PostgreSQL service " + home->service()),
                 qPrintable(waitingLog));

        QVERIFY(cluster("resume"));
        // Either service may fire once the server is back (one that lost the timers' lock with its
        // connection takes them again at a minute's second 0); the other hears it is back at its next minute.
        QTRY_COMPARE_WITH_TIMEOUT(devices.requestsFor(port).size(), 1, 75000);
        QVERIFY2(waitForLog(service, log, "the database can be written again", 70000), qPrintable(log));
        QCOMPARE(log.count(fault), 1);
        QVERIFY2(waitForLog(waiting, waitingLog, "the database can be written again", 70000), qPrintable(waitingLog));
        QCOMPARE(waitingLog.count(fault), 1);
        waiting.terminate();
        QVERIFY(waiting.waitForFinished(15000));

        // Another program's change after the server came back reaches the watcher on its new connection.
        changed.clear();
        const test::CtlRun added = test::runCtl(home->path(), {"add", "lamp", "--address", "127.0.0.1", "--port",
                                                               "80", "--password-stdin"},
                                                "pw\n");
        QVERIFY2(added.exitCode == 0, qPrintable(added.err));
        // The service's own status write for the timer may be told first: wait for the device's change.
        const auto devicesChanged = [&changed] {
            for (const QList<QVariant>& signal : std::as_const(changed)) {
                if (signal.at(0).value<StoreChanges>().testFlag(StoreChange::Devices))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(devicesChanged(), 15000);

        service.terminate();
        QVERIFY(service.waitForFinished(15000));
        QCOMPARE(service.exitCode(), 0);
        const test::CtlRun history = test::runCtl(home->path(), {"history", "--json"});
        QCOMPARE(QJsonDocument::fromJson(history.out.toUtf8()).array().size(), 1);
    }

    // The server's host goes silent (a connect is never answered): a program's statements fail at once
    // with the server named, instead of holding its event loop still for the connect timeout at each
    // try; when the host answers again, the next statements work.
    void aSilentServerHoldsNothingStill() {
        QVERIFY(db->prepare(QStringLiteral("SELECT 1")).exec());
        sim::DeviceSimulator silent;
        sim::DeviceConfig never;
        never.behaviour = sim::Behaviour::SlowConnect;
        const quint16 port = silent.addDevice(never);
        QFile services(qEnvironmentVariable("PGSERVICEFILE"));
        QVERIFY(services.open(QIODevice::ReadOnly));
        const QByteArray working = services.readAll();
        services.close();
        const QString socketLine = "host=" + qEnvironmentVariable("KIVRO_TEST_PGHOST") + "\n";
        QVERIFY(working.contains(socketLine.toUtf8()));
        const auto writeServices = [&services](const QByteArray& text) {
            QVERIFY(services.open(QIODevice::WriteOnly | QIODevice::Truncate));
            services.write(text);
            services.close();
        };
        writeServices(QByteArray(working).replace(socketLine.toUtf8(),
                                                  QStringLiteral("host=127.0.0.1\nport=%1\n").arg(port).toUtf8()));
        QVERIFY(cluster("halt"));

        QEventLoop loop;
        QTimer tick;
        tick.setInterval(100);
        qint64 longestMs = 0;
        int tries = 0;
        int limit = 40;
        bool answered = false;
        QString fault;
        connect(&tick, &QTimer::timeout, &loop, [&] {
            QElapsedTimer clock;
            clock.start();
            try {
                QSqlQuery query = db->prepare(QStringLiteral("SELECT 1"));
                answered = query.exec();
            } catch (const KivroError& error) {
                fault = error.message();
            }
            longestMs = std::max(longestMs, clock.elapsed());
            if (++tries == limit || answered || longestMs >= 2000)
                loop.quit();
        });
        tick.start();
        loop.exec();
        QVERIFY(!answered);
        QVERIFY2(longestMs < 2000, qPrintable(QString("a statement waited %1 ms").arg(longestMs)));
        QVERIFY2(fault.startsWith("Cannot reach the database server of the PostgreSQL service " + home->service()),
                 qPrintable(fault));

        writeServices(working);
        QVERIFY(cluster("resume"));
        tries = 0;
        limit = 120; // the try under way meets the silent host's timeout first
        QTimer::singleShot(0, &loop, [&] { tick.start(); });
        tick.setInterval(250);
        loop.exec();
        QVERIFY2(answered, qPrintable(fault));
    }

    // The server restarts while a channel sits idle: the first command after it is sent, though the
    // connection that keeps the devices' locks only finds out then that the server dropped it.
    void firstCommandAfterARestartIsSent() {
        sim::DeviceSimulator devices;
        const quint16 port = devices.addDevice({});
        const quint16 rack = test::addDevice(*db, "rack", port);
        CommandChannel channel(*db, CommandProcess::Console);
        channel.AddCommand(rack, ActionQuery);
        QTRY_COMPARE_WITH_TIMEOUT(devices.requestsFor(port).size(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(channel.commandQueue().isEmpty() && !channel.busy(), 10000);
        QVERIFY(cluster("halt"));
        QVERIFY(cluster("resume"));
        // The store's own connection is made anew first, so that only the locks' one is left to find out.
        try {
            db->prepare(QStringLiteral("SELECT 1")).exec();
        } catch (const KivroError&) {
        }
        QVERIFY(db->prepare(QStringLiteral("SELECT 1")).exec());

        QEventLoop loop; // the program's event loop runs, as in the console and the service
        QTimer::singleShot(0, &loop, [&] { channel.AddCommand(rack, ActionPowerOn); });
        QTimer done;
        done.setInterval(50);
        QElapsedTimer clock;
        clock.start();
        connect(&done, &QTimer::timeout, &loop, [&] {
            if (devices.requestsFor(port).size() == 2 || clock.elapsed() > 10000)
                loop.quit();
        });
        done.start();
        loop.exec();
        QCOMPARE(devices.requestsFor(port).size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestServerDown)
#include "test_server_down.moc"
