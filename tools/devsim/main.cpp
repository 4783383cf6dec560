// kivro-devsim: plays Kivro devices on loopback ports for trying the console without hardware.

#include "DeviceSimulator.h"
#include "Fleet.h"
#include "Startup.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <optional>

using kivro::sim::Behaviour;
using kivro::sim::DeviceConfig;

namespace {

constexpr int MaxPasswordLength = 10;

const char* const HelpText = R"(Usage: kivro-devsim [options]

Plays any number of Kivro power-switch devices on loopback TCP ports (and, if asked, the
UDP factory-reset responder), for trying the console without hardware.

Protocol, one TCP connection per command: the console sends
    ESC password ESC letter CR          (ESC = 27, CR = 13, password 0..10 characters)
and the device answers with its state as bare text ("ON", "OFF", "CYCLE" or "BUSY") and
closes the connection.

A normal device keeps an ON/OFF state:
    n  on                 f  off                q  report the state
    c  CYCLE for the cycle time, then ON
    r  reboot: an ON device cycles (CYCLE, then ON); an OFF device turns ON
    p  pulse: flips the state for the pulse time, then flips back (the reply is the new state)
    any other letter: reports the state
    n or f end a cycle or pulse at once; c or r while cycling start the cycle again;
    p while cycling does nothing.
A WRONG PASSWORD (or a request that is not ESC password ESC letter CR) gets no reply at
all: the device closes the connection without a word.

Devices:
  --device PORT:BEHAVIOUR[:PASSWORD]
        One device; repeat for more. PORT 0 picks a free port (see the "listening" lines).
        BEHAVIOUR is one of:
          normal      the state machine above
          busy        always answers BUSY, then closes
          fixed=TEXT  always answers TEXT, then closes (write ':' in TEXT as \x3a)
          crlf        the normal answer followed by CR LF, then closes
          silent      accepts and reads, never answers, never closes
          hold        the normal answer, then keeps the connection open until the peer closes
          refuse      nothing listens on the port: connections are refused
          slow        a connect is never accepted: it stays pending until the client gives up
          stream      after the request, sends the state text over and over, never closes
          delay=MS    the normal answer after MS milliseconds, then closes
        Busy and fixed answer whatever the password; silent and stream ignore it.
  --devices N          N normal devices on consecutive ports starting at --base-port
  --base-port P        first port for --devices (default 0: free ports)
  --password X         password of the --devices devices (default: empty)
  --listen ADDR        TCP address of every device (127.0.0.0/8 or ::1; default 127.0.0.1)
  --initial ON|OFF     state of every device at start (default OFF)
  --cycle MS           length of a cycle (default 2000)
  --pulse MS           length of a pulse (default 2000)
  --delay MS|MIN-MAX   the --devices and --fleet devices answer after MS milliseconds (normal
                       answers, then close); MIN-MAX gives each device its own delay, spread
                       evenly over the range by its number

A fleet (tens of thousands of normal devices, served apart from the options above):
  --fleet N            N normal devices: ports from --base-port (default 20000) up on --listen
                       (default 127.0.0.1), then the same ports on the next loopback addresses
                       (127.0.0.2, ...), --ports-per-address on each (default 10000). Takes
                       --password, --initial, --cycle, --pulse, --delay, --record (then
                       "ADDR:PORT HEXBYTES") and --timeline. Several worker processes share the
                       fleet when one may not hold that many sockets.
  --ports-per-address M
  --devices-per-process N
                       at most N devices per worker process (default: as many as the limit on
                       open files allows)
  --timeline FILE      append one line per connection: "ADDR:PORT LETTER ACCEPT_US REQUEST_US
                       CLOSE_US" (microseconds since the start; LETTER - without a whole request)
  It prints "fleet ADDR:FIRST-LAST normal" per address, then "ready"; on SIGUSR1, and once more
  when it stops, a line
      summary connections=C requests=R power-on=P max-open=M overlaps=O short-pauses=S
              min-gap-ms=G min-power-on-gap-ms=H
  M: connections open at once over the fleet; O: connections to a device that already had one
  open; S: connections sooner than 100 ms after the device's last one closed; G: the shortest
  such time; H: the shortest time between two requests that switch a device on (n r p c).

Factory-reset responder (UDP):
  --udp [ADDR:]PORT    answer datagrams there (default address 127.0.0.1; IPv6 as [ADDR]:PORT).
                       ADDR may be any address of this machine, e.g. inside a network namespace.
                       The port is bound shared: on Linux it can sit on 127.0.0.2:9100 next to a
                       program bound to 0.0.0.0:9100 only if that program binds shared as well
                       (SO_REUSEADDR); otherwise use another port or a network namespace. Do not
                       use 127.0.0.1 there: that program's replies would come back here.
  --udp-reply TEXT     reply to every datagram, sent to its sender (default: stay silent)
  --udp-delay MS       wait this long before replying (default 0)

Output:
  --record FILE        append one line per TCP request, "PORT HEXBYTES", written at once.
                       A request ends at its CR; bytes after it, or bytes cut off by the peer
                       closing, make a line of their own.
  --quiet              do not print each request and datagram
  -h, --help           this text
  --version            the version of this build

TEXT, PASSWORD and X take the escapes \e (ESC), \r, \n, \t, \0, \\ and \xNN.

On start it prints "listening ADDR:PORT BEHAVIOUR" per device, "udp ADDR:PORT" for the
responder, then "ready". After that, unless --quiet, "request PORT HEXBYTES" per request and
"datagram ADDR:PORT HEXBYTES" per datagram. It runs until it is stopped (Ctrl+C).

Example:
  kivro-devsim --devices 8 --base-port 5000 --password secret --device 5100:busy --record /tmp/r.txt
)";

void out(const QString& line) {
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

[[noreturn]] void fail(const QString& message, int code = 2) {
    std::fputs(qPrintable(QStringLiteral("kivro-devsim: ") + message + u'\n'), stderr);
    std::fflush(stderr);
    std::exit(code);
}

// Text from the command line with \e, \0, \xNN and friends turned into bytes.
std::optional<QByteArray> unescape(const QString& text) {
    const QByteArray in = text.toUtf8();
    QByteArray result;
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in.at(i) != '\\') {
            result += in.at(i);
            continue;
        }
        if (++i >= in.size())
            return std::nullopt;
        switch (in.at(i)) {
        case 'e':
            result += char(27);
            break;
        case 'r':
            result += '\r';
            break;
        case 'n':
            result += '\n';
            break;
        case 't':
            result += '\t';
            break;
        case '0':
            result += '\0';
            break;
        case '\\':
            result += '\\';
            break;
        case 'x': {
            bool ok = false;
            const int value = in.mid(i + 1, 2).toInt(&ok, 16);
            if (!ok || i + 2 >= in.size())
                return std::nullopt;
            result += char(value);
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return result;
}

QByteArray unescapeOrFail(const QString& text, const QString& what) {
    const std::optional<QByteArray> bytes = unescape(text);
    if (!bytes)
        fail(QStringLiteral("bad escape in %1 \"%2\" (use \\e \\r \\n \\t \\0 \\\\ \\xNN)").arg(what, text));
    return *bytes;
}

int numberOrFail(const QString& text, const QString& what, int minimum, int maximum) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < minimum || value > maximum)
        fail(QStringLiteral("%1 must be a number from %2 to %3, not \"%4\"")
                 .arg(what)
                 .arg(minimum)
                 .arg(maximum)
                 .arg(text));
    return value;
}

QByteArray passwordOrFail(const QString& text) {
    const QByteArray password = unescapeOrFail(text, QStringLiteral("password"));
    if (password.size() > MaxPasswordLength || password.contains(char(27)))
        fail(QStringLiteral("a password has at most %1 characters and no ESC").arg(MaxPasswordLength));
    return password;
}

struct Planned {
    DeviceConfig config;
    quint16 port = 0;
    QString name;
};

// "PORT:BEHAVIOUR[:PASSWORD]"
Planned parseDevice(const QString& text, const DeviceConfig& defaults) {
    const qsizetype firstColon = text.indexOf(u':');
    if (firstColon < 0)
        fail(QStringLiteral("--device wants PORT:BEHAVIOUR[:PASSWORD], not \"%1\"").arg(text));
    Planned planned;
    planned.config = defaults;
    planned.port = quint16(numberOrFail(text.left(firstColon), QStringLiteral("the port"), 0, 65535));
    const qsizetype secondColon = text.indexOf(u':', firstColon + 1);
    const QString behaviour = text.mid(firstColon + 1, secondColon < 0 ? -1 : secondColon - firstColon - 1);
    if (secondColon >= 0)
        planned.config.password = passwordOrFail(text.mid(secondColon + 1));
    planned.name = behaviour;

    const QString name = behaviour.section(u'=', 0, 0);
    const bool hasValue = behaviour.contains(u'=');
    const QString value = behaviour.section(u'=', 1);
    static const QList<std::pair<QString, Behaviour>> plain = {
        {QStringLiteral("normal"), Behaviour::Normal},     {QStringLiteral("busy"), Behaviour::Busy},
        {QStringLiteral("crlf"), Behaviour::CrLf},         {QStringLiteral("silent"), Behaviour::Silent},
        {QStringLiteral("hold"), Behaviour::ReplyAndHold}, {QStringLiteral("refuse"), Behaviour::Refuse},
        {QStringLiteral("slow"), Behaviour::SlowConnect},  {QStringLiteral("stream"), Behaviour::Stream},
    };
    for (const auto& [word, kind] : plain) {
        if (name == word && !hasValue) {
            planned.config.behaviour = kind;
            return planned;
        }
    }
    if (name == QLatin1String("fixed") && hasValue) {
        planned.config.behaviour = Behaviour::Fixed;
        planned.config.fixedReply = unescapeOrFail(value, QStringLiteral("fixed reply"));
        return planned;
    }
    if (name == QLatin1String("delay") && hasValue) {
        planned.config.behaviour = Behaviour::Delayed;
        planned.config.delayMs = numberOrFail(value, QStringLiteral("the delay"), 0, 3600000);
        return planned;
    }
    fail(QStringLiteral("unknown behaviour \"%1\" (see --help)").arg(behaviour));
}

QString hostText(const QHostAddress& address) {
    return address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + address.toString() + u']'
                                                               : address.toString();
}

// "[ADDR:]PORT", IPv6 as "[ADDR]:PORT"
std::pair<QHostAddress, quint16> parseUdp(const QString& text) {
    QString host = QStringLiteral("127.0.0.1");
    QString port = text;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(QLatin1String("]:"));
        if (close < 0)
            fail(QStringLiteral("--udp wants [ADDR]:PORT for IPv6, not \"%1\"").arg(text));
        host = text.mid(1, close - 1);
        port = text.mid(close + 2);
    } else if (text.contains(u':')) {
        host = text.section(u':', 0, 0);
        port = text.section(u':', 1);
    }
    const QHostAddress address(host);
    if (address.isNull())
        fail(QStringLiteral("\"%1\" is not an IP address").arg(host));
    return {address, quint16(numberOrFail(port, QStringLiteral("the UDP port"), 0, 65535))};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);

    DeviceConfig defaults;
    QList<QString> deviceTexts;
    std::optional<int> count;
    int basePort = 0;
    QString password;
    QHostAddress listen(QHostAddress::LocalHost);
    QString recordPath;
    QString udpText;
    QByteArray udpReply;
    int udpDelay = 0;
    bool quiet = false;
    std::optional<int> fleet;
    kivro::sim::FleetConfig fleetConfig;
    std::optional<std::pair<int, int>> delay;
    bool basePortGiven = false;

    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        auto value = [&]() -> QString {
            if (i + 1 >= args.size())
                fail(QStringLiteral("%1 needs a value").arg(arg));
            return args.at(++i);
        };
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            std::fputs(HelpText, stdout);
            return 0;
        } else if (arg == QLatin1String("--version")) {
            std::printf("kivro-devsim %s\n", kivro::startup::version());
            return 0;
        } else if (arg == QLatin1String("--device")) {
            deviceTexts.append(value());
        } else if (arg == QLatin1String("--devices")) {
            count = numberOrFail(value(), QStringLiteral("--devices"), 1, 65535);
        } else if (arg == QLatin1String("--base-port")) {
            basePort = numberOrFail(value(), QStringLiteral("--base-port"), 0, 65535);
            basePortGiven = true;
        } else if (arg == QLatin1String("--fleet")) {
            fleet = numberOrFail(value(), QStringLiteral("--fleet"), 1, 16 * 1000 * 1000);
        } else if (arg == QLatin1String("--ports-per-address")) {
            fleetConfig.portsPerAddress =
                numberOrFail(value(), QStringLiteral("--ports-per-address"), 1, 65535);
        } else if (arg == QLatin1String("--devices-per-process")) {
            fleetConfig.devicesPerWorker =
                numberOrFail(value(), QStringLiteral("--devices-per-process"), 1, 1 << 20);
        } else if (arg == QLatin1String("--timeline")) {
            fleetConfig.timelinePath = value().toStdString();
        } else if (arg == QLatin1String("--delay")) {
            const QString text = value();
            const QStringList range = text.split(u'-');
            if (range.size() > 2)
                fail(QStringLiteral("--delay wants MS or MIN-MAX, not \"%1\"").arg(text));
            const int low = numberOrFail(range.first(), QStringLiteral("the delay"), 0, 3600000);
            const int high = numberOrFail(range.last(), QStringLiteral("the delay"), 0, 3600000);
            if (high < low)
                fail(QStringLiteral("--delay MIN-MAX wants MIN no larger than MAX, not \"%1\"").arg(text));
            delay = std::pair(low, high);
        } else if (arg == QLatin1String("--password")) {
            password = value();
        } else if (arg == QLatin1String("--listen")) {
            const QString text = value();
            listen = QHostAddress(text);
            if (listen.isNull())
                fail(QStringLiteral("\"%1\" is not an IP address").arg(text));
            if (!listen.isLoopback())
                fail(QStringLiteral("refusing to listen on %1: devices only listen on loopback addresses "
                                    "(127.0.0.0/8 or ::1)")
                         .arg(text));
        } else if (arg == QLatin1String("--initial")) {
            const QString state = value().toUpper();
            if (state != QLatin1String("ON") && state != QLatin1String("OFF"))
                fail(QStringLiteral("--initial is ON or OFF"));
            defaults.initialState = state.toLatin1();
        } else if (arg == QLatin1String("--cycle")) {
            defaults.cycleMs = numberOrFail(value(), QStringLiteral("--cycle"), 0, 3600000);
        } else if (arg == QLatin1String("--pulse")) {
            defaults.pulseMs = numberOrFail(value(), QStringLiteral("--pulse"), 0, 3600000);
        } else if (arg == QLatin1String("--record")) {
            recordPath = value();
        } else if (arg == QLatin1String("--udp")) {
            udpText = value();
        } else if (arg == QLatin1String("--udp-reply")) {
            udpReply = unescapeOrFail(value(), QStringLiteral("--udp-reply"));
        } else if (arg == QLatin1String("--udp-delay")) {
            udpDelay = numberOrFail(value(), QStringLiteral("--udp-delay"), 0, 3600000);
        } else if (arg == QLatin1String("--quiet")) {
            quiet = true;
        } else {
            fail(QStringLiteral("unknown option \"%1\" (see --help)").arg(arg));
        }
    }

    if (fleet) {
        if (!deviceTexts.isEmpty() || count || !udpText.isEmpty())
            fail(QStringLiteral("--fleet plays its devices alone: no --device, --devices or --udp with it"));
        if (listen.protocol() != QAbstractSocket::IPv4Protocol)
            fail(QStringLiteral("--fleet plays on 127.0.0.0/8 addresses"));
        fleetConfig.devices = *fleet;
        fleetConfig.firstAddress = listen.toIPv4Address();
        fleetConfig.firstPort = quint16(basePortGiven && basePort != 0 ? basePort : 20000);
        if (fleetConfig.firstPort + fleetConfig.portsPerAddress - 1 > 65535)
            fail(QStringLiteral("%1 ports per address from port %2 run past port 65535")
                     .arg(fleetConfig.portsPerAddress)
                     .arg(fleetConfig.firstPort));
        const int addresses = (*fleet + fleetConfig.portsPerAddress - 1) / fleetConfig.portsPerAddress;
        const quint32 lastAddress = fleetConfig.firstAddress + quint32(addresses - 1);
        if ((lastAddress >> 24) != 127 || lastAddress < fleetConfig.firstAddress)
            fail(QStringLiteral("%1 devices at %2 ports per address run past 127.255.255.255")
                     .arg(*fleet)
                     .arg(fleetConfig.portsPerAddress));
        fleetConfig.password = passwordOrFail(password).toStdString();
        fleetConfig.initialState = defaults.initialState.toStdString();
        fleetConfig.cycleMs = defaults.cycleMs;
        fleetConfig.pulseMs = defaults.pulseMs;
        if (delay) {
            fleetConfig.delayMinMs = delay->first;
            fleetConfig.delayMaxMs = delay->second;
        }
        fleetConfig.recordPath = recordPath.toStdString();
        std::string error;
        const int status = kivro::sim::RunFleet(fleetConfig, error);
        if (!error.empty())
            fail(QString::fromStdString(error), 1);
        return status;
    }
    if (!fleetConfig.timelinePath.empty())
        fail(QStringLiteral("--timeline goes with --fleet"));

    QList<Planned> planned;
    for (const QString& text : std::as_const(deviceTexts))
        planned.append(parseDevice(text, defaults));
    if (count) {
        if (basePort != 0 && basePort + *count - 1 > 65535)
            fail(QStringLiteral("%1 devices from port %2 run past port 65535").arg(*count).arg(basePort));
        DeviceConfig config = defaults;
        config.password = passwordOrFail(password);
        if (delay)
            config.behaviour = Behaviour::Delayed;
        for (int n = 0; n < *count; ++n) {
            if (delay)
                config.delayMs =
                    delay->first + (*count > 1 ? (delay->second - delay->first) * n / (*count - 1) : 0);
            planned.append(
                {config, quint16(basePort == 0 ? 0 : basePort + n),
                 delay ? QStringLiteral("delay=%1").arg(config.delayMs) : QStringLiteral("normal")});
        }
    }
    if (planned.isEmpty() && udpText.isEmpty())
        fail(QStringLiteral("nothing to play: give --device, --devices or --udp (see --help)"));

    QFile record;
    if (!recordPath.isEmpty()) {
        record.setFileName(recordPath);
        if (!record.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            fail(QStringLiteral("cannot write %1: %2").arg(recordPath, record.errorString()), 1);
    }

    kivro::sim::DeviceSimulator simulator;
    QObject::connect(&simulator, &kivro::sim::DeviceSimulator::requestReceived, &simulator,
                     [&](quint16 port, const QByteArray& bytes) {
                         const QString line =
                             QString::number(port) + u' ' + QString::fromLatin1(bytes.toHex());
                         if (record.isOpen())
                             record.write((line + u'\n').toLatin1());
                         if (!quiet)
                             out(QStringLiteral("request ") + line);
                     });
    for (const Planned& device : std::as_const(planned)) {
        const quint16 port = simulator.addDevice(device.config, device.port, listen);
        if (port == 0)
            fail(QStringLiteral("cannot listen on %1:%2 (in use, or given twice)")
                     .arg(hostText(listen))
                     .arg(device.port),
                 1);
        out(QStringLiteral("listening %1:%2 %3").arg(hostText(listen)).arg(port).arg(device.name));
    }

    kivro::sim::ResetResponder responder;
    if (!udpText.isEmpty()) {
        const auto [address, port] = parseUdp(udpText);
        if (!responder.bind(address, port))
            fail(QStringLiteral("cannot bind UDP %1:%2").arg(hostText(address)).arg(port), 1);
        responder.setReply(udpReply, udpDelay);
        const QString where = hostText(address) + u':' + QString::number(responder.port());
        out(QStringLiteral("udp ") + where);
        if (!quiet) {
            QObject::connect(&responder, &kivro::sim::ResetResponder::datagramReceived, &responder,
                             [where](const QByteArray& bytes) {
                                 out(QStringLiteral("datagram ") + where + u' ' +
                                     QString::fromLatin1(bytes.toHex()));
                             });
        }
    }

    out(QStringLiteral("ready"));
    return app.exec();
}
