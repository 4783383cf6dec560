#include "Database.h"

#include "platform/Errors.h"

#include <QAtomicInt>
#include <QBitArray>
#include <QFileInfo>
#include <QSqlError>
#include <QStringList>

namespace kivro {

namespace {

// 1: the three tables. 2: Timer has NextDue.
constexpr int SchemaVersion = 2;

QString nextConnectionName() {
    static QAtomicInt counter;
    return QStringLiteral("kivro-%1").arg(counter.fetchAndAddRelaxed(1));
}

QString columnSql(const FieldDef& field) {
    QString type;
    switch (field.kind) {
    case FieldKind::Key:
        return quoted(field.name) + QStringLiteral(" INTEGER PRIMARY KEY");
    case FieldKind::Integer:
    case FieldKind::Boolean:
    case FieldKind::Time:
        type = QStringLiteral("INTEGER");
        break;
    case FieldKind::Text:
    case FieldKind::Date:
        type = QStringLiteral("TEXT");
        break;
    case FieldKind::Password:
        type = QStringLiteral("BLOB");
        break;
    }
    QString sql = quoted(field.name) + QLatin1Char(' ') + type;
    if (!field.sqlDefault.isEmpty())
        sql += QStringLiteral(" NOT NULL DEFAULT ") + field.sqlDefault;
    return sql;
}

void run(QSqlDatabase db, const QString& sql) {
    QSqlQuery query(db);
    if (!query.exec(sql))
        throw KivroError(query.lastError().text());
}

// A Timer table made before NextDue existed gets it. Its Dates all came out of the schedule pass, which
// ran after every change, so each is recorded as a due day.
void addNextDue(QSqlDatabase db) {
    QSqlQuery columns(db);
    if (!columns.exec(QStringLiteral("PRAGMA table_info(\"Timer\")")))
        throw KivroError(columns.lastError().text());
    while (columns.next()) {
        if (columns.value(1).toString() == QLatin1String("NextDue"))
            return;
    }
    columns.finish();
    run(db, QStringLiteral("ALTER TABLE \"Timer\" ADD COLUMN \"NextDue\" TEXT"));
    run(db, QStringLiteral("UPDATE \"Timer\" SET \"NextDue\" = \"Date\""));
}

} // namespace

Database::Database(const DataFolder& folder)
    : m_path(folder.databasePath()), m_connectionName(nextConnectionName()) {
    folder.ensureExists();
    m_vault = std::make_unique<PasswordVault>(folder.keyPath());

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    if (!db.isValid())
        throw KivroError(QStringLiteral("The SQLite driver of Qt is not installed"));
    db.setDatabaseName(m_path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open())
        throw KivroError(
            QStringLiteral("Cannot open the database %1: %2").arg(m_path, db.lastError().text()));

    // WAL: a reader beside the console (a backup, a script) never makes a write fail.
    run(db, QStringLiteral("PRAGMA journal_mode=WAL"));
    run(db, QStringLiteral("PRAGMA synchronous=NORMAL"));
    // A pass over a large fleet (Select All, the status reset) dirties every page of Master in one
    // transaction; a cache too small for them spills to the file half-way through, several times over.
    run(db, QStringLiteral("PRAGMA cache_size=-16384"));
    createSchema();
    createIndexes();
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

QSqlDatabase Database::connection() const {
    return QSqlDatabase::database(m_connectionName, false);
}

QSqlQuery Database::prepare(const QString& sql) const {
    QSqlQuery query(connection());
    if (!query.prepare(sql))
        throw KivroError(query.lastError().text());
    return query;
}

QSqlQuery& Database::cached(const QString& sql) const {
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        auto query = std::make_unique<QSqlQuery>(connection());
        // Rows are read once, in order: a scrollable result would keep a second copy of every row.
        query->setForwardOnly(true);
        if (!query->prepare(sql))
            throw KivroError(query->lastError().text());
        it = m_statements.emplace(sql, std::move(query)).first;
    }
    return *it->second;
}

void Database::exec(QSqlQuery& query) {
    if (!query.exec())
        throw KivroError(query.lastError().text());
}

void Database::createSchema() {
    QSqlDatabase db = connection();
    QSqlQuery version(db);
    if (!version.exec(QStringLiteral("PRAGMA user_version")) || !version.next())
        throw KivroError(version.lastError().text());
    const int current = version.value(0).toInt();
    version.finish();
    if (current == SchemaVersion)
        return;
    if (current > SchemaVersion)
        throw KivroError(
            QStringLiteral("The database %1 was written by a newer version of this program").arg(m_path));

    Transaction transaction(*this);
    for (Table table : {Table::Master, Table::Group, Table::Timer}) {
        const TableDef& def = tableDef(table);
        QStringList columns;
        for (const FieldDef& field : def.fields)
            columns << columnSql(field);
        run(db,
            QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)").arg(quoted(def.name), columns.join(", ")));
    }
    run(db, QStringLiteral("CREATE INDEX IF NOT EXISTS \"GroupByGroup\" ON \"Group\" (\"GroupIndex\")"));
    run(db, QStringLiteral("CREATE INDEX IF NOT EXISTS \"GroupByMember\" ON \"Group\" (\"Index\")"));
    run(db, QStringLiteral("CREATE INDEX IF NOT EXISTS \"TimerByRow\" ON \"Timer\" (\"Index\")"));
    addNextDue(db);
    run(db, QStringLiteral("PRAGMA user_version = %1").arg(SchemaVersion));
    transaction.commit();
}

// Every lookup the console makes by a field is answered by an index, so its cost follows the rows asked
// for, not the size of the fleet. Made on every open, so that files of earlier versions get them too.
void Database::createIndexes() {
    QSqlDatabase db = connection();
    run(db, QStringLiteral("CREATE INDEX IF NOT EXISTS \"MasterByName\" ON \"Master\" (\"Name\")"));
    run(db,
        QStringLiteral("CREATE INDEX IF NOT EXISTS \"TimerByDate\" ON \"Timer\" (\"Date\", \"TimeOfDay\")"));
}

int Database::allocateKey(Table table) const {
    // Values still named elsewhere are taken: a new device must not inherit an old one's groups or timers.
    const QString usedSql =
        table == Table::Master
            ? QStringLiteral(
                  "SELECT \"Index\" AS v FROM \"Master\" UNION SELECT \"Index\" FROM \"Group\" "
                  "UNION SELECT \"GroupIndex\" FROM \"Group\" UNION SELECT \"Index\" FROM \"Timer\"")
            : QStringLiteral("SELECT \"TimerIndex\" AS v FROM \"Timer\"");

    // Each max() is one index lookup, so appending stays cheap on large tables.
    const QString topSql =
        table == Table::Master
            ? QStringLiteral("SELECT max(coalesce((SELECT max(\"Index\") FROM \"Master\"), 0), "
                             "coalesce((SELECT max(\"Index\") FROM \"Group\"), 0), "
                             "coalesce((SELECT max(\"GroupIndex\") FROM \"Group\"), 0), "
                             "coalesce((SELECT max(\"Index\") FROM \"Timer\"), 0))")
            : QStringLiteral("SELECT coalesce((SELECT max(\"TimerIndex\") FROM \"Timer\"), 0)");
    QSqlQuery highest = prepare(topSql);
    exec(highest);
    const int top = highest.next() ? highest.value(0).toInt() : 0;
    if (top < MaxIndex)
        return top + 1;

    // The top value is taken: look for a gap.
    QBitArray taken(MaxIndex + 1);
    QSqlQuery used = prepare(usedSql);
    exec(used);
    while (used.next()) {
        const int value = used.value(0).toInt();
        if (value >= 0 && value <= MaxIndex)
            taken.setBit(value);
    }
    for (int value = 1; value <= MaxIndex; ++value) {
        if (!taken.testBit(value))
            return value;
    }
    const QString what =
        table == Table::Master ? QStringLiteral("devices and groups") : QStringLiteral("timers");
    throw KivroError(QStringLiteral("The database holds the most %1 it can number (%2); "
                                    "delete some before adding more")
                         .arg(what)
                         .arg(MaxIndex));
}

Database::Transaction::Transaction(const Database& db) : m_db(db) {
    if (!m_db.connection().transaction())
        throw KivroError(m_db.connection().lastError().text());
}

Database::Transaction::~Transaction() {
    if (!m_done)
        m_db.connection().rollback();
}

void Database::Transaction::commit() {
    if (!m_db.connection().commit())
        throw KivroError(m_db.connection().lastError().text());
    m_done = true;
}

} // namespace kivro
