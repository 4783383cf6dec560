#include "CtlSupport.h"
#include "HistoryRows.h"
#include "schedule/ScheduleRules.h"
#include "store/Database.h"
#include "store/HistoryQuery.h"
#include "store/HistoryRecord.h"
#include "store/PendingCommands.h"
#include "store/TableHandle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTest>
#include <csignal>
#include <sys/stat.h>

using namespace kivro;

namespace {
// The bound under which a program must read outside input. AddressSanitizer's shadow memory alone takes
// terabytes of address space, so no such limit can hold there: that build shows the refusal, the plain
// one the bound.
#if defined(__SANITIZE_ADDRESS__)
const QString AddressSpaceLimit;
#else
const QString AddressSpaceLimit = QStringLiteral("prlimit --as=268435456 -- ");
#endif
} // namespace

// kivroctl's store verbs, run as the real program on a data folder of the test's own.
class TestKivroctl : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;

    test::CtlRun ctl(const QStringList& arguments, const QByteArray& input = {}) {
        return test::runCtl(home->path(), arguments, input);
    }
    QJsonArray listJson() {
        const test::CtlRun run = ctl({"list", "--json"});
        [&] { QCOMPARE(run.exitCode, 0); }();
        return QJsonDocument::fromJson(run.out.toUtf8()).array();
    }
    QStringList names() {
        QStringList result;
        for (const QJsonValue& row : listJson())
            result << row.toObject().value("name").toString();
        return result;
    }
    QString writeFile(const QString& name, const QString& text) { return writeBytes(name, text.toUtf8()); }
    QString writeBytes(const QString& name, const QByteArray& bytes) {
        QFile file(home->file(name));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return file.fileName();
    }
    static bool privateFile(const QString& path) {
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ReadOther | QFileDevice::WriteOther;
        const QFileInfo info(path);
        return info.exists() && !(info.permissions() & others);
    }
    // A data folder's fleet as the programs keep it, Indexes aside: one line per device (name, address,
    // port, protected mark, password, groups) and per group (its members).
    static QStringList fleetOf(const QString& folder) {
        Database store(DataFolder::single(folder));
        QHash<int, QString> names;
        QHash<int, QStringList> groupsOf;
        QHash<int, QStringList> membersOf;
        QSqlQuery members(store.connection());
        members.exec("SELECT \"GroupIndex\", \"Index\" FROM \"Group\"");
        QList<std::pair<int, int>> pairs;
        while (members.next())
            pairs.append({members.value(0).toInt(), members.value(1).toInt()});
        QSqlQuery master(store.connection());
        master.exec("SELECT \"Index\", \"Name\", \"IPAddress\", \"Port\", \"Group\", \"Protected\", "
                    "\"Password\" FROM \"Master\"");
        QList<QStringList> rows;
        while (master.next()) {
            names.insert(master.value(0).toInt(), master.value(1).toString());
            rows.append({master.value(0).toString(), master.value(1).toString(), master.value(2).toString(),
                         master.value(3).toString().trimmed(), master.value(4).toBool() ? "group" : "device",
                         master.value(5).toBool() ? "protected" : "-",
                         store.vault().open(master.value(6).toByteArray())});
        }
        for (const auto& [group, device] : pairs) {
            groupsOf[device] << names.value(group);
            membersOf[group] << names.value(device);
        }
        QStringList fleet;
        for (const QStringList& row : rows) {
            const int index = row.at(0).toInt();
            QStringList linked = row.at(4) == "group" ? membersOf.value(index) : groupsOf.value(index);
            linked.sort();
            fleet << (row.at(4) == "group" ? QStringList{"group", row.at(1), linked.join('|')}
                                           : row.mid(1) + QStringList{linked.join('|')})
                         .join(" / ");
        }
        fleet.sort();
        return fleet;
    }
    int count(const QString& sql) {
        QSqlQuery query(db->connection());
        query.exec(sql);
        return query.next() ? query.value(0).toInt() : -1;
    }

private slots:
    void init() {
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
    }
    void cleanup() {
        db.reset();
        home.reset();
    }

    // A data folder's SQLite database goes to the server its settings name as it is, Indexes, high-water
    // mark, passwords and History included; a copy that fails half-way leaves the server empty, and a server
    // that holds a fleet already is refused.
    void migrateCopiesTheFolderIntoTheServer() {
        if (!test::onServer())
            QSKIP("copies into a server");
        db.reset();
        QSettings settings(home->file("KivroCC"), QSettings::IniFormat);
        settings.setValue("Store/Driver", "sqlite");
        settings.sync();
        quint16 a = 0, c = 0, b = 0;
        {
            Database file(DataFolder::single(home->path()));
            a = test::addDevice(file, "rack a", 9, "pw a");
            c = test::addDevice(file, "rack c");
            test::addGroup(file, "both", {a, c});
            b = test::addDevice(file, "rack b");
            // Gone without a trace but the high-water mark (no History row names it).
            QSqlQuery remove(file.connection());
            QVERIFY(remove.exec(QStringLiteral("DELETE FROM \"Master\" WHERE \"Index\" = %1").arg(b)));
            QSqlQuery timer(file.connection());
            QVERIFY(timer.exec(
                "INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\", \"Task\", \"Every\", "
                "\"Count\", \"TimeOfDay\", \"Date\") VALUES (7, 1, 0, 0, 1, 600000, '2030-01-02')"));
            Database::Transaction transaction(file);
            PendingCommand pending;
            pending.index = c;
            pending.action = 1;
            pending.due = 1234;
            AddPending(file, pending);
            HistoryEntry entry;
            entry.time = 5678;
            entry.index = a;
            entry.name = "rack a";
            entry.user = "ops";
            WriteHistory(file, entry);
            transaction.commit();
        }
        settings.setValue("Store/Driver", "postgresql");
        settings.setValue("Store/Service", home->service());
        settings.sync();

        for (const QString& statement : test::refuseInsertsSql("History", "no room for History"))
            test::TempHome::serverSql(home->service(), statement);
        const test::CtlRun failed = ctl({"store", "migrate"});
        QCOMPARE(failed.exitCode, 1);
        QVERIFY2(failed.err.contains("no room for History"), qPrintable(failed.err));
        QVERIFY2(names().isEmpty(), "a copy that failed left rows behind");
        test::TempHome::serverSql(home->service(), "DROP TRIGGER \"NoRoom\" ON \"History\"");

        const test::CtlRun copied = ctl({"store", "migrate"});
        QCOMPARE(copied.exitCode, 0);
        QVERIFY2(copied.out.contains("copied " + home->file("KivroCC.sqlite") +
                                     " into the PostgreSQL service " + home->service()),
                 qPrintable(copied.out + copied.err));
        QMap<QString, int> indexes;
        for (const QJsonValue& row : listJson())
            indexes.insert(row.toObject().value("name").toString(), row.toObject().value("index").toInt());
        QCOMPARE(indexes.value("rack a"), a);
        QCOMPARE(indexes.value("rack c"), c);
        QVERIFY(!indexes.contains("rack b"));
        QVERIFY(indexes.contains("both"));
        // The Index of the removed device is not handed out again.
        const test::CtlRun added =
            ctl({"add", "rack d", "--address", "127.0.0.1", "--port", "80", "--password-stdin"}, "pw\n");
        QVERIFY2(added.exitCode == 0, qPrintable(added.err));
        QVERIFY(listJson().at(names().indexOf("rack d")).toObject().value("index").toInt() > b);

        db = std::make_unique<Database>(DataFolder::single(home->path()));
        TableHandle master(*db, Table::Master);
        master.setFilter(QStringLiteral("Index=%1").arg(a));
        master.setFiltered(true);
        master.open();
        QCOMPARE(master.asString("Password"), "pw a");
        QCOMPARE(count("SELECT count(*) FROM \"Group\""), 2);
        QCOMPARE(count("SELECT \"TimerIndex\" FROM \"Timer\" WHERE \"TimeOfDay\" = 600000"), 7);
        QCOMPARE(count("SELECT \"Index\" FROM \"Pending\" WHERE \"Due\" = 1234"), int(c));
        // The History row is copied; the next row gets an Id after it.
        QCOMPARE(count("SELECT count(*) FROM \"History\" WHERE \"Time\" = 5678 AND \"User\" = 'ops'"), 1);
        HistoryEntry next;
        next.index = a;
        QString written;
        try {
            WriteHistory(*db, next);
        } catch (const KivroError& error) {
            written = error.message();
        }
        QCOMPARE(written, QString());
        // The copied row keeps who wrote it; the server names the writer of the next one.
        QCOMPARE(test::historyField(*db, "Role"), (QStringList{"", test::historyRole()}));
        QCOMPARE(test::historyField(*db, "Host"),
                 (QStringList{QSysInfo::machineHostName(), test::historyHost()}));
        const test::CtlRun again = ctl({"store", "migrate"});
        QCOMPARE(again.exitCode, 1);
        QVERIFY2(again.err.contains("is not empty") && again.err.contains("nothing was copied"),
                 qPrintable(again.err));
    }

    // store init makes the tables of an empty database and says when they were there already.
    void storeInitMakesTheTables() {
        db.reset();
        const test::TempHome fresh;
        const test::CtlRun made = test::runCtl(fresh.path(), {"store", "init"});
        QCOMPARE(made.exitCode, 0);
        QVERIFY2(made.out.startsWith("made the tables in " + test::storeName(fresh.path())),
                 qPrintable(made.out));
        const test::CtlRun again = test::runCtl(fresh.path(), {"store", "init"});
        QCOMPARE(again.exitCode, 0);
        QVERIFY2(again.out.contains("holds the tables already; nothing was done"), qPrintable(again.out));
        QCOMPARE(test::runCtl(fresh.path(), {"list"}).exitCode, 0);
    }

    void commandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("help") << QStringList{"--help"} << 0
                              << "\n  import FILE [--same-endpoint] [--without-passwords]\n"
                              << "";
        QTest::newRow("version") << QStringList{"--version"} << 0 << "kivroctl 0."
                                 << "";
        QTest::newRow("verb help") << QStringList{"add", "--help"} << 0
                                   << "Usage: kivroctl add NAME --address A --port P [--password-stdin]"
                                   << "";
        QTest::newRow("no verb") << QStringList{} << 2 << ""
                                 << "a command is missing";
        QTest::newRow("unknown verb") << QStringList{"frob"} << 2 << ""
                                      << "unknown command \"frob\"";
        QTest::newRow("unknown option") << QStringList{"list", "--jsn"} << 2 << ""
                                        << "jsn";
        QTest::newRow("extra word") << QStringList{"list", "x"} << 2 << ""
                                    << "usage: kivroctl list [--json]";
        QTest::newRow("remove nothing") << QStringList{"remove", "Nope"} << 2 << ""
                                        << "No device or group is named \"Nope\"";
    }
    void commandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        const test::CtlRun run = ctl(arguments);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.out.contains(out), qPrintable(run.out));
        QVERIFY2(run.err.contains(err), qPrintable(run.err));
        QCOMPARE(run.err.isEmpty(), exitCode == 0);
    }

    // A fresh data folder gets its files from kivroctl alone, as from a first console start.
    void firstUseCreatesTheFolder() {
        const QString fresh = home->file("fresh/fleet");
        const test::CtlRun run = test::runCtl(
            fresh, {"add", "Rack 1", "--address", "127.0.0.1", "--port", "80", "--password-stdin"}, "pw\n");
        QCOMPARE(run.exitCode, 0);
        QVERIFY(QFileInfo::exists(fresh + "/KivroCC.sqlite"));
        QVERIFY(privateFile(fresh + "/KivroCC.key"));
    }

    // The device dialog's checks, in its order, said in kivroctl's own words: the flag, the value (never
    // the password) and the rule. Nothing is written on a refusal.
    void addRefuses_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("fault");
        auto add = [](const QString& name, const QString& address, const QString& port) {
            return QStringList{"add", name, "--address", address, "--port", port, "--password-stdin"};
        };
        QTest::newRow("no name") << add("", "10.0.0.1", "80") << QByteArray("pw\n")
                                 << "NAME is empty: a device needs a name of 1 to 32 characters";
        QTest::newRow("long name") << add(QString(33, 'n'), "10.0.0.1", "80") << QByteArray("pw\n")
                                   << "NAME \"" + QString(33, 'n') +
                                          "\" has 33 characters: a name has at most 32";
        QTest::newRow("no address")
            << add("A", "", "80") << QByteArray("pw\n")
            << "--address is missing: give the device's IPv4 address, such as 10.0.0.21";
        QTest::newRow("three numbers")
            << add("A", "10.0.1", "80") << QByteArray("pw\n")
            << "--address \"10.0.1\": an IPv4 address is four numbers from 0 to 255 with a dot between them, "
               "such as 10.0.0.21";
        QTest::newRow("above 255") << add("A", "10.0.0.256", "80") << QByteArray("pw\n")
                                   << "--address \"10.0.0.256\": 256 is more than 255";
        QTest::newRow("not a number") << add("A", "10.0.x.1", "80") << QByteArray("pw\n")
                                      << "--address \"10.0.x.1\": \"x\" is not a number from 0 to 255";
        QTest::newRow("leading zero") << add("A", "010.0.0.1", "80") << QByteArray("pw\n")
                                      << "--address \"010.0.0.1\": numbers with a leading zero are refused, "
                                         "because other programs read "
                                         "them as octal; write 10.0.0.1";
        QTest::newRow("no port") << add("A", "10.0.0.1", "") << QByteArray("pw\n")
                                 << "--port is missing: give the device's TCP port, a number from 1 to 65535 "
                                    "(usually 80)";
        QTest::newRow("port 0") << add("A", "10.0.0.1", "0") << QByteArray("pw\n")
                                << "--port \"0\": a port is a whole number from 1 to 65535";
        QTest::newRow("port too big") << add("A", "10.0.0.1", "65536") << QByteArray("pw\n")
                                      << "--port \"65536\": a port is a whole number from 1 to 65535";
        QTest::newRow("port sign") << add("A", "10.0.0.1", "+80") << QByteArray("pw\n")
                                   << "--port \"+80\": a port is a whole number from 1 to 65535";
        QTest::newRow("no --password-stdin")
            << QStringList{"add", "A", "--address", "10.0.0.1", "--port", "80"} << QByteArray("pw\n")
            << "--password-stdin is missing: a device needs a password, which is read as one line from "
               "standard "
               "input (kivroctl add NAME --address A --port P --password-stdin <<< 'secret')";
        QTest::newRow("no password") << add("A", "10.0.0.1", "80") << QByteArray("\n")
                                     << "the password read with --password-stdin is empty: a device needs a "
                                        "password of 1 to 10 characters";
        QTest::newRow("long password")
            << add("A", "10.0.0.1", "80") << QByteArray("12345678901\n")
            << "the password read with --password-stdin has 11 characters: a password "
               "has at most 10";
        QTest::newRow("name in use")
            << add("Taken", "10.0.0.1", "80") << QByteArray("pw\n")
            << "NAME \"Taken\": a device or group of that name exists already; names are "
               "unique";
        // The one rule for names and passwords, which the dialogs and import share.
        QTest::newRow("blank name") << add("  ", "10.0.0.1", "80") << QByteArray("pw\n")
                                    << "NAME is empty: a device needs a name of 1 to 32 characters";
        QTest::newRow("blank at the end") << add("rack ", "10.0.0.1", "80") << QByteArray("pw\n")
                                          << "NAME: The name must not begin or end with a blank";
        QTest::newRow("ESC in the name") << add("\x1b[31mred", "10.0.0.1", "80") << QByteArray("pw\n")
                                         << "NAME: The name must not hold control characters";
        QTest::newRow("CR in the name") << add("a\rb", "10.0.0.1", "80") << QByteArray("pw\n")
                                        << "NAME: The name must not hold control characters";
        QTest::newRow("LF in the name") << add("a\nb", "10.0.0.1", "80") << QByteArray("pw\n")
                                        << "NAME: The name must not hold control characters";
        QTest::newRow("C1 control in the name") << add("a\u0085b", "10.0.0.1", "80") << QByteArray("pw\n")
                                                << "NAME: The name must not hold control characters";
        QTest::newRow("reordering mark in the name")
            << add("a\u202eb", "10.0.0.1", "80") << QByteArray("pw\n")
            << "NAME: The name must not hold control characters";
        // Names that show alike must not name two rows.
        QTest::newRow("zero width space in the name")
            << add("rack\u200b04", "10.0.0.1", "80") << QByteArray("pw\n")
            << "NAME: The name must not hold the invisible character U+200B (zero width space)";
        QTest::newRow("left-to-right mark in the name")
            << add("rack-04\u200e", "10.0.0.1", "80") << QByteArray("pw\n")
            << "NAME: The name must not hold the invisible character U+200E (left-to-right mark)";
        QTest::newRow("Arabic letter mark in the name")
            << add("\u061crack", "10.0.0.1", "80") << QByteArray("pw\n")
            << "NAME: The name must not hold the invisible character U+061C (Arabic letter mark)";
        // As a character: a text that begins with it loses it on the way from UTF-8.
        QTest::newRow("byte order mark in the name")
            << add(QChar(0xfeff) + QString("rack"), "10.0.0.1", "80") << QByteArray("pw\n")
            << "NAME: The name must not hold the invisible character U+FEFF (zero width no-break space, or "
               "byte order mark)";
        QTest::newRow("tag character in the name")
            << add("rack" + QString::fromUcs4(U"\U000E0041"), "10.0.0.1", "80") << QByteArray("pw\n")
            << "NAME: The name must not hold the invisible character U+E0041 (tag character)";
        QTest::newRow("soft hyphen in the name")
            << add("ra\u00adck", "10.0.0.1", "80") << QByteArray("pw\n")
            << "NAME: The name must not hold the invisible character U+00AD (soft hyphen)";
        QTest::newRow("name alike but for case")
            << add("TAKEN", "10.0.0.1", "80") << QByteArray("pw\n")
            << "\"TAKEN\" differs from \"Taken\", a name in use, only in "
               "letter case or blanks";
        QTest::newRow("ESC in the password")
            << add("A", "10.0.0.1", "80") << QByteArray("p\x1bw\n")
            << "the password read with --password-stdin: The password must not hold control characters";
        QTest::newRow("CR in the password")
            << add("A", "10.0.0.1", "80") << QByteArray("pw\rx\n")
            << "the password read with --password-stdin: The password must not hold control characters";
        QTest::newRow("password outside Latin-1")
            << add("A", "10.0.0.1", "80") << QByteArray("p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac\n")
            << "the password read with --password-stdin: The password may hold only Latin-1 characters";
        QTest::newRow("password not UTF-8")
            << add("A", "10.0.0.1", "80") << QByteArray("p\xffw\n")
            << "the password read with --password-stdin: The password is not valid UTF-8";
        // Two rows for one device: its address and port as the channel reads them, whatever the name.
        QTest::newRow("address and port in use")
            << add("A", "127.0.0.1", "9") << QByteArray("pw\n")
            << "--address 127.0.0.1 and --port 9 are those of \"Taken\" (Index 1) already: a second row for "
               "one device is refused unless --same-endpoint says it is meant";
        QTest::newRow("NUL in the password")
            << add("A", "10.0.0.1", "80") << QByteArray("pw\0rest\n", 8)
            << "the password read with --password-stdin holds a NUL byte, which a password cannot hold; "
               "nothing was added";
    }
    void addRefuses() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, password);
        QFETCH(QString, fault);
        test::addDevice(*db, "Taken");
        const test::CtlRun run = ctl(arguments, password);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.err, "kivroctl: " + fault + "\n");
        // Its own words: none of the device dialog's texts.
        for (const char* dialogText :
             {"You MUST", "Invalid IP Address", "Invalid Port Number", "You Forgot", "Name already in use"})
            QVERIFY2(!run.err.contains(dialogText), qPrintable(run.err));
        QCOMPARE(test::rowCount(*db, Table::Master), 1);
    }

    // What add stores is what the dialog would store, the password sealed; list shows it.
    void addThenList() {
        QCOMPARE(
            ctl({"add", "Rack 2", "--address", "10.0.0.2", "--port", "8080", "--password-stdin"}, "s3cret\n")
                .exitCode,
            0);
        QCOMPARE(ctl({"add", "rack 1", "--port", "80", "--address", "10.0.0.1"}, "").exitCode, 2);
        QCOMPARE(ctl({"add", "rack 1", "--port", "80", "--address", "10.0.0.1", "--password-stdin"}, "pw")
                     .exitCode,
                 0);
        QCOMPARE(ctl({"group", "Lab", "Rack 2", "rack 1"}).exitCode, 0);

        TableHandle master(*db, Table::Master);
        master.open();
        QVERIFY(master.locate("Name", "Rack 2"));
        QCOMPARE(master.asString("IPAddress"), "10.0.0.2");
        QCOMPARE(master.asString("Port"), "8080");
        QCOMPARE(master.asString("Password"), "s3cret");
        QCOMPARE(count("SELECT count(*) FROM \"Master\" WHERE CAST(\"Password\" AS TEXT) LIKE '%s3cret%'"),
                 0);

        const QJsonArray rows = listJson();
        QCOMPARE(rows.size(), 3);
        // The list's order: groups first, then devices by name whatever the letter case.
        const QJsonObject group = rows.at(0).toObject();
        QCOMPARE(group.value("name").toString(), "Lab");
        QCOMPARE(group.value("group").toBool(), true);
        QCOMPARE(group.value("members").toArray().toVariantList(), (QVariantList{"rack 1", "Rack 2"}));
        const QJsonObject device = rows.at(2).toObject();
        QCOMPARE(device.keys(), (QStringList{"address", "group", "index", "members", "name", "port",
                                             "protected", "status", "timers"}));
        QCOMPARE(device.value("name").toString(), "Rack 2");
        QCOMPARE(device.value("address").toString(), "10.0.0.2");
        QCOMPARE(device.value("port").toInt(), 8080);
        QCOMPARE(device.value("status").toString(), "UNKNOWN");
        QCOMPARE(device.value("group").toBool(), false);
        QCOMPARE(device.value("timers").toInt(), 0);
        QVERIFY(device.value("index").toInt() > 0);

        const test::CtlRun text = ctl({"list"});
        QCOMPARE(
            text.out,
            "Lab\tgroup\track 1, Rack 2\nrack 1\t10.0.0.1:80\tUNKNOWN\nRack 2\t10.0.0.2:8080\tUNKNOWN\n");
    }

    // group makes or replaces; it never takes a device's name or a group as a member.
    void groupRules() {
        const quint16 a = test::addDevice(*db, "A");
        const quint16 b = test::addDevice(*db, "B");
        const quint16 old = test::addGroup(*db, "Old", {a});
        QCOMPARE(ctl({"group", "Old", "B", "A", "B"}).exitCode, 0);
        QCOMPARE(count(QString("SELECT count(*) FROM \"Group\" WHERE \"GroupIndex\" = %1").arg(old)), 2);
        QCOMPARE(count("SELECT count(*) FROM \"Master\" WHERE \"Group\" = TRUE"), 1);

        const test::CtlRun device = ctl({"group", "A", "B"});
        QCOMPARE(device.exitCode, 2);
        QCOMPARE(device.err, "kivroctl: GROUP \"A\": a device has that name already; names are unique\n");
        QCOMPARE(ctl({"group", "New", "B", "Old"}).exitCode, 2);
        QCOMPARE(ctl({"group", "New", "B", "Nobody"}).exitCode, 2);
        QCOMPARE(ctl({"group", "New"}).err,
                 "kivroctl: DEVICE is missing: name at least one device to put in the group\n");
        QCOMPARE(test::rowCount(*db, Table::Master), 3);
        Q_UNUSED(b);
    }

    // remove takes the row, its memberships and its timers, together.
    void removeCascades() {
        const quint16 a = test::addDevice(*db, "A");
        const quint16 b = test::addDevice(*db, "B");
        test::addGroup(*db, "G", {a, b});
        QSqlQuery timer(db->connection());
        QVERIFY(timer.exec(
            QString("INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\", \"Task\", \"Every\", \"TimeOfDay\", "
                    "\"Date\") VALUES (1, %1, 0, 0, 0, '2030-01-01')")
                .arg(a)));
        QCOMPARE(ctl({"remove", "A"}).exitCode, 0);
        QCOMPARE(names(), (QStringList{"G", "B"}));
        QCOMPARE(count("SELECT count(*) FROM \"Group\""), 1);
        QCOMPARE(count("SELECT count(*) FROM \"Timer\""), 0);
        QCOMPARE(ctl({"remove", "G"}).exitCode, 0);
        QCOMPARE(count("SELECT count(*) FROM \"Group\""), 0);
        QCOMPARE(names(), QStringList{"B"});
    }

    void timersShowNextDue() {
        const quint16 a = test::addDevice(*db, "A");
        QSqlQuery insert(db->connection());
        // Daily at 06:30 from a day long past; once in the past; once far ahead.
        QVERIFY(insert.exec(
            QString("INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\", \"Task\", \"Every\", \"Count\", "
                    "\"TimeOfDay\", \"Date\") VALUES (1, %1, 1, 0, 1, %2, '2001-01-01'), "
                    "(2, %1, 0, 4, 0, %2, '2001-01-01'), (3, %1, 4, 4, 0, %2, '2099-05-01')")
                .arg(a)
                .arg(QTime(6, 30).msecsSinceStartOfDay())));
        const test::CtlRun run = ctl({"timers", "--json"});
        QCOMPARE(run.exitCode, 0);
        const QJsonArray rows = QJsonDocument::fromJson(run.out.toUtf8()).array();
        QCOMPARE(rows.size(), 3);
        const QDateTime now = QDateTime::currentDateTime();
        const QDateTime daily =
            QDateTime::fromString(rows.at(0).toObject().value("next").toString(), "yyyy-MM-ddTHH:mm");
        QCOMPARE(rows.at(0).toObject().value("task").toString(), "Power Off");
        QCOMPARE(daily.time(), QTime(6, 30));
        QVERIFY(daily > now && daily <= now.addDays(1));
        QCOMPARE(rows.at(1).toObject().value("next").toString(), "2099-05-01T06:30");
        QCOMPARE(rows.at(1).toObject().value("every").toString(), "once");
        QVERIFY(rows.at(2).toObject().value("next").isNull());
        QCOMPARE(rows.at(2).toObject().value("name").toString(), "A");
    }

    // Monthly and yearly rows as the timer runner reads them: a due day the schedule pass worked out (its
    // NextDue) stays a due day even where it spilt into the next month, a start day the dialog saved is
    // worked from afresh. Day 31 of June is 1 July.
    void timersReadTheDueDayAsTheRunner_data() {
        QTest::addColumn<int>("every");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("month");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<bool>("due"); // NextDue holds Date
        QTest::addColumn<QString>("next");
        const int june = 1 << 5;
        const int everyMonth = 0xFFF;
        QTest::newRow("monthly, day 31 of June due on 1 July")
            << 2 << 31 << june << QTime(9, 0) << QDate(2024, 7, 1) << true << "2024-07-01T09:00";
        QTest::newRow("monthly, saved on 1 July: next June's")
            << 2 << 31 << june << QTime(9, 0) << QDate(2024, 7, 1) << false << "2025-07-01T09:00";
        QTest::newRow("monthly, day 15 from a start day")
            << 2 << 15 << everyMonth << QTime(9, 0) << QDate(2024, 7, 1) << false << "2024-07-15T09:00";
        QTest::newRow("monthly, due day passed this morning")
            << 2 << 1 << everyMonth << QTime(8, 30) << QDate(2024, 7, 1) << true << "2024-08-01T08:30";
        QTest::newRow("yearly, later this year")
            << 3 << 0 << 0 << QTime(18, 0) << QDate(2024, 12, 24) << true << "2024-12-24T18:00";
        QTest::newRow("yearly, passed in March")
            << 3 << 0 << 0 << QTime(18, 0) << QDate(2024, 3, 1) << true << "2025-03-01T18:00";
    }
    void timersReadTheDueDayAsTheRunner() {
        QFETCH(int, every);
        QFETCH(int, count);
        QFETCH(int, month);
        QFETCH(QTime, time);
        QFETCH(QDate, date);
        QFETCH(bool, due);
        QFETCH(QString, next);
        const quint16 rack = test::addDevice(*db, "rack");
        QSqlQuery insert(db->connection());
        QVERIFY(insert.prepare("INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\", \"Task\", \"Every\", "
                               "\"Count\", \"TimeOfDay\", \"DayOfWeek\", \"Month\", \"Date\", \"NextDue\") "
                               "VALUES (1, ?, 0, ?, ?, ?, 0, ?, ?, ?)"));
        for (const QVariant& value : QVariantList{
                 rack, every, count, time.msecsSinceStartOfDay(), month, date.toString(Qt::ISODate),
                 due ? QVariant(date.toString(Qt::ISODate)) : QVariant(QMetaType::fromType<QString>())})
            insert.addBindValue(value);
        QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));

        const QDateTime now(QDate(2024, 7, 1), QTime(8, 58));
        qputenv("KIVRO_CLOCK_OFFSET_MS", QByteArray::number(QDateTime::currentDateTime().msecsTo(now)));
        const test::CtlRun run = ctl({"timers", "--json"});
        qunsetenv("KIVRO_CLOCK_OFFSET_MS");
        QCOMPARE(run.exitCode, 0);
        const QJsonArray rows = QJsonDocument::fromJson(run.out.toUtf8()).array();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.at(0).toObject().value("next").toString(), next);
        // The runner's own pass at that moment comes to the same day.
        UpdateNextDates(*db, now);
        QSqlQuery stored(db->connection());
        QVERIFY(stored.exec("SELECT \"Date\" FROM \"Timer\""));
        QVERIFY(stored.next());
        QCOMPARE(stored.value(0).toString(), next.left(10));
    }

    // A fleet the console holds goes through export --with-passwords and import into an empty data folder
    // unchanged: names that differ only in letter case, the protected mark, group names with the group
    // separator or a backslash in them, groups without members, names CSV must quote or guard.
    void exportImportRoundTrip() {
        const quint16 lower = test::addDevice(*db, "rack", 80, "pa", "10.0.0.1");
        const quint16 upper = test::addDevice(*db, "Rack", 81, "pb", "10.0.0.2");
        const quint16 quoted = test::addDevice(*db, "B \"quoted\", 2", 82, "pc", "10.0.0.3");
        const quint16 hooft = test::addDevice(*db, "'t Hooft rack", 83, "pd", "10.0.0.4");
        test::addDevice(*db, "alone", 84, "pe", "10.0.0.5");
        QSqlQuery mark(db->connection());
        QVERIFY(
            mark.exec(QStringLiteral("UPDATE \"Master\" SET \"Protected\" = TRUE WHERE \"Index\" IN (%1, %2)")
                          .arg(lower)
                          .arg(hooft)));
        test::addGroup(*db, "lab", {lower, upper});
        test::addGroup(*db, "Lab", {upper, quoted});
        test::addGroup(*db, "a;b", {lower});
        test::addGroup(*db, "back\\slash;", {lower, hooft});
        test::addGroup(*db, "=sum", {quoted});
        test::addGroup(*db, "spare", {});
        test::addGroup(*db, "Spare;", {});
        const QStringList fleet = fleetOf(home->path());

        const test::CtlRun plain = ctl({"export"});
        QCOMPARE(plain.exitCode, 0);
        QVERIFY2(plain.out.startsWith("name,address,port,groups,protected\n"), qPrintable(plain.out));
        QVERIFY2(plain.out.contains("\nrack,10.0.0.1,80,a\\;b;back\\\\slash\\;;lab,yes\n"),
                 qPrintable(plain.out));
        QVERIFY2(plain.out.contains("\nalone,10.0.0.5,84,,no\n"), qPrintable(plain.out));
        QVERIFY2(plain.out.endsWith("\n,,,spare;Spare\\;,\n"), qPrintable(plain.out));
        const QString file = home->file("fleet.csv");
        QCOMPARE(ctl({"export", file, "--with-passwords"}).exitCode, 0);
        QVERIFY(privateFile(file));

        test::TempHome other;
        const test::CtlRun imported = test::runCtl(other.path(), {"import", file});
        QVERIFY2(imported.exitCode == 0, qPrintable(imported.err));
        QCOMPARE(imported.out, "5 devices imported\n");
        QCOMPARE(fleetOf(other.path()), fleet);
        // The same file again: every name is in use now, and nothing more is written.
        const test::CtlRun again = test::runCtl(other.path(), {"import", file});
        QCOMPARE(again.exitCode, 2);
        QVERIFY2(again.err.contains("line 2: Name already in use \""), qPrintable(again.err));
        QCOMPARE(fleetOf(other.path()), fleet);
    }

    // An export without passwords is imported only when asked for, and the import says what that means;
    // the protected mark comes along either way.
    void importWithoutPasswordsOnlyWhenAsked() {
        const quint16 core = test::addDevice(*db, "core", 80, "pw", "10.0.0.1");
        QSqlQuery mark(db->connection());
        QVERIFY(mark.exec(
            QStringLiteral("UPDATE \"Master\" SET \"Protected\" = TRUE WHERE \"Index\" = %1").arg(core)));
        const QString file = home->file("fleet.csv");
        QCOMPARE(ctl({"export", file}).exitCode, 0);

        test::TempHome other;
        const test::CtlRun refused = test::runCtl(other.path(), {"import", file});
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains("line 1: the file holds no passwords") &&
                     refused.err.contains("every device gets an empty password") &&
                     refused.err.contains("give --without-passwords if that is meant"),
                 qPrintable(refused.err));
        QCOMPARE(fleetOf(other.path()), QStringList{});

        const test::CtlRun imported = test::runCtl(other.path(), {"import", file, "--without-passwords"});
        QCOMPARE(imported.exitCode, 0);
        QCOMPARE(imported.out,
                 "1 devices imported\n1 of them without a password: no command reaches one until "
                 "its password is entered again\n");
        QCOMPARE(fleetOf(other.path()), QStringList{"core / 10.0.0.1 / 80 / device / protected /  / "});
    }

    // Files of older exports (no protected column, no header, a backslash in a group name), files with
    // the RFC's own CR LF line ends and columns in another order all import.
    void importReadsOlderFiles_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<QStringList>("fleet");
        const QStringList rackInG{"group / G / rack", "rack / 10.0.0.1 / 80 / device / - / pw / G"};
        QTest::newRow("older export with passwords")
            << QByteArray("name,address,port,groups,password\nrack,10.0.0.1,80,G,pw\n") << QStringList{}
            << rackInG;
        QTest::newRow("older export without passwords")
            << QByteArray("name,address,port,groups\nrack,10.0.0.1,80,G\n")
            << QStringList{"--without-passwords"}
            << QStringList{"group / G / rack", "rack / 10.0.0.1 / 80 / device / - /  / G"};
        QTest::newRow("no header") << QByteArray("rack,10.0.0.1,80,G,pw") << QStringList{} << rackInG;
        QTest::newRow("CR LF line ends")
            << QByteArray("name,address,port,groups,protected,password\r\nrack,10.0.0.1,80,G,yes,pw\r\n"
                          "\"two, 2\",10.0.0.2,81,\"G\",no,\"p2\"\r\n\r\n")
            << QStringList{}
            << QStringList{"group / G / rack|two, 2", "rack / 10.0.0.1 / 80 / device / protected / pw / G",
                           "two, 2 / 10.0.0.2 / 81 / device / - / p2 / G"};
        QTest::newRow("backslash of an older file")
            << QByteArray("rack,10.0.0.1,80,a\\b;c\\,pw\n") << QStringList{}
            << QStringList{"group / a\\b / rack", "group / c\\ / rack",
                           "rack / 10.0.0.1 / 80 / device / - / pw / a\\b|c\\"};
        QTest::newRow("columns in another order")
            << QByteArray("name,address,port,groups,password,protected\nrack,10.0.0.1,80,G,pw,Yes\n")
            << QStringList{}
            << QStringList{"group / G / rack", "rack / 10.0.0.1 / 80 / device / protected / pw / G"};
    }
    void importReadsOlderFiles() {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, flags);
        QFETCH(QStringList, fleet);
        const test::CtlRun run = ctl(QStringList{"import", writeBytes("in.csv", file)} + flags);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(fleetOf(home->path()), fleet);
    }

    // A column the file names but import cannot read is refused, never passed over: a mistyped
    // "protected" would leave every device unprotected.
    void importRefusesColumnsItCannotRead_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("fault");
        QTest::newRow("unknown column") << QByteArray("name,address,port,groups,protect,password\n")
                                        << "line 1: unknown column \"protect\"";
        QTest::newRow("column twice") << QByteArray("name,address,port,groups,password,password\n")
                                      << "line 1: the column \"password\" is named twice";
        QTest::newRow("protected mark misspelled")
            << QByteArray(
                   "name,address,port,groups,protected,password\nA,10.0.0.1,80,,yes,p\nB,10.0.0.2,80,,ja,p\n")
            << "line 3: protected \"ja\": write yes or no";
        QTest::newRow("protected mark left empty")
            << QByteArray("name,address,port,groups,protected,password\nA,10.0.0.1,80,,,p\n")
            << "line 2: protected \"\": write yes or no";
        QTest::newRow("fields the header does not name")
            << QByteArray("name,address,port,groups,protected,password\nA,10.0.0.1,80,,no\n")
            << "line 2: expected 6 fields (name,address,port,groups,protected,password) as the header "
               "names them, found 5";
        QTest::newRow("a line without its password")
            << QByteArray("A,10.0.0.1,80,,pw\nB,10.0.0.2,80,\n")
            << "line 2: no password for \"B\": the file holds no passwords";
    }
    void importRefusesColumnsItCannotRead() {
        QFETCH(QByteArray, file);
        QFETCH(QString, fault);
        const test::CtlRun run = ctl({"import", writeBytes("in.csv", file)});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(fault), qPrintable(run.err));
        QCOMPARE(test::rowCount(*db, Table::Master), 0);
    }

    // Input far beyond any fleet (an endless line, a quote never closed, more devices than the store can
    // number, a file larger than the README's limit, an endless password) is refused with its line and
    // the limit, in bounded memory, before a data folder is even made: the real program under a limit
    // of 256 MiB of address space.
    void inputBeyondAnyFleetIsRefusedInBoundedMemory_data() {
        QTest::addColumn<QString>("script"); // $0 is kivroctl, $1 the data folder
        QTest::addColumn<QString>("fault");
        const QString limited = AddressSpaceLimit + "env KIVRO_HOME=\"$1\" \"$0\"";
        const QString header = "print \"name,address,port,groups,protected,password\"; ";
        QTest::newRow("/dev/zero") << limited + " import /dev/zero"
                                   << "/dev/zero: line 1: the line is longer than 64 KiB";
        // Random bytes: whichever check the first line fails, it is refused by its number.
        QTest::newRow("/dev/urandom") << limited + " import /dev/urandom"
                                      << "/dev/urandom: line ";
        QTest::newRow("a quote never closed")
            << "{ printf 'name,address,port,groups,protected,password\\n\"'; yes x; } | " + limited +
                   " import /dev/stdin"
            << "/dev/stdin: line 2: the line is longer than 64 KiB";
        QTest::newRow("more devices than the store numbers")
            << "awk 'BEGIN { " + header + "for (i = 0; ; i++) print \"d\" i \",10.0.0.1,80,,no,pw\" }' | " +
                   limited + " import /dev/stdin"
            << "/dev/stdin: line 65537: more than 65535 devices";
        QTest::newRow("a file beyond 64 MiB")
            << "awk 'BEGIN { g = \"group\"; for (k = 0; k < 9000; k++) g = g \";group\"; " + header +
                   "for (i = 0; ; i++) print \"d\" i \",10.0.0.1,80,\" g \",no,pw\" }' | " + limited +
                   " import /dev/stdin"
            << "the file is larger than 64 MiB";
        QTest::newRow("an endless password")
            << "tr '\\0' x < /dev/zero | " + limited +
                   " add rack --address 10.0.0.1 --port 80 --password-stdin"
            << "the line read with --password-stdin is longer than 1024 bytes";
    }
    void inputBeyondAnyFleetIsRefusedInBoundedMemory() {
        QFETCH(QString, script);
        QFETCH(QString, fault);
        const QString fresh = home->file("fresh");
        QProcess shell;
        // A group of its own, so that a pipeline that does not end is ended whole.
        shell.setChildProcessModifier([] { ::setpgid(0, 0); });
        shell.start("/bin/sh", {"-c", script, test::builtProgram("kivroctl/kivroctl"), fresh});
        if (!shell.waitForFinished(60000)) {
            ::kill(-pid_t(shell.processId()), SIGKILL);
            shell.waitForFinished();
            QFAIL("still reading after 60 s");
        }
        const QString err = QString::fromUtf8(shell.readAllStandardError());
        QCOMPARE(shell.exitStatus(), QProcess::NormalExit);
        QVERIFY2(shell.exitCode() == 2, qPrintable(QString::number(shell.exitCode()) + " " + err));
        QVERIFY2(err.contains(fault), qPrintable(err));
        QVERIFY(!QFileInfo::exists(fresh));
    }

    // A bad line anywhere: reported with its number, and not one row is imported.
    void importChecksEveryLineFirst_data() {
        QTest::addColumn<QString>("badLine");
        QTest::addColumn<QString>("fault");
        QTest::newRow("address") << "C,10.0.0.300,80,"
                                 << "line 4: address \"10.0.0.300\": 300 is more than 255";
        QTest::newRow("port") << "C,10.0.0.3,http,"
                              << "line 4: port \"http\": a port is a whole number from 1 to 65535";
        QTest::newRow("fields") << "C,10.0.0.3,80"
                                << "line 4: expected 4 or 5 fields";
        QTest::newRow("quote") << "\"C,10.0.0.3,80,"
                               << "line 4: a quote is not closed";
        QTest::newRow("twice in file") << "A,10.0.0.3,80,"
                                       << "line 4: \"A\" is on line 2 already";
        QTest::newRow("name in use") << "Taken,10.0.0.3,80,"
                                     << "line 4: Name already in use \"Taken\"";
        QTest::newRow("group is a device") << "C,10.0.0.3,80,Taken"
                                           << "line 4: \"Taken\" is a device, not a group";
        QTest::newRow("password") << "C,10.0.0.3,80,,12345678901"
                                  << "line 4: password has 11 characters: a password has at most 10";
        QTest::newRow("NUL in a name") << QString::fromUtf8("C\0x,10.0.0.3,80,", 16)
                                       << "line 4: name: The name must not hold control characters";
        QTest::newRow("ESC in a name") << "C\x1b[2J,10.0.0.3,80,"
                                       << "line 4: name: The name must not hold control characters";
        QTest::newRow("not UTF-8") << "C" + QString(QChar(0xdcff)) + ",10.0.0.3,80,"
                                   << "line 4: name: The name is not valid UTF-8";
        QTest::newRow("blank name") << "  ,10.0.0.3,80,"
                                    << "line 4: name is empty: a device needs a name";
        QTest::newRow("blank group") << "C,10.0.0.3,80, "
                                     << "line 4: \" \" cannot name a group: You MUST enter a Group Name";
        QTest::newRow("alike a stored name") << "taken ,10.0.0.3,80,"
                                             << "line 4: name: The name must not begin or end with a blank";
        QTest::newRow("invisible in a name")
            << "Tak\u200ben,10.0.0.3,80,"
            << "line 4: name: The name must not hold the invisible character U+200B (zero width space)";
        QTest::newRow("byte order mark before a name")
            << QChar(0xfeff) + QString("C,10.0.0.3,80,")
            << "line 4: name: The name must not hold the invisible character U+FEFF (zero width no-break "
               "space, or byte order mark)";
        QTest::newRow("direction mark in a group") << "C,10.0.0.3,80,G\u200f"
                                                   << "line 4: \"G\u200f\" cannot name a group: The group "
                                                      "name must not hold the invisible character "
                                                      "U+200F (right-to-left mark)";
        QTest::newRow("alike but for case") << "TAKEN,10.0.0.3,80,"
                                            << "line 4: \"TAKEN\" differs from \"Taken\", a name in use";
        QTest::newRow("group alike a stored name")
            << "C,10.0.0.3,80,tAKEN"
            << "line 4: \"tAKEN\" differs from \"Taken\", a name in use";
        QTest::newRow("group named as a device before") << "C,10.0.0.3,80,A"
                                                        << "line 4: \"A\" is a device, not a group";
        QTest::newRow("password outside Latin-1")
            << "C,10.0.0.3,80,,\u20ac"
            << "line 4: password: The password may hold only Latin-1 characters";
        QTest::newRow("address and port in use")
            << "C,127.0.0.1,9,"
            << "line 4: address 127.0.0.1 and port 9 are those of \"Taken\" (Index 1) already: a second row "
               "for one device is refused unless --same-endpoint says it is meant";
        QTest::newRow("address and port on a line before")
            << "C,10.0.0.1,80,"
            << "line 4: address 10.0.0.1 and port 80 are those of \"A\" on line 2 already";
    }
    void importChecksEveryLineFirst() {
        QFETCH(QString, badLine);
        QFETCH(QString, fault);
        test::addDevice(*db, "Taken");
        // The file's bytes: a lone U+DCxx in the line stands for the byte xx, which is not UTF-8.
        QByteArray line;
        for (const QChar c : badLine)
            line += c.unicode() >= 0xdc80 && c.unicode() <= 0xdcff ? QByteArray(1, char(c.unicode() - 0xdc00))
                                                                   : QString(c).toUtf8();
        const QString file =
            writeBytes("in.csv", "name,address,port,groups\nA,10.0.0.1,80,G\nB,10.0.0.2,80,G\n" + line +
                                     "\nD,10.0.0.4,80,\n");
        const test::CtlRun run = ctl({"import", file, "--without-passwords"});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(fault), qPrintable(run.err));
        QCOMPARE(test::rowCount(*db, Table::Master), 1);
        QCOMPARE(test::rowCount(*db, Table::Group), 0);
    }

    // A second row for one device goes in when --same-endpoint says it is meant: by add, and by import
    // for a line like a stored row or like a line before it.
    void sameEndpointWhenMeant() {
        test::addDevice(*db, "Taken");
        QCOMPARE(
            ctl({"add", "A", "--address", "127.0.0.1", "--port", "9", "--password-stdin", "--same-endpoint"},
                "pw\n")
                .exitCode,
            0);
        const QString file = writeFile("in.csv", "B,127.0.0.1,9,\nC,10.0.0.1,80,\nD,10.0.0.1,80,\n");
        QCOMPARE(ctl({"import", file, "--without-passwords"}).exitCode, 2);
        const test::CtlRun run = ctl({"import", file, "--same-endpoint", "--without-passwords"});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out,
                 "3 devices imported\n3 of them without a password: no command reaches one until its "
                 "password is entered again\n");
        QCOMPARE(ctl({"list"}).out,
                 "A\t127.0.0.1:9\tUNKNOWN\nB\t127.0.0.1:9\tUNKNOWN\nC\t10.0.0.1:80\tUNKNOWN\n"
                 "D\t10.0.0.1:80\tUNKNOWN\nTaken\t127.0.0.1:9\tUNKNOWN\n");
    }

    // A word that is not UTF-8 is refused by its field's rule, never stored with a replacement in it.
    void wordsThatAreNotUtf8_data() {
        QTest::addColumn<QList<QByteArray>>("arguments");
        QTest::addColumn<QString>("fault");
        QTest::newRow("device name") << QList<QByteArray>{"add",
                                                          "r\xff"
                                                          "ck",
                                                          "--address",
                                                          "10.0.0.1",
                                                          "--port",
                                                          "80"}
                                     << "NAME: The name is not valid UTF-8";
        QTest::newRow("overlong form")
            << QList<QByteArray>{"add", "\xc0\xafrack", "--address", "10.0.0.1", "--port", "80"}
            << "NAME: The name is not valid UTF-8";
        QTest::newRow("group name") << QList<QByteArray>{"group", "lab\xe2\x82", "Taken"}
                                    << "GROUP: The group name is not valid UTF-8";
    }
    void wordsThatAreNotUtf8() {
        QFETCH(QList<QByteArray>, arguments);
        QFETCH(QString, fault);
        test::addDevice(*db, "Taken");
        const test::CtlRun run = test::runCtlBytes(home->path(), arguments);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.err, "kivroctl: " + fault + "\n");
        QCOMPARE(test::rowCount(*db, Table::Master), 1);
    }

    // group names obey the same rule.
    void groupNamesObeyTheRule_data() {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("fault");
        QTest::newRow("blank") << " "
                               << "GROUP is empty: a group needs a name of 1 to 32 characters";
        QTest::newRow("blank at the start") << " Lab"
                                            << "GROUP: The group name must not begin or end with a blank";
        QTest::newRow("terminal escape") << "\x1b]0;owned\x07"
                                         << "GROUP: The group name must not hold control characters";
        QTest::newRow("word joiner") << "La\u2060b"
                                     << "GROUP: The group name must not hold the invisible character U+2060 "
                                        "(word joiner)";
        QTest::newRow("alike a device") << "taken"
                                        << "\"taken\" differs from \"Taken\", a name in use, only in "
                                           "letter case or blanks";
        QTest::newRow("alike a group") << "LAB"
                                       << "\"LAB\" differs from \"Lab\", a name in use, only in letter "
                                          "case or blanks";
    }
    void groupNamesObeyTheRule() {
        QFETCH(QString, group);
        QFETCH(QString, fault);
        const quint16 taken = test::addDevice(*db, "Taken");
        test::addGroup(*db, "Lab", {taken});
        const test::CtlRun run = ctl({"group", group, "Taken"});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.err, "kivroctl: " + fault + "\n");
        QCOMPARE(test::rowCount(*db, Table::Master), 2);
    }

    // Rows stored before the rule (or by another tool) may hold control characters: plain output shows
    // them escaped, so a name never steers the operator's terminal.
    void plainOutputEscapesControlCharacters() {
        const QString name = "\x1b[31mred\x07\u202e";
        const quint16 device = test::addDevice(*db, name);
        test::addGroup(*db, "G\r\n", {device});
        HistoryRow row;
        row.time = QDateTime::currentMSecsSinceEpoch();
        row.index = device;
        row.name = name;
        row.address = "127.0.0.1";
        row.port = "9";
        row.action = "query";
        row.source = "cli";
        row.process = "kivroctl";
        row.user = "op\x1b";
        row.outcome = "answered";
        row.reply = "ON";
        test::addHistory(*db, row);
        const QString shown = "\\x1b[31mred\\x07\\u202e";
        for (const QStringList& verb : {QStringList{"list"}, QStringList{"history"}}) {
            const test::CtlRun run = ctl(verb);
            QCOMPARE(run.exitCode, 0);
            QVERIFY2(run.out.contains(shown), qPrintable(run.out));
            for (const QChar c : run.out)
                QVERIFY2(c == '\n' || c == '\t' || c.category() != QChar::Other_Control, qPrintable(run.out));
        }
        QVERIFY(ctl({"list"}).out.startsWith("G\\x0d\\x0a\tgroup\t" + shown + "\n"));
        const test::CtlRun gone = ctl({"remove", "\x1b]0;x\x07"});
        QCOMPARE(gone.err, "kivroctl: No device or group is named \"\\x1b]0;x\\x07\"\n");
    }

    // Import numbers its rows as it writes them; when the store can number no more, the lines written so
    // far go too: all lines or none.
    void importIsAllOrNothing() {
        QSqlQuery fill(db->connection());
        // A store two numbers short of full.
        QVERIFY(fill.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 65533) "
                          "INSERT INTO \"Master\" (\"Index\", \"Name\", \"IPAddress\", \"Port\") "
                          "SELECT i, 'd' || i, '10.0.0.9', '80' FROM n"));
        const QString file = writeFile("in.csv", "name,address,port,groups\nA,10.0.0.1,80,\nB,10.0.0.2,80,\n"
                                                 "C,10.0.0.3,80,\nD,10.0.0.4,80,\n");
        const test::CtlRun run = ctl({"import", file, "--without-passwords"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("line 4: the store can number no more devices and groups"),
                 qPrintable(run.err));
        QCOMPARE(test::rowCount(*db, Table::Master), 65533);
        QCOMPARE(count("SELECT count(*) FROM \"Master\" WHERE \"Name\" IN ('A', 'B', 'C', 'D')"), 0);

        // Two lines fit, and go in.
        const QString two = writeFile("two.csv", "A,10.0.0.1,80,\nB,10.0.0.2,80,\n");
        QCOMPARE(ctl({"import", two, "--without-passwords"}).exitCode, 0);
        QCOMPARE(test::rowCount(*db, Table::Master), 65535);
    }

    // A settings file far larger than its few keys need, or one that is no regular file, is refused with
    // the limit before any reader takes it in: a 2 GiB file under a limit of 256 MiB of address space, a FIFO
    // that would block the first read for good. A file of the README's 64 KiB is read.
    void settingsFileBeyondAnyUseIsRefused_data() {
        QTest::addColumn<QString>("make"); // $1 is the settings file
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("fault");
        QTest::newRow("2 GiB") << "rm \"$1\"; truncate -s 2G \"$1\"" << 1
                               << "holds 2147483648 bytes, more than the 64 KiB";
        QTest::newRow("a FIFO") << "rm \"$1\"; mkfifo \"$1\"" << 1 << "is not a regular file";
        QTest::newRow("64 KiB") << "touch \"$1\"; truncate -s 65536 \"$1\"" << 0 << "";
    }
    void settingsFileBeyondAnyUseIsRefused() {
        QFETCH(QString, make);
        QFETCH(int, exitCode);
        QFETCH(QString, fault);
        const QString settings = home->file("KivroCC");
        QCOMPARE(QProcess::execute("/bin/sh", {"-c", make, "sh", settings}), 0);
        QProcess shell;
        shell.setChildProcessModifier([] { ::setpgid(0, 0); });
        shell.start("/bin/sh",
                    {"-c", "exec " + AddressSpaceLimit + "env KIVRO_HOME=\"$1\" \"$0\" query --all",
                     test::builtProgram("kivroctl/kivroctl"), home->path()});
        if (!shell.waitForFinished(20000)) {
            ::kill(-pid_t(shell.processId()), SIGKILL);
            shell.waitForFinished();
            QFAIL("still reading the settings file after 20 s");
        }
        const QString err = QString::fromUtf8(shell.readAllStandardError());
        QCOMPARE(shell.exitStatus(), QProcess::NormalExit);
        QVERIFY2(shell.exitCode() == exitCode, qPrintable(QString::number(shell.exitCode()) + " " + err));
        QVERIFY2(err.contains(fault), qPrintable(err));
    }

    // Export and the History window share one CSV writer: a field that would run as a spreadsheet
    // formula gets an apostrophe, and import takes it off again.
    void exportGuardsFormulasAndImportReadsThemBack() {
        const QStringList names = {"=HYPERLINK(1)", "+1", "-x", "@sum", "'=quoted", "'t Hooft rack", "plain"};
        quint16 port = 80;
        for (const QString& name : names)
            test::addDevice(*db, name, port++, {}, "10.0.0.1");
        const test::CtlRun plain = ctl({"export"});
        QCOMPARE(plain.exitCode, 0);
        for (const QString& written : QStringList{"'=HYPERLINK(1),", "'+1,", "'-x,", "'@sum,", "''=quoted,",
                                                  "\n't Hooft rack,", "\nplain,"})
            QVERIFY2(plain.out.contains(written), qPrintable(written + " in " + plain.out));
        const QString file = home->file("fleet.csv");
        QCOMPARE(ctl({"export", file}).exitCode, 0);

        test::TempHome other;
        QCOMPARE(test::runCtl(other.path(), {"import", file, "--without-passwords"}).exitCode, 0);
        QCOMPARE(test::runCtl(other.path(), {"export"}).out, plain.out);
        Database imported(DataFolder::single(other.path()));
        TableHandle master(imported, Table::Master);
        master.open();
        for (const QString& name : names)
            QVERIFY2(master.locate("Name", name), qPrintable(name));
    }

    // The export with passwords goes to a new file renamed into place: a link planted at the path is
    // replaced, and the file it points to is not written.
    void exportNeverWritesThroughALink() {
        test::addDevice(*db, "rack", 80, "s3cret");
        const QString victim = home->file("victim");
        writeFile("victim", "keep me");
        const QString path = home->file("fleet.csv");
        QVERIFY(QFile::link(victim, path));
        const test::CtlRun run = ctl({"export", path, "--with-passwords"});
        QCOMPARE(run.exitCode, 0);
        QFile kept(victim);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("keep me"));
        const QFileInfo written(path);
        QVERIFY(!written.isSymLink());
        QVERIFY(privateFile(path));
        QFile csv(path);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        QVERIFY(csv.readAll().contains("rack,127.0.0.1,80,,no,s3cret"));
    }

    // Every file the programs make in the data folder is the user's alone, whatever the umask: the
    // database and the files the engine keeps beside it, the locks and the runner's minute, seen while
    // the service runs and after it stopped.
    void dataFolderFilesArePrivate() {
        KIVRO_SQLITE_FILE_ONLY();
        test::TempHome fleet;
        const mode_t before = ::umask(022);
        QCOMPARE(test::runCtl(fleet.path(),
                              {"add", "rack", "--address", "10.0.0.1", "--port", "80", "--password-stdin"},
                              "pw\n")
                     .exitCode,
                 0);
        QProcess serve;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KIVRO_HOME", fleet.path());
        serve.setProcessEnvironment(environment);
        serve.start(test::builtProgram("kivroctl/kivroctl"), {"serve"});
        ::umask(before);
        QVERIFY(serve.waitForStarted());
        const auto files = [&] { return QDir(fleet.path()).entryInfoList(QDir::Files | QDir::Hidden); };
        const auto names = [&] {
            QStringList list;
            for (const QFileInfo& file : files())
                list << file.fileName();
            return list;
        };
        QTRY_VERIFY_WITH_TIMEOUT(names().contains("KivroCC.sqlite-wal") &&
                                     names().contains("KivroCC.sqlite-shm") &&
                                     names().contains("KivroCC.service.lock"),
                                 10000);
        const auto check = [&] {
            for (const QFileInfo& file : files())
                QVERIFY2(privateFile(file.absoluteFilePath()), qPrintable(file.fileName()));
        };
        check();
        serve.terminate();
        QVERIFY(serve.waitForFinished(10000));
        QVERIFY(names().contains("KivroCC.runner"));
        check();
    }

    // A first start stopped while it made its key leaves a scratch file beside it; the next start
    // removes it once it is older than any start takes, and leaves a fresh one (another start's) alone.
    void staleKeyScratchFilesGo() {
        db.reset();
        const QString stale = home->file("KivroCC.key.Ab12Cd");
        const QString fresh = home->file("KivroCC.key.Zz98Yy");
        writeFile("KivroCC.key.Ab12Cd", "half a key");
        writeFile("KivroCC.key.Zz98Yy", "half a key");
        QFile old(stale);
        QVERIFY(old.open(QIODevice::ReadWrite));
        QVERIFY(old.setFileTime(QDateTime::currentDateTime().addSecs(-5 * 60),
                                QFileDevice::FileModificationTime));
        old.close();
        QCOMPARE(ctl({"list"}).exitCode, 0);
        QVERIFY(!QFile::exists(stale));
        QVERIFY(QFile::exists(fresh));
        db = std::make_unique<Database>(DataFolder::single(home->path()));
    }

    // A key file that does not belong to the database: kivroctl asks nothing; it says what it found,
    // names both files and tells what can be done.
    // On a server the key is the team's: kivroctl says where it comes from.
    void keyFileProblemInItsOwnWords_data() {
        QTest::addColumn<bool>("missing");
        QTest::addColumn<QString>("found");
        if (test::onServer()) {
            QTest::newRow("missing")
                << true
                << "of the team's fleet in %1 are sealed with the team's key, and the key "
                   "file %2 is missing";
            QTest::newRow("another key")
                << false
                << "of the team's fleet in %1 were sealed with another key than the one "
                   "in %2";
            return;
        }
        QTest::newRow("missing") << true
                                 << "in the database %1 were sealed with the key file %2, which is missing";
        QTest::newRow("another key") << false
                                     << "in the database %1 were sealed with another key than the one in %2";
    }
    void keyFileProblemInItsOwnWords() {
        QFETCH(bool, missing);
        QFETCH(QString, found);
        test::addDevice(*db, "rack", 80, "s3cret");
        db.reset();
        const QString key = home->file("KivroCC.key");
        QVERIFY(QFile::remove(key));
        if (!missing)
            QVERIFY(PasswordVault::createKeyFile(key));
        const test::CtlRun run = ctl({"list"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.startsWith(
                     "kivroctl: the device passwords " +
                     QString(found).replace("%1", test::storeName(home->path())).replace("%2", key)),
                 qPrintable(run.err));
        QVERIFY2(run.err.contains("run kivroctl again"), qPrintable(run.err));
        QVERIFY2(!run.err.contains("choose") && !run.err.contains("Yes"), qPrintable(run.err));
        QCOMPARE(run.err.count('\n'), 1);
        // A server's fleet keeps its key: no program takes another one on.
        if (!test::onServer())
            db = std::make_unique<Database>(DataFolder::single(home->path()), Database::KeyChoice::NewKey);
    }
};

QTEST_GUILESS_MAIN(TestKivroctl)
#include "test_kivroctl.moc"
