#include "ScheduleRules.h"

#include "platform/Errors.h"
#include "store/Database.h"

#include <QList>
#include <QMap>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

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

// Days from `date` to the first chosen weekday on or after it (0 to 6); the mask is not empty.
int daysToChosen(quint16 mask, QDate date) {
    const int from = weekdayBit(date);
    for (int ahead = 0;; ++ahead) {
        if ((mask >> ((from + ahead) % 7)) & 1)
            return ahead;
    }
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

    // The weeks are counted from the week of the first chosen weekday on or after the stored day; in
    // that week and every N-th one after it each chosen weekday is due, none before the stored day.
    const QDate first = date.addDays(daysToChosen(mask, date));
    const QDate firstWeek = weekStart(first);
    const QDate from = qMax(first, now.date());
    // The first counted week that is not before the week of `from`, in one step for rows of any age.
    const qint64 weeksOn = firstWeek.daysTo(weekStart(from)) / 7;
    QDate week = firstWeek.addDays((weeksOn + n - 1) / n * step);
    if (week == weekStart(from)) {
        for (QDate day = from; day <= week.addDays(6); day = day.addDays(1)) {
            if (IsWeekdayChosen(mask, day) && !HasPassed(day, timeOfDay, now))
                return storable(day) ? day : date;
        }
        week = week.addDays(step);
    }
    // A week wholly ahead: its first chosen weekday.
    const QDate next = week.addDays(daysToChosen(mask, week));
    return storable(next) ? next : date;
}

QDate NextMonthly(quint16 month, int day, QTime timeOfDay, QDate date, const QDateTime& now, bool dateIsDue) {
    const quint16 mask = month & MonthBits;
    // Day D of a month lies within that month or the next at most when D is 1 to 31.
    if (mask == 0 || day < 1 || day > 31 || !date.isValid())
        return date;
    // A due day this pass worked out earlier stays until its time has come, even when it spilt over
    // into the next month (day 31 of June is 1 July, which the steps below would move a year on).
    // A start day written by the dialog is not such a day, whatever its date.
    if (dateIsDue && isMonthlyDueDay(mask, day, date) && !HasPassed(date, timeOfDay, now))
        return date;

    // Only the month of the date matters below: the day number is replaced before anything reads it.
    int y = date.year();
    int m = date.month();
    // Every due day counted from a month of an earlier year has passed (day 31 of December is the
    // last), so a row years behind continues from this January as month-by-month stepping would.
    if (y < now.date().year()) {
        y = now.date().year();
        m = 1;
    }
    for (;;) {
        while (!monthBitSet(mask, m))
            nextMonth(y, m);
        const QDate due = QDate(y, m, 1).addDays(day - 1);
        if (!storable(due))
            return date;
        if (!HasPassed(due, timeOfDay, now))
            return due;
        // On to the month after the one counted from: a day that spilt into the next month must not
        // make that month's own day be skipped.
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
        return NextMonthly(row.Month, row.Count, row.TimeOfDay, row.Date, now, row.DateIsDue);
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
        const QString rowId = db.rowId(Table::Timer);
        if (!rows.prepare(QStringLiteral("SELECT %1, \"Every\", \"Count\", \"TimeOfDay\", \"DayOfWeek\", "
                                         "\"Month\", \"Date\", \"NextDue\" FROM \"Timer\"")
                                  .arg(rowId) +
                          where + QStringLiteral(" ORDER BY ") + rowId))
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
            const QString stored = rows.value(6).toString();
            row.Date = QDate::fromString(stored, Qt::ISODate);
            const QVariant due = rows.value(7);
            row.DateIsDue = !due.isNull() && due.toString() == stored;
            const QDate next = NextDate(row, now);
            if (!next.isValid())
                continue;
            const QString nextText = next.toString(Qt::ISODate);
            if (nextText != stored || !row.DateIsDue)
                changes.append({rows.value(0).toLongLong(), nextText});
        }
    }

    // Rows already holding their due day are not rewritten: the runner runs this pass after every
    // minute it fires. The rest go in one statement per new day, not one per row: on a server each
    // statement is a round trip, and a new day moves every timer.
    QMap<QString, QList<qint64>> byDay;
    for (const Change& change : std::as_const(changes))
        byDay[change.date].append(change.rowId);
    QSqlQuery write = db.prepare(QStringLiteral("UPDATE \"Timer\" SET \"Date\" = ?, \"NextDue\" = ?") +
                                 db.rowIdListCondition(Table::Timer));
    for (auto it = byDay.cbegin(); it != byDay.cend(); ++it) {
        write.bindValue(0, it.key());
        write.bindValue(1, it.key());
        write.bindValue(2, db.keyList(it.value()));
        Database::exec(write);
    }
    transaction.commit();
}

} // namespace

} // namespace kivro
