#pragma once

#include "store/Database.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QString>
#include <QTemporaryDir>
#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace kivro::test {

// A small file system of the test's own, for faults that permission bits cannot make when the tests run
// as root: a disk that fills up and a file system mounted read-only. Mounting needs root (or the
// capability); without it, available() is false and reason() says why, for the test to skip.
class SmallDisk {
public:
    explicit SmallDisk(int kilobytes = 2048) {
        if (!m_mountPoint.isValid()) {
            m_reason = QStringLiteral("no temporary folder for the mount");
            return;
        }
        m_options = QStringLiteral("size=%1k,mode=0755").arg(kilobytes).toLatin1();
        if (::mount("tmpfs", QFile::encodeName(m_mountPoint.path()).constData(), "tmpfs",
                    MS_NOSUID | MS_NODEV, m_options.constData()) != 0) {
            m_reason = QStringLiteral("cannot mount a small file system here (%1): run the tests as root")
                           .arg(QString::fromLocal8Bit(strerror(errno)));
            return;
        }
        m_mounted = true;
        // Other users (a test that runs a program as nobody) may pass through the temporary folder.
        QFile::setPermissions(m_mountPoint.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                                       QFile::ExeGroup);
    }
    ~SmallDisk() {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_mountPoint.path()).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool available() const { return m_mounted; }
    const QString& reason() const { return m_reason; }
    QString path() const { return m_mountPoint.path(); }
    QString file(const QString& name) const { return QDir(path()).filePath(name); }

    // Writes one file until no byte more fits; true when the disk is then full.
    bool fill() {
        QFile ballast(file(QStringLiteral("ballast")));
        if (!ballast.open(QIODevice::WriteOnly | QIODevice::Append))
            return false;
        const QByteArray block(4096, '\0');
        while (ballast.write(block) == block.size() && ballast.flush()) {
        }
        // The last partial block too, a byte at a time.
        while (ballast.write("\0", 1) == 1 && ballast.flush()) {
        }
        ballast.close();
        return QStorageInfo(path()).bytesAvailable() == 0;
    }
    void makeRoom() { QFile::remove(file(QStringLiteral("ballast"))); }

    bool setReadOnly(bool readOnly) {
        return ::mount(nullptr, QFile::encodeName(path()).constData(), nullptr,
                       MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0),
                       m_options.constData()) == 0;
    }

private:
    QTemporaryDir m_mountPoint;
    QByteArray m_options;
    bool m_mounted = false;
    QString m_reason;
};

// Makes every write of a timer's pending command fail as a full disk does (on either store, for every
// process on it), or lets them through again. False when the store refused the change.
inline bool failPendingWrites(Database& db, bool fail) {
    const bool server = db.connection().driverName() == QLatin1String("QPSQL");
    QStringList statements;
    if (fail && server)
        statements << QStringLiteral(
                          "CREATE FUNCTION kivro_test_full() RETURNS trigger LANGUAGE plpgsql AS "
                          "$$BEGIN RAISE EXCEPTION 'could not extend file: No space left on device'; "
                          "END$$")
                   << QStringLiteral(
                          "CREATE TRIGGER kivro_test_full BEFORE INSERT ON \"Pending\" FOR EACH ROW "
                          "EXECUTE FUNCTION kivro_test_full()");
    else if (fail)
        statements << QStringLiteral("CREATE TRIGGER kivro_test_full BEFORE INSERT ON \"Pending\" BEGIN "
                                     "SELECT RAISE(ABORT, 'database or disk is full'); END");
    else if (server)
        statements << QStringLiteral("DROP TRIGGER kivro_test_full ON \"Pending\"")
                   << QStringLiteral("DROP FUNCTION kivro_test_full()");
    else
        statements << QStringLiteral("DROP TRIGGER kivro_test_full");
    QSqlQuery query(db.connection());
    for (const QString& statement : std::as_const(statements)) {
        if (!query.exec(statement))
            return false;
    }
    return true;
}

// The user another account's programs run as, when the tests run as root: permission bits do not stop
// root, so a permission fault is tried as this user.
constexpr uid_t OtherUser = 65534;

} // namespace kivro::test
