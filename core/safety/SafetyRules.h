#pragma once

#include "store/HistoryRecord.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kivro {

class Database;

// Which devices a command may switch. Every program asks here, so the console, kivroctl, the service and
// the timers hold back the same devices, and every device held back leaves a History row (outcome
// refused, the reason in Note).
namespace safety {

// [Safety] ConfirmAbove=N: commands that switch more than N devices off (or reboot, pulse, cycle them)
// ask first. 0, the default, never asks.
int ReadConfirmAbove(const QString& settingsPath);
void WriteConfirmAbove(const QString& settingsPath, int limit);

// ON and QUERY are never held back.
bool HeldBack(quint8 action);

bool IsProtected(Database& db, quint16 index);
// Marks a device protected or not. Throws KivroError.
void SetProtected(Database& db, quint16 index, bool on);

// Reasons written to History with a refusal.
inline const QString ReasonProtectedLeftOut = QStringLiteral("protected: left out of a group");
inline const QString ReasonProtectedNotForced = QStringLiteral("protected: not confirmed");
inline const QString ReasonLimit = QStringLiteral("more devices than ConfirmAbove: not confirmed");

struct NamedDevice {
    quint16 index = 0;
    QString name;
};

// What a command may do with the devices it names.
struct SwitchPlan {
    QList<NamedDevice> send;           // in the order given
    QList<NamedDevice> leftOut;        // protected devices reached through a group, Select All or --all
    QList<NamedDevice> protectedAlone; // protected devices named on their own: need a deliberate act
    bool overLimit = false;            // send (with protectedAlone) is more than ConfirmAbove
    int limit = 0;
};

// `alone` are devices named one by one, `many` those reached through a group or every device; a
// device in both counts as named alone. Reads the protected marks and the limit; writes nothing.
SwitchPlan Plan(Database& db, quint8 action, const QList<NamedDevice>& alone, const QList<NamedDevice>& many);

// A History row with outcome refused for each device, in one commit. Throws KivroError.
void RecordRefused(Database& db, const QList<NamedDevice>& devices, quint8 action, CommandSource source,
                   CommandProcess process, const QString& reason);

// "A, B, C and 2 more": the first names of a list, for a question or a status line.
QString FirstNames(const QList<NamedDevice>& devices, int shown = 3);

} // namespace safety
} // namespace kivro
