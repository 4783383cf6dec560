#include "CtlSupport.h"
#include "DeviceSimulator.h"
#include "HistoryRows.h"
#include "schedule/ScheduleRules.h"
#include "store/Database.h"
#include "store/TableHandle.h"

#include <QSqlQuery>
#include <QTest>
#include <csignal>

using namespace kivro;

// kivroctl serve as a real process: no display, the timers of its data folder, a clean stop.
class TestServe : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;
    std::unique_ptr<sim::DeviceSimulator> devices;

    // A service with neither a display nor a platform plugin named.
    std::unique_ptr<QProcess> startService() {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("KIVRO_HOME"), home->path());
        process->setProcessEnvironment(environment);
        process->start(test::builtProgram(QStringLiteral("kivroctl/kivroctl")), {QStringLiteral("serve")});
        return process;
    }
    QString errorText(QProcess& process) { return QString::fromUtf8(process.readAllStandardError()); }

private slots:
    void init() {
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        devices = std::make_unique<sim::DeviceSimulator>();
    }
    void cleanup() {
        devices.reset();
        db.reset();
        home.reset();
    }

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
        insert.prepare(
            "INSERT INTO \"Timer\" (\"Index\", \"Task\", \"Every\", \"Count\", \"TimeOfDay\", \"Date\") "
            "VALUES (?, 0, 0, 1, ?, ?)");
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
