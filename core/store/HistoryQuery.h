#pragma once

#include "History.h"
#include "platform/Errors.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace kivro {

class Database;

// Which rows of the history to show. Every part left empty (or invalid) lets every row through.
struct HistoryFilter {
    QString device;   // a device's Name: its rows
    QString group;    // a group's Name: the rows of its member devices
    QDateTime since;  // rows at or after this moment
    QDateTime until;  // rows at or before this moment
    QString source;   // one of HistorySources
    QString outcome;  // one of HistoryOutcomes
    qint64 limit = 0; // at most this many rows; 0: no limit
    // A device that cycles is asked again and again until it answers something else: hundreds of
    // re-queries for one Cycle. Unless every re-query is asked for (or only re-queries are), a run of
    // them shows as its last row, the one with the status the run ended in, which counts the run.
    bool everyRequery = false;
    // Of the rows the device's or group's name names (an edit may give a device a name in use), the one
    // with this Index; without it, the first.
    std::optional<quint16> index;
};

// One row of the History table.
struct HistoryRow {
    qint64 id = 0;
    qint64 time = 0; // UTC milliseconds since 1970
    quint16 index = 0;
    QString name;
    QString address;
    QString port;
    QString action;
    QString source;
    QString process;
    QString user;
    QString outcome;
    std::optional<quint8> status; // none when no status was stored
    QString reply;
    QString note;
    QString role; // the database role (a server's), empty for SQLite
    QString host; // the machine that wrote the row
    // How many re-queries the row stands for and when the first of them was: for the last re-query of a
    // run shown in place of the run, the whole run's; for a row that the table keeps for a run of the same
    // reply, that run's; 1 and this row's time otherwise.
    qint64 runCount = 1;
    qint64 runFirst = 0;

    QDateTime utcTime() const { return QDateTime::fromMSecsSinceEpoch(time, Qt::UTC); }
    QDateTime utcRunFirst() const { return QDateTime::fromMSecsSinceEpoch(runFirst, Qt::UTC); }
};

// The filter cannot be used: a name names nothing or the wrong kind of row, or a word is not one of
// the table's. Nothing was read.
class HistoryFilterError : public KivroError {
public:
    using KivroError::KivroError;
};

// The rows a filter selects, newest first, read a page at a time so that no caller ever holds the
// whole table. Each page is one query that starts below the last row handed out (by Time, then Id), so a
// page costs what it reads whatever its depth, and rows written meanwhile never shift it.
class HistoryQuery {
public:
    // Resolves the names at once; throws HistoryFilterError.
    HistoryQuery(Database& db, const HistoryFilter& filter);

    // The next rows, at most count; fewer only at the end.
    QList<HistoryRow> next(int count);
    bool atEnd() const { return m_end; }

    // The highest Id stored (0 for none): whether rows came in since, for the price of one lookup.
    static qint64 newestId(Database& db);

private:
    void resolveName(const QString& name, bool group, std::optional<quint16> index);
    void countRun(HistoryRow& row);

    Database& m_db;
    QString m_index;                                 // the index that serves the filter, when one is sure to
    QString m_where;                                 // fixed fragments only; every value is bound
    QVariantList m_values;                           // bound in the order of m_where's placeholders
    std::optional<std::pair<qint64, qint64>> m_last; // (Time, Id) of the last row handed out
    qint64 m_left = -1;                              // rows the limit still allows; -1: no limit
    bool m_end = false;
    bool m_runs = false; // runs of re-queries show as their last row
};

// "ON", "OFF", "CYCLE", "UNKNOWN", "ERROR", "BUSY".
QString StatusName(quint8 status);

// The CSV form of the history (RFC 4180, CRLF line ends, the formula guard of CsvField): the header line,
// and one line per row.
QString HistoryCsvHeader();
QString HistoryCsvLine(const HistoryRow& row);

} // namespace kivro
