#pragma once

#include <QString>
#include <QStringList>

namespace kivro {

// The lasting record of exchanges with devices: one row per command the channel dealt with, kept in
// the same database as the devices. Rows are written by the channel and read by the history window
// and kivroctl; nothing else changes them.
//
//   Time       UTC milliseconds since 1970
//   Index      the device's Index; Name, IPAddress, Port as stored at that moment (empty when gone)
//   Action     on, off, reboot, pulse, cycle, query, delete (the row itself, with its memberships and timers)
//   Source     what queued it: button, menu, poll, timer, requery, cli
//   Process    who sent it: console, kivroctl, service; User: that process's operating-system user
//   Outcome    answered, no-connection, no-reply, dropped, unexpected-reply (the device closed after
//              something that is none of its words: nothing at all, garbage, too much), refused (held
//              back by the safety rules, nothing sent: the reason is in Note); for delete: deleted, restored
//              (undone)
//   Status     the status stored for the device (the Status codes of Master), NULL when none was
//   Reply      the device's reply, printable and at most HistoryReplyBytes long
//   Note       why a command was sent again or not sent at all; empty for most rows
//   Role, Host who wrote the row beyond the account: on a server the role logged in and the address its
//              connection came from ("[local]" through the server's Unix socket), both set by the server;
//              on SQLite no role and this machine's name
//   Count      how many exchanges the row stands for: 1, or for a run of re-queries that kept getting the
//              same reply, the length of the run; Time is then the last one's, First the first one's
//              (NULL for a row that stands for one: its Time)
inline const QString HistoryTable = QStringLiteral("History");
inline const QStringList HistoryFields = {
    QStringLiteral("Id"),        QStringLiteral("Time"),  QStringLiteral("Index"),   QStringLiteral("Name"),
    QStringLiteral("IPAddress"), QStringLiteral("Port"),  QStringLiteral("Action"),  QStringLiteral("Source"),
    QStringLiteral("Process"),   QStringLiteral("User"),  QStringLiteral("Outcome"), QStringLiteral("Status"),
    QStringLiteral("Reply"),     QStringLiteral("Note"),  QStringLiteral("Role"),    QStringLiteral("Host"),
    QStringLiteral("Count"),     QStringLiteral("First"),
};
inline const QString HistoryTableSql = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS \"History\" ("
    "\"Id\" INTEGER PRIMARY KEY, \"Time\" INTEGER NOT NULL, \"Index\" INTEGER NOT NULL, "
    "\"Name\" TEXT NOT NULL DEFAULT '', \"IPAddress\" TEXT NOT NULL DEFAULT '', "
    "\"Port\" TEXT NOT NULL DEFAULT '', \"Action\" TEXT NOT NULL, \"Source\" TEXT NOT NULL, "
    "\"Process\" TEXT NOT NULL, \"User\" TEXT NOT NULL DEFAULT '', \"Outcome\" TEXT NOT NULL, "
    "\"Status\" INTEGER, \"Reply\" TEXT NOT NULL DEFAULT '', \"Note\" TEXT NOT NULL DEFAULT '', "
    "\"Role\" TEXT NOT NULL DEFAULT '', \"Host\" TEXT NOT NULL DEFAULT '', "
    "\"Count\" INTEGER NOT NULL DEFAULT 1, \"First\" INTEGER)");
constexpr int HistoryReplyBytes = 64;

// The words of Source and Outcome, in the order of CommandSource and ExchangeOutcome: the channel writes
// them and the filters offer and check them, from these lists alone.
inline const QStringList HistorySources = {
    QStringLiteral("button"), QStringLiteral("menu"),    QStringLiteral("poll"),
    QStringLiteral("timer"),  QStringLiteral("requery"), QStringLiteral("cli"),
};
inline const QStringList HistoryOutcomes = {
    QStringLiteral("answered"), QStringLiteral("no-connection"),    QStringLiteral("no-reply"),
    QStringLiteral("dropped"),  QStringLiteral("unexpected-reply"), QStringLiteral("refused"),
    QStringLiteral("deleted"),  QStringLiteral("restored"),
};

} // namespace kivro
