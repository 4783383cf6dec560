#pragma once

#include <QDateTime>
#include <functional>

namespace kivro {

// The one way the console reads the time of day, so tests can set any moment.
using Clock = std::function<QDateTime()>;

inline Clock systemClock() {
    return [] { return QDateTime::currentDateTime(); };
}

} // namespace kivro
