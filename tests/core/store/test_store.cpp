#include "OpenDatabase.h"
#include "TestSupport.h"
#include "platform/Errors.h"
#include "safety/SafetyRules.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/HistoryRecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

using namespace kivro;

class TestStore : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;

    quint16 addRow(const QString& name, bool group = false, const QString& password = {}) {
        return group ? test::addGroup(*db, name) : test::addDevice(*db, name, 80, password);
    }
    void addMembership(quint16 group, quint16 device) { test::addMember(*db, group, device); }
    int count(const QString& sql) {
        QSqlQuery query(db->connection());
        query.exec(sql);
        return query.next() ? query.value(0).toInt() : -1;
    }
    DataFolder folder() const { return DataFolder::single(home->path()); }
    // Changes the file the way an outside tool would, on a connection of its own.
    void rawSql(const QString&, const QStringList& statements) {
        {
            QSqlDatabase raw = test::rawConnection(home->path(), "raw");
            QVERIFY(raw.isOpen());
            for (QString sql : statements) {
                // A server keeps the change triggers' hold on the columns they name.
                if (test::onServer() && sql.contains("DROP COLUMN"))
                    sql += " CASCADE";
                QSqlQuery query(raw);
                QVERIFY2(query.exec(sql), qPrintable(sql + ": " + query.lastError().text()));
            }
        }
        QSqlDatabase::removeDatabase("raw");
    }
    static QByteArray bytesOf(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    }
    int appendKey(Table table) {
        TableHandle handle(*db, table);
        handle.open();
        handle.append();
        handle.setField(table == Table::Timer ? "Index" : "Name", table == Table::Timer ? QVariant(1) : "x");
        handle.post();
        return handle.asInt(table == Table::Timer ? "TimerIndex" : "Index");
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

    void firstStartCreatesEmptyTables() {
        for (const char* name : {"Master.DB", "master.db", "Group.DB", "Timer.db", "timer"}) {
            TableHandle handle(*db, QString::fromLatin1(name));
            handle.open();
            QVERIFY(handle.isEmpty());
            QVERIFY(handle.eof());
        }
        QVERIFY_THROWS_EXCEPTION(KivroError, TableHandle(*db, "Nothing.DB"));
    }

    void appendedRowGetsDefaultsAndIsFoundAsDevice() {
        const quint16 index = addRow("Rack 1");
        TableHandle master(*db, "Master.DB");
        master.setFilter("group=false");
        master.setFiltered(true);
        master.open();
        QCOMPARE(master.rowCount(), 1);
        QCOMPARE(master.asInt("index"), int(index));
        QCOMPARE(master.asBool("Checked"), false);
        QCOMPARE(master.asBool("Timer"), false);
        QCOMPARE(master.asBool("Group"), false);
        QCOMPARE(master.asInt("Status"), 3);
        QCOMPARE(master.asString("Port"), QString("80"));
    }

    void tableOrderIsAscendingIndex() {
        addRow("b");
        addRow("a");
        addRow("c", true);
        TableHandle master(*db, Table::Master);
        master.open();
        QStringList names;
        for (master.first(); !master.eof(); master.next())
            names << master.asString("Name");
        QCOMPARE(names, QStringList({"b", "a", "c"}));
    }

    void filtersAreParsedNotPasted_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<int>("rows"); // -1: refused
        QTest::newRow("index") << "Index=1" << 1;
        QTest::newRow("spaces and case") << " index = 2 " << 1;
        QTest::newRow("boolean") << "Group=True" << 0;
        QTest::newRow("name quoted") << "Name='a'" << 1;
        QTest::newRow("injection stays a value") << "Name=a' OR '1'='1" << 0;
        QTest::newRow("unknown field") << "Nope=1" << -1;
        QTest::newRow("no field") << "=1" << -1;
        QTest::newRow("not a number") << "Index=1 OR 1=1" << -1;
        QTest::newRow("not a boolean") << "Group=maybe" << -1;
    }
    void filtersAreParsedNotPasted() {
        QFETCH(QString, filter);
        QFETCH(int, rows);
        addRow("a");
        addRow("b");
        TableHandle master(*db, Table::Master);
        master.setFilter(filter);
        master.setFiltered(true);
        if (rows < 0) {
            QVERIFY_THROWS_EXCEPTION(KivroError, master.open());
            QCOMPARE(count("SELECT count(*) FROM \"Master\""), 2);
        } else {
            master.open();
            QCOMPARE(master.rowCount(), rows);
        }
    }

    void editPostsOnlyWrittenFields() {
        const quint16 index = addRow("dev");
        TableHandle a(*db, Table::Master), b(*db, Table::Master);
        OpenByIndex(a, index);
        OpenByIndex(b, index);
        a.edit();
        a.setField("Checked", true);
        a.post();
        b.edit();
        b.setField("Status", 0);
        b.post();
        TableHandle c(*db, Table::Master);
        OpenByIndex(c, index);
        QCOMPARE(c.asBool("Checked"), true);
        QCOMPARE(c.asInt("Status"), 0);
    }

    void statusFromReply_data() {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<int>("status");
        QTest::newRow("ON") << "ON" << 0;
        QTest::newRow("OFF") << "OFF" << 1;
        QTest::newRow("CYCLE") << "CYCLE" << 2;
        QTest::newRow("BUSY") << "BUSY" << 5;
        QTest::newRow("lower case") << "on" << 3;
        QTest::newRow("CR LF tail") << "ON\r\n" << 3;
        QTest::newRow("leading blank") << " ON" << 3;
        QTest::newRow("empty") << "" << 3;
        QTest::newRow("garbage") << "XYZZY" << 3;
    }
    void statusFromReply() {
        QFETCH(QString, reply);
        QFETCH(int, status);
        QCOMPARE(int(StatusFromReply(reply)), status);
    }

    void taskNames() {
        const QStringList expected{"Power On", "Power Off", "Reboot", "Pulse", "Cycle"};
        for (int code = 0; code < expected.size(); ++code)
            QCOMPARE(TaskName(code), expected.at(code));
        QCOMPARE(TaskName(5), QString());
        QCOMPARE(TaskName(-1), QString());
    }

    void nameInUseCountsLetterCaseAndGroups() {
        addRow("Rack", true);
        TableHandle master(*db, Table::Master);
        QVERIFY(NameInUse(master, "Rack"));
        QVERIFY(!master.isOpen());
        QVERIFY(!NameInUse(master, "rack"));
        TableHandle empty(*db, Table::Timer);
        db->connection().exec("DELETE FROM \"Master\"");
        QVERIFY(!NameInUse(master, "Rack"));
    }

    void setStatusOnMissingRowChangesNothing() {
        const quint16 index = addRow("dev");
        TableHandle master(*db, Table::Master);
        SetStatus(master, quint16(index + 7), 0);
        QVERIFY(!master.isOpen());
        QCOMPARE(count("SELECT count(*) FROM \"Master\""), 1);
        SetStatus(master, index, 5);
        OpenByIndex(master, index);
        QCOMPARE(master.asInt("Status"), 5);
        SetCurrentStatus(master, 4);
        QVERIFY(master.isOpen());
        QCOMPARE(count(QString("SELECT \"Status\" FROM \"Master\" WHERE \"Index\"=%1").arg(index)), 4);
    }

    void openByIndexOnGroupSeesEveryMembership() {
        const quint16 dev = addRow("dev");
        const quint16 other = addRow("other");
        const quint16 g1 = addRow("g1", true), g2 = addRow("g2", true);
        addMembership(g1, dev);
        addMembership(g2, dev);
        addMembership(g2, other);
        TableHandle groups(*db, Table::Group);
        OpenByIndex(groups, dev);
        QCOMPARE(groups.rowCount(), 2);
        OpenByGroupIndex(groups, g2);
        QCOMPARE(groups.rowCount(), 2);
        OpenByIndex(groups, 999);
        QVERIFY(groups.isOpen());
        QVERIFY(groups.isEmpty());
        CloseFiltered(groups);
        QVERIFY(groups.filter().isEmpty());
        QVERIFY(!groups.filtered());
    }

    void indexOfAReferencedRowIsNeverHandedOutAgain() {
        const quint16 a = addRow("a");
        const quint16 b = addRow("b");
        addMembership(quint16(b + 5), b); // a group row that names b (and a higher value) in Group
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, b);
        master.deleteRow();
        const quint16 c = addRow("c");
        QVERIFY(c != b);
        QVERIFY(c > b + 5);
        QVERIFY(c != a);
        // Timer rows count too.
        TableHandle timers(*db, Table::Timer);
        timers.open();
        timers.append();
        timers.setField("Index", c + 10);
        timers.post();
        QVERIFY(addRow("d") > c + 10);
    }

    // A command still queued for a removed row must not reach the row that comes after it.
    void keyIsNeverHandedOutAgain_data() {
        QTest::addColumn<int>("table");
        QTest::addColumn<QString>("removal");
        for (Table table : {Table::Master, Table::Timer}) {
            const char* name = table == Table::Master ? "Index" : "TimerIndex";
            for (const char* removal : {"delete last", "empty table", "delete last, reopen"})
                QTest::addRow("%s, %s", name, removal) << int(table) << QString(removal);
        }
    }
    void keyIsNeverHandedOutAgain() {
        QFETCH(int, table);
        QFETCH(QString, removal);
        const auto which = Table(table);
        appendKey(which);
        const int last = appendKey(which);
        TableHandle handle(*db, which);
        handle.open();
        if (removal == "empty table") {
            handle.emptyTable();
        } else {
            QVERIFY(handle.locate(which == Table::Timer ? "TimerIndex" : "Index", last));
            handle.deleteRow();
        }
        if (removal.endsWith("reopen")) {
            db.reset();
            db = std::make_unique<Database>(folder());
        }
        QCOMPARE(appendKey(which), last + 1);
    }

    void indexStaysWithin16BitsAndFullTableIsRefused() {
        {
            Database::Transaction transaction(*db);
            QSqlQuery insert(db->connection());
            insert.prepare("INSERT INTO \"Master\" (\"Index\", \"Name\") VALUES (?, ?)");
            for (int i = 2; i <= MaxIndex; ++i) {
                insert.addBindValue(i);
                insert.addBindValue(QString::number(i));
                QVERIFY(insert.exec());
            }
            transaction.commit();
        }
        // The top is taken: the gap at 1 is used.
        QCOMPARE(addRow("gap"), quint16(1));
        QVERIFY_THROWS_EXCEPTION(KivroError, addRow("one too many"));
        QCOMPARE(count("SELECT count(*) FROM \"Master\""), MaxIndex);
        QCOMPARE(count("SELECT max(\"Index\") FROM \"Master\""), MaxIndex);
    }

    // Once every value has been handed out, a value that only a waiting timer command still names is not
    // handed out again, one at a time or in bulk (an import): that command must not reach a new device.
    void valueOfAWaitingCommandIsNotHandedOut_data() {
        QTest::addColumn<bool>("bulk");
        QTest::newRow("one") << false;
        QTest::newRow("bulk") << true;
    }
    void valueOfAWaitingCommandIsNotHandedOut() {
        QFETCH(bool, bulk);
        {
            Database::Transaction transaction(*db);
            QSqlQuery insert(db->connection());
            insert.prepare("INSERT INTO \"Master\" (\"Index\", \"Name\") VALUES (?, ?)");
            for (int i = 1; i <= MaxIndex; ++i) {
                if (i == 5 || i == 9)
                    continue;
                insert.addBindValue(i);
                insert.addBindValue(QString::number(i));
                QVERIFY(insert.exec());
            }
            QVERIFY(QSqlQuery(db->connection())
                        .exec("INSERT INTO \"Pending\" (\"Index\", \"Action\", \"Source\", \"Due\") "
                              "VALUES (5, 0, 'timer', 0)"));
            transaction.commit();
        }
        Database::Transaction transaction(*db);
        if (bulk)
            QCOMPARE(db->allocateKeys(Table::Master, 2), QList<int>{9});
        else
            QCOMPARE(db->allocateKey(Table::Master), 9);
    }

    void timerIndexStaysWithin16Bits() {
        QSqlQuery(db->connection())
            .exec("INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\") VALUES (65535, 1)");
        TableHandle timers(*db, Table::Timer);
        timers.open();
        timers.append();
        timers.setField("Index", 1);
        timers.setField("TimeOfDay", QTime(18, 30));
        timers.setField("Date", QDate(2026, 12, 24));
        timers.post();
        QCOMPARE(timers.asInt("TimerIndex"), 1);
        OpenByTimerIndex(timers, 1);
        QCOMPARE(timers.field("TimeOfDay").toTime(), QTime(18, 30));
        QCOMPARE(timers.field("Date").toDate(), QDate(2026, 12, 24));
    }

    void passwordIsProtectedAtRest() {
        const QString secret = "Zq7xW3pLk9";
        const quint16 index = addRow("dev", false, secret);
        const quint16 none = addRow("none");
        db.reset(); // closes the file, so its bytes and the journal's are all on disk
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, index);
        QCOMPARE(master.asString("Password"), secret);
        OpenByIndex(master, none);
        QCOMPARE(master.asString("Password"), QString());

        const QDir dir(home->path());
        for (const QString& name : dir.entryList(QDir::Files)) {
            if (!name.startsWith("KivroCC.sqlite"))
                continue;
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            QVERIFY2(!bytes.contains(secret.toUtf8()), qPrintable(name));
            QVERIFY2(!bytes.contains(secret.toUtf8().toHex()), qPrintable(name));
        }
        const QFileInfo key(DataFolder::single(home->path()).keyPath());
        QVERIFY(key.exists());
        QCOMPARE(key.permissions() &
                     (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
    }

    // Key and database may sit in different folders, so a backup of one without the other is easy.
    void keyFileThatDoesNotBelongIsRefusedUntouched_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("namesDatabase");
        QTest::newRow("missing") << "missing" << true;
        QTest::newRow("another key") << "another key" << true;
        QTest::newRow("damaged") << "damaged" << false;
    }
    void keyFileThatDoesNotBelongIsRefusedUntouched() {
        QFETCH(QString, change);
        QFETCH(bool, namesDatabase);
        addRow("dev", false, "pw");
        db.reset();
        const QString keyPath = folder().keyPath();
        QFile::remove(keyPath);
        if (change == "another key")
            QVERIFY(PasswordVault::createKeyFile(keyPath));
        if (change == "damaged") {
            QFile key(keyPath);
            QVERIFY(key.open(QIODevice::WriteOnly));
            key.write("half a key");
        }
        const QByteArray keyBefore = bytesOf(keyPath);
        const QByteArray databaseBefore = bytesOf(folder().databasePath());
        try {
            Database refused(folder());
            QFAIL("the database opened");
        } catch (const KivroError& error) {
            QVERIFY2(error.message().contains(keyPath), qPrintable(error.message()));
            if (namesDatabase)
                QVERIFY2(error.message().contains(test::storeName(home->path())),
                         qPrintable(error.message()));
        }
        QCOMPARE(bytesOf(keyPath), keyBefore);
        QCOMPARE(bytesOf(folder().databasePath()), databaseBefore);
    }

    void operatorDecidesAboutAKeyThatDoesNotBelong_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("goOn");
        for (const char* change : {"missing", "another key"}) {
            QTest::addRow("%s, stop", change) << QString(change) << false;
            QTest::addRow("%s, go on", change) << QString(change) << true;
        }
    }
    void operatorDecidesAboutAKeyThatDoesNotBelong() {
        QFETCH(QString, change);
        QFETCH(bool, goOn);
        const quint16 index = addRow("dev", false, "pw");
        db.reset();
        const QString keyPath = folder().keyPath();
        QFile::remove(keyPath);
        if (change == "another key")
            QVERIFY(PasswordVault::createKeyFile(keyPath));
        const QByteArray keyBefore = bytesOf(keyPath);
        const QByteArray databaseBefore = bytesOf(folder().databasePath());

        test::RecordingDialogs dialogs;
        dialogs.nextAnswer = goOn;
        db = openDatabase(folder(), dialogs);
        if (test::onServer()) {
            // A team's fleet keeps its key: the operator is told where it comes from, and nothing is asked.
            QVERIFY(!db);
            QVERIFY(dialogs.asked.isEmpty());
            QCOMPARE(dialogs.shown.size(), 1);
            QVERIFY(dialogs.shown.first().text.contains(keyPath));
            QCOMPARE(bytesOf(keyPath), keyBefore);
            return;
        }
        QCOMPARE(dialogs.asked.size(), 1);
        QVERIFY(dialogs.asked.first().text.contains(keyPath));
        QVERIFY(dialogs.asked.first().text.contains(test::storeName(home->path())));
        QVERIFY(dialogs.shown.isEmpty());
        if (!goOn) {
            QVERIFY(!db);
            QCOMPARE(bytesOf(keyPath), keyBefore);
            QCOMPARE(bytesOf(folder().databasePath()), databaseBefore);
            return;
        }
        QVERIFY(db);
        if (change == "another key")
            QCOMPARE(bytesOf(keyPath), keyBefore); // no new key written over the one there
        QVERIFY(QFile::exists(keyPath));
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, index);
        QCOMPARE(master.asString("Password"), QString());
        master.edit();
        master.setField("Password", "again");
        master.post();

        // The choice is remembered: the next start asks nothing and reads the password entered again.
        db.reset();
        dialogs.asked.clear();
        db = openDatabase(folder(), dialogs);
        QVERIFY(db);
        QVERIFY(dialogs.asked.isEmpty());
        TableHandle reopened(*db, Table::Master);
        OpenByIndex(reopened, index);
        QCOMPARE(reopened.asString("Password"), QString("again"));
    }

    void lostKeyWithNoPasswordStoredIsReplacedQuietly() {
        const quint16 index = addRow("dev");
        db.reset();
        QFile::remove(folder().keyPath());
        test::RecordingDialogs dialogs;
        db = openDatabase(folder(), dialogs);
        if (test::onServer()) {
            // The team's key check stands even before a password is stored: another key would lock out
            // every operator who holds the team's once passwords are stored.
            QVERIFY(!db);
            QVERIFY(!QFile::exists(folder().keyPath()));
            return;
        }
        QVERIFY(db);
        QVERIFY(dialogs.asked.isEmpty() && dialogs.shown.isEmpty());
        QVERIFY(QFile::exists(folder().keyPath()));
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, index);
        QCOMPARE(master.asString("Name"), QString("dev"));
    }

    void keyFileOthersCanReadIsMadePrivateWithAWarning() {
        addRow("dev", false, "pw");
        db.reset();
        const QString keyPath = folder().keyPath();
        QVERIFY(QFile::setPermissions(keyPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                                   QFile::ReadOther));
        test::RecordingDialogs dialogs;
        db = openDatabase(folder(), dialogs);
        QVERIFY(db);
        QCOMPARE(dialogs.shown.size(), 1);
        QCOMPARE(dialogs.shown.first().icon, Dialogs::Icon::Warning);
        QVERIFY(dialogs.shown.first().text.contains(keyPath));
        QCOMPARE(QFileInfo(keyPath).permissions() &
                     (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        TableHandle master(*db, Table::Master);
        master.open();
        QCOMPARE(master.asString("Password"), QString("pw"));
    }

    // A file from before devices could be protected opens with every device unprotected, and can be
    // marked from then on.
    void fileFromBeforeProtectedGetsTheField() {
        KIVRO_SQLITE_FILE_ONLY();
        const quint16 dev = addRow("dev");
        db.reset();
        rawSql(folder().databasePath(),
               {"ALTER TABLE \"Master\" DROP COLUMN \"Protected\"", "PRAGMA user_version = 5"});
        db = std::make_unique<Database>(folder());
        QVERIFY(!safety::IsProtected(*db, dev));
        safety::SetProtected(*db, dev, true);
        QVERIFY(safety::IsProtected(*db, dev));
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, dev);
        QCOMPARE(master.asBool("Protected"), true);
    }

    // A file the console cannot read as its own is refused before anything is written to it.
    void unusableDatabaseIsRefusedAndLeftAlone_data() {
        QTest::addColumn<QStringList>("change"); // SQL run on the file; "garbage": not a database at all
        QTest::addColumn<QString>("named");      // what the message must name besides the file
        QTest::newRow("not a database") << QStringList{"garbage"} << QString();
        QTest::newRow("newer version") << QStringList{"PRAGMA user_version = 99"} << "newer";
        QTest::newRow("no field Name") << QStringList{"DROP INDEX IF EXISTS \"MasterByName\"",
                                                      "ALTER TABLE \"Master\" DROP COLUMN \"Name\""}
                                       << "Name";
        QTest::newRow("no field Checked")
            << QStringList{"ALTER TABLE \"Master\" DROP COLUMN \"Checked\""} << "Checked";
        QTest::newRow("no field Date") << QStringList{"DROP INDEX IF EXISTS \"TimerByDate\"",
                                                      "ALTER TABLE \"Timer\" DROP COLUMN \"Date\""}
                                       << "Date";
        QTest::newRow("no table Group") << QStringList{"DROP TABLE \"Group\""} << "Group";
        QTest::newRow("History without Outcome")
            << QStringList{"DROP INDEX \"HistoryByOutcome\"",
                           "ALTER TABLE \"History\" DROP COLUMN \"Outcome\""}
            << "Outcome";
        QTest::newRow("History without Reply")
            << QStringList{"ALTER TABLE \"History\" DROP COLUMN \"Reply\""} << "Reply";
        QTest::newRow("no table History") << QStringList{"DROP TABLE \"History\""} << "History";
        QTest::newRow("Master without Protected")
            << QStringList{"ALTER TABLE \"Master\" DROP COLUMN \"Protected\""} << "Protected";
        QTest::newRow("no table Pending") << QStringList{"DROP TABLE \"Pending\""} << "Pending";
        QTest::newRow("no field Started")
            << QStringList{"ALTER TABLE \"Pending\" DROP COLUMN \"Started\""} << "Started";
        QTest::newRow("another program's database") << QStringList{"DROP TABLE \"Master\"",
                                                                   "DROP TABLE \"Group\"",
                                                                   "DROP TABLE \"Timer\"",
                                                                   "DROP TABLE \"StoreInfo\"",
                                                                   "PRAGMA user_version = 0",
                                                                   "PRAGMA journal_mode = DELETE",
                                                                   "CREATE TABLE \"Notes\" (\"Text\")"}
                                                    << "Master";
    }
    void unusableDatabaseIsRefusedAndLeftAlone() {
        QFETCH(QStringList, change);
        QFETCH(QString, named);
        if (test::onServer() && (change == QStringList{"garbage"} || change.join(' ').contains("PRAGMA")))
            QSKIP("about the SQLite file itself");
        addRow("dev");
        db.reset();
        const QString path = test::onServer() ? test::storeName(home->path()) : folder().databasePath();
        if (change == QStringList{"garbage"}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(4096, '\xfa'));
        } else {
            rawSql(path, change);
        }
        QFile::remove(folder().keyPath());
        const QByteArray before = bytesOf(path);
        try {
            Database refused(folder());
            QFAIL("the database opened");
        } catch (const KivroError& error) {
            QVERIFY2(error.message().contains(path), qPrintable(error.message()));
            QVERIFY2(error.message().contains(named), qPrintable(error.message()));
        }
        if (!test::onServer())
            QCOMPARE(bytesOf(path), before);
        QVERIFY(!QFile::exists(folder().keyPath()));
    }

    // SQLite reads an unknown double-quoted name as text: a column gone while the console runs must
    // be an error naming the file, never its own name read as the value of every row.
    void columnGoneWhileOpenIsAnErrorNotText() {
        addRow("dev");
        rawSql(folder().databasePath(),
               {"DROP INDEX IF EXISTS \"MasterByName\"", "ALTER TABLE \"Master\" DROP COLUMN \"Name\""});
        TableHandle master(*db, Table::Master);
        try {
            master.open();
            QFAIL(qPrintable("read Name as " + master.asString("Name")));
        } catch (const KivroError& error) {
            QVERIFY2(error.message().contains(test::storeName(home->path())), qPrintable(error.message()));
        }
    }

    // A file of the version before Pending: its History keeps every row and gains an empty Note, and the
    // table of pending commands comes into being.
    void fileWithoutPendingCommandsIsUpgraded() {
        KIVRO_SQLITE_FILE_ONLY();
        addRow("dev");
        db.reset();
        const QString path = folder().databasePath();
        rawSql(
            path,
            {"DROP TABLE \"Pending\"", "DROP TABLE \"Fired\"", "ALTER TABLE \"History\" DROP COLUMN \"Note\"",
             "ALTER TABLE \"History\" DROP COLUMN \"Role\"", "ALTER TABLE \"History\" DROP COLUMN \"Host\"",
             "ALTER TABLE \"History\" DROP COLUMN \"Count\"", "ALTER TABLE \"History\" DROP COLUMN \"First\"",
             "INSERT INTO \"History\" (\"Time\", \"Index\", \"Action\", \"Source\", \"Process\", "
             "\"Outcome\") VALUES (1, 1, 'on', 'timer', 'console', 'answered')",
             "PRAGMA user_version = 4"});
        db = std::make_unique<Database>(folder());
        QCOMPARE(count("PRAGMA user_version"), 10);
        QCOMPARE(count("SELECT count(*) FROM \"Fired\""), 0);
        QCOMPARE(count("SELECT count(*) FROM \"History\" WHERE \"Note\" = '' AND \"Role\" = '' AND "
                       "\"Host\" = '' AND \"Outcome\" = 'answered' AND \"Count\" = 1 AND \"First\" IS NULL"),
                 1);
        QCOMPARE(count("SELECT count(*) FROM \"Pending\""), 0);
        QCOMPARE(count("SELECT count(*) FROM \"Master\""), 1);
    }

    // A store of the version before runs of re-queries were kept as one row, on either engine: its rows
    // gain a count of one, and a re-query that repeats the newest of them is counted into it, its first
    // time the old row's.
    void historyFromBeforeRunsIsUpgraded() {
        const quint16 dev = addRow("dev");
        HistoryEntry entry;
        entry.time = 1000;
        entry.index = dev;
        entry.name = "dev";
        entry.action = ActionQuery;
        entry.source = CommandSource::Requery;
        entry.status = StatusCycle;
        entry.reply = "CYCLE";
        WriteHistory(*db, entry);
        db.reset();
        rawSql({},
               {"ALTER TABLE \"History\" DROP COLUMN \"Count\"",
                "ALTER TABLE \"History\" DROP COLUMN \"First\"",
                test::onServer() ? "UPDATE \"StoreInfo\" SET \"Value\" = '8' WHERE \"Name\" = 'SchemaVersion'"
                                 : "PRAGMA user_version = 8"});
        db = std::make_unique<Database>(folder());
        QCOMPARE(count("SELECT count(*) FROM \"History\" WHERE \"Count\" = 1 AND \"First\" IS NULL"), 1);
        entry.time = 1600;
        WriteHistory(*db, entry);
        QSqlQuery rows(db->connection());
        QVERIFY(rows.exec("SELECT \"Count\", \"First\", \"Time\" FROM \"History\""));
        QVERIFY(rows.next());
        QCOMPARE(rows.value(0).toInt(), 2);
        QCOMPARE(rows.value(1).toLongLong(), 1000);
        QCOMPARE(rows.value(2).toLongLong(), 1600);
        QVERIFY(!rows.next());
        db.reset();
        db = std::make_unique<Database>(folder()); // opens as current, nothing left to upgrade
    }

    void tablesMadeOutsideTheConsoleAreTakenOver() {
        KIVRO_SQLITE_FILE_ONLY();
        db.reset();
        QFile::remove(folder().databasePath());
        rawSql(folder().databasePath(),
               {"CREATE TABLE master (\"index\" INTEGER PRIMARY KEY, name TEXT, ipaddress TEXT, port TEXT, "
                "password BLOB, \"group\" INTEGER NOT NULL DEFAULT 0, checked INTEGER NOT NULL DEFAULT 0, "
                "timer INTEGER NOT NULL DEFAULT 0, status INTEGER NOT NULL DEFAULT 3)",
                "CREATE TABLE \"group\" (groupindex INTEGER, \"index\" INTEGER)",
                "CREATE TABLE timer (timerindex INTEGER PRIMARY KEY, \"index\" INTEGER, task INTEGER, every "
                "INTEGER, count INTEGER, timeofday INTEGER, dayofweek INTEGER, month INTEGER, date TEXT)"});
        db = std::make_unique<Database>(folder());
        QCOMPARE(addRow("dev", false, "pw"), quint16(1));
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, 1);
        QCOMPARE(master.asString("Password"), QString("pw"));
    }

    // A server that is not there at start is named with libpq's reason, and is not a damaged database; a
    // driver the settings misname opens nothing at all (no empty SQLite file beside the team's fleet).
    void storeSettingsThatCannotBeUsedAreNamed_data() {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("named");
        QTest::newRow("server down") << "postgresql"
                                     << "Cannot reach the database server of the PostgreSQL "
                                        "service kivro_nowhere: ";
        QTest::newRow("unknown driver") << "mysql"
                                        << "names the store driver \"mysql\"";
    }
    void storeSettingsThatCannotBeUsedAreNamed() {
        QFETCH(QString, driver);
        QFETCH(QString, named);
        db.reset();
        QTemporaryDir elsewhere;
        QFile services(elsewhere.filePath("pg_service.conf"));
        QVERIFY(services.open(QIODevice::WriteOnly));
        services.write(QString("[kivro_nowhere]\nhost=%1/gone\nuser=kivro\ndbname=kivro\n")
                           .arg(elsewhere.path())
                           .toUtf8());
        services.close();
        const QByteArray before = qgetenv("PGSERVICEFILE");
        qputenv("PGSERVICEFILE", QFile::encodeName(services.fileName()));
        QTemporaryDir folder;
        {
            QSettings settings(QDir(folder.path()).filePath("KivroCC"), QSettings::IniFormat);
            settings.setValue("Store/Driver", driver);
            settings.setValue("Store/Service", "kivro_nowhere");
        }
        QString message;
        bool unreachable = false;
        try {
            Database refused(DataFolder::single(folder.path()));
        } catch (const StoreFault& fault) {
            message = fault.message();
            unreachable = fault.kind() == StoreFault::Kind::Unreachable;
        } catch (const KivroError& error) {
            message = error.message();
        }
        qputenv("PGSERVICEFILE", before);
        QVERIFY2(message.contains(named), qPrintable(message));
        QVERIFY2(!message.contains("damaged") && !message.contains("cannot be used"), qPrintable(message));
        QCOMPARE(unreachable, driver == "postgresql");
        if (unreachable)
            QVERIFY2(message.contains("No such file or directory") || message.contains("connection"),
                     qPrintable(message));
        QVERIFY(!QFile::exists(QDir(folder.path()).filePath("KivroCC.sqlite")));
    }

    void emptyTableKeepsTheTable() {
        addRow("a");
        TableHandle master(*db, "Master.db");
        master.setFilter("Index=1");
        master.setFiltered(true);
        master.emptyTable();
        master.open();
        QVERIFY(master.isEmpty());
        QCOMPARE(count("SELECT count(*) FROM \"Master\""), 0);
    }

    void locateAndDelete() {
        addRow("a");
        addRow("b");
        addRow("c");
        TableHandle master(*db, Table::Master);
        master.open();
        QVERIFY(master.locate("name", "b"));
        master.deleteRow();
        QCOMPARE(master.asString("Name"), QString("c"));
        QVERIFY(!master.locate("Name", "zzz"));
        QCOMPARE(master.asString("Name"), QString("c"));
        QCOMPARE(master.rowCount(), 2);
    }

    // A handle costs what it reads: one row for one row, nothing for a filter change, a batch by keys.
    void handleReadsOnlyTheRowsAskedFor() {
        QList<quint16> rows;
        for (int i = 0; i < 200; ++i)
            rows << addRow(QString("dev %1").arg(i));
        TableHandle master(*db, Table::Master);
        auto readBy = [this](const std::function<void()>& step) {
            const qint64 before = db->rowsRead();
            step();
            return db->rowsRead() - before;
        };

        QCOMPARE(readBy([&] { master.open(); }), 200);
        // Changing the filter of an open handle, and lifting it before closing, reads nothing.
        QCOMPARE(readBy([&] {
                     master.setFilter("Index=" + QString::number(rows.at(5)));
                     master.setFiltered(true);
                 }),
                 0);
        QCOMPARE(readBy([&] { QCOMPARE(master.asString("Name"), QString("dev 5")); }), 1);
        QCOMPARE(readBy([&] { CloseFiltered(master); }), 0);
        QCOMPARE(readBy([&] { OpenByIndex(master, rows.at(17)); }), 1);
        QCOMPARE(master.asString("Name"), QString("dev 17"));
        QCOMPARE(readBy([&] { SetStatus(master, rows.at(17), 0); }), 1);
        QCOMPARE(readBy([&] { QVERIFY(NameInUse(master, "dev 150")); }), 1);
        QCOMPARE(readBy([&] { QVERIFY(!NameInUse(master, "DEV 150")); }), 0);

        // A batch by keys: the rows asked for, in table order, each found by a map lookup.
        QCOMPARE(readBy([&] { master.openKeys({rows.at(9), rows.at(3), 9999, rows.at(9)}); }), 2);
        QCOMPARE(master.asString("Name"), QString("dev 3"));
        QVERIFY(master.locate("Index", rows.at(9)));
        QCOMPARE(master.asString("Name"), QString("dev 9"));
        QVERIFY(!master.locate("Index", 9999));
        QCOMPARE(master.asString("Name"), QString("dev 9"));
        master.close();

        QCOMPARE(readBy([&] { master.openForAppend(); }), 0);
        master.append();
        master.setField("Name", "new");
        master.post();
        QCOMPARE(master.asString("Name"), QString("new"));
        master.close();

        master.writeKeys("Checked", true, {rows.at(1), rows.at(2)});
        QCOMPARE(count("SELECT count(*) FROM \"Master\" WHERE \"Checked\" = TRUE"), 2);
    }

    // A batch by keys gives the rows asked for, in table order, whether it looks each key up or (for a
    // batch that covers most of the table) passes over the table once; and a handle opened on a few
    // fields reads, edits and posts those, refuses the others, and reads whole rows again once reopened.
    void batchOfKeysOnChosenFields_data() {
        QTest::addColumn<int>("asked");
        QTest::addColumn<int>("read");
        QTest::newRow("a few, looked up") << 4 << 4;
        QTest::newRow("most of the table, one pass") << 1500 << 2000;
    }
    void batchOfKeysOnChosenFields() {
        QFETCH(int, asked);
        QFETCH(int, read);
        QList<quint16> rows;
        {
            Database::Transaction transaction(*db);
            for (int i = 0; i < 2000; ++i)
                rows << addRow(QString("dev %1").arg(i), false, "pw");
            transaction.commit();
        }
        // The last rows, from the end backwards; a key that is gone, and one asked for twice.
        QList<quint16> keys;
        for (int i = 1999; keys.size() < asked; --i)
            keys << rows.at(i);
        keys << 65000 << keys.first();
        TableHandle master(*db, Table::Master);
        const qint64 before = db->rowsRead();
        master.openKeys(keys, {"Name", "Checked"});
        QCOMPARE(db->rowsRead() - before, read);
        QCOMPARE(master.rowCount(), asked);
        master.first();
        QCOMPARE(master.asInt("Index"), int(rows.at(2000 - asked)));
        QVERIFY(master.locate("Index", rows.at(1999)));
        QCOMPARE(master.asString("Name"), QString("dev 1999"));
        QVERIFY(!master.locate("Index", 65000));
        QVERIFY_THROWS_EXCEPTION(KivroError, master.field("Password"));
        QVERIFY_THROWS_EXCEPTION(KivroError, master.field("IPAddress"));

        master.edit();
        master.setField("Checked", true);
        master.post();
        QVERIFY(master.asBool("Checked"));
        master.close();

        OpenByIndex(master, rows.at(1999));
        QVERIFY(master.asBool("Checked"));
        QCOMPARE(master.asString("Password"), QString("pw"));
        QCOMPARE(master.asString("Name"), QString("dev 1999"));
        CloseFiltered(master);
        QCOMPARE(count("SELECT count(*) FROM \"Master\" WHERE \"Checked\" = TRUE"), 1);
    }

    void closedHandleRefusesReads() {
        TableHandle master(*db, Table::Master);
        QVERIFY_THROWS_EXCEPTION(KivroError, master.field("Name"));
        master.open();
        QVERIFY_THROWS_EXCEPTION(KivroError, master.field("NoSuchField"));
        QVERIFY_THROWS_EXCEPTION(KivroError, master.setField("Name", "x"));
    }
};

QTEST_GUILESS_MAIN(TestStore)
#include "test_store.moc"
