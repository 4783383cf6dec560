#include "RunnerLock.h"

#include "platform/Errors.h"
#include "platform/PrivateFiles.h"
#include "store/Database.h"
#include "store/ServerLocks.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStorageInfo>

namespace kivro {

namespace {
// The locks are held for as long as a program runs: only a dead holder makes one stale, never its age.
void neverStaleByAge(QLockFile& lock) {
    lock.setStaleLockTime(0);
}

QString describe(const QLockFile& lock) {
    qint64 pid = 0;
    QString host;
    QString application;
    if (!lock.getLockInfo(&pid, &host, &application))
        return {};
    const QString who =
        application == QLatin1String("kivroctl") ? QStringLiteral("the kivroctl service") : application;
    return QStringLiteral("%1 (pid %2)").arg(who).arg(pid);
}

// Why a lock could not be taken, naming the holder when there is one and it can be told.
QString refusal(const QLockFile& lock, const QString& path) {
    switch (lock.error()) {
    case QLockFile::LockFailedError: {
        const QString holder = describe(lock);
        if (holder.isEmpty())
            return QStringLiteral("Another service runs for this data folder; its lock file %1 does not say "
                                  "which process it is")
                .arg(path);
        return QStringLiteral("Another service runs for this data folder: ") + holder;
    }
    case QLockFile::PermissionError:
        return QStringLiteral("Cannot tell whether another service runs for this data folder: there is no "
                              "permission to make the lock file %1")
            .arg(path);
    default: {
        const QStorageInfo volume(QFileInfo(path).absolutePath());
        const bool full = volume.isValid() && volume.bytesAvailable() <= 0;
        return QStringLiteral(
                   "Cannot tell whether another service runs for this data folder: the lock file %1 "
                   "cannot be written%2")
            .arg(path, full ? QStringLiteral(" (the disk is full)") : QString());
    }
    }
}
} // namespace

RunnerLock::RunnerLock(const DataFolder& folder, Role role)
    : m_role(role), m_decidedPath(folder.filePath(QStringLiteral("KivroCC.runner"))),
      m_servicePath(folder.filePath(QStringLiteral("KivroCC.service.lock"))),
      m_lock(folder.filePath(QStringLiteral("KivroCC.runner.lock"))), m_service(m_servicePath) {
    folder.ensureExists();
    neverStaleByAge(m_lock);
    neverStaleByAge(m_service);
    const PrivateFiles::Scope privateFiles;
    if (role == Role::Service && !m_service.tryLock(0))
        throw KivroError(refusal(m_service, m_servicePath));
    const StoreSettings settings = StoreSettings::read(folder);
    if (settings.onServer()) {
        m_server = std::make_unique<ServerLocks>(settings);
        if (role == Role::Service)
            m_server->tryLockShared(ServerServiceLock);
    }
}

RunnerLock::~RunnerLock() = default;

bool RunnerLock::held() const {
    return m_server ? m_serverHeld : m_lock.isLocked();
}

bool RunnerLock::tryTake() {
    if (m_server) {
        if (m_serverHeld && m_server->alive())
            return true;
        m_serverHeld = false;
        if (m_role == Role::Service)
            m_server->tryLockShared(ServerServiceLock); // again, after a lost connection
        if (serviceWaiting())
            return false;
        m_serverHeld = m_server->tryLock(ServerRunnerLock);
        return m_serverHeld;
    }
    if (m_lock.isLocked())
        return true;
    // The service goes first: a console that let the timers go to it must not win them back in the race
    // at the next second 0.
    if (serviceWaiting())
        return false;
    const PrivateFiles::Scope privateFiles;
    return m_lock.tryLock(0);
}

QString RunnerLock::serverUnreachable() const {
    return m_server ? m_server->unreachable() : QString();
}

void RunnerLock::release(const QDateTime& decided) {
    if (!held())
        return;
    storeDecided(decided);
    if (m_server) {
        m_server->unlock(ServerRunnerLock);
        m_serverHeld = false;
        return;
    }
    m_lock.unlock();
}

void RunnerLock::storeDecided(const QDateTime& decided) {
    if (m_server) {
        // A minute that cannot be recorded costs at most a repeat (which the fired rows keep out) or a gap.
        m_server->setInfo(QStringLiteral("RunnerDecided"), decided.toString(Qt::ISODateWithMs).toLatin1());
        return;
    }
    const PrivateFiles::Scope privateFiles;
    PrivateFiles::restrict(m_decidedPath);
    QSaveFile file(m_decidedPath);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(decided.toString(Qt::ISODateWithMs).toLatin1());
    // A minute that cannot be recorded costs at most a repeat or a gap at the next hand-over.
    file.commit();
}

QDateTime RunnerLock::decided() const {
    if (m_server)
        return QDateTime::fromString(QString::fromLatin1(m_server->info(QStringLiteral("RunnerDecided"))),
                                     Qt::ISODateWithMs);
    QFile file(m_decidedPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QDateTime::fromString(QString::fromLatin1(file.readAll().trimmed()), Qt::ISODateWithMs);
}

bool RunnerLock::serviceWaiting() const {
    if (m_role == Role::Service)
        return false;
    if (m_server) {
        // A service on any machine holds its shared lock: a free exclusive one means none waits.
        if (!m_server->tryLock(ServerServiceLock))
            return true;
        m_server->unlock(ServerServiceLock);
        return false;
    }
    QLockFile probe(m_servicePath);
    neverStaleByAge(probe);
    const PrivateFiles::Scope privateFiles;
    if (probe.tryLock(0)) {
        probe.unlock();
        return false;
    }
    return true;
}

QString RunnerLock::holder() const {
    if (m_server)
        return m_server->holder(ServerRunnerLock);
    return describe(m_lock);
}

} // namespace kivro
