#include "Console.h"
#include "DeviceSimulator.h"
#include "TestSupport.h"
#include "scheduler/Timer.h"
#include "store/Database.h"

#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTest>

using namespace kivro;

// The console assembly of the program beside a real `kivroctl serve` on one data folder, on the real
// clock: exactly one of them fires each due minute, and the timers change hands both ways.
class TestHandOver : public QObject {
    Q_OBJECT

    int switchedOn(sim::DeviceSimulator& devices, quint16 port) {
        int count = 0;
        for (const sim::Request& request : devices.requestsFor(port))
            count += request.bytes.endsWith("n\r") ? 1 : 0;
        return count;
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
};

QTEST_MAIN(TestHandOver)
#include "test_handover.moc"
