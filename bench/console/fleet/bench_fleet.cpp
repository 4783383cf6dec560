// A team's fleet on one PostgreSQL server: consoles and services (kivroctl serve) on data folders of their
// own (machines of their own), 60,000 devices with a timer each, a simulated fleet answering, timers
// falling due every minute of the run, and kivroctl adding and removing devices meanwhile. Figures: every
// (timer, minute) fired exactly once, counted from History and from the devices' own counts; and how long
// after each change every console showed it.
//
// The consoles are this program started with --console: the same assembly as KivroControlCenter's main
// (the application, the store opened as main opens it, the program clock, Console, the window shown,
// offscreen), and beside it a watch on the main list that prints when a changed device appears or goes.
// Their clocks, the services' and kivroctl's read 11:59 when the run starts (KIVRO_CLOCK_OFFSET_MS), so
// that the first timers fall due a minute later.
//
//   bench_fleet [--minutes M] [--per-minute K] [--devices N] [--consoles C] [--services S]
//               [--change-every SECONDS] [--history ROWS]
#include "Application.h"
#include "BenchServer.h"
#include "Console.h"
#include "FleetFill.h"
#include "KivroList.h"
#include "Main.h"
#include "OpenDatabase.h"
#include "SimFleet.h"
#include "SingleInstance.h"
#include "platform/DataFolder.h"
#include "platform/Dialogs.h"
#include "platform/Errors.h"
#include "platform/PrivateFiles.h"
#include "platform/Shell.h"
#include "platform/StopSignals.h"
#include "store/Database.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>

using namespace kivro;

namespace {

const QString ChangedPrefix = QStringLiteral("chg-");

// One clock for every process of the run.
qint64 monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Runs the event loop for a while, sleeping when there is nothing to do.
void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// ---- The console ------------------------------------------------------------------------------------

int consoleChild(int argc, char** argv) {
    kivro::Application app(argc, argv);
    app.setApplicationName(QStringLiteral("KivroControlCenter"));
    Dialogs dialogs;
    Shell shell;
    app.setDialogs(&dialogs);
    const DataFolder folder = DataFolder::fromEnvironment();
    SingleInstance instance(folder);
    {
        const PrivateFiles::Scope privateFiles;
        if (!instance.claim())
            return instance.handOver();
    }
    std::unique_ptr<Database> db = openDatabase(folder, dialogs);
    if (!db)
        return 1;
    warnWithoutLock(folder, dialogs);
    Context ctx{*db, dialogs, shell, programClock(), folder};
    std::unique_ptr<Console> console;
    try {
        console = std::make_unique<Console>(ctx);
    } catch (const KivroError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.message()));
        return 1;
    }
    TKivroCCMain& window = console->main();
    QObject::connect(console.get(), &Console::finished, &app, &QCoreApplication::quit);
    StopSignals stop;
    QObject::connect(&stop, &StopSignals::stopRequested, console.get(), &Console::stop);

    // The watch: the changed devices in the list, told when they come and go.
    QSet<QString> shown;
    KivroCheckList& list = *window.KivroList;
    const auto look = [&] {
        const qint64 now = monotonicNs();
        QSet<QString> names;
        for (int row = 0; row < list.count(); ++row) {
            const TKivro* entry = list.entry(row);
            if (entry && entry->Name.startsWith(ChangedPrefix))
                names.insert(entry->Name);
        }
        for (const QString& name : std::as_const(names)) {
            if (!shown.contains(name))
                std::printf("seen %s present %lld\n", qPrintable(name), static_cast<long long>(now));
        }
        for (const QString& name : std::as_const(shown)) {
            if (!names.contains(name))
                std::printf("seen %s absent %lld\n", qPrintable(name), static_cast<long long>(now));
        }
        std::fflush(stdout);
        shown = names;
    };
    KivroListModel& rows = list.rows();
    QObject::connect(&rows, &QAbstractItemModel::modelReset, &rows, look);
    QObject::connect(&rows, &QAbstractItemModel::rowsInserted, &rows, look);
    QObject::connect(&rows, &QAbstractItemModel::rowsRemoved, &rows, look);

    window.show();
    instance.setWindow(&window);
    QTimer::singleShot(0, &app, [] {
        std::printf("ready %lld\n", static_cast<long long>(monotonicNs()));
        std::fflush(stdout);
    });
    const int result = app.exec();
    console.reset();
    return result;
}

// ---- The run ----------------------------------------------------------------------------------------

struct Options {
    int minutes = 10;
    int perMinute = 100;
    int devices = 60000;
    int consoles = 5;
    int services = 2;
    int changeEverySecs = 5;
    qint64 history = 1000000;
};

struct Change {
    QString name;
    bool add = true;
    qint64 startNs = 0;
    qint64 endNs = 0;
    int exitCode = -1;
};

double percentile(QList<double> values, double p) {
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(qMin(values.size() - 1, qsizetype(double(values.size()) * p)));
}

class Run : public QObject {
public:
    Run(const Options& options, const QString& self) : m_options(options), m_self(self) {
        // KIVRO_BENCH_KEEP=1 keeps the folders and the programs' logs for a look afterwards.
        m_root.setAutoRemove(qEnvironmentVariable("KIVRO_BENCH_KEEP") != QLatin1String("1"));
    }
    int exec();

private:
    QString folder(const QString& name) const { return m_root.filePath(name); }
    QProcessEnvironment environmentFor(const QString& home) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KIVRO_HOME"), home);
        environment.insert(QStringLiteral("KIVRO_CLOCK_OFFSET_MS"), QString::number(m_offsetMs));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return environment;
    }
    bool fill();
    bool startServices();
    bool startConsoles();
    void nextChange();
    void readConsole(int which);
    void sampleLoad();
    void report(const QString& fleetSummary);
    // The program clock's moment as this machine's milliseconds since 1970.
    qint64 realMs(const QDateTime& programTime) const { return programTime.toMSecsSinceEpoch() - m_offsetMs; }

    Options m_options;
    QString m_self;
    QTemporaryDir m_root;
    std::unique_ptr<bench::BenchServer> m_server;
    bench::SimFleet m_fleet;
    qint64 m_offsetMs = 0;
    QDate m_day;
    QList<QProcess*> m_services;
    QList<QProcess*> m_consoles;
    QList<QTemporaryDir*> m_runtimes;
    QList<QByteArray> m_consoleOutput;
    QList<bool> m_ready;
    // Per console: name and kind ("present"/"absent") -> when it was seen.
    QList<QMap<QString, qint64>> m_seen;
    QList<Change> m_changes;
    QProcess* m_ctl = nullptr;
    int m_changeNumber = 0;
    bool m_changing = true;
    QList<double> m_loads;
    QString m_timeline;
};

bool Run::fill() {
    const QString seed = folder(QStringLiteral("seed"));
    bench::pointFolderAt(seed, m_server->service());
    Database db(DataFolder::single(seed));
    const int due = m_options.perMinute * m_options.minutes;
    QElapsedTimer clock;
    clock.start();
    const QDate today = m_day;
    const int perMinute = m_options.perMinute;
    bench::FillFleet(
        db, m_options.devices,
        [&](int i) {
            bench::FilledDevice device = bench::SimFleet::place(i - 1);
            device.task = 0; // Power On
            device.date = today;
            if (i - 1 < due)
                device.at = QTime(12, 0).addSecs(60 * ((i - 1) / perMinute));
            else // due later today: the runner's list of the day is full
                device.at = QTime(13, 0).addSecs(60 * ((i * 7) % 600));
            return device;
        },
        m_options.history);
    std::printf("filled %d devices with a timer each (%d due in the run, %d a minute from 12:00) and %lld "
                "History rows in %.1f s\n",
                m_options.devices, due, perMinute, static_cast<long long>(m_options.history),
                double(clock.elapsed()) / 1000);
    std::fflush(stdout);
    return true;
}

bool Run::startServices() {
    for (int s = 0; s < m_options.services; ++s) {
        const QString home = folder(QStringLiteral("service%1").arg(s + 1));
        bench::pointFolderAt(home, m_server->service(), folder(QStringLiteral("seed")));
        // A service switches a minute's timers in parallel, as a team's would be set up.
        bench::writeSetting(home, QStringLiteral("Exchanges/Parallel"), 16);
        auto* process = new QProcess(this);
        process->setProcessEnvironment(environmentFor(home));
        process->setStandardErrorFile(folder(QStringLiteral("service%1.log").arg(s + 1)));
        process->start(QStringLiteral(KIVROCTL_PROGRAM), {QStringLiteral("serve")});
        m_services << process;
        QElapsedTimer wait;
        wait.start();
        for (;;) {
            QFile log(folder(QStringLiteral("service%1.log").arg(s + 1)));
            if (log.open(QIODevice::ReadOnly) && log.readAll().contains("serving"))
                break;
            if (wait.elapsed() > 60000 || process->state() == QProcess::NotRunning) {
                std::fprintf(stderr, "service %d did not start\n", s + 1);
                return false;
            }
            QThread::msleep(20);
        }
    }
    return true;
}

bool Run::startConsoles() {
    QElapsedTimer clock;
    clock.start();
    for (int c = 0; c < m_options.consoles; ++c) {
        const QString home = folder(QStringLiteral("console%1").arg(c + 1));
        bench::pointFolderAt(home, m_server->service(), folder(QStringLiteral("seed")));
        auto* runtime = new QTemporaryDir;
        QFile::setPermissions(runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_runtimes << runtime;
        QProcessEnvironment environment = environmentFor(home);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime->path());
        auto* process = new QProcess(this);
        process->setProcessEnvironment(environment);
        process->setStandardErrorFile(folder(QStringLiteral("console%1.log").arg(c + 1)));
        m_consoles << process;
        m_consoleOutput << QByteArray();
        m_ready << false;
        m_seen << QMap<QString, qint64>();
        connect(process, &QProcess::readyReadStandardOutput, this, [this, c] { readConsole(c); });
        process->start(m_self, {QStringLiteral("--console")});
    }
    // All start at once, as a team's morning would have it; each says when its window is up.
    QElapsedTimer wait;
    wait.start();
    int ready = 0;
    while (ready < m_options.consoles && wait.elapsed() < 120000) {
        runFor(50);
        ready = int(std::count(m_ready.begin(), m_ready.end(), true));
    }
    std::printf("%d of %d consoles up after %.1f s\n", ready, m_options.consoles, double(clock.elapsed()) / 1000);
    std::fflush(stdout);
    return ready == m_options.consoles;
}

void Run::readConsole(int which) {
    QByteArray& output = m_consoleOutput[which];
    output += m_consoles.at(which)->readAllStandardOutput();
    qsizetype end;
    while ((end = output.indexOf('\n')) >= 0) {
        const QList<QByteArray> words = output.left(end).split(' ');
        if (words.size() == 4 && words.at(0) == "seen") {
            const QString key = QString::fromLatin1(words.at(1) + ' ' + words.at(2));
            if (!m_seen[which].contains(key))
                m_seen[which].insert(key, words.at(3).toLongLong());
            output.remove(0, end + 1);
        } else {
            if (words.value(0) == "ready")
                m_ready[which] = true;
            output.remove(0, end + 1);
        }
    }
}

// One change at a time: a device added, and the one added before it removed, by turns.
void Run::nextChange() {
    if (!m_changing)
        return;
    Change change;
    const bool add = m_changeNumber % 2 == 0;
    const int number = m_changeNumber / 2;
    ++m_changeNumber;
    change.add = add;
    change.name = ChangedPrefix + QString::number(number);
    QStringList arguments = add ? QStringList{QStringLiteral("add"), change.name, QStringLiteral("--address"),
                                              QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                              QStringLiteral("9"), QStringLiteral("--password-stdin")}
                                : QStringList{QStringLiteral("remove"), change.name};
    m_ctl = new QProcess(this);
    m_ctl->setProcessEnvironment(environmentFor(folder(QStringLiteral("kivroctl"))));
    m_ctl->setStandardOutputFile(QProcess::nullDevice());
    change.startNs = monotonicNs();
    m_changes << change;
    connect(m_ctl, &QProcess::finished, this, [this](int code) {
        m_changes.last().endNs = monotonicNs();
        m_changes.last().exitCode = code;
        if (code != 0)
            std::fprintf(stderr, "kivroctl: %s\n", m_ctl->readAllStandardError().constData());
        m_ctl->deleteLater();
        // A precise timer and a random part: Qt aligns coarse timers of several processes to the same
        // moments, which would lock the changes to the consoles' looks and show one delay only.
        const int jitterMs = int(QRandomGenerator::global()->bounded(1000));
        QTimer::singleShot(m_options.changeEverySecs * 1000 - 500 + jitterMs, Qt::PreciseTimer, this,
                           &Run::nextChange);
    });
    m_ctl->start(QStringLiteral(KIVROCTL_PROGRAM), arguments);
    if (add)
        m_ctl->write("secret\n");
    m_ctl->closeWriteChannel();
}

void Run::sampleLoad() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (file.open(QIODevice::ReadOnly))
        m_loads << QString::fromLatin1(file.readAll()).section(' ', 0, 0).toDouble();
}

int Run::exec() {
    std::printf("Fleet run: %d consoles and %d services on one PostgreSQL server, %d devices (simulated), %d "
                "minutes of timers, %d a minute; a change by kivroctl every %d s; %s\n",
                m_options.consoles, m_options.services, m_options.devices, m_options.minutes,
                m_options.perMinute, m_options.changeEverySecs, qPrintable(bench::loadLine()));
    std::fflush(stdout);
    // A team's server keeps its commits durable.
    m_server = std::make_unique<bench::BenchServer>(true);
    if (!m_server->started()) {
        std::printf("not measured: no PostgreSQL cluster could be started (postgresql-15 installed?)\n");
        return 0;
    }
    m_timeline = folder(QStringLiteral("timeline"));
    if (!m_fleet.start(m_options.devices, {QStringLiteral("--timeline"), m_timeline}))
        return 1;
    m_day = QDate::currentDate();
    fill();
    bench::pointFolderAt(folder(QStringLiteral("kivroctl")), m_server->service(), folder(QStringLiteral("seed")));
    // From here on the programs' clock reads 11:59:00 and on.
    m_offsetMs = QDateTime::currentDateTime().msecsTo(QDateTime(m_day, QTime(11, 59, 0)));
    const qint64 runStartMs = QDateTime::currentMSecsSinceEpoch();
    if (!startServices() || !startConsoles())
        return 1;
    QTimer loads;
    connect(&loads, &QTimer::timeout, this, &Run::sampleLoad);
    loads.start(10000);
    sampleLoad();
    nextChange();
    // Until a minute after the last due minute began: time for it to be switched, and a change or two more.
    const qint64 endMs = realMs(QDateTime(m_day, QTime(12, 0).addSecs(60 * m_options.minutes)));
    QElapsedTimer progress;
    progress.start();
    while (QDateTime::currentMSecsSinceEpoch() < endMs) {
        runFor(100);
        if (progress.elapsed() > 60000) {
            progress.restart();
            std::printf("  %.0f s into the run, %lld changes so far\n",
                        double(QDateTime::currentMSecsSinceEpoch() - runStartMs) / 1000,
                        static_cast<long long>(m_changes.size()));
            std::fflush(stdout);
        }
    }
    m_changing = false;
    // The last change seen, then everything stops.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 5000 || (m_ctl && m_changes.last().endNs == 0 && settle.elapsed() < 30000))
        runFor(50);
    sampleLoad();
    for (QProcess* process : std::as_const(m_consoles) + m_services)
        ::kill(pid_t(process->processId()), SIGTERM);
    for (QProcess* process : std::as_const(m_consoles) + m_services) {
        if (!process->waitForFinished(30000)) {
            process->kill();
            process->waitForFinished();
        }
    }
    for (int c = 0; c < m_consoles.size(); ++c)
        readConsole(c);
    report(m_fleet.stop());
    qDeleteAll(m_runtimes);
    return 0;
}

void Run::report(const QString& fleetSummary) {
    const int due = m_options.perMinute * m_options.minutes;
    // History: the timers' rows per device.
    QMap<int, int> historyCount;
    QMap<int, qint64> firstTime;
    int notAnswered = 0;
    const QString rows = m_server->psql(QStringLiteral(
        "SELECT \"Index\", count(*), min(\"Time\"), sum(CASE WHEN \"Outcome\" = 'answered' THEN 0 ELSE 1 END) "
        "FROM \"History\" WHERE \"Source\" = 'timer' GROUP BY \"Index\""));
    for (const QString& line : rows.split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split('|');
        historyCount[f.at(0).toInt()] = f.at(1).toInt();
        firstTime[f.at(0).toInt()] = f.at(2).toLongLong();
        notAnswered += f.at(3).toInt();
    }
    const QString fired = m_server->psql(QStringLiteral("SELECT count(*) FROM \"Fired\""));
    const QString pending = m_server->psql(QStringLiteral("SELECT count(*) FROM \"Pending\""));
    const QString historyRows = m_server->psql(QStringLiteral("SELECT count(*) FROM \"History\""));
    // The devices' own count: Power On requests per device.
    QMap<int, int> deviceCount;
    QList<qint64> powerOnUs;
    QFile timeline(m_timeline);
    if (timeline.open(QIODevice::ReadOnly)) {
        while (!timeline.atEnd()) {
            const QList<QByteArray> f = timeline.readLine().split(' ');
            if (f.size() < 2 || f.at(1) != "n")
                continue;
            const QList<QByteArray> place = f.at(0).split(':');
            const int host = place.at(0).split('.').value(3).toInt();
            const int n = (host - 1) * 10000 + place.value(1).toInt() - 20000;
            ++deviceCount[n + 1];
            powerOnUs << f.value(3).toLongLong();
        }
    }
    int once = 0, missing = 0, twice = 0, deviceOnce = 0, deviceMissing = 0, deviceTwice = 0, stray = 0;
    QList<double> late;
    QMap<int, double> firstOfMinute;
    for (int index = 1; index <= due; ++index) {
        const int h = historyCount.value(index), d = deviceCount.value(index);
        once += h == 1;
        missing += h == 0;
        twice += h > 1;
        deviceOnce += d == 1;
        deviceMissing += d == 0;
        deviceTwice += d > 1;
        if (h > 0) {
            const QTime at = QTime(12, 0).addSecs(60 * ((index - 1) / m_options.perMinute));
            const double seconds = double(firstTime.value(index) - realMs(QDateTime(m_day, at))) / 1000;
            late << seconds;
            const int minute = (index - 1) / m_options.perMinute;
            firstOfMinute[minute] = firstOfMinute.contains(minute) ? qMin(firstOfMinute[minute], seconds) : seconds;
        }
    }
    for (auto it = historyCount.begin(); it != historyCount.end(); ++it)
        stray += it.key() > due ? it.value() : 0;
    for (auto it = deviceCount.begin(); it != deviceCount.end(); ++it)
        stray += it.key() > due ? it.value() : 0;
    std::printf("\nTimers: %d (timer, minute) due in the run\n", due);
    std::printf("  History: %d fired exactly once, %d not at all, %d more than once; %d timer rows not answered; "
                "%d rows for timers not due (should be 0, with the devices' own below)\n",
                once, missing, twice, notAnswered, stray);
    std::printf("  devices' own count of Power On: %d exactly once, %d none, %d more than once\n", deviceOnce,
                deviceMissing, deviceTwice);
    std::printf("  Fired claims %s, Pending rows left %s, History rows at the end %s\n", qPrintable(fired),
                qPrintable(pending), qPrintable(historyRows));
    std::printf("  from the due minute to the History row: median %.2f s, p99 %.2f s, worst %.2f s\n",
                percentile(late, 0.5), percentile(late, 0.99), percentile(late, 1.0));
    std::printf("  the first of each minute's timers: median %.2f s, worst %.2f s after its minute began\n",
                percentile(firstOfMinute.values(), 0.5), percentile(firstOfMinute.values(), 1.0));
    std::sort(powerOnUs.begin(), powerOnUs.end());
    int closeGaps = 0;
    for (qsizetype i = 1; i < powerOnUs.size(); ++i)
        closeGaps += powerOnUs.at(i) - powerOnUs.at(i - 1) < 100000;
    std::printf("  Power On requests less than 100 ms after the one before (across devices; the spacing is "
                "PowerOnSpacingMs=100): %d of %lld\n",
                closeGaps, static_cast<long long>(powerOnUs.size()));
    std::printf("  simulated fleet: %s\n", qPrintable(fleetSummary));

    std::printf("\nChanges by kivroctl: %lld (adds and removes by turns)\n", static_cast<long long>(m_changes.size()));
    QList<double> afterEnd, afterStart;
    int unseen = 0, failed = 0, overSecond = 0;
    for (int c = 0; c < m_consoles.size(); ++c) {
        QList<double> mine;
        int mineUnseen = 0;
        for (const Change& change : std::as_const(m_changes)) {
            if (change.exitCode != 0 || change.endNs == 0) {
                failed += c == 0;
                continue;
            }
            const QString key = change.name + (change.add ? QStringLiteral(" present") : QStringLiteral(" absent"));
            if (!m_seen.at(c).contains(key)) {
                ++mineUnseen;
                continue;
            }
            const qint64 seen = m_seen.at(c).value(key);
            mine << double(seen - change.endNs) / 1e6;
            afterStart << double(seen - change.startNs) / 1e6;
            overSecond += seen - change.startNs > 1000000000;
        }
        afterEnd << mine;
        unseen += mineUnseen;
        std::printf("  console %d: seen %lld, not seen %d; after kivroctl ended: median %.0f ms, worst %.0f ms\n",
                    c + 1, static_cast<long long>(mine.size()), mineUnseen, percentile(mine, 0.5),
                    percentile(mine, 1.0));
    }
    QList<double> ctl;
    for (const Change& change : std::as_const(m_changes)) {
        if (change.endNs)
            ctl << double(change.endNs - change.startNs) / 1e6;
    }
    std::printf("  every console: after kivroctl ended median %.0f ms, p99 %.0f ms, worst %.0f ms; after it "
                "started median %.0f ms, worst %.0f ms; %d over 1 s from its start; %d not seen; %d changes "
                "failed\n",
                percentile(afterEnd, 0.5), percentile(afterEnd, 0.99), percentile(afterEnd, 1.0),
                percentile(afterStart, 0.5), percentile(afterStart, 1.0), overSecond, unseen, failed);
    std::printf("  kivroctl itself (start to end): median %.0f ms, worst %.0f ms\n", percentile(ctl, 0.5),
                percentile(ctl, 1.0));
    std::printf("\nload average (1 min) during the run: min %.2f, median %.2f, max %.2f; %s\n",
                percentile(m_loads, 0), percentile(m_loads, 0.5), percentile(m_loads, 1.0),
                qPrintable(bench::loadLine()));
    std::printf("logs of the services and consoles %s in %s\n", m_root.autoRemove() ? "were" : "are",
                qPrintable(m_root.path()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && QByteArray(argv[1]) == "--console")
        return consoleChild(argc, argv);
    QCoreApplication app(argc, argv);
    Options options;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const int value = args.at(i + 1).toInt();
        if (args.at(i) == QLatin1String("--minutes"))
            options.minutes = qMax(1, value);
        else if (args.at(i) == QLatin1String("--per-minute"))
            options.perMinute = qMax(1, value);
        else if (args.at(i) == QLatin1String("--devices"))
            options.devices = qMax(1, value);
        else if (args.at(i) == QLatin1String("--consoles"))
            options.consoles = qMax(1, value);
        else if (args.at(i) == QLatin1String("--services"))
            options.services = qMax(1, value);
        else if (args.at(i) == QLatin1String("--change-every"))
            options.changeEverySecs = qMax(1, value);
        else if (args.at(i) == QLatin1String("--history"))
            options.history = args.at(i + 1).toLongLong();
    }
    options.perMinute = qMin(options.perMinute, options.devices / options.minutes);
    Run run(options, app.applicationFilePath());
    return run.exec();
}
