#pragma once

#include <QDateTime>
#include <functional>

namespace kivro {

// The one way the console reads the time of day, so tests can set any moment.
using Clock = std::function<QDateTime()>;

inline Clock systemClock() {
    return [] { return QDateTime::currentDateTime(); };
}

// The programs' clock: the system's, moved by KIVRO_CLOCK_OFFSET_MS milliseconds when that is set, so that
// a test of whole programs (a service beside a console) can put them at any moment, all at the same one.
inline Clock programClock() {
    bool ok = false;
    const qint64 offset = qEnvironmentVariable("KIVRO_CLOCK_OFFSET_MS").toLongLong(&ok);
    if (!ok || offset == 0)
        return systemClock();
    return [offset] { return QDateTime::currentDateTime().addMSecs(offset); };
}

} // namespace kivro
