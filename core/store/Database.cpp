#include "Database.h"

#include <QAtomicInt>
#include <QDeadlineTimer>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <sqlite3.h>

namespace kivro {

namespace {

const char* const FileProperty = "kivroDatabaseFile";
constexpr int BusyTimeoutMs = 5000;

QString nextConnectionName() {
    static QAtomicInt counter;
    return QStringLiteral("kivro-%1").arg(counter.fetchAndAddRelaxed(1));
}

// Every engine message says which file it is about: key file and database may sit in different folders.
QString engineError(const QSqlDriver* driver, const QSqlError& error) {
    const QString file = driver ? driver->property(FileProperty).toString() : QString();
    return file.isEmpty() ? error.text() : QStringLiteral("Database %1: %2").arg(file, error.text());
}

// SQLite reads a double-quoted name that matches no column as a text literal: a column missing from
// the file would then read as its own name in every row. Turned off, such a name is an error.
void refuseQuotedLiterals(const QSqlDatabase& db) {
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return;
    sqlite3* connection = *static_cast<sqlite3* const*>(handle.constData());
    if (!connection)
        return;
    sqlite3_db_config(connection, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(connection, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
}

} // namespace

Database::Database(const DataFolder& folder, KeyChoice choice)
    : m_folder(folder), m_path(folder.databasePath()), m_connectionName(nextConnectionName()) {
    folder.ensureExists();
    openConnection();
    // Everything is read and checked before the first write: a file the console cannot use stays as it is.
    const Layout layout = readLayout();
    setUpKey(folder, layout, choice);

    useWriteAheadLog();
    run(QStringLiteral("PRAGMA synchronous=NORMAL"));
    // A pass over a large fleet (Select All, the status reset) dirties every page of Master in one
    // transaction; a cache too small for them spills to the file half-way through, several times over.
    // Master of 60,000 devices with its name index takes about 4 MiB: 8 MiB holds it and most of the
    // rest; what does not fit is read from the system's file cache rather than kept twice.
    run(QStringLiteral("PRAGMA cache_size=-8192"));
    createOrUpgrade(layout);
    createIndexes();
    if (m_recordKey) {
        Transaction transaction(*this);
        setInfo(QStringLiteral("KeyCheck"), m_vault->checkValue());
        transaction.commit();
    }
}

Database::~Database() {
    m_statements.clear(); // every statement goes before its connection
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

void Database::openConnection() {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    if (!db.isValid())
        throw KivroError(QStringLiteral("The SQLite driver of Qt is not installed"));
    db.setDatabaseName(m_path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    if (!db.open())
        throw KivroError(
            QStringLiteral("Cannot open the database %1: %2").arg(m_path, db.lastError().text()));
    db.driver()->setProperty(FileProperty, m_path);
    refuseQuotedLiterals(db);
}

QSqlDatabase Database::connection() const {
    return QSqlDatabase::database(m_connectionName, false);
}

QSqlQuery Database::prepare(const QString& sql) const {
    QSqlQuery query(connection());
    if (!query.prepare(sql))
        throw KivroError(engineError(query.driver(), query.lastError()));
    return query;
}

QSqlQuery& Database::cached(const QString& sql) const {
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        auto query = std::make_unique<QSqlQuery>(connection());
        // Rows are read once, in order: a scrollable result would keep a second copy of every row.
        query->setForwardOnly(true);
        if (!query->prepare(sql))
            throw KivroError(engineError(query->driver(), query->lastError()));
        it = m_statements.emplace(sql, std::move(query)).first;
    }
    return *it->second;
}

// Every lookup the console makes by a field is answered by an index, so its cost follows the rows asked
// for, not the size of the fleet. Made on every open, so that files of earlier versions get them too.
void Database::createIndexes() {
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"MasterByName\" ON \"Master\" (\"Name\")"));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"TimerByDate\" ON \"Timer\" (\"Date\", \"TimeOfDay\")"));
}

void Database::exec(QSqlQuery& query) {
    if (!query.exec())
        throw KivroError(engineError(query.driver(), query.lastError()));
}

void Database::run(const QString& sql) const {
    QSqlQuery query(connection());
    if (!query.exec(sql))
        throw KivroError(engineError(query.driver(), query.lastError()));
}

// WAL: a reader beside the console (a backup, a script) never makes a write fail. Two programs making
// a new file at the same moment may both switch it; SQLite then refuses one at once instead of making
// it wait, and by its next try the other has done the switch.
void Database::useWriteAheadLog() const {
    QDeadlineTimer deadline(BusyTimeoutMs);
    for (;;) {
        QSqlQuery query(connection());
        if (query.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
            return;
        if (query.lastError().nativeErrorCode() != QLatin1String("5") || deadline.hasExpired())
            throw KivroError(engineError(query.driver(), query.lastError()));
        QThread::msleep(20);
    }
}

void Database::fail(const QString& what) const {
    throw KivroError(QStringLiteral("The database %1 cannot be used: %2").arg(m_path, what));
}

// The outermost level takes the write lock at once (BEGIN IMMEDIATE): a transaction that first reads
// and then writes could otherwise find another program's commit in between and fail.
Database::Transaction::Transaction(const Database& db) : m_db(db), m_level(db.m_transactionLevel) {
    m_db.run(m_level == 0 ? QStringLiteral("BEGIN IMMEDIATE")
                          : QStringLiteral("SAVEPOINT kivro%1").arg(m_level));
    ++m_db.m_transactionLevel;
}

Database::Transaction::~Transaction() {
    if (m_done)
        return;
    --m_db.m_transactionLevel;
    QSqlQuery query(m_db.connection());
    if (m_level == 0) {
        query.exec(QStringLiteral("ROLLBACK"));
    } else {
        query.exec(QStringLiteral("ROLLBACK TO kivro%1").arg(m_level));
        query.exec(QStringLiteral("RELEASE kivro%1").arg(m_level));
    }
}

void Database::Transaction::commit() {
    m_db.run(m_level == 0 ? QStringLiteral("COMMIT") : QStringLiteral("RELEASE kivro%1").arg(m_level));
    --m_db.m_transactionLevel;
    m_done = true;
}

} // namespace kivro
