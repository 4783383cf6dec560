// The device simulator, seen the way the console sees it: through real sockets on loopback.

#include "DeviceSimulator.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <csignal>

#include <memory>
#include <vector>

using namespace kivro::sim;

namespace {

QByteArray request(const QByteArray& password, char letter) {
    return QByteArray("\x1b") + password + '\x1b' + letter + '\r';
}

// A console-side connection that collects everything the device sends.
class Client {
public:
    explicit Client(quint16 port, const QHostAddress& address = QHostAddress(QHostAddress::LocalHost)) {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { reply += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] {
            reply += socket.readAll();
            closed = true;
        });
        QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket,
                         [this](QAbstractSocket::SocketError error) { errors.append(error); });
        socket.connectToHost(address, port);
    }
    ~Client() { QObject::disconnect(&socket, nullptr, nullptr, nullptr); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return socket.state() == QAbstractSocket::ConnectedState; }

    QTcpSocket socket;
    QByteArray reply;
    bool closed = false; // the connection went away (normally: the device closed it)
    QList<QAbstractSocket::SocketError> errors;
};

// How long to watch a connection that is meant to stay quiet or open.
constexpr int QuietMs = 400;

} // namespace

class TestDevSim : public QObject {
    Q_OBJECT

private slots:
    void behaviours_data();
    void behaviours();
    void stateMachine_data();
    void stateMachine();
    void wrongPassword_data();
    void wrongPassword();
    void recording_data();
    void recording();
    void addresses_data();
    void addresses();
    void slowConnectNeverConnects();
    void streamKeepsSending();
    void streamDoesNotPileUpForAStalledReader();
    void resetResponder_data();
    void resetResponder();
    void resetResponderNextToWildcardBind_data();
    void resetResponderNextToWildcardBind();
    void program();
    void programArguments_data();
    void programArguments();
    void programDelay();
    void fleet();
};

enum class Outcome { Closes, StaysOpen, Refused };
Q_DECLARE_METATYPE(Outcome)

void TestDevSim::behaviours_data() {
    QTest::addColumn<int>("behaviour");
    QTest::addColumn<QByteArray>("fixedReply");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<Outcome>("outcome");

    const auto row = [](const char* name, Behaviour b, const QByteArray& sent, const QByteArray& expected,
                        Outcome outcome, const QByteArray& fixed = {}, int delayMs = 0) {
        QTest::newRow(name) << int(b) << fixed << delayMs << sent << expected << outcome;
    };
    // Every device below expects the password "pw" and starts OFF.
    row("normal on", Behaviour::Normal, request("pw", 'n'), "ON", Outcome::Closes);
    row("normal query", Behaviour::Normal, request("pw", 'q'), "OFF", Outcome::Closes);
    row("normal wrong password", Behaviour::Normal, request("px", 'n'), "", Outcome::Closes);
    row("busy", Behaviour::Busy, request("pw", 'n'), "BUSY", Outcome::Closes);
    row("busy ignores the password", Behaviour::Busy, request("nope", 'n'), "BUSY", Outcome::Closes);
    row("fixed binary", Behaviour::Fixed, request("pw", 'q'), QByteArray("\x1bOK\0!", 5), Outcome::Closes,
        QByteArray("\x1bOK\0!", 5));
    row("fixed empty", Behaviour::Fixed, request("pw", 'q'), "", Outcome::Closes, "");
    row("crlf", Behaviour::CrLf, request("pw", 'n'), "ON\r\n", Outcome::Closes);
    row("crlf wrong password", Behaviour::CrLf, request("", 'n'), "", Outcome::Closes);
    row("silent", Behaviour::Silent, request("pw", 'n'), "", Outcome::StaysOpen);
    row("hold", Behaviour::ReplyAndHold, request("pw", 'n'), "ON", Outcome::StaysOpen);
    row("hold wrong password", Behaviour::ReplyAndHold, request("p", 'n'), "", Outcome::Closes);
    row("delayed", Behaviour::Delayed, request("pw", 'n'), "ON", Outcome::Closes, {}, 600);
    row("delayed wrong password", Behaviour::Delayed, request("pW", 'n'), "", Outcome::Closes, {}, 300);
    row("refuse", Behaviour::Refuse, request("pw", 'n'), "", Outcome::Refused);
}

void TestDevSim::behaviours() {
    QFETCH(int, behaviour);
    QFETCH(QByteArray, fixedReply);
    QFETCH(int, delayMs);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, expected);
    QFETCH(Outcome, outcome);

    DeviceSimulator sim;
    DeviceConfig config;
    config.behaviour = Behaviour(behaviour);
    config.password = "pw";
    config.fixedReply = fixedReply;
    config.delayMs = delayMs;
    const quint16 port = sim.addDevice(config);
    QVERIFY(port != 0);

    Client client(port);
    if (outcome == Outcome::Refused) {
        QTRY_VERIFY(!client.errors.isEmpty());
        QCOMPARE(client.errors.first(), QAbstractSocket::ConnectionRefusedError);
        QCOMPARE(sim.connectionCount(port), 0);
        return;
    }
    QTRY_VERIFY(client.connected());
    QElapsedTimer sinceRequest;
    sinceRequest.start();
    client.socket.write(sent);

    if (outcome == Outcome::Closes) {
        QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
        QCOMPARE(client.reply, expected);
        if (delayMs > 0) // the reply may come late on a busy machine, never early
            QVERIFY2(sinceRequest.elapsed() >= delayMs - 5,
                     qPrintable(QString::number(sinceRequest.elapsed())));
    } else {
        QTRY_COMPARE(client.reply, expected);
        QTest::qWait(QuietMs);
        QVERIFY(!client.closed);
        QCOMPARE(client.reply, expected);
        QCOMPARE(sim.openConnections(port), 1);
        client.socket.disconnectFromHost();
    }
    QTRY_COMPARE(sim.openConnections(port), 0);
    QCOMPARE(sim.connectionCount(port), 1);
    QCOMPARE(sim.requestsFor(port).size(), 1);
    QCOMPARE(sim.requestsFor(port).first().bytes, sent);
}

// Steps: "n>ON" sends n and expects ON; "=ON" waits until the device is ON; "~500" waits 500 ms.
void TestDevSim::stateMachine_data() {
    QTest::addColumn<QByteArray>("initial");
    QTest::addColumn<int>("timeMs"); // cycle and pulse length
    QTest::addColumn<QStringList>("steps");

    QTest::newRow("on off query") << QByteArray("OFF") << 800
                                  << QStringList{"q>OFF", "n>ON", "q>ON", "f>OFF", "q>OFF"};
    QTest::newRow("cycle from off") << QByteArray("OFF") << 800 << QStringList{"c>CYCLE", "=ON", "q>ON"};
    QTest::newRow("reboot while on cycles")
        << QByteArray("ON") << 800 << QStringList{"r>CYCLE", "=ON", "q>ON"};
    QTest::newRow("reboot while off turns on")
        << QByteArray("OFF") << 800 << QStringList{"r>ON", "~1600", "q>ON"};
    QTest::newRow("pulse from off") << QByteArray("OFF") << 800 << QStringList{"p>ON", "=OFF", "q>OFF"};
    QTest::newRow("pulse from on") << QByteArray("ON") << 800 << QStringList{"p>OFF", "=ON", "q>ON"};
    QTest::newRow("off ends a cycle")
        << QByteArray("OFF") << 800 << QStringList{"c>CYCLE", "f>OFF", "~1600", "q>OFF"};
    QTest::newRow("on ends a pulse") << QByteArray("ON") << 800
                                     << QStringList{"p>OFF", "n>ON", "~1600", "q>ON"};
    QTest::newRow("query during a cycle")
        << QByteArray("ON") << 5000 << QStringList{"c>CYCLE", "q>CYCLE", "p>CYCLE"};
    QTest::newRow("unknown letters report")
        << QByteArray("ON") << 800 << QStringList{"x>ON", "N>ON", "f>OFF", "Q>OFF"};
}

void TestDevSim::stateMachine() {
    QFETCH(QByteArray, initial);
    QFETCH(int, timeMs);
    QFETCH(QStringList, steps);

    DeviceSimulator sim;
    DeviceConfig config;
    config.password = "secret";
    config.initialState = initial;
    config.cycleMs = timeMs;
    config.pulseMs = timeMs;
    const quint16 port = sim.addDevice(config);
    QVERIFY(port != 0);

    for (const QString& step : std::as_const(steps)) {
        if (step.startsWith(u'=')) {
            QTRY_COMPARE_WITH_TIMEOUT(sim.state(port), step.mid(1).toLatin1(), 10000);
        } else if (step.startsWith(u'~')) {
            QTest::qWait(step.mid(1).toInt());
        } else {
            Client client(port);
            QTRY_VERIFY(client.connected());
            client.socket.write(request("secret", step.at(0).toLatin1()));
            QTRY_VERIFY(client.closed);
            QVERIFY2(client.reply == step.mid(2).toLatin1(), qPrintable(step + " got " + client.reply));
        }
    }
}

void TestDevSim::wrongPassword_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("wrong") << QByteArray("secret") << request("secreT", 'n');
    QTest::newRow("prefix") << QByteArray("secret") << request("secre", 'n');
    QTest::newRow("longer") << QByteArray("secret") << request("secret1", 'n');
    QTest::newRow("none given") << QByteArray("secret") << request("", 'n');
    QTest::newRow("given, none expected") << QByteArray() << request("x", 'n');
    QTest::newRow("no leading ESC") << QByteArray("secret") << QByteArray("secret\x1bn\r");
    QTest::newRow("no second ESC") << QByteArray("secret") << QByteArray("\x1bsecretn\r");
    QTest::newRow("bare CR") << QByteArray() << QByteArray("\r");
}

void TestDevSim::wrongPassword() {
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, sent);

    DeviceSimulator sim;
    DeviceConfig config;
    config.password = password;
    const quint16 port = sim.addDevice(config);
    QVERIFY(port != 0);

    Client client(port);
    QTRY_VERIFY(client.connected());
    client.socket.write(sent);
    QTRY_VERIFY(client.closed);
    QCOMPARE(client.reply, QByteArray());
    QCOMPARE(sim.state(port), QByteArray("OFF")); // the n did nothing
    QCOMPARE(sim.requestsFor(port).size(), 1);
    QCOMPARE(sim.requestsFor(port).first().bytes, sent);
}

void TestDevSim::recording_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QList<QByteArray>>("writes"); // written one after another, with pauses
    QTest::addColumn<bool>("clientCloses");        // the client closes after writing
    QTest::addColumn<QList<QByteArray>>("recorded");

    const QByteArray query = request("pw", 'q');
    QTest::newRow("one request") << QByteArray("pw") << QList<QByteArray>{query} << false
                                 << QList<QByteArray>{query};
    QTest::newRow("in pieces") << QByteArray("pw") << QList<QByteArray>{"\x1b", "p", "w\x1b", "q", "\r"}
                               << false << QList<QByteArray>{query};
    const QByteArray binary("\x00\xff\x7f", 3);
    QTest::newRow("binary password") << binary << QList<QByteArray>{request(binary, 'n')} << false
                                     << QList<QByteArray>{request(binary, 'n')};
    QTest::newRow("bytes after the CR")
        << QByteArray("pw") << QList<QByteArray>{query + QByteArray("\n\0x", 3)} << false
        << QList<QByteArray>{query, QByteArray("\n\0x", 3)};
    QTest::newRow("closed before the CR")
        << QByteArray("pw") << QList<QByteArray>{"\x1bpw\x1bq"} << true << QList<QByteArray>{"\x1bpw\x1bq"};
}

void TestDevSim::recording() {
    QFETCH(QByteArray, password);
    QFETCH(QList<QByteArray>, writes);
    QFETCH(bool, clientCloses);
    QFETCH(QList<QByteArray>, recorded);

    DeviceSimulator sim;
    DeviceConfig config;
    config.password = password;
    const quint16 other = sim.addDevice(config);
    const quint16 port = sim.addDevice(config);
    QVERIFY(other != 0 && port != 0 && other != port);
    QSignalSpy spy(&sim, &DeviceSimulator::requestReceived);

    {
        Client first(other); // a request to another device comes first and must stay apart
        QTRY_VERIFY(first.connected());
        first.socket.write("\x1b?\x1bq\r");
        QTRY_VERIFY(first.closed);
    }

    Client client(port);
    QTRY_VERIFY(client.connected());
    for (const QByteArray& bytes : std::as_const(writes)) {
        client.socket.write(bytes);
        client.socket.flush();
        QTest::qWait(30);
    }
    if (clientCloses)
        client.socket.disconnectFromHost();
    QTRY_COMPARE(sim.requestsFor(port).size(), recorded.size());
    QTRY_COMPARE(sim.openConnections(port), 0);

    const QList<Request> mine = sim.requestsFor(port);
    QList<QByteArray> bytes;
    qint64 lastMs = 0;
    for (const Request& r : mine) {
        QCOMPARE(r.port, port);
        QVERIFY(r.atMs >= lastMs);
        lastMs = r.atMs;
        bytes.append(r.bytes);
    }
    QCOMPARE(bytes, recorded);

    const QList<Request> all = sim.requests();
    QCOMPARE(all.size(), recorded.size() + 1);
    QCOMPARE(all.first().port, other);
    QCOMPARE(all.first().bytes, QByteArray("\x1b?\x1bq\r"));
    QCOMPARE(spy.size(), all.size());
    QCOMPARE(spy.last().at(0).value<quint16>(), port);
    QCOMPARE(spy.last().at(1).toByteArray(), recorded.last());

    sim.clearRequests();
    QVERIFY(sim.requests().isEmpty());
    QVERIFY(sim.requestsFor(port).isEmpty());
}

void TestDevSim::addresses_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("127.0.0.2") << "127.0.0.2" << true;
    QTest::newRow("127.45.6.7") << "127.45.6.7" << true;
    QTest::newRow("::1") << "::1" << true;
    QTest::newRow("any IPv4") << "0.0.0.0" << false;
    QTest::newRow("any IPv6") << "::" << false;
    QTest::newRow("outside") << "203.0.113.9" << false;
}

void TestDevSim::addresses() {
    QFETCH(QString, address);
    QFETCH(bool, accepted);

    DeviceSimulator sim;
    const QHostAddress host(address);
    for (Behaviour behaviour : {Behaviour::Normal, Behaviour::SlowConnect, Behaviour::Refuse}) {
        DeviceConfig config;
        config.behaviour = behaviour;
        const quint16 port = sim.addDevice(config, 0, host);
        QCOMPARE(port != 0, accepted);
        if (!accepted || behaviour != Behaviour::Normal)
            continue;
        QCOMPARE(sim.addDevice(config, port, host), quint16(0)); // each port once

        Client client(port, host);
        QTRY_VERIFY(client.connected());
        client.socket.write(request("", 'n'));
        QTRY_VERIFY(client.closed);
        QCOMPARE(client.reply, QByteArray("ON"));
    }
}

void TestDevSim::slowConnectNeverConnects() {
    DeviceSimulator sim;
    DeviceConfig config;
    config.behaviour = Behaviour::SlowConnect;
    const quint16 port = sim.addDevice(config);
    QVERIFY(port != 0);

    // Several clients at once: none gets through, none is refused.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<Client>(port));
    QTest::qWait(1200);
    for (const auto& client : clients) {
        QCOMPARE(client->socket.state(), QAbstractSocket::ConnectingState);
        QVERIFY(client->errors.isEmpty());
    }
    QCOMPARE(sim.connectionCount(port), 0);
}

void TestDevSim::streamKeepsSending() {
    DeviceSimulator sim;
    DeviceConfig config;
    config.behaviour = Behaviour::Stream;
    config.initialState = "ON";
    const quint16 port = sim.addDevice(config);
    QVERIFY(port != 0);

    Client client(port);
    QTRY_VERIFY(client.connected());
    QTest::qWait(200);
    QVERIFY(client.reply.isEmpty()); // nothing before the request
    client.socket.write(request("", 'q'));

    qint64 total = 0;
    QByteArray head;
    QObject::connect(&client.socket, &QTcpSocket::readyRead, &client.socket, [&] {
        if (head.size() < 64)
            head += client.reply.left(64);
        total += client.reply.size();
        client.reply.clear(); // keep the client's memory flat as well
    });
    QTRY_VERIFY_WITH_TIMEOUT(total > 4 * 1024 * 1024, 20000);
    QVERIFY(!client.closed);
    QVERIFY(head.startsWith("ONONONON"));
    QCOMPARE(sim.openConnections(port), 1);
    QCOMPARE(sim.requestsFor(port).size(), 1);

    client.socket.disconnectFromHost();
    QTRY_COMPARE(sim.openConnections(port), 0);
}

void TestDevSim::streamDoesNotPileUpForAStalledReader() {
    DeviceSimulator sim;
    DeviceConfig config;
    config.behaviour = Behaviour::Stream;
    const quint16 port = sim.addDevice(config);
    QVERIFY(port != 0);

    // The client takes in no more than 64 KiB and then stops reading; the device must wait for it
    // instead of queueing chunk after chunk in its own memory.
    QTcpSocket client;
    client.setReadBufferSize(64 * 1024);
    client.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);
    client.write(request("", 'q'));
    QTRY_VERIFY(client.bytesAvailable() >= 64 * 1024);
    QTest::qWait(1500); // time for a device that keeps queueing to pile up megabytes
    QVERIFY2(sim.bytesWaiting(port) <= 16 * 1024, qPrintable(QString::number(sim.bytesWaiting(port))));
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(sim.openConnections(port), 1);
}

void TestDevSim::resetResponder_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QList<QByteArray>>("datagrams");

    const QByteArray reset("\x1b"
                           "FACT\x1b");
    QTest::newRow("answered at once") << QByteArray("\x1bOK\x1b") << 0 << QList<QByteArray>{reset};
    QTest::newRow("zero bytes both ways")
        << QByteArray("A\0B", 3) << 0 << QList<QByteArray>{QByteArray("\0\x1b\0", 3), reset};
    QTest::newRow("answered late") << QByteArray("LATE") << 700 << QList<QByteArray>{reset};
    QTest::newRow("silent") << QByteArray() << 0 << QList<QByteArray>{reset, reset};
}

void TestDevSim::resetResponder() {
    QFETCH(QByteArray, reply);
    QFETCH(int, delayMs);
    QFETCH(QList<QByteArray>, datagrams);

    ResetResponder responder;
    QVERIFY(responder.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
    QVERIFY(responder.port() != 0);
    responder.setReply(reply, delayMs);
    QSignalSpy spy(&responder, &ResetResponder::datagramReceived);

    QUdpSocket console;
    QVERIFY(console.bind(QHostAddress::LocalHost, 0));
    QList<QNetworkDatagram> answers;
    QList<qint64> answeredAfter;
    QElapsedTimer sinceSent;
    QObject::connect(&console, &QUdpSocket::readyRead, &console, [&] {
        while (console.hasPendingDatagrams()) {
            answers.append(console.receiveDatagram());
            answeredAfter.append(sinceSent.elapsed());
        }
    });

    for (const QByteArray& datagram : std::as_const(datagrams)) {
        sinceSent.start();
        console.writeDatagram(datagram, QHostAddress(QStringLiteral("127.0.0.3")), responder.port());
        if (reply.isEmpty()) {
            const qsizetype received = responder.datagrams().size() + 1;
            QTRY_COMPARE(responder.datagrams().size(), received);
            QTest::qWait(QuietMs);
            QVERIFY(answers.isEmpty());
            continue;
        }
        const qsizetype expected = answers.size() + 1;
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), expected, 5000);
        QCOMPARE(answers.last().data(), reply);
        QCOMPARE(answers.last().senderAddress(), QHostAddress(QStringLiteral("127.0.0.3")));
        QCOMPARE(answers.last().senderPort(), int(responder.port()));
        QVERIFY2(answeredAfter.last() >= delayMs - 5, qPrintable(QString::number(answeredAfter.last())));
    }
    QCOMPARE(responder.datagrams(), datagrams);
    QCOMPARE(spy.size(), datagrams.size());
    QCOMPARE(spy.last().at(0).toByteArray(), datagrams.last());
}

// The reset utility binds 0.0.0.0 on the device port; the responder must still get its own loopback
// address on that port, and its answer must reach the utility. Linux only allows that when both sides
// share the address: a utility bound the Qt default way keeps the port to itself.
void TestDevSim::resetResponderNextToWildcardBind_data() {
    QTest::addColumn<int>("utilityMode");
    QTest::addColumn<bool>("shares");
    QTest::newRow("share") << int(QAbstractSocket::ShareAddress) << true;
    QTest::newRow("reuse hint") << int(QAbstractSocket::ReuseAddressHint) << true;
    QTest::newRow("share and reuse hint")
        << int(QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint) << true;
    QTest::newRow("default") << int(QAbstractSocket::DefaultForPlatform) << false;
    QTest::newRow("do not share") << int(QAbstractSocket::DontShareAddress) << false;
}

void TestDevSim::resetResponderNextToWildcardBind() {
    QFETCH(int, utilityMode);
    QFETCH(bool, shares);

    QUdpSocket utility;
    QVERIFY(utility.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::BindMode(utilityMode)));
    const quint16 port = utility.localPort();

    ResetResponder responder;
    QCOMPARE(responder.bind(QHostAddress(QStringLiteral("127.0.0.2")), port), shares);
    if (!shares)
        return;
    responder.setReply("\x1bOK\x1b");

    QList<QByteArray> answers;
    QObject::connect(&utility, &QUdpSocket::readyRead, &utility, [&] {
        while (utility.hasPendingDatagrams())
            answers.append(utility.receiveDatagram().data());
    });
    utility.writeDatagram("\x1b"
                          "FACT\x1b",
                          QHostAddress(QStringLiteral("127.0.0.2")), port);
    QTRY_COMPARE(answers, QList<QByteArray>{"\x1bOK\x1b"});
    QCOMPARE(responder.datagrams(), QList<QByteArray>{"\x1b"
                                                      "FACT\x1b"});
}

void TestDevSim::program() {
    kivro::test::TempHome home;
    const QString recordFile = home.file(QStringLiteral("requests.txt"));
    QProcess sim;
    sim.setProgram(kivro::test::builtProgram(QStringLiteral("tools/devsim/kivro-devsim")));
    sim.setArguments({"--device", "0:normal:se\\x3acret", "--device", "0:fixed=\\eA\\0B\\x3a", "--device",
                      "0:refuse", "--devices", "2", "--initial", "on", "--record", recordFile, "--udp",
                      "127.0.0.4:0", "--udp-reply", "\\eOK\\e"});
    sim.start();
    QVERIFY2(sim.waitForStarted(), qPrintable(sim.errorString()));

    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += sim.readAllStandardOutput()).contains("\nready\n"), 10000);
    const QRegularExpression listening(QStringLiteral("^listening 127\\.0\\.0\\.1:(\\d+) (\\S+)$"),
                                       QRegularExpression::MultilineOption);
    QList<std::pair<quint16, QString>> devices;
    for (auto it = listening.globalMatch(QString::fromLatin1(out)); it.hasNext();) {
        const auto match = it.next();
        devices.append({quint16(match.captured(1).toUInt()), match.captured(2)});
    }
    QCOMPARE(devices.size(), 5);
    QCOMPARE(devices.at(0).second, QStringLiteral("normal"));
    QCOMPARE(devices.at(1).second, QStringLiteral("fixed=\\eA\\0B\\x3a"));
    QCOMPARE(devices.at(2).second, QStringLiteral("refuse"));

    const auto ask = [](quint16 port, const QByteArray& bytes) {
        Client client(port);
        if (!QTest::qWaitFor([&] { return client.connected(); }, 5000))
            return QByteArray("(no connection)");
        client.socket.write(bytes);
        if (!QTest::qWaitFor([&] { return client.closed; }, 5000))
            return QByteArray("(not closed)");
        return client.reply;
    };
    QCOMPARE(ask(devices.at(0).first, request("se:cret", 'q')), QByteArray("ON"));
    QCOMPARE(ask(devices.at(0).first, request("secret", 'f')), QByteArray());
    QCOMPARE(ask(devices.at(1).first, request("", 'q')), QByteArray("\x1b"
                                                                    "A\0B:",
                                                                    5));
    QCOMPARE(ask(devices.at(3).first, request("", 'f')), QByteArray("OFF"));
    Client refused(devices.at(2).first);
    QTRY_COMPARE(refused.errors,
                 QList<QAbstractSocket::SocketError>{QAbstractSocket::ConnectionRefusedError});

    // The record is readable while the simulator runs, one line per request.
    QFile record(recordFile);
    QVERIFY(record.open(QIODevice::ReadOnly));
    const QByteArray expectedRecord =
        QByteArray::number(devices.at(0).first) + ' ' + request("se:cret", 'q').toHex() + '\n' +
        QByteArray::number(devices.at(0).first) + ' ' + request("secret", 'f').toHex() + '\n' +
        QByteArray::number(devices.at(1).first) + ' ' + request("", 'q').toHex() + '\n' +
        QByteArray::number(devices.at(3).first) + ' ' + request("", 'f').toHex() + '\n';
    QCOMPARE(record.readAll(), expectedRecord);

    const QRegularExpression udpLine(QStringLiteral("^udp 127\\.0\\.0\\.4:(\\d+)$"),
                                     QRegularExpression::MultilineOption);
    const auto udpMatch = udpLine.match(QString::fromLatin1(out));
    QVERIFY(udpMatch.hasMatch());
    QUdpSocket console;
    QVERIFY(console.bind(QHostAddress::LocalHost, 0));
    console.writeDatagram("\x1b"
                          "FACT\x1b",
                          QHostAddress(QStringLiteral("127.0.0.4")), quint16(udpMatch.captured(1).toUInt()));
    QTRY_VERIFY(console.hasPendingDatagrams());
    QCOMPARE(console.receiveDatagram().data(), QByteArray("\x1bOK\x1b"));

    QTRY_VERIFY((out += sim.readAllStandardOutput()).contains("datagram 127.0.0.4:"));
    sim.kill();
    sim.waitForFinished();
}

void TestDevSim::programArguments_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");

    QTest::newRow("help") << QStringList{"--help"} << 0 << "--device PORT:BEHAVIOUR[:PASSWORD]";
    QTest::newRow("help tells about wrong passwords") << QStringList{"-h"} << 0 << "WRONG PASSWORD";
    QTest::newRow("nothing to do") << QStringList{} << 2 << "nothing to play";
    QTest::newRow("not loopback") << QStringList{"--listen", "0.0.0.0", "--devices", "1"} << 2 << "loopback";
    QTest::newRow("unknown behaviour") << QStringList{"--device", "0:sleepy"} << 2 << "unknown behaviour";
    QTest::newRow("password too long")
        << QStringList{"--device", "0:normal:elevenchars"} << 2 << "at most 10";
    QTest::newRow("bad escape") << QStringList{"--udp", "0", "--udp-reply", "\\q"} << 2 << "bad escape";
    QTest::newRow("bad port") << QStringList{"--device", "70000:busy"} << 2 << "the port";
    QTest::newRow("fleet plays alone") << QStringList{"--fleet", "10", "--devices", "2"} << 2 << "alone";
    QTest::newRow("timeline without a fleet")
        << QStringList{"--devices", "2", "--timeline", "/dev/null"} << 2 << "--timeline goes with --fleet";
    QTest::newRow("delay range backwards")
        << QStringList{"--devices", "2", "--delay", "50-20"} << 2 << "MIN no larger";
    QTest::newRow("fleet past the last port")
        << QStringList{"--fleet", "10", "--base-port", "65000", "--ports-per-address", "1000"} << 2
        << "run past port 65535";
    QTest::newRow("help tells of the fleet") << QStringList{"--help"} << 0 << "--fleet N";
}

void TestDevSim::programArguments() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, says);

    QProcess sim;
    sim.start(kivro::test::builtProgram(QStringLiteral("tools/devsim/kivro-devsim")), arguments);
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), exitCode);
    const QString output =
        QString::fromUtf8(exitCode == 0 ? sim.readAllStandardOutput() : sim.readAllStandardError());
    QVERIFY2(output.contains(says), qPrintable(output));
    if (exitCode != 0)
        QVERIFY(!sim.readAllStandardOutput().contains("ready"));
}

// --devices with --delay: each device answers after its own delay, spread over the range.
void TestDevSim::programDelay() {
    QProcess sim;
    sim.start(kivro::test::builtProgram(QStringLiteral("tools/devsim/kivro-devsim")),
              {"--devices", "3", "--delay", "0-100", "--quiet"});
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += sim.readAllStandardOutput()).contains("\nready\n"), 10000);
    QVERIFY2(out.contains(" delay=0\n") && out.contains(" delay=50\n") && out.contains(" delay=100\n"),
             out.constData());
    sim.kill();
    sim.waitForFinished();
}

// --fleet: many normal devices on several loopback addresses, served by worker processes, each device
// watched for a second connection while one is open and for one sooner than 100 ms after its last.
void TestDevSim::fleet() {
    kivro::test::TempHome home;
    const QString timelineFile = home.file(QStringLiteral("timeline.txt"));
    const QString recordFile = home.file(QStringLiteral("record.txt"));
    // Three addresses of ten ports, three workers of twelve devices at most; picked at random so that
    // tests side by side do not meet.
    QRandomGenerator* random = QRandomGenerator::global();
    const QString first =
        QStringLiteral("127.%1.%2.1").arg(random->bounded(1, 250)).arg(random->bounded(0, 250));
    const quint16 base = quint16(random->bounded(2000, 30000));
    QProcess sim;
    sim.start(kivro::test::builtProgram(QStringLiteral("tools/devsim/kivro-devsim")),
              {"--fleet", "30", "--listen", first, "--base-port", QString::number(base),
               "--ports-per-address", "10", "--devices-per-process", "12", "--password", "pw", "--delay",
               "0-58", "--timeline", timelineFile, "--record", recordFile});
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += sim.readAllStandardOutput()).contains("\nready\n") ||
                                 sim.state() == QProcess::NotRunning,
                             10000);
    QVERIFY2(out.contains("\nready\n"), QByteArray(out + sim.readAllStandardError()).constData());
    const QHostAddress address(first);
    const QHostAddress second(address.toIPv4Address() + 1);
    const QHostAddress third(address.toIPv4Address() + 2);
    const auto range = [base](const QHostAddress& at) {
        return QStringLiteral("fleet %1:%2-%3 normal").arg(at.toString()).arg(base).arg(base + 9);
    };
    QCOMPARE(QString::fromLatin1(out).split('\n').filter(QRegularExpression("^fleet ")),
             QStringList({range(address), range(second), range(third)}));

    const auto ask = [](const QHostAddress& where, quint16 port, const QByteArray& bytes) {
        Client client(port, where);
        if (!QTest::qWaitFor([&] { return client.connected(); }, 5000))
            return QByteArray("(no connection)");
        client.socket.write(bytes);
        if (!QTest::qWaitFor([&] { return client.closed; }, 5000))
            return QByteArray("(not closed)");
        return client.reply;
    };
    // The last device: on the third address, with the slowest answer.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(ask(third, quint16(base + 9), request("pw", 'q')), QByteArray("OFF"));
    QVERIFY2(clock.elapsed() >= 55, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(110);
    QCOMPARE(ask(third, quint16(base + 9), request("pw", 'n')), QByteArray("ON"));
    QTest::qWait(110);
    QCOMPARE(ask(third, quint16(base + 9), request("pw", 'q')), QByteArray("ON"));
    QCOMPARE(ask(address, base, request("nope", 'q')), QByteArray());      // a wrong password: not a word
    QCOMPARE(ask(address, base, request("pw", 'c')), QByteArray("CYCLE")); // at once: a short pause

    // The fleet's own count, asked for with SIGUSR1: "overlaps" -> "0", ...
    const auto summary = [&] {
        ::kill(pid_t(sim.processId()), SIGUSR1);
        QByteArray line;
        if (!QTest::qWaitFor([&] { return (line += sim.readAllStandardOutput()).contains('\n'); }, 5000))
            return QMap<QString, QString>();
        QMap<QString, QString> values;
        for (const QString& pair : QString::fromLatin1(line).trimmed().section(' ', 1).split(' '))
            values.insert(pair.section('=', 0, 0), pair.section('=', 1));
        return values;
    };
    QMap<QString, QString> seen = summary();
    QCOMPARE(seen.value("connections"), QString("5"));
    QCOMPARE(seen.value("requests"), QString("5"));
    QCOMPARE(seen.value("power-on"), QString("2"));
    QCOMPARE(seen.value("max-open"), QString("1"));
    QCOMPARE(seen.value("overlaps"), QString("0"));
    QCOMPARE(seen.value("short-pauses"), QString("1"));
    QVERIFY2(seen.value("min-gap-ms").toDouble() < 100, qPrintable(seen.value("min-gap-ms")));
    QVERIFY2(seen.value("min-power-on-gap-ms").toDouble() >= 100,
             qPrintable(seen.value("min-power-on-gap-ms")));
    // Two connections to one device at once: an overlap.
    {
        Client one(base, address);
        Client two(base, address);
        QVERIFY(QTest::qWaitFor([&] { return one.connected() && two.connected(); }, 5000));
        QTRY_VERIFY_WITH_TIMEOUT((seen = summary()).value("overlaps") == "1", 5000);
        QCOMPARE(seen.value("max-open"), QString("2"));
        one.socket.abort();
        two.socket.abort();
    }
    QTRY_VERIFY_WITH_TIMEOUT(summary().value("connections") == "7", 5000);
    QTest::qWait(100); // the two closes reach the fleet

    ::kill(pid_t(sim.processId()), SIGTERM);
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY(sim.readAllStandardOutput().startsWith("summary connections=7 "));
    // One line per connection, in the order they closed; one without a whole request has the letter "-".
    QFile timeline(timelineFile);
    QVERIFY(timeline.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = timeline.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 7);
    const QRegularExpression shape(QStringLiteral("^%1:%2 q (\\d+) (\\d+) (\\d+)$")
                                       .arg(QRegularExpression::escape(third.toString()))
                                       .arg(base + 9));
    const QRegularExpressionMatch firstLine = shape.match(QString::fromLatin1(lines.first()));
    QVERIFY2(firstLine.hasMatch(), lines.first().constData());
    // Accepted, the request in, closed after the device's delay.
    QVERIFY(firstLine.captured(1).toLongLong() <= firstLine.captured(2).toLongLong());
    QVERIFY(firstLine.captured(3).toLongLong() - firstLine.captured(2).toLongLong() >= 55 * 1000);
    QVERIFY2(lines.last().contains(" - "), lines.last().constData());
    // The record names each device by its address and port.
    QFile record(recordFile);
    QVERIFY(record.open(QIODevice::ReadOnly));
    const QByteArray firstRequest = (third.toString() + ':' + QString::number(base + 9) + ' ').toLatin1() +
                                    request("pw", 'q').toHex() + '\n';
    QVERIFY(record.readAll().startsWith(firstRequest));
}

QTEST_GUILESS_MAIN(TestDevSim)
#include "test_devsim.moc"
