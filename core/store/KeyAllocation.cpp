#include "Database.h"

#include <QBitArray>

namespace kivro {

namespace {

QString markOf(Table table) {
    return table == Table::Master ? QStringLiteral("IndexMark") : QStringLiteral("TimerIndexMark");
}

} // namespace

int Database::highestKey(Table table) const {
    // The highest value ever handed out, or named by a row written some other way; each max() is one
    // index lookup, so appending stays cheap on large tables.
    const QString sql =
        table == Table::Master
            ? QStringLiteral("SELECT ") +
                  greatest({QStringLiteral("coalesce((SELECT max(\"Index\") FROM \"Master\"), 0)"),
                            QStringLiteral("coalesce((SELECT max(\"Index\") FROM \"Group\"), 0)"),
                            QStringLiteral("coalesce((SELECT max(\"GroupIndex\") FROM \"Group\"), 0)"),
                            QStringLiteral("coalesce((SELECT max(\"Index\") FROM \"Timer\"), 0)")})
            : QStringLiteral("SELECT coalesce((SELECT max(\"TimerIndex\") FROM \"Timer\"), 0)");
    QSqlQuery highest = prepare(sql);
    exec(highest);
    const int top = std::max(highest.next() ? highest.value(0).toInt() : 0, info(markOf(table)).toInt());
    highest.finish();
    return top;
}

QList<int> Database::unusedKeys(Table table, int upTo, int count) const {
    // Every value nothing names any more, lowest first: no row, membership, timer or command (stored
    // or queued), for a command must never reach the successor of the device it was meant for.
    const bool devices = table == Table::Master;
    const QString sql =
        devices ? QStringLiteral(
                      "SELECT \"Index\" FROM \"Master\" UNION SELECT \"Index\" FROM \"Group\" "
                      "UNION SELECT \"GroupIndex\" FROM \"Group\" UNION SELECT \"Index\" FROM \"Timer\" "
                      "UNION SELECT \"Index\" FROM \"Pending\"")
                : QStringLiteral("SELECT \"TimerIndex\" FROM \"Timer\"");
    QBitArray taken(MaxIndex + 1);
    QSqlQuery used = prepare(sql);
    exec(used);
    while (used.next()) {
        const int value = used.value(0).toInt();
        if (value >= 0 && value <= MaxIndex)
            taken.setBit(value);
    }
    if (devices && m_keysInUse) {
        for (quint16 value : m_keysInUse())
            taken.setBit(value);
    }
    QList<int> keys;
    for (int value = 1; value <= upTo && value <= MaxIndex && keys.size() < count; ++value) {
        if (!taken.testBit(value))
            keys.append(value);
    }
    return keys;
}

QList<int> Database::allocateKeys(Table table, int count) const {
    KIVRO_ASSERT(m_transactionLevel > 0, QStringLiteral("Keys are chosen outside a write transaction"),
                 "Database");
    const int top = highestKey(table);
    QList<int> keys;
    for (int value = top + 1; value <= MaxIndex && keys.size() < count; ++value)
        keys.append(value);
    // Beyond 65535: the values nothing names any more, lowest first, as allocateKey takes them.
    if (keys.size() < count)
        keys += unusedKeys(table, top, count - int(keys.size()));
    return keys;
}

void Database::keysTaken(Table table, int highest) const {
    if (highest > info(markOf(table)).toInt())
        setInfo(markOf(table), highest);
}

int Database::allocateKey(Table table) const {
    // Chosen and recorded in the write transaction of the row that takes it: two programs appending
    // at once then wait for each other instead of taking the same value.
    KIVRO_ASSERT(m_transactionLevel > 0, QStringLiteral("A key is chosen outside a write transaction"),
                 "Database");
    const int top = highestKey(table);
    if (top < MaxIndex) {
        // A deleted row's value stays used: a command queued for it must not reach its successor.
        setInfo(markOf(table), top + 1);
        return top + 1;
    }
    // Every value has been handed out once: take the lowest that nothing names any more.
    const QList<int> free = unusedKeys(table, MaxIndex, 1);
    if (!free.isEmpty())
        return free.constFirst();
    const QString what =
        table == Table::Master ? QStringLiteral("devices and groups") : QStringLiteral("timers");
    throw KivroError(QStringLiteral("The database %1 holds the most %2 it can number (%3); "
                                    "delete some before adding more")
                         .arg(m_path, what)
                         .arg(MaxIndex));
}

} // namespace kivro
