#include "PasswordVault.h"

#include "platform/Errors.h"

#include <QDebug>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

namespace kivro {

namespace {

QByteArray readKey(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KivroError(QStringLiteral("Cannot read the key file %1: %2").arg(path, file.errorString()));
    QByteArray key = file.read(crypto_secretbox_KEYBYTES + 1);
    if (key.size() != crypto_secretbox_KEYBYTES)
        throw KivroError(QStringLiteral("The key file %1 is damaged").arg(path));
    return key;
}

// O_EXCL: two programs starting at once must not both write a key.
bool createKey(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        throw KivroError(QStringLiteral("Cannot create the key file %1: %2")
                             .arg(path, QString::fromLocal8Bit(strerror(errno))));
    }
    unsigned char key[crypto_secretbox_KEYBYTES];
    crypto_secretbox_keygen(key);
    const ssize_t written = ::write(fd, key, sizeof key);
    sodium_memzero(key, sizeof key);
    const bool ok = written == static_cast<ssize_t>(sizeof key) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(native.constData());
        throw KivroError(QStringLiteral("Cannot write the key file %1").arg(path));
    }
    return true;
}

} // namespace

PasswordVault::PasswordVault(const QString& keyPath) {
    if (sodium_init() < 0)
        throw KivroError(QStringLiteral("The encryption library could not be initialised"));
    if (!QFile::exists(keyPath))
        createKey(keyPath);
    m_key = readKey(keyPath);
}

QByteArray PasswordVault::seal(const QString& plain) const {
    if (plain.isEmpty())
        return {};
    const QByteArray message = plain.toUtf8();
    QByteArray sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + message.size(),
                      Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          static_cast<unsigned long long>(message.size()), out,
                          reinterpret_cast<const unsigned char*>(m_key.constData()));
    return sealed;
}

QString PasswordVault::open(const QByteArray& sealed) const {
    if (sealed.isEmpty())
        return {};
    const qsizetype overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    if (sealed.size() < overhead) {
        qWarning("A stored password is damaged; it reads as empty");
        return {};
    }
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.constData());
    QByteArray plain(sealed.size() - overhead, Qt::Uninitialized);
    if (crypto_secretbox_open_easy(
            reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
            static_cast<unsigned long long>(sealed.size() - crypto_secretbox_NONCEBYTES), in,
            reinterpret_cast<const unsigned char*>(m_key.constData())) != 0) {
        qWarning("A stored password cannot be opened with this user's key; it reads as empty");
        return {};
    }
    return QString::fromUtf8(plain);
}

} // namespace kivro
