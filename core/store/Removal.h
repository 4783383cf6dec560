#pragma once

#include "HistoryRecord.h"

#include <QList>
#include <QString>
#include <QVariantList>

namespace kivro {

class Database;

// A deleted row of Master with everything that named it, exactly as stored (the sealed password as
// its bytes), so that an undo brings back the same Index, memberships and timers.
struct RemovedRow {
    quint16 index = 0;
    QString name;
    QStringList masterColumns;
    QVariantList master;
    QList<QVariantList> memberships; // GroupIndex, Index
    QStringList timerColumns;
    QList<QVariantList> timers;
};

// History's Action for a deletion; its Outcome is "deleted", or "restored" for the undo.
constexpr quint8 ActionDelete = 6;

// Deletes the row, its memberships and its timers in one transaction with a History row, and returns
// what was deleted; an empty result (index 0) when there was no such row. Throws KivroError.
RemovedRow RemoveRow(Database& db, quint16 index, CommandSource source, CommandProcess process);
// Puts everything back, with a History row, in one transaction. Memberships of a group deleted since
// are not brought back. Throws KivroError when the Index has been used again meanwhile.
void RestoreRow(Database& db, const RemovedRow& row, CommandSource source, CommandProcess process);

} // namespace kivro
