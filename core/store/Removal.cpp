#include "Removal.h"

#include "Database.h"
#include "platform/Errors.h"

#include <QDateTime>
#include <QSqlRecord>

namespace kivro {

namespace {

QList<QVariantList> readRows(Database& db, const QString& sql, quint16 index, QStringList* columns) {
    QSqlQuery query = db.prepare(sql);
    query.bindValue(QStringLiteral(":n"), index);
    Database::exec(query);
    if (columns) {
        columns->clear();
        const QSqlRecord record = query.record();
        for (int i = 0; i < record.count(); ++i)
            columns->append(record.fieldName(i));
    }
    QList<QVariantList> rows;
    while (query.next()) {
        QVariantList values;
        for (int i = 0; i < query.record().count(); ++i)
            values.append(query.value(i));
        rows.append(values);
    }
    return rows;
}

void insertRow(Database& db, const QString& table, const QStringList& columns, const QVariantList& values) {
    QStringList names;
    QStringList marks;
    for (const QString& column : columns) {
        names << quoted(column);
        marks << QStringLiteral("?");
    }
    QSqlQuery insert = db.prepare(
        QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
            .arg(quoted(table), names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))));
    for (const QVariant& value : values)
        insert.addBindValue(value);
    Database::exec(insert);
}

void record(Database& db, const RemovedRow& row, CommandSource source, CommandProcess process, bool undo) {
    HistoryEntry entry;
    entry.time = QDateTime::currentMSecsSinceEpoch();
    entry.index = row.index;
    entry.name = row.name;
    const int address = int(row.masterColumns.indexOf(QStringLiteral("IPAddress")));
    const int port = int(row.masterColumns.indexOf(QStringLiteral("Port")));
    entry.address = address >= 0 ? row.master.at(address).toString() : QString();
    entry.port = port >= 0 ? row.master.at(port).toString() : QString();
    entry.action = ActionDelete;
    entry.source = source;
    entry.process = process;
    entry.user = OperatingSystemUser();
    entry.outcome = undo ? ExchangeOutcome::Restored : ExchangeOutcome::Deleted;
    WriteHistory(db, entry);
}

} // namespace

RemovedRow RemoveRow(Database& db, quint16 index, CommandSource source, CommandProcess process) {
    RemovedRow row;
    Database::Transaction transaction(db);
    const QList<QVariantList> master = readRows(
        db, QStringLiteral("SELECT * FROM \"Master\" WHERE \"Index\" = :n"), index, &row.masterColumns);
    if (master.isEmpty())
        return {};
    row.index = index;
    row.master = master.constFirst();
    row.name = row.master.value(int(row.masterColumns.indexOf(QStringLiteral("Name")))).toString();
    row.memberships = readRows(db,
                               QStringLiteral("SELECT \"GroupIndex\", \"Index\" FROM \"Group\" WHERE "
                                              "\"GroupIndex\" = :n OR \"Index\" = :n ORDER BY ") +
                                   db.rowId(Table::Group),
                               index, nullptr);
    row.timers = readRows(db,
                          QStringLiteral("SELECT * FROM \"Timer\" WHERE \"Index\" = :n ORDER BY ") +
                              db.rowId(Table::Timer),
                          index, &row.timerColumns);
    for (const QString& sql :
         {QStringLiteral("DELETE FROM \"Group\" WHERE \"GroupIndex\" = :n OR \"Index\" = :n"),
          QStringLiteral("DELETE FROM \"Timer\" WHERE \"Index\" = :n"),
          QStringLiteral("DELETE FROM \"Master\" WHERE \"Index\" = :n")}) {
        QSqlQuery query = db.prepare(sql);
        query.bindValue(QStringLiteral(":n"), index);
        Database::exec(query);
    }
    record(db, row, source, process, false);
    transaction.commit();
    return row;
}

void RestoreRow(Database& db, const RemovedRow& row, CommandSource source, CommandProcess process) {
    Database::Transaction transaction(db);
    QSqlQuery taken = db.prepare(QStringLiteral("SELECT 1 FROM \"Master\" WHERE \"Index\" = ?"));
    taken.addBindValue(row.index);
    Database::exec(taken);
    if (taken.next())
        throw KivroError(QStringLiteral("%1 cannot be brought back: its Index %2 is in use again")
                             .arg(row.name)
                             .arg(row.index));
    taken.finish();
    insertRow(db, QStringLiteral("Master"), row.masterColumns, row.master);
    for (const QVariantList& membership : row.memberships) {
        // The other side of a membership may have been deleted since.
        QSqlQuery other = db.prepare(QStringLiteral("SELECT 1 FROM \"Master\" WHERE \"Index\" = ?"));
        other.addBindValue(membership.at(0).toUInt() == row.index ? membership.at(1) : membership.at(0));
        Database::exec(other);
        if (other.next())
            insertRow(db, QStringLiteral("Group"), {QStringLiteral("GroupIndex"), QStringLiteral("Index")},
                      membership);
    }
    for (const QVariantList& timer : row.timers)
        insertRow(db, QStringLiteral("Timer"), row.timerColumns, timer);
    record(db, row, source, process, true);
    transaction.commit();
}

} // namespace kivro
