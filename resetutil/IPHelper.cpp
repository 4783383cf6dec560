#include "IPHelper.h"

#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QStringList>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivro::rst {

namespace {

// A piece as the old integer conversion took it: an optional sign, then decimal digits, within 32 bits.
std::optional<int> pieceToInt(const QString& piece) {
    qsizetype i = 0;
    if (piece.startsWith(u'+') || piece.startsWith(u'-'))
        i = 1;
    if (i == piece.size())
        return std::nullopt;
    for (qsizetype k = i; k < piece.size(); ++k) {
        if (!piece.at(k).isDigit() || piece.at(k).unicode() > '9')
            return std::nullopt;
    }
    bool ok = false;
    const int value = piece.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

constexpr quint8 kEchoRequest = 8;
constexpr quint8 kEchoReply = 0;
constexpr int kIcmpHeader = 8;

quint16 readBig16(const QByteArray& bytes, int at) {
    return quint16((quint8(bytes.at(at)) << 8) | quint8(bytes.at(at + 1)));
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString privilegeText() {
    return QStringLiteral("Echo requests cannot be sent: this program is not allowed to open an ICMP socket. "
                          "Run it as root, or grant it the capability cap_net_raw (see the README).");
}

} // namespace

quint32 IPTextToAddress(const QString& text) {
    QString rest = text;
    quint32 result = 0;
    for (int round = 0; round < 4; ++round) {
        const qsizetype dot = rest.indexOf(u'.');
        const QString piece = dot < 0 ? rest : rest.left(dot);
        rest = dot < 0 ? QString() : rest.mid(dot + 1);
        const std::optional<int> number = pieceToInt(piece);
        if (!number)
            return 0;
        result = (quint32(*number) << 24) | (result >> 8);
    }
    return result;
}

bool addressCheckPasses(const QString& text) {
    return (IPTextToAddress(text) & 0xFFFFu) != 0;
}

std::optional<quint32> parseDottedAddress(const QString& text) {
    const QStringList pieces = text.split(u'.');
    if (pieces.size() != 4)
        return std::nullopt;
    quint32 address = 0;
    for (const QString& piece : pieces) {
        if (piece.isEmpty() || piece.size() > 3)
            return std::nullopt;
        for (const QChar c : piece) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
        }
        const uint value = piece.toUInt();
        if (value > 255)
            return std::nullopt;
        address = (address << 8) | value;
    }
    return address;
}

QString dottedText(quint32 address) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

IcmpEcho::IcmpEcho(QObject* parent) : EchoFacility(parent) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { finish(0); });
    m_identifier = quint16(QRandomGenerator::global()->bounded(1, 0x10000));
}

IcmpEcho::~IcmpEcho() {
    closeSocket();
}

QByteArray IcmpEcho::buildRequest(quint16 identifier, quint16 sequence, int dataSize) {
    QByteArray packet(kIcmpHeader + dataSize, '\0');
    packet[0] = char(kEchoRequest);
    packet[4] = char(identifier >> 8);
    packet[5] = char(identifier & 0xFF);
    packet[6] = char(sequence >> 8);
    packet[7] = char(sequence & 0xFF);
    for (int i = 0; i < dataSize; ++i)
        packet[kIcmpHeader + i] = char(i & 0xFF);
    const quint16 sum = checksum(packet);
    packet[2] = char(sum >> 8);
    packet[3] = char(sum & 0xFF);
    return packet;
}

quint16 IcmpEcho::checksum(const QByteArray& bytes) {
    quint32 sum = 0;
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        sum += readBig16(bytes, int(i));
    if (bytes.size() % 2)
        sum += quint32(quint8(bytes.back())) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(~sum & 0xFFFF);
}

int IcmpEcho::openSocket(Kind* kind) {
    // The ping socket needs no privilege when the group is in net.ipv4.ping_group_range.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        *kind = Kind::Datagram;
        return fd;
    }
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        *kind = Kind::Raw;
        // Only echo replies: a raw socket would otherwise get a copy of every ICMP packet of the host.
        icmp_filter filter{};
        filter.data = ~(1u << ICMP_ECHOREPLY);
        ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    return fd;
}

QString IcmpEcho::probe() const {
    Kind kind;
    const int fd = openSocket(&kind);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    const int error = errno;
    if (error == EPERM || error == EACCES)
        return privilegeText();
    return QStringLiteral("Echo requests cannot be sent: ") + systemError(error);
}

void IcmpEcho::sendEcho() {
    closeSocket();
    m_timer.stop();
    m_waiting = true;
    ++m_generation;

    const std::optional<quint32> target = parseDottedAddress(address());
    if (!target) {
        unavailable(
            QStringLiteral("Echo requests cannot be sent to \"%1\": not an IPv4 address.").arg(address()));
        return;
    }
    m_target = *target;

    m_fd = openSocket(&m_kind);
    if (m_fd < 0) {
        const int error = errno;
        unavailable(error == EPERM || error == EACCES
                        ? privilegeText()
                        : QStringLiteral("Echo requests cannot be sent: ") + systemError(error));
        return;
    }
    const int ttlValue = ttl();
    ::setsockopt(m_fd, IPPROTO_IP, IP_TTL, &ttlValue, sizeof ttlValue);

    ++m_sequence;
    m_request = buildRequest(m_identifier, m_sequence, size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(m_target);
    if (::sendto(m_fd, m_request.constData(), size_t(m_request.size()), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) < 0) {
        const int error = errno;
        closeSocket();
        unavailable(QStringLiteral("The echo request to %1 could not be sent: %2")
                        .arg(dottedText(m_target), systemError(error)));
        return;
    }

    m_notifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &IcmpEcho::readReplies);
    m_timer.start(timeout());
}

bool IcmpEcho::isOurReply(const QByteArray& packet, quint32 from) const {
    QByteArray icmp = packet;
    if (m_kind == Kind::Raw) {
        // A raw socket hands over the IP header too, and a copy of every ICMP packet of this host.
        if (icmp.isEmpty())
            return false;
        const int headerLength = (quint8(icmp.at(0)) & 0x0F) * 4;
        if (headerLength < 20 || icmp.size() < headerLength)
            return false;
        icmp = icmp.mid(headerLength);
    }
    if (icmp.size() != m_request.size() || from != m_target)
        return false;
    if (quint8(icmp.at(0)) != kEchoReply || icmp.at(1) != 0)
        return false;
    // The kernel puts its own identifier into ping socket requests and only hands back their replies.
    if (m_kind == Kind::Raw && readBig16(icmp, 4) != m_identifier)
        return false;
    if (readBig16(icmp, 6) != m_sequence)
        return false;
    return icmp.mid(kIcmpHeader) == m_request.mid(kIcmpHeader);
}

void IcmpEcho::readReplies() {
    char buffer[2048];
    while (m_fd >= 0) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            return; // drained (EAGAIN) or an error report we do not act on; the timer still ends the wait
        if (m_waiting && isOurReply(QByteArray(buffer, int(n)), ntohl(from.sin_addr.s_addr))) {
            finish(1);
            return;
        }
    }
}

void IcmpEcho::finish(int replies) {
    m_timer.stop();
    closeSocket();
    if (!m_waiting)
        return;
    m_waiting = false;
    emit echoReply(replies);
}

void IcmpEcho::unavailable(const QString& why) {
    // Delivered from the event loop, like every other outcome, so callers never see it inside sendEcho().
    const quint32 generation = m_generation;
    QTimer::singleShot(0, this, [this, why, generation] {
        if (!m_waiting || generation != m_generation)
            return;
        m_waiting = false;
        emit echoUnavailable(why);
    });
}

void IcmpEcho::closeSocket() {
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace kivro::rst
