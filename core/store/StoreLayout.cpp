#include "Database.h"
#include "History.h"
#include "PendingCommands.h"

#include <QFile>
#include <QSet>
#include <QSqlError>
#include <algorithm>

namespace kivro {

namespace {

// 1: the three tables. 2: Timer has NextDue. 3: the table StoreInfo (Index high-water marks, the
// key's check value). 4: the table History. 5: the table Pending, and History has Note. 6: Master has
// Protected.
constexpr int SchemaVersion = 6;

// Fields an upgrade adds: a file of an earlier version may lack them.
struct AddedField {
    QString table;
    QString field;
    int version;
};
const QList<AddedField> AddedFields = {{QStringLiteral("Timer"), QStringLiteral("NextDue"), 2},
                                       {QStringLiteral("History"), QStringLiteral("Note"), 5},
                                       {QStringLiteral("Master"), QStringLiteral("Protected"), 6}};

const QString InfoTable = QStringLiteral("StoreInfo");
const QString WhatToDo =
    QStringLiteral(" Restore the file from a backup, or move it away to start with empty tables.");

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

bool hasColumn(const Database& db, const QString& table, const QString& field) {
    QSqlQuery columns(db.connection());
    if (!columns.exec(QStringLiteral("PRAGMA table_info(%1)").arg(quoted(table))))
        throw KivroError(columns.lastError().text());
    while (columns.next()) {
        if (columns.value(1).toString().compare(field, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// A Timer table made before NextDue existed gets it. Its Dates all came out of the schedule pass, which
// ran after every change, so each is recorded as a due day.
void addNextDue(const Database& db) {
    if (hasColumn(db, QStringLiteral("Timer"), QStringLiteral("NextDue")))
        return;
    QSqlQuery add = db.prepare(QStringLiteral("ALTER TABLE \"Timer\" ADD COLUMN \"NextDue\" TEXT"));
    Database::exec(add);
    QSqlQuery fill = db.prepare(QStringLiteral("UPDATE \"Timer\" SET \"NextDue\" = \"Date\""));
    Database::exec(fill);
}

// Devices stored before Protected existed are not protected.
void addProtected(const Database& db) {
    if (hasColumn(db, QStringLiteral("Master"), QStringLiteral("Protected")))
        return;
    QSqlQuery add = db.prepare(
        QStringLiteral("ALTER TABLE \"Master\" ADD COLUMN \"Protected\" INTEGER NOT NULL DEFAULT 0"));
    Database::exec(add);
}

// A History made before Note existed gets it, empty in every row.
void addHistoryNote(const Database& db) {
    if (hasColumn(db, HistoryTable, QStringLiteral("Note")))
        return;
    QSqlQuery add =
        db.prepare(QStringLiteral("ALTER TABLE \"History\" ADD COLUMN \"Note\" TEXT NOT NULL DEFAULT ''"));
    Database::exec(add);
}

} // namespace

// Reads what the file holds without writing to it.
Database::Layout Database::readLayout() const {
    Layout layout;
    QSqlQuery query(connection());
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next())
        failOn(query);
    layout.version = query.value(0).toInt();
    query.finish();
    if (layout.version > SchemaVersion)
        fail(QStringLiteral("it was written by a newer version of this program. Use that version, or "
                            "restore an older copy of the file."));
    if (layout.version == 0) {
        if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) || !query.next())
            failOn(query);
        layout.fresh = query.value(0).toInt() == 0;
        query.finish();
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
    // A file of an earlier version may lack what later upgrades add; the upgrade adds it.
    for (auto& [table, fields] : wanted) {
        fields.removeIf([&, &table = table](const QString& field) {
            return std::any_of(AddedFields.begin(), AddedFields.end(), [&](const AddedField& a) {
                return a.table == table && a.field == field && layout.version < a.version;
            });
        });
    }

    for (const auto& [table, fields] : wanted) {
        QSqlQuery columns(connection());
        if (!columns.exec(QStringLiteral("PRAGMA table_info(%1)").arg(quoted(table))))
            failOn(columns);
        QSet<QString> present;
        while (columns.next())
            present.insert(columns.value(1).toString().toLower());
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

void Database::createOrUpgrade(const Layout& layout) {
    if (layout.version == SchemaVersion)
        return;
    // Each step keeps what is there, so two programs making a new file at once end up with one layout.
    Transaction transaction(*this);
    for (Table table : {Table::Master, Table::Group, Table::Timer}) {
        const TableDef& def = tableDef(table);
        QStringList columns;
        for (const FieldDef& field : def.fields)
            columns << columnSql(field);
        run(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)").arg(quoted(def.name), columns.join(", ")));
    }
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"GroupByGroup\" ON \"Group\" (\"GroupIndex\")"));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"GroupByMember\" ON \"Group\" (\"Index\")"));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"TimerByRow\" ON \"Timer\" (\"Index\")"));
    addNextDue(*this);
    addProtected(*this);
    run(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (\"Name\" TEXT PRIMARY KEY, \"Value\")")
            .arg(quoted(InfoTable)));
    run(HistoryTableSql);
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"HistoryByTime\" ON %1 (\"Time\")")
            .arg(quoted(HistoryTable)));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"HistoryByDevice\" ON %1 (\"Index\", \"Time\")")
            .arg(quoted(HistoryTable)));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"HistoryBySource\" ON %1 (\"Source\", \"Time\")")
            .arg(quoted(HistoryTable)));
    run(QStringLiteral("CREATE INDEX IF NOT EXISTS \"HistoryByOutcome\" ON %1 (\"Outcome\", \"Time\")")
            .arg(quoted(HistoryTable)));
    addHistoryNote(*this);
    run(PendingTableSql);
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
    query.addBindValue(value);
    exec(query);
}

} // namespace kivro
