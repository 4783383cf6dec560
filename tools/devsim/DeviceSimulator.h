#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>

namespace kivro::sim {

// How a simulated device answers the command protocol
// (request: ESC password ESC letter CR; reply: bare text, then the device closes).
enum class Behaviour {
    Normal,       // ON/OFF state machine: n on, f off, r reboot, p pulse, c cycle, q query
    Busy,         // always "BUSY", then close
    Fixed,        // always DeviceConfig::fixedReply, then close
    CrLf,         // the normal reply followed by CR LF, then close
    Silent,       // accepts, never answers, never closes
    ReplyAndHold, // the normal reply, then keeps the connection open
    Refuse,       // nothing listens on the port: connections are refused
    SlowConnect,  // the listen queue is full: a connect is never accepted and times out
    Stream,       // after the request, sends data without end and never closes
    Delayed,      // the normal reply after DeviceConfig::delayMs, then close
};

struct DeviceConfig {
    Behaviour behaviour = Behaviour::Normal;
    QByteArray password;         // the password the device expects
    QByteArray fixedReply;       // Fixed: the reply
    QByteArray initialState = "OFF";
    int cycleMs = 2000;          // how long the device answers CYCLE after c (or r while on)
    int pulseMs = 2000;          // how long a pulse lasts before the state flips back
    int delayMs = 0;             // Delayed: time before the reply
};

// One request as received: every byte, exactly.
struct Request {
    quint16 port = 0;
    QByteArray bytes;
    qint64 atMs = 0; // milliseconds since the simulator was created
};

// Plays any number of Kivro devices on 127.0.0.1, each on its own TCP port.
class DeviceSimulator : public QObject {
    Q_OBJECT
public:
    explicit DeviceSimulator(QObject* parent = nullptr);
    ~DeviceSimulator() override;

    // Starts one device; port 0 picks a free port. Returns the port, 0 when it could not listen.
    quint16 addDevice(const DeviceConfig& config, quint16 port = 0);
    // The same on another loopback address (127.0.0.0/8 or ::1); any other address is refused (0).
    // Ports stay unique within one simulator, whatever the address.
    quint16 addDevice(const DeviceConfig& config, quint16 port, const QHostAddress& address);

    QList<Request> requests() const;
    QList<Request> requestsFor(quint16 port) const;
    void clearRequests();
    QByteArray state(quint16 port) const;   // "ON", "OFF" or "CYCLE" for Normal devices
    int connectionCount(quint16 port) const; // connections accepted so far
    int openConnections(quint16 port) const;
    // Bytes the device has queued for sending that the kernel has not taken yet (Stream stays small here).
    qint64 bytesWaiting(quint16 port) const;

signals:
    void requestReceived(quint16 port, const QByteArray& bytes);

private:
    struct Private;
    Private* d;
};

// The UDP side of a device: answers the factory-reset datagram (ESC "FACT" ESC) with a configurable
// reply after a configurable delay, sent back to the datagram's sender address and port.
class ResetResponder : public QObject {
    Q_OBJECT
public:
    explicit ResetResponder(QObject* parent = nullptr);
    ~ResetResponder() override;

    // false when the address and port cannot be bound.
    bool bind(const QHostAddress& address, quint16 port);
    quint16 port() const;
    void setReply(const QByteArray& reply, int delayMs = 0); // empty reply: stay silent
    QList<QByteArray> datagrams() const;                      // every datagram received, exactly

signals:
    void datagramReceived(const QByteArray& bytes);

private:
    struct Private;
    Private* d;
};

} // namespace kivro::sim
