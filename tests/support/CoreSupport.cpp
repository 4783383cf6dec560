#include "CoreSupport.h"

#ifdef KIVRO_HAVE_CORE
#include "store/Database.h"
#include "store/HistoryQuery.h"
#include "store/TableHandle.h"
#endif

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSqlQuery>
#include <QStorageInfo>
#include <unistd.h>

namespace kivro::test {

bool onServer() {
    return qEnvironmentVariable("KIVRO_TEST_STORE") == QLatin1String("postgresql");
}

QString historyRole() {
    return onServer() ? QStringLiteral("kivro") : QString();
}

QString historyHost() {
    return onServer() ? QStringLiteral("[local]") : QString();
}

namespace {

// The cluster of this run: CTest's fixture starts one for every test (KIVRO_TEST_PGHOST); a test
// program started by hand starts its own, removed when it ends.
class TestCluster {
public:
    static TestCluster& instance() {
        static TestCluster cluster;
        return cluster;
    }
    QString socketDir() const { return m_socketDir; }
    QString database() const { return m_database; }
    QString serviceFile() const { return m_serviceDir.filePath(QStringLiteral("pg_service.conf")); }

    // psql as the cluster's owner; fails the test program when the cluster does not answer.
    QString psql(const QString& database, const QString& sql) const {
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("PGSERVICEFILE"));
        environment.remove(QStringLiteral("PGSERVICE"));
        run.setProcessEnvironment(environment);
        run.start(QStringLiteral("psql"),
                  {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("-A"),
                   QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), m_socketDir,
                   QStringLiteral("-U"), QStringLiteral("kivro"), QStringLiteral("-d"), database,
                   QStringLiteral("-c"), sql});
        if (!run.waitForFinished(60000) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
            qFatal("psql on the test cluster failed: %s %s", qPrintable(sql),
                   run.readAllStandardError().constData());
        return QString::fromUtf8(run.readAllStandardOutput()).trimmed();
    }

    int nextHome() { return ++m_homes; }

private:
    TestCluster() {
        m_serviceDir.setAutoRemove(true);
        m_socketDir = qEnvironmentVariable("KIVRO_TEST_PGHOST");
        if (m_socketDir.isEmpty()) {
            m_own.setAutoRemove(false); // the script removes it with the cluster
            m_socketDir = m_own.path(); // under /tmp, so that the cluster's owner reaches it
            if (QProcess::execute(QStringLiteral(KIVRO_TEST_SOURCE_DIR "/support/pg-cluster.sh"),
                                  {QStringLiteral("start"), m_socketDir}) != 0)
                qFatal("could not start a PostgreSQL cluster for the test");
            m_started = true;
        }
        // One database per test program: programs running side by side never share advisory locks or
        // notification channels; every home of the program has a schema of its own in it.
        m_database = QStringLiteral("kivro_%1_%2").arg(QCoreApplication::applicationPid()).arg(qrand());
        psql(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE \"%1\"").arg(m_database));
        qputenv("PGSERVICEFILE", QFile::encodeName(serviceFile()));
    }
    ~TestCluster() {
        if (m_started) {
            QProcess::execute(QStringLiteral(KIVRO_TEST_SOURCE_DIR "/support/pg-cluster.sh"),
                              {QStringLiteral("stop"), m_socketDir});
            QDir(m_own.path()).removeRecursively();
        } else {
            QProcess drop;
            drop.start(QStringLiteral("psql"),
                       {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-h"), m_socketDir,
                        QStringLiteral("-U"), QStringLiteral("kivro"), QStringLiteral("-d"),
                        QStringLiteral("postgres"), QStringLiteral("-c"),
                        QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(m_database)});
            drop.waitForFinished(30000);
        }
    }
    static int qrand() { return int(QDateTime::currentMSecsSinceEpoch() % 100000); }

    QTemporaryDir m_own;
    QTemporaryDir m_serviceDir;
    QString m_socketDir;
    QString m_database;
    bool m_started = false;
    int m_homes = 0;
};

} // namespace

TempHome::TempHome() {
    m_dir.setAutoRemove(true);
    qputenv("KIVRO_HOME", m_dir.path().toLocal8Bit());
    if (onServer())
        useServer(QStringLiteral("h%1").arg(TestCluster::instance().nextHome()));
}

TempHome::TempHome(const TempHome& sameFleet) {
    m_dir.setAutoRemove(true);
    qputenv("KIVRO_HOME", m_dir.path().toLocal8Bit());
    if (!sameFleet.m_service.isEmpty()) {
        m_service = sameFleet.m_service;
        QSettings settings(file(QStringLiteral("KivroCC")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Store/Driver"), QStringLiteral("postgresql"));
        settings.setValue(QStringLiteral("Store/Service"), m_service);
        settings.sync();
        // The key file is each operator's own; the team hands it round, as it would be copied here.
        QFile::copy(sameFleet.file(QStringLiteral("KivroCC.key")), file(QStringLiteral("KivroCC.key")));
    }
}

// A schema per home in the program's database: a service entry whose search_path names it.
void TempHome::useServer(const QString& schema) {
    TestCluster& cluster = TestCluster::instance();
    cluster.psql(cluster.database(), QStringLiteral("CREATE SCHEMA \"%1\"").arg(schema));
    m_service = QStringLiteral("kivro_") + schema;
    QFile services(cluster.serviceFile());
    if (!services.open(QIODevice::Append | QIODevice::Text))
        qFatal("cannot write the test's service file");
    services.write(QStringLiteral("[%1]\nhost=%2\nuser=kivro\ndbname=%3\noptions=-csearch_path=%4\n\n")
                       .arg(m_service, cluster.socketDir(), cluster.database(), schema)
                       .toUtf8());
    services.close();
    QSettings settings(file(QStringLiteral("KivroCC")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Store/Driver"), QStringLiteral("postgresql"));
    settings.setValue(QStringLiteral("Store/Service"), m_service);
    settings.sync();
}

QString TempHome::serverSql(const QString& service, const QString& sql) {
    if (service.isEmpty())
        return {};
    TestCluster& cluster = TestCluster::instance();
    const QString schema = service.mid(QStringLiteral("kivro_").size());
    return cluster.psql(cluster.database(), QStringLiteral("SET search_path TO \"%1\"; %2").arg(schema, sql));
}

ProgramScratch::ProgramScratch() {
    m_dir.setAutoRemove(true);
}

void ProgramScratch::addTo(QProcessEnvironment& environment) const {
    environment.insert(QStringLiteral("TMPDIR"), m_dir.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
}

QSqlDatabase rawConnection(const QString& homePath, const QString& name) {
    const QSettings settings(QDir(homePath).filePath(QStringLiteral("KivroCC")), QSettings::IniFormat);
    if (settings.value(QStringLiteral("Store/Driver")).toString() == QLatin1String("postgresql")) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setConnectOptions(QStringLiteral("service=") +
                             settings.value(QStringLiteral("Store/Service")).toString());
        if (db.open()) {
            QSqlQuery quiet(db);
            quiet.exec(QStringLiteral("SET client_min_messages TO warning"));
        }
        return db;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(QDir(homePath).filePath(QStringLiteral("KivroCC.sqlite")));
    db.open();
    return db;
}

QStringList refuseInsertsSql(const QString& table, const QString& message) {
    if (onServer())
        return {QStringLiteral("CREATE FUNCTION \"Refuse%1\"() RETURNS trigger LANGUAGE plpgsql AS "
                               "$$ BEGIN RAISE EXCEPTION '%2'; END $$")
                    .arg(table, message),
                QStringLiteral("CREATE TRIGGER \"NoRoom\" BEFORE INSERT ON \"%1\" FOR EACH ROW EXECUTE "
                               "FUNCTION \"Refuse%1\"()")
                    .arg(table)};
    return {QStringLiteral("CREATE TRIGGER \"NoRoom\" BEFORE INSERT ON \"%1\" BEGIN SELECT RAISE(ABORT, "
                           "'%2'); END")
                .arg(table, message)};
}

#ifdef KIVRO_HAVE_CORE
QStringList holdWritesSql() {
    if (onServer())
        return {QStringLiteral("BEGIN"),
                QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(ServerWriteLock)};
    return {QStringLiteral("BEGIN IMMEDIATE")};
}
#endif

QString storeName(const QString& homePath) {
    const QSettings settings(QDir(homePath).filePath(QStringLiteral("KivroCC")), QSettings::IniFormat);
    if (settings.value(QStringLiteral("Store/Driver")).toString() == QLatin1String("postgresql"))
        return QStringLiteral("the PostgreSQL service ") +
               settings.value(QStringLiteral("Store/Service")).toString();
    return QDir(homePath).filePath(QStringLiteral("KivroCC.sqlite"));
}

QString builtProgram(const QString& relativePath) {
    return QDir(qEnvironmentVariable("KIVRO_BIN_DIR")).filePath(relativePath);
}

#ifdef KIVRO_HAVE_CORE
quint16 addDevice(Database& db, const QString& name, quint16 port, const QString& password,
                  const QString& address) {
    TableHandle master(db, Table::Master);
    master.open();
    master.append();
    master.setField(QStringLiteral("Name"), name);
    master.setField(QStringLiteral("IPAddress"), address);
    master.setField(QStringLiteral("Port"), QString::number(port));
    master.setField(QStringLiteral("Password"), password);
    master.post();
    return quint16(master.asInt(QStringLiteral("Index")));
}

quint16 addGroup(Database& db, const QString& name, const QList<quint16>& members) {
    TableHandle master(db, Table::Master);
    master.open();
    master.append();
    master.setField(QStringLiteral("Name"), name);
    master.setField(QStringLiteral("Group"), true);
    master.post();
    const auto group = quint16(master.asInt(QStringLiteral("Index")));
    for (quint16 member : members)
        addMember(db, group, member);
    return group;
}

void addMember(Database& db, quint16 group, quint16 device) {
    TableHandle groups(db, Table::Group);
    groups.open();
    groups.append();
    groups.setField(QStringLiteral("GroupIndex"), group);
    groups.setField(QStringLiteral("Index"), device);
    groups.post();
}

int rowCount(Database& db, Table table) {
    TableHandle handle(db, table);
    handle.open();
    return handle.rowCount();
}

qint64 addHistory(Database& db, const HistoryRow& row) {
    QSqlQuery insert = db.prepare(
        QStringLiteral(
            "INSERT INTO \"History\" (\"Time\", \"Index\", \"Name\", \"IPAddress\", \"Port\", \"Action\", "
            "\"Source\", \"Process\", \"User\", \"Outcome\", \"Status\", \"Reply\", \"Note\") "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)") +
        db.returning(QStringLiteral("\"Id\"")));
    // Empty, not NULL: the channel writes '' for a text it does not have.
    auto text = [](const QString& value) { return QVariant(value.isNull() ? QStringLiteral("") : value); };
    for (const QVariant& value :
         {QVariant(row.time), QVariant(row.index), text(row.name), text(row.address), text(row.port),
          text(row.action), text(row.source), text(row.process), text(row.user), text(row.outcome),
          row.status ? QVariant(int(*row.status)) : QVariant(), text(row.reply), text(row.note)})
        insert.addBindValue(value);
    Database::exec(insert);
    return db.insertedId(insert);
}

#endif

} // namespace kivro::test
