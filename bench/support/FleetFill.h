#pragma once

#include <QDate>
#include <QString>
#include <QTime>
#include <functional>

namespace kivro {
class Database;
}

namespace kivro::bench {

// One device's place on the wire and its timer.
struct FilledDevice {
    QString address = QStringLiteral("127.0.0.1");
    int port = 9; // nothing answers there
    int task = 0; // Power On
    QDate date;   // the timer's due day (daily, every day)
    QTime at;     // its time of day
};

// The worst realistic fleet: devices 1..N (scrambled names, so that sorting has work to do), every one
// ticked, N/12 groups of 10 members, one daily timer per device as `device` says (its date one the schedule
// pass has worked out, as in a fleet in use), and `historyRows` rows of History made on the engine itself.
// A server's statistics are brought up to date, as autovacuum would. The Index and TimerIndex high-water marks are moved past the rows, as
// the programs' own adds would have left them. One transaction.
void FillFleet(Database& db, int devices, const std::function<FilledDevice(int)>& device, qint64 historyRows);

// Only the History rows (in batches of a transaction each).
void FillHistory(Database& db, qint64 rows);

} // namespace kivro::bench
