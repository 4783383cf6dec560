#include "Lookup.h"

#include "Database.h"

#include <QCollator>
#include <QSqlQuery>
#include <algorithm>

namespace kivro {

std::optional<quint16> IndexOfName(Database& db, const QString& name) {
    QSqlQuery query = db.prepare(QStringLiteral("SELECT \"Index\" FROM \"Master\" WHERE \"Name\" = ? "
                                                "ORDER BY \"Index\" LIMIT 1"));
    query.addBindValue(name);
    Database::exec(query);
    if (!query.next())
        return std::nullopt;
    return quint16(query.value(0).toUInt());
}

QList<NamedRow> RowsNamed(Database& db, const QString& name) {
    QSqlQuery query = db.prepare(QStringLiteral("SELECT \"Index\", \"Group\", \"IPAddress\", \"Port\" FROM "
                                                "\"Master\" WHERE \"Name\" = ? ORDER BY \"Index\""));
    query.addBindValue(name);
    Database::exec(query);
    QList<NamedRow> rows;
    while (query.next())
        rows.append({quint16(query.value(0).toUInt()), query.value(1).toBool(), query.value(2).toString(),
                     query.value(3).toString().trimmed()});
    return rows;
}

QString NameOfIndex(Database& db, quint16 index) {
    QSqlQuery query = db.prepare(QStringLiteral("SELECT \"Name\" FROM \"Master\" WHERE \"Index\" = ?"));
    query.addBindValue(index);
    Database::exec(query);
    return query.next() ? query.value(0).toString() : QString();
}

QList<quint16> DeviceIndexes(Database& db) {
    QSqlQuery query = db.prepare(
        QStringLiteral("SELECT \"Index\" FROM \"Master\" WHERE \"Group\" = FALSE ORDER BY \"Index\""));
    Database::exec(query);
    QList<quint16> devices;
    while (query.next())
        devices.append(quint16(query.value(0).toUInt()));
    return devices;
}

QList<quint16> DeviceMembers(Database& db, quint16 group) {
    QSqlQuery query =
        db.prepare(QStringLiteral("SELECT DISTINCT \"Master\".\"Index\", \"Master\".\"Name\" FROM \"Group\" "
                                  "JOIN \"Master\" ON \"Master\".\"Index\" = \"Group\".\"Index\" "
                                  "WHERE \"Group\".\"GroupIndex\" = ? AND \"Master\".\"Group\" = FALSE"));
    query.addBindValue(group);
    Database::exec(query);
    QList<NamedIndex> found;
    while (query.next())
        found.append({quint16(query.value(0).toUInt()), query.value(1).toString()});
    SortByName(found);
    QList<quint16> devices;
    for (const NamedIndex& member : std::as_const(found))
        devices.append(member.index);
    return devices;
}

ListRows ReadListRows(Database& db) {
    QSqlQuery& query =
        db.cached(QStringLiteral("SELECT \"Index\", \"Name\", \"Group\", \"Timer\", \"Checked\", "
                                 "\"IPAddress\", \"Port\", \"Status\" FROM \"Master\" ORDER BY ") +
                  db.rowId(Table::Master));
    Database::exec(query);
    ListRows rows;
    while (query.next()) {
        TKivro entry;
        entry.Index = quint16(query.value(0).toUInt());
        entry.Name = query.value(1).toString();
        entry.Group = query.value(2).toInt() != 0;
        entry.Timer = query.value(3).toInt() != 0;
        entry.Checked = query.value(4).toInt() != 0;
        if (entry.Group) {
            rows.groups.append(std::move(entry));
            continue;
        }
        entry.IPAddress = query.value(5).toString();
        entry.Port = query.value(6).toString().trimmed().toInt();
        entry.Status = quint8(query.value(7).toInt());
        rows.devices.append(std::move(entry));
    }
    query.finish();
    db.countRowsRead(rows.groups.size() + rows.devices.size());
    return rows;
}

void SortByName(QList<NamedIndex>& rows) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(rows.begin(), rows.end(), [&collator](const NamedIndex& a, const NamedIndex& b) {
        const int order = collator.compare(a.name, b.name);
        return order != 0 ? order < 0 : a.index < b.index;
    });
}

} // namespace kivro
