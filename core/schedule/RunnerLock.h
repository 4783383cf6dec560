#pragma once

#include "platform/DataFolder.h"

#include <QDateTime>
#include <QLockFile>
#include <QString>
#include <memory>

namespace kivro {

class ServerLocks;

// Per data folder exactly one process fires the timers: the one that holds this lock. A service
// holds it whenever it runs; a console holds it while no service runs. Beside the lock the holder
// keeps the end of the last minute it dealt with, so that the next holder carries on from there.
// A holder that died leaves a stale lock, which the next one takes over.
//
// When the folder's store is a server, the fleet is shared by every machine: the lock is then the server's
// (a session advisory lock of a connection of this process, which a dead process or a lost connection
// gives up), the minute is kept in the database, and the services of all machines announce themselves
// there. One service per data folder still holds for the folder's own files.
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
    // True also while the lock is held already; false once a server's lock was lost with its connection.
    bool tryTake();
    bool held() const;
    // Leaves the minute for the next holder and gives the lock up.
    void release(const QDateTime& decided);

    void storeDecided(const QDateTime& decided);
    // The last holder's minute; invalid when none was left.
    QDateTime decided() const;

    // For a console: a service runs and waits for the timers.
    bool serviceWaiting() const;
    // Who holds the lock, for the operator: "the kivroctl service (pid 123)"; empty when nobody does.
    QString holder() const;
    // For a server: libpq's reason when it cannot be reached, so that nobody can hold the lock now; empty
    // when it answers, and always for a data folder's file.
    QString serverUnreachable() const;
    bool onServer() const { return m_server != nullptr; }

private:
    Role m_role;
    QString m_decidedPath;
    QString m_servicePath;
    mutable QLockFile m_lock;
    QLockFile m_service;
    std::unique_ptr<ServerLocks> m_server;
    bool m_serverHeld = false;
};

} // namespace kivro
