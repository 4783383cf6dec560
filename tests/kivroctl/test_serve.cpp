#include "FaultSupport.h"
#include "HistoryRows.h"
#include "ServeSupport.h"
#include "schedule/ScheduleRules.h"
#include "store/Database.h"
#include "store/TableHandle.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <unistd.h>

using namespace kivro;

// kivroctl serve as a real process: no display, the timers of its data folder, a clean stop.
class TestServe : public test::ServeFixture {
    Q_OBJECT

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    // A daily timer due at the next minute fires once, its row moves on to tomorrow, SIGTERM ends it all.
    void firesATimerOnceWithoutADisplay() {
        sim::DeviceConfig config;
        config.password = "pw";
        const quint16 port = devices->addDevice(config);
        const quint16 rack = test::addDevice(*db, "Rack 4", port, "pw");
        QDateTime due = QDateTime::currentDateTime().addSecs(60);
        // A minute that begins within two seconds is too close to be sure the service is up for it.
        if (due.time().second() >= 58)
            due = due.addSecs(60);
        const QTime at(due.time().hour(), due.time().minute());
        QSqlQuery insert(db->connection());
        insert.prepare("INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\", \"Task\", \"Every\", \"Count\", "
                       "\"TimeOfDay\", "
                       "\"Date\") VALUES ((SELECT coalesce(max(\"TimerIndex\"), 0) + 1 FROM \"Timer\"), ?, "
                       "0, 0, 1, ?, ?)");
        insert.addBindValue(rack);
        insert.addBindValue(at.msecsSinceStartOfDay());
        insert.addBindValue(due.date().toString(Qt::ISODate));
        QVERIFY(insert.exec());

        auto service = startService();
        QVERIFY(service->waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(devices->requestsFor(port).size(), 1, 125 * 1000);
        QTest::qWait(1500);
        QCOMPARE(devices->requestsFor(port).size(), 1);
        QCOMPARE(devices->requestsFor(port).at(0).bytes, QByteArray("\x1bpw\x1bn\r"));

        service->terminate();
        QSignalSpy finished(service.get(), &QProcess::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(service->exitStatus(), QProcess::NormalExit);
        QCOMPARE(service->exitCode(), 0);
        const QString log = errorText(*service);
        QVERIFY2(log.contains("timer Rack 4 Power On at " + QLocale::c().toString(at, "hh:mm AP") +
                              " fired for 1 device\n"),
                 qPrintable(log));
        QVERIFY2(log.contains("exchange Rack 4 on: ON\n"), qPrintable(log));
        QVERIFY2(log.contains("Timers fire here"), qPrintable(log));
        QVERIFY2(log.endsWith("stopped\n"), qPrintable(log));

        TableHandle timers(*db, Table::Timer);
        timers.open();
        QCOMPARE(timers.field("Date").toDate(), due.date().addDays(1));
        QCOMPARE(test::historyRows(*db), QStringList{"on timer service answered 0 ON"});
        QCOMPARE(test::historyField(*db, "User"), QStringList{test::accountName()});
    }

    void timerCommandsOutliveTheService_data() {
        QTest::addColumn<bool>("kill");
        QTest::newRow("SIGTERM") << false;
        QTest::newRow("kill -9") << true;
    }
    // A group timer on ten devices; the service that fires it is stopped in the middle of the group. The next
    // one carries out the rest: every device is switched once, but for the one whose exchange a kill -9 cut
    // off, which is switched again and says so in the History.
    void timerCommandsOutliveTheService() {
        QFETCH(bool, kill);
        const QList<quint16> ports = groupWithTimer(*db, 10, 300);
        const qint64 offset = offsetTo(QTime(10, 14, 52));
        auto first = startService(offset);
        QVERIFY(first->waitForStarted());
        const qint64 firstPid = first->processId();
        QTRY_VERIFY_WITH_TIMEOUT(devices->requests().size() >= 3, 30000);
        if (kill)
            first->kill();
        else
            first->terminate();
        QString firstLog;
        QVERIFY(stopped(*first, firstLog));
        const int sent = int(devices->requests().size());
        QVERIFY2(sent < 10, qPrintable(firstLog));
        QVERIFY2(firstLog.contains("timer g Power On at 10:15 AM fired for 10 devices\n"),
                 qPrintable(firstLog));
        // The exchange cut off by kill -9 stays pending too.
        const int left = 10 - sent + (kill ? 1 : 0);
        if (!kill) {
            QCOMPARE(first->exitCode(), 0);
            QVERIFY2(firstLog.contains(
                         QStringLiteral("stopping on signal 15: %1 commands left pending\n").arg(left)),
                     qPrintable(firstLog));
        }
        QCOMPARE(pendingRows(*db), left);

        auto second = startService(offset);
        QString secondLog;
        QVERIFY(waitForLog(*second, secondLog,
                           QStringLiteral("carrying out %1 timer commands left pending").arg(left)));
        QTRY_VERIFY_WITH_TIMEOUT(devices->requests().size() >= 10 + (kill ? 1 : 0), 30000);
        QTest::qWait(1000); // time enough for a command sent twice to show
        second->terminate();
        QVERIFY(stopped(*second, secondLog));
        QCOMPARE(second->exitCode(), 0);

        QStringList twice;
        for (int n = 0; n < 10; ++n) {
            QVERIFY2(requestsTo(ports, n) == 1 || (kill && requestsTo(ports, n) == 2),
                     qPrintable(QStringLiteral("dev %1: %2 requests").arg(n).arg(requestsTo(ports, n))));
            if (requestsTo(ports, n) == 2)
                twice << QStringLiteral("dev %1").arg(n);
        }
        QCOMPARE(twice.size(), kill ? 1 : 0);
        const QMap<QString, QString> history = historyByName();
        QCOMPARE(history.size(), 10);
        for (auto row = history.begin(); row != history.end(); ++row) {
            const QString note = row.value().section('|', 1);
            QCOMPARE(row.value().section('|', 0, 0), "on timer answered");
            if (twice.contains(row.key()))
                QVERIFY2(
                    note.startsWith(
                        QStringLiteral("sent again: the exchange begun by service %1 at ").arg(firstPid)),
                    qPrintable(note));
            else
                QCOMPARE(note, QString());
        }
        QCOMPARE(pendingRows(*db), 0);
    }

    // A restart whose gap holds a due minute (stopped just before second 0, started again just after it):
    // the new service carries on from the minute the old one left and fires the timer at once.
    void restartAcrossTheDueMinuteFiresIt() {
        const QList<quint16> ports = groupWithTimer(*db, 3, 0);
        const qint64 offset = offsetTo(QTime(10, 14, 55));
        auto first = startService(offset);
        QString log;
        QVERIFY(waitForLog(*first, log, "serving"));
        first->terminate();
        QVERIFY(stopped(*first, log));
        const QDateTime due(QDate::currentDate(), QTime(10, 15));
        QVERIFY2(QDateTime::currentDateTime().addMSecs(offset) < due,
                 "the service stopped too late for the test");
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTime().addMSecs(offset) > due.addSecs(2), 20000);

        auto second = startService(offset);
        QVERIFY2(waitForLog(*second, log, "timer g Power On at 10:15 AM fired for 3 devices\n"),
                 qPrintable(log));
        QTRY_COMPARE_WITH_TIMEOUT(devices->requests().size(), 3, 10000);
        second->terminate();
        QVERIFY(stopped(*second, log));
        for (int n = 0; n < 3; ++n)
            QCOMPARE(requestsTo(ports, n), 1);
    }

    // A device stuck in CYCLE is given the cycle wait and then left to the next poll or command, with a
    // line in the log, instead of being asked for ever.
    void stuckDeviceIsLeftAfterTheCycleWait() {
        sim::DeviceConfig stuck;
        stuck.behaviour = sim::Behaviour::Fixed;
        stuck.fixedReply = "CYCLE";
        const quint16 port = devices->addDevice(stuck);
        addTimer(*db, test::addDevice(*db, "stuck", port), QTime(10, 15));
        auto service = startService(offsetTo(QTime(10, 14, 58)), {}, {}, {"--cycle-wait", "1"});
        QString log;
        QVERIFY2(
            waitForLog(*service, log,
                       "stuck still cycling after 1 s: not asked again until the next poll or command\n"),
            qPrintable(log));
        const qsizetype asked = devices->requestsFor(port).size();
        QVERIFY2(asked >= 2, qPrintable(QString::number(asked)));
        QTest::qWait(1500);
        QCOMPARE(devices->requestsFor(port).size(), asked);
        service->terminate();
        QVERIFY(stopped(*service, log));
    }

    void pendingCommandsTooOldAreDropped_data() {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<bool>("sent");
        QTest::newRow("10 minutes when not set") << QByteArray() << false;
        QTest::newRow("MaxPendingMinutes=30") << QByteArray("[Timers]\nMaxPendingMinutes=30\n") << true;
    }
    // The service dies during a group timer's first exchange; the next starts 11 minutes later. Commands
    // older than the limit are not sent but recorded as dropped, with the reason.
    void pendingCommandsTooOldAreDropped() {
        QFETCH(QByteArray, settings);
        QFETCH(bool, sent);
        const QList<quint16> ports = groupWithTimer(*db, 3, 300);
        const qint64 offset = offsetTo(QTime(10, 14, 52));
        auto first = startService(offset);
        QVERIFY(first->waitForStarted());
        const qint64 firstPid = first->processId();
        QTRY_VERIFY_WITH_TIMEOUT(devices->requests().size() >= 1, 30000);
        first->kill();
        QString log;
        QVERIFY(stopped(*first, log));
        QCOMPARE(devices->requests().size(), 1);

        QFile file(home->file("KivroCC"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(settings);
        file.close();
        if (!home->service().isEmpty()) {
            QSettings store(home->file("KivroCC"), QSettings::IniFormat);
            store.setValue("Store/Driver", "postgresql");
            store.setValue("Store/Service", home->service());
        }
        auto second = startService(offset + 11 * 60 * 1000);
        QVERIFY(waitForLog(*second, log,
                           sent ? QStringLiteral("carrying out 3 timer commands left pending")
                                : QStringLiteral("dropped 3 timer commands pending longer than 10 minutes")));
        QTest::qWait(2000);
        second->terminate();
        QVERIFY(stopped(*second, log));

        QCOMPARE(requestsTo(ports, 0), sent ? 2 : 1);
        QCOMPARE(requestsTo(ports, 1), sent ? 1 : 0);
        QCOMPARE(requestsTo(ports, 2), sent ? 1 : 0);
        const QMap<QString, QString> history = historyByName();
        QCOMPARE(history.size(), 3);
        const QString begun = QStringLiteral("the exchange begun by service %1 at ").arg(firstPid);
        for (const QString name : {"dev 0", "dev 1", "dev 2"}) {
            const QString row = history.value(name);
            if (sent) {
                QCOMPARE(row.section('|', 0, 0), "on timer answered");
                QCOMPARE(row.section('|', 1).contains(begun), name == QLatin1String("dev 0"));
            } else {
                QCOMPARE(row.section('|', 0, 0), "on timer dropped");
                QVERIFY2(row.contains(QStringLiteral("|not sent: due at ")) &&
                             row.contains("pending 11 minutes, longer than the limit of 10"),
                         qPrintable(row));
                QCOMPARE(row.contains(begun), name == QLatin1String("dev 0"));
            }
        }
        QCOMPARE(pendingRows(*db), 0);
    }

    // A fault that every exchange meets (here History refuses its rows) is logged once, not once per
    // device: four devices' records fail and the log names the fault in one line.
    void oneStoreFaultIsLoggedOnce() {
        const QList<quint16> ports = groupWithTimer(*db, 4, 0);
        QSqlQuery refuse(db->connection());
        for (const QString& sql : test::refuseInsertsSql("History", "no room for History"))
            QVERIFY2(refuse.exec(sql), qPrintable(refuse.lastError().text()));
        auto service = startService(offsetTo(QTime(10, 14, 57)));
        QString log;
        QVERIFY(waitForLog(*service, log, "serving"));
        QTRY_COMPARE_WITH_TIMEOUT(devices->requests().size(), 4, 15000);
        QVERIFY2(waitForLog(*service, log, "exchange dev 3 on"), qPrintable(log));
        service->terminate();
        QVERIFY(stopped(*service, log));
        QVERIFY2(log.count("no room for History") == 1, qPrintable(log));
        QVERIFY2(log.contains("were not stored: "), qPrintable(log));
        QCOMPARE(pendingRows(*db), 4);
    }

    // On a full disk the service stays up: the timer's commit fails, nothing is sent unrecorded, and the
    // minute is fired as soon as there is room again. A service started on the full disk says that it cannot
    // tell whether another one runs.
    void fullDiskKeepsTheTimerDue() {
        test::SmallDisk disk;
        if (!disk.available())
            QSKIP(qPrintable(disk.reason()));
        const QString folder = disk.path();
        std::unique_ptr<Database> store = std::make_unique<Database>(DataFolder::single(folder));
        const QList<quint16> ports = groupWithTimer(*store, 3, 0);
        auto service = startService(offsetTo(QTime(10, 14, 54)), folder);
        QString log;
        QVERIFY(waitForLog(*service, log, "serving"));
        QVERIFY(disk.fill());

        QVERIFY2(waitForLog(*service, log, "the disk is full"), qPrintable(log));
        QTest::qWait(1500);
        QCOMPARE(service->state(), QProcess::Running);
        QCOMPARE(devices->requests().size(), 0);

        disk.makeRoom();
        QVERIFY2(waitForLog(*service, log, "the database can be written again"), qPrintable(log));
        QTRY_COMPARE_WITH_TIMEOUT(devices->requests().size(), 3, 10000);
        QVERIFY2(log.contains("timer g Power On at 10:15 AM fired for 3 devices\n"), qPrintable(log));
        QTest::qWait(500);
        service->terminate();
        QVERIFY(stopped(*service, log));
        QCOMPARE(service->exitCode(), 0);
        for (int n = 0; n < 3; ++n)
            QCOMPARE(requestsTo(ports, n), 1);
        QCOMPARE(test::historyRows(*store), QStringList(3, QStringLiteral("on timer service answered 0 ON")));

        QVERIFY(disk.fill());
        const test::CtlRun refused = test::runCtl(folder, {"serve"});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(
                     QStringLiteral("Cannot tell whether another service runs for this data folder: "
                                    "the lock file %1 cannot be written (the disk is full)")
                         .arg(folder + "/KivroCC.service.lock")),
                 qPrintable(refused.err));
        store.reset();
    }

    // The disk fills while a device is switched: the service says the record is not stored yet and keeps
    // it; once there is room its History row and status are written, and the timer's Pending row goes.
    void fullDiskAcrossAnExchangeStoresItsRowLater() {
        test::SmallDisk disk;
        if (!disk.available())
            QSKIP(qPrintable(disk.reason()));
        const QString folder = disk.path();
        std::unique_ptr<Database> store = std::make_unique<Database>(DataFolder::single(folder));
        const QList<quint16> ports = groupWithTimer(*store, 1, 400);
        auto service = startService(offsetTo(QTime(10, 14, 57)), folder);
        QString log;
        QVERIFY(waitForLog(*service, log, "serving"));
        QTRY_COMPARE_WITH_TIMEOUT(requestsTo(ports, 0), 1, 15000);
        QVERIFY(disk.fill());
        QVERIFY2(waitForLog(*service, log, "were not stored: "), qPrintable(log));
        QVERIFY(test::historyRows(*store).isEmpty());
        QCOMPARE(pendingRows(*store), 1);

        disk.makeRoom();
        QTRY_COMPARE_WITH_TIMEOUT(test::historyRows(*store),
                                  QStringList{QStringLiteral("on timer service answered 0 ON")}, 10000);
        QCOMPARE(pendingRows(*store), 0);
        service->terminate();
        QVERIFY(stopped(*service, log));
        QCOMPARE(service->exitCode(), 0);
        QCOMPARE(requestsTo(ports, 0), 1);
        QCOMPARE(test::historyRows(*store).size(), 1);
        QVERIFY2(log.contains("(kept, to be stored when the database can be written)\n"), qPrintable(log));
        QVERIFY2(
            log.contains("stored 1 History rows kept since the database could not be written (0 left)\n"),
            qPrintable(log));
        QSqlQuery status(store->connection());
        QVERIFY(status.exec("SELECT \"Status\" FROM \"Master\" WHERE \"Name\" = 'dev 0'") && status.next());
        QCOMPARE(status.value(0).toInt(), int(StatusOn));
        status.finish();
        store.reset();
    }

    // The server ends the service's store connection while a 20-device timer is carried out (the exchange
    // of one device is under way): every command a device got has its History row, none is left pending,
    // also after the next minute has looked at what is pending.
    void backendTerminatedMidTimerLosesNoRecord() {
        if (!test::onServer())
            QSKIP("a server's connection only");
        const QList<quint16> ports = groupWithTimer(*db, 20, 300);
        const qint64 offset = offsetTo(QTime(10, 14, 57));
        auto service = startService(offset);
        QString log;
        QVERIFY2(waitForLog(*service, log, "serving"), qPrintable(log));
        QTRY_COMPARE_WITH_TIMEOUT(requestsTo(ports, 9), 1, 20000);
        QSqlQuery terminate(db->connection());
        QVERIFY2(
            terminate.exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                           "current_database() AND application_name = 'kivro' AND pid <> pg_backend_pid()"),
            qPrintable(terminate.lastError().text()));
        QVERIFY(terminate.next());
        QCOMPARE(terminate.value(0).toInt(), 1);
        terminate.finish();

        const auto allSent = [&] {
            for (int n = 0; n < ports.size(); ++n) {
                if (requestsTo(ports, n) == 0)
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(allSent(), 90000);
        // The next minute looks at Pending: what it finds there must be carried out, not forgotten.
        waitUntil(offset, QTime(10, 16, 3));
        service->terminate();
        QVERIFY(stopped(*service, log));
        QVERIFY2(log.contains("were not stored: "), qPrintable(log));
        QVERIFY2(log.contains("History rows kept since the database could not be written"), qPrintable(log));

        QMap<QString, int> rows;
        QSqlQuery history(db->connection());
        QVERIFY(history.exec("SELECT \"Name\", count(*) FROM \"History\" GROUP BY \"Name\""));
        while (history.next())
            rows.insert(history.value(0).toString(), history.value(1).toInt());
        for (int n = 0; n < ports.size(); ++n) {
            const QString name = QStringLiteral("dev %1").arg(n);
            QVERIFY2(rows.value(name) == requestsTo(ports, n),
                     qPrintable(QStringLiteral("%1: %2 requests, %3 History rows\n%4")
                                    .arg(name)
                                    .arg(requestsTo(ports, n))
                                    .arg(rows.value(name))
                                    .arg(log)));
        }
        QCOMPARE(pendingRows(*db), 0);
    }

    // Two machines (two data folders) on one server, a service on each: one fires the timers, the other
    // names it and waits; each device of the group is switched once.
    void twoMachinesOnOneServerFireOnce() {
        if (!test::onServer())
            QSKIP("two data folders share one fleet only on a server");
        const QList<quint16> ports = groupWithTimer(*db, 3, 0);
        const test::TempHome otherMachine(*home);
        const qint64 offset = offsetTo(QTime(10, 14, 53));
        auto first = startService(offset);
        QString firstLog;
        QVERIFY2(waitForLog(*first, firstLog, "serving"), qPrintable(firstLog));
        auto second = startService(offset, otherMachine.path());
        QString secondLog;
        QVERIFY2(waitForLog(*second, secondLog, "serving"), qPrintable(secondLog));
        QVERIFY2(
            secondLog.contains(
                QStringLiteral("Timers are fired by the kivroctl service (pid %1)").arg(first->processId())),
            qPrintable(secondLog));
        QTRY_VERIFY_WITH_TIMEOUT(devices->requests().size() >= 3, 30000);
        QTest::qWait(1500); // time enough for a command sent twice to show
        first->terminate();
        second->terminate();
        QVERIFY(stopped(*first, firstLog));
        QVERIFY(stopped(*second, secondLog));
        for (int n = 0; n < 3; ++n)
            QVERIFY2(requestsTo(ports, n) == 1, qPrintable(QStringLiteral("dev %1: %2 requests\n%3\n%4")
                                                               .arg(n)
                                                               .arg(requestsTo(ports, n))
                                                               .arg(firstLog, secondLog)));
        QVERIFY2(firstLog.contains("timer g Power On at 10:15 AM fired for 3 devices\n"),
                 qPrintable(firstLog));
        QVERIFY2(!secondLog.contains("fired for"), qPrintable(secondLog));
        QCOMPARE(pendingRows(*db), 0);
    }

    // A second service for the same folder is refused; the first one keeps the timers.
    void oneServicePerFolder() {
        auto first = startService();
        QVERIFY(first->waitForStarted());
        QByteArray started;
        QTRY_VERIFY_WITH_TIMEOUT((started += first->readAllStandardError()).contains("serving"), 30000);
        const test::CtlRun second = test::runCtl(home->path(), {"serve"});
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.err.contains("Another service runs for this data folder: the kivroctl service (pid " +
                                     QString::number(first->processId())),
                 qPrintable(second.err));
        first->terminate();
        QVERIFY(first->waitForFinished(10000));
        QCOMPARE(first->exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestServe)
#include "test_serve.moc"
