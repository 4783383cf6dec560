#include "SaveWhole.h"

#include "Errors.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivro {

namespace {

// The process's umask, read without changing it (which would touch every thread's files).
mode_t currentUmask() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        while (!status.atEnd()) {
            const QByteArray line = status.readLine();
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(mask);
            }
        }
    }
    return S_IWGRP | S_IWOTH;
}

} // namespace

WholeFile::WholeFile(const QString& path, bool userOnly) : m_path(path), m_userOnly(userOnly) {}

WholeFile::~WholeFile() {
    discard();
}

void WholeFile::discard() {
    if (m_fd < 0)
        return;
    ::close(m_fd);
    ::unlink(m_scratch.constData());
    m_fd = -1;
}

bool WholeFile::fail(int error) {
    m_error = error;
    discard();
    return false;
}

QString WholeFile::errorString() const {
    return QString::fromLocal8Bit(strerror(m_error));
}

bool WholeFile::open() {
    const QFileInfo target(m_path);
    m_scratch =
        QFile::encodeName(target.absolutePath() + QStringLiteral("/.") + target.fileName()) + ".XXXXXX";
    m_fd = ::mkstemp(m_scratch.data());
    if (m_fd < 0)
        return fail(errno);
    const mode_t mode = m_userOnly ? (S_IRUSR | S_IWUSR) : (0666 & ~currentUmask());
    return ::fchmod(m_fd, mode) == 0 || fail(errno);
}

bool WholeFile::write(const QByteArray& bytes) {
    if (m_fd < 0)
        return false;
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return fail(written < 0 ? errno : EIO);
        data += written;
        left -= written;
    }
    return true;
}

bool WholeFile::commit() {
    if (m_fd < 0)
        return false;
    if (::fsync(m_fd) != 0)
        return fail(errno);
    ::close(m_fd);
    m_fd = -1;
    // rename() replaces whatever is at path, a link included, and never writes through it.
    if (::rename(m_scratch.constData(),
                 QFile::encodeName(QFileInfo(m_path).absoluteFilePath()).constData()) != 0) {
        m_error = errno;
        ::unlink(m_scratch.constData());
        return false;
    }
    return true;
}

void SaveWhole(const QString& path, const QByteArray& bytes, bool userOnly) {
    WholeFile file(path, userOnly);
    if (!file.open() || !file.write(bytes) || !file.commit())
        throw KivroError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

} // namespace kivro
