#pragma once

#include "Schema.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QVariant>

namespace kivro {

class Database;

// One window's own handle on one table: open or closed, an optional one-field filter, a current row,
// and the row operations the console works with. Opening takes a snapshot of the matching rows in
// table order (ascending identity); a change posted through any handle is seen by handles opened later.
class TableHandle {
public:
    TableHandle(Database& db, Table table);
    TableHandle(Database& db, const QString& tableName); // "Master.DB", "timer.db", ...
    ~TableHandle() = default;
    TableHandle(const TableHandle&) = delete;
    TableHandle& operator=(const TableHandle&) = delete;

    Table table() const { return m_def.table; }
    Database& database() const { return m_db; }

    // A condition "Field=Value" on one known field; the value is bound, never pasted into SQL.
    void setFilter(const QString& filter);
    const QString& filter() const { return m_filter; }
    void setFiltered(bool on);
    bool filtered() const { return m_filtered; }

    void open();
    void close();
    bool isOpen() const { return m_open; }

    void first();
    void next();
    bool eof() const;
    bool isEmpty() const;
    int rowCount() const;

    // Fields of the current row; names match without regard to letter case.
    // A missing value reads as an invalid QVariant (empty text, 0, false through the as* readers).
    QVariant field(const QString& name) const;
    QString asString(const QString& name) const;
    int asInt(const QString& name) const;
    bool asBool(const QString& name) const;

    void append();
    void edit();
    void setField(const QString& name, const QVariant& value);
    void post();
    void cancel();
    void deleteRow();

    // Goes to the first row whose field equals the value; false (current row unchanged) when none does.
    bool locate(const QString& name, const QVariant& value);

    // Posted rows are already durable (every post is a commit); kept for callers that flush after a post.
    void flush();
    // Deletes every row of the table, whatever the filter.
    void emptyTable();
    // Writes one field of every row the handle sees (its filter counts) in one statement.
    void writeAll(const QString& name, const QVariant& value);

private:
    enum class State { Browse, Edit, Insert };
    struct Row {
        qint64 rowId = 0;
        QList<QVariant> values; // as stored
    };

    int requireField(const QString& name) const;
    void requireOpen() const;
    void requireCurrent() const;
    QVariant toCaller(int field, const QVariant& stored) const;
    QVariant toStored(int field, const QVariant& value) const;
    QString selectSql() const;
    bool parseFilter();
    QString whereSql() const;
    Row readRow(qint64 rowId) const;

    Database& m_db;
    const TableDef& m_def;
    QString m_filter;
    bool m_filtered = false;
    int m_filterField = -1;
    QVariant m_filterValue;

    bool m_open = false;
    QList<Row> m_rows;
    int m_pos = 0;

    State m_state = State::Browse;
    QList<QVariant> m_buffer;
    QSet<int> m_dirty;
};

} // namespace kivro
