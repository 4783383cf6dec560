#include "HistoryRecord.h"

#include "Database.h"

#include <QSettings>
#include <QSysInfo>
#include <iterator>
#include <pwd.h>
#include <unistd.h>

namespace kivro {

QString SourceWord(CommandSource source) {
    return HistorySources.value(int(source));
}

QString ProcessWord(CommandProcess process) {
    switch (process) {
    case CommandProcess::Console:
        return QStringLiteral("console");
    case CommandProcess::Kivroctl:
        return QStringLiteral("kivroctl");
    case CommandProcess::Service:
        return QStringLiteral("service");
    }
    return {};
}

QString OutcomeWord(ExchangeOutcome outcome) {
    return HistoryOutcomes.value(int(outcome));
}

QString ActionWord(quint8 action) {
    static const char* const words[] = {"on", "off", "reboot", "pulse", "cycle", "query", "delete"};
    return action < std::size(words) ? QString::fromLatin1(words[action]) : QString::number(action);
}

QString PrintableReply(const QByteArray& reply) {
    static const char hex[] = "0123456789abcdef";
    QByteArray text;
    text.reserve(HistoryReplyBytes);
    for (const char c : reply) {
        const auto byte = static_cast<unsigned char>(c);
        QByteArray piece;
        if (byte == '\\')
            piece = "\\\\";
        else if (byte >= 0x20 && byte < 0x7f)
            piece = QByteArray(1, c);
        else
            piece = QByteArray("\\x") + hex[byte >> 4] + hex[byte & 0xf];
        if (text.size() + piece.size() > HistoryReplyBytes)
            break;
        text += piece;
    }
    return QString::fromLatin1(text);
}

QString OperatingSystemUser() {
    if (const passwd* account = getpwuid(geteuid()); account && account->pw_name && *account->pw_name)
        return QString::fromLocal8Bit(account->pw_name);
    return qEnvironmentVariable("USER");
}

namespace {

const QString& machineName() {
    static const QString host = QSysInfo::machineHostName();
    return host;
}

// The device's newest row is a re-query that this one repeats: it is moved on to this one, one more in
// its count, with an Id after every row written so far (so readers that look for new rows see it, and the
// count limit keeps it as new). False when there is no such row, or another process moved it meanwhile.
// A server's operators may not change History: there the server's own function checks and moves the row,
// and compares Role and Host with what the server knows of this connection.
bool extendRun(const Database& db, const HistoryEntry& entry, const QString& name, const QString& address,
               const QString& port, const QString& user, const QString& reply, const QString& note) {
    if (db.onServer()) {
        const QVariant status =
            entry.status ? QVariant(int(*entry.status)) : QVariant(QMetaType(QMetaType::Int));
        QSqlQuery& extend = db.cached(QStringLiteral("SELECT \"ExtendRun\"(CAST(? AS bigint), CAST(? AS "
                                                     "bigint), ?, ?, ?, ?, ?, ?, ?, CAST(? AS bigint), "
                                                     "?, ?)"));
        const QVariantList values = {entry.index,
                                     entry.time,
                                     ActionWord(entry.action),
                                     name,
                                     address,
                                     port,
                                     ProcessWord(entry.process),
                                     user,
                                     OutcomeWord(entry.outcome),
                                     status,
                                     reply,
                                     note};
        for (qsizetype i = 0; i < values.size(); ++i)
            extend.bindValue(int(i), values.at(i));
        Database::exec(extend);
        const bool moved = extend.next() && extend.value(0).toBool();
        extend.finish();
        return moved;
    }
    QSqlQuery& newest = db.cached(QStringLiteral(
        "SELECT \"Id\", \"Action\", \"Source\", \"Name\", \"IPAddress\", \"Port\", \"Process\", \"User\", "
        "\"Outcome\", \"Status\", \"Reply\", \"Note\", \"Role\", \"Host\" FROM \"History\" "
        "WHERE \"Index\" = ? ORDER BY \"Time\" DESC, \"Id\" DESC LIMIT 1"));
    newest.bindValue(0, entry.index);
    Database::exec(newest);
    const bool found = newest.next();
    const bool same =
        found && newest.value(1).toString() == ActionWord(entry.action) &&
        newest.value(2).toString() == SourceWord(CommandSource::Requery) &&
        newest.value(3).toString() == name && newest.value(4).toString() == address &&
        newest.value(5).toString() == port && newest.value(6).toString() == ProcessWord(entry.process) &&
        newest.value(7).toString() == user && newest.value(8).toString() == OutcomeWord(entry.outcome) &&
        (newest.value(9).isNull() ? !entry.status
                                  : entry.status && newest.value(9).toInt() == *entry.status) &&
        newest.value(10).toString() == reply && newest.value(11).toString() == note &&
        newest.value(12).toString() == db.role() && newest.value(13).toString() == machineName();
    const qint64 id = found ? newest.value(0).toLongLong() : 0;
    newest.finish();
    if (!same)
        return false;
    QSqlQuery& extend = db.cached(QStringLiteral(
        "UPDATE \"History\" SET \"Id\" = (SELECT max(\"Id\") FROM \"History\") + 1, \"Time\" = ?, "
        "\"Count\" = \"Count\" + 1, \"First\" = coalesce(\"First\", \"Time\") WHERE \"Id\" = ?"));
    extend.bindValue(0, entry.time);
    extend.bindValue(1, id);
    Database::exec(extend);
    const bool moved = extend.numRowsAffected() == 1;
    extend.finish();
    return moved;
}

} // namespace

bool HistoryRowStored(const Database& db, const HistoryEntry& entry) {
    QSqlQuery& there = db.cached(QStringLiteral(
        "SELECT count(*) FROM \"History\" WHERE \"Index\" = ? AND \"Time\" = ? AND \"Action\" = ? AND "
        "\"Process\" = ? AND \"User\" = ?"));
    there.bindValue(0, entry.index);
    there.bindValue(1, entry.time);
    there.bindValue(2, ActionWord(entry.action));
    there.bindValue(3, ProcessWord(entry.process));
    there.bindValue(4, entry.user.isNull() ? QStringLiteral("") : entry.user);
    Database::exec(there);
    const bool stored = there.next() && there.value(0).toLongLong() > 0;
    there.finish();
    return stored;
}

bool LaterStatusRecorded(const Database& db, quint16 index, qint64 atMs) {
    QSqlQuery& newer = db.cached(QStringLiteral(
        "SELECT count(*) FROM \"History\" WHERE \"Index\" = ? AND \"Time\" > ? AND \"Status\" IS NOT NULL"));
    newer.bindValue(0, index);
    newer.bindValue(1, atMs);
    Database::exec(newer);
    const bool later = newer.next() && newer.value(0).toLongLong() > 0;
    newer.finish();
    return later;
}

void WriteHistory(const Database& db, const HistoryEntry& entry) {
    // A null text binds as NULL; the text fields are NOT NULL, empty when there is nothing to say.
    const auto text = [](const QString& value) { return value.isNull() ? QStringLiteral("") : value; };
    if (entry.source == CommandSource::Requery &&
        extendRun(db, entry, text(entry.name), text(entry.address), text(entry.port), text(entry.user),
                  PrintableReply(entry.reply), text(entry.note)))
        return;
    QSqlQuery& insert = db.cached(QStringLiteral(
        "INSERT INTO \"History\" (\"Time\", \"Index\", \"Name\", \"IPAddress\", \"Port\", \"Action\", "
        "\"Source\", \"Process\", \"User\", \"Outcome\", \"Status\", \"Reply\", \"Note\", \"Role\", "
        "\"Host\") "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    insert.bindValue(0, entry.time);
    insert.bindValue(1, entry.index);
    insert.bindValue(2, text(entry.name));
    insert.bindValue(3, text(entry.address));
    insert.bindValue(4, text(entry.port));
    insert.bindValue(5, ActionWord(entry.action));
    insert.bindValue(6, SourceWord(entry.source));
    insert.bindValue(7, ProcessWord(entry.process));
    insert.bindValue(8, text(entry.user));
    insert.bindValue(9, OutcomeWord(entry.outcome));
    insert.bindValue(10, entry.status ? QVariant(int(*entry.status)) : QVariant(QMetaType(QMetaType::Int)));
    insert.bindValue(11, PrintableReply(entry.reply));
    insert.bindValue(12, text(entry.note));
    // Who did it, beyond the account: the machine (several may share one server). A server writes its
    // own: the role logged in and the address the connection comes from, whatever is written here.
    insert.bindValue(13, QStringLiteral(""));
    insert.bindValue(14, db.onServer() ? QStringLiteral("") : machineName());
    Database::exec(insert);
}

HistoryLimits ReadHistoryLimits(const QString& settingsPath) {
    QSettings settings(settingsPath, QSettings::IniFormat);
    HistoryLimits limits;
    bool ok = false;
    const int days = settings.value(QStringLiteral("History/KeepDays")).toString().trimmed().toInt(&ok);
    if (ok && days > 0)
        limits.keepDays = days;
    const qint64 rows =
        settings.value(QStringLiteral("History/KeepRows")).toString().trimmed().toLongLong(&ok);
    if (ok && rows > 0)
        limits.keepRows = rows;
    return limits;
}

// The oldest rows go first, a batch at a time, each batch one short statement served by an index.
// Rows are numbered in the order they were written and only ever deleted from the old end, so the
// newest keepRows rows are those numbered above the highest number less keepRows.
// A server's operators may not delete History: there the server's own function prunes, by its own clock.
int PruneHistory(const Database& db, const HistoryLimits& limits, qint64 nowMs, int batch) {
    if (db.onServer()) {
        QSqlQuery& prune = db.cached(QStringLiteral(
            "SELECT \"PruneHistory\"(CAST(? AS integer), CAST(? AS bigint), CAST(? AS integer))"));
        prune.bindValue(0, limits.keepDays);
        prune.bindValue(1, limits.keepRows);
        prune.bindValue(2, batch);
        Database::exec(prune);
        const int pruned = prune.next() ? prune.value(0).toInt() : 0;
        prune.finish();
        return pruned;
    }
    QSqlQuery& byAge = db.cached(
        QStringLiteral("DELETE FROM \"History\" WHERE \"Id\" IN "
                       "(SELECT \"Id\" FROM \"History\" WHERE \"Time\" < ? ORDER BY \"Time\" LIMIT ?)"));
    byAge.bindValue(0, nowMs - qint64(limits.keepDays) * 24 * 60 * 60 * 1000);
    byAge.bindValue(1, batch);
    Database::exec(byAge);
    const int aged = qMax(byAge.numRowsAffected(), 0);
    byAge.finish();
    if (aged >= batch)
        return aged;

    QSqlQuery& byCount = db.cached(QStringLiteral(
        "DELETE FROM \"History\" WHERE \"Id\" IN "
        "(SELECT \"Id\" FROM \"History\" WHERE \"Id\" <= (SELECT MAX(\"Id\") FROM \"History\") - ? "
        "ORDER BY \"Id\" LIMIT ?)"));
    byCount.bindValue(0, limits.keepRows);
    byCount.bindValue(1, batch - aged);
    Database::exec(byCount);
    const int counted = qMax(byCount.numRowsAffected(), 0);
    byCount.finish();
    return aged + counted;
}

} // namespace kivro
