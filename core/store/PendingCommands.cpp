#include "PendingCommands.h"

#include "Database.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSettings>

namespace kivro {

namespace {

QString utcText(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
}

PendingCommand rowFrom(const QSqlQuery& query) {
    PendingCommand row;
    row.id = query.value(0).toLongLong();
    row.index = quint16(query.value(1).toUInt());
    row.action = quint8(query.value(2).toUInt());
    const qsizetype source = HistorySources.indexOf(query.value(3).toString());
    row.source = source >= 0 ? CommandSource(source) : CommandSource::Timer;
    if (!query.value(4).isNull())
        row.timer = query.value(4).toInt();
    row.due = query.value(5).toLongLong();
    if (!query.value(6).isNull())
        row.started = query.value(6).toLongLong();
    row.startedBy = query.value(7).toString();
    return row;
}

const QString Columns = QStringLiteral(
    "\"Id\", \"Index\", \"Action\", \"Source\", \"TimerIndex\", \"Due\", \"Started\", \"StartedBy\"");

} // namespace

QString PendingOwner(CommandProcess process) {
    return ProcessWord(process) + QLatin1Char(' ') + QString::number(QCoreApplication::applicationPid());
}

qint64 AddPending(const Database& db, const PendingCommand& command) {
    QSqlQuery& insert = db.cached(
        QStringLiteral("INSERT INTO \"Pending\" (\"Index\", \"Action\", \"Source\", \"TimerIndex\", \"Due\") "
                       "VALUES (?, ?, ?, ?, ?)") +
        db.returning(QStringLiteral("\"Id\"")));
    insert.bindValue(0, command.index);
    insert.bindValue(1, command.action);
    insert.bindValue(2, SourceWord(command.source));
    insert.bindValue(3, command.timer ? QVariant(*command.timer) : QVariant(QMetaType(QMetaType::Int)));
    insert.bindValue(4, command.due);
    Database::exec(insert);
    return db.insertedId(insert);
}

QList<PendingCommand> ReadPending(const Database& db) {
    QSqlQuery& query =
        db.cached(QStringLiteral("SELECT %1 FROM \"Pending\" ORDER BY \"Due\", \"Id\"").arg(Columns));
    Database::exec(query);
    QList<PendingCommand> rows;
    while (query.next())
        rows.append(rowFrom(query));
    query.finish();
    return rows;
}

qint64 CountPending(const Database& db) {
    QSqlQuery& query = db.cached(QStringLiteral("SELECT count(*) FROM \"Pending\""));
    Database::exec(query);
    const qint64 count = query.next() ? query.value(0).toLongLong() : 0;
    query.finish();
    return count;
}

void ForgetPending(const Database& db, qint64 id) {
    QSqlQuery& remove = db.cached(QStringLiteral("DELETE FROM \"Pending\" WHERE \"Id\" = ?"));
    remove.bindValue(0, id);
    Database::exec(remove);
}

bool ClaimFiring(const Database& db, quint16 index, int task, qint64 dueMs) {
    QSqlQuery& claim = db.cached(QStringLiteral("INSERT INTO \"Fired\" (\"Index\", \"Task\", \"Due\") "
                                                "VALUES (?, ?, ?) ON CONFLICT DO NOTHING"));
    claim.bindValue(0, index);
    claim.bindValue(1, task);
    claim.bindValue(2, dueMs);
    Database::exec(claim);
    return claim.numRowsAffected() == 1;
}

void ForgetFiredBefore(const Database& db, qint64 ms) {
    QSqlQuery& forget = db.cached(QStringLiteral("DELETE FROM \"Fired\" WHERE \"Due\" < ?"));
    forget.bindValue(0, ms);
    Database::exec(forget);
}

PendingClaim ClaimPending(const Database& db, qint64 id, const QString& owner, qint64 nowMs) {
    Database::Transaction transaction(db);
    PendingClaim claim;
    QSqlQuery& read = db.cached(QStringLiteral("SELECT %1 FROM \"Pending\" WHERE \"Id\" = ?").arg(Columns));
    read.bindValue(0, id);
    Database::exec(read);
    const bool there = read.next();
    if (there)
        claim.before = rowFrom(read);
    read.finish();
    if (!there)
        return claim;
    claim.kind = claim.before.started ? PendingClaim::Again : PendingClaim::Fresh;
    QSqlQuery& mark = db.cached(
        QStringLiteral("UPDATE \"Pending\" SET \"Started\" = ?, \"StartedBy\" = ? WHERE \"Id\" = ?"));
    mark.bindValue(0, nowMs);
    mark.bindValue(1, owner);
    mark.bindValue(2, id);
    Database::exec(mark);
    transaction.commit();
    return claim;
}

QString ResendNote(const PendingCommand& before) {
    return QStringLiteral("sent again: the exchange begun by %1 at %2 did not end")
        .arg(before.startedBy.isEmpty() ? QStringLiteral("another process") : before.startedBy,
             utcText(before.started.value_or(0)));
}

QString TooOldNote(const PendingCommand& command, qint64 nowMs, int limitMinutes) {
    QString note = QStringLiteral("not sent: due at %1, pending %2 minutes, longer than the limit of %3")
                       .arg(utcText(command.due))
                       .arg((nowMs - command.due) / 60000)
                       .arg(limitMinutes);
    if (command.started)
        note += QStringLiteral("; the exchange begun by %1 at %2 did not end")
                    .arg(command.startedBy, utcText(*command.started));
    return note;
}

int ReadMaxPendingMinutes(const QString& settingsPath) {
    QSettings settings(settingsPath, QSettings::IniFormat);
    bool ok = false;
    const int minutes =
        settings.value(QStringLiteral("Timers/MaxPendingMinutes")).toString().trimmed().toInt(&ok);
    return ok && minutes > 0 ? minutes : DefaultMaxPendingMinutes;
}

} // namespace kivro
