#include "Database.h"

#include "ChangeWatcher.h"
#include "ServerProbe.h"

#include "platform/PrivateFiles.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <QUrl>
#include <cerrno>
#include <libpq-fe.h>
#include <optional>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utility>

namespace kivro {

namespace {

const char* const FileProperty = "kivroDatabaseFile";
const char* const ServerProperty = "kivroDatabaseServer";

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
    const QString server = driver ? driver->property(ServerProperty).toString() : QString();
    if (!server.isEmpty()) {
        // A lost connection has no SQLSTATE of its own; libpq says so in its message.
        QString state = error.nativeErrorCode();
        if (driver && !driver->isOpen())
            state.clear();
        if (state.isEmpty() && error.type() != QSqlError::ConnectionError &&
            !error.databaseText().contains(QLatin1String("connection"), Qt::CaseInsensitive) &&
            !error.databaseText().contains(QLatin1String("server"), Qt::CaseInsensitive))
            state = QStringLiteral("XX000");
        const QString reason = error.databaseText().isEmpty() ? error.text() : error.databaseText();
        return StoreFault::fromServer(server, state, reason);
    }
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
    if (code == SQLITE_CONSTRAINT_COMMITHOOK)
        return StoreFault::gone(file);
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

struct Identity {
    quint64 device = 0;
    quint64 inode = 0;
};

std::optional<Identity> identityOf(const QByteArray& path) {
    struct stat info {};
    if (::stat(path.constData(), &info) != 0)
        return std::nullopt;
    return Identity{quint64(info.st_dev), quint64(info.st_ino)};
}

// Asked by the engine before every commit, the statements that commit on their own included.
int refuseCommitWhenGone(void* argument) {
    const auto* file = static_cast<const std::pair<QByteArray, Identity>*>(argument);
    const std::optional<Identity> now = identityOf(file->first);
    return now && now->device == file->second.device && now->inode == file->second.inode ? 0 : 1;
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

Database::Database(const DataFolder& folder, KeyChoice choice, Access access, Making making)
    : Database(folder, StoreSettings::read(folder), choice, access, making) {}

Database::Database(const DataFolder& folder, const StoreSettings& settings, KeyChoice choice, Access access,
                   Making making)
    : m_folder(folder), m_settings(settings), m_access(access),
      m_path(m_settings.onServer() ? m_settings.serverName() : folder.databasePath()),
      m_connectionName(nextConnectionName()) {
    if (onServer()) {
        // The key file and the settings stay in the data folder; the tables live on the server.
        m_access = Access::ReadWrite;
        folder.ensureExists();
        PasswordVault::removeStaleScratchFiles(folder.keyPath());
        openServerConnection();
        const Layout layout = readLayout();
        if (layout.fresh && making == Making::Refused)
            refuseMaking(folder);
        // Asked before the key is set up: an operator's attempt leaves no key file of its own behind.
        if (layout.version != schemaVersion() && !maySetUpSchema())
            ownerMustMake(layout);
        m_madeTables = layout.fresh;
        setUpKey(folder, layout, choice);
        // The operator's role may not define tables: a current schema is used as the owner left it.
        if (layout.version != schemaVersion()) {
            try {
                createOrUpgrade(layout);
                createIndexes();
                ChangeWatcher::install(*this); // before any operator's program looks for changes
            } catch (const StoreFault& fault) {
                if (fault.kind() == StoreFault::Kind::Permission)
                    ownerMustMake(layout);
                throw;
            }
        }
        if (m_recordKey) {
            Transaction transaction(*this);
            setInfo(QStringLiteral("KeyCheck"), m_vault->checkValue());
            transaction.commit();
        }
        return;
    }
    if (access == Access::ReadOnly) {
        openReadOnlyConnection();
        const Layout layout = readLayout();
        requireCurrent(layout);
        setUpKey(folder, layout, choice);
        return;
    }
    // Nothing is made, not even the folder, before it is clear that a fleet is there to open. A file that
    // cannot even be looked at is left to the open, which names the fault.
    struct stat info {};
    if (making == Making::Refused && ::stat(QFile::encodeName(m_path).constData(), &info) != 0 &&
        (errno == ENOENT || errno == ENOTDIR))
        refuseMaking(folder);
    folder.ensureExists();
    PasswordVault::removeStaleScratchFiles(folder.keyPath());
    openConnection();
    // Everything is read and checked before the first write: a file the console cannot use stays as it is.
    const Layout layout = readLayout();
    if (layout.fresh && making == Making::Refused)
        refuseMaking(folder);
    m_madeTables = layout.fresh;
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
    watchFile();
}

// A file deleted or replaced under a running program is still written through the handle it holds, and
// what is written there is lost with it; the programs that start later find another file at the path, or
// make a new, empty one. Every commit checks first that the path still names the file opened.
void Database::watchFile() {
    sqlite3* handle = engineHandle(connection().driver());
    const QByteArray path = QFile::encodeName(m_path);
    const std::optional<Identity> identity = identityOf(path);
    if (!handle || !identity)
        return;
    m_identity = std::make_shared<std::pair<QByteArray, Identity>>(path, *identity);
    sqlite3_commit_hook(handle, refuseCommitWhenGone, m_identity.get());
}

bool Database::maySetUpSchema() const {
    QSqlQuery query(connection());
    if (!query.exec(
            QStringLiteral("SELECT coalesce(has_schema_privilege(current_schema(), 'CREATE'), false)")) ||
        !query.next())
        failOn(query);
    const bool may = query.value(0).toBool();
    query.finish();
    return may;
}

bool Database::fileGone() const {
    return m_identity && refuseCommitWhenGone(m_identity.get()) != 0;
}

// libpq finds the host, the database, the role and its password from the service name alone (the service
// file and ~/.pgpass). A server that cannot be reached is said so with libpq's reason.
void Database::openServerConnection() {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connectionName);
    if (!db.isValid())
        throw KivroError(QStringLiteral("The PostgreSQL driver of Qt is not installed (Debian: the package "
                                        "libqt6sql6-psql), so %1 cannot be opened")
                             .arg(m_path));
    db.setConnectOptions(QStringLiteral("service=%1;connect_timeout=%2;application_name=kivro")
                             .arg(m_settings.service)
                             .arg(ConnectTimeoutSecs));
    if (!db.open()) {
        const QSqlError error = db.lastError();
        QString reason = error.databaseText().trimmed();
        if (reason.isEmpty())
            reason = error.text();
        throw StoreFault::fromServer(m_path, QString(), reason);
    }
    db.driver()->setProperty(ServerProperty, m_path);
    // Notices ("already exists, skipping") are not for the operator's terminal.
    run(QStringLiteral("SET client_min_messages TO warning"));
    QSqlQuery role(db);
    if (role.exec(QStringLiteral("SELECT session_user")) && role.next())
        m_role = role.value(0).toString();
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

std::unique_ptr<Database> Database::openForReading(const DataFolder& folder, Making making) {
    try {
        return std::make_unique<Database>(folder, KeyChoice::KeepKey, Access::ReadWrite, making);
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

// A server that went away (restarted, the network gone) leaves the connection broken for good: outside a
// transaction the next statement makes a new one, at most once per back-off while the server stays away,
// so that a program waiting for it neither floods it nor gives up. A transaction that was under way is
// lost with its connection and says so.
void Database::reconnectIfLost() const {
    if (!onServer() || m_transactionLevel > 0)
        return;
    {
        const QSqlDatabase db = connection();
        const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
        // Qt's driver names the type by libpq's struct or by its typedef, by version.
        const QByteArray type = handle.isValid() ? QByteArray(handle.typeName()) : QByteArray();
        PGconn* pg = type == "pg_conn*" || type == "PGconn*"
                         ? *static_cast<PGconn* const*>(handle.constData())
                         : nullptr;
        if (db.isOpen() && pg && PQstatus(pg) == CONNECTION_OK)
            return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_backOffMs > 0 && now < m_nextTryMs)
        throw StoreFault::fromServer(m_path, QString(), m_lostReason);
    // A program whose event loop runs (a window, the service) must not stand still for the connect timeout
    // at each try while the server's host is silent: a probe asks first, in steps the loop drives, and the
    // connection is made anew once the server answers.
    if (QThread::currentThread()->loopLevel() > 0) {
        if (!m_probe)
            m_probe = std::make_unique<ServerProbe>();
        // Once it answered, the connect below does not wait long.
        if (!m_probe->answers(m_settings.service, ConnectTimeoutSecs)) {
            const QString reason = !m_probe->reason().isEmpty() ? m_probe->reason()
                                   : !m_lostReason.isEmpty()    ? m_lostReason
                                                                : QStringLiteral("the connection was lost");
            throw StoreFault::fromServer(m_path, QString(), reason);
        }
    }
    // A connection of its own: the old one's driver goes with it, and its statements, gone with the
    // session they were prepared in, are never freed on the new session.
    const QString fresh = nextConnectionName();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), fresh);
        db.setConnectOptions(connection().connectOptions());
        if (!db.open()) {
            const QSqlError error = db.lastError();
            m_lostReason =
                error.databaseText().trimmed().isEmpty() ? error.text() : error.databaseText().trimmed();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(fresh);
            m_backOffMs = m_backOffMs == 0 ? 500 : std::min(m_backOffMs * 2, MaxReconnectMs);
            m_nextTryMs = now + m_backOffMs;
            throw StoreFault::fromServer(m_path, QString(), m_lostReason);
        }
        db.driver()->setProperty(ServerProperty, m_path);
    }
    {
        QSqlDatabase old = connection();
        old.close();
    }
    QSqlDatabase::removeDatabase(std::exchange(m_connectionName, fresh));
    m_backOffMs = 0;
    const QSqlDatabase db = connection();
    // The statements of the old connection are made again on this one, each in its place (callers hold
    // them by reference).
    for (auto& [sql, query] : m_statements) {
        *query = QSqlQuery(db);
        query->setForwardOnly(true);
        query->prepare(sql);
    }
    QSqlQuery quiet(db);
    quiet.exec(QStringLiteral("SET client_min_messages TO warning"));
    ++m_epoch;
}

QSqlQuery Database::prepare(const QString& sql) const {
    reconnectIfLost();
    QSqlQuery query(connection());
    if (!query.prepare(sql))
        throw engineFault(query.driver(), query.lastError());
    return query;
}

QSqlQuery& Database::cached(const QString& sql) const {
    reconnectIfLost();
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
    if (onServer()) {
        // A statement that fails aborts a server's transaction: each index is made only when missing.
        run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"MasterByName\" ON \"Master\" (\"Name\")"));
        run(QStringLiteral(
            "CREATE INDEX IF NOT EXISTS \"TimerByDate\" ON \"Timer\" (\"Date\", \"TimeOfDay\")"));
        return;
    }
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"MasterByName\" ON \"Master\" (\"Name\")"));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"TimerByDate\" ON \"Timer\" (\"Date\", \"TimeOfDay\")"));
}

void Database::exec(QSqlQuery& query) {
    if (!query.exec())
        throw engineFault(query.driver(), query.lastError());
}

void Database::run(const QString& sql) const {
    reconnectIfLost();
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
// On a server the same: every program's write transactions take one transaction-scoped advisory lock
// first, so they run one after the other as SQLite's do (keys are chosen from what is stored).
Database::Transaction::Transaction(const Database& db) : m_db(db), m_level(db.m_transactionLevel) {
    if (m_level == 0 && m_db.onServer()) {
        m_db.run(QStringLiteral("BEGIN"));
        try {
            m_db.run(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(ServerWriteLock));
        } catch (...) {
            QSqlQuery rollback(m_db.connection());
            rollback.exec(QStringLiteral("ROLLBACK"));
            throw;
        }
    } else {
        m_db.run(m_level == 0 ? QStringLiteral("BEGIN IMMEDIATE")
                              : QStringLiteral("SAVEPOINT kivro%1").arg(m_level));
    }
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

QString Database::rowId(Table table) const {
    if (!onServer())
        return QStringLiteral("rowid");
    const TableDef& def = tableDef(table);
    return def.keyField >= 0 ? quoted(def.fields.at(def.keyField).name) : quoted(QStringLiteral("RowId"));
}

// A batch of keys goes to SQL as one bound value that the engine unpacks itself: one statement however
// many keys, and no binding per key. SQLite reads a JSON array, a server an integer array.
QString Database::keyListCondition(const QString& field) const {
    return onServer() ? QStringLiteral(" WHERE %1 = ANY (CAST(? AS integer[]))").arg(quoted(field))
                      : QStringLiteral(" WHERE %1 IN (SELECT value FROM json_each(?))").arg(quoted(field));
}

QString Database::rowIdListCondition(Table table) const {
    return onServer() ? QStringLiteral(" WHERE %1 = ANY (CAST(? AS bigint[]))").arg(rowId(table))
                      : QStringLiteral(" WHERE rowid IN (SELECT value FROM json_each(?))");
}

QString Database::keyList(const QList<quint16>& keys) const {
    return keyList(QList<qint64>(keys.begin(), keys.end()));
}

QString Database::keyList(const QList<qint64>& keys) const {
    QString list;
    list.reserve(keys.size() * 6 + 2);
    list += onServer() ? QLatin1Char('{') : QLatin1Char('[');
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (i > 0)
            list += QLatin1Char(',');
        list += QString::number(keys.at(i));
    }
    list += onServer() ? QLatin1Char('}') : QLatin1Char(']');
    return list;
}

QString Database::greatest(const QStringList& values) const {
    return (onServer() ? QStringLiteral("GREATEST(%1)") : QStringLiteral("max(%1)"))
        .arg(values.join(QStringLiteral(", ")));
}

QString Database::returning(const QString& column) const {
    return onServer() ? QStringLiteral(" RETURNING ") + column : QString();
}

qint64 Database::insertedId(QSqlQuery& query) const {
    if (!onServer())
        return query.lastInsertId().toLongLong();
    const qint64 id = query.next() ? query.value(0).toLongLong() : 0;
    query.finish();
    return id;
}

QString Database::ddl(const QString& sqliteDdl) const {
    if (!onServer())
        return sqliteDdl;
    QString sql = sqliteDdl;
    static const QRegularExpression identity(QStringLiteral("INTEGER PRIMARY KEY( AUTOINCREMENT)?"));
    sql.replace(identity, QStringLiteral("bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"));
    static const QRegularExpression integer(QStringLiteral("\\bINTEGER\\b"));
    sql.replace(integer, QStringLiteral("bigint"));
    static const QRegularExpression text(QStringLiteral("\\bTEXT\\b"));
    sql.replace(text, QStringLiteral("text"));
    static const QRegularExpression blob(QStringLiteral("\\bBLOB\\b"));
    sql.replace(blob, QStringLiteral("bytea"));
    return sql;
}

QStringList Database::tableColumns(const QString& table) const {
    QStringList present;
    if (onServer()) {
        QSqlQuery columns = prepare(QStringLiteral(
            "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
            "AND table_name = ? ORDER BY ordinal_position"));
        columns.addBindValue(table);
        exec(columns);
        while (columns.next())
            present << columns.value(0).toString().toLower();
        return present;
    }
    QSqlQuery columns(connection());
    if (!columns.exec(QStringLiteral("PRAGMA table_info(%1)").arg(quoted(table))))
        failOn(columns);
    while (columns.next())
        present << columns.value(1).toString().toLower();
    return present;
}

} // namespace kivro
