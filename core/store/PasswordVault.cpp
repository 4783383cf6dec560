#include "PasswordVault.h"

#include "platform/Errors.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivro {

namespace {

const QByteArray CheckText = QByteArrayLiteral("Kivro key check");

QString systemError() {
    return QString::fromLocal8Bit(strerror(errno));
}

QByteArray readKey(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KivroError(QStringLiteral("Cannot read the key file %1: %2").arg(path, file.errorString()));
    QByteArray key = file.read(crypto_secretbox_KEYBYTES + 1);
    if (key.size() != crypto_secretbox_KEYBYTES)
        throw KivroError(QStringLiteral("The key file %1 is damaged. Restore it from a backup, or move it "
                                        "away to have a new key made (the stored device passwords must "
                                        "then be entered again).")
                             .arg(path));
    return key;
}

// Group or other access to the key file gives its secret away: take it back, and say so.
bool makePrivate(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0 || (info.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return false;
    if (::chmod(native.constData(), S_IRUSR | S_IWUSR) != 0)
        qWarning("Cannot make the key file %s private: %s", native.constData(), strerror(errno));
    return true;
}

// Publishes the finished file under its name without replacing one that is there already.
bool publish(const QByteArray& from, const QByteArray& to) {
    if (::link(from.constData(), to.constData()) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    // Some file systems have no hard links; an exclusive rename does the same job.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    throw KivroError(
        QStringLiteral("Cannot create the key file %1: %2").arg(QFile::decodeName(to), systemError()));
}

} // namespace

PasswordVault::PasswordVault(const QString& keyPath) : m_path(keyPath) {
    if (sodium_init() < 0)
        throw KivroError(QStringLiteral("The encryption library could not be initialised"));
    m_exposed = makePrivate(keyPath);
    m_key = readKey(keyPath);
}

PasswordVault::PasswordVault() {
    if (sodium_init() < 0)
        throw KivroError(QStringLiteral("The encryption library could not be initialised"));
    m_key = QByteArray(crypto_secretbox_KEYBYTES, Qt::Uninitialized);
    crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(m_key.data()));
}

bool PasswordVault::createKeyFile(const QString& keyPath) {
    if (sodium_init() < 0)
        throw KivroError(QStringLiteral("The encryption library could not be initialised"));
    const QByteArray target = QFile::encodeName(keyPath);
    // The key is written to a private scratch file in the same folder and only then given its name.
    QByteArray scratch = target + ".XXXXXX";
    const int fd = ::mkstemp(scratch.data());
    if (fd < 0)
        throw KivroError(QStringLiteral("Cannot create the key file %1: %2").arg(keyPath, systemError()));
    unsigned char key[crypto_secretbox_KEYBYTES];
    crypto_secretbox_keygen(key);
    const ssize_t written = ::write(fd, key, sizeof key);
    sodium_memzero(key, sizeof key);
    const bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && written == static_cast<ssize_t>(sizeof key) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(scratch.constData());
        throw KivroError(QStringLiteral("Cannot write the key file %1").arg(keyPath));
    }
    bool created = false;
    try {
        created = publish(scratch, target);
    } catch (...) {
        ::unlink(scratch.constData());
        throw;
    }
    ::unlink(scratch.constData()); // after link() the key lives on under its real name
    return created;
}

void PasswordVault::removeStaleScratchFiles(const QString& keyPath) {
    const QFileInfo key(keyPath);
    const QDir folder = key.absoluteDir();
    // mkstemp's six characters after the key file's name.
    static const QRegularExpression scratchName(QStringLiteral("^[A-Za-z0-9]{6}$"));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-ScratchLifeSeconds);
    for (const QFileInfo& file : folder.entryInfoList({key.fileName() + QStringLiteral(".??????")},
                                                      QDir::Files | QDir::Hidden | QDir::System)) {
        if (file.isSymLink() || !scratchName.match(file.suffix()).hasMatch() ||
            file.ownerId() != ::geteuid() || file.lastModified() > before)
            continue;
        QFile::remove(file.absoluteFilePath());
    }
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

bool PasswordVault::unseal(const QByteArray& sealed, QByteArray& plain) const {
    const qsizetype overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    if (sealed.size() < overhead)
        return false;
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.constData());
    plain = QByteArray(sealed.size() - overhead, Qt::Uninitialized);
    return crypto_secretbox_open_easy(
               reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
               static_cast<unsigned long long>(sealed.size() - crypto_secretbox_NONCEBYTES), in,
               reinterpret_cast<const unsigned char*>(m_key.constData())) == 0;
}

QString PasswordVault::open(const QByteArray& sealed) const {
    if (sealed.isEmpty())
        return {};
    QByteArray plain;
    if (!unseal(sealed, plain)) {
        qWarning("A stored password cannot be opened with the key in %s; it reads as empty",
                 qPrintable(m_path));
        return {};
    }
    return QString::fromUtf8(plain);
}

bool PasswordVault::opens(const QByteArray& sealed) const {
    QByteArray plain;
    return unseal(sealed, plain);
}

QByteArray PasswordVault::checkValue() const {
    return seal(QString::fromLatin1(CheckText));
}

bool PasswordVault::matchesCheckValue(const QByteArray& check) const {
    QByteArray plain;
    return unseal(check, plain) && plain == CheckText;
}

} // namespace kivro
