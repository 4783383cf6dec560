#include "GlobalFunctions.h"

namespace kivro {

namespace {
void openFiltered(TableHandle& handle, const QString& field, quint16 n) {
    // Closed first: on an open handle each filter change would re-read the table on its own.
    handle.close();
    handle.setFilter(field + QLatin1Char('=') + QString::number(n));
    handle.setFiltered(true);
    handle.open();
    handle.first();
}
} // namespace

void FilterByIndex(TableHandle& handle, quint16 n) {
    handle.setFilter(QStringLiteral("Index=") + QString::number(n));
    handle.setFiltered(true);
}

void OpenByIndex(TableHandle& handle, quint16 n) {
    openFiltered(handle, QStringLiteral("Index"), n);
}

void OpenByGroupIndex(TableHandle& handle, quint16 n) {
    openFiltered(handle, QStringLiteral("GroupIndex"), n);
}

void OpenByTimerIndex(TableHandle& handle, quint16 n) {
    openFiltered(handle, QStringLiteral("TimerIndex"), n);
}

void CloseFiltered(TableHandle& handle) {
    handle.setFilter(QString());
    handle.setFiltered(false);
    handle.close();
}

bool SetStatus(TableHandle& master, quint16 n, quint8 status) {
    OpenByIndex(master, n);
    const bool found = !master.isEmpty();
    if (found) {
        master.edit();
        master.setField(QStringLiteral("Status"), status);
        master.post();
    }
    master.close();
    return found;
}

void SetCurrentStatus(TableHandle& master, quint8 status) {
    if (master.eof())
        return;
    master.edit();
    master.setField(QStringLiteral("Status"), status);
    master.post();
}

quint8 StatusFromReply(const QString& reply) {
    if (reply == QLatin1String("ON"))
        return StatusOn;
    if (reply == QLatin1String("OFF"))
        return StatusOff;
    if (reply == QLatin1String("CYCLE"))
        return StatusCycle;
    if (reply == QLatin1String("BUSY"))
        return StatusBusy;
    return StatusUnknown;
}

QString TaskName(int code) {
    switch (code) {
    case ActionPowerOn:
        return QStringLiteral("Power On");
    case ActionPowerOff:
        return QStringLiteral("Power Off");
    case ActionReboot:
        return QStringLiteral("Reboot");
    case ActionPulse:
        return QStringLiteral("Pulse");
    case ActionCycle:
        return QStringLiteral("Cycle");
    default:
        return {};
    }
}

// One lookup in the index on Name, not a walk over the fleet; the comparison is exact, letter case
// counting, as SQL's = is on text.
bool NameInUse(TableHandle& master, const QString& name) {
    master.close();
    return master.exists(QStringLiteral("Name"), name);
}

} // namespace kivro
