#include "ExchangeLock.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kivro {

ExchangeLock::ExchangeLock(const QString& path) : m_path(path) {}

ExchangeLock::~ExchangeLock() {
    unlock();
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ExchangeLock::tryLock() {
    if (m_locked)
        return true;
    if (m_fd < 0)
        m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        m_locked = true;
        return true;
    }
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        m_locked = true;
        return true;
    }
    return false;
}

void ExchangeLock::unlock() {
    if (!m_locked)
        return;
    if (m_fd >= 0)
        ::flock(m_fd, LOCK_UN);
    m_locked = false;
}

} // namespace kivro
