#include "CtlSupport.h"
#include "DeviceSimulator.h"
#include "OpenDatabase.h"
#include "TestSupport.h"
#include "store/Database.h"
#include "store/HistoryRecord.h"
#include "store/Kivro.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

using namespace kivro;

namespace {

// The SQL blocks of the README's section on a team's server, in order: what a team is told to run.
QStringList readmeSqlBlocks() {
    QFile readme(QStringLiteral(KIVRO_SOURCE_DIR "/README.md"));
    if (!readme.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    const QString text = QString::fromUtf8(readme.readAll());
    const qsizetype from = text.indexOf(QStringLiteral("\n## A team's fleet on PostgreSQL"));
    const qsizetype to = text.indexOf(QStringLiteral("\n## "), from + 1);
    const QString section = text.mid(from, to - from);
    QStringList blocks;
    const QRegularExpression block(QStringLiteral("```sql\n(.*?)```"),
                                   QRegularExpression::DotMatchesEverythingOption);
    for (auto it = block.globalMatch(section); it.hasNext();)
        blocks << it.next().captured(1);
    return blocks;
}

} // namespace

// A team's database set up as the README says, on the test cluster: an owner that makes the schema and an
// operator role with only the rights the README grants. The programs, logged in as the operator, do all
// their daily work; the operator cannot change the schema.
class TestServerRoles : public QObject {
    Q_OBJECT

    QString socketDir;
    QTemporaryDir scratch;
    QString ownerHome; // the owner's and an operator's data folders, as the first test leaves them
    QString home;
    sim::DeviceSimulator devices; // the team's devices

    // psql as the cluster's superuser (the README's "postgres user"), or as another role.
    QString psql(const QString& database, const QString& script,
                 const QString& role = QStringLiteral("kivro"), int* exitCode = nullptr) {
        QProcess process;
        process.start(QStringLiteral("psql"), {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", socketDir, "-U",
                                               role, "-d", database, "-f", "-"});
        process.write(script.toUtf8());
        process.closeWriteChannel();
        process.waitForFinished(60000);
        if (exitCode)
            *exitCode = process.exitCode();
        return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    }
    QString makeHome(const QString& name, const QString& service) {
        const QString path = scratch.filePath(name);
        QDir().mkpath(path);
        QSettings settings(QDir(path).filePath(QStringLiteral("KivroCC")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Store/Driver"), QStringLiteral("postgresql"));
        settings.setValue(QStringLiteral("Store/Service"), service);
        settings.sync();
        return path;
    }

private slots:
    void initTestCase() {
        socketDir = qEnvironmentVariable("KIVRO_TEST_PGHOST");
        if (socketDir.isEmpty())
            QSKIP("needs the test cluster (run through CTest)");
        QVERIFY(scratch.isValid());
        const QString services = scratch.filePath(QStringLiteral("pg_service.conf"));
        QFile file(services);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
        file.write(QStringLiteral("[team_owner]\nhost=%1\ndbname=kivro\nuser=kivro_owner\n\n"
                                  "[team]\nhost=%1\ndbname=kivro\nuser=kivro_operator\n")
                       .arg(socketDir)
                       .toUtf8());
        file.close();
        qputenv("PGSERVICEFILE", QFile::encodeName(services));
        // A cluster kept from an earlier run of this test starts over.
        int status = 0;
        const QString reset =
            psql(QStringLiteral("postgres"),
                 QStringLiteral("DROP DATABASE IF EXISTS kivro WITH (FORCE);\n"
                                "DROP ROLE IF EXISTS kivro_owner;\nDROP ROLE IF EXISTS kivro_operator;\n"),
                 QStringLiteral("kivro"), &status);
        QVERIFY2(status == 0, qPrintable(reset));
    }

    void operatorDoesTheDailyWorkAndNothingMore() {
        const QStringList blocks = readmeSqlBlocks();
        QCOMPARE(blocks.size(), 2); // the server's set-up, then the operator's rights
        int status = 0;
        const QString setUp =
            psql(QStringLiteral("postgres"), blocks.at(0), QStringLiteral("kivro"), &status);
        QVERIFY2(status == 0, qPrintable(setUp));

        // The operators' role has no DDL: the tables are the owner's to make, and the operator is told to use
        // the owner's service, with nothing left behind (no key of the operator's own).
        {
            const QString early = makeHome(QStringLiteral("early"), QStringLiteral("team"));
            {
                const Database file(DataFolder::single(early), StoreSettings{}, Database::KeyChoice::KeepKey,
                                    Database::Access::ReadWrite);
            }
            const QString key = QDir(early).filePath(QStringLiteral("KivroCC.key"));
            QVERIFY(QFile::remove(key));
            for (const QStringList& verb : {QStringList{"store", "init"}, QStringList{"store", "migrate"}}) {
                const test::CtlRun run = test::runCtlAsIs(early, verb);
                QCOMPARE(run.exitCode, 1);
                QVERIFY2(
                    run.err.contains(
                        QStringLiteral("The database of the PostgreSQL service team has no tables "
                                       "yet, and its role kivro_operator may not change the "
                                       "schema")) &&
                        run.err.contains(QStringLiteral("once with a service that logs in as the database's "
                                                        "owner")) &&
                        !run.err.contains(QStringLiteral("grant")),
                    qPrintable(run.err));
                // (migrate opens the folder's own file first, which may make that file's key)
                if (verb.last() == QLatin1String("init"))
                    QVERIFY(!QFile::exists(key));
            }
            // The console's start says the same.
            QVERIFY(QFile::remove(key));
            test::RecordingDialogs dialogs;
            QVERIFY(!openDatabase(DataFolder::single(early), dialogs));
            QCOMPARE(dialogs.shown.size(), 1);
            QVERIFY2(
                dialogs.shown.first().text.contains(QStringLiteral("once with a service that logs in as the "
                                                                   "database's owner")),
                qPrintable(dialogs.shown.first().text));
            QVERIFY(!QFile::exists(key));
        }

        ownerHome = makeHome(QStringLiteral("owner"), QStringLiteral("team_owner"));
        const test::CtlRun init = test::runCtl(ownerHome, {"store", "init"});
        QVERIFY2(init.exitCode == 0, qPrintable(init.err));
        const QString grants =
            psql(QStringLiteral("kivro"), blocks.at(1), QStringLiteral("kivro_owner"), &status);
        QVERIFY2(status == 0, qPrintable(grants));

        home = makeHome(QStringLiteral("operator"), QStringLiteral("team"));
        QVERIFY(QFile::copy(QDir(ownerHome).filePath(QStringLiteral("KivroCC.key")),
                            QDir(home).filePath(QStringLiteral("KivroCC.key"))));
        sim::DeviceConfig config;
        config.password = "secret";
        const quint16 port = devices.addDevice(config);
        const quint16 spare = devices.addDevice(config);
        const struct {
            QStringList arguments;
            QByteArray input;
        } steps[] = {
            {{"add", "rack", "--address", "127.0.0.1", "--port", QString::number(port), "--password-stdin"},
             "secret\n"},
            {{"add", "spare", "--address", "127.0.0.1", "--port", QString::number(spare), "--password-stdin"},
             "secret\n"},
            {{"group", "row", "rack", "spare"}, {}},
            {{"protect", "spare"}, {}},
            {{"on", "row"}, {}},
            {{"off", "rack"}, {}},
            {{"remove", "spare"}, {}},
            {{"list", "--json"}, {}},
        };
        for (const auto& step : steps) {
            const test::CtlRun run = test::runCtl(home, step.arguments, step.input);
            QVERIFY2(run.exitCode == 0, qPrintable(step.arguments.join(' ') + ": " + run.err));
        }
        QCOMPARE(devices.requestsFor(port).size(), 2);

        // A timer falls due and the service, as the operator, fires it.
        {
            QSqlDatabase db = test::rawConnection(home, QStringLiteral("operator"));
            QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
            QSqlQuery insert(db);
            QVERIFY2(insert.exec(QStringLiteral(
                                     "INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\", \"Task\", "
                                     "\"Every\", \"Count\", \"TimeOfDay\", \"Date\") SELECT 1, "
                                     "\"Index\", 0, 0, 1, %1, '%2' FROM \"Master\" WHERE \"Name\" = 'rack'")
                                     .arg(QTime(10, 15).msecsSinceStartOfDay())
                                     .arg(QDate::currentDate().toString(Qt::ISODate))),
                     qPrintable(insert.lastError().text()));
            QCOMPARE(insert.numRowsAffected(), 1);
            // The operator may not change the schema.
            QSqlQuery drop(db);
            QVERIFY(!drop.exec(QStringLiteral("DROP TABLE \"History\"")));
            QVERIFY2(drop.lastError().databaseText().contains(QStringLiteral("must be owner")),
                     qPrintable(drop.lastError().databaseText()));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("operator"));
        QProcess service;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KIVRO_HOME", home);
        environment.insert("KIVRO_CLOCK_OFFSET_MS", QString::number(QDateTime::currentDateTime().msecsTo(
                                                        QDateTime(QDate::currentDate(), QTime(10, 14, 57)))));
        service.setProcessEnvironment(environment);
        service.start(test::builtProgram("kivroctl/kivroctl"), {"serve"});
        QTRY_VERIFY_WITH_TIMEOUT(devices.requestsFor(port).size() == 3, 30000);
        service.terminate();
        QVERIFY(service.waitForFinished(10000));
        const QString log = QString::fromUtf8(service.readAllStandardError());
        QVERIFY2(service.exitCode() == 0, qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("fired for 1 device")), qPrintable(log));

        const test::CtlRun history = test::runCtl(home, {"history", "--json"});
        QVERIFY2(history.exitCode == 0, qPrintable(history.err));
        const QJsonArray rows = QJsonDocument::fromJson(history.out.toUtf8()).array();
        QVERIFY(rows.size() >= 3);
        for (const QJsonValue& row : rows)
            QCOMPARE(row.toObject().value(QStringLiteral("role")).toString(),
                     QStringLiteral("kivro_operator"));
        QCOMPARE(psql(QStringLiteral("kivro"), QStringLiteral("SELECT count(*) FROM fleet.\"Pending\";\n"))
                     .simplified(),
                 QStringLiteral("count ------- 0 (1 row)"));

        // A right taken away is named in one line, in the server's words, and nothing is changed.
        psql(QStringLiteral("kivro"),
             QStringLiteral("REVOKE DELETE ON fleet.\"Master\" FROM kivro_operator;\n"),
             QStringLiteral("kivro_owner"), &status);
        QCOMPARE(status, 0);
        const test::CtlRun refused = test::runCtl(home, {"remove", "rack"});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(
                     QStringLiteral("kivroctl: The database role of the PostgreSQL service team may "
                                    "not do this (permission denied for table Master). Ask")),
                 qPrintable(refused.err));
        QVERIFY(test::runCtl(home, {"list"}).out.contains(QStringLiteral("rack")));
    }

    // History is the team's record: with the README's grants an operator adds rows and reads them, but
    // cannot change or delete one, nor say that another role or machine wrote it. The programs' own
    // pruning and re-query runs still work as the operator, through the owner's functions, and a fleet
    // set up before them gets there with the owner's next start.
    void historyIsTheTeamsRecord() {
        QVERIFY2(!home.isEmpty(), "needs the team of the test before");
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const qint64 day = 24 * 60 * 60 * 1000;
        const auto sql = [](QSqlDatabase& db, const QString& statement) {
            QSqlQuery query(db);
            const bool done = query.exec(statement);
            return std::pair{done, done ? (query.next() ? query.value(0).toString() : QString())
                                        : query.lastError().databaseText()};
        };
        const auto insert = [&](QSqlDatabase& db, qint64 time, const QString& source, const QString& reply) {
            return sql(db,
                       QStringLiteral("INSERT INTO \"History\" (\"Time\", \"Index\", \"Action\", \"Source\", "
                                      "\"Process\", \"Outcome\", \"Reply\", \"Role\", \"Host\") VALUES (%1, "
                                      "4242, 'query', '%2', 'console', 'answered', '%3', 'kivro_owner', "
                                      "'forged.example') RETURNING \"Id\"")
                           .arg(time)
                           .arg(source, reply));
        };
        const auto runOf = [&](QSqlDatabase& db) {
            return sql(db, QStringLiteral("SELECT concat_ws(' ', \"Count\", \"Time\", \"Reply\", \"Role\", "
                                          "\"Host\") FROM \"History\" WHERE \"Index\" = 4242 ORDER BY \"Id\" "
                                          "DESC LIMIT 1"))
                .second;
        };
        QString id;
        {
            QSqlDatabase db = test::rawConnection(home, QStringLiteral("operator"));
            QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
            // Role and Host are the server's, whatever the client writes.
            const auto [added, row] =
                insert(db, now - 400 * day, QStringLiteral("button"), QStringLiteral("ON"));
            QVERIFY2(added, qPrintable(row));
            id = row;
            QCOMPARE(sql(db, QStringLiteral(
                                 "SELECT \"Role\" || ' ' || \"Host\" FROM \"History\" WHERE \"Id\" = %1")
                                 .arg(id))
                         .second,
                     QStringLiteral("kivro_operator [local]"));
            for (const QString& statement :
                 {QStringLiteral("UPDATE \"History\" SET \"Reply\" = 'OFF' WHERE \"Id\" = %1").arg(id),
                  QStringLiteral("DELETE FROM \"History\" WHERE \"Id\" = %1").arg(id),
                  QStringLiteral("TRUNCATE \"History\"")}) {
                const auto [done, error] = sql(db, statement);
                QVERIFY2(!done && error.contains(QStringLiteral("permission denied for table History")),
                         qPrintable(statement + ": " + error));
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("operator"));
        // The programs prune as the operator: a command's exchange takes the row older than a year.
        const test::CtlRun on = test::runCtl(home, {"on", "rack"});
        QVERIFY2(on.exitCode == 0, qPrintable(on.err));
        {
            QSqlDatabase db = test::rawConnection(home, QStringLiteral("operator"));
            QCOMPARE(
                sql(db, QStringLiteral("SELECT count(*) FROM \"History\" WHERE \"Id\" = %1").arg(id)).second,
                QStringLiteral("0"));
            // Pruning asked for with no limits at all keeps what a day and a row keep: the server's clock
            // counts the days, never one the caller names.
            const auto [young, youngId] =
                insert(db, now - day / 2, QStringLiteral("button"), QStringLiteral("ON"));
            QVERIFY2(young, qPrintable(youngId));
            const QString rows = QStringLiteral("SELECT count(*) FROM \"History\"");
            const qint64 before = sql(db, rows).second.toLongLong();
            QVERIFY(before > 2);
            QCOMPARE(sql(db, QStringLiteral("SELECT \"PruneHistory\"(-30, 1000000, 1000)")).second,
                     QStringLiteral("0"));
            QCOMPARE(sql(db, rows).second.toLongLong(), before);
            QCOMPARE(sql(db, QStringLiteral("SELECT \"PruneHistory\"(0, -1, 1000)")).second,
                     QString::number(before - 1));
            QCOMPARE(sql(db, QStringLiteral("SELECT string_agg(\"Id\"::text, ' ') FROM \"History\"")).second,
                     youngId);
        }
        QSqlDatabase::removeDatabase(QStringLiteral("operator"));

        // A re-query run, as the programs write it, is one row moved on as the operator.
        const auto requery = [](Database& db, qint64 time, const QByteArray& reply) {
            HistoryEntry entry;
            entry.time = time;
            entry.index = 4242;
            entry.action = ActionQuery;
            entry.source = CommandSource::Requery;
            entry.outcome = ExchangeOutcome::Answered;
            entry.reply = reply;
            Database::Transaction transaction(db);
            WriteHistory(db, entry);
            transaction.commit();
        };
        {
            Database db(DataFolder::single(home));
            requery(db, now, "CYCLE");
            requery(db, now + 1000, "CYCLE");
        }
        {
            QSqlDatabase db = test::rawConnection(home, QStringLiteral("operator"));
            const QString run = QStringLiteral("2 %1 CYCLE kivro_operator [local]").arg(now + 1000);
            QCOMPARE(runOf(db), run);
            // The function moves the run on only with an exchange that repeats it: not to rewrite its reply,
            // to move it back in time, or to move on a row that is no re-query.
            const QString call =
                QStringLiteral("SELECT \"ExtendRun\"(4242, %1, 'query', '', '', '', 'console', "
                               "'', 'answered', NULL, '%2', '')");
            QCOMPARE(sql(db, call.arg(now + 2000).arg("ON")).second, QStringLiteral("false"));
            QCOMPARE(sql(db, call.arg(now - day).arg("CYCLE")).second, QStringLiteral("false"));
            QCOMPARE(runOf(db), run);
            QVERIFY(insert(db, now + 3000, QStringLiteral("button"), QStringLiteral("CYCLE")).first);
            QCOMPARE(sql(db, call.arg(now + 4000).arg("CYCLE")).second, QStringLiteral("false"));
            QCOMPARE(runOf(db), QStringLiteral("1 %1 CYCLE kivro_operator [local]").arg(now + 3000));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("operator"));

        // A team whose fleet was set up before (the operator may change History, there are no functions) is
        // brought up to date by the owner's next start, and the operator's programs go on.
        int status = 0;
        const QString before =
            psql(QStringLiteral("kivro"),
                 QStringLiteral(
                     "DROP TRIGGER \"HistoryWho\" ON fleet.\"History\";\n"
                     "DROP FUNCTION fleet.\"HistoryWho\"(), fleet.\"ExtendRun\", fleet.\"PruneHistory\";\n"
                     "GRANT UPDATE, DELETE ON fleet.\"History\" TO kivro_operator;\n"
                     "UPDATE fleet.\"StoreInfo\" SET \"Value\" = convert_to('9', 'UTF8') "
                     "WHERE \"Name\" = 'SchemaVersion';\n"),
                 QStringLiteral("kivro_owner"), &status);
        QVERIFY2(status == 0, qPrintable(before));
        const test::CtlRun upgrade = test::runCtl(ownerHome, {"list"});
        QVERIFY2(upgrade.exitCode == 0, qPrintable(upgrade.err));
        {
            Database db(DataFolder::single(home));
            requery(db, now + 5000, "CYCLE");
            requery(db, now + 6000, "CYCLE");
        }
        {
            QSqlDatabase db = test::rawConnection(home, QStringLiteral("operator"));
            QCOMPARE(runOf(db), QStringLiteral("2 %1 CYCLE kivro_operator [local]").arg(now + 6000));
            const auto [done, error] = sql(db, QStringLiteral("DELETE FROM \"History\""));
            QVERIFY2(!done && error.contains(QStringLiteral("permission denied for table History")),
                     qPrintable(error));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("operator"));
    }
};

QTEST_GUILESS_MAIN(TestServerRoles)
#include "test_server_roles.moc"
