#include "CoreSupport.h"
#include "store/ChangeWatcher.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

using namespace kivro;

Q_DECLARE_METATYPE(kivro::StoreChanges)

// The store's one change seam: a watcher on one connection hears what another connection (another
// program, as far as the engine can tell) committed, by kind, and nothing else.
class TestChangeWatcher : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> mine;
    std::unique_ptr<Database> theirs;
    quint16 device = 0;
    quint16 group = 0;

    // The rows the statement wrote; -1 when it failed. A "nothing to report" that comes from a statement
    // that did not run, or wrote no row, shows nothing about the watcher.
    static int run(Database& db, const QString& sql) {
        QSqlQuery query(db.connection());
        if (!query.exec(sql)) {
            qWarning("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
            return -1;
        }
        return query.numRowsAffected();
    }
    // What one look reports, or nothing.
    static StoreChanges lookOnce(ChangeWatcher& watcher) {
        QSignalSpy spy(&watcher, &ChangeWatcher::changed);
        watcher.look();
        return spy.isEmpty() ? StoreChanges() : spy.first().first().value<StoreChanges>();
    }

private slots:
    void init() {
        home = std::make_unique<test::TempHome>();
        mine = std::make_unique<Database>(DataFolder::single(home->path()));
        theirs = std::make_unique<Database>(DataFolder::single(home->path()));
        device = test::addDevice(*theirs, "rack1", 9);
        group = test::addGroup(*theirs, "lab", {device});
    }
    void cleanup() {
        theirs.reset();
        mine.reset();
        home.reset();
    }

    void reportsWhatAnotherConnectionChanged_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("changes");
        const int devices = int(StoreChange::Devices);
        QTest::newRow("device added")
            << "INSERT INTO \"Master\" (\"Index\", \"Name\") VALUES (100, 'rack2')" << devices;
        QTest::newRow("device renamed")
            << "UPDATE \"Master\" SET \"Name\" = 'rack9' WHERE \"Name\" = 'rack1'" << devices;
        QTest::newRow("device ticked")
            << "UPDATE \"Master\" SET \"Checked\" = TRUE WHERE \"Name\" = 'rack1'" << devices;
        QTest::newRow("device deleted") << "DELETE FROM \"Master\" WHERE \"Name\" = 'rack1'" << devices;
        QTest::newRow("status") << "UPDATE \"Master\" SET \"Status\" = 0 WHERE \"Name\" = 'rack1'"
                                << int(StoreChange::Statuses);
        QTest::newRow("status and port") << "UPDATE \"Master\" SET \"Status\" = 1, \"Port\" = '80'"
                                         << int(StoreChange::Statuses | StoreChange::Devices);
        QTest::newRow("membership") << "DELETE FROM \"Group\"" << int(StoreChange::Groups);
        QTest::newRow("timer")
            << "INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\", \"Task\", \"Every\") VALUES (1, 1, 0, 0)"
            << int(StoreChange::Timers);
        // Written, but to the same values: nothing to follow.
        QTest::newRow("same status") << "UPDATE \"Master\" SET \"Status\" = 3" << 0;
        QTest::newRow("same name") << "UPDATE \"Master\" SET \"Name\" = \"Name\"" << 0;
        // History is not a view of the fleet; its window looks for new rows itself.
        QTest::newRow("history")
            << "INSERT INTO \"History\" (\"Time\", \"Index\", \"Action\", \"Source\", "
               "\"Process\", \"Outcome\") VALUES (1, 1, 'on', 'cli', 'kivroctl', 'answered')"
            << 0;
    }
    void reportsWhatAnotherConnectionChanged() {
        QFETCH(QString, sql);
        QFETCH(int, changes);
        ChangeWatcher watcher(*mine);
        QCOMPARE(lookOnce(watcher), StoreChanges());
        QVERIFY(run(*theirs, sql) > 0);
        QCOMPARE(int(lookOnce(watcher)), changes);
        QCOMPARE(lookOnce(watcher), StoreChanges());
    }

    // The program's own writes are its own to follow; the watcher looks on its own about twice a second.
    void ownWritesAreNotReportedAndItLooksByItself() {
        ChangeWatcher watcher(*mine);
        QVERIFY(run(*mine, "UPDATE \"Master\" SET \"Status\" = 0") > 0);
        QCOMPARE(lookOnce(watcher), StoreChanges());
        QSignalSpy heard(&watcher, &ChangeWatcher::changed);
        QVERIFY(run(*theirs, "INSERT INTO \"Master\" (\"Index\", \"Name\") VALUES (100, 'rack2')") > 0);
        QVERIFY(heard.wait(5000));
    }

    // A pass over many rows counts once per changed row at most, and one look reports it once.
    void manyRowsInOneCommitAreOneReport() {
        ChangeWatcher watcher(*mine);
        {
            Database::Transaction transaction(*theirs);
            for (int i = 0; i < 500; ++i)
                test::addDevice(*theirs, QString("bulk %1").arg(i), 9);
            transaction.commit();
        }
        QSignalSpy heard(&watcher, &ChangeWatcher::changed);
        watcher.look();
        QCOMPARE(heard.count(), 1);
    }
};

QTEST_MAIN(TestChangeWatcher)
#include "test_change_watcher.moc"
