#include "Inventory.h"

#include "store/Database.h"
#include "store/HistoryQuery.h"
#include "store/Kivro.h"
#include "store/Lookup.h"

#include <QSqlQuery>
#include <algorithm>

namespace kivro::ctl {

Inventory::Inventory(Database& db, bool withPasswords) {
    QSqlQuery master =
        db.prepare(QStringLiteral("SELECT \"Index\", \"Name\", \"IPAddress\", \"Port\", "
                                  "\"Group\", \"Status\", \"Password\", \"Protected\" FROM \"Master\""));
    Database::exec(master);
    QList<InventoryRow> groups;
    QList<InventoryRow> devices;
    while (master.next()) {
        InventoryRow row;
        row.index = quint16(master.value(0).toUInt());
        row.name = master.value(1).toString();
        row.address = master.value(2).toString();
        row.port = master.value(3).toString().trimmed();
        row.group = master.value(4).toBool();
        row.status = quint8(master.value(5).toUInt());
        row.protectedDevice = master.value(7).toBool();
        if (withPasswords)
            row.password = db.vault().open(master.value(6).toByteArray());
        (row.group ? groups : devices).append(row);
    }
    for (QList<InventoryRow>* part : {&groups, &devices}) {
        QList<NamedIndex> order;
        QHash<quint16, InventoryRow> byIndex;
        for (const InventoryRow& row : std::as_const(*part)) {
            order.append({row.index, row.name});
            byIndex.insert(row.index, row);
        }
        SortByName(order);
        for (const NamedIndex& entry : std::as_const(order)) {
            m_position.insert(entry.index, int(m_rows.size()));
            m_rows.append(byIndex.value(entry.index));
        }
    }

    QSqlQuery members =
        db.prepare(QStringLiteral("SELECT DISTINCT \"GroupIndex\", \"Index\" FROM \"Group\""));
    Database::exec(members);
    while (members.next())
        m_memberships.append({quint16(members.value(0).toUInt()), quint16(members.value(1).toUInt())});

    QSqlQuery timers =
        db.prepare(QStringLiteral("SELECT \"Index\", count(*) FROM \"Timer\" GROUP BY \"Index\""));
    Database::exec(timers);
    while (timers.next())
        m_timers.insert(quint16(timers.value(0).toUInt()), timers.value(1).toInt());
}

QStringList Inventory::memberNames(quint16 group) const {
    QList<int> positions;
    for (const auto& [owner, device] : m_memberships) {
        const int at = m_position.value(device, -1);
        if (owner == group && at >= 0 && !m_rows.at(at).group)
            positions.append(at);
    }
    std::sort(positions.begin(), positions.end()); // rows are in name order already
    QStringList names;
    for (int at : std::as_const(positions))
        names.append(m_rows.at(at).name);
    return names;
}

QStringList Inventory::groupsOf(quint16 device) const {
    QList<int> positions;
    for (const auto& [owner, member] : m_memberships) {
        const int at = m_position.value(owner, -1);
        if (member == device && at >= 0 && m_rows.at(at).group)
            positions.append(at);
    }
    std::sort(positions.begin(), positions.end());
    QStringList names;
    for (int at : std::as_const(positions))
        names.append(m_rows.at(at).name);
    return names;
}

// The history's own words, so that list and history never disagree.
QString StatusName(quint8 status) {
    return kivro::StatusName(status);
}

QString ActionName(quint8 action) {
    static const char* const names[] = {"on", "off", "reboot", "pulse", "cycle", "query"};
    return action < 6 ? QString::fromLatin1(names[action]) : QString::number(action);
}

} // namespace kivro::ctl
