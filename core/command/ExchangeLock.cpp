#include "ExchangeLock.h"

#include "ServerExchangeLocks.h"

#include <QFile>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace kivro {

namespace {
// Each device's slot: the end of its pause, CLOCK_MONOTONIC nanoseconds, which every process of the
// machine reads alike.
constexpr off_t SlotBytes = ExchangeLock::SlotBytes;

qint64 nowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 * 1000 * 1000 + now.tv_nsec;
}

// Open file description locks: two channels of one process exclude each other as two processes do.
bool setLock(int fd, quint16 slot, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(slot) * SlotBytes;
    lock.l_len = SlotBytes;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}
} // namespace

quint16 ExchangeLock::slotOf(const DeviceEndpoint& device) {
    // Each part alone is mixed one to one into the 16 bits: the port by an odd factor, the address's two
    // halves by exclusive or.
    const quint32 port = quint32(device.port) * 0x9e37u;
    return quint16((device.address >> 16) ^ device.address ^ port);
}

ExchangeLock::ExchangeLock(const QString& path) : m_path(path) {}

void ExchangeLock::useServer(std::shared_ptr<ServerExchangeLocks> server) {
    m_server = std::move(server);
}

ExchangeLock::~ExchangeLock() {
    unlock();
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ExchangeLock::tryLock(const DeviceEndpoint& device) {
    if (m_locked && m_device == device)
        return true;
    unlock();
    m_serverAway = false;
    m_device = device;
    m_pauseMs = 0;
    if (!device.valid()) {
        m_locked = true;
        return true;
    }
    if (m_fd < 0)
        m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    m_slot = slotOf(device);
    if (m_fd < 0 || setLock(m_fd, m_slot, F_WRLCK) || (errno != EAGAIN && errno != EACCES)) {
        m_locked = true;
        if (m_server && !(m_serverLocked = m_server->tryLock(device))) {
            m_serverAway = !m_server->reached();
            unlock();
            return false;
        }
        return true;
    }
    return false;
}

void ExchangeLock::unlock() {
    if (!m_locked)
        return;
    if (m_fd >= 0 && m_device.valid())
        setLock(m_fd, m_slot, F_UNLCK);
    m_locked = false;
    if (m_serverLocked)
        m_server->release(m_device, m_pauseMs);
    m_serverLocked = false;
}

qint64 ExchangeLock::pauseLeftNs() const {
    if (!m_locked || m_fd < 0 || !m_device.valid())
        return 0;
    qint64 end = 0;
    if (::pread(m_fd, &end, SlotBytes, off_t(m_slot) * SlotBytes) != SlotBytes)
        return 0;
    // A slot from before a restart of the machine may lie far ahead: no pause is longer than this.
    constexpr qint64 longestNs = qint64(1000) * 1000 * 1000;
    const qint64 left = end - nowNs();
    return left <= 0 || left > longestNs ? 0 : left;
}

void ExchangeLock::recordPause(int ms) {
    if (m_locked)
        m_pauseMs = ms;
    if (!m_locked || m_fd < 0 || !m_device.valid())
        return;
    const qint64 end = nowNs() + qint64(ms) * 1000 * 1000;
    // Nothing to do when it cannot be written: the exchange itself is over and stored.
    [[maybe_unused]] const ssize_t written = ::pwrite(m_fd, &end, SlotBytes, off_t(m_slot) * SlotBytes);
}

} // namespace kivro
