#pragma once

#include "History.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace kivro {

class Database;

// What queued a command.
// (Its order is that of HistorySources; ExchangeOutcome's that of HistoryOutcomes.)
enum class CommandSource : quint8 { Button, Menu, Poll, Timer, Requery, Cli };
// Which program sent it.
enum class CommandProcess : quint8 { Console, Kivroctl, Service };
// How the exchange ended.
enum class ExchangeOutcome : quint8 {
    Answered,
    NoConnection,
    NoReply,
    Dropped,
    UnexpectedReply,
    Refused,
    Deleted,
    Restored
};

// The words stored in History.
QString SourceWord(CommandSource source);
QString ProcessWord(CommandProcess process);
QString OutcomeWord(ExchangeOutcome outcome);
QString ActionWord(quint8 action);

// A device's reply as History keeps it: printable ASCII stays, a backslash is doubled, every other byte
// becomes \xHH; cut at the last whole character or escape that fits in HistoryReplyBytes.
QString PrintableReply(const QByteArray& reply);
// The account this process runs under (the password database first, $USER when it names none).
QString OperatingSystemUser();

// One row of History.
struct HistoryEntry {
    qint64 time = 0; // UTC milliseconds since 1970
    quint16 index = 0;
    QString name;
    QString address;
    QString port;
    quint8 action = 0;
    CommandSource source = CommandSource::Button;
    CommandProcess process = CommandProcess::Console;
    QString user;
    ExchangeOutcome outcome = ExchangeOutcome::Answered;
    std::optional<quint8> status;
    QByteArray reply; // as received; made printable and bounded when written
    QString note;     // why it was sent again, or not at all
};

// Appends the row, inside the caller's transaction if there is one. A re-query that got what the
// device's newest row, itself a re-query, records (the same reply, status, outcome, device, program and
// account) is counted into that row instead, which takes this one's time and a new Id: a device stuck in
// CYCLE keeps one row however long it is asked. Throws KivroError.
void WriteHistory(const Database& db, const HistoryEntry& entry);

// Whether the row of this exchange (its device, time, action, program and account) is stored already:
// a commit whose answer was lost with the server's connection may have been made after all.
bool HistoryRowStored(const Database& db, const HistoryEntry& entry);

// Whether a later exchange with the device than atMs recorded a status (here or in another program).
bool LaterStatusRecorded(const Database& db, quint16 index, qint64 atMs);

// How much History keeps: section [History] of the settings file, keys KeepDays and KeepRows.
struct HistoryLimits {
    static constexpr int DefaultKeepDays = 365;
    static constexpr qint64 DefaultKeepRows = 1000000;
    int keepDays = DefaultKeepDays;
    qint64 keepRows = DefaultKeepRows;
};
// A missing file or key, or a value that is not a positive whole number, reads as the default.
HistoryLimits ReadHistoryLimits(const QString& settingsPath);

// Deletes at most `batch` of the oldest rows that are older than keepDays before nowMs or beyond the
// newest keepRows; returns how many went. A full batch means more may be left. Throws KivroError.
// On a server the server's function does it, with the server's clock in place of nowMs, and reads a
// limit below 1 (a day, a row) as 1: no caller deletes more than a program's own limits could.
int PruneHistory(const Database& db, const HistoryLimits& limits, qint64 nowMs, int batch);

} // namespace kivro
