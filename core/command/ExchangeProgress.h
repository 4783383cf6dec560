#pragma once

#include <QString>

namespace kivro {

// How far a run of work has come: a poll, a command on many devices, or whatever the queue held since it
// was last empty. Shown as "1234 of 2000 done, 3 failed, about 12 s left".
struct ExchangeProgress {
    int done = 0;
    int total = 0;
    int failed = 0;
    qint64 elapsedMs = 0;

    bool finished() const { return done >= total; }
    // At the rate so far; -1 before the first entry is done.
    qint64 leftMs() const;
    // While it runs: done of total, failures, the time left; once finished: how long it took.
    QString text() const;
};

// "12 s", "3 min", "1 h 5 min": a duration as an operator reads it at a glance.
QString RoughDuration(qint64 ms);

} // namespace kivro
