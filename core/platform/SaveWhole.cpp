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

void SaveWhole(const QString& path, const QByteArray& bytes, bool userOnly) {
    const QFileInfo target(path);
    const auto fail = [&](int error) {
        return KivroError(
            QStringLiteral("Cannot write %1: %2").arg(path, QString::fromLocal8Bit(strerror(error))));
    };
    QByteArray scratch =
        QFile::encodeName(target.absolutePath() + QStringLiteral("/.") + target.fileName()) + ".XXXXXX";
    const int fd = ::mkstemp(scratch.data());
    if (fd < 0)
        throw fail(errno);
    const mode_t mode = userOnly ? (S_IRUSR | S_IWUSR) : (0666 & ~currentUmask());
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    bool ok = ::fchmod(fd, mode) == 0;
    while (ok && left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        ok = written > 0;
        data += written;
        left -= written;
    }
    ok = ok && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    // rename() replaces whatever is at path, a link included, and never writes through it.
    if (!ok || ::rename(scratch.constData(), QFile::encodeName(target.absoluteFilePath()).constData()) != 0) {
        const int cause = ok ? errno : error;
        ::unlink(scratch.constData());
        throw fail(cause);
    }
}

} // namespace kivro
