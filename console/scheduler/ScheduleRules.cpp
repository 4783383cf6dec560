#include "ScheduleRules.h"

#include "platform/Errors.h"
#include "store/Database.h"

#include <QList>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <bit>

namespace kivro {

namespace {

constexpr quint16 WeekdayBits = 0x7F;
constexpr quint16 MonthBits = 0xFFF;

// The store keeps four-digit years; a rule never writes a date it could not read back.
bool storable(QDate date) {
    return date.isValid() && date.year() >= 1 && date.year() <= 9999;
}

int weekdayBit(QDate date) {
    return date.dayOfWeek() % 7;
} // Sunday 0 .. Saturday 6

QDate weekStart(QDate date) {
    return date.addDays(1 - date.dayOfWeek());
} // Monday, as ISO weeks run

void nextMonth(int& year, int& month) {
    if (++month > 12) {
        month = 1;
        ++year;
    }
}

bool monthBitSet(quint16 mask, int month) {
    return (mask >> (month - 1)) & 1;
}

// Day `day` counted from the 1st of a chosen month: the days a monthly row falls due on.
bool isMonthlyDueDay(quint16 mask, int day, QDate date) {
    const QDate first = date.addDays(-(qint64(day) - 1));
    return first.isValid() && first.day() == 1 && monthBitSet(mask, first.month());
}

QDate nextWeeklyOneDay(qint64 step, quint16 mask, QTime timeOfDay, QDate date, const QDateTime& now) {
    const int target = std::countr_zero(unsigned(mask));
    date = date.addDays((target - weekdayBit(date) + 7) % 7);
    if (HasPassed(date, timeOfDay, now))
        date = date.addDays(step);
    return date;
}

// Several weekdays: each chosen weekday of every step-th week, the weeks counted from the row's own.
QDate nextWeeklySeveralDays(qint64 step, quint16 mask, QTime timeOfDay, QDate date, bool movedOn,
                            const QDateTime& now) {
    const QDate monday = weekStart(date);
    for (QDate day = movedOn ? monday : date; day <= monday.addDays(6); day = day.addDays(1)) {
        if (IsWeekdayChosen(mask, day) && !HasPassed(day, timeOfDay, now))
            return day;
    }
    const QDate nextWeek = monday.addDays(step);
    for (int i = 0; i < 7; ++i) {
        if (IsWeekdayChosen(mask, nextWeek.addDays(i)))
            return nextWeek.addDays(i);
    }
    return date;
}

// The pass over the rows the condition picks (every row when it is empty), in one transaction.
void updateRows(Database& db, const QDateTime& now, const QString& where, const QVariantList& values);

} // namespace

bool IsWeekdayChosen(quint16 dayOfWeek, QDate date) {
    return (dayOfWeek >> weekdayBit(date)) & 1;
}

bool IsMonthChosen(quint16 month, QDate date) {
    return monthBitSet(month, date.month());
}

bool HasPassed(QDate date, QTime timeOfDay, const QDateTime& now) {
    const QDate today = now.date();
    return date < today || (date == today && now.time() >= timeOfDay);
}

QDate NextDaily(int n, QTime timeOfDay, QDate date, const QDateTime& now) {
    if (n < 1 || !date.isValid())
        return date;
    const QDate today = now.date();
    QDate next = date;
    // Whole intervals at once: the same day as adding N until today is reached, for rows of any age.
    if (next < today)
        next = next.addDays((next.daysTo(today) + n - 1) / n * n);
    if (next == today && now.time() >= timeOfDay)
        next = next.addDays(n);
    return storable(next) ? next : date;
}

QDate NextWeekly(int n, quint16 dayOfWeek, QTime timeOfDay, QDate date, const QDateTime& now) {
    const quint16 mask = dayOfWeek & WeekdayBits;
    if (n < 1 || mask == 0 || !date.isValid())
        return date;
    const qint64 step = 7 * qint64(n);

    // Step 1: whole N-week cycles until the row's week is not before this week.
    QDate next = date;
    const qint64 weeksBehind = weekStart(next).daysTo(weekStart(now.date())) / 7;
    const bool movedOn = weeksBehind > 0;
    if (movedOn)
        next = next.addDays((weeksBehind + n - 1) / n * step);

    next = std::popcount(unsigned(mask)) == 1
               ? nextWeeklyOneDay(step, mask, timeOfDay, next, now)
               : nextWeeklySeveralDays(step, mask, timeOfDay, next, movedOn, now);
    return storable(next) ? next : date;
}

QDate NextMonthly(quint16 month, int day, QTime timeOfDay, QDate date, const QDateTime& now) {
    const quint16 mask = month & MonthBits;
    if (mask == 0 || day < 1 || !date.isValid())
        return date;
    // A date that already is one of the row's due days stays, so that a second pass changes nothing
    // (day 31 of a 30-day month is the 1st of the next, which the steps below would move on again).
    if (isMonthlyDueDay(mask, day, date) && !HasPassed(date, timeOfDay, now))
        return date;

    // Only the month of the date matters below: step 2 replaces the day number before anything reads it.
    int y = date.year();
    int m = date.month();
    // Up to day 31 every year is entered at its January, and every due day of an earlier year has passed,
    // so a row years behind continues from this January exactly as month-by-month stepping would.
    if (day <= 31 && y < now.date().year()) {
        y = now.date().year();
        m = 1;
    }
    for (;;) {
        while (!monthBitSet(mask, m))
            nextMonth(y, m);
        const QDate due = QDate(y, m, 1).addDays(qint64(day) - 1);
        if (!storable(due))
            return date;
        if (!HasPassed(due, timeOfDay, now))
            return due;
        y = due.year();
        m = due.month();
        nextMonth(y, m);
    }
}

QDate NextYearly(QTime timeOfDay, QDate date, const QDateTime& now) {
    if (!date.isValid() || !HasPassed(date, timeOfDay, now))
        return date;
    // 29 February becomes 28 February at the first move and keeps that day number afterwards.
    QDate next = date.addYears(1);
    if (HasPassed(next, timeOfDay, now)) {
        next = next.addYears(now.date().year() - next.year());
        if (HasPassed(next, timeOfDay, now))
            next = next.addYears(1);
    }
    return storable(next) ? next : date;
}

QDate NextDate(const TimerRule& row, const QDateTime& now) {
    if (!row.Date.isValid() || !row.TimeOfDay.isValid())
        return row.Date;
    switch (row.Every) {
    case EveryDay:
        return NextDaily(row.Count, row.TimeOfDay, row.Date, now);
    case EveryWeek:
        return NextWeekly(row.Count, row.DayOfWeek, row.TimeOfDay, row.Date, now);
    case EveryMonth:
        return NextMonthly(row.Month, row.Count, row.TimeOfDay, row.Date, now);
    case EveryYear:
        return NextYearly(row.TimeOfDay, row.Date, now);
    default:
        return row.Date; // once rows keep their day; unknown kinds are left alone
    }
}

void UpdateNextDates(Database& db, const Clock& clock) {
    UpdateNextDates(db, clock());
}

void UpdateNextDates(Database& db, const QDateTime& now) {
    updateRows(db, now, QString(), {});
}

void UpdateNextDates(Database& db, const QDateTime& now, QDate day, QTime from, QTime to) {
    updateRows(db, now, QStringLiteral(" WHERE \"Date\" = ? AND \"TimeOfDay\" BETWEEN ? AND ?"),
               {day.toString(Qt::ISODate), from.msecsSinceStartOfDay(), to.msecsSinceStartOfDay()});
}

namespace {
void updateRows(Database& db, const QDateTime& now, const QString& where, const QVariantList& values) {
    Database::Transaction transaction(db);

    struct Change {
        qint64 rowId;
        QString date;
    };
    QList<Change> changes;
    {
        QSqlQuery rows(db.connection());
        rows.setForwardOnly(true);
        if (!rows.prepare(QStringLiteral("SELECT rowid, \"Every\", \"Count\", \"TimeOfDay\", \"DayOfWeek\", "
                                         "\"Month\", \"Date\" FROM \"Timer\"") +
                          where + QStringLiteral(" ORDER BY rowid")))
            throw KivroError(rows.lastError().text());
        for (const QVariant& value : values)
            rows.addBindValue(value);
        Database::exec(rows);
        while (rows.next()) {
            TimerRule row;
            row.Every = rows.value(1).toInt();
            row.Count = rows.value(2).toInt();
            const QVariant time = rows.value(3);
            row.TimeOfDay = time.isNull() ? QTime() : QTime::fromMSecsSinceStartOfDay(time.toInt());
            row.DayOfWeek = quint16(rows.value(4).toInt() & 0xFFFF);
            row.Month = quint16(rows.value(5).toInt() & 0xFFFF);
            row.Date = QDate::fromString(rows.value(6).toString(), Qt::ISODate);
            const QDate next = NextDate(row, now);
            if (next != row.Date)
                changes.append({rows.value(0).toLongLong(), next.toString(Qt::ISODate)});
        }
    }

    // Unchanged rows are not rewritten: the runner runs this pass after every minute it fires.
    QSqlQuery write = db.prepare(QStringLiteral("UPDATE \"Timer\" SET \"Date\" = ? WHERE rowid = ?"));
    for (const Change& change : changes) {
        write.bindValue(0, change.date);
        write.bindValue(1, change.rowId);
        Database::exec(write);
    }
    transaction.commit();
}

} // namespace

} // namespace kivro
