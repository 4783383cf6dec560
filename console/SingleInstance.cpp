#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kivro {

namespace {

const QByteArray RaiseRequest = QByteArrayLiteral("raise\n");
const QByteArray RaiseDone = QByteArrayLiteral("raised\n");
// Earlier consoles' lock. With KIVRO_HOME it is also the settings file's lock, which a program holds only
// for the moment of a write: held for longer than this, it is a console's.
const QString OlderLockName = QStringLiteral("KivroCC.lock");
constexpr int SettingsWriteMs = 1500;
// A socket's name holds at most this many bytes.
constexpr qsizetype MaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// A folder where only this user can make a file: nobody else can take the socket's name there first.
bool privateFolder(const QString& path) {
    if (path.isEmpty())
        return false;
    struct stat info = {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The login's runtime folder (XDG_RUNTIME_DIR, the user's own), else the data folder itself, else a
// folder of the user's own in the temporary folder, made for it. Empty when none is private.
QString socketPath(const QString& folder) {
    const QByteArray hash = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex();
    const QString name = QStringLiteral("KivroCC-") + QString::fromLatin1(hash.left(24));
    const auto fits = [](const QString& path) { return QFile::encodeName(path).size() <= MaxSocketPath; };
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (privateFolder(runtime) && fits(runtime + QLatin1Char('/') + name))
        return runtime + QLatin1Char('/') + name;
    const QString beside = folder + QStringLiteral("/KivroCC.socket");
    if (privateFolder(folder) && fits(beside))
        return beside;
    const QString own = QDir::tempPath() + QStringLiteral("/kivro-%1").arg(::geteuid());
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    if (privateFolder(own) && fits(own + QLatin1Char('/') + name))
        return own + QLatin1Char('/') + name;
    return {};
}

// The user at the other end of a local socket; -1 when it cannot be told.
qint64 peerUser(qintptr descriptor) {
    ucred credentials = {};
    socklen_t size = sizeof credentials;
    if (descriptor < 0 || ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return -1;
    return credentials.uid;
}

bool sameUser(qintptr descriptor) {
    return peerUser(descriptor) == qint64(::geteuid());
}

QString folderOf(const DataFolder& folder) {
    folder.ensureExists();
    const QFileInfo database(folder.databasePath());
    const QString canonical = QFileInfo(database.absolutePath()).canonicalFilePath();
    return canonical.isEmpty() ? database.absolutePath() : canonical;
}

} // namespace

SingleInstance::SingleInstance(const DataFolder& folder, QObject* parent)
    : QObject(parent), m_folder(folderOf(folder)), m_lock(lockPath(folder)),
      m_serverName(socketPath(m_folder)) {
    // Only a lock whose process has gone is stale: a console may run for months.
    m_lock.setStaleLockTime(0);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::answer);
}

QString SingleInstance::lockPath(const DataFolder& folder) {
    // Not KivroCC.lock: that is the settings file's own lock when the settings live beside the database,
    // and a console that held it for its whole run could never write a setting.
    return folderOf(folder) + QStringLiteral("/KivroCC.console.lock");
}

bool SingleInstance::claim() {
    if (!m_lock.tryLock(0)) {
        if (m_lock.error() == QLockFile::LockFailedError)
            return false;
        // A folder where no lock can be made (read-only, say) is the store's to report.
        qWarning("Cannot make the lock file in %s", qPrintable(m_folder));
        return true;
    }
    // An upgrade may leave the console of the earlier release running.
    if (olderConsoleRuns()) {
        m_lock.unlock();
        return false;
    }
    if (m_serverName.isEmpty()) {
        qWarning(
            "A second start cannot reach this console: no folder for its socket is private to this user");
        return true;
    }
    // We hold the lock, so a socket left behind by a crashed console is ours to replace.
    QLocalServer::removeServer(m_serverName);
    if (!m_server.listen(m_serverName))
        qWarning("A second start cannot reach this console: %s", qPrintable(m_server.errorString()));
    return true;
}

bool SingleInstance::olderConsoleRuns() const {
    QLockFile older(m_folder + QLatin1Char('/') + OlderLockName);
    // Stale only when its process has gone, as for our own lock.
    older.setStaleLockTime(0);
    if (older.tryLock(SettingsWriteMs)) {
        older.unlock();
        return false;
    }
    return older.error() == QLockFile::LockFailedError;
}

int SingleInstance::handOver() {
    // The first console may have just taken the lock and not be listening yet.
    QDeadlineTimer deadline(5000);
    bool raised = false;
    while (!raised && !deadline.hasExpired() && !m_serverName.isEmpty()) {
        QLocalSocket socket;
        socket.connectToServer(m_serverName);
        if (socket.waitForConnected(500)) {
            // Only a console of this user is asked.
            if (!sameUser(socket.socketDescriptor()))
                break;
            socket.write(RaiseRequest);
            socket.flush();
            while (!socket.canReadLine() && socket.waitForReadyRead(int(deadline.remainingTime())))
                ;
            raised = socket.readLine() == RaiseDone;
            break;
        }
        QThread::msleep(100);
    }
    const QString line =
        raised ? QStringLiteral("KivroControlCenter is already running on the data folder %1; its window "
                                "was brought to the front.")
               : QStringLiteral("KivroControlCenter is already running on the data folder %1, but it did "
                                "not answer.");
    std::fprintf(stderr, "%s\n", qPrintable(line.arg(QDir::toNativeSeparators(m_folder))));
    return raised ? 0 : 1;
}

void SingleInstance::setWindow(QWidget* window) {
    m_window = window;
    if (m_raisePending)
        raiseWindow();
}

void SingleInstance::answer() {
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Another user's program is not answered, whatever it asks.
        if (!sameUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine())
                return;
            if (socket->readLine() == RaiseRequest) {
                m_raisePending = true;
                if (m_window)
                    raiseWindow();
                socket->write(RaiseDone);
            }
            socket->disconnectFromServer();
        });
    }
}

void SingleInstance::raiseWindow() {
    m_raisePending = false;
    m_window->setWindowState((m_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

} // namespace kivro
