#include "CoreSupport.h"
#include "schedule/ScheduleRules.h"
#include "store/Database.h"
#include "store/TableHandle.h"

#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTest>
#include <QTimeZone>

using namespace kivro;

namespace {

QDateTime at(QDate day, QTime time) {
    return QDateTime(day, time);
}
QDate d(int y, int m, int day) {
    return QDate(y, m, day);
}
QTime t(int h, int m, int s = 0, int ms = 0) {
    return QTime(h, m, s, ms);
}

constexpr quint16 Sun = 1, Mon = 2, Tue = 4, Wed = 8, Thu = 16, Fri = 32, Sat = 64;
constexpr quint16 Jan = 1, Feb = 2, Mar = 4, Jun = 32, Jul = 64, Dec = 2048, AllMonths = 0xFFF;

// The rules as first written down: plain loops, a day, a week or a month at a time. The arithmetic in
// the console must give exactly these dates.
bool passed(QDate day, QTime time, const QDateTime& now) {
    return day < now.date() || (day == now.date() && now.time() >= time);
}

QDate loopDaily(int n, QTime time, QDate day, const QDateTime& now) {
    while (day < now.date())
        day = day.addDays(n);
    if (day == now.date() && now.time() >= time)
        day = day.addDays(n);
    return day;
}

// Day by day from the stored day: the chosen weekdays of the week of the first of them and of every
// n-th week after it.
QDate loopWeekly(int n, quint16 mask, QTime time, QDate day, const QDateTime& now) {
    auto week = [](QDate x) { return x.addDays(1 - x.dayOfWeek()); };
    while (!IsWeekdayChosen(mask, day))
        day = day.addDays(1);
    const QDate firstWeek = week(day);
    for (;; day = day.addDays(1)) {
        if (IsWeekdayChosen(mask, day) && firstWeek.daysTo(week(day)) / 7 % n == 0 && !passed(day, time, now))
            return day;
    }
}

// Month by month from the month of the stored day: day D counted from the 1st of each chosen month.
QDate loopMonthly(quint16 mask, int dayOfMonth, QTime time, QDate day, const QDateTime& now) {
    QDate month(day.year(), day.month(), 1);
    for (;; month = month.addMonths(1)) {
        const QDate due = month.addDays(dayOfMonth - 1);
        if (IsMonthChosen(mask, month) && !passed(due, time, now))
            return due;
    }
}

// A timer row as the Set Timer dialog appends it: no due day recorded yet.
void appendTimer(Database& db, int every, int count, int dayOfWeek, int month, const QVariant& date,
                 const QVariant& time) {
    TableHandle timers(db, Table::Timer);
    timers.open();
    timers.append();
    timers.setField("Index", 1);
    timers.setField("Every", every);
    timers.setField("Count", count);
    timers.setField("DayOfWeek", dayOfWeek);
    timers.setField("Month", month);
    timers.setField("Date", date);
    timers.setField("TimeOfDay", time);
    timers.post();
}

// One year per pass, repeated until the date lies ahead: what passes in a row come to.
QDate loopYearly(QTime time, QDate day, const QDateTime& now) {
    while (passed(day, time, now))
        day = day.addYears(1);
    return day;
}

} // namespace

class TestScheduleRules : public QObject {
    Q_OBJECT

private slots:
    void chosenBits_data() {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<quint16>("weekdayBit");
        QTest::addColumn<quint16>("monthBit");
        QTest::newRow("Sunday in January") << d(2024, 1, 7) << Sun << Jan;
        QTest::newRow("Monday in February") << d(2024, 2, 5) << Mon << Feb;
        QTest::newRow("Saturday in December") << d(2023, 12, 30) << quint16(64) << Dec;
    }
    void chosenBits() {
        QFETCH(QDate, date);
        QFETCH(quint16, weekdayBit);
        QFETCH(quint16, monthBit);
        QVERIFY(IsWeekdayChosen(weekdayBit, date));
        QVERIFY(!IsWeekdayChosen(quint16(0x7F & ~weekdayBit), date));
        QVERIFY(IsMonthChosen(monthBit, date));
        QVERIFY(!IsMonthChosen(quint16(0xFFF & ~monthBit), date));
    }

    // The next due day of one row; Count is N for daily and weekly rows and the day D for monthly ones,
    // mask is DayOfWeek for weekly rows and Month for monthly ones.
    void nextDate_data() {
        QTest::addColumn<int>("every");
        QTest::addColumn<int>("count");
        QTest::addColumn<quint16>("mask");
        QTest::addColumn<QTime>("timeOfDay");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDate>("expected");
        QTest::addColumn<bool>("dateIsDue"); // the date is a due day an earlier pass worked out

        const QDate wed = d(2024, 3, 13);
        QTest::newRow("daily, saved 08:00 for 09:00: today")
            << 0 << 1 << quint16(0) << t(9, 0) << wed << at(wed, t(8, 0)) << wed << false;
        QTest::newRow("daily, saved 10:00 for 09:00: tomorrow")
            << 0 << 1 << quint16(0) << t(9, 0) << wed << at(wed, t(10, 0)) << wed.addDays(1) << false;
        QTest::newRow("daily N=2, three days ago: tomorrow")
            << 0 << 2 << quint16(0) << t(9, 0) << wed.addDays(-3) << at(wed, t(8, 0)) << wed.addDays(1)
            << false;
        QTest::newRow("daily N=2, four days ago, before the time: today")
            << 0 << 2 << quint16(0) << t(9, 0) << wed.addDays(-4) << at(wed, t(8, 0)) << wed << false;
        QTest::newRow("daily N=2, four days ago, after the time: the day after tomorrow")
            << 0 << 2 << quint16(0) << t(9, 0) << wed.addDays(-4) << at(wed, t(9, 30)) << wed.addDays(2)
            << false;
        QTest::newRow("exact moment counts as passed")
            << 0 << 1 << quint16(0) << t(9, 0, 15, 250) << wed << at(wed, t(9, 0, 15, 250)) << wed.addDays(1)
            << false;
        QTest::newRow("a millisecond before is still due")
            << 0 << 1 << quint16(0) << t(9, 0, 15, 250) << wed << at(wed, t(9, 0, 15, 249)) << wed << false;
        QTest::newRow("the wall clock's date, not UTC's")
            << 0 << 1 << quint16(0) << t(0, 15) << wed << QDateTime(wed, t(0, 30), QTimeZone("Europe/Berlin"))
            << wed.addDays(1) << false;

        const QDate tue = d(2024, 3, 12);
        QTest::newRow("weekly Thursday, saved on a Tuesday: the coming Thursday")
            << 1 << 1 << Thu << t(9, 0) << tue << at(tue, t(12, 0)) << d(2024, 3, 14) << false;
        QTest::newRow("weekly Thursday, that Thursday passed: the Thursday after")
            << 1 << 1 << Thu << t(9, 0) << d(2024, 3, 14) << at(d(2024, 3, 14), t(9, 1)) << d(2024, 3, 21)
            << false;
        QTest::newRow("weekly N=2 Monday, five weeks ago: next week's Monday")
            << 1 << 2 << Mon << t(9, 0) << d(2024, 2, 5) << at(wed, t(8, 0)) << d(2024, 3, 18) << false;
        QTest::newRow("weekly N=2 Monday, four weeks ago, this Monday passed: two weeks on")
            << 1 << 2 << Mon << t(9, 0) << d(2024, 2, 12) << at(wed, t(8, 0)) << d(2024, 3, 25) << false;
        QTest::newRow("weekly N=2 Monday, four weeks ago, today is that Monday before the time")
            << 1 << 2 << Mon << t(9, 0) << d(2024, 2, 12) << at(d(2024, 3, 11), t(8, 0)) << d(2024, 3, 11)
            << false;
        QTest::newRow("weekly Monday 15 Dec 2003, pass on Sat 10 Jan 2004: Mon 12 Jan 2004")
            << 1 << 1 << Mon << t(9, 0) << d(2003, 12, 15) << at(d(2004, 1, 10), t(8, 0)) << d(2004, 1, 12)
            << false;
        QTest::newRow("weekly Monday 29 Dec 2003, pass on Sun 21 Dec 2003: unchanged")
            << 1 << 1 << Mon << t(9, 0) << d(2003, 12, 29) << at(d(2003, 12, 21), t(8, 0)) << d(2003, 12, 29)
            << false;
        QTest::newRow("weekly Tue+Fri, saved on a Wednesday: this Friday")
            << 1 << 1 << quint16(Tue | Fri) << t(9, 0) << wed << at(wed, t(8, 0)) << d(2024, 3, 15) << false;
        QTest::newRow("weekly Tue+Fri, Friday passed: next Tuesday")
            << 1 << 1 << quint16(Tue | Fri) << t(9, 0) << d(2024, 3, 15) << at(d(2024, 3, 15), t(9, 0))
            << d(2024, 3, 19) << false;
        QTest::newRow("weekly N=2 Mon+Tue, saved on a Wednesday: Monday after next is not skipped")
            << 1 << 2 << quint16(Mon | Tue) << t(9, 0) << d(2025, 6, 11) << at(d(2025, 6, 11), t(8, 0))
            << d(2025, 6, 16) << false;
        QTest::newRow("weekly N=1 Monday, saved on a Wednesday, first pass on the Monday: that Monday")
            << 1 << 1 << Mon << t(9, 0) << d(2025, 6, 11) << at(d(2025, 6, 16), t(8, 0)) << d(2025, 6, 16)
            << false;
        QTest::newRow("weekly N=2 Mon+Fri, ten weeks behind: the row's own second week")
            << 1 << 2 << quint16(Mon | Fri) << t(9, 0) << d(2024, 1, 3) << at(wed, t(8, 0)) << d(2024, 3, 15)
            << false;

        QTest::newRow("monthly D=15 Jan+Jul, 15 Jan, pass on 20 Jan: 15 July")
            << 2 << 15 << quint16(Jan | Jul) << t(9, 0) << d(2024, 1, 15) << at(d(2024, 1, 20), t(8, 0))
            << d(2024, 7, 15) << false;
        QTest::newRow("monthly D=31 June only, saved in May: 1 July")
            << 2 << 31 << Jun << t(9, 0) << d(2024, 5, 20) << at(d(2024, 5, 20), t(8, 0)) << d(2024, 7, 1)
            << false;
        QTest::newRow("monthly D=31 June only, already 1 July: stays")
            << 2 << 31 << Jun << t(9, 0) << d(2024, 7, 1) << at(d(2024, 5, 20), t(8, 0)) << d(2024, 7, 1)
            << true;
        QTest::newRow("monthly D=31 June only, 1 July passed: 1 July next year")
            << 2 << 31 << Jun << t(9, 0) << d(2024, 7, 1) << at(d(2024, 7, 1), t(9, 0)) << d(2025, 7, 1)
            << true;
        QTest::newRow("monthly D=1 every month, the 1st after the time: the 1st of next month")
            << 2 << 1 << AllMonths << t(9, 0) << d(2024, 3, 1) << at(d(2024, 3, 1), t(10, 0)) << d(2024, 4, 1)
            << false;
        QTest::newRow("monthly D=29 February in a common year: 1 March")
            << 2 << 29 << Feb << t(9, 0) << d(2023, 1, 10) << at(d(2023, 1, 10), t(8, 0)) << d(2023, 3, 1)
            << false;
        QTest::newRow("monthly D=31 every month, 31 Jan passed, pass on 5 March: 31 March")
            << 2 << 31 << AllMonths << t(9, 0) << d(2025, 1, 31) << at(d(2025, 3, 5), t(8, 0))
            << d(2025, 3, 31) << true;
        QTest::newRow("monthly D=29 every month, saved 1 March: 29 March, not February's day")
            << 2 << 29 << AllMonths << t(9, 0) << d(2025, 3, 1) << at(d(2025, 3, 1), t(8, 0))
            << d(2025, 3, 29) << false;
        QTest::newRow("monthly D=31, a date in year 1: this year's")
            << 2 << 31 << Dec << t(9, 0) << d(1, 1, 1) << at(wed, t(8, 0)) << d(2024, 12, 31) << false;
        QTest::newRow("weekly N=3 Sunday, a date in year 1")
            << 1 << 3 << Sun << t(9, 0) << d(1, 1, 1) << at(wed, t(8, 0))
            << loopWeekly(3, Sun, t(9, 0), d(1, 1, 1), at(wed, t(8, 0))) << false;
        QTest::newRow("monthly D=10 Mar, far behind: this year's")
            << 2 << 10 << Mar << t(9, 0) << d(1990, 3, 10) << at(wed, t(8, 0)) << d(2025, 3, 10) << false;

        QTest::newRow("yearly 29 February passed: 28 February next year")
            << 3 << 0 << quint16(0) << t(9, 0) << d(2024, 2, 29) << at(d(2024, 2, 29), t(9, 0))
            << d(2025, 2, 28) << false;
        QTest::newRow("yearly not yet passed: unchanged")
            << 3 << 0 << quint16(0) << t(9, 0) << d(2024, 6, 1) << at(wed, t(8, 0)) << d(2024, 6, 1) << false;
        QTest::newRow("yearly two years behind: this year's day, still ahead")
            << 3 << 0 << quint16(0) << t(9, 0) << d(2022, 6, 1) << at(wed, t(8, 0)) << d(2024, 6, 1) << false;
        QTest::newRow("yearly two years behind: this year's day gone, next year's")
            << 3 << 0 << quint16(0) << t(9, 0) << d(2022, 1, 1) << at(wed, t(8, 0)) << d(2025, 1, 1) << false;
        QTest::newRow("once in the past: unchanged")
            << 4 << 0 << quint16(0) << t(9, 0) << d(2023, 5, 5) << at(wed, t(8, 0)) << d(2023, 5, 5) << false;
    }
    void nextDate() {
        QFETCH(int, every);
        QFETCH(int, count);
        QFETCH(quint16, mask);
        QFETCH(QTime, timeOfDay);
        QFETCH(QDate, date);
        QFETCH(QDateTime, now);
        QFETCH(QDate, expected);
        QFETCH(bool, dateIsDue);
        TimerRule row;
        row.Every = every;
        row.Count = count;
        row.TimeOfDay = timeOfDay;
        row.DayOfWeek = every == EveryWeek ? mask : 0;
        row.Month = every == EveryMonth ? mask : 0;
        row.Date = date;
        row.DateIsDue = dateIsDue;
        const QDate next = NextDate(row, now);
        QCOMPARE(next, expected);
        row.Date = next;
        row.DateIsDue = true;
        QCOMPARE(NextDate(row, now), next); // a second pass at the same moment changes nothing
    }

    // Rows the rules cannot schedule keep their date, and every rule ends.
    void unschedulableRowsKeepTheirDate_data() {
        QTest::addColumn<int>("every");
        QTest::addColumn<int>("count");
        QTest::addColumn<quint16>("dayOfWeek");
        QTest::addColumn<quint16>("month");
        QTest::addColumn<QDate>("date");
        const QDate old = d(2019, 4, 2);
        QTest::newRow("daily N=0") << 0 << 0 << quint16(0) << quint16(0) << old;
        QTest::newRow("daily N<0") << 0 << -3 << quint16(0) << quint16(0) << old;
        QTest::newRow("daily N too large for any date") << 0 << INT_MAX << quint16(0) << quint16(0) << old;
        QTest::newRow("weekly, no weekday") << 1 << 1 << quint16(0) << quint16(0) << old;
        QTest::newRow("weekly, only bits past Saturday") << 1 << 1 << quint16(0xFF80) << quint16(0) << old;
        QTest::newRow("weekly N=0") << 1 << 0 << Mon << quint16(0) << old;
        QTest::newRow("weekly N too large for any date") << 1 << INT_MAX << Mon << quint16(0) << old;
        QTest::newRow("monthly, no month") << 2 << 5 << quint16(0) << quint16(0) << old;
        QTest::newRow("monthly, only bits past December") << 2 << 5 << quint16(0) << quint16(0xF000) << old;
        QTest::newRow("monthly D=0") << 2 << 0 << quint16(0) << AllMonths << old;
        QTest::newRow("monthly D<0") << 2 << -7 << quint16(0) << AllMonths << old;
        QTest::newRow("monthly D too large for any date") << 2 << INT_MAX << quint16(0) << AllMonths << old;
        QTest::newRow("monthly D=32") << 2 << 32 << quint16(0) << AllMonths << old;
        QTest::newRow("monthly D=45, a date in year 1") << 2 << 45 << quint16(0) << AllMonths << d(1, 1, 1);
        QTest::newRow("unknown kind") << 9 << 1 << Mon << AllMonths << old;
        QTest::newRow("daily near the last storable day")
            << 0 << 5 << quint16(0) << quint16(0) << d(9999, 12, 30);
    }
    void unschedulableRowsKeepTheirDate() {
        QFETCH(int, every);
        QFETCH(int, count);
        QFETCH(quint16, dayOfWeek);
        QFETCH(quint16, month);
        QFETCH(QDate, date);
        const TimerRule row{every, count, t(9, 0), dayOfWeek, month, date};
        const QDateTime now =
            date.year() > 9000 ? at(d(9999, 12, 31), t(10, 0)) : at(d(2024, 3, 13), t(10, 0));
        QCOMPARE(NextDate(row, now), date);
    }

    // Weekly rows: the due days one after another, each pass running at the moment the previous day
    // fell due, the first one at 08:00 on the day the row was saved, all for 09:00. The weeks are
    // counted from the week of the first chosen weekday on or after the save day.
    void weeklyDueDaysInTurn_data() {
        QTest::addColumn<int>("n");
        QTest::addColumn<quint16>("mask");
        QTest::addColumn<QDate>("saved");
        QTest::addColumn<QList<QDate>>("expected");
        QTest::newRow("every 2 weeks Mon+Fri, saved Wed 13 Mar 2024")
            << 2 << quint16(Mon | Fri) << d(2024, 3, 13)
            << QList<QDate>{d(2024, 3, 15), d(2024, 3, 25), d(2024, 3, 29), d(2024, 4, 8), d(2024, 4, 12)};
        QTest::newRow("every 2 weeks Mon+Tue, saved Wed 11 Jun 2025")
            << 2 << quint16(Mon | Tue) << d(2025, 6, 11)
            << QList<QDate>{d(2025, 6, 16), d(2025, 6, 17), d(2025, 6, 30), d(2025, 7, 1), d(2025, 7, 14)};
        QTest::newRow("every 2 weeks Mon, saved Wed 11 Jun 2025")
            << 2 << Mon << d(2025, 6, 11) << QList<QDate>{d(2025, 6, 16), d(2025, 6, 30), d(2025, 7, 14)};
        QTest::newRow("every 2 weeks Mon+Wed, saved Wed 11 Jun 2025: that day first")
            << 2 << quint16(Mon | Wed) << d(2025, 6, 11)
            << QList<QDate>{d(2025, 6, 11), d(2025, 6, 23), d(2025, 6, 25), d(2025, 7, 7)};
        QTest::newRow("every 3 weeks Sat+Sun, saved Sun 15 Jun 2025: the week ends on Sunday")
            << 3 << quint16(Sat | Sun) << d(2025, 6, 15)
            << QList<QDate>{d(2025, 6, 15), d(2025, 7, 5), d(2025, 7, 6), d(2025, 7, 26)};
        QTest::newRow("every week Tue+Fri, saved Wed 17 Dec 2025")
            << 1 << quint16(Tue | Fri) << d(2025, 12, 17)
            << QList<QDate>{d(2025, 12, 19), d(2025, 12, 23), d(2025, 12, 26), d(2025, 12, 30)};
    }
    void weeklyDueDaysInTurn() {
        QFETCH(int, n);
        QFETCH(quint16, mask);
        QFETCH(QDate, saved);
        QFETCH(QList<QDate>, expected);
        QDate date = saved;
        QDateTime now = at(saved, t(8, 0));
        QList<QDate> days;
        for (qsizetype i = 0; i < expected.size(); ++i) {
            date = NextWeekly(n, mask, t(9, 0), date, now);
            QCOMPARE(NextWeekly(n, mask, t(9, 0), date, now), date); // a second pass changes nothing
            days.append(date);
            now = at(date, t(9, 0));
        }
        QCOMPARE(days, expected);
    }

    // Monthly rows through the table as the Set Timer dialog writes them (the save day, no due day
    // recorded): saved at 08:00 for 09:00, the first pass gives the first due day and a second pass at
    // the same moment keeps it; a pass on that day before 09:00 keeps it too (a day that spilt over
    // from the month before included), and one at 09:00 moves it on.
    void monthlyFromTheSaveDay_data() {
        QTest::addColumn<int>("day");
        QTest::addColumn<quint16>("months");
        QTest::addColumn<QDate>("saved");
        QTest::addColumn<QDate>("firstDue");
        QTest::addColumn<QDate>("thenDue");
        QTest::newRow("D=29 every month, saved 1 Mar 2025")
            << 29 << AllMonths << d(2025, 3, 1) << d(2025, 3, 29) << d(2025, 4, 29);
        QTest::newRow("D=31 every month, saved 1 May 2025")
            << 31 << AllMonths << d(2025, 5, 1) << d(2025, 5, 31) << d(2025, 7, 1);
        QTest::newRow("D=31 June and July, saved 1 Jul 2025")
            << 31 << quint16(Jun | Jul) << d(2025, 7, 1) << d(2025, 7, 31) << d(2026, 7, 1);
        QTest::newRow("D=29 every month, saved 1 Feb 2025: February's day is 1 March")
            << 29 << AllMonths << d(2025, 2, 1) << d(2025, 3, 1) << d(2025, 3, 29);
        QTest::newRow("D=31 June only, saved 20 May 2024: 1 July")
            << 31 << Jun << d(2024, 5, 20) << d(2024, 7, 1) << d(2025, 7, 1);
        QTest::newRow("D=1 every month, saved 1 May 2025: that day")
            << 1 << AllMonths << d(2025, 5, 1) << d(2025, 5, 1) << d(2025, 6, 1);
    }
    void monthlyFromTheSaveDay() {
        QFETCH(int, day);
        QFETCH(quint16, months);
        QFETCH(QDate, saved);
        QFETCH(QDate, firstDue);
        QFETCH(QDate, thenDue);
        test::TempHome home;
        Database db(DataFolder::single(home.path()));
        appendTimer(db, EveryMonth, day, 0, months, saved, t(9, 0));
        auto passAt = [&db](QDate date, QTime time) {
            UpdateNextDates(db, at(date, time));
            TableHandle timers(db, Table::Timer);
            timers.open();
            return timers.field("Date").toDate();
        };
        QCOMPARE(passAt(saved, t(8, 0)), firstDue);
        QCOMPARE(passAt(saved, t(8, 0)), firstDue);
        QCOMPARE(passAt(firstDue, t(8, 0)), firstDue);
        QCOMPARE(passAt(firstDue, t(9, 0)), thenDue);
    }

    // Rows up to twelve years behind are moved on at once, to exactly the day the plain loops reach.
    void catchUpMatchesTheLoops() {
        QRandomGenerator random(20240313);
        const QDate today = d(2024, 3, 13);
        for (int i = 0; i < 4000; ++i) {
            const QDate now_day = today.addDays(random.bounded(-400, 400));
            const QDateTime now = at(now_day, QTime::fromMSecsSinceStartOfDay(random.bounded(86400000)));
            const QDate date = now_day.addDays(random.bounded(-4400, 30));
            const QTime time = QTime::fromMSecsSinceStartOfDay(random.bounded(86400000));
            const int n = 1 + random.bounded(10);
            const auto weekdays = quint16(1 + random.bounded(0x7F));
            const auto months = quint16(1 + random.bounded(0xFFF));
            const int dayOfMonth = 1 + random.bounded(31);
            const QString row =
                QStringLiteral("date %1 time %2 now %3 n %4 D %5 weekdays %6 months %7")
                    .arg(date.toString(Qt::ISODate), time.toString(), now.toString(Qt::ISODate))
                    .arg(n)
                    .arg(dayOfMonth)
                    .arg(weekdays)
                    .arg(months);
            QVERIFY2(NextDaily(n, time, date, now) == loopDaily(n, time, date, now), qPrintable(row));
            QVERIFY2(NextWeekly(n, weekdays, time, date, now) == loopWeekly(n, weekdays, time, date, now),
                     qPrintable(row));
            QVERIFY2(NextYearly(time, date, now) == loopYearly(time, date, now), qPrintable(row));
            const QDate monthly = loopMonthly(months, dayOfMonth, time, date, now);
            QVERIFY2(NextMonthly(months, dayOfMonth, time, date, now) == monthly, qPrintable(row));
            // A due day an earlier pass worked out is kept until its time has come.
            const QDate first = date.addDays(1 - dayOfMonth);
            const bool keep = first.day() == 1 && IsMonthChosen(months, first) && !passed(date, time, now);
            QVERIFY2(NextMonthly(months, dayOfMonth, time, date, now, true) == (keep ? date : monthly),
                     qPrintable(row));
        }
    }

    // A file written before the table recorded due days: every Date in it came out of the pass, so a
    // day that spilt over into the next month stays due on that day.
    void fileFromBeforeKeepsItsDueDays() {
        test::TempHome home;
        {
            Database db(DataFolder::single(home.path()));
            QSqlQuery sql(db.connection());
            QVERIFY(sql.exec(R"(ALTER TABLE "Timer" DROP COLUMN "NextDue")"));
            QVERIFY(sql.exec(R"(PRAGMA user_version = 1)"));
            QVERIFY(
                sql.exec(R"(INSERT INTO "Timer" ("TimerIndex", "Index", "Task", "Every", "Count", "TimeOfDay",
                                "DayOfWeek", "Month", "Date") VALUES (1, 1, 0, 2, 31, 32400000, 0, 32, '2024-07-01'))"));
        }
        Database db(DataFolder::single(home.path()));
        UpdateNextDates(db, at(d(2024, 7, 1), t(8, 0)));
        TableHandle timers(db, Table::Timer);
        timers.open();
        QCOMPARE(timers.field("Date").toDate(), d(2024, 7, 1));
    }

    void passOverTheTable() {
        test::TempHome home;
        Database db(DataFolder::single(home.path()));
        struct Row {
            int every, count, dayOfWeek, month;
            QVariant date;
            QVariant time;
        };
        const QList<Row> rows{
            {0, 1, 0, 0, d(2024, 3, 1), t(9, 0)},         // daily, behind: today
            {2, 31, 0, Jun, d(2024, 5, 2), t(9, 0)},      // monthly day 31 of June: 1 July, and stays
            {1, 1, 0, 0, d(2020, 1, 1), t(9, 0)},         // weekly without weekday: kept
            {2, 0, 0, AllMonths, d(2020, 1, 1), t(9, 0)}, // monthly day 0: kept
            {3, 0, 0, 0, QVariant(), t(9, 0)},            // no date: kept as it is
            {0, 1, 0, 0, d(2024, 3, 1), QVariant()},      // no time of day: kept
            {4, 0, 0, 0, d(2001, 1, 1), t(9, 0)},         // once, long gone: kept
        };
        for (const Row& row : rows)
            appendTimer(db, row.every, row.count, row.dayOfWeek, row.month, row.date, row.time);
        const QDateTime now = at(d(2024, 5, 20), t(8, 0));
        auto dates = [&db] {
            TableHandle timers(db, Table::Timer);
            timers.open();
            QList<QDate> result;
            for (; !timers.eof(); timers.next())
                result.append(timers.field("Date").toDate());
            return result;
        };
        UpdateNextDates(db, Clock([&now] { return now; }));
        const QList<QDate> expected{d(2024, 5, 20), d(2024, 7, 1), d(2020, 1, 1), d(2020, 1, 1),
                                    QDate(),        d(2024, 3, 1), d(2001, 1, 1)};
        QCOMPARE(dates(), expected);
        UpdateNextDates(db, Clock([&now] { return now; }));
        QCOMPARE(dates(), expected);
    }
};

QTEST_GUILESS_MAIN(TestScheduleRules)
#include "test_schedule_rules.moc"
