#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <cstdio>

namespace kivro {

namespace {

const QByteArray RaiseRequest = QByteArrayLiteral("raise\n");
const QByteArray RaiseDone = QByteArrayLiteral("raised\n");

QString folderOf(const DataFolder& folder) {
    folder.ensureExists();
    const QFileInfo database(folder.databasePath());
    const QString canonical = QFileInfo(database.absolutePath()).canonicalFilePath();
    return canonical.isEmpty() ? database.absolutePath() : canonical;
}

} // namespace

SingleInstance::SingleInstance(const DataFolder& folder, QObject* parent)
    : QObject(parent), m_folder(folderOf(folder)), m_lock(m_folder + QStringLiteral("/KivroCC.lock")) {
    // The socket lives in the temporary folder, where a long data folder path cannot overflow its name.
    const QByteArray hash = QCryptographicHash::hash(m_folder.toUtf8(), QCryptographicHash::Sha256).toHex();
    m_serverName = QStringLiteral("KivroCC-") + QString::fromLatin1(hash.left(24));
    // Only a lock whose process has gone is stale: a console may run for months.
    m_lock.setStaleLockTime(0);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::answer);
}

bool SingleInstance::claim() {
    if (!m_lock.tryLock(0)) {
        if (m_lock.error() == QLockFile::LockFailedError)
            return false;
        // A folder where no lock can be made (read-only, say) is the store's to report.
        qWarning("Cannot make the lock file in %s", qPrintable(m_folder));
        return true;
    }
    // We hold the lock, so a socket left behind by a crashed console is ours to replace.
    QLocalServer::removeServer(m_serverName);
    if (!m_server.listen(m_serverName))
        qWarning("A second start cannot reach this console: %s", qPrintable(m_server.errorString()));
    return true;
}

int SingleInstance::handOver() {
    // The first console may have just taken the lock and not be listening yet.
    QDeadlineTimer deadline(5000);
    bool raised = false;
    while (!raised && !deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(m_serverName);
        if (socket.waitForConnected(500)) {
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
