// Several exchanges at once (issue 20 §3, §4): up to L lanes to different devices, never two to one
// device, the pause per device kept, a dead device holding one lane only, each log line naming its
// device, and the starts of commands that switch devices on spaced. Through the real channel and
// simulated devices on loopback; the two-process cases are in test_kivroctl_power.
#include "DeviceSimulator.h"
#include "HistoryRows.h"
#include "TestSupport.h"
#include "command/CommandProcessor.h"
#include "command/ExchangeSettings.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/TableHandle.h"

#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QTimer>

using namespace kivro;
using sim::Behaviour;
using sim::DeviceConfig;

class TestLanes : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;
    std::unique_ptr<sim::DeviceSimulator> devices;
    std::unique_ptr<TCmndProc> commands;
    QList<quint16> ports;
    QList<quint16> rows;
    // Seen by the devices as each request came: connections open over all devices, and on the device.
    int mostOpen = 0;
    int overlaps = 0;

    CommandChannel& channel() { return commands->channel(); }
    void fleet(int count, const DeviceConfig& config = {}) {
        for (int i = 0; i < count; ++i) {
            ports << devices->addDevice(config);
            rows << test::addDevice(*db, QString("d%1").arg(i), ports.last());
        }
    }
    void watchOpen() {
        connect(devices.get(), &sim::DeviceSimulator::requestReceived, this, [this](quint16 port) {
            int open = 0;
            for (quint16 each : std::as_const(ports))
                open += devices->openConnections(each);
            mostOpen = qMax(mostOpen, open);
            overlaps += devices->openConnections(port) > 1 ? 1 : 0;
        });
    }
    void waitIdle(int ms = 10000) {
        QTRY_VERIFY_WITH_TIMEOUT(!channel().busy() && channel().commandQueue().isEmpty(), ms);
    }
    // The milliseconds at which each request came, on one device or on all.
    QList<qint64> times(const QList<sim::Request>& requests) {
        QList<qint64> at;
        for (const sim::Request& request : requests)
            at << request.atMs;
        return at;
    }
private slots:
    void init() {
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        devices = std::make_unique<sim::DeviceSimulator>();
        commands = std::make_unique<TCmndProc>(*db);
        commands->connectFailedNotice = [](const QString&) {};
        ports.clear();
        rows.clear();
        mostOpen = 0;
        overlaps = 0;
    }
    void cleanup() {
        commands.reset();
        devices.reset();
        db.reset();
        home.reset();
    }

    // The lanes are read from the settings file; without one, a channel has one lane.
    void lanesComeFromTheSettingsFile() {
        QCOMPARE(channel().parallel(), 1);
        QCOMPARE(channel().powerOnSpacing(), 100);
        ExchangeSettings::WriteParallel(db->folder().settingsPath(), 12);
        ExchangeSettings::WritePowerOnSpacingMs(db->folder().settingsPath(), 250);
        TCmndProc other(*db);
        QCOMPARE(other.channel().parallel(), 12);
        QCOMPARE(other.channel().powerOnSpacing(), 250);
        QSettings settings(db->folder().settingsPath(), QSettings::IniFormat);
        settings.setValue("Exchanges/Parallel", "lots");
        settings.sync();
        QCOMPARE(TCmndProc(*db).channel().parallel(), 1);
    }

    // L lanes run at once: the devices see L connections open together, never two to one device.
    void lanesRunAtOnceNeverTwoToADevice() {
        DeviceConfig slow;
        slow.behaviour = Behaviour::Delayed;
        slow.delayMs = 150;
        fleet(9, slow);
        watchOpen();
        channel().setParallel(3);
        for (quint16 row : std::as_const(rows))
            channel().AddCommand(row, ActionQuery, CommandSource::Poll);
        // Three commands for one device: one after the other, whatever the lanes.
        for (int n = 0; n < 3; ++n)
            channel().AddCommand(rows.first(), n % 2 ? ActionPowerOff : ActionPowerOn);
        waitIdle();
        QCOMPARE(devices->requests().size(), 12);
        QCOMPARE(mostOpen, 3);
        QCOMPARE(overlaps, 0);
        // Every exchange has its History row and its four lines in the log.
        QCOMPARE(test::historyField(*db, "Outcome"), QStringList(12, "answered"));
        QCOMPARE(commands->logText().split('\n').filter("  SUCCESS").size(), 12);
        QCOMPARE(commands->logText().split('\n').size(), 48);
        // The device's own requests keep the pause after each reply: the delay, then the whole pause.
        const QList<qint64> first = times(devices->requestsFor(ports.first()));
        QCOMPARE(first.size(), 4);
        for (int i = 1; i < first.size(); ++i)
            QVERIFY2(first.at(i) - first.at(i - 1) >= slow.delayMs + 99,
                     qPrintable(QString("%1 ms apart").arg(first.at(i) - first.at(i - 1))));
    }

    // The operator first, also with lanes: the commands take the lanes before the poll's queries.
    void commandsFirstInEveryLane() {
        fleet(6);
        channel().setParallel(2);
        channel().Timer2->stop();
        for (quint16 row : std::as_const(rows))
            channel().AddCommand(row, ActionQuery, CommandSource::Poll);
        channel().AddCommand(rows.at(5), ActionPowerOn);
        channel().AddCommand(rows.at(4), ActionPowerOff);
        channel().Timer2Timer();
        waitIdle();
        const QList<sim::Request> requests = devices->requests();
        QCOMPARE(requests.size(), 8);
        QSet<quint16> firstTwo{requests.at(0).port, requests.at(1).port};
        QCOMPARE(firstTwo, (QSet<quint16>{ports.at(5), ports.at(4)}));
    }

    // A device that never accepts holds one lane until its connect gives up; the other lane goes on
    // meanwhile.
    void deadDeviceHoldsOneLane() {
        DeviceConfig dead;
        dead.behaviour = Behaviour::SlowConnect;
        const quint16 deadPort = devices->addDevice(dead);
        QVERIFY(deadPort);
        const quint16 deadRow = test::addDevice(*db, "dead", deadPort);
        fleet(5);
        channel().setParallel(2);
        channel().AddCommand(deadRow, ActionQuery, CommandSource::Poll);
        for (quint16 row : std::as_const(rows))
            channel().AddCommand(row, ActionQuery, CommandSource::Poll);
        QStringList failed;
        connect(&channel(), &CommandChannel::connectFailed, this,
                [&](const QString& name) { failed << name; });
        QTRY_VERIFY_WITH_TIMEOUT(devices->requests().size() == 5, 10000);
        // All five answered while the dead device's connect still waited.
        QVERIFY(failed.isEmpty());
        QVERIFY(channel().exchanging());
        waitIdle();
        QCOMPARE(failed, QStringList{"dead"});
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, deadRow);
        QCOMPARE(master.asInt("Status"), int(StatusError));
    }

    // With several lanes the lines of different exchanges interleave: every line of an exchange starts
    // with its device's name, and each device's lines keep their order.
    void linesNameTheirDevice() {
        DeviceConfig slow;
        slow.behaviour = Behaviour::Delayed;
        slow.delayMs = 100;
        fleet(2, slow);
        channel().setParallel(2);
        channel().AddCommand(rows.at(0), ActionQuery);
        channel().AddCommand(rows.at(1), ActionPowerOn);
        waitIdle();
        const QStringList lines = commands->logText().split('\n');
        QCOMPARE(lines.size(), 8);
        for (const QString& line : lines)
            QVERIFY2(line.startsWith("[d0] ") || line.startsWith("[d1] "), qPrintable(line));
        const auto of = [&](const QString& device) {
            QStringList own;
            for (const QString& line : lines)
                if (line.startsWith("[" + device + "] "))
                    own << line.mid(device.size() + 3);
            return own;
        };
        QCOMPARE(of("d0"), QStringList({"Connecting 127.0.0.1", "  CONNECTED", "  Sending the q Command",
                                        "  SUCCESS"}));
        QCOMPARE(of("d1"), QStringList({"Connecting 127.0.0.1", "  CONNECTED", "  Sending the n Command",
                                        "  SUCCESS"}));
        // Interleaved: both connected before either ended.
        QVERIFY(lines.indexOf(QRegularExpression(R"(\[d1\]   CONNECTED)")) <
                lines.indexOf(QRegularExpression(R"(\[d0\]   SUCCESS)")));
    }

    // With several lanes, ON, Reboot, Pulse and Cycle start no closer than the spacing; OFF and queries
    // are not held back by it.
    void powerOnStartsAreSpaced() {
        fleet(8);
        channel().setParallel(8);
        channel().setPowerOnSpacing(150);
        channel().Timer2->stop();
        const QList<quint8> switching{ActionPowerOn, ActionReboot, ActionPulse, ActionCycle, ActionPowerOn};
        for (int i = 0; i < switching.size(); ++i)
            channel().AddCommand(rows.at(i), switching.at(i));
        channel().AddCommand(rows.at(5), ActionPowerOff);
        channel().AddCommand(rows.at(6), ActionQuery);
        channel().AddCommand(rows.at(7), ActionPowerOff);
        channel().Timer2Timer();
        waitIdle();
        QList<qint64> on;
        QList<qint64> other;
        QByteArray switched;
        for (const sim::Request& request : devices->requests()) {
            const char letter = request.bytes.at(request.bytes.size() - 2);
            (letter == 'f' || letter == 'q' ? other : on) << request.atMs;
            if (letter != 'q')
                switched += letter;
        }
        // Each command sent once; Reboot, Pulse and Cycle may be followed by a query (a CYCLE reply).
        std::sort(switched.begin(), switched.end());
        QCOMPARE(switched, QByteArray("cffnnpr"));
        QCOMPARE(on.size(), 5);
        QVERIFY(other.size() >= 3);
        std::sort(on.begin(), on.end());
        // The spacing is kept between the connects; the device sees each request a moment after its connect
        // (later when a busy machine keeps the test waiting; unspaced they come within a millisecond).
        for (int i = 1; i < 5; ++i)
            QVERIFY2(on.at(i) - on.at(i - 1) >= 135,
                     qPrintable(QString("%1 ms apart").arg(on.at(i) - on.at(i - 1))));
        // The OFFs and the query went out at once, before most of the spaced starts.
        for (int i = 0; i < 3; ++i)
            QVERIFY2(other.at(i) < on.at(2),
                     qPrintable(QString("%1 against %2").arg(other.at(i)).arg(on.at(2))));
    }

    // One lane spaces nothing beyond its own pause: two Power ONs to two devices go one pause apart, not
    // the spacing.
    void oneLaneSpacesNothing() {
        fleet(2);
        channel().setPowerOnSpacing(1000);
        channel().AddCommand(rows.at(0), ActionPowerOn);
        channel().AddCommand(rows.at(1), ActionPowerOn);
        waitIdle();
        const QList<qint64> at = times(devices->requests());
        QCOMPARE(at.size(), 2);
        QVERIFY2(at.at(1) - at.at(0) < 1000, qPrintable(QString::number(at.at(1) - at.at(0))));
    }

    // How far the work has come: entries done of those queued since the queue was last empty, and failures.
    void progressCountsTheRun() {
        DeviceConfig refuse;
        refuse.behaviour = Behaviour::Refuse;
        fleet(4);
        const quint16 gone = test::addDevice(*db, "gone", devices->addDevice(refuse));
        channel().setParallel(2);
        QList<ExchangeProgress> seen;
        connect(&channel(), &CommandChannel::progressChanged, this, [&] { seen << channel().progress(); });
        for (quint16 row : std::as_const(rows))
            channel().AddCommand(row, ActionQuery, CommandSource::Poll);
        channel().AddCommand(gone, ActionPowerOn);
        QCOMPARE(channel().progress().total, 5);
        QCOMPARE(channel().progress().done, 0);
        waitIdle();
        QCOMPARE(seen.size(), 5);
        for (int i = 0; i < seen.size(); ++i) {
            QCOMPARE(seen.at(i).done, i + 1);
            QCOMPARE(seen.at(i).total, 5);
        }
        QCOMPARE(seen.last().failed, 1);
        QVERIFY(seen.last().finished());
        QVERIFY2(seen.last().text().startsWith("5 of 5 done, 1 failed, in "), qPrintable(seen.last().text()));
        // The next command begins a new run.
        channel().AddCommand(rows.first(), ActionQuery);
        QCOMPARE(channel().progress().total, 1);
        QCOMPARE(channel().progress().done, 0);
        waitIdle();
    }

    void progressText_data() {
        QTest::addColumn<int>("done");
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("failed");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing done yet") << 0 << 2000 << 0 << qint64(50) << "0 of 2000 done, 0 failed";
        QTest::newRow("a quarter") << 500 << 2000 << 3 << qint64(1000)
                                   << "500 of 2000 done, 3 failed, about 3.0 s left";
        QTest::newRow("minutes") << 100 << 60000 << 0 << qint64(10000)
                                 << "100 of 60000 done, 0 failed, about 100 min left";
        QTest::newRow("hours") << 100 << 60000 << 0 << qint64(100000)
                               << "100 of 60000 done, 0 failed, about 16 h 38 min left";
        QTest::newRow("done") << 2000 << 2000 << 0 << qint64(3210) << "2000 of 2000 done, 0 failed, in 3.2 s";
    }
    void progressText() {
        QFETCH(int, done);
        QFETCH(int, total);
        QFETCH(int, failed);
        QFETCH(qint64, elapsedMs);
        QFETCH(QString, text);
        QCOMPARE((ExchangeProgress{done, total, failed, elapsedMs}.text()), text);
    }

    // A row edited to another device's address and port (here by another program, after this channel
    // last talked to it) is that device now: while another channel talks to it, this one waits, and its
    // request comes the pause after the other's exchange.
    void aRowMovedToAnotherDeviceWaitsForIt() {
        DeviceConfig slow;
        slow.behaviour = Behaviour::Delayed;
        slow.delayMs = 300;
        ports << devices->addDevice(slow) << devices->addDevice({});
        rows << test::addDevice(*db, "a", ports.at(0)) << test::addDevice(*db, "b", ports.at(1));
        watchOpen();
        channel().AddCommand(rows.at(1), ActionQuery);
        waitIdle();
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, rows.at(1));
        master.edit();
        master.setField("Port", QString::number(ports.at(0)));
        master.post();

        CommandChannel other(*db, CommandProcess::Kivroctl);
        other.AddCommand(rows.at(0), ActionQuery);
        other.Timer2Timer();
        QTRY_COMPARE_WITH_TIMEOUT(devices->requestsFor(ports.at(0)).size(), 1, 5000);
        channel().AddCommand(rows.at(1), ActionQuery);
        waitIdle();
        QTRY_VERIFY_WITH_TIMEOUT(!other.busy(), 5000);
        QCOMPARE(overlaps, 0);
        const QList<qint64> at = times(devices->requestsFor(ports.at(0)));
        QCOMPARE(at.size(), 2);
        QVERIFY2(at.at(1) - at.at(0) >= slow.delayMs + 99,
                 qPrintable(QString("%1 ms").arg(at.at(1) - at.at(0))));
    }
};

QTEST_MAIN(TestLanes)
#include "test_lanes.moc"
