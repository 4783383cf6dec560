#include "CtlSupport.h"
#include "store/Database.h"
#include "store/TableHandle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTest>

using namespace kivro;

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
    QString writeFile(const QString& name, const QString& text) {
        QFile file(home->file(name));
        file.open(QIODevice::WriteOnly);
        file.write(text.toUtf8());
        return file.fileName();
    }
    static bool privateFile(const QString& path) {
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ReadOther | QFileDevice::WriteOther;
        const QFileInfo info(path);
        return info.exists() && !(info.permissions() & others);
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

    void commandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("help") << QStringList{"--help"} << 0 << "\n  import FILE\n"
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
        QCOMPARE(device.keys(),
                 (QStringList{"address", "group", "index", "members", "name", "port", "status", "timers"}));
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
        QCOMPARE(count("SELECT count(*) FROM \"Master\" WHERE \"Group\" = 1"), 1);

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
            QString("INSERT INTO \"Timer\" (\"Index\", \"Task\", \"Every\", \"TimeOfDay\", \"Date\") "
                    "VALUES (%1, 0, 0, 0, '2030-01-01')")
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
            QString("INSERT INTO \"Timer\" (\"Index\", \"Task\", \"Every\", \"Count\", \"TimeOfDay\", "
                    "\"Date\") VALUES (%1, 1, 0, 1, %2, '2001-01-01'), (%1, 0, 4, 0, %2, '2001-01-01'), "
                    "(%1, 4, 4, 0, %2, '2099-05-01')")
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

    // export then import into another folder gives the same inventory; passwords only when asked.
    void exportImportRoundTrip() {
        const quint16 a = test::addDevice(*db, "A, the first", 81, "pa", "10.0.0.1");
        const quint16 b = test::addDevice(*db, "B \"quoted\"", 82, "pb", "10.0.0.2");
        test::addGroup(*db, "G1", {a, b});
        test::addGroup(*db, "G2", {b});

        const test::CtlRun plain = ctl({"export"});
        QCOMPARE(plain.exitCode, 0);
        QCOMPARE(plain.out, "name,address,port,groups\n\"A, the first\",10.0.0.1,81,G1\n"
                            "\"B \"\"quoted\"\"\",10.0.0.2,82,G1;G2\n");
        const QString file = home->file("fleet.csv");
        QCOMPARE(ctl({"export", file, "--with-passwords"}).exitCode, 0);
        QVERIFY(privateFile(file));

        test::TempHome other;
        const test::CtlRun imported = test::runCtl(other.path(), {"import", file});
        QCOMPARE(imported.exitCode, 0);
        QCOMPARE(test::runCtl(other.path(), {"export", "--with-passwords"}).out,
                 ctl({"export", "--with-passwords"}).out);
        // The same file again: every name is in use now, and nothing more is written.
        const test::CtlRun again = test::runCtl(other.path(), {"import", file});
        QCOMPARE(again.exitCode, 2);
        QVERIFY2(again.err.contains("line 2: Name already in use \"A, the first\""), qPrintable(again.err));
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
    }
    void importChecksEveryLineFirst() {
        QFETCH(QString, badLine);
        QFETCH(QString, fault);
        test::addDevice(*db, "Taken");
        const QString file =
            writeFile("in.csv", "name,address,port,groups\nA,10.0.0.1,80,G\nB,10.0.0.2,80,G\n" + badLine +
                                    "\nD,10.0.0.4,80,\n");
        const test::CtlRun run = ctl({"import", file});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(fault), qPrintable(run.err));
        QCOMPARE(test::rowCount(*db, Table::Master), 1);
        QCOMPARE(test::rowCount(*db, Table::Group), 0);
    }
};

QTEST_GUILESS_MAIN(TestKivroctl)
#include "test_kivroctl.moc"
