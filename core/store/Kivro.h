#pragma once

#include <QString>
#include <QtGlobal>

namespace kivro {

// Last known state of a device, as kept in Master's Status field.
enum StatusCode : quint8 {
    StatusOn = 0,
    StatusOff = 1,
    StatusCycle = 2,
    StatusUnknown = 3,
    StatusError = 4,
    StatusBusy = 5,
};

// What a command asks of a device. Codes 0..4 are also the task codes of Timer.
enum ActionCode : quint8 {
    ActionPowerOn = 0,
    ActionPowerOff = 1,
    ActionReboot = 2,
    ActionPulse = 3,
    ActionCycle = 4,
    ActionQuery = 5,
};

// The in-memory copy of one Master row that each item of the main list keeps.
struct TKivro {
    quint16 Index = 0;
    QString Name;
    QString IPAddress;
    qint32 Port = 0;
    bool Group = false;
    bool Timer = false;
    quint8 Status = 0;
    bool Checked = false;
};

} // namespace kivro
