#pragma once

#include "HistoryRecord.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace kivro {

class Database;

// Commands that a timer fired and that no exchange has finished yet. A row is written in the commit that
// moves its timer on and deleted in the commit that stores its exchange's status and History row, so a
// process that stops, however it stops, loses nothing but the exchange it was in. Whoever fires the
// timers next carries out what is left.
//
// Each row names one device, so several lanes may carry rows out at once; which one does is settled per
// row when its exchange begins (ClaimPending, under the device's exchange lock).
//
//   Id          never handed out twice
//   Index       the device; Action its action code; Source the word of what queued it (timer)
//   TimerIndex  the timer row that fired it, NULL when none did
//   Due         UTC milliseconds since 1970 of the minute it fell due
//   Started     UTC milliseconds when an exchange for it began, NULL before
//   StartedBy   who began that exchange: "service 1234" (program and pid)
inline const QString PendingTable = QStringLiteral("Pending");
inline const QStringList PendingFields = {
    QStringLiteral("Id"),      QStringLiteral("Index"),      QStringLiteral("Action"),
    QStringLiteral("Source"),  QStringLiteral("TimerIndex"), QStringLiteral("Due"),
    QStringLiteral("Started"), QStringLiteral("StartedBy"),
};
inline const QString PendingTableSql = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS \"Pending\" ("
    "\"Id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"Index\" INTEGER NOT NULL, \"Action\" INTEGER NOT NULL, "
    "\"Source\" TEXT NOT NULL, \"TimerIndex\" INTEGER, \"Due\" INTEGER NOT NULL, \"Started\" INTEGER, "
    "\"StartedBy\" TEXT NOT NULL DEFAULT '')");

// One row per firing of a timer: a (device or group, task, due minute) that fell due is fired once,
// by the first process whose commit claims it; the rows older than FiredKeptMs are forgotten.
inline const QString FiredTable = QStringLiteral("Fired");
inline const QStringList FiredFields = {QStringLiteral("Index"), QStringLiteral("Task"), QStringLiteral("Due")};
inline const QString FiredTableSql = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS \"Fired\" (\"Index\" INTEGER NOT NULL, \"Task\" INTEGER NOT NULL, "
    "\"Due\" INTEGER NOT NULL, PRIMARY KEY (\"Index\", \"Task\", \"Due\"))");
constexpr qint64 FiredKeptMs = qint64(2) * 24 * 3600 * 1000;

struct PendingCommand {
    qint64 id = 0;
    quint16 index = 0;
    quint8 action = 0;
    CommandSource source = CommandSource::Timer;
    std::optional<int> timer;
    qint64 due = 0;
    std::optional<qint64> started;
    QString startedBy;
};

// This process as StartedBy names it.
QString PendingOwner(CommandProcess process);

// Appends the row inside the caller's transaction and returns its Id. Throws KivroError.
qint64 AddPending(const Database& db, const PendingCommand& command);
// Every row, in the order they fell due. Throws KivroError.
QList<PendingCommand> ReadPending(const Database& db);
qint64 CountPending(const Database& db);
// Deletes the row (inside the caller's transaction, if any). Throws KivroError.
void ForgetPending(const Database& db, qint64 id);

// Inside the caller's write transaction: true when this firing was not claimed before (then its commands
// are this process's to write and send). Throws KivroError.
bool ClaimFiring(const Database& db, quint16 index, int task, qint64 dueMs);
void ForgetFiredBefore(const Database& db, qint64 ms);

// Taken right before a row's exchange, while holding the device's exchange lock: records who begins it,
// and tells whether someone began it before. A row begun before whose exchange lock is free again was
// cut off in the middle of its exchange (its process died): it may have reached the device already.
struct PendingClaim {
    enum Kind {
        Fresh, // never begun: send it
        Again, // begun before and never finished: send it again, and say so
        Gone,  // done already (by another process): nothing to send
    };
    Kind kind = Gone;
    PendingCommand before; // the row as it was, when it was there
};
// Commits at once. Throws KivroError (then nothing was recorded and nothing may be sent).
PendingClaim ClaimPending(const Database& db, qint64 id, const QString& owner, qint64 nowMs);

// What History notes for a command sent again after its first exchange was cut off.
QString ResendNote(const PendingCommand& before);
// What History notes for a pending command too old to be sent.
QString TooOldNote(const PendingCommand& command, qint64 nowMs, int limitMinutes);

// How old a pending command may grow and still be sent: section [Timers], key MaxPendingMinutes of the
// settings file. A missing key, or a value that is not a positive whole number, reads as the default.
constexpr int DefaultMaxPendingMinutes = 10;
int ReadMaxPendingMinutes(const QString& settingsPath);

} // namespace kivro
