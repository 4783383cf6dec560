#include "DeviceSimulator.h"
#include "HistoryRows.h"
#include "StoreFaultNotice.h"
#include "TestSupport.h"
#include "command/CommandProcessor.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QTest>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <sqlite3.h>

using namespace kivro;
using sim::Behaviour;
using sim::DeviceConfig;

Q_DECLARE_METATYPE(DeviceConfig)

class TestCommand : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;
    std::unique_ptr<sim::DeviceSimulator> devices;
    std::unique_ptr<TCmndProc> channel;
    QStringList notices;

    quint16 addRow(const QString& name, quint16 port, const QString& password = {}) {
        return test::addDevice(*db, name, port, password);
    }
    int status(quint16 index) {
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, index);
        return master.isEmpty() ? -1 : master.asInt("Status");
    }
    QStringList logLines() { return channel->logText().split('\n', Qt::SkipEmptyParts); }
    // Every write of a Status on the channel's connection takes this long (a slow disk).
    void slowStatusWrites(int ms) {
        if (test::onServer()) {
            QSqlQuery slow(db->connection());
            QVERIFY(slow.exec(QString("CREATE FUNCTION \"SlowStatus\"() RETURNS trigger LANGUAGE plpgsql AS "
                                      "$$ BEGIN PERFORM pg_sleep(%1 / 1000.0); RETURN NULL; END $$")
                                  .arg(ms)));
            QVERIFY(
                slow.exec("CREATE TRIGGER \"SlowStatus\" AFTER UPDATE OF \"Status\" ON \"Master\" FOR EACH "
                          "ROW EXECUTE FUNCTION \"SlowStatus\"()"));
            return;
        }
        sqlite3* handle = *static_cast<sqlite3* const*>(db->connection().driver()->handle().constData());
        QVERIFY(handle);
        QCOMPARE(sqlite3_create_function(
                     handle, "kivro_test_wait", 1, SQLITE_UTF8, nullptr,
                     [](sqlite3_context* context, int, sqlite3_value** arguments) {
                         QThread::msleep(ulong(sqlite3_value_int(arguments[0])));
                         sqlite3_result_null(context);
                     },
                     nullptr, nullptr),
                 SQLITE_OK);
        QSqlQuery slow(db->connection());
        QVERIFY(slow.exec(
            QString("CREATE TEMP TRIGGER \"SlowStatus\" AFTER UPDATE OF \"Status\" ON main.\"Master\" "
                    "BEGIN SELECT kivro_test_wait(%1); END")
                .arg(ms)));
    }
    void waitIdle(int ms = 5000) {
        QTRY_VERIFY_WITH_TIMEOUT(!channel->busy() && channel->commandQueue().isEmpty(), ms);
    }

private slots:
    void init() {
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        devices = std::make_unique<sim::DeviceSimulator>();
        channel = std::make_unique<TCmndProc>(*db);
        notices.clear();
        channel->connectFailedNotice = [this](const QString& name) { notices << name; };
    }
    void cleanup() {
        channel.reset();
        devices.reset();
        db.reset();
        home.reset();
    }

    void oneExchange_data() {
        QTest::addColumn<DeviceConfig>("device");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("action");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("lastLine");

        DeviceConfig on;
        on.initialState = "ON";
        on.password = "secret";
        QTest::newRow("query, ON") << on << "secret" << 5 << QByteArray("\x1bsecret\x1bq\r") << 0
                                   << "  SUCCESS";
        DeviceConfig open;
        QTest::newRow("empty password") << open << "" << 5 << QByteArray("\x1b\x1bq\r") << 1 << "  SUCCESS";
        QTest::newRow("power on") << open << "" << 0 << QByteArray("\x1b\x1bn\r") << 0 << "  SUCCESS";
        QTest::newRow("power off") << on << "secret" << 1
                                   << QByteArray("\x1bsecret\x1b"
                                                 "f\r")
                                   << 1 << "  SUCCESS";
        QTest::newRow("reboot letter") << open << "" << 2 << QByteArray("\x1b\x1br\r") << 0 << "  SUCCESS";
        QTest::newRow("pulse letter") << open << "" << 3 << QByteArray("\x1b\x1bp\r") << 0 << "  SUCCESS";
        QTest::newRow("wrong password: empty reply")
            << on << "nope" << 5 << QByteArray("\x1bnope\x1bq\r") << 3 << "  SUCCESS";
        DeviceConfig busy;
        busy.behaviour = Behaviour::Busy;
        QTest::newRow("busy") << busy << "" << 5 << QByteArray("\x1b\x1bq\r") << 5 << "  SUCCESS";
        DeviceConfig crlf = on;
        crlf.behaviour = Behaviour::CrLf;
        QTest::newRow("ON with CR LF")
            << crlf << "secret" << 5 << QByteArray("\x1bsecret\x1bq\r") << 3 << "  SUCCESS";
        DeviceConfig fixed;
        fixed.behaviour = Behaviour::Fixed;
        fixed.fixedReply = "on";
        QTest::newRow("other reply") << fixed << "" << 5 << QByteArray("\x1b\x1bq\r") << 3 << "  SUCCESS";
        DeviceConfig silent;
        silent.behaviour = Behaviour::Silent;
        QTest::newRow("never closes, nothing sent")
            << silent << "" << 5 << QByteArray("\x1b\x1bq\r") << 3 << "  FAILED";
        DeviceConfig hold = on;
        hold.password = {};
        hold.behaviour = Behaviour::ReplyAndHold;
        QTest::newRow("ON but keeps the connection")
            << hold << "" << 5 << QByteArray("\x1b\x1bq\r") << 0 << "  FAILED";
        DeviceConfig stream;
        stream.behaviour = Behaviour::Stream;
        QTest::newRow("streams data") << stream << "" << 5 << QByteArray("\x1b\x1bq\r") << 3 << "  FAILED";
    }
    void oneExchange() {
        QFETCH(DeviceConfig, device);
        QFETCH(QString, password);
        QFETCH(int, action);
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QString, lastLine);

        const quint16 port = devices->addDevice(device);
        QVERIFY(port);
        const quint16 index = addRow("dev", port, password);
        QSignalSpy redraws(channel.get(), &TCmndProc::redrawRequested);
        channel->AddCommand(index, quint8(action));
        waitIdle();

        QCOMPARE(devices->requestsFor(port).size(), 1);
        QCOMPARE(devices->requestsFor(port).at(0).bytes, request);
        QCOMPARE(this->status(index), status);
        QCOMPARE(redraws.size(), 1);
        const QString letter = TCmndProc::CommandLetter(quint8(action));
        QCOMPARE(logLines(), QStringList({"Connecting 127.0.0.1", "  CONNECTED",
                                          "  Sending the " + letter + " Command", lastLine}));
        QVERIFY(notices.isEmpty());
        QVERIFY(!channel->isVisible()); // the log works hidden
    }

    void streamingDeviceKeepsTheReplyBounded() {
        DeviceConfig stream;
        stream.behaviour = Behaviour::Stream;
        const quint16 port = devices->addDevice(stream);
        const quint16 index = addRow("chatty", port);
        channel->AddCommand(index, ActionQuery);
        waitIdle();
        QCOMPARE(logLines().last(), QString("  FAILED"));
        QVERIFY(channel->lastReplySize() > 0);
        // The README's 4 KiB, of the megabytes the device sends in its 500 ms.
        QVERIFY(channel->lastReplySize() <= 4096);
    }

    void cycleReplyQueuesAQueryAtTheTail() {
        DeviceConfig cycling;
        cycling.cycleMs = 60000;
        const quint16 portA = devices->addDevice(cycling);
        const quint16 portB = devices->addDevice({});
        const quint16 a = addRow("a", portA);
        const quint16 b = addRow("b", portB);
        channel->AddCommand(a, ActionCycle);
        channel->AddCommand(b, ActionQuery);
        QTRY_VERIFY_WITH_TIMEOUT(devices->requests().size() == 3, 5000);
        const QList<sim::Request> requests = devices->requests();
        QCOMPARE(requests.at(0).port, portA);
        QCOMPARE(requests.at(0).bytes, QByteArray("\x1b\x1b"
                                                  "c\r"));
        QCOMPARE(requests.at(1).port, portB);
        QCOMPARE(requests.at(2).port, portA);
        QCOMPARE(requests.at(2).bytes, QByteArray("\x1b\x1bq\r"));
        QCOMPARE(status(a), 2);
        // A device that keeps cycling is asked again and again.
        QTRY_VERIFY_WITH_TIMEOUT(devices->requestsFor(portA).size() >= 3, 5000);
        QVERIFY(channel->busy());
    }

    void connectFailureMovesOnWithoutThePause() {
        DeviceConfig refuse;
        refuse.behaviour = Behaviour::Refuse;
        const quint16 deadPort = devices->addDevice(refuse);
        const quint16 livePort = devices->addDevice({});
        const quint16 dead = addRow("Dead Rack", deadPort);
        const quint16 live = addRow("Live", livePort);
        // The pause after an exchange never ends here, so only a failure may start the next one.
        channel->Timer1->setInterval(3600 * 1000);
        channel->AddCommand(dead, ActionQuery);
        channel->AddCommand(live, ActionQuery);
        channel->AddCommand(live, ActionQuery);
        QTRY_VERIFY_WITH_TIMEOUT(devices->requestsFor(livePort).size() == 1, 5000);
        QTest::qWait(300);
        QCOMPARE(devices->requestsFor(livePort).size(), 1); // held by the pause after the exchange
        QCOMPARE(notices, QStringList{"Dead Rack"});
        QCOMPARE(status(dead), 4);
        QCOMPARE(logLines().mid(0, 3),
                 QStringList({"Connecting 127.0.0.1", "  FAILED", "Connecting 127.0.0.1"}));
    }

    void slowConnectGivesUpWithinTheLimit() {
        DeviceConfig slow;
        slow.behaviour = Behaviour::SlowConnect;
        const quint16 port = devices->addDevice(slow);
        const quint16 index = addRow("Slow", port);
        QElapsedTimer clock;
        clock.start();
        channel->AddCommand(index, ActionQuery);
        // The README's 3 s connect limit: not sooner, and not much later on a busy machine.
        QTRY_VERIFY_WITH_TIMEOUT(!notices.isEmpty(), 3000 + 2000);
        QVERIFY2(clock.elapsed() >= 3000 - 50, qPrintable(QString("%1 ms").arg(clock.elapsed())));
        QCOMPARE(status(index), 4);
        waitIdle();
    }

    void unreachableTwiceGivesTwoNotices() {
        DeviceConfig refuse;
        refuse.behaviour = Behaviour::Refuse;
        const quint16 port = devices->addDevice(refuse);
        const quint16 index = addRow("Rack 9", port);
        channel->AddCommand(index, ActionPowerOn);
        channel->AddCommand(index, ActionPowerOn);
        waitIdle();
        QCOMPARE(notices, QStringList({"Rack 9", "Rack 9"}));
    }

    void entriesWithoutADeviceAreDroppedAndTheQueueGoesOn() {
        const quint16 port = devices->addDevice({});
        const quint16 live = addRow("Live", port);
        TableHandle master(*db, Table::Master);
        master.open();
        master.append();
        master.setField("Name", "Group row");
        master.setField("Group", true);
        master.post();
        const quint16 group = quint16(master.asInt("Index"));
        master.append();
        master.setField("Name", "Bad port");
        master.setField("IPAddress", "127.0.0.1");
        master.setField("Port", "eighty");
        master.post();
        const quint16 badPort = quint16(master.asInt("Index"));
        channel->AddCommand(quint16(live + 100), ActionQuery); // no such row
        channel->AddCommand(group, ActionPowerOn);             // no address
        channel->AddCommand(badPort, ActionPowerOn);
        channel->AddCommand(live, 9); // no such action
        channel->AddCommand(live, ActionQuery);
        waitIdle();
        QCOMPARE(devices->requestsFor(port).size(), 1);
        // Each refused where the operator sees why.
        QCOMPARE(
            logLines().mid(0, 9),
            QStringList({QString("Refused query: no device has Index %1 any more").arg(live + 100),
                         "  FAILED", "Refused on: Group row is a group", "  FAILED",
                         "Refused on: Bad port has no usable address and port (127.0.0.1:eighty)", "  FAILED",
                         "Refused 9: there is no such action", "  FAILED", "Connecting 127.0.0.1"}));
        QVERIFY(notices.isEmpty());
        QSqlQuery count(db->connection());
        count.exec("SELECT count(*) FROM \"Master\"");
        QVERIFY(count.next());
        QCOMPARE(count.value(0).toInt(), 3);
        // Each is in History as dropped, with no status, and with the row as far as there is one.
        QCOMPARE(test::historyField(*db, "Outcome"),
                 QStringList({"dropped", "dropped", "dropped", "dropped", "answered"}));
        QCOMPARE(test::historyField(*db, "Name"), QStringList({"", "Group row", "Bad port", "Live", "Live"}));
        QCOMPARE(test::historyField(*db, "Port"),
                 QStringList({"", "", "eighty", QString::number(port), QString::number(port)}));
        QCOMPARE(test::historyField(*db, "Status"), QStringList({"", "", "", "", "1"}));
    }

    // An entry dropped at the tail of the queue leaves the exchange lock free: another program's channel
    // goes on at once.
    void droppedEntryAtTheTailLeavesTheLockFree() {
        const quint16 port = devices->addDevice({});
        const quint16 live = addRow("Live", port);
        channel->AddCommand(live, ActionQuery);
        channel->AddCommand(quint16(live + 100), ActionQuery); // no such row
        waitIdle();
        TCmndProc other(*db);
        other.AddCommand(live, ActionQuery);
        QTRY_COMPARE_WITH_TIMEOUT(devices->requestsFor(port).size(), 2, 3000);
    }

    // A resolver would take "010" as octal, "0x7f" as hex and "127.1" as short for 127.0.0.1, and the
    // command would reach some device other than the one the address names.
    void storedAddressIsFourPlainDecimalNumbers_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("reached");
        QTest::newRow("plain") << "127.0.0.1" << true;
        QTest::newRow("leading zeros") << "127.000.000.001" << false;
        QTest::newRow("octal piece") << "0177.0.0.1" << false;
        QTest::newRow("hex piece") << "0x7f.0.0.1" << false;
        QTest::newRow("short form") << "127.1" << false;
        QTest::newRow("one number") << "2130706433" << false;
        QTest::newRow("IPv6 form") << "::ffff:127.0.0.1" << false;
        QTest::newRow("above 255") << "127.0.0.257" << false;
    }
    void storedAddressIsFourPlainDecimalNumbers() {
        QFETCH(QString, address);
        QFETCH(bool, reached);
        const quint16 port = devices->addDevice({});
        const quint16 index = test::addDevice(*db, "Dev", port, {}, address);
        channel->AddCommand(index, ActionQuery);
        waitIdle();
        QCOMPARE(devices->requestsFor(port).size(), reached ? 1 : 0);
        if (!reached)
            QCOMPARE(logLines(),
                     QStringList({QString("Refused query: Dev has no usable address and port (%1:%2)")
                                      .arg(address)
                                      .arg(port),
                                  "  FAILED"}));
    }

    // Measured once: Power Off queued for a device behind a slow one, the device deleted and another
    // added; the newcomer took the deleted one's Index and was switched off.
    void commandForADeletedDeviceNeverReachesItsSuccessor() {
        DeviceConfig slow;
        slow.behaviour = Behaviour::Delayed;
        slow.delayMs = 300;
        const quint16 slowPort = devices->addDevice(slow);
        const quint16 oldPort = devices->addDevice({});
        DeviceConfig newcomer;
        newcomer.initialState = "ON";
        const quint16 newPort = devices->addDevice(newcomer);
        channel->AddCommand(addRow("Slow", slowPort), ActionQuery);
        const quint16 old = addRow("Old", oldPort);
        channel->AddCommand(old, ActionPowerOff);
        {
            TableHandle master(*db, Table::Master);
            OpenByIndex(master, old);
            master.deleteRow();
        }
        const quint16 added = addRow("New", newPort);
        waitIdle();
        QVERIFY(added != old);
        QVERIFY(devices->requestsFor(oldPort).isEmpty());
        QVERIFY(devices->requestsFor(newPort).isEmpty());
        QCOMPARE(devices->state(newPort), QByteArray("ON"));
        QCOMPARE(status(added), 3);
    }

    void rowDeletedMidExchangeIsNotWrittenBack() {
        DeviceConfig slowReply;
        slowReply.behaviour = Behaviour::Delayed;
        slowReply.delayMs = 300;
        const quint16 port = devices->addDevice(slowReply);
        const quint16 index = addRow("Going", port);
        connect(devices.get(), &sim::DeviceSimulator::requestReceived, this, [this, index] {
            TableHandle master(*db, Table::Master);
            OpenByIndex(master, index);
            master.deleteRow();
        });
        channel->AddCommand(index, ActionQuery);
        waitIdle();
        QCOMPARE(status(index), -1);
        QCOMPARE(logLines().last(), QString("  SUCCESS"));
    }

    void queueRunsInOrderOneAtATime() {
        QList<quint16> ports, rows;
        for (int i = 0; i < 3; ++i) {
            DeviceConfig config;
            config.behaviour = Behaviour::Delayed;
            config.delayMs = 30;
            ports << devices->addDevice(config);
            rows << addRow(QString("d%1").arg(i), ports.last());
        }
        int overlaps = 0;
        connect(devices.get(), &sim::DeviceSimulator::requestReceived, this, [&] {
            int open = 0;
            for (quint16 port : ports)
                open += devices->openConnections(port);
            if (open > 1)
                ++overlaps;
        });
        const QList<int> order{2, 0, 0, 1};
        for (int i : order)
            channel->AddCommand(rows.at(i), ActionPowerOn);
        waitIdle();
        const QList<sim::Request> requests = devices->requests();
        QCOMPARE(requests.size(), order.size());
        for (int i = 0; i < order.size(); ++i)
            QCOMPARE(requests.at(i).port, ports.at(order.at(i)));
        QCOMPARE(overlaps, 0);
    }

    // What went on the wire, one "row:letter" per request, in order.
    QStringList wire(const QList<quint16>& ports, const QList<quint16>& rows) {
        QStringList seen;
        for (const sim::Request& request : devices->requests())
            seen << QString("%1:%2")
                        .arg(rows.at(ports.indexOf(request.port)))
                        .arg(QChar(request.bytes.at(request.bytes.size() - 2)));
        return seen;
    }
    void fleet(int count, QList<quint16>& ports, QList<quint16>& rows) {
        for (int i = 0; i < count; ++i) {
            ports << devices->addDevice({});
            rows << addRow(QString("d%1").arg(i), ports.last());
        }
    }

    // Commands of the operator, kivroctl and the timers go before the queries a poll queued, also when
    // they come in the middle of an exchange; among themselves they keep their order, whatever their source.
    void operatorGoesBeforeThePoll_data() {
        QTest::addColumn<int>("source");
        QTest::newRow("button") << int(CommandSource::Button);
        QTest::newRow("menu") << int(CommandSource::Menu);
        QTest::newRow("timer") << int(CommandSource::Timer);
        QTest::newRow("kivroctl") << int(CommandSource::Cli);
    }
    void operatorGoesBeforeThePoll() {
        QFETCH(int, source);
        QList<quint16> ports, rows;
        fleet(4, ports, rows);
        for (quint16 row : rows)
            channel->AddCommand(row, ActionQuery, CommandSource::Poll);
        channel->AddCommand(rows.at(3), ActionPowerOff, CommandSource(source));
        channel->AddCommand(rows.at(2), ActionPowerOn, CommandSource::Button);
        // Queued while the first command is on the wire: it waits for that one, not for the poll.
        bool once = true;
        connect(devices.get(), &sim::DeviceSimulator::requestReceived, this, [&] {
            if (std::exchange(once, false))
                channel->AddCommand(rows.at(1), ActionPowerOn, CommandSource(source));
        });
        waitIdle();
        const auto at = [&](int i, char letter) { return QString("%1:%2").arg(rows.at(i)).arg(letter); };
        QCOMPARE(wire(ports, rows), QStringList({at(3, 'f'), at(2, 'n'), at(1, 'n'), at(0, 'q'), at(1, 'q'),
                                                 at(2, 'q'), at(3, 'q')}));
    }

    // Without a poll in the queue nothing moves: every source is served first in, first out.
    void withoutAPollTheOrderIsUnchanged() {
        QList<quint16> ports, rows;
        fleet(3, ports, rows);
        channel->AddCommand(rows.at(2), ActionQuery, CommandSource::Timer);
        channel->AddCommand(rows.at(0), ActionPowerOn, CommandSource::Cli);
        channel->AddCommand(rows.at(1), ActionQuery, CommandSource::Button);
        channel->AddCommand(rows.at(0), ActionPowerOff, CommandSource::Menu);
        waitIdle();
        const auto at = [&](int i, char letter) { return QString("%1:%2").arg(rows.at(i)).arg(letter); };
        QCOMPARE(wire(ports, rows), QStringList({at(2, 'q'), at(0, 'n'), at(1, 'q'), at(0, 'f')}));
    }

    // A poll never queues a second query for a device whose query still waits: polls that come faster
    // than they finish leave one query per device. A query already on the wire is no longer waiting.
    void noSecondQueryPerDevice() {
        QList<quint16> ports, rows;
        fleet(3, ports, rows);
        for (int poll = 0; poll < 3; ++poll) {
            for (quint16 row : rows)
                channel->AddCommand(row, ActionQuery, CommandSource::Poll);
        }
        QCOMPARE(channel->commandQueue().size(), 3);
        bool once = true;
        connect(devices.get(), &sim::DeviceSimulator::requestReceived, this, [&] {
            if (!std::exchange(once, false))
                return;
            for (quint16 row : rows)
                channel->AddCommand(row, ActionQuery, CommandSource::Poll);
        });
        waitIdle();
        const auto at = [&](int i) { return QString("%1:q").arg(rows.at(i)); };
        QCOMPARE(wire(ports, rows), QStringList({at(0), at(1), at(2), at(0)}));
    }

    // A device stuck in CYCLE (row 0 here): its re-query goes behind the poll's queries, and the operator's
    // command, queued while the stuck device is on the wire, still goes before both.
    void requeryWaitsBehindThePollAndTheOperatorsCommands() {
        QList<quint16> ports, rows;
        DeviceConfig stuck;
        stuck.behaviour = Behaviour::Fixed;
        stuck.fixedReply = "CYCLE";
        ports << devices->addDevice(stuck);
        rows << addRow("stuck", ports.last());
        fleet(2, ports, rows);
        for (quint16 row : rows)
            channel->AddCommand(row, ActionQuery, CommandSource::Poll);
        bool once = true;
        connect(devices.get(), &sim::DeviceSimulator::requestReceived, this, [&] {
            if (std::exchange(once, false))
                channel->AddCommand(rows.at(2), ActionPowerOn, CommandSource::Button);
        });
        QTRY_VERIFY_WITH_TIMEOUT(devices->requests().size() >= 6, 8000);
        const auto at = [&](int i, char letter) { return QString("%1:%2").arg(rows.at(i)).arg(letter); };
        QCOMPARE(wire(ports, rows).mid(0, 6),
                 QStringList({at(0, 'q'), at(2, 'n'), at(1, 'q'), at(2, 'q'), at(0, 'q'), at(0, 'q')}));
    }

    // Polls that come while a device is stuck in CYCLE add nothing for it: the device never has more than
    // one status query waiting, however many polls come, so the queue does not grow round after round.
    void stuckDeviceKeepsOneQueryWaiting() {
        QList<quint16> ports, rows;
        DeviceConfig stuck;
        stuck.behaviour = Behaviour::Fixed;
        stuck.fixedReply = "CYCLE";
        ports << devices->addDevice(stuck);
        rows << addRow("stuck", ports.last());
        fleet(1, ports, rows);
        int mostForStuck = 0;
        connect(devices.get(), &sim::DeviceSimulator::requestReceived, this, [&] {
            for (quint16 row : rows)
                channel->AddCommand(row, ActionQuery, CommandSource::Poll);
            int forStuck = 0;
            for (const TCommandEntry& entry : channel->commandQueue())
                forStuck += entry.Index == rows.at(0) ? 1 : 0;
            mostForStuck = qMax(mostForStuck, forStuck);
        });
        channel->AddCommand(rows.at(0), ActionQuery, CommandSource::Poll);
        QTRY_VERIFY_WITH_TIMEOUT(devices->requestsFor(ports.at(0)).size() >= 8, 10000);
        // The one on the wire and the one waiting.
        QCOMPARE(mostForStuck, 2);
        QVERIFY(devices->requestsFor(ports.at(1)).size() >= 3);
    }

    // The pause counts from the disconnect: by the time the status is stored and the list asked to
    // redraw, it is already running; and the next exchange starts when it is over, not later. The status
    // write is made slow (80 ms, inside the 100 ms pause): a pause counted from anything after the
    // disconnect would end that much later.
    void pauseRunsFromTheDisconnect() {
        constexpr int WriteMs = 80;
        constexpr int Leeway = 30; // scheduling on a busy machine; far below the write's 80 ms
        slowStatusWrites(WriteMs);
        const quint16 port = devices->addDevice({});
        const quint16 a = addRow("a", port);
        const quint16 b = addRow("b", port);
        QList<bool> pausing;
        connect(channel.get(), &TCmndProc::redrawRequested, this,
                [&] { pausing << (channel->Timer1->isActive() && status(a) != 3); });
        QElapsedTimer clock;
        QList<qint64> requests;
        connect(devices.get(), &sim::DeviceSimulator::requestReceived, this,
                [&] { requests << clock.nsecsElapsed(); });
        clock.start();
        channel->AddCommand(a, ActionQuery);
        channel->AddCommand(b, ActionQuery);
        waitIdle();
        QCOMPARE(pausing, QList<bool>({true, true}));
        QCOMPARE(requests.size(), 2);
        const qint64 gapMs = (requests.at(1) - requests.at(0)) / (1000 * 1000);
        // The 100 ms pause of the protocol, neither shorter nor later.
        QVERIFY2(requests.at(1) - requests.at(0) >= qint64(100) * 1000 * 1000,
                 qPrintable(QString::number(gapMs)));
        QVERIFY2(gapMs < 100 + Leeway, qPrintable(QString::number(gapMs)));
    }

    // AddCommand appends and returns at once; the look that follows within 100 ms starts the exchange.
    // Queued right after a look, the command waits a whole look period: no longer than 100 ms.
    void addCommandWhileIdleStartsSoon() {
        const quint16 port = devices->addDevice({});
        const quint16 index = addRow("dev", port);
        QElapsedTimer clock;
        QList<int> queued;
        bool busy = true;
        QMetaObject::Connection afterLook;
        afterLook = connect(channel->Timer2, &QTimer::timeout, this, [&] {
            disconnect(afterLook);
            clock.start();
            channel->AddCommand(index, ActionQuery);
            for (const TCommandEntry& entry : channel->commandQueue())
                queued << entry.Index << entry.Action;
            busy = channel->busy();
        });
        qint64 startedMs = -1;
        connect(devices.get(), &sim::DeviceSimulator::requestReceived, this,
                [&] { startedMs = clock.elapsed(); });
        QTRY_VERIFY_WITH_TIMEOUT(devices->requestsFor(port).size() == 1, 2000);
        // Queued, and not started from within AddCommand.
        QCOMPARE(queued, QList<int>({index, ActionQuery}));
        QVERIFY(!busy);
        // One look period, then the connect and the write on 127.0.0.1.
        QVERIFY2(startedMs < 100 + 40, qPrintable(QString::number(startedMs)));
        QCOMPARE(devices->connectionCount(port), 1);
    }

    // A status and History row that cannot be stored are logged, and shown once on the store fault
    // notice, which counts the repeats; the queue goes on.
    void storeFaultShownOnceAndLogged() {
        const quint16 port = devices->addDevice({});
        QList<quint16> rows;
        for (const char* name : {"a", "b", "c"})
            rows << addRow(name, port);
        QSqlQuery refuse(db->connection());
        for (const QString& sql : test::refuseInsertsSql("History", "no room"))
            QVERIFY(refuse.exec(sql));
        for (quint16 row : rows)
            channel->AddCommand(row, ActionQuery);
        waitIdle();
        QList<StoreFaultNotice*> shown;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* notice = qobject_cast<StoreFaultNotice*>(widget); notice && notice->isVisible())
                shown << notice;
        }
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first()->faults(), 3);
        QVERIFY2(
            shown.first()->Message->text().startsWith("The status of c and its History row (answered) were "
                                                      "not stored: "),
            qPrintable(shown.first()->Message->text()));
        QCOMPARE(logLines().filter("were not stored").size(), 3);
        for (quint16 row : rows)
            QCOMPARE(status(row), int(StatusUnknown));
        shown.first()->close();
    }

    // Idle, the channel does not wake to look at an empty queue; a command wakes it (and is carried out
    // within a look period, as addCommandWhileIdleStartsSoon shows), and afterwards it sleeps again.
    void idleChannelSleeps() {
        const quint16 index = addRow("dev", devices->addDevice({}));
        QSignalSpy looks(channel->Timer2, &QTimer::timeout);
        QTest::qWait(450);
        QVERIFY2(looks.size() <= 1, qPrintable(QString::number(looks.size())));
        channel->AddCommand(index, ActionQuery);
        waitIdle();
        looks.clear();
        QTest::qWait(450);
        QCOMPARE(looks.size(), 0);
        QCOMPARE(devices->requestsFor(quint16(devices->requests().constFirst().port)).size(), 1);
    }

    // The hidden log window lays out nothing; shown, it holds every line kept so far, and then follows
    // the channel line by line. Hidden again, it stops following.
    void hiddenLogLaysOutNothing() {
        const quint16 port = devices->addDevice({});
        const quint16 index = addRow("dev", port);
        auto* memo = channel->findChild<QPlainTextEdit*>("Memo1");
        QVERIFY(memo);
        channel->AddCommand(index, ActionQuery);
        waitIdle();
        QCOMPARE(memo->document()->characterCount(), 1); // the empty document's one paragraph end
        const QStringList kept = channel->channel().logLines();
        QVERIFY(kept.size() >= 3);
        QCOMPARE(logLines(), kept);
        channel->show();
        QCOMPARE(memo->toPlainText().split('\n'), kept);
        channel->AddCommand(index, ActionPowerOn);
        waitIdle();
        QCOMPARE(memo->toPlainText().split('\n'), channel->channel().logLines());
        channel->Button2Click();
        const int shown = memo->document()->blockCount();
        channel->AddCommand(index, ActionPowerOff);
        waitIdle();
        QCOMPARE(memo->document()->blockCount(), shown);
        QCOMPARE(logLines(), channel->channel().logLines());
    }

    void clearEmptiesTheLogOnly() {
        const quint16 port = devices->addDevice({});
        const quint16 index = addRow("dev", port);
        channel->AddCommand(index, ActionQuery);
        waitIdle();
        channel->Button1Click();
        QVERIFY(channel->logText().isEmpty());
        channel->show();
        channel->Button2Click();
        QVERIFY(!channel->isVisible());
    }
};

QTEST_MAIN(TestCommand)
#include "test_command.moc"
