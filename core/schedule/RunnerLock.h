#pragma once

#include "platform/DataFolder.h"

#include <QDateTime>
#include <QLockFile>
#include <QString>

namespace kivro {

// Per data folder exactly one process fires the timers: the one that holds this lock. A service
// holds it whenever it runs; a console holds it while no service runs. Beside the lock the holder
// keeps the end of the last minute it dealt with, so that the next holder carries on from there.
// A holder that died leaves a stale lock, which the next one takes over.
class RunnerLock {
public:
    enum class Role { Console, Service };

    // A service also announces itself, so that a console holding the lock hands it over; it throws
    // KivroError when another service already runs for the folder (naming it when its lock file does), or
    // when it cannot tell (the lock file cannot be made: no permission, a full disk).
    RunnerLock(const DataFolder& folder, Role role);
    ~RunnerLock();
    RunnerLock(const RunnerLock&) = delete;
    RunnerLock& operator=(const RunnerLock&) = delete;

    // A console never takes the lock while a service runs.
    bool tryTake();
    bool held() const { return m_lock.isLocked(); }
    // Leaves the minute for the next holder and gives the lock up.
    void release(const QDateTime& decided);

    void storeDecided(const QDateTime& decided);
    // The last holder's minute; invalid when none was left.
    QDateTime decided() const;

    // For a console: a service runs and waits for the timers.
    bool serviceWaiting() const;
    // Who holds the lock, for the operator: "the kivroctl service (pid 123)"; empty when nobody does.
    QString holder() const;

private:
    Role m_role;
    QString m_decidedPath;
    QString m_servicePath;
    mutable QLockFile m_lock;
    QLockFile m_service;
};

} // namespace kivro
