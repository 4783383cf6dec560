// The console's start-up on SQLite and on a PostgreSQL server, with the worst realistic fleet: 60,000
// devices, all ticked, 5,000 groups, a timer on every device due later today, a million History rows, and
// the devices answering (a simulated fleet), so that the start-up poll meets real devices.
//
// Measured on the real program (KivroControlCenter, offscreen), from the moment it is started until its
// window answers: a later start's "bring your window to the front" on the console's own socket is
// answered from the program's event loop, which runs once the window is shown; the probe asks it every
// 2 ms from the start. Then it keeps asking every 50 ms for a few seconds, and the slowest answer says
// whether the window stays answering while the start-up poll and the timer runner begin. Twice: with the
// timers' due days worked out (a start on a day already begun), and as the first start of a new day, when
// the schedule pass moves every timer's day.
//
//   bench_startup [--devices N] [--history ROWS] [--runs R] [--stores sqlite,server]
#include "BenchServer.h"
#include "FleetFill.h"
#include "SimFleet.h"
#include "platform/DataFolder.h"
#include "schedule/ScheduleRules.h"
#include "store/Database.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <cstdio>

using namespace kivro;

namespace {

// Where the console listens when XDG_RUNTIME_DIR is a private folder: its name comes from the data
// folder's canonical path.
QString socketPath(const QString& runtime, const QString& home) {
    const QString folder = QFileInfo(home).canonicalFilePath();
    const QByteArray hash = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex();
    return runtime + QStringLiteral("/KivroCC-") + QString::fromLatin1(hash.left(24));
}

// One "raise" asked and answered; false when the console is not listening (yet) or did not answer.
bool ask(const QString& path, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write("raise\n");
    socket.flush();
    QElapsedTimer clock;
    clock.start();
    while (!socket.canReadLine() && clock.elapsed() < timeoutMs)
        socket.waitForReadyRead(int(timeoutMs - clock.elapsed()));
    return socket.readLine() == "raised\n";
}

// The console's clock reads 11:59:30 today at its start: every timer lies ahead today, none falls due.
qint64 offsetToMorning() {
    return QDateTime::currentDateTime().msecsTo(QDateTime(QDate::currentDate(), QTime(11, 59, 30)));
}

struct Start {
    double answersMs = -1;
    double worstAfterMs = -1;
};

Start startOnce(const QString& home, int steadySecs) {
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString path = socketPath(runtime.path(), home);
    QProcess console;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KIVRO_HOME"), home);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("KIVRO_CLOCK_OFFSET_MS"), QString::number(offsetToMorning()));
    console.setProcessEnvironment(environment);
    // What it says (offscreen's notes on raise(), mostly) is shown only when it did not answer.
    const QString log = runtime.filePath(QStringLiteral("console.log"));
    console.setStandardOutputFile(log);
    console.setStandardErrorFile(log);
    Start start;
    QElapsedTimer clock;
    clock.start();
    console.start(QStringLiteral(CONSOLE_PROGRAM), {});
    while (clock.elapsed() < 60000 && console.state() != QProcess::NotRunning) {
        if (ask(path, 60000)) {
            start.answersMs = double(clock.nsecsElapsed()) / 1e6;
            break;
        }
        QThread::msleep(2);
    }
    if (start.answersMs >= 0) {
        QElapsedTimer steady;
        steady.start();
        while (steady.elapsed() < steadySecs * 1000) {
            QElapsedTimer one;
            one.start();
            if (!ask(path, 30000))
                break;
            start.worstAfterMs = std::max(start.worstAfterMs, double(one.nsecsElapsed()) / 1e6);
            QThread::msleep(50);
        }
    }
    ::kill(pid_t(console.processId()), SIGTERM);
    if (!console.waitForFinished(30000)) {
        console.kill();
        console.waitForFinished();
    }
    if (start.answersMs < 0) {
        QFile said(log);
        if (said.open(QIODevice::ReadOnly))
            std::fprintf(stderr, "the console did not answer; it said:\n%s\n", said.readAll().constData());
    }
    return start;
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

void report(const QString& store, const char* what, QList<double> answers, const QList<double>& after,
            int steadySecs) {
    QStringList all; // in the order they ran
    for (double ms : std::as_const(answers))
        all << QString::number(ms, 'f', 0);
    std::sort(answers.begin(), answers.end());
    std::printf("  %-7s %-44s start until the window answers: median %6.0f ms, worst %6.0f ms (runs in order: %s "
                "ms; target < 3000 ms)\n",
                qPrintable(store), what, median(answers), answers.last(), qPrintable(all.join(", ")));
    std::printf("  %-7s %-44s slowest answer in the %d s after (start-up poll under way): median of runs %.0f ms, "
                "worst %.0f ms\n",
                qPrintable(store), what, steadySecs, median(after), *std::max_element(after.begin(), after.end()));
    std::fflush(stdout);
}

// Every timer's due day set back to yesterday, as the schedule pass left it then: the first start of a
// new day moves all of them (the rows' dates are rewritten at start).
void backToYesterday(const QString& home) {
    Database db(DataFolder::single(home));
    const QString yesterday = QDate::currentDate().addDays(-1).toString(Qt::ISODate);
    db.execute(QStringLiteral("UPDATE \"Timer\" SET \"Date\" = '%1', \"NextDue\" = '%1'").arg(yesterday));
}

void measure(const QString& store, const QString& home, int devices, qint64 history, int runs) {
    if (devices == 0) {
        { Database db(DataFolder::single(home)); } // the empty store made, as a first start would find it
        QList<double> answers, after;
        for (int r = 0; r < runs; ++r) {
            const Start start = startOnce(home, 1);
            answers << start.answersMs;
            after << start.worstAfterMs;
        }
        report(store, "no devices:", answers, after, 1);
        return;
    }
    {
        Database db(DataFolder::single(home));
        QElapsedTimer fill;
        fill.start();
        const QDate today = QDate::currentDate();
        bench::FillFleet(
            db, devices,
            [today](int i) {
                bench::FilledDevice device = bench::SimFleet::place(i - 1);
                device.task = i % 5;
                device.date = today;
                device.at = QTime(12, 0).addSecs(60 * ((i * 7) % 720));
                return device;
            },
            history);
        std::printf("  %-7s %d devices, all ticked, %d groups, a timer each due today, %lld History rows: filled "
                    "in %.1f s\n",
                    qPrintable(store), devices, devices / 12, static_cast<long long>(history),
                    double(fill.elapsed()) / 1000);
    }
    QList<double> answers, after;
    for (int r = 0; r < runs; ++r) {
        const Start start = startOnce(home, 5);
        answers << start.answersMs;
        after << start.worstAfterMs;
    }
    report(store, "60,000 devices, timers' days worked out:", answers, after, 5);
    answers.clear();
    after.clear();
    for (int r = 0; r < runs; ++r) {
        backToYesterday(home);
        const Start start = startOnce(home, 5);
        answers << start.answersMs;
        after << start.worstAfterMs;
    }
    report(store, "60,000 devices, a new day's first start:", answers, after, 5);

    // What the new day's start adds: the schedule pass over every timer, alone, in this process.
    QList<double> pass;
    for (int r = 0; r < 3; ++r) {
        backToYesterday(home);
        Database db(DataFolder::single(home));
        QElapsedTimer clock;
        clock.start();
        UpdateNextDates(db, QDateTime(QDate::currentDate(), QTime(11, 59, 30)));
        pass << double(clock.nsecsElapsed()) / 1e6;
    }
    std::printf("  %-7s %-44s the schedule pass alone, moving every timer's day: median %.0f ms (of 3)\n",
                qPrintable(store), "60,000 devices, a new day's first start:", median(pass));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int devices = 60000;
    qint64 history = 1000000;
    int runs = 5;
    QStringList stores{QStringLiteral("sqlite"), QStringLiteral("server")};
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--devices"))
            devices = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--history"))
            history = args.at(i + 1).toLongLong();
        else if (args.at(i) == QLatin1String("--runs"))
            runs = qMax(1, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--stores"))
            stores = args.at(i + 1).split(',');
    }
    std::printf("Console start-up, the real program under offscreen; %s\n", qPrintable(bench::loadLine()));
    bench::SimFleet fleet;
    if (!fleet.start(devices))
        return 1;
    for (const QString& store : std::as_const(stores)) {
        std::unique_ptr<bench::BenchServer> server;
        for (int size : {0, devices}) {
            QTemporaryDir home;
            if (store != QLatin1String("sqlite")) {
                if (!server)
                    server = std::make_unique<bench::BenchServer>();
                else
                    server->resetDatabase();
                if (!server->started()) {
                    std::printf("  %-7s not measured: no PostgreSQL cluster could be started (postgresql-15 "
                                "installed?)\n",
                                qPrintable(store));
                    break;
                }
                bench::pointFolderAt(home.path(), server->service());
            }
            measure(store, home.path(), size, history, runs);
        }
    }
    const QString summary = fleet.stop();
    std::printf("  devices' own count: %s\n%s\n", qPrintable(summary), qPrintable(bench::loadLine()));
    return 0;
}
