#include "Database.h"
#include "History.h"
#include "PendingCommands.h"

#include <QFile>
#include <QSet>
#include <QSqlError>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kivro {

namespace {

// 1: the three tables. 2: Timer has NextDue. 3: the table StoreInfo (Index high-water marks, the
// key's check value). 4: the table History. 5: the table Pending, and History has Note. 6: Master has
// Protected. 7: the table Fired. 8: History has Role and Host. 9: History has Count and First.
// 10: on a server, History is only added to (Role and Host the server's own), pruned and its re-query
// runs moved on through the owner's functions.
constexpr int SchemaVersion = 10;

// Fields an upgrade adds: a file of an earlier version may lack them.
struct AddedField {
    QString table;
    QString field;
    int version;
};
const QList<AddedField> AddedFields = {{QStringLiteral("Timer"), QStringLiteral("NextDue"), 2},
                                       {QStringLiteral("History"), QStringLiteral("Note"), 5},
                                       {QStringLiteral("Master"), QStringLiteral("Protected"), 6},
                                       {QStringLiteral("History"), QStringLiteral("Role"), 8},
                                       {QStringLiteral("History"), QStringLiteral("Host"), 8},
                                       {QStringLiteral("History"), QStringLiteral("Count"), 9},
                                       {QStringLiteral("History"), QStringLiteral("First"), 9}};

const QString InfoTable = QStringLiteral("StoreInfo");
const QString WhatToDo =
    QStringLiteral(" Restore the file from a backup, or move it away to start with empty tables.");

// The same fields in both engines; a server has real booleans and bytea, and keys that the store assigns.
QString columnSql(const FieldDef& field, bool server) {
    QString type;
    QString defaultValue = field.sqlDefault;
    switch (field.kind) {
    case FieldKind::Key:
        return quoted(field.name) +
               (server ? QStringLiteral(" integer PRIMARY KEY") : QStringLiteral(" INTEGER PRIMARY KEY"));
    case FieldKind::Integer:
    case FieldKind::Time:
        type = server ? QStringLiteral("integer") : QStringLiteral("INTEGER");
        break;
    case FieldKind::Boolean:
        type = server ? QStringLiteral("boolean") : QStringLiteral("INTEGER");
        if (server && !defaultValue.isEmpty())
            defaultValue =
                defaultValue == QLatin1String("0") ? QStringLiteral("false") : QStringLiteral("true");
        break;
    case FieldKind::Text:
    case FieldKind::Date:
        type = server ? QStringLiteral("text") : QStringLiteral("TEXT");
        break;
    case FieldKind::Password:
        type = server ? QStringLiteral("bytea") : QStringLiteral("BLOB");
        break;
    }
    QString sql = quoted(field.name) + QLatin1Char(' ') + type;
    if (!defaultValue.isEmpty())
        sql += QStringLiteral(" NOT NULL DEFAULT ") + defaultValue;
    return sql;
}

QString missingKeyText(const QString& database, const QString& key) {
    return QStringLiteral(
               "The device passwords in the database\n%1\nwere sealed with the key in the key file\n%2\n"
               "but that file is missing.\n\n"
               "To keep the passwords, choose No, restore the key file from your backup to that place and "
               "start the console again.\n\n"
               "To go on without them, choose Yes: a new key file is made, and the password of every device "
               "must be entered again in its Properties.\n\nMake a new key file now?")
        .arg(database, key);
}

QString differentKeyText(const QString& database, const QString& key) {
    return QStringLiteral(
               "The device passwords in the database\n%1\nwere sealed with another key than the one in the "
               "key file\n%2\n\n"
               "To keep the passwords, choose No, put the key file that belongs to this database in that "
               "place and start the console again.\n\n"
               "To go on without them, choose Yes: the key in that file is used from now on, and the "
               "password of every device must be entered again in its Properties.\n\n"
               "Use this key file from now on?")
        .arg(database, key);
}

// On a server the key is the team's: the operator is told where it comes from, never asked to replace it.
QString teamKeyText(KeyFileProblem::Reason reason, const QString& database, const QString& key) {
    return (reason == KeyFileProblem::Reason::Missing
                ? QStringLiteral(
                      "The device passwords of the team's fleet in\n%1\nare sealed with the team's "
                      "key, and this computer has no key file\n%2\n\n")
                : QStringLiteral("The device passwords of the team's fleet in\n%1\nwere sealed with another "
                                 "key than the one in the key file\n%2\n\n"))
               .arg(database, key) +
           QStringLiteral(
               "Ask your team for the fleet's key file: every operator whose programs work with this "
               "fleet has it, as KivroCC.key in the data folder. Put it in that place and start "
               "again.\n\nNothing was changed. The fleet's key changes only when someone who "
               "holds it runs kivroctl store rekey.");
}

// What a rekey stopped between its commit and putting the new key file in place leaves beside the key.
QString nextKeyPath(const QString& keyPath) {
    return keyPath + QStringLiteral(".next");
}

bool hasColumn(const Database& db, const QString& table, const QString& field) {
    return db.tableColumns(table).contains(field.toLower());
}

// A Timer table made before NextDue existed gets it. Its Dates all came out of the schedule pass, which
// ran after every change, so each is recorded as a due day.
void addNextDue(const Database& db) {
    if (hasColumn(db, QStringLiteral("Timer"), QStringLiteral("NextDue")))
        return;
    db.execute(QStringLiteral("ALTER TABLE \"Timer\" ADD COLUMN \"NextDue\" TEXT"));
    QSqlQuery fill = db.prepare(QStringLiteral("UPDATE \"Timer\" SET \"NextDue\" = \"Date\""));
    Database::exec(fill);
}

// Devices stored before Protected existed are not protected.
void addProtected(const Database& db) {
    if (hasColumn(db, QStringLiteral("Master"), QStringLiteral("Protected")))
        return;
    db.execute(QStringLiteral("ALTER TABLE \"Master\" ADD COLUMN \"Protected\" INTEGER NOT NULL DEFAULT 0"));
}

// A History made before Note existed gets it, empty in every row.
void addHistoryNote(const Database& db) {
    if (hasColumn(db, HistoryTable, QStringLiteral("Note")))
        return;
    db.execute(QStringLiteral("ALTER TABLE \"History\" ADD COLUMN \"Note\" TEXT NOT NULL DEFAULT ''"));
}

// Rows written before Role and Host existed name neither: who made them is told by User alone.
void addHistoryWho(const Database& db) {
    for (const QString& field : {QStringLiteral("Role"), QStringLiteral("Host")}) {
        if (!hasColumn(db, HistoryTable, field))
            db.execute(QStringLiteral("ALTER TABLE \"History\" ADD COLUMN %1 TEXT NOT NULL DEFAULT ''")
                           .arg(quoted(field)));
    }
}

// Rows written before runs of re-queries were kept as one row each stand for one exchange, at their Time.
// A constant default and a NULL column: neither engine rewrites the rows for them.
void addHistoryRuns(const Database& db) {
    if (!hasColumn(db, HistoryTable, QStringLiteral("Count")))
        db.execute(QStringLiteral("ALTER TABLE \"History\" ADD COLUMN \"Count\" %1 NOT NULL DEFAULT 1")
                       .arg(db.onServer() ? QStringLiteral("bigint") : QStringLiteral("INTEGER")));
    if (!hasColumn(db, HistoryTable, QStringLiteral("First")))
        db.execute(QStringLiteral("ALTER TABLE \"History\" ADD COLUMN \"First\" %1")
                       .arg(db.onServer() ? QStringLiteral("bigint") : QStringLiteral("INTEGER")));
}

// What a server knows of the connection that writes: the role it logged in as (SET ROLE does not change
// it), and the address it comes from ("[local]" through the server's own Unix socket, as its log says).
const QString ServerRole = QStringLiteral("session_user");
const QString ServerHost = QStringLiteral("coalesce(host(inet_client_addr()), '[local]')");

// A server's History is the team's record: the operators' role may add rows but neither change nor delete
// them (the README's grants). What the programs themselves change goes through these functions, which run
// with the rights of their owner (who made the tables) and do only that: prune as a program's own limits
// would, and move a re-query run on by one exchange that repeats it. Role and Host are the server's.
void installHistoryGuards(const Database& db) {
    QSqlQuery schema = db.prepare(QStringLiteral("SELECT quote_ident(current_schema())"));
    Database::exec(schema);
    const QString path =
        (schema.next() ? schema.value(0).toString() : QString()) + QStringLiteral(", pg_temp");
    schema.finish();

    // A copy of another store's History (kivroctl store migrate) keeps who wrote its rows; only a role
    // that may change History anyway (the owner) can say that it is one.
    db.execute(QStringLiteral("CREATE OR REPLACE FUNCTION \"HistoryWho\"() RETURNS trigger LANGUAGE plpgsql "
                              "SET search_path = %1 "
                              "AS $body$\n"
                              "BEGIN\n"
                              "  IF coalesce(current_setting('kivro.copying_history', true), '') <> 'on' OR\n"
                              "     NOT has_table_privilege(TG_RELID, 'UPDATE') THEN\n"
                              "    NEW.\"Role\" := %2;\n"
                              "    NEW.\"Host\" := %3;\n"
                              "  END IF;\n"
                              "  RETURN NEW;\n"
                              "END\n"
                              "$body$")
                   .arg(path, ServerRole, ServerHost));
    db.execute(
        QStringLiteral("CREATE OR REPLACE TRIGGER \"HistoryWho\" BEFORE INSERT ON \"History\" FOR EACH ROW "
                       "EXECUTE FUNCTION \"HistoryWho\"()"));

    // The device's newest row moves on only when this exchange repeats it in every field, was made by the
    // same role from the same address, and is not older than it: nothing else of a record can be changed.
    db.execute(
        QStringLiteral(
            "CREATE OR REPLACE FUNCTION \"ExtendRun\"(p_index bigint, p_time bigint, p_action text, p_name "
            "text, "
            "p_address text, p_port text, p_process text, p_user text, p_outcome text, p_status bigint, "
            "p_reply text, p_note text) RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER SET search_path = "
            "%1 "
            "AS $body$\n"
            "DECLARE\n"
            "  newest \"History\"%ROWTYPE;\n"
            "BEGIN\n"
            "  SELECT * INTO newest FROM \"History\" WHERE \"Index\" = p_index\n"
            "    ORDER BY \"Time\" DESC, \"Id\" DESC LIMIT 1 FOR UPDATE;\n"
            "  IF NOT FOUND OR newest.\"Source\" <> 'requery' OR newest.\"Action\" IS DISTINCT FROM p_action "
            "OR\n"
            "     newest.\"Name\" IS DISTINCT FROM p_name OR newest.\"IPAddress\" IS DISTINCT FROM p_address "
            "OR\n"
            "     newest.\"Port\" IS DISTINCT FROM p_port OR newest.\"Process\" IS DISTINCT FROM p_process "
            "OR\n"
            "     newest.\"User\" IS DISTINCT FROM p_user OR newest.\"Outcome\" IS DISTINCT FROM p_outcome "
            "OR\n"
            "     newest.\"Status\" IS DISTINCT FROM p_status OR newest.\"Reply\" IS DISTINCT FROM p_reply "
            "OR\n"
            "     newest.\"Note\" IS DISTINCT FROM p_note OR newest.\"Role\" IS DISTINCT FROM %2 OR\n"
            "     newest.\"Host\" IS DISTINCT FROM %3 OR p_time IS NULL OR p_time < newest.\"Time\" THEN\n"
            "    RETURN false;\n"
            "  END IF;\n"
            "  UPDATE \"History\" SET \"Id\" = nextval(pg_get_serial_sequence('\"History\"', 'Id')),\n"
            "    \"Time\" = p_time, \"Count\" = \"Count\" + 1, \"First\" = coalesce(\"First\", \"Time\")\n"
            "    WHERE \"Id\" = newest.\"Id\";\n"
            "  RETURN true;\n"
            "END\n"
            "$body$")
            .arg(path, ServerRole, ServerHost));

    // The age is counted by the server's clock, never by one the caller names, and a limit below a day or
    // a row reads as that: the least a program's own settings may keep.
    db.execute(
        QStringLiteral(
            "CREATE OR REPLACE FUNCTION \"PruneHistory\"(p_keep_days integer, p_keep_rows bigint, p_batch "
            "integer) "
            "RETURNS integer LANGUAGE plpgsql SECURITY DEFINER SET search_path = %1 AS $body$\n"
            "DECLARE\n"
            "  cutoff bigint := floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint -\n"
            "                   greatest(coalesce(p_keep_days, 1), 1)::bigint * 86400000;\n"
            "  keep bigint := greatest(coalesce(p_keep_rows, 1), 1);\n"
            "  aged integer := 0;\n"
            "  counted integer := 0;\n"
            "BEGIN\n"
            "  IF p_batch IS NULL OR p_batch < 1 THEN\n"
            "    RETURN 0;\n"
            "  END IF;\n"
            "  DELETE FROM \"History\" WHERE \"Id\" IN\n"
            "    (SELECT \"Id\" FROM \"History\" WHERE \"Time\" < cutoff ORDER BY \"Time\" LIMIT p_batch);\n"
            "  GET DIAGNOSTICS aged = ROW_COUNT;\n"
            "  IF aged >= p_batch THEN\n"
            "    RETURN aged;\n"
            "  END IF;\n"
            "  DELETE FROM \"History\" WHERE \"Id\" IN\n"
            "    (SELECT \"Id\" FROM \"History\" WHERE \"Id\" <= (SELECT max(\"Id\") FROM \"History\") - "
            "keep\n"
            "     ORDER BY \"Id\" LIMIT p_batch - aged);\n"
            "  GET DIAGNOSTICS counted = ROW_COUNT;\n"
            "  RETURN aged + counted;\n"
            "END\n"
            "$body$")
            .arg(path));

    // Only the roles given them may call the two that act with the owner's rights. Roles that write History
    // already (a team's fleet from before these functions) lose what the grants no longer give them and may
    // call the functions instead.
    const QString guarded = QStringLiteral("FUNCTION \"ExtendRun\"(bigint, bigint, text, text, text, text, "
                                           "text, text, text, bigint, text, text), "
                                           "\"PruneHistory\"(integer, bigint, integer)");
    db.execute(QStringLiteral("REVOKE ALL ON %1 FROM PUBLIC").arg(guarded));
    db.execute(QStringLiteral(
                   "DO $body$\n"
                   "DECLARE\n"
                   "  writer text;\n"
                   "BEGIN\n"
                   "  FOR writer IN SELECT DISTINCT a.grantee::regrole::text FROM pg_class c, "
                   "aclexplode(c.relacl) a\n"
                   "      WHERE c.oid = '\"History\"'::regclass AND a.privilege_type = 'INSERT'\n"
                   "        AND a.grantee <> 0 AND a.grantee <> c.relowner LOOP\n"
                   "    EXECUTE format('REVOKE UPDATE, DELETE, TRUNCATE ON \"History\" FROM %s', writer);\n"
                   "    EXECUTE format('GRANT EXECUTE ON %1 TO %s', writer);\n"
                   "  END LOOP;\n"
                   "END\n"
                   "$body$")
                   .arg(guarded));
}

} // namespace

// Reads what the file holds without writing to it.
Database::Layout Database::readLayout() const {
    Layout layout;
    layout.version = storedVersion();
    if (layout.version > SchemaVersion)
        fail(QStringLiteral("it was written by a newer version of this program. Use that version, or "
                            "restore an older copy of the file."));
    if (layout.version == 0) {
        layout.fresh = storeIsEmpty();
        if (layout.fresh)
            return layout;
    }
    checkFields(layout);
    if (layout.version >= 3)
        layout.keyCheck = info(QStringLiteral("KeyCheck")).toByteArray();
    QSqlQuery sample = prepare(QStringLiteral("SELECT \"Password\" FROM \"Master\" WHERE \"Password\" IS NOT "
                                              "NULL AND length(\"Password\") > 0 LIMIT 1"));
    exec(sample);
    if (sample.next())
        layout.sealedSample = sample.value(0).toByteArray();
    return layout;
}

void Database::requireCurrent(const Layout& layout) const {
    if (layout.fresh || layout.version != SchemaVersion)
        throw StoreFault(
            StoreFault::Kind::Other,
            QStringLiteral("The database %1 must be set up or brought up to date before it can be "
                           "read, and this user cannot write it.")
                .arg(m_path));
}

int Database::schemaVersion() {
    return SchemaVersion;
}

// SQLite keeps the schema's version in the file's header; a server in StoreInfo.
int Database::storedVersion() const {
    if (onServer()) {
        if (tableColumns(InfoTable).isEmpty())
            return 0;
        return info(QStringLiteral("SchemaVersion")).toInt();
    }
    QSqlQuery query(connection());
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next())
        failOn(query);
    const int version = query.value(0).toInt();
    query.finish();
    return version;
}

bool Database::storeIsEmpty() const {
    QSqlQuery query(connection());
    const QString sql = onServer() ? QStringLiteral("SELECT count(*) FROM information_schema.tables WHERE "
                                                    "table_schema = current_schema()")
                                   : QStringLiteral("SELECT count(*) FROM sqlite_master");
    if (!query.exec(sql) || !query.next())
        failOn(query);
    const bool empty = query.value(0).toInt() == 0;
    query.finish();
    return empty;
}

// Every field the console reads must be there: a missing one would otherwise surface much later,
// as an error in the middle of some operation, or as a wrong value.
void Database::checkFields(const Layout& layout) const {
    QList<std::pair<QString, QStringList>> wanted;
    for (Table table : {Table::Master, Table::Group, Table::Timer}) {
        const TableDef& def = tableDef(table);
        QStringList fields;
        for (const FieldDef& field : def.fields)
            fields << field.name;
        wanted.append({def.name, fields});
    }
    if (layout.version >= 3)
        wanted.append({InfoTable, {QStringLiteral("Name"), QStringLiteral("Value")}});
    if (layout.version >= 4)
        wanted.append({HistoryTable, HistoryFields});
    if (layout.version >= 5)
        wanted.append({PendingTable, PendingFields});
    if (layout.version >= 7)
        wanted.append({FiredTable, FiredFields});
    // A file of an earlier version may lack what later upgrades add; the upgrade adds it.
    for (auto& [table, fields] : wanted) {
        fields.removeIf([&, &table = table](const QString& field) {
            return std::any_of(AddedFields.begin(), AddedFields.end(), [&](const AddedField& a) {
                return a.table == table && a.field == field && layout.version < a.version;
            });
        });
    }

    for (const auto& [table, fields] : wanted) {
        const QStringList columns = tableColumns(table);
        const QSet<QString> present(columns.begin(), columns.end());
        if (present.isEmpty())
            fail(QStringLiteral("it has no table %1.").arg(table) + WhatToDo);
        for (const QString& field : fields) {
            if (!present.contains(field.toLower()))
                fail(QStringLiteral("the table %1 has no field %2.").arg(table, field) + WhatToDo);
        }
    }
}

// Passwords are never sealed with another key unasked, and no key is written over a missing one
// while passwords sealed with it are stored.
void Database::setUpKey(const DataFolder& folder, const Layout& layout, KeyChoice choice) {
    const QString keyPath = folder.keyPath();
    finishRekey(keyPath, layout);
    if (onServer()) {
        setUpServerKey(keyPath, layout);
        return;
    }
    const bool sealed = !layout.sealedSample.isEmpty();
    if (!QFile::exists(keyPath)) {
        if (sealed && (choice == KeyChoice::KeepKey || m_access == Access::ReadOnly))
            throw KeyFileProblem(KeyFileProblem::Reason::Missing, m_path, keyPath,
                                 missingKeyText(m_path, keyPath));
        if (m_access == Access::ReadOnly) {
            // Nothing sealed to open, and nothing may be written: a key that lives in memory only.
            m_vault = std::make_unique<PasswordVault>();
            return;
        }
        PasswordVault::createKeyFile(keyPath);
    }
    m_vault = std::make_unique<PasswordVault>(keyPath);
    const bool known = layout.keyCheck.isEmpty() ? !sealed || m_vault->opens(layout.sealedSample)
                                                 : m_vault->matchesCheckValue(layout.keyCheck);
    if (!known && sealed && choice == KeyChoice::KeepKey)
        throw KeyFileProblem(KeyFileProblem::Reason::Different, m_path, keyPath,
                             differentKeyText(m_path, keyPath));
    m_recordKey = layout.keyCheck.isEmpty() || !known;
}

// Many operators share a server's fleet, each with a copy of its key. One who lacks it, or holds another,
// would otherwise write a check of their own over the team's, and from then on every other program would
// refuse the fleet while that operator's passwords read as empty to everyone else. So on a server the
// check is written only where there is none yet (a new fleet), and a key file is made only then.
void Database::setUpServerKey(const QString& keyPath, const Layout& layout) {
    const bool sealed = !layout.sealedSample.isEmpty();
    const bool keyed = !layout.keyCheck.isEmpty() || sealed;
    if (!QFile::exists(keyPath)) {
        if (keyed)
            throw KeyFileProblem(KeyFileProblem::Reason::Missing, m_path, keyPath,
                                 teamKeyText(KeyFileProblem::Reason::Missing, m_path, keyPath), true);
        PasswordVault::createKeyFile(keyPath);
    }
    m_vault = std::make_unique<PasswordVault>(keyPath);
    const bool known = !layout.keyCheck.isEmpty() ? m_vault->matchesCheckValue(layout.keyCheck)
                                                  : !sealed || m_vault->opens(layout.sealedSample);
    if (!known)
        throw KeyFileProblem(KeyFileProblem::Reason::Different, m_path, keyPath,
                             teamKeyText(KeyFileProblem::Reason::Different, m_path, keyPath), true);
    m_recordKey = layout.keyCheck.isEmpty();
}

// A rekey commits the passwords sealed with the new key first and then puts the new key file in place of
// the old one. Stopped in between, the new key waits beside the old one: the check tells which one the
// database holds, and the new one takes its place.
void Database::finishRekey(const QString& keyPath, const Layout& layout) {
    const QString next = nextKeyPath(keyPath);
    if (m_access == Access::ReadOnly || layout.keyCheck.isEmpty() || !QFile::exists(next))
        return;
    try {
        if (!PasswordVault(next).matchesCheckValue(layout.keyCheck))
            return;
    } catch (const KivroError&) {
        return;
    }
    if (::rename(QFile::encodeName(next).constData(), QFile::encodeName(keyPath).constData()) != 0)
        throw KivroError(QStringLiteral("Cannot put the new key file %1 in place of %2: %3")
                             .arg(next, keyPath, QString::fromLocal8Bit(strerror(errno))));
}

QString Database::nextKeyFile() const {
    return nextKeyPath(m_folder.keyPath());
}

int Database::reseal(std::unique_ptr<PasswordVault> next, int& unreadable) {
    unreadable = 0;
    int resealed = 0;
    Transaction transaction(*this);
    QSqlQuery rows =
        prepare(QStringLiteral("SELECT \"Index\", \"Password\" FROM \"Master\" WHERE \"Password\" "
                               "IS NOT NULL AND length(\"Password\") > 0"));
    exec(rows);
    QList<std::pair<qint64, QByteArray>> sealed;
    while (rows.next())
        sealed.append({rows.value(0).toLongLong(), rows.value(1).toByteArray()});
    rows.finish();
    QSqlQuery update = prepare(QStringLiteral("UPDATE \"Master\" SET \"Password\" = ? WHERE \"Index\" = ?"));
    for (const auto& [index, value] : std::as_const(sealed)) {
        if (!m_vault->opens(value)) {
            ++unreadable;
            continue;
        }
        update.bindValue(0, next->seal(m_vault->open(value)));
        update.bindValue(1, index);
        exec(update);
        ++resealed;
    }
    setInfo(QStringLiteral("KeyCheck"), next->checkValue());
    transaction.commit();
    m_vault = std::move(next);
    return resealed;
}

// Nothing was made: the program that is to make a fleet is asked for by name.
void Database::refuseMaking(const DataFolder& folder) const {
    const QString key = QFile::exists(folder.keyPath()) ? folder.keyPath() : QString();
    QString text;
    if (onServer())
        text =
            QStringLiteral("The database of %1 has no tables yet, so nothing was done. They are made once, "
                           "with kivroctl store init (or kivroctl store migrate, which copies a data "
                           "folder's fleet in), run with a service that logs in as the database's owner.")
                .arg(m_path);
    else if (key.isEmpty())
        text = QStringLiteral("There is no database %1, so nothing was done. To start a new, empty fleet "
                              "there, run kivroctl store init; if the fleet is kept in another data folder, "
                              "set KIVRO_HOME to that folder.")
                   .arg(m_path);
    else
        text = QStringLiteral("There is no database %1 (or it holds no tables), though the key file %2 "
                              "shows that a fleet was kept in this data folder, so nothing was done. Put "
                              "the database back from your backup; to start a new, empty fleet there "
                              "instead, run kivroctl store init.")
                   .arg(m_path, key);
    throw StoreMissing(text);
}

// The operators' role has no rights to change the schema: making or bringing up to date the tables is the
// owner's.
void Database::ownerMustMake(const Layout& layout) const {
    const QString what =
        layout.fresh ? QStringLiteral("has no tables yet")
                     : QStringLiteral("was set up by an earlier version and must be brought up to date");
    throw StoreFault(
        StoreFault::Kind::Permission,
        QStringLiteral("The database of %1 %2, and its role %3 may not change the schema (the "
                       "operators' role has no such rights). Run kivroctl store init (or, for a "
                       "fleet kept in a data folder, kivroctl store migrate) once with a service "
                       "that logs in as the database's owner; nothing was changed.")
            .arg(m_path, what, m_role));
}

void Database::createOrUpgrade(const Layout& layout) {
    if (layout.version == SchemaVersion)
        return;
    // Each step keeps what is there, so two programs making a new file at once end up with one layout.
    Transaction transaction(*this);
    for (Table table : {Table::Master, Table::Group, Table::Timer}) {
        const TableDef& def = tableDef(table);
        QStringList columns;
        for (const FieldDef& field : def.fields)
            columns << columnSql(field, onServer());
        // A server has no rowid: the membership rows get an identity of their own.
        if (onServer() && def.keyField < 0)
            columns.prepend(QStringLiteral("\"RowId\" bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"));
        run(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)").arg(quoted(def.name), columns.join(", ")));
    }
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"GroupByGroup\" ON \"Group\" (\"GroupIndex\")"));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"GroupByMember\" ON \"Group\" (\"Index\")"));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"TimerByRow\" ON \"Timer\" (\"Index\")"));
    addNextDue(*this);
    addProtected(*this);
    run(onServer()
            ? QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (\"Name\" text PRIMARY KEY, \"Value\" bytea)")
                  .arg(quoted(InfoTable))
            : QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (\"Name\" TEXT PRIMARY KEY, \"Value\")")
                  .arg(quoted(InfoTable)));
    run(ddl(HistoryTableSql));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"HistoryByTime\" ON %1 (\"Time\")")
            .arg(quoted(HistoryTable)));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"HistoryByDevice\" ON %1 (\"Index\", \"Time\")")
            .arg(quoted(HistoryTable)));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"HistoryBySource\" ON %1 (\"Source\", \"Time\")")
            .arg(quoted(HistoryTable)));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"HistoryByOutcome\" ON %1 (\"Outcome\", \"Time\")")
            .arg(quoted(HistoryTable)));
    addHistoryNote(*this);
    addHistoryWho(*this);
    addHistoryRuns(*this);
    if (onServer())
        installHistoryGuards(*this);
    run(ddl(PendingTableSql));
    run(ddl(FiredTableSql));
    if (onServer())
        setInfo(QStringLiteral("SchemaVersion"), SchemaVersion);
    else
        run(QStringLiteral("PRAGMA user_version = %1").arg(SchemaVersion));
    transaction.commit();
}

QVariant Database::info(const QString& name) const {
    QSqlQuery query =
        prepare(QStringLiteral("SELECT \"Value\" FROM %1 WHERE \"Name\" = ?").arg(quoted(InfoTable)));
    query.addBindValue(name);
    exec(query);
    return query.next() ? query.value(0) : QVariant();
}

void Database::setInfo(const QString& name, const QVariant& value) const {
    QSqlQuery query =
        prepare(QStringLiteral("INSERT INTO %1 (\"Name\", \"Value\") VALUES (?, ?) "
                               "ON CONFLICT (\"Name\") DO UPDATE SET \"Value\" = excluded.\"Value\"")
                    .arg(quoted(InfoTable)));
    query.addBindValue(name);
    // A server's Value is bytea: numbers are kept as their decimal text, which reads back with toInt().
    if (onServer() && value.typeId() != QMetaType::QByteArray)
        query.addBindValue(value.toString().toUtf8());
    else
        query.addBindValue(value);
    exec(query);
}

} // namespace kivro
