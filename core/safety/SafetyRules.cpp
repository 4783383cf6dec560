#include "SafetyRules.h"

#include "platform/Errors.h"
#include "store/Database.h"
#include "store/Kivro.h"

#include <QDateTime>
#include <QSet>
#include <QSettings>

namespace kivro::safety {

namespace {
const QString ConfirmAboveKey = QStringLiteral("Safety/ConfirmAbove");
} // namespace

int ReadConfirmAbove(const QString& settingsPath) {
    QSettings settings(settingsPath, QSettings::IniFormat);
    bool ok = false;
    const int limit = settings.value(ConfirmAboveKey).toString().trimmed().toInt(&ok);
    return ok && limit > 0 ? limit : 0;
}

void WriteConfirmAbove(const QString& settingsPath, int limit) {
    QSettings settings(settingsPath, QSettings::IniFormat);
    settings.setValue(ConfirmAboveKey, qMax(limit, 0));
    settings.sync();
    if (settings.status() != QSettings::NoError)
        throw KivroError(QStringLiteral("Unable to write to %1").arg(settingsPath));
}

bool HeldBack(quint8 action) {
    return action == ActionPowerOff || action == ActionReboot || action == ActionPulse ||
           action == ActionCycle;
}

bool IsProtected(Database& db, quint16 index) {
    QSqlQuery& query = db.cached(QStringLiteral("SELECT \"Protected\" FROM \"Master\" WHERE \"Index\" = ?"));
    query.bindValue(0, index);
    Database::exec(query);
    const bool on = query.next() && query.value(0).toBool();
    query.finish();
    return on;
}

void SetProtected(Database& db, quint16 index, bool on) {
    QSqlQuery query =
        db.prepare(QStringLiteral("UPDATE \"Master\" SET \"Protected\" = ? WHERE \"Index\" = ?"));
    query.addBindValue(on);
    query.addBindValue(index);
    Database::exec(query);
}

SwitchPlan Plan(Database& db, quint8 action, const QList<NamedDevice>& alone,
                const QList<NamedDevice>& many) {
    SwitchPlan plan;
    plan.limit = ReadConfirmAbove(db.folder().settingsPath());
    QSet<quint16> seen;
    QSet<quint16> named;
    for (const NamedDevice& device : alone)
        named.insert(device.index);
    const bool held = HeldBack(action);
    auto take = [&](const NamedDevice& device, bool byName) {
        if (seen.contains(device.index) || (!byName && named.contains(device.index)))
            return;
        seen.insert(device.index);
        if (held && IsProtected(db, device.index))
            (byName ? plan.protectedAlone : plan.leftOut).append(device);
        else
            plan.send.append(device);
    };
    for (const NamedDevice& device : alone)
        take(device, true);
    for (const NamedDevice& device : many)
        take(device, false);
    plan.overLimit = held && plan.limit > 0 && plan.send.size() + plan.protectedAlone.size() > plan.limit;
    return plan;
}

void RecordRefused(Database& db, const QList<NamedDevice>& devices, quint8 action, CommandSource source,
                   CommandProcess process, const QString& reason) {
    if (devices.isEmpty())
        return;
    const QString user = OperatingSystemUser();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Database::Transaction transaction(db);
    for (const NamedDevice& device : devices) {
        HistoryEntry entry;
        entry.time = now;
        entry.index = device.index;
        entry.name = device.name;
        QSqlQuery& row = db.cached(
            QStringLiteral("SELECT \"Name\", \"IPAddress\", \"Port\" FROM \"Master\" WHERE \"Index\" = ?"));
        row.bindValue(0, device.index);
        Database::exec(row);
        if (row.next()) {
            entry.name = row.value(0).toString();
            entry.address = row.value(1).toString();
            entry.port = row.value(2).toString();
        }
        row.finish();
        entry.action = action;
        entry.source = source;
        entry.process = process;
        entry.user = user;
        entry.outcome = ExchangeOutcome::Refused;
        entry.note = reason;
        WriteHistory(db, entry);
    }
    transaction.commit();
}

QString FirstNames(const QList<NamedDevice>& devices, int shown) {
    QStringList names;
    for (qsizetype i = 0; i < devices.size() && i < shown; ++i)
        names << devices.at(i).name;
    QString text = names.join(QStringLiteral(", "));
    if (devices.size() > shown)
        text += QStringLiteral(" and %1 more").arg(devices.size() - shown);
    return text;
}

} // namespace kivro::safety
