#pragma once

#include "CoreSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <grp.h>
#include <unistd.h>

namespace kivro::test {

// One run of the real kivroctl program.
struct CtlRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// The program as another user can start it: the build folder may lie where only its owner may enter
// (a checkout in /root), so that user gets a copy of its own in /tmp. The program links only system
// libraries, so the copy runs as the build does.
inline QString ctlProgramFor(uid_t user) {
    const QString built = builtProgram(QStringLiteral("kivroctl/kivroctl"));
    if (user == 0)
        return built;
    static QTemporaryDir copies(QStringLiteral("/tmp/kivroctl-copy-XXXXXX"));
    const QString copy = copies.filePath(QStringLiteral("kivroctl"));
    if (!QFile::exists(copy)) {
        const QFile::Permissions everyoneRuns = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                QFile::ExeOther;
        if (!copies.isValid() || !QFile::setPermissions(copies.path(), everyoneRuns) ||
            !QFile::copy(built, copy) || !QFile::setPermissions(copy, everyoneRuns))
            return built;
    }
    return copy;
}

// Starts kivroctl on the data folder as it is and waits with the event loop running, so that devices
// simulated in the test's own process keep answering while it works. With asUser (a test running as root),
// the program runs under that user's account.
inline CtlRun runCtlAsIs(const QString& home, const QStringList& arguments, const QByteArray& input = {},
                         int timeoutMs = 30000, uid_t asUser = 0) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KIVRO_HOME"), home);
    process.setProcessEnvironment(environment);
    if (asUser != 0) {
        process.setChildProcessModifier([asUser] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(asUser) != 0 || ::setuid(asUser) != 0)
                ::_exit(126);
        });
    }
    process.start(ctlProgramFor(asUser), arguments);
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

// kivroctl makes no database on its own: a data folder that holds none gets it as an operator makes it,
// with kivroctl store init, before the first run on it (a SQLite file that is not there, or a server's
// schema not yet set up by this test program). What init says is of no interest here: a folder it cannot
// set up is met again by the run that follows.
inline void prepareFleet(const QString& home, uid_t asUser = 0) {
    static QSet<QString> servers;
    const QSettings settings(QDir(home).filePath(QStringLiteral("KivroCC")), QSettings::IniFormat);
    const bool server =
        settings.value(QStringLiteral("Store/Driver")).toString() == QLatin1String("postgresql");
    if (server ? servers.contains(home)
               : QFileInfo::exists(QDir(home).filePath(QStringLiteral("KivroCC.sqlite"))))
        return;
    const CtlRun init =
        runCtlAsIs(home, {QStringLiteral("store"), QStringLiteral("init")}, {}, 30000, asUser);
    if (server && init.exitCode == 0)
        servers.insert(home);
}

// kivroctl on a data folder that holds a fleet, made first when there is none; the store verbs, which
// make fleets themselves, meet the folder as it is.
inline CtlRun runCtl(const QString& home, const QStringList& arguments, const QByteArray& input = {},
                     int timeoutMs = 30000, uid_t asUser = 0) {
    if (arguments.value(0) != QLatin1String("store"))
        prepareFleet(home, asUser);
    return runCtlAsIs(home, arguments, input, timeoutMs, asUser);
}

// kivroctl with arguments given as bytes (which need not be UTF-8), through the shell's printf.
inline CtlRun runCtlBytes(const QString& home, const QList<QByteArray>& arguments,
                          const QByteArray& input = {}) {
    if (arguments.value(0) != "store")
        prepareFleet(home);
    QString script = QStringLiteral("exec \"$0\"");
    for (const QByteArray& argument : arguments) {
        QString octal;
        for (const char c : argument)
            octal += QStringLiteral("\\%1").arg(uint(uchar(c)), 3, 8, QLatin1Char('0'));
        script += QStringLiteral(" \"$(printf '%1')\"").arg(octal);
    }
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KIVRO_HOME"), home);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), script, builtProgram(QStringLiteral("kivroctl/kivroctl"))});
    if (!process.waitForStarted())
        return {};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000))
        return {};
    CtlRun run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace kivro::test
