#include "Database.h"

#include <QBitArray>

namespace kivro {

QList<int> Database::allocateKeys(Table table, int count) const {
    KIVRO_ASSERT(m_transactionLevel > 0, QStringLiteral("Keys are chosen outside a write transaction"),
                 "Database");
    const bool devices = table == Table::Master;
    const QString mark = devices ? QStringLiteral("IndexMark") : QStringLiteral("TimerIndexMark");
    const QString topSql =
        devices ? QStringLiteral("SELECT ") + greatest({QStringLiteral("coalesce((SELECT max(\"Index\") FROM \"Master\"), 0)"),
                                 QStringLiteral("coalesce((SELECT max(\"Index\") FROM \"Group\"), 0)"),
                                 QStringLiteral("coalesce((SELECT max(\"GroupIndex\") FROM \"Group\"), 0)"),
                                 QStringLiteral("coalesce((SELECT max(\"Index\") FROM \"Timer\"), 0)")})
                : QStringLiteral("SELECT coalesce((SELECT max(\"TimerIndex\") FROM \"Timer\"), 0)");
    QSqlQuery highest = prepare(topSql);
    exec(highest);
    const int top = std::max(highest.next() ? highest.value(0).toInt() : 0, info(mark).toInt());
    highest.finish();
    QList<int> keys;
    for (int value = top + 1; value <= MaxIndex && keys.size() < count; ++value)
        keys.append(value);
    if (keys.size() == count)
        return keys;

    // Beyond 65535: the values nothing names any more, lowest first, as allocateKey takes them.
    const QString usedSql =
        devices ? QStringLiteral(
                      "SELECT \"Index\" FROM \"Master\" UNION SELECT \"Index\" FROM \"Group\" "
                      "UNION SELECT \"GroupIndex\" FROM \"Group\" UNION SELECT \"Index\" FROM \"Timer\"")
                : QStringLiteral("SELECT \"TimerIndex\" FROM \"Timer\"");
    QBitArray taken(MaxIndex + 1);
    QSqlQuery used = prepare(usedSql);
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
    for (int value = 1; value <= top && value <= MaxIndex && keys.size() < count; ++value) {
        if (!taken.testBit(value))
            keys.append(value);
    }
    return keys;
}

void Database::keysTaken(Table table, int highest) const {
    const QString mark =
        table == Table::Master ? QStringLiteral("IndexMark") : QStringLiteral("TimerIndexMark");
    if (highest > info(mark).toInt())
        setInfo(mark, highest);
}

int Database::allocateKey(Table table) const {
    // Chosen and recorded in the write transaction of the row that takes it: two programs appending
    // at once then wait for each other instead of taking the same value.
    KIVRO_ASSERT(m_transactionLevel > 0, QStringLiteral("A key is chosen outside a write transaction"),
                 "Database");
    const bool devices = table == Table::Master;
    const QString mark = devices ? QStringLiteral("IndexMark") : QStringLiteral("TimerIndexMark");

    // The highest value ever handed out, or named by a row written some other way; each max() is one
    // index lookup, so appending stays cheap on large tables.
    const QString topSql =
        devices ? QStringLiteral("SELECT ") + greatest({QStringLiteral("coalesce((SELECT max(\"Index\") FROM \"Master\"), 0)"),
                                 QStringLiteral("coalesce((SELECT max(\"Index\") FROM \"Group\"), 0)"),
                                 QStringLiteral("coalesce((SELECT max(\"GroupIndex\") FROM \"Group\"), 0)"),
                                 QStringLiteral("coalesce((SELECT max(\"Index\") FROM \"Timer\"), 0)")})
                : QStringLiteral("SELECT coalesce((SELECT max(\"TimerIndex\") FROM \"Timer\"), 0)");
    QSqlQuery highest = prepare(topSql);
    exec(highest);
    const int top = std::max(highest.next() ? highest.value(0).toInt() : 0, info(mark).toInt());
    highest.finish();
    if (top < MaxIndex) {
        // A deleted row's value stays used: a command queued for it must not reach its successor.
        setInfo(mark, top + 1);
        return top + 1;
    }

    // Every value has been handed out once: take the lowest that nothing names any more.
    const QString usedSql =
        devices ? QStringLiteral(
                      "SELECT \"Index\" FROM \"Master\" UNION SELECT \"Index\" FROM \"Group\" "
                      "UNION SELECT \"GroupIndex\" FROM \"Group\" UNION SELECT \"Index\" FROM \"Timer\" "
                      "UNION SELECT \"Index\" FROM \"Pending\"")
                : QStringLiteral("SELECT \"TimerIndex\" FROM \"Timer\"");
    QBitArray taken(MaxIndex + 1);
    QSqlQuery used = prepare(usedSql);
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
    for (int value = 1; value <= MaxIndex; ++value) {
        if (!taken.testBit(value))
            return value;
    }
    const QString what = devices ? QStringLiteral("devices and groups") : QStringLiteral("timers");
    throw KivroError(QStringLiteral("The database %1 holds the most %2 it can number (%3); "
                                    "delete some before adding more")
                         .arg(m_path, what)
                         .arg(MaxIndex));
}

} // namespace kivro
