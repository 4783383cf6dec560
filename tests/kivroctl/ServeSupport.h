#pragma once

#include "CtlSupport.h"
#include "DeviceSimulator.h"
#include "schedule/ScheduleRules.h"
#include "store/Database.h"
#include "store/Kivro.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTest>
#include <memory>

namespace kivro::test {

// What the tests of kivroctl serve as a real process share: a data folder, its database and the simulated
// devices of each test, the service started with its clock moved, and its log read as it comes.
class ServeFixture : public QObject {
protected:
    std::unique_ptr<TempHome> home;
    std::unique_ptr<Database> db;
    std::unique_ptr<sim::DeviceSimulator> devices;

    // A service with neither a display nor a platform plugin named; its clock `offsetMs` ahead of the
    // system's.
    std::unique_ptr<QProcess> startService(qint64 offsetMs = 0, QString folder = {},
                                           const QProcessEnvironment& extra = {},
                                           const QStringList& options = {}) {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(extra);
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("KIVRO_HOME"), folder.isEmpty() ? home->path() : folder);
        environment.insert(QStringLiteral("KIVRO_CLOCK_OFFSET_MS"), QString::number(offsetMs));
        process->setProcessEnvironment(environment);
        process->start(builtProgram(QStringLiteral("kivroctl/kivroctl")),
                       QStringList{QStringLiteral("serve")} + options);
        return process;
    }
    QString errorText(QProcess& process) { return QString::fromUtf8(process.readAllStandardError()); }
    // Reads the service's log as it comes until it holds `text`.
    bool waitForLog(QProcess& process, QString& log, const QString& text, int timeoutMs = 30000) {
        QDeadlineTimer deadline(timeoutMs);
        while (!log.contains(text) && !deadline.hasExpired()) {
            QTest::qWait(20);
            log += errorText(process);
        }
        return log.contains(text);
    }
    bool stopped(QProcess& process, QString& log) {
        QSignalSpy finished(&process, &QProcess::finished);
        if (process.state() != QProcess::NotRunning && !finished.wait(15000))
            return false;
        log += errorText(process);
        return true;
    }

    // The offset of a clock that reads `at` today now: the programs of a test meet a due minute within
    // seconds.
    static qint64 offsetTo(QTime at) {
        return QDateTime::currentDateTime().msecsTo(QDateTime(QDate::currentDate(), at));
    }
    // Waits until the clock `offsetMs` ahead of the system's reads `at` today.
    static void waitUntil(qint64 offsetMs, QTime at) {
        const qint64 ms =
            QDateTime::currentDateTime().addMSecs(offsetMs).msecsTo(QDateTime(QDate::currentDate(), at));
        if (ms > 0)
            QTest::qWait(int(ms));
    }
    void addTimer(Database& store, quint16 index, QTime at, int task = ActionPowerOn, int every = EveryDay) {
        QSqlQuery insert(store.connection());
        insert.prepare("INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\", \"Task\", \"Every\", \"Count\", "
                       "\"TimeOfDay\", "
                       "\"Date\") VALUES ((SELECT coalesce(max(\"TimerIndex\"), 0) + 1 FROM \"Timer\"), ?, "
                       "?, ?, 1, ?, ?)");
        insert.addBindValue(index);
        insert.addBindValue(task);
        insert.addBindValue(every);
        insert.addBindValue(at.msecsSinceStartOfDay());
        insert.addBindValue(QDate::currentDate().toString(Qt::ISODate));
        QVERIFY(insert.exec());
    }
    // Devices "dev 0" .. in a group g with a daily Power On timer at 10:15; each answers after delayMs.
    QList<quint16> groupWithTimer(Database& store, int count, int delayMs) {
        QList<quint16> ports;
        QList<quint16> members;
        sim::DeviceConfig config;
        config.behaviour = delayMs > 0 ? sim::Behaviour::Delayed : sim::Behaviour::Normal;
        config.delayMs = delayMs;
        for (int n = 0; n < count; ++n) {
            ports << devices->addDevice(config);
            members << addDevice(store, QStringLiteral("dev %1").arg(n), ports.last());
        }
        addTimer(store, addGroup(store, QStringLiteral("g"), members), QTime(10, 15));
        return ports;
    }
    int requestsTo(const QList<quint16>& ports, int n) {
        return int(devices->requestsFor(ports.at(n)).size());
    }
    qint64 pendingRows(Database& store) {
        QSqlQuery count(store.connection());
        count.exec(QStringLiteral("SELECT count(*) FROM \"Pending\""));
        return count.next() ? count.value(0).toLongLong() : -1;
    }
    // The History as kivroctl shows it, by device name: "outcome|note".
    QMap<QString, QString> historyByName() {
        const test::CtlRun run = runCtl(home->path(), {"history", "--json"});
        QMap<QString, QString> rows;
        for (const QJsonValue& value : QJsonDocument::fromJson(run.out.toUtf8()).array()) {
            const QJsonObject row = value.toObject();
            rows.insert(row.value("name").toString(),
                        row.value("action").toString() + ' ' + row.value("source").toString() + ' ' +
                            row.value("outcome").toString() + '|' + row.value("note").toString());
        }
        return rows;
    }

    void setUp() {
        home = std::make_unique<TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        devices = std::make_unique<sim::DeviceSimulator>();
    }
    void tearDown() {
        devices.reset();
        db.reset();
        home.reset();
    }
};

} // namespace kivro::test
