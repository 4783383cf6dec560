#pragma once

#include "FleetFill.h"

#include <QProcess>
#include <QStringList>

namespace kivro::bench {

// kivro-devsim --fleet N as a process of its own: device n (0-based) listens at 127.77.0.(1 + n / 10000),
// port 20000 + n % 10000 (addresses of their own, so that another fleet on this machine is not in the way).
class SimFleet {
public:
    // Waits for "ready"; false when it did not start.
    bool start(int devices, const QStringList& more = {});
    // Stops it and gives its summary line ("summary connections=... overlaps=..."), empty when none.
    QString stop();
    static FilledDevice place(int n);

private:
    QProcess m_process;
};

} // namespace kivro::bench
