#pragma once

#include "Kivro.h"

#include <QList>
#include <QString>
#include <optional>

namespace kivro {

class Database;

// Narrow reads by name and by group, for the programs that address rows by what the operator calls them.

// The Index of the row (device or group) named exactly so, letter case counting.
std::optional<quint16> IndexOfName(Database& db, const QString& name);

// Every row named exactly so, by Index: an edit may give a device or group a name in use, so one name
// can name several rows.
struct NamedRow {
    quint16 index = 0;
    bool group = false;
    QString address;
    QString port;
};
QList<NamedRow> RowsNamed(Database& db, const QString& name);

// The Name of the row, empty when there is none.
QString NameOfIndex(Database& db, quint16 index);

// Every device row (no groups), in table order.
QList<quint16> DeviceIndexes(Database& db);

// A group's member devices in the order the list shows them: by name, letter case ignored, each once.
// A member that is itself a group, or whose row is gone, is left out.
QList<quint16> DeviceMembers(Database& db, quint16 group);

// Every row of Master as the main list keeps it, in table order, read in one pass straight into the
// entries: groups with Index, Name, Group, Timer and Checked; devices with IPAddress, Port and Status
// as well. Passwords are not read.
struct ListRows {
    QList<TKivro> groups;
    QList<TKivro> devices;
};
ListRows ReadListRows(Database& db);

// Sorts (Index, Name) pairs the way the list orders names: letter case ignored, then by Index.
struct NamedIndex {
    quint16 index = 0;
    QString name;
};
void SortByName(QList<NamedIndex>& rows);

} // namespace kivro
