#pragma once

#include "platform/Clock.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QtGlobal>

namespace kivro {

class Database;

// Repetition kinds kept in Timer's Every field.
enum TimerEvery : int {
    EveryDay = 0,
    EveryWeek = 1,
    EveryMonth = 2,
    EveryYear = 3,
    EveryOnce = 4,
};

// The fields of a timer row that decide when it is due.
struct TimerRule {
    int Every = EveryDay;
    int Count = 0;
    QTime TimeOfDay;
    quint16 DayOfWeek = 0;
    quint16 Month = 0;
    QDate Date;
    // True when Date is a due day the pass worked out (and nothing has written Date since); false for
    // a start day, such as the dialog writes on saving.
    bool DateIsDue = false;
};

// Every rule reads the moment as the wall clock shows it (its date() and time()), never converted to
// another zone: due days are calendar days and times of day are what the operator typed.

// Bit 0 Sunday .. bit 6 Saturday.
bool IsWeekdayChosen(quint16 dayOfWeek, QDate date);
// Bit 0 January .. bit 11 December.
bool IsMonthChosen(quint16 month, QDate date);

// A due day has passed when it lies before today, or is today and its time of day has come
// (a task due at this very moment counts as done).
bool HasPassed(QDate date, QTime timeOfDay, const QDateTime& now);

// Every rule returns the row's next due day, in a time that does not depend on how far the date lies
// behind or ahead. A row the rule cannot schedule keeps its date.
QDate NextDaily(int n, QTime timeOfDay, QDate date, const QDateTime& now);
// Weeks counted from the week of the first chosen weekday on or after `date`: every chosen weekday of
// that week and of every n-th week after it, from `date` on.
QDate NextWeekly(int n, quint16 dayOfWeek, QTime timeOfDay, QDate date, const QDateTime& now);
// Day `day` (1 to 31) counted from the 1st of each chosen month, from the month of `date` on. With
// `dateIsDue`, a date that is one of those days and has not passed is kept.
QDate NextMonthly(quint16 month, int day, QTime timeOfDay, QDate date, const QDateTime& now,
                  bool dateIsDue = false);
QDate NextYearly(QTime timeOfDay, QDate date, const QDateTime& now);

// The rule of the row's kind; once rows and unknown kinds keep their date.
QDate NextDate(const TimerRule& row, const QDateTime& now);

// Moves the Date of every Timer row to its next due day, in one transaction, and records in NextDue
// that the Date is one the pass worked out.
void UpdateNextDates(Database& db, const Clock& clock);
// The same pass at a given moment; the runner uses it with the end of the last minute it has dealt with.
void UpdateNextDates(Database& db, const QDateTime& now);
// The pass over the rows due on one day at a time of day from `from` up to `to` (both included, to the
// millisecond) only: what the runner has just fired. Costs what those rows cost, not the table.
void UpdateNextDates(Database& db, const QDateTime& now, QDate day, QTime from, QTime to);

} // namespace kivro
