#include "FleetFill.h"

#include "schedule/ScheduleRules.h"
#include "store/Database.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <cstdio>
#include <cstdlib>

namespace kivro::bench {

namespace {

void execOrDie(QSqlQuery& query) {
    if (!query.exec()) {
        std::fprintf(stderr, "fill failed: %s\n", qPrintable(query.lastError().text()));
        std::exit(2);
    }
}

} // namespace

void FillFleet(Database& db, int devices, const std::function<FilledDevice(int)>& device, qint64 historyRows) {
    const int groups = devices / 12;
    {
        Database::Transaction transaction(db);
        QSqlQuery insert(db.connection());
        insert.prepare(QStringLiteral(
            "INSERT INTO \"Master\" (\"Index\", \"Name\", \"IPAddress\", \"Port\", \"Group\", \"Status\", "
            "\"Timer\", \"Checked\") VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
        QSqlQuery timer(db.connection());
        timer.prepare(QStringLiteral(
            "INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\", \"Task\", \"Every\", \"Count\", \"TimeOfDay\", "
            "\"DayOfWeek\", \"Month\", \"Date\", \"NextDue\") VALUES (?, ?, ?, ?, 1, ?, 0, 0, ?, ?)"));
        for (int i = 1; i <= devices + groups; ++i) {
            const bool group = i > devices;
            const FilledDevice place = group ? FilledDevice{} : device(i);
            insert.bindValue(0, i);
            insert.bindValue(1, group ? QStringLiteral("Group %1").arg(i)
                                      : QStringLiteral("%1 rack %2 %3")
                                            .arg(QChar(u'a' + (i * 31) % 26))
                                            .arg((i * 104729) % 100000)
                                            .arg(i));
            insert.bindValue(2, group ? QVariant() : QVariant(place.address));
            insert.bindValue(3, group ? QVariant() : QVariant(QString::number(place.port)));
            insert.bindValue(4, group);
            insert.bindValue(5, i % 6);
            insert.bindValue(6, !group);
            insert.bindValue(7, true);
            execOrDie(insert);
            if (group)
                continue;
            timer.bindValue(0, i);
            timer.bindValue(1, i);
            timer.bindValue(2, place.task);
            timer.bindValue(3, int(EveryDay));
            timer.bindValue(4, place.at.msecsSinceStartOfDay());
            timer.bindValue(5, place.date.toString(Qt::ISODate));
            timer.bindValue(6, place.date.toString(Qt::ISODate)); // a due day the schedule pass worked out
            execOrDie(timer);
        }
        QSqlQuery member(db.connection());
        member.prepare(QStringLiteral("INSERT INTO \"Group\" (\"GroupIndex\", \"Index\") VALUES (?, ?)"));
        for (int g = 0; g < groups; ++g) {
            for (int m = 1; m <= 10; ++m) {
                member.bindValue(0, devices + 1 + g);
                member.bindValue(1, 10 * g + m);
                execOrDie(member);
            }
        }
        db.keysTaken(Table::Master, devices + groups);
        db.keysTaken(Table::Timer, devices);
        transaction.commit();
    }
    FillHistory(db, historyRows);
    // A server in use has its tables' statistics; right after a bulk load it has none until autovacuum.
    if (db.onServer())
        db.execute(QStringLiteral("ANALYZE"));
}

void FillHistory(Database& db, qint64 rows) {
    constexpr qint64 Batch = 200000;
    const qint64 start = QDateTime::currentMSecsSinceEpoch() - rows * 10;
    // Made by the engine itself: a million round trips would take longer than what is measured.
    const QString series = db.onServer()
                               ? QStringLiteral("SELECT g FROM generate_series(%1, %2) AS g")
                               : QStringLiteral("WITH RECURSIVE s(g) AS (SELECT %1 UNION ALL SELECT g + 1 FROM s "
                                                "WHERE g < %2) SELECT g FROM s");
    for (qint64 done = 0; done < rows; done += Batch) {
        const qint64 last = std::min(rows, done + Batch) - 1;
        Database::Transaction transaction(db);
        db.execute(QStringLiteral("INSERT INTO \"History\" (\"Time\", \"Index\", \"Name\", \"IPAddress\", "
                                  "\"Port\", \"Action\", \"Source\", \"Process\", \"User\", \"Outcome\", "
                                  "\"Status\", \"Reply\", \"Role\", \"Host\") "
                                  "SELECT %1 + g * 10, g % 60000 + 1, 'dev', '127.0.0.1', '9', 'query', 'poll', "
                                  "'console', 'operator', 'answered', 0, 'ON', 'kivro', 'bench' FROM (%2) AS rows")
                       .arg(start)
                       .arg(series.arg(done).arg(last)));
        transaction.commit();
    }
}

} // namespace kivro::bench
