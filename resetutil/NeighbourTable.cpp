#include "NeighbourTable.h"

#include "Capabilities.h"
#include "IPHelper.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <linux/capability.h>

namespace kivro::rst {

namespace {

QString firstLine(const QString& text) {
    const QString trimmed = text.trimmed();
    return trimmed.left(trimmed.indexOf(u'\n')).trimmed();
}

} // namespace

IpNeighbourTable::IpNeighbourTable(QObject* parent) : NeighbourTable(parent) {}

bool IpNeighbourTable::isMacText(const QString& mac) {
    // Anchored at the very end: "$" alone would let a trailing newline through.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f]{1,2}(:[0-9A-Fa-f]{1,2}){5}")));
    return pattern.match(mac).hasMatch();
}

bool IpNeighbourTable::isInterfaceName(const QString& name) {
    // The kernel's own rule (at most 15 bytes; no "/", ":" or white space; not "." or ".."),
    // and no leading "-" so the tool can never read it as an option.
    if (name.isEmpty() || name.toUtf8().size() > 15 || name == u"." || name == u".." || name.startsWith(u'-'))
        return false;
    for (const QChar c : name) {
        if (c == u'/' || c == u':' || c.isSpace() || c.unicode() < 0x20)
            return false;
    }
    return true;
}

QString IpNeighbourTable::routeDevice(const QString& routeOutput) {
    const QStringList words =
        firstLine(routeOutput).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    const qsizetype at = words.indexOf(QStringLiteral("dev"));
    if (at < 0 || at + 1 >= words.size())
        return {};
    const QString name = words.at(at + 1);
    return isInterfaceName(name) ? name : QString();
}

QString IpNeighbourTable::ipProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        const QFileInfo info(QString::fromLatin1(path));
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
    }
    return {};
}

QString IpNeighbourTable::probe() const {
    if (ipProgram().isEmpty())
        return QStringLiteral("Set IP Address cannot change the neighbour table: the program ip (iproute2) "
                              "was not found.");
    if (!mayUseCapability(CAP_NET_ADMIN))
        return QStringLiteral("Set IP Address cannot change the neighbour table: this program lacks the "
                              "capability cap_net_admin. Run it as root, or grant it cap_net_admin (see the "
                              "README).");
    return {};
}

void IpNeighbourTable::addEntry(const QString& address, const QString& mac) {
    enqueue([this, address, mac] {
        const std::optional<quint32> parsed = parseDottedAddress(address);
        if (!parsed) {
            report(
                Change::Added, false,
                QStringLiteral("No neighbour entry was added: \"%1\" is not an IPv4 address.").arg(address));
            return;
        }
        if (!isMacText(mac)) {
            report(Change::Added, false,
                   QStringLiteral("No neighbour entry was added: \"%1\" is not a MAC address.").arg(mac));
            return;
        }
        const QString canonical = dottedText(*parsed);
        findDevice(
            canonical,
            [this, canonical, mac](const QString& device) {
                m_deviceOf.insert(canonical, device);
                run({QStringLiteral("neigh"), QStringLiteral("replace"), canonical, QStringLiteral("lladdr"),
                     mac, QStringLiteral("dev"), device, QStringLiteral("nud"), QStringLiteral("permanent")},
                    [this](bool ok, const QString&, const QString& problem) {
                        report(Change::Added, ok,
                               ok ? QString()
                                  : QStringLiteral("The neighbour entry could not be added: ") + problem);
                    });
            },
            [this](const QString& problem) {
                report(Change::Added, false,
                       QStringLiteral("The neighbour entry could not be added: ") + problem);
            });
    });
}

void IpNeighbourTable::removeEntry(const QString& address) {
    enqueue([this, address] {
        const std::optional<quint32> parsed = parseDottedAddress(address);
        if (!parsed) {
            // Nothing can have been added for it: there is nothing to remove.
            report(Change::Removed, true, {});
            return;
        }
        const QString canonical = dottedText(*parsed);
        const auto remove = [this, canonical](const QString& device) {
            run({QStringLiteral("neigh"), QStringLiteral("del"), canonical, QStringLiteral("dev"), device},
                [this, canonical](bool ok, const QString&, const QString& problem) {
                    if (ok)
                        m_deviceOf.remove(canonical);
                    report(Change::Removed, ok,
                           ok ? QString()
                              : QStringLiteral("The neighbour entry could not be removed: ") + problem);
                });
        };
        if (m_deviceOf.contains(canonical)) {
            remove(m_deviceOf.value(canonical));
            return;
        }
        findDevice(canonical, remove, [this](const QString& problem) {
            report(Change::Removed, false,
                   QStringLiteral("The neighbour entry could not be removed: ") + problem);
        });
    });
}

void IpNeighbourTable::findDevice(const QString& address, const std::function<void(const QString&)>& then,
                                  const std::function<void(const QString&)>& failed) {
    run({QStringLiteral("-o"), QStringLiteral("route"), QStringLiteral("get"), address},
        [then, failed, address](bool ok, const QString& output, const QString& problem) {
            if (!ok) {
                failed(problem);
                return;
            }
            const QString device = routeDevice(output);
            if (device.isEmpty()) {
                failed(QStringLiteral("no interface leads to %1").arg(address));
                return;
            }
            then(device);
        });
}

void IpNeighbourTable::run(const QStringList& arguments, const Done& done) {
    const QString program = ipProgram();
    if (program.isEmpty()) {
        done(false, {}, QStringLiteral("the program ip (iproute2) was not found"));
        return;
    }
    auto* process = new QProcess(this);
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process->setProcessEnvironment(environment);
    process->setChildProcessModifier([] { passCapabilityToChild(CAP_NET_ADMIN); });
    process->setProgram(program);
    process->setArguments(arguments);

    auto* limit = new QTimer(process);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, process, [process] { process->kill(); });

    // One outcome per run, whichever of the two signals comes first.
    auto reported = std::make_shared<bool>(false);
    const auto finish = [process, done, reported, limit](bool ok, const QString& problem) {
        if (*reported)
            return;
        *reported = true;
        limit->stop();
        const QString output = QString::fromLocal8Bit(process->readAllStandardOutput());
        process->deleteLater();
        done(ok, output, problem);
    };
    connect(process, &QProcess::finished, this, [process, finish](int exitCode, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit) {
            finish(false, QStringLiteral("ip was stopped"));
            return;
        }
        const QString errors = firstLine(QString::fromLocal8Bit(process->readAllStandardError()));
        if (exitCode != 0)
            finish(false, errors.isEmpty() ? QStringLiteral("ip ended with code %1").arg(exitCode) : errors);
        else
            finish(true, {});
    });
    connect(process, &QProcess::errorOccurred, this, [finish](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish(false, QStringLiteral("ip could not be started"));
    });
    limit->start(timeLimitMs);
    process->start();
}

void IpNeighbourTable::enqueue(std::function<void()> job) {
    m_queue.append(std::move(job));
    if (!m_busy)
        QTimer::singleShot(0, this, &IpNeighbourTable::jobDone);
    m_busy = true;
}

void IpNeighbourTable::jobDone() {
    if (m_queue.isEmpty()) {
        m_busy = false;
        return;
    }
    const std::function<void()> job = m_queue.takeFirst();
    job();
}

void IpNeighbourTable::report(Change change, bool ok, const QString& problem) {
    emit finished(change, ok, problem);
    QTimer::singleShot(0, this, &IpNeighbourTable::jobDone);
}

} // namespace kivro::rst
