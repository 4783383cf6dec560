#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace kivro {
class Database;
}

namespace kivro::ctl {

// One Master row as kivroctl shows it.
struct InventoryRow {
    quint16 index = 0;
    QString name;
    QString address;
    QString port;
    bool group = false;
    quint8 status = 0;
    bool protectedDevice = false;
    QString password; // read only when asked for
};

// The whole inventory, in the order the console's list shows it: groups first, then devices, each by
// name. For the verbs that show or write everything (list, export); lookups by name use narrow reads.
class Inventory {
public:
    Inventory(Database& db, bool withPasswords);

    const QList<InventoryRow>& rows() const { return m_rows; }
    // Member device names of a group, in name order.
    QStringList memberNames(quint16 group) const;
    // Names of the groups a device belongs to, in name order.
    QStringList groupsOf(quint16 device) const;
    int timerCount(quint16 index) const { return m_timers.value(index); }

private:
    QList<InventoryRow> m_rows;
    QHash<quint16, int> m_position;                   // Index -> position in m_rows
    QList<std::pair<quint16, quint16>> m_memberships; // (group, device)
    QHash<quint16, int> m_timers;
};

// "ON", "OFF", "CYCLE", "UNKNOWN", "ERROR", "BUSY".
QString StatusName(quint8 status);
// "on", "off", "reboot", "pulse", "cycle", "query".
QString ActionName(quint8 action);

} // namespace kivro::ctl
