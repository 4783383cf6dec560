#include "SimFleet.h"

#include <QString>
#include <cstdio>
#include <csignal>

namespace kivro::bench {

bool SimFleet::start(int devices, const QStringList& more) {
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(KIVRO_DEVSIM_PATH),
                    QStringList{QStringLiteral("--fleet"), QString::number(devices), QStringLiteral("--listen"),
                                QStringLiteral("127.77.0.1"), QStringLiteral("--base-port"),
                                QStringLiteral("20000"), QStringLiteral("--quiet")} +
                        more);
    while (m_process.waitForReadyRead(30000) || m_process.canReadLine()) {
        while (m_process.canReadLine()) {
            if (m_process.readLine().trimmed() == "ready")
                return true;
        }
    }
    std::fprintf(stderr, "the simulated fleet did not start\n");
    return false;
}

QString SimFleet::stop() {
    if (m_process.state() == QProcess::NotRunning)
        return {};
    ::kill(pid_t(m_process.processId()), SIGTERM);
    m_process.waitForFinished(30000);
    QString summary;
    for (const QByteArray& line : m_process.readAllStandardOutput().split('\n')) {
        if (line.startsWith("summary "))
            summary = QString::fromLatin1(line);
    }
    return summary;
}

FilledDevice SimFleet::place(int n) {
    FilledDevice device;
    device.address = QStringLiteral("127.77.0.%1").arg(1 + n / 10000);
    device.port = 20000 + n % 10000;
    return device;
}

} // namespace kivro::bench
