#include "TestSupport.h"
#include "platform/Errors.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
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

    void passwordFromAnotherKeyReadsEmpty() {
        const quint16 index = addRow("dev", false, "pw");
        db.reset();
        QFile::remove(DataFolder::single(home->path()).keyPath());
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, index);
        QCOMPARE(master.asString("Password"), QString());
        QCOMPARE(master.asString("Name"), QString("dev"));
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
        QCOMPARE(count("SELECT count(*) FROM \"Master\" WHERE \"Checked\" = 1"), 2);
    }

    void closedHandleRefusesReads() {
        TableHandle master(*db, Table::Master);
        QVERIFY_THROWS_EXCEPTION(KivroError, master.field("Name"));
        master.open();
        QVERIFY_THROWS_EXCEPTION(KivroError, master.field("NoSuchField"));
        QVERIFY_THROWS_EXCEPTION(KivroError, master.setField("Name", "x"));
    }
};

QTEST_MAIN(TestStore)
#include "test_store.moc"
