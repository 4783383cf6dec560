// Figures for the next-date pass over 6,000 and 60,000 timer rows: every kind mixed, start dates up to
// ten years back. Each size is measured on a fresh table (the first pass moves nearly every row) and
// again right after (nothing left to move, as in the runner's passes during the day). Then 60,000 rows
// of shapes no dialog makes (dates in year 1, days of the month far above 31, huge intervals): the
// pass must not take longer for them.
#include "platform/DataFolder.h"
#include "schedule/ScheduleRules.h"
#include "store/Database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

using namespace kivro;

namespace {

const QDateTime Now(QDate(2024, 3, 13), QTime(10, 15, 30));

QSqlQuery prepareInsert(Database& db) {
    QSqlQuery insert(db.connection());
    insert.prepare(QStringLiteral(
        "INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\", \"Task\", \"Every\", \"Count\", "
        "\"TimeOfDay\", \"DayOfWeek\", \"Month\", \"Date\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    return insert;
}

void fill(Database& db, int rows) {
    QRandomGenerator random(rows);
    Database::Transaction transaction(db);
    QSqlQuery insert = prepareInsert(db);
    for (int i = 1; i <= rows; ++i) {
        const int every = i % 5;
        const int weekdays = 1 + int(random.bounded(127));
        const int months = 1 + int(random.bounded(4095));
        insert.addBindValue(i);
        insert.addBindValue(1 + i % 500);
        insert.addBindValue(i % 5);
        insert.addBindValue(every);
        insert.addBindValue(every == EveryMonth  ? 1 + int(random.bounded(31))
                            : every <= EveryWeek ? 1 + int(random.bounded(4))
                                                 : 0);
        insert.addBindValue(int(random.bounded(86400000)));
        insert.addBindValue(every == EveryWeek ? weekdays : 0);
        insert.addBindValue(every == EveryMonth ? months : 0);
        insert.addBindValue(Now.date().addDays(-int(random.bounded(3653))).toString(Qt::ISODate));
        insert.exec();
    }
    transaction.commit();
}

// Rows the Set Timer dialog never writes, but a table can hold: every one starts in year 1.
void fillOdd(Database& db, int rows) {
    QRandomGenerator random(rows);
    Database::Transaction transaction(db);
    QSqlQuery insert = prepareInsert(db);
    for (int i = 1; i <= rows; ++i) {
        const int every = i % 4; // daily, weekly, monthly, yearly
        insert.addBindValue(i);
        insert.addBindValue(1 + i % 500);
        insert.addBindValue(i % 5);
        insert.addBindValue(every);
        insert.addBindValue(every == EveryMonth
                                ? (i % 8 == 2 ? -int(random.bounded(1000)) : 32 + int(random.bounded(100000)))
                                : 1 + int(random.bounded(100000)));
        insert.addBindValue(int(random.bounded(86400000)));
        insert.addBindValue(every == EveryWeek ? 1 + int(random.bounded(127)) : 0);
        insert.addBindValue(every == EveryMonth ? 1 + int(random.bounded(4095)) : 0);
        insert.addBindValue(QDate(1, 1, 1).addDays(int(random.bounded(365))).toString(Qt::ISODate));
        insert.exec();
    }
    transaction.commit();
}

double measureOdd(int rows) {
    QTemporaryDir home;
    Database db(DataFolder::single(home.path()));
    fillOdd(db, rows);
    QElapsedTimer clock;
    clock.start();
    UpdateNextDates(db, Now);
    return clock.nsecsElapsed() / 1e6;
}

struct Figures {
    double firstMs;
    double againMs;
};

Figures measureOnce(int rows) {
    QTemporaryDir home;
    Database db(DataFolder::single(home.path()));
    fill(db, rows);
    QElapsedTimer clock;
    clock.start();
    UpdateNextDates(db, Now);
    const double first = clock.nsecsElapsed() / 1e6;
    clock.restart();
    UpdateNextDates(db, Now);
    return {first, clock.nsecsElapsed() / 1e6};
}

// The best of three, each on a table of its own: the machine is shared, and the best run is the one
// least disturbed by others.
Figures measure(int rows) {
    Figures best = measureOnce(rows);
    for (int i = 1; i < 3; ++i) {
        const Figures run = measureOnce(rows);
        best.firstMs = std::min(best.firstMs, run.firstMs);
        best.againMs = std::min(best.againMs, run.againMs);
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    measureOnce(1000); // warm-up: driver loading, page cache
    const Figures small = measure(6000);
    const Figures large = measure(60000);
    std::printf("UpdateNextDates, fresh rows:   6,000 rows %8.1f ms   60,000 rows %8.1f ms   ratio %.2f "
                "(target <= 12)\n",
                small.firstMs, large.firstMs, large.firstMs / small.firstMs);
    std::printf("                                %10.0f rows/s        %10.0f rows/s\n",
                6000 / (small.firstMs / 1000), 60000 / (large.firstMs / 1000));
    std::printf("UpdateNextDates, second pass:  6,000 rows %8.1f ms   60,000 rows %8.1f ms   ratio %.2f\n",
                small.againMs, large.againMs, large.againMs / small.againMs);
    std::printf("                                %10.0f rows/s        %10.0f rows/s\n",
                6000 / (small.againMs / 1000), 60000 / (large.againMs / 1000));
    double odd = measureOdd(60000);
    for (int i = 1; i < 3; ++i)
        odd = std::min(odd, measureOdd(60000));
    std::printf("UpdateNextDates, rows no dialog makes (year 1, D > 31 or < 1, N up to 100,000): "
                "60,000 rows %8.1f ms\n",
                odd);
    return 0;
}
