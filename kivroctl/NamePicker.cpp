#include "NamePicker.h"

#include "Command.h"
#include "store/Lookup.h"
#include "store/Schema.h"

#include <QCommandLineParser>
#include <QStringList>

namespace kivro::ctl {

const QCommandLineOption IndexOption(
    QStringLiteral("index"),
    QStringLiteral("Of the rows one name names (an edit in the console can give two devices one name), the "
                   "one with Index N, as list --json shows it. May be given once for each."),
    QStringLiteral("N"));

NamePicker::NamePicker(Database& db, const QCommandLineParser& parser) : m_db(db) {
    for (const QString& value : parser.values(IndexOption)) {
        bool ok = false;
        const int index = value.trimmed().toInt(&ok);
        if (!ok || index < 1 || index > MaxIndex)
            throw UsageError(QStringLiteral("--index needs a whole number from 1 to %1, not \"%2\"")
                                 .arg(MaxIndex)
                                 .arg(value));
        if (!m_given.contains(quint16(index)))
            m_given.append(quint16(index));
    }
}

QList<quint16> NamePicker::rows(const QString& name) {
    const QList<NamedRow> named = RowsNamed(m_db, name);
    if (named.isEmpty())
        throw UsageError(QStringLiteral("No device or group is named \"%1\"").arg(name));
    QList<quint16> picked;
    for (const NamedRow& row : named) {
        if (m_given.contains(row.index)) {
            picked.append(row.index);
            m_used.insert(row.index);
        }
    }
    if (!picked.isEmpty())
        return picked;
    if (named.size() == 1)
        return {named.constFirst().index};
    QStringList each;
    for (const NamedRow& row : named)
        each << (row.group ? QStringLiteral("Index %1, a group").arg(row.index)
                           : QStringLiteral("Index %1 at %2:%3").arg(row.index).arg(row.address, row.port));
    throw UsageError(QStringLiteral("\"%1\" names %2 rows: %3; nothing was done. Add --index N to say which "
                                    "one is meant")
                         .arg(name)
                         .arg(named.size())
                         .arg(each.join(QStringLiteral(", "))));
}

quint16 NamePicker::one(const QString& name) {
    const QList<quint16> picked = rows(name);
    if (picked.size() > 1) {
        QStringList indexes;
        for (quint16 index : picked)
            indexes << QString::number(index);
        throw UsageError(QStringLiteral("--index gives %1 rows named \"%2\" (%3): give the one meant")
                             .arg(picked.size())
                             .arg(name, indexes.join(QStringLiteral(", "))));
    }
    return picked.constFirst();
}

std::optional<quint16> NamePicker::find(const QString& name) {
    if (RowsNamed(m_db, name).isEmpty())
        return std::nullopt;
    return one(name);
}

void NamePicker::requireEveryIndexUsed() const {
    for (quint16 index : m_given) {
        if (!m_used.contains(index))
            throw UsageError(QStringLiteral("--index %1 is not the Index of a row named on the command line; "
                                            "nothing was done")
                                 .arg(index));
    }
}

} // namespace kivro::ctl
