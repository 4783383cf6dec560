// How often an idle `kivroctl serve` wakes: the context switches of all its threads over a few seconds
// with no device, no timer and no poll, per second. The runner's clock ticks once a second by design.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>

namespace {

long switches(qint64 pid) {
    long total = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QRegularExpression line(QStringLiteral("^(?:non)?voluntary_ctxt_switches:\\s+(\\d+)"),
                                  QRegularExpression::MultilineOption);
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task + QStringLiteral("/status")));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        auto matches = line.globalMatch(QString::fromLatin1(file.readAll()));
        while (matches.hasNext())
            total += matches.next().captured(1).toLong();
    }
    return total;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    constexpr int Seconds = 5;
    QTemporaryDir home;
    QProcess serve;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KIVRO_HOME"), home.path());
    serve.setProcessEnvironment(environment);
    // kivroctl makes no database on its own.
    QProcess init;
    init.setProcessEnvironment(environment);
    init.start(QStringLiteral(KIVROCTL_PROGRAM), {QStringLiteral("store"), QStringLiteral("init")});
    if (!init.waitForFinished() || init.exitCode() != 0) {
        std::fprintf(stderr, "kivroctl store init failed\n");
        return 1;
    }
    serve.start(QStringLiteral(KIVROCTL_PROGRAM), {QStringLiteral("serve")});
    if (!serve.waitForStarted()) {
        std::fprintf(stderr, "kivroctl serve did not start\n");
        return 1;
    }
    // Past the start-up and the channel's first look.
    QThread::sleep(1);
    const long before = switches(serve.processId());
    QThread::sleep(Seconds);
    const long after = switches(serve.processId());
    std::printf(
        "idle kivroctl serve: %.1f wake-ups per second over %d s (the runner's clock: 1 per second)\n",
        double(after - before) / Seconds, Seconds);
    serve.terminate();
    serve.waitForFinished();
    return 0;
}
