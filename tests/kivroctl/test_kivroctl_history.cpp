#include "CtlSupport.h"
#include "store/Database.h"
#include "store/HistoryQuery.h"
#include "store/HistoryRecord.h"
#include "store/Kivro.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTest>
#include <ctime>

using namespace kivro;

namespace {
// kivroctl reads TIME without a zone as local time: a zone away from UTC shows whether it does.
const QByteArray LocalZone = "Asia/Kolkata"; // UTC+05:30, no daylight saving

qint64 localMs(int month, int day, int hour, int minute) {
    return QDateTime(QDate(2026, month, day), QTime(hour, minute)).toMSecsSinceEpoch();
}
} // namespace

// kivroctl history, run as the real program over rows written as the channel writes them.
class TestKivroctlHistory : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;

    void add(Database& db, qint64 time, quint16 index, const QString& name, const QString& source,
             const QString& outcome, const QString& reply, std::optional<quint8> status) {
        HistoryRow row;
        row.time = time;
        row.index = index;
        row.name = name;
        row.address = "127.0.0.1";
        row.port = "9100";
        row.action = "off";
        row.source = source;
        row.process = source == "cli" ? "kivroctl" : "console";
        row.user = "operator";
        row.outcome = outcome;
        row.status = status;
        row.reply = reply;
        test::addHistory(db, row);
    }
    test::CtlRun ctl(const QStringList& arguments) { return test::runCtl(home->path(), arguments); }
    QStringList replies(const test::CtlRun& run) {
        QStringList result;
        for (const QJsonValue& row : QJsonDocument::fromJson(run.out.toUtf8()).array())
            result << row.toObject().value("reply").toString();
        return result;
    }

private slots:
    void initTestCase() {
        qputenv("TZ", LocalZone);
        tzset();
        home = std::make_unique<test::TempHome>();
        Database db(DataFolder::single(home->path()));
        const quint16 rack1 = test::addDevice(db, "rack1");
        const quint16 rack2 = test::addDevice(db, "rack2");
        const quint16 lab1 = test::addDevice(db, "lab1");
        test::addGroup(db, "Racks", {rack1, rack2});
        add(db, localMs(3, 1, 8, 0), rack1, "rack1", "poll", "answered", "r1", 0);
        add(db, localMs(3, 1, 9, 30), rack2, "rack2", "button", "no-connection", "r2", 4);
        add(db, localMs(3, 1, 23, 59), lab1, "lab1", "timer", "answered", "r3", 1);
        add(db, localMs(3, 2, 0, 0), rack1, "rack1", "cli", "no-reply", "r4", 4);
        add(db, localMs(3, 2, 8, 0), lab1, "lab1", "poll", "dropped", "r5", std::nullopt);
        add(db, localMs(3, 2, 9, 0), rack2, "rack2", "menu", "answered", "r6", 0);
        add(db, localMs(3, 2, 9, 0), rack1, "rack1", "requery", "answered", "r7", 0);
        add(db, localMs(3, 2, 10, 0), lab1, "lab1", "timer", "answered", "r8", 0);
    }
    void cleanupTestCase() { home.reset(); }

    void filters_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("none") << QStringList{} << QStringList{"r8", "r7", "r6", "r5", "r4", "r3", "r2", "r1"};
        QTest::newRow("device") << QStringList{"--device", "rack1"} << QStringList{"r7", "r4", "r1"};
        QTest::newRow("group") << QStringList{"--group", "Racks"}
                               << QStringList{"r7", "r6", "r4", "r2", "r1"};
        // A date is a whole local day.
        QTest::newRow("since date") << QStringList{"--since", "2026-03-02"}
                                    << QStringList{"r8", "r7", "r6", "r5", "r4"};
        QTest::newRow("until date") << QStringList{"--until", "2026-03-01"} << QStringList{"r3", "r2", "r1"};
        QTest::newRow("one day") << QStringList{"--since", "2026-03-01", "--until", "2026-03-01"}
                                 << QStringList{"r3", "r2", "r1"};
        QTest::newRow("local date-time")
            << QStringList{"--since", "2026-03-02T08:00", "--until", "2026-03-02 09:00"}
            << QStringList{"r7", "r6", "r5"};
        // 03:30 UTC is 09:00 in the local zone.
        QTest::newRow("zoned date-time")
            << QStringList{"--since", "2026-03-02T03:30:00Z"} << QStringList{"r8", "r7", "r6"};
        QTest::newRow("offset date-time")
            << QStringList{"--until", "2026-03-01T04:30:00-01:00"} << QStringList{"r2", "r1"};
        QTest::newRow("source") << QStringList{"--source", "timer"} << QStringList{"r8", "r3"};
        QTest::newRow("outcome") << QStringList{"--outcome", "no-reply"} << QStringList{"r4"};
        QTest::newRow("group and source")
            << QStringList{"--group", "Racks", "--source", "requery"} << QStringList{"r7"};
        QTest::newRow("limit") << QStringList{"--limit", "3"} << QStringList{"r8", "r7", "r6"};
        QTest::newRow("limit past the end")
            << QStringList{"--device", "lab1", "--limit", "50"} << QStringList{"r8", "r5", "r3"};
        QTest::newRow("device and limit")
            << QStringList{"--device", "rack1", "--limit", "1"} << QStringList{"r7"};
        QTest::newRow("nothing matches")
            << QStringList{"--device", "rack2", "--source", "poll"} << QStringList{};
    }
    void filters() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, shown);
        const test::CtlRun run = ctl(QStringList{"history", "--json"} + arguments);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
        QCOMPARE(replies(run), shown);
    }

    // A TIME given to the second (or the minute) includes that whole second (or minute), as a date
    // includes its day: a row that plain output shows at 16:48:29 is found by --until 16:48:29.
    void untilIncludesTheWholeSecond_data() {
        QTest::addColumn<QString>("until");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("to the second") << "2026-12-16 16:48:29" << QStringList{"29.999", "29.033", "28.500"};
        QTest::newRow("to the minute")
            << "2026-12-16T16:48" << QStringList{"59.999", "30.000", "29.999", "29.033", "28.500"};
        QTest::newRow("to the millisecond") << "2026-12-16 16:48:29.033" << QStringList{"29.033", "28.500"};
        QTest::newRow("to the second, in UTC")
            << "2026-12-16T11:18:29Z" << QStringList{"29.999", "29.033", "28.500"};
    }
    void untilIncludesTheWholeSecond() {
        QFETCH(QString, until);
        QFETCH(QStringList, shown);
        test::TempHome own;
        {
            Database db(DataFolder::single(own.path()));
            const quint16 device = test::addDevice(db, "rack");
            const qint64 minute = QDateTime(QDate(2026, 12, 16), QTime(16, 48)).toMSecsSinceEpoch();
            for (qint64 ms : {28500, 29033, 29999, 30000, 59999, 60000})
                add(db, minute + ms, device, "rack", "poll", "answered", QString::number(ms / 1000.0, 'f', 3),
                    0);
        }
        const test::CtlRun run = test::runCtl(own.path(), {"history", "--json", "--until", until});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(replies(run), shown);
    }

    void jsonFields() {
        const test::CtlRun run = ctl({"history", "--json", "--limit", "4"});
        QCOMPARE(run.exitCode, 0);
        const QJsonArray rows = QJsonDocument::fromJson(run.out.toUtf8()).array();
        QCOMPARE(rows.size(), 4);
        const QJsonObject r7 = rows.at(1).toObject();
        QStringList keys = r7.keys();
        keys.sort();
        QCOMPARE(keys, (QStringList{"action", "address", "host", "index", "name", "note", "outcome", "port",
                                    "process", "reply", "role", "source", "status", "time", "user"}));
        QCOMPARE(r7.value("time").toString(), "2026-03-02T03:30:00.000Z");
        QCOMPARE(r7.value("index").toInt(), 1);
        QCOMPARE(r7.value("name").toString(), "rack1");
        QCOMPARE(r7.value("address").toString(), "127.0.0.1");
        QCOMPARE(r7.value("port").toInt(), 9100);
        QCOMPARE(r7.value("action").toString(), "off");
        QCOMPARE(r7.value("source").toString(), "requery");
        QCOMPARE(r7.value("process").toString(), "console");
        QCOMPARE(r7.value("user").toString(), "operator");
        QCOMPARE(r7.value("status").toString(), "ON");
        QCOMPARE(r7.value("outcome").toString(), "answered");
        // No status stored: null, not a made-up word.
        QVERIFY(rows.at(3).toObject().value("status").isNull());
        QCOMPARE(rows.at(3).toObject().value("outcome").toString(), "dropped");
    }

    // One line per row, columns aligned, time in local time.
    void plainLines() {
        const test::CtlRun run = ctl({"history", "--device", "rack1"});
        QCOMPARE(run.exitCode, 0);
        const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines.at(0).startsWith("2026-03-02 09:00:00  rack1  127.0.0.1:9100  off"),
                 qPrintable(lines.at(0)));
        QVERIFY2(lines.at(2).startsWith("2026-03-01 08:00:00  rack1  127.0.0.1:9100  off"),
                 qPrintable(lines.at(2)));
        const qsizetype outcomeColumn = lines.at(0).indexOf("answered");
        QVERIFY(outcomeColumn > 0);
        QCOMPARE(lines.at(1).indexOf("no-reply"), outcomeColumn);
        QCOMPARE(lines.at(2).indexOf("answered"), outcomeColumn);
        QVERIFY(lines.at(1).contains("  ERROR  r4"));
    }

    // Who did it, beyond the account, as the channel's writer stores it: the database role (none on
    // SQLite, on the test cluster its login role) and the machine. Plain lines end with them, "-" for a
    // row that names neither (written before they were kept), and every column before them stays put.
    void roleAndHost() {
        test::TempHome own;
        {
            Database db(DataFolder::single(own.path()));
            const quint16 rack = test::addDevice(db, "rack1");
            {
                // A server names the writer of every row but those a copy brings along (store migrate
                // of a file from before Role and Host), as the owner here.
                Database::Transaction copy(db);
                if (test::onServer())
                    db.execute("SELECT set_config('kivro.copying_history', 'on', true)");
                add(db, localMs(3, 2, 8, 0), rack, "rack1", "poll", "answered", "ON", 0);
                copy.commit();
            }
            HistoryEntry entry;
            entry.time = localMs(3, 2, 9, 0);
            entry.index = rack;
            entry.name = "rack1";
            entry.address = "127.0.0.1";
            entry.port = "9100";
            entry.action = ActionPowerOff;
            entry.source = CommandSource::Cli;
            entry.process = CommandProcess::Kivroctl;
            entry.user = "operator";
            entry.outcome = ExchangeOutcome::Answered;
            entry.status = 1;
            entry.reply = "OFF";
            entry.note = "sent again: the service stopped";
            WriteHistory(db, entry);
        }
        // The role every service entry of the test cluster logs in as (tests/support).
        const QString role = test::onServer() ? QStringLiteral("kivro") : QString();
        QFile kernel("/proc/sys/kernel/hostname");
        QVERIFY(kernel.open(QIODevice::ReadOnly));
        // On a server, where the connection came from as the server saw it.
        const QString host =
            test::onServer() ? test::historyHost() : QString::fromLocal8Bit(kernel.readAll()).trimmed();

        const QJsonArray rows =
            QJsonDocument::fromJson(test::runCtl(own.path(), {"history", "--json"}).out.toUtf8()).array();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).toObject().value("role").toString(), role);
        QCOMPARE(rows.at(0).toObject().value("host").toString(), host);
        QCOMPARE(rows.at(1).toObject().value("role").toString(), "");
        QCOMPARE(rows.at(1).toObject().value("host").toString(), "");

        const test::CtlRun plain = test::runCtl(own.path(), {"history"});
        QCOMPARE(plain.exitCode, 0);
        const QStringList lines = plain.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.at(0).startsWith("2026-03-02 09:00:00  rack1  127.0.0.1:9100  off  cli   kivroctl  "
                                        "operator  answered  OFF  OFF  (sent again: the service stopped)  "),
                 qPrintable(lines.at(0)));
        QVERIFY2(lines.at(1).startsWith("2026-03-02 08:00:00  rack1  127.0.0.1:9100  off  poll  console   "
                                        "operator  answered  ON   ON   "),
                 qPrintable(lines.at(1)));
        const auto lastTwo = [](const QString& line) {
            const QStringList words = line.split(' ', Qt::SkipEmptyParts);
            return words.mid(words.size() - 2);
        };
        QCOMPARE(lastTwo(lines.at(0)), (QStringList{role.isEmpty() ? QString("-") : role, host}));
        QCOMPARE(lastTwo(lines.at(1)), (QStringList{"-", "-"}));
        // The role is a column as wide as its widest value: the hosts line up.
        QCOMPARE(lines.at(0).size() - host.size(), lines.at(1).size() - 1);
    }

    // A run of re-queries while a device cycles is one line, its last, with the count and the first
    // time, whether the table keeps a row per re-query (as it did before) or one for those that got the
    // same reply; --every-requery shows each row the table keeps.
    void requeryRuns_data() {
        QTest::addColumn<bool>("oneRow");
        QTest::addColumn<int>("everyRow");
        QTest::addColumn<int>("requeryRows");
        QTest::newRow("a row per re-query") << false << 42 << 41;
        QTest::newRow("one row for the same reply") << true << 3 << 2;
    }
    void requeryRuns() {
        QFETCH(bool, oneRow);
        QFETCH(int, everyRow);
        QFETCH(int, requeryRows);
        test::TempHome cycling;
        {
            Database db(DataFolder::single(cycling.path()));
            const quint16 rack = test::addDevice(db, "rack1");
            add(db, localMs(3, 2, 9, 0), rack, "rack1", "button", "answered", "cycle", 2);
            if (oneRow) {
                add(db, localMs(3, 2, 9, 0) + 1000 + 100 * 39, rack, "rack1", "requery", "answered", "CYCLE",
                    2);
                QSqlQuery run(db.connection());
                QVERIFY(run.exec(
                    QString("UPDATE \"History\" SET \"Count\" = 40, \"First\" = %1 WHERE \"Reply\" = "
                            "'CYCLE'")
                        .arg(localMs(3, 2, 9, 0) + 1000)));
            } else {
                for (int i = 0; i < 40; ++i)
                    add(db, localMs(3, 2, 9, 0) + 1000 + 100 * i, rack, "rack1", "requery", "answered",
                        "CYCLE", 2);
            }
            add(db, localMs(3, 2, 9, 0) + 5000, rack, "rack1", "requery", "answered", "ON", 0);
        }
        const test::CtlRun json = test::runCtl(cycling.path(), {"history", "--json"});
        const QJsonArray rows = QJsonDocument::fromJson(json.out.toUtf8()).array();
        QCOMPARE(rows.size(), 2);
        const QJsonObject run = rows.at(0).toObject();
        QCOMPARE(run.value("reply").toString(), "ON");
        QCOMPARE(run.value("requeries").toInt(), 41);
        QCOMPARE(run.value("first_time").toString(), "2026-03-02T03:30:01.000Z");
        QCOMPARE(run.value("time").toString(), "2026-03-02T03:30:05.000Z");

        const test::CtlRun plain = test::runCtl(cycling.path(), {"history"});
        const QStringList lines = plain.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.at(0).contains("  requery×41 from 09:00:01  "), qPrintable(lines.at(0)));

        const test::CtlRun every = test::runCtl(cycling.path(), {"history", "--json", "--every-requery"});
        const QJsonArray everyRows = QJsonDocument::fromJson(every.out.toUtf8()).array();
        QCOMPARE(everyRows.size(), everyRow);
        if (oneRow)
            QCOMPARE(everyRows.at(1).toObject().value("requeries").toInt(), 40);
        QCOMPARE(replies(test::runCtl(cycling.path(), {"history", "--json", "--source", "requery"})).size(),
                 requeryRows);
    }

    // The time of day as the system's locale writes it; the date stays ISO 8601, as --since takes it.
    void plainTimeFollowsTheLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("time");
        QTest::newRow("en_US") << "en_US.UTF-8"
                               << "2026-03-01 8:00:00 AM ";
        QTest::newRow("de_DE") << "de_DE.UTF-8"
                               << "2026-03-01 08:00:00 ";
        QTest::newRow("C") << "C.UTF-8"
                           << "2026-03-01 08:00:00 ";
    }
    void plainTimeFollowsTheLocale() {
        QFETCH(QString, locale);
        QFETCH(QString, time);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KIVRO_HOME", home->path());
        environment.insert("LC_ALL", locale);
        environment.insert("LANG", locale);
        process.setProcessEnvironment(environment);
        process.start(test::builtProgram("kivroctl/kivroctl"), {"history", "--device", "rack1"});
        QVERIFY(process.waitForFinished(30000));
        const QStringList lines =
            QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        QVERIFY2(lines.last().startsWith(time), qPrintable(lines.last()));
    }

    void badArguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("err");
        QTest::newRow("unknown device")
            << QStringList{"--device", "nobody"} << "No device or group is named \"nobody\"";
        QTest::newRow("unknown group")
            << QStringList{"--group", "nobody"} << "No device or group is named \"nobody\"";
        QTest::newRow("group as device")
            << QStringList{"--device", "Racks"} << "\"Racks\" is a group, not a device";
        QTest::newRow("device as group")
            << QStringList{"--group", "rack1"} << "\"rack1\" is a device, not a group";
        QTest::newRow("both") << QStringList{"--device", "rack1", "--group", "Racks"} << "not both";
        QTest::newRow("no name") << QStringList{"--device", ""} << "--device needs a name";
        QTest::newRow("not a time") << QStringList{"--since", "yesterday"} << "\"yesterday\" is not a date";
        QTest::newRow("no such day") << QStringList{"--until", "2026-02-30"}
                                     << "\"2026-02-30\" is not a date";
        QTest::newRow("no such hour") << QStringList{"--since", "2026-03-01T25:00"} << "is not a date";
        QTest::newRow("unknown source") << QStringList{"--source", "laser"} << "unknown source \"laser\"";
        QTest::newRow("unknown outcome") << QStringList{"--outcome", "maybe"} << "unknown outcome \"maybe\"";
        QTest::newRow("zero limit") << QStringList{"--limit", "0"} << "--limit needs a whole number above 0";
        QTest::newRow("word limit") << QStringList{"--limit", "ten"}
                                    << "--limit needs a whole number above 0";
        QTest::newRow("missing value") << QStringList{"--limit"} << "limit";
        QTest::newRow("extra word") << QStringList{"rack1"} << "usage: kivroctl history";
    }
    void badArguments() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, err);
        const test::CtlRun run = ctl(QStringList{"history"} + arguments);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(err), qPrintable(run.err));
        QCOMPARE(run.out, "");
    }

    void help() {
        const test::CtlRun overview = ctl({"--help"});
        QVERIFY2(overview.out.contains("  history [--device NAME|--group NAME [--index N]] [--since TIME] "
                                       "[--until TIME] [--source S]"),
                 qPrintable(overview.out));
        const test::CtlRun verb = ctl({"history", "--help"});
        QCOMPARE(verb.exitCode, 0);
        QVERIFY(verb.out.startsWith("Usage: kivroctl history [--device NAME|--group NAME [--index N]]"));
        QVERIFY(verb.out.contains("--until <TIME>"));
    }
};

QTEST_GUILESS_MAIN(TestKivroctlHistory)
#include "test_kivroctl_history.moc"
