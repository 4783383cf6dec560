#pragma once

#include "Kivro.h"
#include "TableHandle.h"

#include <QString>

namespace kivro {

class KivroListModel;

void FilterByIndex(TableHandle& handle, quint16 n);
void OpenByIndex(TableHandle& handle, quint16 n);
void OpenByGroupIndex(TableHandle& handle, quint16 n);
void OpenByTimerIndex(TableHandle& handle, quint16 n);
void CloseFiltered(TableHandle& handle);

// Writes Status of the row n and closes the handle; no row with that Index: nothing changes, and
// the answer is false.
bool SetStatus(TableHandle& master, quint16 n, quint8 status);
// Writes Status of the handle's current row; the handle stays open.
void SetCurrentStatus(TableHandle& master, quint8 status);

// Exact comparison: letter case counts, nothing is trimmed.
quint8 StatusFromReply(const QString& reply);
QString TaskName(int code);

// True when any row, device or group, is named exactly so (letter case counting). Closes the handle.
bool NameInUse(TableHandle& master, const QString& name);

} // namespace kivro
