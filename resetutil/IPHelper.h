#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtGlobal>
#include <optional>

class QSocketNotifier;

namespace kivro::rst {

// The address text as the reset utility reads it: four pieces split at ".", each an integer, the first piece
// ending in the lowest byte. Anything that does not convert gives 0. Text after the fourth piece is ignored.
quint32 IPTextToAddress(const QString& text);

// The check both operations make before they start: the first two numbers must not both be zero modulo 256.
bool addressCheckPasses(const QString& text);

// A strict dotted IPv4 address: exactly four decimal numbers 0..255. Returns the address in host order.
// This is what may go to the network and to the neighbour table; every number is read as decimal, so
// "010" is 10 here and in every tool we hand the canonical text to.
std::optional<quint32> parseDottedAddress(const QString& text);
QString dottedText(quint32 address);

// One ICMP echo at a time to one address, never blocking: each sendEcho() ends in exactly one
// echoReply() or one echoUnavailable(), both delivered from the event loop.
class EchoFacility : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    int size() const { return 56; }      // bytes of echo data
    int timeout() const { return 4000; } // milliseconds to wait for the answer
    int ttl() const { return 64; }

    void setAddress(const QString& address) { m_address = address; }
    QString address() const { return m_address; }

    virtual void sendEcho() = 0;
    // Empty when echo requests can be sent at all; otherwise a sentence for the operator.
    virtual QString probe() const { return {}; }

signals:
    // replies: 1 when the address answered, 0 when nothing came within the timeout.
    void echoReply(int replies);
    // The request could not go out: an address the facility cannot use, missing privileges, a send error.
    void echoUnavailable(const QString& why);

private:
    QString m_address;
};

// The real one: an unprivileged ICMP socket where the kernel allows it, a raw socket otherwise.
class IcmpEcho : public EchoFacility {
    Q_OBJECT
public:
    explicit IcmpEcho(QObject* parent = nullptr);
    ~IcmpEcho() override;

    void sendEcho() override;
    QString probe() const override;

    // The request as it goes out: type 8, code 0, checksum, identifier, sequence, then size() data bytes.
    static QByteArray buildRequest(quint16 identifier, quint16 sequence, int dataSize);
    static quint16 checksum(const QByteArray& bytes);

    enum class Kind { Datagram, Raw };
    Kind lastSocketKind() const { return m_kind; } // the kind of socket the last request went out on

private:
    // Opens a socket of either kind; -1 with errno set when neither is allowed.
    static int openSocket(Kind* kind);
    void readReplies();
    void finish(int replies);
    void unavailable(const QString& why);
    void closeSocket();
    bool isOurReply(const QByteArray& packet, quint32 from) const;

    int m_fd = -1;
    Kind m_kind = Kind::Datagram;
    QSocketNotifier* m_notifier = nullptr;
    QTimer m_timer;
    quint32 m_target = 0;
    quint16 m_identifier = 0;
    quint16 m_sequence = 0;
    quint32 m_generation = 0; // one per sendEcho(), so a late outcome of an earlier one is dropped
    QByteArray m_request;
    bool m_waiting = false;
};

} // namespace kivro::rst
