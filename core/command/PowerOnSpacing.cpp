#include "PowerOnSpacing.h"

#include "ExchangeLock.h"

#include <QFile>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace kivro {

namespace {
// The last start, CLOCK_MONOTONIC nanoseconds, just past the devices' slots.
constexpr off_t SlotAt = ExchangeLock::DeviceSlotsEnd;
constexpr off_t SlotBytes = ExchangeLock::SlotBytes;
// Another process holds the slot for a read and a write: worth looking again this soon.
constexpr qint64 BusyRetryNs = 1000 * 1000;

qint64 nowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 * 1000 * 1000 + now.tv_nsec;
}
} // namespace

PowerOnSpacing::PowerOnSpacing(const QString& path) : m_path(path) {}

PowerOnSpacing::~PowerOnSpacing() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool PowerOnSpacing::lockSlot(short type) {
    if (m_fd < 0)
        m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return false;
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = SlotAt;
    lock.l_len = SlotBytes;
    return ::fcntl(m_fd, F_OFD_SETLK, &lock) == 0;
}

qint64 PowerOnSpacing::reserve(int spacingMs) {
    if (!lockSlot(F_WRLCK))
        return m_fd >= 0 && (errno == EAGAIN || errno == EACCES) ? BusyRetryNs : 0;
    const qint64 now = nowNs();
    const qint64 spacingNs = qint64(spacingMs) * 1000 * 1000;
    qint64 last = 0;
    qint64 left = 0;
    if (::pread(m_fd, &last, SlotBytes, SlotAt) == SlotBytes) {
        const qint64 next = last + spacingNs;
        // A start from before a restart of the machine may lie far ahead: no wait is longer than the spacing.
        if (next > now && next - now <= spacingNs)
            left = next - now;
    }
    if (left == 0) {
        // Nothing to do when it cannot be written: the start goes ahead unspaced rather than not at all.
        [[maybe_unused]] const ssize_t written = ::pwrite(m_fd, &now, SlotBytes, SlotAt);
    }
    lockSlot(F_UNLCK);
    return left;
}

void PowerOnSpacing::record() {
    reserve(0);
}

} // namespace kivro
