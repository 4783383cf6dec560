#include "ChangeWatcher.h"

#include <utility>

#include "Database.h"

#include <QSqlDriver>
#include <libpq-fe.h>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

namespace kivro {

namespace {

PGconn* serverConnection(const Database& db) {
    const QSqlDatabase connection = db.connection();
    const QVariant handle = connection.driver() ? connection.driver()->handle() : QVariant();
    // Qt's driver names the type by libpq's struct (pg_conn*) or by its typedef (PGconn*), by version.
    const QByteArray type = handle.isValid() ? QByteArray(handle.typeName()) : QByteArray();
    if (type != "pg_conn*" && type != "PGconn*")
        return nullptr;
    return *static_cast<PGconn* const*>(handle.constData());
}

// One serial per kind of change, in the order of the StoreChange bits.
const QStringList Kinds = {QStringLiteral("devices"), QStringLiteral("statuses"), QStringLiteral("groups"),
                           QStringLiteral("timers")};

// Found by its number, the table's row id: a trigger runs once per row changed, and must cost little.
QString bump(const QString& kind) {
    return QStringLiteral("UPDATE \"Changes\" SET \"Serial\" = \"Serial\" + 1 WHERE \"Kind\" = %1;")
        .arg(Kinds.indexOf(kind) + 1);
}

// The fields of Master that the list shows or a device's commands use (not Status: that is its own kind),
// the protected mark among them,
// as a column list and as the condition that one of them changed, in the engine's own words for
// "differs, NULL included".
struct MasterEdit {
    QString columns;
    QString changed;
};
MasterEdit masterEdit(const QString& differs) {
    QStringList edited;
    QStringList columns;
    const QString fields = QStringLiteral("Index Name IPAddress Port Password Group Checked Timer Protected");
    for (const QString& field : fields.split(QLatin1Char(' '))) {
        edited << QStringLiteral("OLD.\"%1\" %2 NEW.\"%1\"").arg(field, differs);
        columns << QStringLiteral("\"%1\"").arg(field);
    }
    return {columns.join(QStringLiteral(", ")), edited.join(QStringLiteral(" OR "))};
}

// Every writer of the file counts, whatever program it is and however it writes (the tables' handles,
// plain SQL, an import): the triggers live in the file. A write that changes nothing counts nothing, so
// that a pass over every row (the status reset, Select All) costs only the rows it changes.
QStringList triggers() {
    const MasterEdit master = masterEdit(QStringLiteral("IS NOT"));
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
            .arg(master.columns, master.changed, bump(Kinds[0])),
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
    db.execute(sql);
}

// A server: the same counts, once per kind and transaction (a pass over every row bumps its serial once),
// and a notification to every listening program, which the server delivers when the writer commits.
const QString ServerChannel = QStringLiteral("kivro_changes");

QStringList serverTriggers() {
    QStringList sql;
    sql << QStringLiteral(
        "CREATE OR REPLACE FUNCTION \"KivroChanged\"() RETURNS trigger LANGUAGE plpgsql AS $body$\n"
        "DECLARE\n"
        "  mark text := 'kivro.changed_' || TG_ARGV[0];\n"
        "BEGIN\n"
        "  IF coalesce(current_setting(mark, true), '') <> txid_current()::text THEN\n"
        "    PERFORM set_config(mark, txid_current()::text, true);\n"
        "    UPDATE \"Changes\" SET \"Serial\" = \"Serial\" + 1 WHERE \"Kind\" = TG_ARGV[0]::integer;\n"
        "    PERFORM pg_notify('%1_' || current_schema(), TG_ARGV[0]);\n"
        "  END IF;\n"
        "  RETURN NULL;\n"
        "END\n"
        "$body$")
               .arg(ServerChannel);
    const MasterEdit master = masterEdit(QStringLiteral("IS DISTINCT FROM"));
    const auto trigger = [](const QString& name, const QString& event, int kind, const QString& when = {}) {
        return QStringLiteral("CREATE OR REPLACE TRIGGER \"%1\" %2 FOR EACH ROW%3 EXECUTE FUNCTION "
                              "\"KivroChanged\"('%4')")
            .arg(name, event, when.isEmpty() ? QString() : QStringLiteral(" WHEN (%1)").arg(when))
            .arg(kind);
    };
    sql << trigger(QStringLiteral("ChangesMasterAdded"), QStringLiteral("AFTER INSERT ON \"Master\""), 1)
        << trigger(QStringLiteral("ChangesMasterDeleted"), QStringLiteral("AFTER DELETE ON \"Master\""), 1)
        << trigger(QStringLiteral("ChangesMasterEdited"),
                   QStringLiteral("AFTER UPDATE OF %1 ON \"Master\"").arg(master.columns), 1, master.changed)
        << trigger(QStringLiteral("ChangesStatus"), QStringLiteral("AFTER UPDATE OF \"Status\" ON \"Master\""), 2,
                   QStringLiteral("OLD.\"Status\" IS DISTINCT FROM NEW.\"Status\""));
    for (const QString& op : {QStringLiteral("INSERT"), QStringLiteral("DELETE"), QStringLiteral("UPDATE")}) {
        const QString suffix = op == QLatin1String("INSERT")   ? QStringLiteral("Added")
                               : op == QLatin1String("DELETE") ? QStringLiteral("Deleted")
                                                               : QStringLiteral("Edited");
        sql << trigger(QStringLiteral("ChangesGroup") + suffix,
                       QStringLiteral("AFTER %1 ON \"Group\"").arg(op), 3)
            << trigger(QStringLiteral("ChangesTimer") + suffix,
                       QStringLiteral("AFTER %1 ON \"Timer\"").arg(op), 4);
    }
    return sql;
}

} // namespace

ChangeWatcher::ChangeWatcher(Database& db, QObject* parent)
    : QObject(parent), m_db(db), m_timer(new QTimer(this)) {
    install(db);
    if (db.onServer())
        listen();
    m_epoch = db.connectionEpoch();
    m_dataVersion = dataVersion();
    m_serials = serials();
    m_timer->setInterval(LookMs);
    connect(m_timer, &QTimer::timeout, this, &ChangeWatcher::look);
    m_timer->start();
}

ChangeWatcher::~ChangeWatcher() = default;

// The server tells of every other program's commit on the channel of the fleet's schema; the program's
// own are left out, as SQLite's data_version leaves them out. Each look takes what has come in.
void ChangeWatcher::listen() {
    QSqlQuery schema = m_db.prepare(QStringLiteral("SELECT current_schema()"));
    Database::exec(schema);
    m_channel = ServerChannel + QLatin1Char('_') + (schema.next() ? schema.value(0).toString() : QString());
    schema.finish();
    m_db.execute(QStringLiteral("LISTEN %1").arg(quoted(m_channel)));
}

StoreChanges ChangeWatcher::heard() {
    StoreChanges changes;
    // One round trip: the server hands over every notification of a commit made before it, so a look
    // right after another program's commit sees it (and a lost connection shows here first). Made first:
    // it may replace a lost connection, and with it the handle.
    QSqlQuery& ping = m_db.cached(QStringLiteral("SELECT 1"));
    Database::exec(ping);
    ping.finish();
    PGconn* connection = serverConnection(m_db);
    if (!connection)
        return changes;
    PQconsumeInput(connection);
    const int self = PQbackendPID(connection);
    while (PGnotify* note = PQnotifies(connection)) {
        const int kind = QByteArray(note->extra).toInt() - 1;
        if (note->be_pid != self && kind >= 0 && kind < Kinds.size() && m_channel == QLatin1String(note->relname))
            changes |= StoreChange(1 << kind);
        PQfreemem(note);
    }
    return changes;
}

void ChangeWatcher::install(const Database& db) {
    // On a server the owner's first open made them; the operator's role may not define any.
    if (db.onServer() && !db.tableColumns(QStringLiteral("Changes")).isEmpty())
        return;
    Database::Transaction transaction(db);
    run(db, db.onServer()
                ? QStringLiteral("CREATE TABLE IF NOT EXISTS \"Changes\" (\"Kind\" integer PRIMARY KEY, "
                                 "\"Name\" text NOT NULL, \"Serial\" bigint NOT NULL DEFAULT 0)")
                : QStringLiteral("CREATE TABLE IF NOT EXISTS \"Changes\" (\"Kind\" INTEGER PRIMARY KEY, "
                                 "\"Name\" TEXT NOT NULL, \"Serial\" INTEGER NOT NULL DEFAULT 0)"));
    for (qsizetype kind = 0; kind < Kinds.size(); ++kind)
        run(db, QStringLiteral("INSERT INTO \"Changes\" (\"Kind\", \"Name\") VALUES (%1, '%2') "
                               "ON CONFLICT DO NOTHING")
                    .arg(kind + 1)
                    .arg(Kinds.at(kind)));
    for (const QString& sql : db.onServer() ? serverTriggers() : triggers())
        run(db, sql);
    transaction.commit();
}

qint64 ChangeWatcher::dataVersion() const {
    if (m_db.onServer())
        return 0; // the notifications tell instead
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
    if (m_db.onServer()) {
        try {
            StoreChanges changes = heard();
            if (m_epoch != m_db.connectionEpoch()) {
                // A new connection after a lost one: it listens again, and what was told while none
                // listened is lost, so the serials tell what changed meanwhile.
                listen();
                m_epoch = m_db.connectionEpoch();
                const QList<qint64> now = serials();
                for (qsizetype kind = 0; kind < now.size(); ++kind) {
                    if (now.at(kind) != m_serials.value(kind))
                        changes |= StoreChange(1 << kind);
                }
                m_serials = now;
            } else if (changes) {
                m_serials = serials();
            }
            m_unreachable = false;
            if (changes)
                report(changes);
        } catch (const KivroError& error) {
            // Said once while the server stays away; the operations name the fault as they meet it.
            if (!std::exchange(m_unreachable, true)) {
                qWarning("%s", qPrintable(error.message()));
                emit lookFailed(error.message());
            }
        }
        return;
    }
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
