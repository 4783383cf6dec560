#pragma once

#include "store/Database.h"

#include <QProcess>
#include <QSqlQuery>
#include <QStringList>

namespace kivro::test {

// History's rows, oldest first, each as "action source process outcome status reply" (status "-" when
// none was stored), the fields a test compares most.
inline QStringList historyRows(Database& db) {
    QSqlQuery query(db.connection());
    query.exec(QStringLiteral("SELECT \"Action\", \"Source\", \"Process\", \"Outcome\", \"Status\", \"Reply\" "
                              "FROM \"History\" ORDER BY \"Id\""));
    QStringList rows;
    while (query.next()) {
        QStringList fields;
        for (int i = 0; i < 4; ++i)
            fields << query.value(i).toString();
        fields << (query.isNull(4) ? QStringLiteral("-") : query.value(4).toString());
        fields << query.value(5).toString();
        rows << fields.join(QLatin1Char(' '));
    }
    return rows;
}

// One field of every row, oldest first.
inline QStringList historyField(Database& db, const QString& field) {
    QSqlQuery query(db.connection());
    query.exec(QStringLiteral("SELECT \"%1\" FROM \"History\" ORDER BY \"Id\"").arg(field));
    QStringList values;
    // A missing value reads as empty, whatever type the engine gives it.
    while (query.next())
        values << (query.value(0).isNull() ? QString() : query.value(0).toString());
    return values;
}

// The account the tests run under, as the system's own tool names it.
inline QString accountName() {
    QProcess id;
    id.start(QStringLiteral("id"), {QStringLiteral("-un")});
    id.waitForFinished();
    return QString::fromLocal8Bit(id.readAllStandardOutput()).trimmed();
}

} // namespace kivro::test
