#include "Console.h"
#include "CtlSupport.h"
#include "DeviceSimulator.h"
#include "OpenDatabase.h"
#include "TestSupport.h"
#include "command/CommandProcessor.h"
#include "platform/Clock.h"
#include "store/Database.h"
#include "store/Kivro.h"
#include "store/Lookup.h"
#include "store/PasswordVault.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

using namespace kivro;

// Who may make a fleet and change its key, with the real kivroctl on data folders of the test's own: on
// a server, several operators (each a data folder with its own copy of the key file) share one fleet.
class TestFleetKey : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<sim::DeviceSimulator> devices;
    quint16 rackPort = 0;
    quint16 sparePort = 0;

    static QByteArray bytesOf(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // What the store holds as its key check, read as an outside tool would.
    static QByteArray keyCheck(const QString& homePath) {
        QByteArray value;
        {
            QSqlDatabase db = test::rawConnection(homePath, QStringLiteral("check"));
            QSqlQuery query(db);
            if (query.exec(
                    QStringLiteral("SELECT \"Value\" FROM \"StoreInfo\" WHERE \"Name\" = 'KeyCheck'")) &&
                query.next())
                value = query.value(0).toByteArray();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
        return value;
    }
    static bool runSql(const QString& homePath, const QStringList& statements) {
        bool ok = true;
        {
            QSqlDatabase db = test::rawConnection(homePath, QStringLiteral("sql"));
            for (const QString& sql : statements) {
                QSqlQuery query(db);
                if (!query.exec(sql)) {
                    qWarning("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
                    ok = false;
                }
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("sql"));
        return ok;
    }
    // Both devices answer only to their own password.
    static bool answers(const QString& homePath, const QStringList& names) {
        const test::CtlRun run = test::runCtlAsIs(homePath, QStringList{"query"} + names);
        if (run.exitCode != 0)
            qWarning("query: %s", qPrintable(run.err));
        return run.exitCode == 0;
    }

private slots:
    void init() {
        home = std::make_unique<test::TempHome>();
        devices = std::make_unique<sim::DeviceSimulator>();
        sim::DeviceConfig rack;
        rack.password = "secret";
        rackPort = devices->addDevice(rack);
        sim::DeviceConfig spare;
        spare.password = "other";
        sparePort = devices->addDevice(spare);
        const QString port = QString::number(rackPort);
        QCOMPARE(test::runCtl(home->path(),
                              {"add", "rack", "--address", "127.0.0.1", "--port", port, "--password-stdin"},
                              "secret\n")
                     .exitCode,
                 0);
        QCOMPARE(test::runCtl(home->path(),
                              {"add", "spare", "--address", "127.0.0.1", "--port", QString::number(sparePort),
                               "--password-stdin"},
                              "other\n")
                     .exitCode,
                 0);
    }
    void cleanup() {
        devices.reset();
        home.reset();
    }

    // An operator who was never given the team's key file, or holds another key, changes nothing: kivroctl
    // and the console say where the key comes from and stop, and the others go on with the fleet.
    void operatorWithoutTheTeamsKeyLocksNobodyOut_data() {
        QTest::addColumn<bool>("missing");
        QTest::newRow("no key file") << true;
        QTest::newRow("another key") << false;
    }
    void operatorWithoutTheTeamsKeyLocksNobodyOut() {
        if (!test::onServer())
            QSKIP("a team's fleet on a server");
        QFETCH(bool, missing);
        const test::TempHome newcomer(*home);
        const QString key = newcomer.file("KivroCC.key");
        QVERIFY(QFile::remove(key));
        if (!missing)
            QVERIFY(PasswordVault::createKeyFile(key));
        const QByteArray keyBefore = bytesOf(key);
        const QByteArray check = keyCheck(home->path());
        QVERIFY(!check.isEmpty());

        // The console at start: an operator who would answer yes to a key of their own is not asked.
        test::RecordingDialogs dialogs;
        dialogs.nextAnswer = true;
        const bool opened = openDatabase(DataFolder::single(newcomer.path()), dialogs) != nullptr;
        // The others are not locked out: the check stands, and their passwords still open.
        QCOMPARE(keyCheck(home->path()), check);
        QVERIFY(answers(home->path(), {"rack", "spare"}));
        QVERIFY(!opened);
        QVERIFY(dialogs.asked.isEmpty());
        QCOMPARE(dialogs.shown.size(), 1);
        QVERIFY2(dialogs.shown.first().text.contains(key) &&
                     dialogs.shown.first().text.contains("Ask your team for the fleet's key file"),
                 qPrintable(dialogs.shown.first().text));

        for (const QStringList& verb :
             {QStringList{"list"}, QStringList{"store", "init"},
              QStringList{"add", "lab", "--address", "127.0.0.1", "--port", "9", "--password-stdin"}}) {
            const test::CtlRun run = test::runCtlAsIs(newcomer.path(), verb, "pw\n");
            QCOMPARE(run.exitCode, 1);
            QVERIFY2(run.err.contains("team's fleet") && run.err.contains(key) &&
                         run.err.contains("Ask your team for the fleet's key file"),
                     qPrintable(run.err));
        }
        QCOMPARE(bytesOf(key), keyBefore); // no key made or replaced
        QCOMPARE(keyCheck(home->path()), check);
        QVERIFY(answers(home->path(), {"rack", "spare"}));
    }

    // The key changes only on purpose, with the current key: every password is sealed anew, and the others
    // need the new key file from then on.
    void rekeyNeedsTheCurrentKey() {
        const QString key = home->file("KivroCC.key");
        const QByteArray oldKey = bytesOf(key);
        const QByteArray check = keyCheck(home->path());

        // Without the current key nothing is changed.
        QVERIFY(QFile::rename(key, key + ".mine"));
        QVERIFY(PasswordVault::createKeyFile(key));
        const test::CtlRun refused = test::runCtlAsIs(home->path(), {"store", "rekey"});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(key), qPrintable(refused.err));
        QCOMPARE(keyCheck(home->path()), check);
        QVERIFY(QFile::remove(key));
        QVERIFY(QFile::rename(key + ".mine", key));

        std::unique_ptr<test::TempHome> colleague;
        if (test::onServer())
            colleague = std::make_unique<test::TempHome>(*home);

        const test::CtlRun rekey = test::runCtlAsIs(home->path(), {"store", "rekey"});
        QVERIFY2(rekey.exitCode == 0, qPrintable(rekey.err));
        QVERIFY2(rekey.out.startsWith("sealed 2 device passwords of " + test::storeName(home->path()) +
                                      " with a new key, in " + key + "\n"),
                 qPrintable(rekey.out));
        QVERIFY(bytesOf(key) != oldKey);
        QCOMPARE(bytesOf(key).size(), oldKey.size());
        QVERIFY(keyCheck(home->path()) != check);
        QVERIFY(QDir(home->path()).entryList({"KivroCC.key.*"}, QDir::Files | QDir::Hidden).isEmpty());
        QVERIFY(answers(home->path(), {"rack", "spare"}));

        if (colleague) {
            QVERIFY2(rekey.out.contains("copy " + key + " to the data folder of every operator"),
                     qPrintable(rekey.out));
            const test::CtlRun old = test::runCtlAsIs(colleague->path(), {"query", "rack"});
            QCOMPARE(old.exitCode, 1);
            QVERIFY2(old.err.contains("were sealed with another key"), qPrintable(old.err));
            QVERIFY(QFile::remove(colleague->file("KivroCC.key")));
            QVERIFY(QFile::copy(key, colleague->file("KivroCC.key")));
            QVERIFY(answers(colleague->path(), {"rack", "spare"}));
        }
    }

    // One transaction: a password that cannot be written back leaves every password and the key as they
    // were. A rekey stopped after its commit but before the new key file took the old one's place is
    // finished by the next program that opens the fleet.
    void rekeyIsAllOrNothing() {
        const QString key = home->file("KivroCC.key");
        const QByteArray oldKey = bytesOf(key);
        const QByteArray check = keyCheck(home->path());
        const QStringList refuse =
            test::onServer()
                ? QStringList{"CREATE FUNCTION \"NoSpare\"() RETURNS trigger LANGUAGE plpgsql AS "
                              "$$ BEGIN RAISE EXCEPTION 'not now'; END $$",
                              "CREATE TRIGGER \"NoSpare\" BEFORE UPDATE OF \"Password\" ON \"Master\" FOR "
                              "EACH ROW WHEN "
                              "(NEW.\"Name\" = 'spare') EXECUTE FUNCTION \"NoSpare\"()"}
                : QStringList{"CREATE TRIGGER \"NoSpare\" BEFORE UPDATE OF \"Password\" ON \"Master\" WHEN "
                              "NEW.\"Name\" = "
                              "'spare' BEGIN SELECT RAISE(ABORT, 'not now'); END"};
        QVERIFY(runSql(home->path(), refuse));
        const test::CtlRun failed = test::runCtlAsIs(home->path(), {"store", "rekey"});
        QCOMPARE(failed.exitCode, 1);
        QVERIFY2(failed.err.contains("not now"), qPrintable(failed.err));
        QCOMPARE(bytesOf(key), oldKey);
        QCOMPARE(keyCheck(home->path()), check);
        QVERIFY(answers(home->path(), {"rack", "spare"}));
        QVERIFY(runSql(home->path(),
                       {"DROP TRIGGER \"NoSpare\"" + QString(test::onServer() ? " ON \"Master\"" : "")}));

        QVERIFY(test::runCtlAsIs(home->path(), {"store", "rekey"}).exitCode == 0);
        const QByteArray newKey = bytesOf(key);
        // As if stopped between the commit and the rename.
        QVERIFY(QFile::rename(key, key + ".next"));
        QFile old(key);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(oldKey);
        old.close();
        QVERIFY(answers(home->path(), {"rack", "spare"}));
        QCOMPARE(bytesOf(key), newKey);
        QVERIFY(!QFile::exists(key + ".next"));
    }

    // kivroctl makes a fleet only when asked to (store init): a data folder without one, or a store without
    // tables, is refused with what to do, and nothing is made.
    void noFleetIsMadeUnasked() {
        const test::TempHome fresh;
        const QString database = test::storeName(fresh.path());
        for (const QStringList& verb :
             {QStringList{"list"}, QStringList{"history"}, QStringList{"serve"},
              QStringList{"add", "lab", "--address", "127.0.0.1", "--port", "9", "--password-stdin"}}) {
            const test::CtlRun run = test::runCtlAsIs(fresh.path(), verb, "pw\n");
            QCOMPARE(run.exitCode, 1);
            QVERIFY2(run.err.contains(database) && run.err.contains("kivroctl store init") &&
                         run.err.contains("nothing was done"),
                     qPrintable(run.err));
        }
        QVERIFY(!QFile::exists(fresh.file("KivroCC.sqlite")));
        QVERIFY(!QFile::exists(fresh.file("KivroCC.key")));
        if (test::onServer())
            QCOMPARE(test::TempHome::serverSql(fresh.service(),
                                               "SELECT count(*) FROM information_schema.tables "
                                               "WHERE table_schema = current_schema()"),
                     QString("0"));

        const test::CtlRun init = test::runCtlAsIs(fresh.path(), {"store", "init"});
        QVERIFY2(init.exitCode == 0, qPrintable(init.err));
        QCOMPARE(init.out, "made the tables in " + database + "\n");
        QCOMPARE(test::runCtlAsIs(fresh.path(), {"list"}).exitCode, 0);
    }

    // A database deleted or replaced under running programs: the service says so and ends, a program that
    // still holds the file writes nothing more into it, and kivroctl makes no new fleet in its place.
    void databaseGoneWhileRunning_data() {
        QTest::addColumn<bool>("replaced");
        QTest::newRow("deleted") << false;
        QTest::newRow("replaced") << true;
    }
    void databaseGoneWhileRunning() {
        KIVRO_SQLITE_FILE_ONLY();
        QFETCH(bool, replaced);
        const QString database = home->file("KivroCC.sqlite");
        Database holder(DataFolder::single(home->path()));
        QProcess service;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KIVRO_HOME", home->path());
        service.setProcessEnvironment(environment);
        service.start(test::builtProgram("kivroctl/kivroctl"), {"serve"});
        QVERIFY(service.waitForStarted());
        QString log;
        QTRY_VERIFY_WITH_TIMEOUT(
            (log += QString::fromUtf8(service.readAllStandardError())).contains("serving"), 20000);

        QVERIFY(QFile::remove(database));
        if (replaced) {
            QFile other(database);
            QVERIFY(other.open(QIODevice::WriteOnly));
        }
        QSignalSpy ended(&service, &QProcess::finished);
        QVERIFY(ended.wait(20000));
        log += QString::fromUtf8(service.readAllStandardError());
        QCOMPARE(service.exitCode(), 1);
        QVERIFY2(log.contains("The database " + database +
                              " was deleted, moved away or replaced while this "
                              "program ran, so nothing more is written."),
                 qPrintable(log));

        try {
            test::addDevice(holder, "lost", 9, "pw");
            QFAIL("a device was written into the file that is gone");
        } catch (const StoreFault& fault) {
            QCOMPARE(fault.kind(), StoreFault::Kind::Gone);
            QVERIFY2(fault.message().contains(database), qPrintable(fault.message()));
        }

        const QByteArray left = bytesOf(database);
        const test::CtlRun list = test::runCtlAsIs(home->path(), {"list"});
        QCOMPARE(list.exitCode, 1);
        QVERIFY2(list.err.contains("There is no database " + database) &&
                     list.err.contains("the key file " + home->file("KivroCC.key") +
                                       " shows that a fleet was kept in this data folder"),
                 qPrintable(list.err));
        QCOMPARE(QFile::exists(database), replaced);
        QCOMPARE(bytesOf(database), left);
    }

    // The console holding the file that went: an exchange's status and History row are not written into it,
    // and the operator is told why.
    void consoleSaysItsDatabaseIsGone() {
        KIVRO_SQLITE_FILE_ONLY();
        test::RecordingDialogs dialogs;
        test::RecordingShell shell;
        Database db(DataFolder::single(home->path()));
        Context ctx{db, dialogs, shell, programClock(), DataFolder::single(home->path())};
        Console console(ctx);
        CommandChannel& channel = console.windows().cmndProc.channel();
        QTRY_VERIFY_WITH_TIMEOUT(
            !console.main().PollOnStart && !channel.busy() && channel.commandQueue().isEmpty(), 10000);
        QStringList notices;
        console.windows().cmndProc.storeFaultNotice = [&notices](const QString& text) { notices << text; };
        const std::optional<quint16> rack = IndexOfName(db, "rack");
        QVERIFY(rack);

        QVERIFY(QFile::remove(home->file("KivroCC.sqlite")));
        const qsizetype sent = devices->requestsFor(rackPort).size();
        channel.AddCommand(*rack, ActionPowerOn, CommandSource::Button);
        QTRY_VERIFY_WITH_TIMEOUT(!notices.isEmpty(), 10000);
        QCOMPARE(devices->requestsFor(rackPort).size(), sent + 1);
        QVERIFY2(notices.first().contains("The database " + home->file("KivroCC.sqlite") +
                                          " was deleted, moved away or replaced while this program ran"),
                 qPrintable(notices.first()));
        QVERIFY(!QFile::exists(home->file("KivroCC.sqlite")));
    }
};

QTEST_MAIN(TestFleetKey)
#include "test_fleet_key.moc"
