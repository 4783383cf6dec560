#include "Database.h"

#include "platform/PrivateFiles.h"

#include <QAtomicInt>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <QUrl>
#include <sqlite3.h>

namespace kivro {

namespace {

const char* const FileProperty = "kivroDatabaseFile";

QString nextConnectionName() {
    static QAtomicInt counter;
    return QStringLiteral("kivro-%1").arg(counter.fetchAndAddRelaxed(1));
}

sqlite3* engineHandle(const QSqlDriver* driver) {
    const QVariant handle = driver ? driver->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

// Every engine message says which file it is about (key file and database may sit in different folders)
// and what kind of fault it is.
StoreFault engineFault(const QSqlDriver* driver, const QSqlError& error) {
    const QString file = driver ? driver->property(FileProperty).toString() : QString();
    if (file.isEmpty())
        return StoreFault(StoreFault::Kind::Other, error.text());
    int code = error.nativeErrorCode().toInt();
    int systemErrno = 0;
    if (sqlite3* handle = engineHandle(driver)) {
        // The extended code tells more, as long as it is about the same failure.
        const int extended = sqlite3_extended_errcode(handle);
        if ((extended & 0xff) == (code & 0xff) || code == 0)
            code = extended;
        systemErrno = sqlite3_system_errno(handle);
    }
    return StoreFault::classify(file, code, systemErrno, error.text());
}

// SQLite reads a double-quoted name that matches no column as a text literal: a column missing from
// the file would then read as its own name in every row. Turned off, such a name is an error.
void refuseQuotedLiterals(const QSqlDatabase& db) {
    sqlite3* connection = engineHandle(db.driver());
    if (!connection)
        return;
    sqlite3_db_config(connection, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(connection, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
}

// The database and the files the engine makes beside it (which take the database's mode) are the user's
// alone, whatever the umask: they hold the fleet's addresses and the operators' account names.
void makeDatabaseFile(const QString& path) {
    PrivateFiles::create(path);
    for (const QString& file :
         QStringList{path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")})
        PrivateFiles::restrict(file);
}

} // namespace

Database::Database(const DataFolder& folder, KeyChoice choice, Access access)
    : m_folder(folder), m_access(access), m_path(folder.databasePath()),
      m_connectionName(nextConnectionName()) {
    if (access == Access::ReadOnly) {
        openReadOnlyConnection();
        const Layout layout = readLayout();
        requireCurrent(layout);
        setUpKey(folder, layout, choice);
        return;
    }
    folder.ensureExists();
    PasswordVault::removeStaleScratchFiles(folder.keyPath());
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
    makeDatabaseFile(m_path);
    db.setDatabaseName(m_path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(StoreBusyWaitMs));
    if (!db.open())
        throw StoreFault::classify(m_path, db.lastError().nativeErrorCode().toInt(), 0,
                                   db.lastError().text());
    db.driver()->setProperty(FileProperty, m_path);
    refuseQuotedLiterals(db);
}

// A file in a folder this user cannot write is read where it lies. The engine keeps its shared index
// beside the file: where none is there and none can be made, the file is read as it stands, which is
// whole when no log of later changes lies beside it.
void Database::openReadOnlyConnection() {
    if (!QFileInfo::exists(m_path))
        throw StoreFault(StoreFault::Kind::Other,
                         QStringLiteral("There is no database %1 to read.").arg(m_path));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    if (!db.isValid())
        throw KivroError(QStringLiteral("The SQLite driver of Qt is not installed"));
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1")
                             .arg(StoreBusyWaitMs));
    const QString uri = QUrl::fromLocalFile(m_path).toString(QUrl::FullyEncoded);
    const QFileInfo log(m_path + QStringLiteral("-wal"));
    const bool whole = !log.exists() || log.size() == 0;
    for (const QString& parameter : {QStringLiteral("mode=ro"), QStringLiteral("immutable=1")}) {
        if (parameter.startsWith(QLatin1String("immutable")) && !whole)
            break;
        db.setDatabaseName(uri + QLatin1Char('?') + parameter);
        if (!db.open())
            continue;
        db.driver()->setProperty(FileProperty, m_path);
        QSqlQuery probe(db);
        if (probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) && probe.next()) {
            probe.finish();
            refuseQuotedLiterals(db);
            return;
        }
        const StoreFault fault = engineFault(db.driver(), probe.lastError());
        probe.finish();
        db.close();
        if (fault.kind() == StoreFault::Kind::Damaged)
            throw fault;
    }
    throw StoreFault::classify(m_path, SQLITE_CANTOPEN, 0, QStringLiteral("unable to open database file"));
}

std::unique_ptr<Database> Database::openForReading(const DataFolder& folder) {
    try {
        return std::make_unique<Database>(folder);
    } catch (const StoreFault& fault) {
        if (!fault.cannotWrite() && fault.kind() != StoreFault::Kind::DiskFull)
            throw;
        try {
            return std::make_unique<Database>(folder, KeyChoice::KeepKey, Access::ReadOnly);
        } catch (const KeyFileProblem&) {
            throw;
        } catch (const KivroError&) {
            throw fault;
        }
    }
}

QSqlDatabase Database::connection() const {
    return QSqlDatabase::database(m_connectionName, false);
}

QSqlQuery Database::prepare(const QString& sql) const {
    QSqlQuery query(connection());
    if (!query.prepare(sql))
        throw engineFault(query.driver(), query.lastError());
    return query;
}

QSqlQuery& Database::cached(const QString& sql) const {
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        auto query = std::make_unique<QSqlQuery>(connection());
        // Rows are read once, in order: a scrollable result would keep a second copy of every row.
        query->setForwardOnly(true);
        if (!query->prepare(sql))
            throw engineFault(query->driver(), query->lastError());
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
        throw engineFault(query.driver(), query.lastError());
}

void Database::run(const QString& sql) const {
    QSqlQuery query(connection());
    if (!query.exec(sql))
        throw engineFault(query.driver(), query.lastError());
}

// WAL: a reader beside the console (a backup, a script) never makes a write fail. Two programs making
// a new file at the same moment may both switch it; SQLite then refuses one at once instead of making
// it wait, and by its next try the other has done the switch.
void Database::useWriteAheadLog() const {
    QDeadlineTimer deadline(StoreBusyWaitMs);
    for (;;) {
        QSqlQuery query(connection());
        if (query.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
            return;
        if (query.lastError().nativeErrorCode() != QLatin1String("5") || deadline.hasExpired())
            throw engineFault(query.driver(), query.lastError());
        QThread::msleep(20);
    }
}

void Database::fail(const QString& what) const {
    throw StoreFault(StoreFault::Kind::Damaged,
                     QStringLiteral("The database %1 cannot be used: %2").arg(m_path, what));
}

// An engine failure while the file is checked: a full disk, a read-only folder or a missing permission
// is named as such; only what the engine finds broken is called damaged.
void Database::failOn(const QSqlQuery& query) const {
    throw engineFault(query.driver(), query.lastError());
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
