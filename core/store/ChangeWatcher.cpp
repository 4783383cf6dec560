#include "ChangeWatcher.h"

#include "Database.h"

#include <QSqlQuery>
#include <QTimer>

namespace kivro {

namespace {

// One serial per kind of change, in the order of the StoreChange bits.
const QStringList Kinds = {QStringLiteral("devices"), QStringLiteral("statuses"), QStringLiteral("groups"),
                           QStringLiteral("timers")};

// Found by its number, the table's row id: a trigger runs once per row changed, and must cost little.
QString bump(const QString& kind) {
    return QStringLiteral("UPDATE \"Changes\" SET \"Serial\" = \"Serial\" + 1 WHERE \"Kind\" = %1;")
        .arg(Kinds.indexOf(kind) + 1);
}

// Every writer of the file counts, whatever program it is and however it writes (the tables' handles,
// plain SQL, an import): the triggers live in the file. A write that changes nothing counts nothing, so
// that a pass over every row (the status reset, Select All) costs only the rows it changes.
QStringList triggers() {
    const QString masterFields = QStringLiteral("Index Name IPAddress Port Password Group Checked Timer");
    QStringList edited;
    QStringList columns;
    for (const QString& field : masterFields.split(QLatin1Char(' '))) {
        edited << QStringLiteral("OLD.\"%1\" IS NOT NEW.\"%1\"").arg(field);
        columns << QStringLiteral("\"%1\"").arg(field);
    }
    return {
        QStringLiteral(
            "CREATE TRIGGER IF NOT EXISTS \"ChangesMasterAdded\" AFTER INSERT ON \"Master\" BEGIN %1 "
            "END")
            .arg(bump(Kinds[0])),
        QStringLiteral(
            "CREATE TRIGGER IF NOT EXISTS \"ChangesMasterDeleted\" AFTER DELETE ON \"Master\" BEGIN "
            "%1 END")
            .arg(bump(Kinds[0])),
        QStringLiteral(
            "CREATE TRIGGER IF NOT EXISTS \"ChangesMasterEdited\" AFTER UPDATE OF %1 ON \"Master\" "
            "WHEN %2 BEGIN %3 END")
            .arg(columns.join(QStringLiteral(", ")), edited.join(QStringLiteral(" OR ")), bump(Kinds[0])),
        QStringLiteral(
            "CREATE TRIGGER IF NOT EXISTS \"ChangesStatus\" AFTER UPDATE OF \"Status\" ON \"Master\" "
            "WHEN OLD.\"Status\" IS NOT NEW.\"Status\" BEGIN %1 END")
            .arg(bump(Kinds[1])),
        QStringLiteral(
            "CREATE TRIGGER IF NOT EXISTS \"ChangesGroupAdded\" AFTER INSERT ON \"Group\" BEGIN %1 END")
            .arg(bump(Kinds[2])),
        QStringLiteral(
            "CREATE TRIGGER IF NOT EXISTS \"ChangesGroupDeleted\" AFTER DELETE ON \"Group\" BEGIN %1 "
            "END")
            .arg(bump(Kinds[2])),
        QStringLiteral(
            "CREATE TRIGGER IF NOT EXISTS \"ChangesGroupEdited\" AFTER UPDATE ON \"Group\" BEGIN %1 "
            "END")
            .arg(bump(Kinds[2])),
        QStringLiteral(
            "CREATE TRIGGER IF NOT EXISTS \"ChangesTimerAdded\" AFTER INSERT ON \"Timer\" BEGIN %1 END")
            .arg(bump(Kinds[3])),
        QStringLiteral(
            "CREATE TRIGGER IF NOT EXISTS \"ChangesTimerDeleted\" AFTER DELETE ON \"Timer\" BEGIN %1 "
            "END")
            .arg(bump(Kinds[3])),
        QStringLiteral(
            "CREATE TRIGGER IF NOT EXISTS \"ChangesTimerEdited\" AFTER UPDATE ON \"Timer\" BEGIN %1 "
            "END")
            .arg(bump(Kinds[3])),
    };
}

void run(const Database& db, const QString& sql) {
    QSqlQuery query = db.prepare(sql);
    Database::exec(query);
}

} // namespace

ChangeWatcher::ChangeWatcher(Database& db, QObject* parent)
    : QObject(parent), m_db(db), m_timer(new QTimer(this)) {
    install(db);
    m_dataVersion = dataVersion();
    m_serials = serials();
    m_timer->setInterval(LookMs);
    connect(m_timer, &QTimer::timeout, this, &ChangeWatcher::look);
    m_timer->start();
}

ChangeWatcher::~ChangeWatcher() = default;

void ChangeWatcher::install(const Database& db) {
    Database::Transaction transaction(db);
    run(db,
        QStringLiteral("CREATE TABLE IF NOT EXISTS \"Changes\" (\"Kind\" INTEGER PRIMARY KEY, \"Name\" TEXT "
                       "NOT NULL, \"Serial\" INTEGER NOT NULL DEFAULT 0)"));
    for (qsizetype kind = 0; kind < Kinds.size(); ++kind)
        run(db, QStringLiteral("INSERT OR IGNORE INTO \"Changes\" (\"Kind\", \"Name\") VALUES (%1, '%2')")
                    .arg(kind + 1)
                    .arg(Kinds.at(kind)));
    for (const QString& sql : triggers())
        run(db, sql);
    transaction.commit();
}

qint64 ChangeWatcher::dataVersion() const {
    QSqlQuery& query = m_db.cached(QStringLiteral("PRAGMA data_version"));
    Database::exec(query);
    const qint64 version = query.next() ? query.value(0).toLongLong() : 0;
    query.finish();
    return version;
}

QList<qint64> ChangeWatcher::serials() const {
    QList<qint64> values(Kinds.size(), 0);
    QSqlQuery& query = m_db.cached(QStringLiteral("SELECT \"Kind\", \"Serial\" FROM \"Changes\""));
    Database::exec(query);
    while (query.next()) {
        const qsizetype kind = query.value(0).toLongLong() - 1;
        if (kind >= 0 && kind < values.size())
            values[kind] = query.value(1).toLongLong();
    }
    query.finish();
    return values;
}

void ChangeWatcher::look() {
    try {
        const qint64 version = dataVersion();
        if (version == m_dataVersion)
            return;
        m_dataVersion = version;
        const QList<qint64> now = serials();
        StoreChanges changes;
        for (qsizetype kind = 0; kind < now.size(); ++kind) {
            if (now.at(kind) != m_serials.value(kind))
                changes |= StoreChange(1 << kind);
        }
        m_serials = now;
        if (changes)
            report(changes);
    } catch (const KivroError& error) {
        // A busy or damaged file now: the next look tries again, and the operations say what is wrong.
        qWarning("%s", qPrintable(error.message()));
    }
}

void ChangeWatcher::report(StoreChanges changes) {
    emit changed(changes);
}

} // namespace kivro
