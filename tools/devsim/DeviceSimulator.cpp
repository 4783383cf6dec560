#include "DeviceSimulator.h"

#include <QElapsedTimer>
#include <QMap>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivro::sim {

namespace {

constexpr char Esc = 27;
constexpr char Cr = 13;
constexpr qsizetype StreamChunk = 16 * 1024;

using Recorder = std::function<void(quint16 port, const QByteArray& bytes)>;

// A listening socket nobody accepts from, with its accept queue filled by our own connections:
// the kernel then drops every further SYN, so a client's connect stays pending until it gives up.
class FullQueue {
public:
    FullQueue() = default;
    FullQueue(const FullQueue&) = delete;
    FullQueue& operator=(const FullQueue&) = delete;
    ~FullQueue() { close(); }

    quint16 open(const QHostAddress& address, quint16 port) {
        sockaddr_storage storage{};
        socklen_t length = 0;
        const int family = toSockaddr(address, port, &storage, &length);
        m_listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0)
            return 0;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            close();
            return 0;
        }
        // Connect until one connect no longer completes: that is the moment the queue is full.
        // Backlog 0 takes one connection on Linux; the limit only guards against a kernel that
        // never stops accepting into the queue.
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
                break;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
                m_fillers.append(fd);
                continue;
            }
            if (errno != EINPROGRESS) {
                ::close(fd);
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t errorLength = sizeof error;
            if (::poll(&p, 1, 200) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) == 0 && error == 0) {
                m_fillers.append(fd);
                continue;
            }
            ::close(fd); // still pending: its SYN was dropped, the queue is full
            return portOf(storage);
        }
        close();
        return 0;
    }

    void close() {
        for (int fd : std::as_const(m_fillers))
            ::close(fd);
        m_fillers.clear();
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
    }

private:
    static int toSockaddr(const QHostAddress& address, quint16 port, sockaddr_storage* storage,
                          socklen_t* length) {
        if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            const Q_IPV6ADDR raw = address.toIPv6Address();
            memcpy(&in6->sin6_addr, &raw, sizeof raw);
            *length = sizeof(sockaddr_in6);
            return AF_INET6;
        }
        auto* in4 = reinterpret_cast<sockaddr_in*>(storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        *length = sizeof(sockaddr_in);
        return AF_INET;
    }

    static quint16 portOf(const sockaddr_storage& storage) {
        if (storage.ss_family == AF_INET6)
            return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    }

    int m_listener = -1;
    QList<int> m_fillers;
};

class Device : public QObject {
public:
    Device(const DeviceConfig& config, Recorder recorder, QObject* parent)
        : QObject(parent), m_config(config), m_record(std::move(recorder)), m_state(config.initialState) {
        m_stateTimer.setSingleShot(true);
        m_stateTimer.setTimerType(Qt::PreciseTimer);
        connect(&m_stateTimer, &QTimer::timeout, this, [this] { m_state = m_stateAfter; });
    }

    ~Device() override {
        // Closing now must not record or call back into a simulator that is going away.
        const QList<QTcpSocket*> sockets = m_connections.keys();
        for (QTcpSocket* socket : sockets) {
            socket->disconnect(this);
            socket->abort();
            delete socket;
        }
    }

    // Returns the port, 0 when nothing could be set up there.
    quint16 start(const QHostAddress& address, quint16 port) {
        switch (m_config.behaviour) {
        case Behaviour::Refuse: {
            // Take a port that is free right now and leave it unused.
            QTcpServer probe;
            if (!probe.listen(address, port))
                return 0;
            m_port = probe.serverPort();
            return m_port;
        }
        case Behaviour::SlowConnect:
            m_port = m_fullQueue.open(address, port);
            return m_port;
        default:
            m_server = new QTcpServer(this);
            if (!m_server->listen(address, port))
                return 0;
            connect(m_server, &QTcpServer::newConnection, this, &Device::acceptAll);
            m_port = m_server->serverPort();
            return m_port;
        }
    }

    QByteArray state() const { return m_state; }
    int accepted() const { return m_accepted; }
    int open() const { return int(m_connections.size()); }
    qint64 waiting() const {
        qint64 total = 0;
        for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it)
            total += it.key()->bytesToWrite();
        return total;
    }

private:
    struct Connection {
        QByteArray buffer;
        bool closing = false; // we answered and close: further bytes are only recorded
        bool streaming = false;
    };

    void acceptAll() {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            ++m_accepted;
            m_connections.insert(socket, Connection{});
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] { finish(socket); });
            if (socket->bytesAvailable() > 0)
                readFrom(socket);
        }
    }

    void readFrom(QTcpSocket* socket) {
        auto it = m_connections.find(socket);
        if (it == m_connections.end())
            return;
        it->buffer += socket->readAll();
        // One connection usually carries one request; whatever follows its CR is recorded too,
        // so a client that sends more than it should is seen.
        while (!it->closing) {
            const qsizetype cr = it->buffer.indexOf(Cr);
            if (cr < 0)
                break;
            const QByteArray request = it->buffer.left(cr + 1);
            it->buffer.remove(0, cr + 1);
            m_record(m_port, request);
            respond(socket, request);
            it = m_connections.find(socket);
            if (it == m_connections.end())
                return;
        }
    }

    void finish(QTcpSocket* socket) {
        auto it = m_connections.find(socket);
        if (it == m_connections.end())
            return;
        it->buffer += socket->readAll();
        const QByteArray rest = it->buffer;
        m_connections.erase(it);
        socket->disconnect(this);
        socket->deleteLater();
        if (!rest.isEmpty())
            m_record(m_port, rest);
    }

    void replyAndClose(QTcpSocket* socket, const QByteArray& reply) {
        m_connections[socket].closing = true;
        if (!reply.isEmpty())
            socket->write(reply);
        // Out now, so the close follows at once rather than on a later turn of the event loop.
        socket->flush();
        socket->disconnectFromHost();
    }

    // The password check and the state machine; an empty result means "close without a word".
    QByteArray normalReply(const QByteArray& request) {
        if (request.size() < 3 || request.at(0) != Esc)
            return {};
        const qsizetype secondEsc = request.indexOf(Esc, 1);
        if (secondEsc < 0 || request.mid(1, secondEsc - 1) != m_config.password)
            return {};
        const QByteArray command = request.mid(secondEsc + 1, request.size() - secondEsc - 2);
        return apply(command.size() == 1 ? command.at(0) : '\0');
    }

    QByteArray apply(char letter) {
        switch (letter) {
        case 'n':
            setState("ON");
            break;
        case 'f':
            setState("OFF");
            break;
        case 'c':
            setStateFor("CYCLE", m_config.cycleMs, "ON");
            break;
        case 'r':
            // A reboot only cycles a device that is on (or already cycling); an off device just starts.
            if (m_state == "OFF")
                setState("ON");
            else
                setStateFor("CYCLE", m_config.cycleMs, "ON");
            break;
        case 'p':
            if (m_state != "CYCLE") {
                const QByteArray before = m_state;
                setStateFor(before == "ON" ? "OFF" : "ON", m_config.pulseMs, before);
            }
            break;
        default: // q and anything unknown: report only
            break;
        }
        return m_state;
    }

    void setState(const QByteArray& state) {
        m_stateTimer.stop();
        m_state = state;
    }

    void setStateFor(const QByteArray& state, int ms, const QByteArray& after) {
        m_state = state;
        m_stateAfter = after;
        m_stateTimer.start(qMax(0, ms));
    }

    void respond(QTcpSocket* socket, const QByteArray& request) {
        switch (m_config.behaviour) {
        case Behaviour::Normal:
            replyAndClose(socket, normalReply(request));
            break;
        case Behaviour::Busy:
            replyAndClose(socket, "BUSY");
            break;
        case Behaviour::Fixed:
            replyAndClose(socket, m_config.fixedReply);
            break;
        case Behaviour::CrLf: {
            const QByteArray reply = normalReply(request);
            replyAndClose(socket, reply.isEmpty() ? reply : reply + "\r\n");
            break;
        }
        case Behaviour::Silent:
            break;
        case Behaviour::ReplyAndHold: {
            const QByteArray reply = normalReply(request);
            if (reply.isEmpty())
                replyAndClose(socket, reply);
            else
                socket->write(reply);
            break;
        }
        case Behaviour::Stream:
            startStream(socket);
            break;
        case Behaviour::Delayed: {
            // The device acts at once and is slow to say so.
            const QByteArray reply = normalReply(request);
            m_connections[socket].closing = true;
            QTimer::singleShot(qMax(0, m_config.delayMs), Qt::PreciseTimer, socket, [socket, reply] {
                if (!reply.isEmpty())
                    socket->write(reply);
                socket->disconnectFromHost();
            });
            break;
        }
        case Behaviour::Refuse:
        case Behaviour::SlowConnect:
            break;
        }
    }

    void startStream(QTcpSocket* socket) {
        Connection& connection = m_connections[socket];
        if (connection.streaming)
            return;
        connection.streaming = true;
        if (m_streamChunk.isEmpty()) {
            const QByteArray unit = m_state.isEmpty() ? QByteArray("ON") : m_state;
            while (m_streamChunk.size() < StreamChunk)
                m_streamChunk += unit;
            m_streamChunk.truncate(StreamChunk);
        }
        // Refill only once everything handed over has gone to the kernel, so a client that stops
        // reading leaves at most one chunk waiting here.
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            if (socket->bytesToWrite() == 0)
                socket->write(m_streamChunk);
        });
        socket->write(m_streamChunk);
    }

    DeviceConfig m_config;
    Recorder m_record;
    QByteArray m_state;
    QByteArray m_stateAfter;
    QTimer m_stateTimer;
    QTcpServer* m_server = nullptr;
    FullQueue m_fullQueue;
    QHash<QTcpSocket*, Connection> m_connections;
    QByteArray m_streamChunk;
    quint16 m_port = 0;
    int m_accepted = 0;
};

} // namespace

struct DeviceSimulator::Private {
    QElapsedTimer clock;
    QMap<quint16, Device*> devices;
    QList<Request> requests;
};

DeviceSimulator::DeviceSimulator(QObject* parent) : QObject(parent), d(new Private) {
    d->clock.start();
}

DeviceSimulator::~DeviceSimulator() {
    qDeleteAll(d->devices);
    delete d;
}

quint16 DeviceSimulator::addDevice(const DeviceConfig& config, quint16 port) {
    return addDevice(config, port, QHostAddress(QHostAddress::LocalHost));
}

quint16 DeviceSimulator::addDevice(const DeviceConfig& config, quint16 port, const QHostAddress& address) {
    if (!address.isLoopback() || (port != 0 && d->devices.contains(port)))
        return 0;
    const Recorder record = [this](quint16 devicePort, const QByteArray& bytes) {
        d->requests.append(Request{devicePort, bytes, d->clock.elapsed()});
        emit requestReceived(devicePort, bytes);
    };
    // A free port the kernel hands out may be one a Refuse device keeps unused; ask again then.
    QList<Device*> clashes;
    quint16 result = 0;
    for (int attempt = 0; attempt < 32 && result == 0; ++attempt) {
        auto* device = new Device(config, record, this);
        const quint16 got = device->start(address, port);
        if (got == 0) {
            delete device;
            break;
        }
        if (d->devices.contains(got)) {
            clashes.append(device);
            continue;
        }
        d->devices.insert(got, device);
        result = got;
    }
    qDeleteAll(clashes);
    return result;
}

QList<Request> DeviceSimulator::requests() const {
    return d->requests;
}

QList<Request> DeviceSimulator::requestsFor(quint16 port) const {
    QList<Request> result;
    for (const Request& request : std::as_const(d->requests))
        if (request.port == port)
            result.append(request);
    return result;
}

void DeviceSimulator::clearRequests() {
    d->requests.clear();
}

QByteArray DeviceSimulator::state(quint16 port) const {
    const Device* device = d->devices.value(port);
    return device ? device->state() : QByteArray();
}

int DeviceSimulator::connectionCount(quint16 port) const {
    const Device* device = d->devices.value(port);
    return device ? device->accepted() : 0;
}

int DeviceSimulator::openConnections(quint16 port) const {
    const Device* device = d->devices.value(port);
    return device ? device->open() : 0;
}

qint64 DeviceSimulator::bytesWaiting(quint16 port) const {
    const Device* device = d->devices.value(port);
    return device ? device->waiting() : 0;
}

struct ResetResponder::Private {
    QUdpSocket socket;
    QByteArray reply;
    int delayMs = 0;
    QList<QByteArray> datagrams;
};

ResetResponder::ResetResponder(QObject* parent) : QObject(parent), d(new Private) {
    connect(&d->socket, &QUdpSocket::readyRead, this, [this] {
        while (d->socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = d->socket.receiveDatagram();
            const QByteArray bytes = datagram.data();
            d->datagrams.append(bytes);
            emit datagramReceived(bytes);
            if (d->reply.isEmpty())
                continue;
            const QHostAddress sender = datagram.senderAddress();
            const quint16 senderPort = quint16(datagram.senderPort());
            const QByteArray reply = d->reply;
            QTimer::singleShot(d->delayMs, Qt::PreciseTimer, this, [this, sender, senderPort, reply] {
                d->socket.writeDatagram(reply, sender, senderPort);
            });
        }
    });
}

ResetResponder::~ResetResponder() {
    delete d;
}

bool ResetResponder::bind(const QHostAddress& address, quint16 port) {
    d->socket.close();
    // Shared so that it can sit on one loopback address next to a program bound to 0.0.0.0 on the same port.
    return d->socket.bind(address, port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
}

quint16 ResetResponder::port() const {
    return d->socket.localPort();
}

void ResetResponder::setReply(const QByteArray& reply, int delayMs) {
    d->reply = reply;
    d->delayMs = qMax(0, delayMs);
}

QList<QByteArray> ResetResponder::datagrams() const {
    return d->datagrams;
}

} // namespace kivro::sim
