#include "Database.h"
#include "History.h"
#include "PendingCommands.h"

#include <QSqlQuery>

namespace kivro {

namespace {

struct Column {
    QString name;
    bool boolean = false;
    bool bytes = false;
};

// The fields a table has, as the engine spells them, with what a value must become for it.
QList<Column> columnsOf(const Database& db, const QString& table) {
    QList<Column> columns;
    if (db.onServer()) {
        QSqlQuery query = db.prepare(QStringLiteral(
            "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = "
            "current_schema() AND table_name = ? ORDER BY ordinal_position"));
        query.addBindValue(table);
        Database::exec(query);
        while (query.next())
            columns.append({query.value(0).toString(), query.value(1).toString() == QLatin1String("boolean"),
                            query.value(1).toString() == QLatin1String("bytea")});
        return columns;
    }
    QSqlQuery query = db.prepare(QStringLiteral("SELECT name FROM pragma_table_info(?)"));
    query.addBindValue(table);
    Database::exec(query);
    while (query.next())
        columns.append({query.value(0).toString()});
    return columns;
}

QVariant converted(const QVariant& value, const Column& to) {
    if (value.isNull())
        return value;
    if (to.boolean)
        return value.toBool();
    // StoreInfo's numbers are kept as their decimal text on a server.
    if (to.bytes && value.typeId() != QMetaType::QByteArray)
        return value.toString().toUtf8();
    return value;
}

const QStringList CopiedTables = {QStringLiteral("Master"),
                                  QStringLiteral("Group"),
                                  QStringLiteral("Timer"),
                                  PendingTable,
                                  HistoryTable,
                                  FiredTable,
                                  QStringLiteral("StoreInfo")};

} // namespace

void Database::copyFrom(const Database& source) {
    Transaction transaction(*this);
    QStringList holding;
    for (const QString& table : CopiedTables) {
        if (table == QLatin1String("StoreInfo"))
            continue;
        QSqlQuery count = prepare(QStringLiteral("SELECT count(*) FROM %1").arg(quoted(table)));
        exec(count);
        if (count.next() && count.value(0).toLongLong() > 0)
            holding << table;
    }
    if (!holding.isEmpty())
        throw KivroError(
            QStringLiteral("%1 is not empty (the tables %2 hold rows): it is copied into only when "
                           "empty, so nothing was copied.")
                .arg(m_path, holding.join(QStringLiteral(", "))));
    // The copied History keeps who wrote each row; a server otherwise names the writer itself.
    if (onServer())
        run(QStringLiteral("SELECT set_config('kivro.copying_history', 'on', true)"));

    for (const QString& table : CopiedTables) {
        const QList<Column> from = columnsOf(source, table);
        QList<Column> to;
        for (const Column& column : columnsOf(*this, table)) {
            if (std::any_of(from.begin(), from.end(), [&](const Column& c) {
                    return c.name.compare(column.name, Qt::CaseInsensitive) == 0;
                }))
                to.append(column);
        }
        if (to.isEmpty())
            continue;
        QStringList names;
        for (const Column& column : std::as_const(to))
            names << quoted(column.name);
        QString select =
            QStringLiteral("SELECT %1 FROM %2").arg(names.join(QStringLiteral(", ")), quoted(table));
        // This store's own version and key check are its own; the source's marks and check come along.
        if (table == QLatin1String("StoreInfo"))
            select += QStringLiteral(" WHERE \"Name\" <> 'SchemaVersion'");
        QSqlQuery rows = source.prepare(select);
        rows.setForwardOnly(true);
        exec(rows);
        QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                          .arg(quoted(table), names.join(QStringLiteral(", ")),
                               QStringList(names.size(), QStringLiteral("?")).join(QStringLiteral(", ")));
        if (table == QLatin1String("StoreInfo"))
            sql += QStringLiteral(" ON CONFLICT (\"Name\") DO UPDATE SET \"Value\" = excluded.\"Value\"");
        QSqlQuery insert = prepare(sql);
        while (rows.next()) {
            for (qsizetype i = 0; i < to.size(); ++i)
                insert.bindValue(int(i), converted(rows.value(int(i)), to.at(i)));
            exec(insert);
        }
    }
    // Rows inserted with their own Id leave a server's identity behind them.
    if (onServer()) {
        for (const QString& table : {PendingTable, HistoryTable}) {
            run(QStringLiteral("SELECT setval(pg_get_serial_sequence('%1', 'Id'), "
                               "GREATEST((SELECT max(\"Id\") FROM %1), 1))")
                    .arg(quoted(table)));
        }
    }
    transaction.commit();
}

} // namespace kivro
