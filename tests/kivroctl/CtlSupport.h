#pragma once

#include "CoreSupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTest>

namespace kivro::test {

// One run of the real kivroctl program.
struct CtlRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Starts kivroctl on the data folder and waits with the event loop running, so that devices simulated
// in the test's own process keep answering while it works.
inline CtlRun runCtl(const QString& home, const QStringList& arguments, const QByteArray& input = {},
                     int timeoutMs = 30000) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KIVRO_HOME"), home);
    process.setProcessEnvironment(environment);
    process.start(builtProgram(QStringLiteral("kivroctl/kivroctl")), arguments);
    if (!process.waitForStarted())
        return {};
    process.write(input);
    process.closeWriteChannel();
    QSignalSpy finished(&process, &QProcess::finished);
    if (!finished.wait(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    CtlRun run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace kivro::test
