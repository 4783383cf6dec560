#pragma once

#include "Schema.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariant>

class QSqlQuery;

namespace kivro {

class Database;

// One window's own handle on one table: open or closed, an optional one-field filter, a current row,
// and the row operations the console works with. Opening takes a snapshot of the matching rows in
// table order (ascending identity); a change posted through any handle is seen by handles opened later.
//
// A handle costs what it reads: the filter is a SQL condition (every field that filters is indexed), so
// opening on one row reads one row; changing the filter of an open handle reads nothing until the
// handle is next read from, and then only the rows that match.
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
    // Opens reading only these fields of each row (and the key): for passes over many rows that need
    // a few of their fields. Reading another field is an error; the next open reads whole rows again.
    void open(const QStringList& fields);
    // Opens on the rows whose key (Index of Master, TimerIndex of Timer) is one of these, in table
    // order, whatever the filter: one pass for a batch of rows instead of one lookup each.
    void openKeys(const QList<quint16>& keys, const QStringList& fields = {});
    // Opens on no row at all, for a caller that only appends.
    void openForAppend() { openKeys({}); }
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
    // On the key field it is a map lookup.
    bool locate(const QString& name, const QVariant& value);

    // Posted rows are already durable (every post is a commit); kept for callers that flush after a post.
    void flush();
    // Deletes every row of the table, whatever the filter.
    void emptyTable();
    // Writes one field of every row the handle sees (its filter counts) in one statement.
    void writeAll(const QString& name, const QVariant& value);
    // Writes one field of the rows whose key is one of these, in batches; the handle's rows are not read.
    void writeKeys(const QString& name, const QVariant& value, const QList<quint16>& keys);
    // Whether any row of the table, whatever the filter, holds exactly this value in the field; one
    // indexed lookup, nothing is kept. The handle's own state is left alone.
    bool exists(const QString& name, const QVariant& value) const;

private:
    enum class State { Browse, Edit, Insert };
    struct Row {
        qint64 rowId = 0;
        QList<QVariant> values; // as stored, the fields read in field order
    };

    int requireField(const QString& name) const;
    // Where a field sits in a row read by this handle; an error when it was not read.
    int column(int field) const;
    void chooseColumns(const QStringList& fields);
    void requireOpen() const;
    void requireCurrent() const;
    QVariant toCaller(int field, const QVariant& stored) const;
    QVariant toStored(int field, const QVariant& value) const;
    QString selectSql() const;
    QString orderSql() const;
    qint64 highestRowId() const;
    // Below this many keys, openKeys looks each one up.
    static constexpr qsizetype ScanFromKeys = 1024;
    bool parseFilter() const;
    QString whereSql() const;
    Row readRow(qint64 rowId) const;
    // Reads the rows the filter lets through, at open and on the first read after a filter change.
    void load() const;
    void loadKeys() const;
    // Keeps every row the statement gives, or with wanted only the rows whose rowid it marks.
    void readRows(QSqlQuery& query, const QList<bool>* wanted = nullptr) const;
    bool locateKey(const QVariant& value);
    void mapKeys();
    void forgetKeys() const;
    void fresh() const {
        if (m_stale)
            load();
    }

    Database& m_db;
    const TableDef& m_def;
    QString m_filter;
    bool m_filtered = false;
    mutable int m_filterField = -1;
    mutable QVariant m_filterValue;

    bool m_open = false;
    mutable bool m_stale = false;
    mutable QList<Row> m_rows;
    mutable int m_pos = 0;
    mutable QHash<qint64, int> m_keyPos; // key value -> position in m_rows, made at the first keyed locate
    mutable QList<int> m_keyDense;       // the same for many rows, a place for every 16-bit key
    mutable bool m_keysMapped = false;
    static constexpr qsizetype DenseKeysFrom = 4096;
    QList<quint16> m_keys;               // the rows openKeys asked for; empty for a plain open
    QList<int> m_columns;                // the fields read, in field order; empty for every field
    QList<int> m_columnOf;               // field -> position in a row's values, -1 when not read
    bool m_keyed = false;

    mutable State m_state = State::Browse;
    QList<QVariant> m_buffer;
    QSet<int> m_dirty;
};

} // namespace kivro
