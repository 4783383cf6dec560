#include "Console.h"
#include "DeviceSimulator.h"
#include "HistoryRows.h"
#include "KivroList.h"
#include "Main.h"
#include "TestSupport.h"
#include "command/CommandProcessor.h"
#include "schedule/TimerRunner.h"
#include "scheduler/Timer.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/HistoryQuery.h"

#include <QAction>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>

using namespace kivro;
using sim::Behaviour;
using sim::DeviceConfig;

Q_DECLARE_METATYPE(DeviceConfig)

namespace {
constexpr qint64 DayMs = 24 * 60 * 60 * 1000;

// Bytes 0 to 255, sixteen times over: 4 KiB of everything a device could send.
QByteArray hostileReply() {
    QByteArray bytes;
    for (int i = 0; i < 4096; ++i)
        bytes += char(i & 0xff);
    return bytes;
}
} // namespace

// The record each exchange leaves in History, for commands from every source, through the console as
// the program assembles it and through the channel on its own.
class TestHistory : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;
    std::unique_ptr<sim::DeviceSimulator> devices;
    test::RecordingDialogs dialogs;
    test::RecordingShell shell;
    QDateTime now;
    std::unique_ptr<Context> ctx;
    std::unique_ptr<Console> console;

    TKivroCCMain& main() { return console->main(); }
    TCmndProc& commands() { return console->windows().cmndProc; }

    quint16 addRow(const QString& name, quint16 port, bool checked) {
        const quint16 index = test::addDevice(*db, name, port);
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, index);
        master.edit();
        master.setField("Checked", checked);
        master.post();
        return index;
    }
    // Once, today at 10:16, switch on.
    void addTimer(quint16 device) {
        TableHandle timers(*db, Table::Timer);
        timers.open();
        timers.append();
        timers.setField("Index", device);
        timers.setField("Task", ActionPowerOn);
        timers.setField("Every", 4);
        timers.setField("TimeOfDay", QTime(10, 16));
        timers.setField("Date", now.date());
        timers.post();
    }
    void startConsole() {
        console = std::make_unique<Console>(*ctx);
        // Only the command under test goes out: no poll at start, the runner's clock moved by hand.
        main().PollOnStart = false;
        console->windows().timerFrm.Timer1->stop();
        commands().connectFailedNotice = [](const QString&) {};
    }
    void waitIdle(CommandChannel& channel) {
        QTRY_VERIFY_WITH_TIMEOUT(!channel.busy() && channel.commandQueue().isEmpty(), 10000);
    }
    void writeSettings(const QByteArray& text) {
        QFile file(DataFolder::single(home->path()).settingsPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    static qint64 daysAgo(double days) { return QDateTime::currentMSecsSinceEpoch() - qint64(days * DayMs); }
    // Rows one millisecond apart from the moment `at`, as an earlier run would have left them.
    void seedHistory(int rows, qint64 at) {
        Database::Transaction transaction(*db);
        QSqlQuery insert(db->connection());
        insert.prepare("INSERT INTO \"History\" (\"Time\", \"Index\", \"Action\", \"Source\", \"Process\", "
                       "\"Outcome\") VALUES (?, 1, 'query', 'poll', 'console', 'answered')");
        for (int i = 0; i < rows; ++i) {
            insert.bindValue(0, at + i);
            QVERIFY(insert.exec());
        }
        transaction.commit();
    }
    qint64 historyCount() {
        QSqlQuery query(db->connection());
        query.exec("SELECT COUNT(*) FROM \"History\"");
        return query.next() ? query.value(0).toLongLong() : -1;
    }
    qint64 oldestTime() {
        QSqlQuery query(db->connection());
        query.exec("SELECT MIN(\"Time\") FROM \"History\"");
        return query.next() ? query.value(0).toLongLong() : -1;
    }

private slots:
    void init() {
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        devices = std::make_unique<sim::DeviceSimulator>();
        dialogs = {};
        now = QDateTime(QDate::currentDate(), QTime(10, 15, 0));
        ctx = std::make_unique<Context>(
            Context{*db, dialogs, shell, [this] { return now; }, DataFolder::single(home->path())});
    }
    void cleanup() {
        console.reset();
        ctx.reset();
        devices.reset();
        db.reset();
        home.reset();
    }

    // Each way the console queues a command, and each way an exchange can end, leaves one row naming
    // what queued it, the console, this account, the device as stored, and how it ended.
    void consoleCommandLeavesItsRow_data() {
        QTest::addColumn<DeviceConfig>("device");
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("usablePort");
        QTest::addColumn<QString>("row");

        DeviceConfig normal;
        DeviceConfig on;
        on.initialState = "ON";
        QTest::newRow("button") << normal << "button" << int(ActionPowerOn) << true
                                << "on button console answered 0 ON";
        QTest::newRow("row menu") << on << "menu" << int(ActionPowerOff) << true
                                  << "off menu console answered 1 OFF";
        QTest::newRow("poll") << on << "poll" << int(ActionQuery) << true
                              << "query poll console answered 0 ON";
        QTest::newRow("timer") << normal << "timer" << int(ActionPowerOn) << true
                               << "on timer console answered 0 ON";
        DeviceConfig refuse;
        refuse.behaviour = Behaviour::Refuse;
        QTest::newRow("refused") << refuse << "button" << int(ActionQuery) << true
                                 << "query button console no-connection 4 ";
        DeviceConfig silent;
        silent.behaviour = Behaviour::Silent;
        QTest::newRow("silent") << silent << "button" << int(ActionQuery) << true
                                << "query button console no-reply 3 ";
        DeviceConfig hold = on;
        hold.behaviour = Behaviour::ReplyAndHold;
        QTest::newRow("replies, never closes")
            << hold << "menu" << int(ActionQuery) << true << "query menu console no-reply 0 ON";
        QTest::newRow("no usable port")
            << normal << "button" << int(ActionQuery) << false << "query button console dropped - ";
        DeviceConfig crlf = on;
        crlf.behaviour = Behaviour::CrLf;
        QTest::newRow("CR LF escaped") << crlf << "button" << int(ActionQuery) << true
                                       << "query button console unexpected-reply 3 ON\\x0d\\x0a";
        DeviceConfig hostile;
        hostile.behaviour = Behaviour::Fixed;
        hostile.fixedReply = hostileReply();
        QTest::newRow("4 KiB of binary, bounded and printable")
            << hostile << "button" << int(ActionQuery) << true
            << "query button console unexpected-reply 3 "
               "\\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\x09\\x0a\\x0b\\x0c\\x0d\\x0e\\x0f";
        DeviceConfig slashes;
        slashes.behaviour = Behaviour::Fixed;
        slashes.fixedReply = "A" + QByteArray(100, '\\');
        QTest::newRow("escapes are never cut")
            << slashes << "button" << int(ActionQuery) << true
            << "query button console unexpected-reply 3 A" + QString(62, '\\');
    }
    void consoleCommandLeavesItsRow() {
        QFETCH(DeviceConfig, device);
        QFETCH(QString, trigger);
        QFETCH(int, action);
        QFETCH(bool, usablePort);
        QFETCH(QString, row);

        const quint16 listening = devices->addDevice(device);
        QVERIFY(listening);
        const quint16 port = usablePort ? listening : 0;
        const quint16 index = addRow("dev", port, trigger == "button");
        if (trigger == "timer")
            addTimer(index);
        startConsole();
        const qint64 before = QDateTime::currentMSecsSinceEpoch();

        if (trigger == "button") {
            const QList<QPushButton*> buttons{main().OnBTN,    main().OffBTN,   main().RebootBtn,
                                              main().PulseBTN, main().CycleBTN, main().QueryBTN};
            buttons.at(action)->click();
        } else if (trigger == "menu") {
            main().KivroList->setCurrentRow(0);
            main().PopupMenuPopup();
            const QList<QAction*> items{main().PowerON1, main().PowerOFF1, main().Reboot1,
                                        main().Pulse1,   main().Cycle1,    main().Query1};
            items.at(action)->trigger();
        } else if (trigger == "poll") {
            main().Now1->trigger();
        } else if (trigger == "timer") {
            QVERIFY(console->windows().timerFrm.runner().firing());
            now = now.addSecs(60);
            console->windows().timerFrm.Timer1Timer();
        }
        QCOMPARE(commands().commandQueue().size(), 1);
        waitIdle(commands().channel());
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        QCOMPARE(test::historyRows(*db), QStringList{row});
        QCOMPARE(test::historyField(*db, "User"), QStringList{test::accountName()});
        QCOMPARE(test::historyField(*db, "Index"), QStringList{QString::number(index)});
        QCOMPARE(test::historyField(*db, "Name"), QStringList{"dev"});
        QCOMPARE(test::historyField(*db, "IPAddress"), QStringList{"127.0.0.1"});
        QCOMPARE(test::historyField(*db, "Port"), QStringList{QString::number(port)});
        const qint64 time = test::historyField(*db, "Time").value(0).toLongLong();
        QVERIFY2(time >= before && time <= after, qPrintable(QString::number(time)));
        QVERIFY(test::historyField(*db, "Reply").value(0).size() <= HistoryReplyBytes);
    }

    // A CYCLE reply is followed by the channel's own queries until the device answers something else; those
    // that found it still cycling are one row, which counts them.
    void cycleFollowUpIsTheChannels() {
        DeviceConfig on;
        on.initialState = "ON";
        on.cycleMs = 400;
        const quint16 port = devices->addDevice(on);
        addRow("dev", port, true);
        startConsole();
        main().CycleBTN->click();
        QTRY_VERIFY_WITH_TIMEOUT(test::historyRows(*db).value(0) == "cycle button console answered 2 CYCLE" &&
                                     test::historyRows(*db).last() == "query requery console answered 0 ON",
                                 10000);
        waitIdle(commands().channel());
        QCOMPARE(test::historyRows(*db), QStringList({"cycle button console answered 2 CYCLE",
                                                      "query requery console answered 2 CYCLE",
                                                      "query requery console answered 0 ON"}));
        // The cycle, the re-queries that found it cycling, the one that found it ON.
        const qsizetype asked = devices->requestsFor(port).size();
        QVERIFY(asked >= 3);
        QCOMPARE(test::historyField(*db, "Count"), QStringList({"1", QString::number(asked - 2), "1"}));
    }

    // A device stuck in CYCLE, asked again and again: the run is one row that each re-query moves on (its
    // count, the first re-query's time and the last one's), so it cannot push the fleet's History out.
    void stuckRunLeavesOneRow() {
        DeviceConfig stuck;
        stuck.behaviour = Behaviour::Fixed;
        stuck.fixedReply = "CYCLE";
        const quint16 port = devices->addDevice(stuck);
        addRow("stuck", port, true);
        startConsole();
        main().QueryBTN->click();
        QTRY_VERIFY_WITH_TIMEOUT(devices->requestsFor(port).size() >= 8, 15000);
        CommandChannel& channel = commands().channel();
        if (channel.stopAfterExchange())
            QVERIFY(QSignalSpy(&channel, &CommandChannel::exchangesEnded).wait(5000));
        QCOMPARE(test::historyRows(*db), QStringList({"query button console answered 2 CYCLE",
                                                      "query requery console answered 2 CYCLE"}));
        const QList<sim::Request> requests = devices->requestsFor(port);
        QCOMPARE(test::historyField(*db, "Count"), QStringList({"1", QString::number(requests.size() - 1)}));
        // From the first re-query to the last, as the device saw them (within the time it takes to record).
        const qint64 span = test::historyField(*db, "Time").at(1).toLongLong() -
                            test::historyField(*db, "First").at(1).toLongLong();
        const qint64 seen = requests.last().atMs - requests.at(1).atMs;
        QVERIFY2(qAbs(span - seen) < 100,
                 qPrintable(QString("%1 ms stored, %2 ms seen").arg(span).arg(seen)));
    }

    // The limits of the settings file (a year and a million rows by default) hold once the channel has
    // had an exchange and some idle time; the newest rows stay.
    void pruningKeepsBothLimits_data() {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<int>("oldRows");
        QTest::addColumn<double>("oldAgeDays");
        QTest::addColumn<int>("recentRows");
        QTest::addColumn<qint64>("remaining");
        QTest::addColumn<double>("maxAgeDays");

        QTest::newRow("defaults: a year") << QByteArray() << 10 << 365.5 << 10 << qint64(11) << 365.0;
        QTest::newRow("KeepDays") << QByteArray("[History]\nKeepDays=30\n") << 10 << 30.5 << 10 << qint64(11)
                                  << 30.0;
        QTest::newRow("KeepRows") << QByteArray("[History]\nKeepRows=50\n") << 0 << 0.0 << 120 << qint64(50)
                                  << 365.0;
        QTest::newRow("both") << QByteArray("[History]\nKeepDays=30\nKeepRows=50\n") << 100 << 31.0 << 120
                              << qint64(50) << 30.0;
        QTest::newRow("more than a batch")
            << QByteArray("[History]\nKeepDays=30\n") << 4500 << 31.0 << 5 << qint64(6) << 30.0;
        QTest::newRow("values that are no limit read as the defaults")
            << QByteArray("[History]\nKeepDays=-3\nKeepRows=many\n") << 10 << 366.0 << 10 << qint64(11)
            << 365.0;
    }
    void pruningKeepsBothLimits() {
        QFETCH(QByteArray, settings);
        QFETCH(int, oldRows);
        QFETCH(double, oldAgeDays);
        QFETCH(int, recentRows);
        QFETCH(qint64, remaining);
        QFETCH(double, maxAgeDays);
        if (!settings.isEmpty())
            writeSettings(settings);
        seedHistory(oldRows, daysAgo(oldAgeDays));
        seedHistory(recentRows, daysAgo(1));

        CommandChannel channel(*db);
        const quint16 index = test::addDevice(*db, "dev", devices->addDevice({}));
        channel.AddCommand(index, ActionQuery, CommandSource::Poll);
        waitIdle(channel);
        QTRY_COMPARE_WITH_TIMEOUT(historyCount(), remaining, 10000);
        QVERIFY(oldestTime() > daysAgo(maxAgeDays));
        // The newest row, the exchange just made, is among those kept.
        QCOMPARE(test::historyRows(*db).last(), QString("query poll console answered 1 OFF"));
    }

    // A backlog goes a batch at a time, oldest first, never in one long delete.
    void pruningGoesInBatches() {
        writeSettings("[History]\nKeepRows=100\n");
        const qint64 at = daysAgo(2);
        seedHistory(5000, at);
        CommandChannel channel(*db);
        QVERIFY(channel.pruneHistory());
        // The README's batch: 2,000 rows at a time.
        QCOMPARE(historyCount(), qint64(5000 - 2000));
        while (channel.pruneHistory()) {
        }
        QCOMPARE(historyCount(), qint64(100));
        QCOMPARE(oldestTime(), at + 4900);
    }

    // A status and its History row go in one commit or not at all: History that cannot be written leaves
    // the status as it was, each failure is logged and reported as not stored, and the queue goes on.
    void historyFaultStoresNeitherAndTheQueueGoesOn() {
        DeviceConfig on;
        on.initialState = "ON";
        const quint16 first = test::addDevice(*db, "first", devices->addDevice(on));
        const quint16 second = test::addDevice(*db, "second", devices->addDevice({}));
        QSqlQuery refuse(db->connection());
        for (const QString& sql : test::refuseInsertsSql("History", "no room for History"))
            QVERIFY2(refuse.exec(sql), qPrintable(refuse.lastError().text()));

        CommandChannel channel(*db);
        QSignalSpy failed(&channel, &CommandChannel::storeFailed);
        QList<bool> successes;
        connect(&channel, &CommandChannel::exchangeFinished, this,
                [&](quint16, quint8, quint8, bool success) { successes << success; });
        channel.AddCommand(first, ActionQuery);
        channel.AddCommand(second, ActionQuery);
        waitIdle(channel);
        TableHandle master(*db, Table::Master);
        for (quint16 device : {first, second}) {
            OpenByIndex(master, device);
            QCOMPARE(master.asInt("Status"), int(StatusUnknown));
        }
        QCOMPARE(successes, QList<bool>({false, false}));
        QCOMPARE(failed.size(), 2);
        QCOMPARE(failed.at(0).at(0).toInt(), int(first));
        QVERIFY2(failed.at(0).at(1).toString().startsWith(
                     "The status of first and its History row (answered) were not stored: "),
                 qPrintable(failed.at(0).at(1).toString()));
        QVERIFY2(failed.at(1).at(1).toString().contains("no room for History"),
                 qPrintable(failed.at(1).at(1).toString()));
        const QStringList log = channel.logLines();
        QCOMPARE(log.count("  SUCCESS"), 2);
        QCOMPARE(log.filter("were not stored").size(), 2);
    }

    // Records the store refused are kept, and stored in the order of their exchanges once it takes them
    // again; a kept status does not overwrite one that another program recorded later.
    void keptRecordsAreStoredLaterInOrder() {
        DeviceConfig on;
        on.initialState = "ON";
        const quint16 first = test::addDevice(*db, "first", devices->addDevice(on));
        const quint16 second = test::addDevice(*db, "second", devices->addDevice({}));
        QSqlQuery sql(db->connection());
        for (const QString& statement : test::refuseInsertsSql("History", "no room for History"))
            QVERIFY2(sql.exec(statement), qPrintable(sql.lastError().text()));

        CommandChannel channel(*db);
        QSignalSpy stored(&channel, &CommandChannel::keptStored);
        QSignalSpy failed(&channel, &CommandChannel::storeFailed);
        channel.AddCommand(first, ActionQuery);
        channel.AddCommand(second, ActionQuery);
        waitIdle(channel);
        QCOMPARE(failed.size(), 2);
        QVERIFY2(
            failed.at(1).at(1).toString().endsWith("(kept, to be stored when the database can be written)"),
            qPrintable(failed.at(1).at(1).toString()));
        QCOMPARE(channel.keptCount(), 2);
        QTest::qWait(CommandChannel::KeptRetryMs + 500); // a retry that fails keeps them
        QCOMPARE(channel.keptCount(), 2);
        QVERIFY(test::historyRows(*db).isEmpty());

        QVERIFY2(
            sql.exec(test::onServer() ? "DROP TRIGGER \"NoRoom\" ON \"History\"" : "DROP TRIGGER \"NoRoom\""),
            qPrintable(sql.lastError().text()));
        // Another program switched the second device on after this channel's query and recorded it.
        HistoryRow later;
        later.time = QDateTime::currentMSecsSinceEpoch() + 60000;
        later.index = second;
        later.name = "second";
        later.action = "on";
        later.source = "cli";
        later.process = "kivroctl";
        later.outcome = "answered";
        later.status = StatusOn;
        later.reply = "ON";
        test::addHistory(*db, later);
        TableHandle master(*db, Table::Master);
        QVERIFY(SetStatus(master, second, StatusOn));

        QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 1, CommandChannel::KeptRetryMs * 3);
        QCOMPARE(stored.at(0).at(0).toInt(), 2);
        QCOMPARE(channel.keptCount(), 0);
        QCOMPARE(test::historyRows(*db),
                 QStringList({"on cli kivroctl answered 0 ON", "query button console answered 0 ON",
                              "query button console answered - OFF"}));
        QCOMPARE(test::historyField(*db, "Name"), QStringList({"second", "first", "second"}));
        OpenByIndex(master, first);
        QCOMPARE(master.asInt("Status"), int(StatusOn));
        OpenByIndex(master, second);
        QCOMPARE(master.asInt("Status"), int(StatusOn));
    }
};

QTEST_MAIN(TestHistory)
#include "test_history.moc"
