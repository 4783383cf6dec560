#include "FaultSupport.h"
#include "HistoryRows.h"
#include "ServeSupport.h"

#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <csignal>
#include <unistd.h>

using namespace kivro;

// kivroctl serve held up across a due minute, its clock stepped, its store failing over several minutes:
// each due minute is dealt with once. Apart from test_serve, as these wait for minutes to go by.
class TestServeMinutes : public test::ServeFixture {
    Q_OBJECT

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    // The service stopped (SIGSTOP) from just before the due minute's second 0 to just after it: it fires
    // the minute as soon as it runs again.
    void stoppedAcrossTheDueMinuteFiresIt() {
        const QList<quint16> ports = groupWithTimer(*db, 3, 0);
        const qint64 offset = offsetTo(QTime(10, 14, 57));
        auto service = startService(offset);
        QString log;
        QVERIFY2(waitForLog(*service, log, "serving"), qPrintable(log));
        waitUntil(offset, QTime(10, 14, 59, 500));
        QVERIFY2(QDateTime::currentDateTime().addMSecs(offset).time() < QTime(10, 14, 59, 800),
                 "the service started too late for the test");
        QCOMPARE(::kill(pid_t(service->processId()), SIGSTOP), 0);
        waitUntil(offset, QTime(10, 15, 1, 300));
        QCOMPARE(::kill(pid_t(service->processId()), SIGCONT), 0);

        QVERIFY2(waitForLog(*service, log, "timer g Power On at 10:15 AM fired for 3 devices\n", 10000),
                 qPrintable(log));
        QTRY_COMPARE_WITH_TIMEOUT(devices->requests().size(), 3, 10000);
        service->terminate();
        QVERIFY(stopped(*service, log));
        QCOMPARE(service->exitCode(), 0);
        for (int n = 0; n < 3; ++n)
            QCOMPARE(requestsTo(ports, n), 1);
        QCOMPARE(test::historyRows(*db), QStringList(3, QStringLiteral("on timer service answered 0 ON")));
    }

    // Another program takes the file's write lock from 10:14:58 to 10:15:01.5 while the service is writing
    // (the 10:14 timer, tried again each second since its first commit failed): its loop waits on the lock
    // across 10:15's second 0, and both minutes fire once when the lock is let go.
    void writeLockHeldAcrossTheDueMinute() {
        if (test::onServer())
            QSKIP("a file's write lock is the file store's");
        QList<quint16> ports;
        QList<quint16> index;
        for (const QString name : {"first", "second"}) {
            ports << devices->addDevice(sim::DeviceConfig());
            index << test::addDevice(*db, name, ports.last());
        }
        addTimer(*db, index.at(0), QTime(10, 14));
        addTimer(*db, index.at(1), QTime(10, 15));
        const qint64 offset = offsetTo(QTime(10, 13, 57));
        auto service = startService(offset);
        QString log;
        QVERIFY2(waitForLog(*service, log, "serving"), qPrintable(log));
        QVERIFY(test::failPendingWrites(*db, true));
        QVERIFY2(waitForLog(*service, log, "timers that fall due stay due", 15000), qPrintable(log));
        waitUntil(offset, QTime(10, 14, 58));
        // The fault ends with the lock's transaction: the service's next try waits for it.
        QSqlQuery lock(db->connection());
        QVERIFY(lock.exec(QStringLiteral("BEGIN IMMEDIATE")));
        QVERIFY(test::failPendingWrites(*db, false));
        waitUntil(offset, QTime(10, 15, 1, 500));
        QVERIFY(lock.exec(QStringLiteral("COMMIT")));

        QVERIFY2(waitForLog(*service, log, "timer second Power On at 10:15 AM fired for 1 device\n", 10000),
                 qPrintable(log));
        QTRY_COMPARE_WITH_TIMEOUT(devices->requests().size(), 2, 10000);
        QTest::qWait(1000); // time enough for a command sent twice to show
        service->terminate();
        QVERIFY(stopped(*service, log));
        QVERIFY2(log.contains("timer first Power On at 10:14 AM fired for 1 device\n"), qPrintable(log));
        QCOMPARE(requestsTo(ports, 0), 1);
        QCOMPARE(requestsTo(ports, 1), 1);
    }

    // Off, On, Off at three minutes in a row while the database cannot be written: when it can again, each
    // device is switched once, to what the last of them says, and the other two are recorded as superseded.
    void aStoreFaultAcrossThreeMinutesSendsOnlyTheLast() {
        QList<quint16> ports;
        QList<quint16> members;
        for (int n = 0; n < 3; ++n) {
            ports << devices->addDevice(sim::DeviceConfig());
            members << test::addDevice(*db, QStringLiteral("dev %1").arg(n), ports.last());
        }
        const quint16 group = test::addGroup(*db, QStringLiteral("g"), members);
        addTimer(*db, group, QTime(10, 15), ActionPowerOff);
        addTimer(*db, group, QTime(10, 16), ActionPowerOn);
        addTimer(*db, group, QTime(10, 17), ActionPowerOff);
        const qint64 offset = offsetTo(QTime(10, 14, 56));
        auto service = startService(offset);
        QString log;
        QVERIFY2(waitForLog(*service, log, "serving"), qPrintable(log));
        QVERIFY(test::failPendingWrites(*db, true));
        QVERIFY2(waitForLog(*service, log, "timers that fall due stay due", 15000), qPrintable(log));
        waitUntil(offset, QTime(10, 17, 3));
        QCOMPARE(devices->requests().size(), 0);
        QVERIFY(test::failPendingWrites(*db, false));

        QVERIFY2(waitForLog(*service, log, "the database can be written again", 10000), qPrintable(log));
        QTRY_COMPARE_WITH_TIMEOUT(devices->requests().size(), 3, 10000);
        QTest::qWait(1000); // time enough for a second command to show
        service->terminate();
        QVERIFY(stopped(*service, log));
        for (int n = 0; n < 3; ++n) {
            QCOMPARE(requestsTo(ports, n), 1);
            QCOMPARE(devices->requestsFor(ports.at(n)).at(0).bytes, QByteArray("\x1b\x1b"
                                                                               "f\r"));
        }
        QVERIFY2(log.contains("timer g Power Off at 10:17 AM fired for 3 devices\n"), qPrintable(log));
        QVERIFY2(!log.contains("at 10:15 AM fired") && !log.contains("at 10:16 AM fired"), qPrintable(log));
        QVERIFY2(log.contains("dropped 6 timer commands superseded by a later one for the same device"),
                 qPrintable(log));
        QStringList superseded;
        const QStringList outcomes = test::historyField(*db, "Outcome");
        const QStringList notes = test::historyField(*db, "Note");
        for (qsizetype i = 0; i < outcomes.size(); ++i) {
            if (outcomes.at(i) == QLatin1String("dropped"))
                superseded << notes.at(i);
        }
        QCOMPARE(superseded.size(), 6);
        for (const QString& note : std::as_const(superseded))
            QVERIFY2(note.startsWith("superseded: Power Off due at ") && note.endsWith(" 10:17 went instead"),
                     qPrintable(note));
        QCOMPARE(outcomes.count(QStringLiteral("answered")), 3);
        QCOMPARE(pendingRows(*db), 0);
    }

    // The wall clock stepped 2 hours ahead and back again under the service (libfaketime): what fell due
    // inside the jump and within the catch-up window fires once, what lies further back is recorded as
    // dropped, and after the step back nothing fires twice while a timer set for the time come again fires.
    void clockSteppedAheadAndBack() {
        const QString library = QStringLiteral(KIVRO_FAKETIME_LIBRARY);
        if (library.isEmpty() || !QFile::exists(library))
            QSKIP("libfaketime is not installed (Debian package libfaketime)");
        QList<quint16> ports;
        QList<quint16> index;
        for (const QString name : {"old", "inside", "after"}) {
            ports << devices->addDevice(sim::DeviceConfig());
            index << test::addDevice(*db, name, ports.last());
        }
        addTimer(*db, index.at(0), QTime(10, 15), ActionPowerOn, EveryOnce);
        addTimer(*db, index.at(1), QTime(12, 14), ActionPowerOn, EveryOnce);
        QTemporaryDir shiftFolder;
        const QString shiftFile = shiftFolder.filePath(QStringLiteral("shift"));
        const auto shift = [&shiftFile](qint64 seconds) {
            QSaveFile file(shiftFile);
            return file.open(QIODevice::WriteOnly) &&
                   file.write(QStringLiteral("%1%2\n").arg(seconds < 0 ? "" : "+").arg(seconds).toLatin1()) >
                       0 &&
                   file.commit();
        };
        QVERIFY(shift(0));
        QProcessEnvironment faketime;
        faketime.insert(QStringLiteral("LD_PRELOAD"), library);
#if defined(__SANITIZE_ADDRESS__)
        // The preloaded library comes before the sanitizer's runtime, which it does not replace.
        faketime.insert(QStringLiteral("ASAN_OPTIONS"),
                        qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":verify_asan_link_order=0"));
#endif
        faketime.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), shiftFile);
        faketime.insert(QStringLiteral("FAKETIME_NO_CACHE"), QStringLiteral("1"));
        // The service's timers keep running in real time; only the wall clock moves.
        faketime.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        const qint64 offset = offsetTo(QTime(10, 14, 40));
        auto service = startService(offset, {}, faketime);
        QString log;
        QVERIFY2(waitForLog(*service, log, "serving"), qPrintable(log));
        QVERIFY(shift(2 * 3600)); // 10:14:4x to 12:14:4x
        QVERIFY2(waitForLog(*service, log, "timer inside Power On at 12:14 PM fired for 1 device\n", 10000),
                 qPrintable(log));
        QTRY_COMPARE_WITH_TIMEOUT(devices->requestsFor(ports.at(1)).size(), 1, 10000);

        // Back to 10:14:50 on the service's clock; then a timer for 10:15, which came by in the jump.
        const qint64 back = QDateTime::currentDateTime().addMSecs(offset).msecsTo(
                                QDateTime(QDate::currentDate(), QTime(10, 14, 50))) /
                            1000;
        QVERIFY(shift(back));
        QTest::qWait(1500);
        addTimer(*db, index.at(2), QTime(10, 15), ActionPowerOn, EveryDay);
        QVERIFY2(waitForLog(*service, log, "timer after Power On at 10:15 AM fired for 1 device\n", 20000),
                 qPrintable(log));
        QTRY_COMPARE_WITH_TIMEOUT(devices->requestsFor(ports.at(2)).size(), 1, 10000);
        QTest::qWait(1500); // time enough for the once timer of 10:15 to show, had it fired again
        service->terminate();
        QVERIFY(stopped(*service, log));
        QCOMPARE(devices->requestsFor(ports.at(0)).size(), 0);
        QCOMPARE(devices->requestsFor(ports.at(1)).size(), 1);
        const QMap<QString, QString> history = historyByName();
        QCOMPARE(history.value("inside"), "on timer answered|");
        QCOMPARE(history.value("after"), "on timer answered|");
        const QString old = history.value("old");
        QVERIFY2(old.startsWith("on timer dropped|not sent: due at ") &&
                     old.endsWith("longer than the limit of 10"),
                 qPrintable(old));
    }
};

QTEST_GUILESS_MAIN(TestServeMinutes)
#include "test_serve_minutes.moc"
