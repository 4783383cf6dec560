#include "CtlSupport.h"
#include "DeviceSimulator.h"
#include "HistoryRows.h"
#include "command/CommandChannel.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/TableHandle.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTest>
#include <csignal>

using namespace kivro;
using sim::Behaviour;
using sim::DeviceConfig;

Q_DECLARE_METATYPE(DeviceConfig)

// kivroctl's device verbs, run as the real program against simulated devices on 127.0.0.1.
class TestKivroctlPower : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;
    std::unique_ptr<sim::DeviceSimulator> devices;

    test::CtlRun ctl(const QStringList& arguments, const QByteArray& input = {}) {
        return test::runCtl(home->path(), arguments, input);
    }
    quint16 device(const QString& name, const DeviceConfig& config, quint16* port = nullptr) {
        const quint16 listening = devices->addDevice(config);
        if (port)
            *port = listening;
        return test::addDevice(*db, name, listening, QString::fromLatin1(config.password));
    }
    int status(quint16 index) {
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, index);
        return master.isEmpty() ? -1 : master.asInt("Status");
    }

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

    // Each verb sends its letter with the device's password, stores the reply and prints it.
    void verbOnTheWire_data() {
        QTest::addColumn<QString>("verb");
        QTest::addColumn<char>("letter");
        QTest::addColumn<QByteArray>("initial");
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("stored");
        QTest::newRow("on") << "on" << 'n' << QByteArray("OFF") << "ON" << int(StatusOn);
        QTest::newRow("off") << "off" << 'f' << QByteArray("ON") << "OFF" << int(StatusOff);
        QTest::newRow("query") << "query" << 'q' << QByteArray("ON") << "ON" << int(StatusOn);
        QTest::newRow("reboot") << "reboot" << 'r' << QByteArray("OFF") << "ON" << int(StatusOn);
        QTest::newRow("pulse") << "pulse" << 'p' << QByteArray("ON") << "OFF" << int(StatusOff);
    }
    void verbOnTheWire() {
        QFETCH(QString, verb);
        QFETCH(char, letter);
        QFETCH(QByteArray, initial);
        QFETCH(QString, state);
        QFETCH(int, stored);
        DeviceConfig config;
        config.password = "pw";
        config.initialState = initial;
        quint16 port = 0;
        const quint16 index = device("Rack 1", config, &port);
        const test::CtlRun run = ctl({verb, "Rack 1"});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, "Rack 1 " + state + "\n1 device, 1 answered, 0 failed\n");
        QCOMPARE(devices->requestsFor(port).size(), 1);
        QCOMPARE(devices->requestsFor(port).at(0).bytes, QByteArray("\x1bpw\x1b") + letter + '\r');
        QCOMPARE(status(index), stored);
    }

    // A group's members in name order, each once; a CYCLE reply is followed by queries until it ends.
    void groupAndCycle() {
        DeviceConfig cycling;
        cycling.cycleMs = 400;
        quint16 portB = 0, portA = 0;
        const quint16 b = device("b-rack", cycling, &portB);
        const quint16 a = device("A-rack", {}, &portA);
        test::addGroup(*db, "Lab", {b, a});
        const test::CtlRun run = ctl({"cycle", "Lab", "b-rack", "--json"});
        QCOMPARE(run.exitCode, 0);
        const QJsonArray rows = QJsonDocument::fromJson(run.out.toUtf8()).array();
        QCOMPARE(rows.size(), 2);
        // A-rack is asked first; both come back from cycling as ON.
        const QList<sim::Request> all = devices->requests();
        QCOMPARE(all.first().port, portA);
        QCOMPARE(all.first().bytes, QByteArray("\x1b\x1b"
                                               "c\r"));
        QVERIFY(devices->requestsFor(portB).size() >= 2);
        QCOMPARE(devices->requestsFor(portB).last().bytes, QByteArray("\x1b\x1bq\r"));
        for (const QJsonValue& value : rows) {
            const QJsonObject row = value.toObject();
            QCOMPARE(row.keys(), (QStringList{"action", "detail", "index", "name", "ok", "status"}));
            QCOMPARE(row.value("action").toString(), "cycle");
            QCOMPARE(row.value("status").toString(), "ON");
            QCOMPARE(row.value("ok").toBool(), true);
            QCOMPARE(row.value("detail").toString(), "");
        }
        QCOMPARE(rows.at(0).toObject().value("name").toString(), "A-rack");
        QCOMPARE(rows.at(1).toObject().value("index").toInt(), int(b));
        // The two commands are the command line's; the queries after CYCLE are the channel's own.
        const QStringList sources = test::historyField(*db, "Source");
        QVERIFY2(sources.size() >= 4, qPrintable(sources.join(' ')));
        QCOMPARE(sources.mid(0, 2), QStringList({"cli", "cli"}));
        QCOMPARE(sources.mid(2), QStringList(sources.size() - 2, "requery"));
        QCOMPARE(test::historyField(*db, "Action").mid(2), QStringList(sources.size() - 2, "query"));
    }

    // A device stuck in CYCLE is asked again for the cycle wait and no longer: then it is reported as
    // still cycling and kivroctl exits 1, whichever verb waited for it; the others are reported as usual.
    void stuckDeviceEndsAfterTheCycleWait_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("out");
        QTest::newRow("query NAME") << QStringList{"query", "stuck"}
                                    << "stuck CYCLE\n1 device, 0 answered, 1 failed\n";
        QTest::newRow("query --all") << QStringList{"query", "--all"}
                                     << "fine OFF\nstuck CYCLE\n2 devices, 1 answered, 1 failed\n";
        QTest::newRow("cycle NAME") << QStringList{"cycle", "stuck"}
                                    << "stuck CYCLE\n1 device, 0 answered, 1 failed\n";
    }
    void stuckDeviceEndsAfterTheCycleWait() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, out);
        DeviceConfig stuck;
        stuck.behaviour = Behaviour::Fixed;
        stuck.fixedReply = "CYCLE";
        quint16 port = 0;
        device("stuck", stuck, &port);
        device("fine", {});
        constexpr int WaitS = 2;
        QElapsedTimer clock;
        clock.start();
        const test::CtlRun run = test::runCtl(
            home->path(), arguments + QStringList{"--cycle-wait", QString::number(WaitS)}, {}, 15000);
        const qint64 tookMs = clock.elapsed();
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.out, out);
        QVERIFY2(run.err.contains("kivroctl: stuck still cycling after 2 s (--cycle-wait)"),
                 qPrintable(run.err));
        // Asked again all through the wait, and given up within one more exchange of its end.
        QVERIFY2(tookMs >= WaitS * 1000 && tookMs < WaitS * 1000 + 3000, qPrintable(QString::number(tookMs)));
        QVERIFY(devices->requestsFor(port).size() >= 3);
        QCOMPARE(devices->requestsFor(port).last().bytes, QByteArray("\x1b\x1bq\r"));
    }

    // What kivroctl sent is in History: the command line's, from kivroctl, under this account, with
    // how each device answered.
    void historyNamesTheCommandLine() {
        DeviceConfig on;
        on.initialState = "ON";
        device("rack1", on);
        DeviceConfig refuse;
        refuse.behaviour = Behaviour::Refuse;
        device("dead", refuse);
        const test::CtlRun run = ctl({"off", "rack1", "dead"});
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(test::historyRows(*db),
                 QStringList({"off cli kivroctl answered 1 OFF", "off cli kivroctl no-connection 4 "}));
        QCOMPARE(test::historyField(*db, "User"), QStringList(2, test::accountName()));
        QCOMPARE(test::historyField(*db, "Name"), QStringList({"rack1", "dead"}));
        // Which machine, and on a server which database role: several machines share one History there.
        QString role;
        {
            QSqlDatabase own = test::rawConnection(home->path(), "who");
            QSqlQuery who(own);
            if (test::onServer() && who.exec("SELECT session_user") && who.next())
                role = who.value(0).toString();
        }
        QSqlDatabase::removeDatabase("who");
        QVERIFY(!test::onServer() || !role.isEmpty());
        // On a server, where the connection came from as the server saw it.
        const QString host = test::onServer() ? test::historyHost() : QSysInfo::machineHostName();
        QCOMPARE(test::historyField(*db, "Role"), QStringList(2, role));
        QCOMPARE(test::historyField(*db, "Host"), QStringList(2, host));
        const QJsonArray rows = QJsonDocument::fromJson(ctl({"history", "--json"}).out.toUtf8()).array();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).toObject().value("role").toString(), role);
        QCOMPARE(rows.at(0).toObject().value("host").toString(), host);
        // Plain lines end with them, the role as "-" where there is none.
        const QStringList lines = ctl({"history"}).out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        for (const QString& line : lines) {
            const QStringList words = line.split(' ', Qt::SkipEmptyParts);
            QCOMPARE(words.mid(words.size() - 2), (QStringList{role.isEmpty() ? QString("-") : role, host}));
        }
    }

    // A device that closes after anything but one of its words has not done what it was asked: a wrong
    // password (it closes without a word), garbage, a flood. The command fails (exit 1), and History gives
    // it an outcome of its own with the reply as it keeps every reply.
    void replyThatIsNoneOfTheWordsFails_data() {
        QTest::addColumn<DeviceConfig>("config");
        QTest::addColumn<QString>("storedPassword");
        QTest::addColumn<QString>("reply");
        DeviceConfig wrongPassword;
        wrongPassword.password = "right";
        QTest::newRow("wrong password: closed without a word") << wrongPassword << "wrong"
                                                               << "";
        DeviceConfig garbage;
        garbage.behaviour = Behaviour::Fixed;
        garbage.fixedReply = "xyzzy";
        QTest::newRow("garbage") << garbage << ""
                                 << "xyzzy";
        DeviceConfig flood;
        flood.behaviour = Behaviour::Fixed;
        flood.fixedReply = "ON" + QByteArray(1024 * 1024, 'x');
        QTest::newRow("1 MiB") << flood << ""
                               << "ON" + QString(62, 'x');
    }
    void replyThatIsNoneOfTheWordsFails() {
        QFETCH(DeviceConfig, config);
        QFETCH(QString, storedPassword);
        QFETCH(QString, reply);
        const quint16 index = test::addDevice(*db, "wp", devices->addDevice(config), storedPassword);
        const quint16 port = devices->addDevice({});
        test::addDevice(*db, "fine", port);
        const test::CtlRun run = ctl({"on", "wp", "fine"});
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.out, "wp UNKNOWN\nfine ON\n2 devices, 1 answered, 1 failed\n");
        QCOMPARE(status(index), int(StatusUnknown));
        QCOMPARE(test::historyRows(*db), QStringList({"on cli kivroctl unexpected-reply 3 " + reply,
                                                      "on cli kivroctl answered 0 ON"}));

        const test::CtlRun json = ctl({"on", "wp", "--json"});
        QCOMPARE(json.exitCode, 1);
        const QJsonObject row = QJsonDocument::fromJson(json.out.toUtf8()).array().at(0).toObject();
        QCOMPARE(row.value("ok").toBool(), false);
        QVERIFY(row.value("detail").toString().contains("without one of its words"));
        const test::CtlRun history = ctl({"history", "--outcome", "unexpected-reply", "--json"});
        QCOMPARE(history.exitCode, 0);
        const QJsonArray rows = QJsonDocument::fromJson(history.out.toUtf8()).array();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).toObject().value("name").toString(), "wp");
        QCOMPARE(rows.at(0).toObject().value("reply").toString(), reply);
    }

    // The password goes out as the device reads it, one byte per character (Latin-1); the rule keeps out
    // what cannot go so.
    void passwordInLatin1OnTheWire() {
        DeviceConfig config;
        config.password = "p\xe4ssw\xf6rd";
        const quint16 port = devices->addDevice(config);
        QCOMPARE(ctl({"add", "rack", "--address", "127.0.0.1", "--port", QString::number(port),
                      "--password-stdin"},
                     "p\xc3\xa4ssw\xc3\xb6rd\n")
                     .exitCode,
                 0);
        const test::CtlRun run = ctl({"query", "rack"});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(devices->requestsFor(port).at(0).bytes, QByteArray("\x1bp\xe4ssw\xf6rd\x1bq\r"));
    }

    // One name that names nothing: usage error, and not one byte goes to any device.
    void unknownNameSendsNothing() {
        quint16 port = 0;
        device("Rack 1", {}, &port);
        const test::CtlRun run = ctl({"on", "Rack 1", "Rack 9"});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.err, "kivroctl: No device or group is named \"Rack 9\"\n");
        QTest::qWait(300);
        QCOMPARE(devices->connectionCount(port), 0);
        QCOMPARE(ctl({"on"}).exitCode, 2);
    }

    // An edit in the console may give a device (or a group) a name in use. Every verb that takes a name
    // refuses such a name, listing each of its rows, and nothing is sent or changed.
    void nameOfSeveralRowsIsRefused_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("name");
        QTest::newRow("off") << QStringList{"off", "rack-04"} << "rack-04";
        QTest::newRow("query") << QStringList{"query", "rack-04", "--json"} << "rack-04";
        QTest::newRow("cycle after a sound name") << QStringList{"cycle", "spare", "rack-04"} << "rack-04";
        QTest::newRow("on, a device and a group") << QStringList{"on", "twin"} << "twin";
        QTest::newRow("remove") << QStringList{"remove", "rack-04"} << "rack-04";
        QTest::newRow("protect") << QStringList{"protect", "rack-04"} << "rack-04";
        QTest::newRow("unprotect") << QStringList{"unprotect", "rack-04"} << "rack-04";
        QTest::newRow("group member") << QStringList{"group", "new", "spare", "rack-04"} << "rack-04";
        QTest::newRow("group name") << QStringList{"group", "twin", "spare"} << "twin";
        QTest::newRow("history --device") << QStringList{"history", "--device", "rack-04"} << "rack-04";
        QTest::newRow("history --group") << QStringList{"history", "--group", "twin"} << "twin";
    }
    void nameOfSeveralRowsIsRefused() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, name);
        quint16 spareAt = 0, firstAt = 0, secondAt = 0, twinAt = 0;
        const quint16 spare = device("spare", {}, &spareAt);
        const quint16 first = device("rack-04", {}, &firstAt);
        const quint16 second = device("rack-04", {}, &secondAt);
        const quint16 twin = device("twin", {}, &twinAt);
        const quint16 group = test::addGroup(*db, "twin", {spare});
        const QString listed =
            name == "twin"
                ? QString("Index %1 at 127.0.0.1:%2, Index %3, a group").arg(twin).arg(twinAt).arg(group)
                : QString("Index %1 at 127.0.0.1:%2, Index %3 at 127.0.0.1:%4")
                      .arg(first)
                      .arg(firstAt)
                      .arg(second)
                      .arg(secondAt);

        const test::CtlRun run = ctl(arguments);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.err, QString("kivroctl: \"%1\" names 2 rows: %2; nothing was done. Add --index N to say "
                                  "which one is meant\n")
                              .arg(name, listed));
        QCOMPARE(run.out, QString());
        QTest::qWait(300);
        for (quint16 port : {spareAt, firstAt, secondAt, twinAt})
            QCOMPARE(devices->connectionCount(port), 0);
        QCOMPARE(test::rowCount(*db, Table::Master), 5);
        QCOMPARE(test::rowCount(*db, Table::Group), 1);
        QCOMPARE(test::historyRows(*db).size(), 0);
        for (quint16 index : {first, second}) {
            TableHandle master(*db, Table::Master);
            OpenByIndex(master, index);
            QCOMPARE(master.asBool("Protected"), false);
        }
    }

    // --index says which row of such a name is meant: that one alone is switched, protected, shown in
    // History or removed. An --index that is no row of the names given is refused, nothing sent.
    void indexPicksTheRowMeant() {
        DeviceConfig on;
        on.initialState = "ON";
        quint16 firstAt = 0, secondAt = 0, otherAt = 0;
        const quint16 first = device("rack-04", on, &firstAt);
        const quint16 second = device("rack-04", on, &secondAt);
        device("other", on, &otherAt);

        test::CtlRun run = ctl({"off", "rack-04", "--index", QString::number(second)});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, "rack-04 OFF\n1 device, 1 answered, 0 failed\n");
        QCOMPARE(devices->connectionCount(firstAt), 0);
        QCOMPARE(devices->state(secondAt), QByteArray("OFF"));
        QCOMPARE(devices->state(firstAt), QByteArray("ON"));

        auto historyOf = [&](quint16 index) {
            const test::CtlRun history =
                ctl({"history", "--device", "rack-04", "--index", QString::number(index), "--json"});
            [&] { QCOMPARE(history.exitCode, 0); }();
            QList<int> indexes;
            for (const QJsonValue& row : QJsonDocument::fromJson(history.out.toUtf8()).array())
                indexes << row.toObject().value("index").toInt();
            return indexes;
        };
        QCOMPARE(historyOf(second), QList<int>{second});
        QCOMPARE(historyOf(first), QList<int>{});

        QCOMPARE(ctl({"protect", "rack-04", "--index", QString::number(first)}).exitCode, 0);
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, first);
        QCOMPARE(master.asBool("Protected"), true);
        OpenByIndex(master, second);
        QCOMPARE(master.asBool("Protected"), false);
        CloseFiltered(master);

        // Both at once, each by its Index.
        run =
            ctl({"query", "rack-04", "--index", QString::number(first), "--index", QString::number(second)});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(devices->connectionCount(firstAt), 1);

        // An --index for another name's row, or one that is no Index at all.
        for (const QStringList& arguments :
             {QStringList{"off", "other", "--index", QString::number(second)},
              QStringList{"off", "other", "--index", "9999"}, QStringList{"off", "--all", "--index", "1"}}) {
            run = ctl(arguments);
            QCOMPARE(run.exitCode, 2);
            QVERIFY2(
                run.err.contains("is not the Index of a row named on the command line; nothing was done"),
                qPrintable(run.err));
        }
        QCOMPARE(ctl({"off", "rack-04", "--index", "0"}).err,
                 "kivroctl: --index needs a whole number from 1 to 65535, not \"0\"\n");
        // One row to remove, two given.
        run =
            ctl({"remove", "rack-04", "--index", QString::number(first), "--index", QString::number(second)});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(test::rowCount(*db, Table::Master), 3);
        QTest::qWait(300);
        QCOMPARE(devices->connectionCount(otherAt), 0);

        QCOMPARE(ctl({"remove", "rack-04", "--index", QString::number(first)}).exitCode, 0);
        OpenByIndex(master, first);
        QVERIFY(master.isEmpty());
        // The name names one row now: it needs no --index.
        run = ctl({"on", "rack-04"});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(devices->state(secondAt), QByteArray("ON"));
    }

    // A dead device: Error stored, exit status 1; the live one after it is still switched.
    void deadDevice() {
        DeviceConfig refuse;
        refuse.behaviour = Behaviour::Refuse;
        const quint16 dead = device("Dead", refuse);
        DeviceConfig silent;
        silent.behaviour = Behaviour::Silent;
        const quint16 mute = device("Mute", silent);
        const quint16 live = device("Live", {});
        const test::CtlRun run = ctl({"on", "--all", "--json"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("Could Not Connect to: Dead"), qPrintable(run.err));
        const QJsonArray rows = QJsonDocument::fromJson(run.out.toUtf8()).array();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows.at(0).toObject().value("name").toString(), "Dead");
        QCOMPARE(rows.at(0).toObject().value("status").toString(), "ERROR");
        QCOMPARE(rows.at(0).toObject().value("ok").toBool(), false);
        QCOMPARE(rows.at(0).toObject().value("detail").toString(), "could not connect");
        QCOMPARE(rows.at(2).toObject().value("name").toString(), "Mute");
        QCOMPARE(rows.at(2).toObject().value("status").toString(), "UNKNOWN");
        QCOMPARE(rows.at(2).toObject().value("ok").toBool(), false);
        QCOMPARE(status(dead), int(StatusError));
        QCOMPARE(status(mute), int(StatusUnknown));
        QCOMPARE(status(live), int(StatusOn));
    }

    // kivroctl ends after the reply without sitting out the pause, yet the pause still protects the
    // device: the next exchange with it, here from a channel of another process, waits until it is over;
    // also on another machine (another data folder) of one server, which only the server's lock tells.
    void pauseOutlivesTheProcess_data() {
        QTest::addColumn<bool>("twoMachines");
        QTest::newRow("one data folder") << false;
        QTest::newRow("two machines on one server") << true;
    }
    void pauseOutlivesTheProcess() {
        QFETCH(bool, twoMachines);
        if (twoMachines && !test::onServer())
            QSKIP("two data folders share one fleet only on a server");
        quint16 port = 0;
        const quint16 index = device(QStringLiteral("Rack"), {}, &port);
        std::unique_ptr<test::TempHome> otherMachine;
        std::unique_ptr<Database> otherDb;
        if (twoMachines) {
            otherMachine = std::make_unique<test::TempHome>(*home);
            otherDb = std::make_unique<Database>(DataFolder::single(otherMachine->path()));
        }
        QElapsedTimer clock;
        QList<qint64> requestsAt;
        connect(devices.get(), &sim::DeviceSimulator::requestReceived, this,
                [&] { requestsAt << clock.nsecsElapsed(); });
        clock.start();
        const test::CtlRun run = ctl({"on", "Rack"});
        QCOMPARE(run.exitCode, 0);
        CommandChannel next(otherDb ? *otherDb : *db, CommandProcess::Console);
        next.AddCommand(index, ActionQuery);
        next.Timer2Timer();
        QTRY_COMPARE_WITH_TIMEOUT(requestsAt.size(), 2, 5000);
        const qint64 gapNs = requestsAt.at(1) - requestsAt.at(0);
        // The README's 100 ms pause after a device's exchange, whichever program made it.
        QVERIFY2(gapNs >= qint64(100) * 1000 * 1000, qPrintable(QString("%1 ms apart").arg(gapNs / 1e6)));
        QCOMPARE(devices->requestsFor(port).size(), 2);
    }

    void oneExchangeAtATimePerDeviceAcrossProcesses_data() {
        QTest::addColumn<bool>("twoMachines");
        QTest::newRow("one data folder") << false;
        QTest::newRow("two machines on one server") << true;
    }
    // Two kivroctl at once on the same devices: a device never sees two connections at a time, and the
    // pause between two exchanges with one device holds across the processes too, also when they run on
    // two machines (two data folders) of one server. Different devices may be talked to at the same time.
    void oneExchangeAtATimePerDeviceAcrossProcesses() {
        QFETCH(bool, twoMachines);
        if (twoMachines && !test::onServer())
            QSKIP("two data folders share one fleet only on a server");
        std::unique_ptr<test::TempHome> otherMachine;
        if (twoMachines)
            otherMachine = std::make_unique<test::TempHome>(*home);
        DeviceConfig slow;
        slow.behaviour = Behaviour::Delayed;
        slow.delayMs = 150;
        QList<quint16> ports;
        for (int n = 0; n < 4; ++n) {
            quint16 port = 0;
            device(QStringLiteral("Rack %1").arg(n), slow, &port);
            ports << port;
        }
        int overlaps = 0;
        connect(devices.get(), &sim::DeviceSimulator::requestReceived, this,
                [&](quint16 port) { overlaps += devices->openConnections(port) > 1 ? 1 : 0; });

        QList<QProcess*> clients;
        for (int n = 0; n < 2; ++n) {
            auto* client = new QProcess(this);
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("KIVRO_HOME", n == 1 && otherMachine ? otherMachine->path() : home->path());
            client->setProcessEnvironment(environment);
            client->start(test::builtProgram("kivroctl/kivroctl"), {"query", "--all"});
            clients << client;
        }
        QTRY_VERIFY_WITH_TIMEOUT(clients[0]->state() == QProcess::NotRunning &&
                                     clients[1]->state() == QProcess::NotRunning,
                                 30000);
        for (QProcess* client : std::as_const(clients))
            QCOMPARE(client->exitCode(), 0);
        QCOMPARE(overlaps, 0);
        QCOMPARE(devices->requests().size(), 8);
        for (quint16 port : std::as_const(ports)) {
            const QList<sim::Request> requests = devices->requestsFor(port);
            QCOMPARE(requests.size(), 2);
            // The reply's delay, the close, then the whole pause (times kept in whole milliseconds).
            QVERIFY2(requests.at(1).atMs - requests.at(0).atMs >= slow.delayMs + 99,
                     qPrintable(QString("the second request came %1 ms after the first")
                                    .arg(requests.at(1).atMs - requests.at(0).atMs)));
        }
        qDeleteAll(clients);
    }

    void twoRowsForOneDeviceNeverOverlap_data() {
        QTest::addColumn<int>("processes");
        QTest::addColumn<bool>("twoMachines");
        QTest::newRow("one process, four lanes") << 1 << false;
        QTest::newRow("two processes, four lanes each") << 2 << false;
        QTest::newRow("two machines on one server") << 2 << true;
    }
    // Three rows name each of two devices (one address and port): lanes of one process, of two, or of two
    // machines of one server, never talk to one device twice at a time, nor sooner than the pause after
    // the last exchange, whichever rows they went through.
    void twoRowsForOneDeviceNeverOverlap() {
        QFETCH(int, processes);
        QFETCH(bool, twoMachines);
        if (twoMachines && !test::onServer())
            QSKIP("two data folders share one fleet only on a server");
        std::unique_ptr<test::TempHome> otherMachine;
        if (twoMachines)
            otherMachine = std::make_unique<test::TempHome>(*home);
        DeviceConfig slow;
        slow.behaviour = Behaviour::Delayed;
        slow.delayMs = 150;
        const QList<quint16> ports{devices->addDevice(slow), devices->addDevice(slow)};
        for (int n = 0; n < 2; ++n) {
            for (const char* row : {"a", "b", "c"})
                test::addDevice(*db, QStringLiteral("Rack %1 %2").arg(n).arg(row), ports.at(n));
        }
        int overlaps = 0;
        connect(devices.get(), &sim::DeviceSimulator::requestReceived, this,
                [&](quint16 port) { overlaps += devices->openConnections(port) > 1 ? 1 : 0; });
        QList<QProcess*> clients;
        for (int n = 0; n < processes; ++n) {
            auto* client = new QProcess(this);
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("KIVRO_HOME", n == 1 && otherMachine ? otherMachine->path() : home->path());
            client->setProcessEnvironment(environment);
            client->start(test::builtProgram("kivroctl/kivroctl"), {"query", "--all", "--parallel", "4"});
            clients << client;
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(clients.begin(), clients.end(),
                                             [](QProcess* c) { return c->state() == QProcess::NotRunning; }),
                                 30000);
        for (QProcess* client : std::as_const(clients))
            QCOMPARE(client->exitCode(), 0);
        QCOMPARE(overlaps, 0);
        for (quint16 port : ports) {
            const QList<sim::Request> requests = devices->requestsFor(port);
            QCOMPARE(requests.size(), 3 * processes);
            for (qsizetype i = 1; i < requests.size(); ++i)
                QVERIFY2(requests.at(i).atMs - requests.at(i - 1).atMs >= slow.delayMs + 99,
                         qPrintable(QString("request %1 came %2 ms after the one before")
                                        .arg(i)
                                        .arg(requests.at(i).atMs - requests.at(i - 1).atMs)));
        }
        qDeleteAll(clients);
    }

    void deviceAtAnyIndexAnswersBesideTheService_data() {
        QTest::addColumn<int>("index");
        for (int index : {1, 20993, 20994, 20995, 20996, 65535})
            QTest::newRow(qPrintable(QString::number(index))) << index;
    }
    // On a server the devices' locks and the fleet's own (every write, the timer runner, the services) are
    // advisory locks of one database: a device at any Index answers at once beside a running service,
    // and another program's write meanwhile goes through.
    void deviceAtAnyIndexAnswersBesideTheService() {
        if (!test::onServer())
            QSKIP("the fleet's own locks are a server's");
        QFETCH(int, index);
        const quint16 port = devices->addDevice({});
        QSqlQuery insert(db->connection());
        insert.prepare("INSERT INTO \"Master\" (\"Index\", \"Name\", \"IPAddress\", \"Port\") "
                       "VALUES (?, ?, '127.0.0.1', ?)");
        insert.addBindValue(index);
        insert.addBindValue(QStringLiteral("dev%1").arg(index));
        insert.addBindValue(QString::number(port));
        QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));

        QProcess service;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KIVRO_HOME", home->path());
        service.setProcessEnvironment(environment);
        service.start(test::builtProgram("kivroctl/kivroctl"), {"serve"});
        QString log;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         log += QString::fromUtf8(service.readAllStandardError());
                         return log.contains("Timers fire here");
                     },
                     70000),
                 qPrintable(log));

        QProcess on;
        on.setProcessEnvironment(environment);
        QProcess writer;
        writer.setProcessEnvironment(environment);
        QElapsedTimer clock;
        clock.start();
        on.start(test::builtProgram("kivroctl/kivroctl"), {"on", QStringLiteral("dev%1").arg(index)});
        // The other write comes while the device's exchange is under way, its lock held (if it ever is).
        [[maybe_unused]] const bool reached = QTest::qWaitFor(
            [&] { return !devices->requestsFor(port).isEmpty() || on.state() == QProcess::NotRunning; },
            20000);
        writer.start(test::builtProgram("kivroctl/kivroctl"),
                     {"add", "other", "--address", "10.0.0.1", "--port", "80", "--password-stdin"});
        writer.write("pw\n");
        writer.closeWriteChannel();
        const bool ended = QTest::qWaitFor(
            [&] { return on.state() == QProcess::NotRunning && writer.state() == QProcess::NotRunning; },
            20000);
        const qint64 tookMs = clock.elapsed();
        const QString still = QStringList{on.state() == QProcess::NotRunning ? QString() : QString("on"),
                                          writer.state() == QProcess::NotRunning ? QString() : QString("add")}
                                  .join(' ')
                                  .trimmed();
        for (QProcess* process : {&on, &writer}) {
            process->kill();
            process->waitForFinished();
        }
        ::kill(pid_t(service.processId()), SIGTERM);
        QVERIFY(service.waitForFinished(15000));
        QVERIFY2(ended, qPrintable("still running: " + still));
        QCOMPARE(on.exitCode(), 0);
        QCOMPARE(writer.exitCode(), 0);
        QCOMPARE(devices->requestsFor(port).size(), 1);
        // At once: a few process starts on a busy machine, nothing near a lock's wait.
        QVERIFY2(tookMs < 10000, qPrintable(QString("%1 ms").arg(tookMs)));
    }
};

QTEST_GUILESS_MAIN(TestKivroctlPower)
#include "test_kivroctl_power.moc"
