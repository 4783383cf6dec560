// Wall time of one command from a script, `kivroctl on NAME` against a simulated device, next to
// programs that do nothing: /bin/true and a Python one-off. Runs one after the other on one device, so
// every run after the first also waits out whatever is left of the device's pause from the run before.
#include "platform/DataFolder.h"
#include "store/Database.h"
#include "store/TableHandle.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace kivro;

namespace {

constexpr int Runs = 20;

quint16 startSimulator(QProcess& process) {
    process.start(QStringLiteral(KIVRO_DEVSIM_PATH),
                  {QStringLiteral("--devices"), QStringLiteral("1"), QStringLiteral("--quiet")});
    quint16 port = 0;
    const QRegularExpression listening(QStringLiteral("^listening 127\\.0\\.0\\.1:(\\d+)"));
    while (process.waitForReadyRead(5000) || process.canReadLine()) {
        while (process.canReadLine()) {
            const QString line = QString::fromLatin1(process.readLine()).trimmed();
            if (line == QLatin1String("ready") && port != 0)
                return port;
            const auto match = listening.match(line);
            if (match.hasMatch())
                port = quint16(match.captured(1).toUInt());
        }
    }
    std::fprintf(stderr, "the simulator did not start: %s\n", process.readAllStandardError().constData());
    std::exit(1);
}

// Median and best of Runs runs, in milliseconds; the exit code of the last run.
struct Figures {
    double median = 0;
    double best = 0;
    int exitCode = -1;
};

Figures time(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
             int pauseMs) {
    QList<double> runs;
    Figures figures;
    for (int i = 0; i < Runs; ++i) {
        QProcess process;
        process.setProcessEnvironment(environment);
        QElapsedTimer clock;
        clock.start();
        process.start(program, arguments);
        process.waitForFinished(-1);
        runs << clock.nsecsElapsed() / 1e6;
        figures.exitCode = process.exitCode();
        // A script that sends one command now and then, not back to back.
        QThread::msleep(ulong(pauseMs));
    }
    std::sort(runs.begin(), runs.end());
    figures.median = runs.at(runs.size() / 2);
    figures.best = runs.first();
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QProcess simulator;
    const quint16 port = startSimulator(simulator);
    QTemporaryDir home;
    {
        Database db(DataFolder::single(home.path()));
        TableHandle master(db, Table::Master);
        master.open();
        master.append();
        master.setField(QStringLiteral("Name"), QStringLiteral("Rack"));
        master.setField(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
        master.setField(QStringLiteral("Port"), QString::number(port));
        master.post();
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KIVRO_HOME"), home.path());

    const Figures truth = time(QStringLiteral("/bin/true"), {}, environment, 200);
    const Figures python =
        time(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral("pass")}, environment, 200);
    const Figures on = time(QStringLiteral(KIVROCTL_PROGRAM), {QStringLiteral("on"), QStringLiteral("Rack")},
                            environment, 200);
    std::printf("%d runs each, 200 ms apart; wall time in ms\n", Runs);
    std::printf("%-22s median %7.2f  best %7.2f\n", "/bin/true", truth.median, truth.best);
    std::printf("%-22s median %7.2f  best %7.2f\n", "python3 -c pass", python.median, python.best);
    std::printf("%-22s median %7.2f  best %7.2f  (exit %d)\n", "kivroctl on Rack", on.median, on.best,
                on.exitCode);
    const Figures backToBack = time(QStringLiteral(KIVROCTL_PROGRAM),
                                    {QStringLiteral("on"), QStringLiteral("Rack")}, environment, 0);
    std::printf("%-22s median %7.2f  best %7.2f  (back to back: each waits out the last one's pause)\n",
                "kivroctl on Rack", backToBack.median, backToBack.best);
    simulator.kill();
    simulator.waitForFinished();
    return 0;
}
