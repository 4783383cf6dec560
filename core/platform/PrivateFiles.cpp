#include "PrivateFiles.h"

#include <QFile>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivro::PrivateFiles {

void create(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd >= 0)
        ::close(fd);
}

void restrict(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return;
    ::chmod(native.constData(), S_IRUSR | S_IWUSR);
}

Scope::Scope() : m_previous(::umask(S_IRWXG | S_IRWXO)) {
    ::umask(m_previous | S_IRWXG | S_IRWXO);
}

Scope::~Scope() {
    ::umask(m_previous);
}

} // namespace kivro::PrivateFiles
