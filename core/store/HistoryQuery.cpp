#include "HistoryQuery.h"

#include "Csv.h"
#include "Database.h"
#include "History.h"
#include "Kivro.h"

#include <QSqlQuery>

namespace kivro {

namespace {

const QString Columns = QStringLiteral(
    "\"Id\", \"Time\", \"Index\", \"Name\", \"IPAddress\", \"Port\", \"Action\", \"Source\", \"Process\", "
    "\"User\", \"Outcome\", \"Status\", \"Reply\", \"Note\", \"Role\", \"Host\", \"Count\", "
    "coalesce(\"First\", \"Time\")");

HistoryRow rowFrom(const QSqlQuery& query) {
    HistoryRow row;
    row.id = query.value(0).toLongLong();
    row.time = query.value(1).toLongLong();
    row.index = quint16(query.value(2).toUInt());
    row.name = query.value(3).toString();
    row.address = query.value(4).toString();
    row.port = query.value(5).toString();
    row.action = query.value(6).toString();
    row.source = query.value(7).toString();
    row.process = query.value(8).toString();
    row.user = query.value(9).toString();
    row.outcome = query.value(10).toString();
    if (!query.value(11).isNull())
        row.status = quint8(query.value(11).toUInt());
    row.reply = query.value(12).toString();
    row.note = query.value(13).toString();
    row.role = query.value(14).toString();
    row.host = query.value(15).toString();
    row.runCount = query.value(16).toLongLong();
    row.runFirst = query.value(17).toLongLong();
    return row;
}

void requireWord(const QString& word, const QStringList& words, const QString& what) {
    if (!word.isEmpty() && !words.contains(word))
        throw HistoryFilterError(QStringLiteral("unknown %1 \"%2\"; use one of: %3")
                                     .arg(what, word, words.join(QStringLiteral(", "))));
}

} // namespace

HistoryQuery::HistoryQuery(Database& db, const HistoryFilter& filter) : m_db(db) {
    requireWord(filter.source, HistorySources, QStringLiteral("source"));
    requireWord(filter.outcome, HistoryOutcomes, QStringLiteral("outcome"));
    if (!filter.device.isEmpty() && !filter.group.isEmpty())
        throw HistoryFilterError(QStringLiteral("choose a device or a group, not both"));
    if (!filter.device.isEmpty())
        resolveName(filter.device, false, filter.index);
    if (!filter.group.isEmpty())
        resolveName(filter.group, true, filter.index);
    // For a group the engine's own choice between its members' rows and the time index stands; a word
    // index would take it from both ('+' keeps a term from using an index).
    // A server plans on its own statistics and takes no such hints.
    const bool byMembers = !filter.group.isEmpty() && !db.onServer();
    if (filter.since.isValid()) {
        m_where += QStringLiteral(" AND \"Time\" >= ?");
        m_values.append(filter.since.toMSecsSinceEpoch());
    }
    if (filter.until.isValid()) {
        m_where += QStringLiteral(" AND \"Time\" <= ?");
        m_values.append(filter.until.toMSecsSinceEpoch());
    }
    if (!filter.source.isEmpty()) {
        m_where += byMembers ? QStringLiteral(" AND +\"Source\" = ?") : QStringLiteral(" AND \"Source\" = ?");
        m_values.append(filter.source);
    }
    if (!filter.outcome.isEmpty()) {
        m_where +=
            byMembers ? QStringLiteral(" AND +\"Outcome\" = ?") : QStringLiteral(" AND \"Outcome\" = ?");
        m_values.append(filter.outcome);
    }
    if (filter.limit > 0)
        m_left = filter.limit;
    // A re-query that found the device still cycling was always followed by another one: those are the
    // rows a run is left with but its last.
    m_runs = !filter.everyRequery && filter.source != QLatin1String("requery");
    if (m_runs)
        m_where += QStringLiteral(" AND NOT (\"Source\" = 'requery' AND \"Status\" %1 %2)")
                       .arg(db.onServer() ? QStringLiteral("IS NOT DISTINCT FROM") : QStringLiteral("IS"))
                       .arg(int(StatusCycle));
    // Each of these indexes hands out its rows newest first, so a page reads only rows it shows or
    // passes over. Left to itself the engine may walk the time index and pass over nearly every row
    // for a rare word. Of two words, the index of the rarer serves: "answered" and "poll" make up the
    // bulk of a fleet's history.
    if (!filter.device.isEmpty())
        m_index = QStringLiteral("HistoryByDevice");
    else if (filter.group.isEmpty() && !filter.outcome.isEmpty() &&
             (filter.outcome != QLatin1String("answered") || filter.source.isEmpty() ||
              filter.source == QLatin1String("poll")))
        m_index = QStringLiteral("HistoryByOutcome");
    else if (filter.group.isEmpty() && !filter.source.isEmpty())
        m_index = QStringLiteral("HistoryBySource");
}

// A device is found by its Index, which every row of it carries; a group by its members at this moment.
void HistoryQuery::resolveName(const QString& name, bool group, std::optional<quint16> index) {
    QSqlQuery query =
        m_db.prepare(QStringLiteral("SELECT \"Index\", \"Group\" FROM \"Master\" WHERE \"Name\" = ?%1 "
                                    "ORDER BY \"Index\" LIMIT 1")
                         .arg(index ? QStringLiteral(" AND \"Index\" = ?") : QString()));
    query.addBindValue(name);
    if (index)
        query.addBindValue(*index);
    Database::exec(query);
    if (!query.next())
        throw HistoryFilterError(QStringLiteral("No device or group is named \"%1\"").arg(name));
    const quint16 found = quint16(query.value(0).toUInt());
    const bool isGroup = query.value(1).toBool();
    if (isGroup != group)
        throw HistoryFilterError(isGroup ? QStringLiteral("\"%1\" is a group, not a device").arg(name)
                                         : QStringLiteral("\"%1\" is a device, not a group").arg(name));
    if (group)
        m_where +=
            QStringLiteral(" AND \"Index\" IN (SELECT \"Index\" FROM \"Group\" WHERE \"GroupIndex\" = ?)");
    else
        m_where += QStringLiteral(" AND \"Index\" = ?");
    m_values.append(found);
}

QList<HistoryRow> HistoryQuery::next(int count) {
    QList<HistoryRow> rows;
    if (m_end || count <= 0)
        return rows;
    if (m_left >= 0 && count > m_left)
        count = int(m_left);

    QString sql = QStringLiteral("SELECT %1 FROM %2").arg(Columns, quoted(HistoryTable));
    if (!m_index.isEmpty() && !m_db.onServer())
        sql += QStringLiteral(" INDEXED BY ") + quoted(m_index);
    sql += QStringLiteral(" WHERE TRUE") + m_where;
    if (m_last)
        sql += QStringLiteral(" AND (\"Time\", \"Id\") < (?, ?)");
    sql += QStringLiteral(" ORDER BY \"Time\" DESC, \"Id\" DESC LIMIT ?");
    QSqlQuery query = m_db.prepare(sql);
    query.setForwardOnly(true);
    for (const QVariant& value : std::as_const(m_values))
        query.addBindValue(value);
    if (m_last) {
        query.addBindValue(m_last->first);
        query.addBindValue(m_last->second);
    }
    query.addBindValue(count);
    Database::exec(query);
    rows.reserve(count);
    while (query.next())
        rows.append(rowFrom(query));
    // No statement stays open between pages: a reader must not hold the log's checkpoint back.
    query.finish();
    m_db.countRowsRead(rows.size());
    for (HistoryRow& row : rows) {
        if (m_runs && row.source == QLatin1String("requery"))
            countRun(row);
    }

    if (!rows.isEmpty())
        m_last = std::pair{rows.constLast().time, rows.constLast().id};
    if (m_left >= 0)
        m_left -= rows.size();
    m_end = rows.size() < count || m_left == 0;
    return rows;
}

// The run is the device's re-queries since its last row of any other source (a row of them may stand for
// many); found through the device's own index, so it costs the rows of the run.
void HistoryQuery::countRun(HistoryRow& row) {
    QSqlQuery& run = m_db.cached(QStringLiteral(
        "SELECT count(*), sum(\"Count\"), min(coalesce(\"First\", \"Time\")) FROM \"History\" "
        "WHERE \"Index\" = :index AND \"Source\" = 'requery' "
        "AND \"Time\" <= :time AND \"Time\" > coalesce((SELECT \"Time\" FROM \"History\" WHERE \"Index\" = "
        ":index "
        "AND \"Time\" < :time AND \"Source\" <> 'requery' ORDER BY \"Time\" DESC LIMIT 1), 0)"));
    run.bindValue(QStringLiteral(":index"), row.index);
    run.bindValue(QStringLiteral(":time"), row.time);
    Database::exec(run);
    qint64 read = 0;
    if (run.next() && run.value(0).toLongLong() > 0) {
        read = run.value(0).toLongLong();
        row.runCount = run.value(1).toLongLong();
        row.runFirst = run.value(2).toLongLong();
    }
    m_db.countRowsRead(read);
    run.finish();
}

qint64 HistoryQuery::newestId(Database& db) {
    QSqlQuery query = db.prepare(QStringLiteral("SELECT max(\"Id\") FROM %1").arg(quoted(HistoryTable)));
    Database::exec(query);
    return query.next() ? query.value(0).toLongLong() : 0;
}

QString StatusName(quint8 status) {
    switch (status) {
    case StatusOn:
        return QStringLiteral("ON");
    case StatusOff:
        return QStringLiteral("OFF");
    case StatusCycle:
        return QStringLiteral("CYCLE");
    case StatusError:
        return QStringLiteral("ERROR");
    case StatusBusy:
        return QStringLiteral("BUSY");
    default:
        return QStringLiteral("UNKNOWN");
    }
}

QString HistoryCsvHeader() {
    return QStringLiteral(
        "time,index,name,address,port,action,source,process,user,status,outcome,reply,note,role,host\r\n");
}

QString HistoryCsvLine(const HistoryRow& row) {
    return CsvLine(
        {
            row.utcTime().toString(Qt::ISODateWithMs),
            QString::number(row.index),
            row.name,
            row.address,
            row.port,
            row.action,
            row.source,
            row.process,
            row.user,
            row.status ? StatusName(*row.status) : QString(),
            row.outcome,
            row.reply,
            row.note,
            row.role,
            row.host,
        },
        QStringLiteral("\r\n"));
}

} // namespace kivro
