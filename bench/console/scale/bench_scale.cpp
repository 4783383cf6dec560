// Figures for a large fleet, 6,000 against 60,000 devices, measured on the console's own assembly.
//
// Load, the worst realistic case: every device ticked by Select All, N/12 groups of 10 members (N + N/12
// rows must stay within the 16-bit Index), one timer per device of every kind, one in seven due today
// later in the day. Each size runs in a child process of its own (so that peak memory is its own),
// several times; the figures are medians. The database is filled beforehand by a process of its own, so
// that what the fill took is not counted as the console's memory. A child that does not finish within
// the time limit is reported as such.
//
//   bench_scale [--runs R] [--limit SECONDS] [--sizes 6000,60000]
//   bench_scale --fill N FOLDER [PORT]     only fill a data folder (KIVRO_HOME) with that fleet
#include "Console.h"
#include "KivroList.h"
#include "command/CommandProcessor.h"
#include "editors/GroupProperties.h"
#include "platform/Dialogs.h"
#include "platform/Shell.h"
#include "schedule/ScheduleRules.h"
#include "scheduler/Timer.h"
#include "scheduler/viewtimer.h"
#include "store/Database.h"

#include "KivroTabBar.h"
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QListWidget>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>

using namespace kivro;

namespace {

QDateTime g_now;

long statusKiB(const char* field) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression line(QStringLiteral("^%1:\\s+(\\d+) kB").arg(QLatin1String(field)),
                                  QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromLatin1(file.readAll()));
    return match.hasMatch() ? match.captured(1).toLong() : -1;
}

double cpuNowMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Wall time, and the processor time this process used meanwhile: on a shared machine the second says
// what the work costs, the first what the operator waits.
class Stopwatch {
public:
    void restart() {
        m_wall.restart();
        m_cpu = cpuNowMs();
    }
    double ms() const { return double(m_wall.nsecsElapsed()) / 1e6; }
    double cpuMs() const { return cpuNowMs() - m_cpu; }

private:
    QElapsedTimer m_wall;
    double m_cpu = 0;
};

int groupsFor(int devices) {
    return devices / 12;
}

// Devices 1..N, then the groups; group g holds devices 10g+1 .. 10g+10.
void fill(Database& db, int devices, const QString& port) {
    const int groups = groupsFor(devices);
    const QDate today = g_now.date();
    Database::Transaction transaction(db);
    QSqlQuery insert(db.connection());
    insert.prepare(
        QStringLiteral("INSERT INTO \"Master\" (\"Index\", \"Name\", \"IPAddress\", \"Port\", \"Group\", "
                       "\"Status\", \"Timer\", \"Checked\") VALUES (?, ?, ?, ?, ?, ?, ?, 0)"));
    for (int i = 1; i <= devices + groups; ++i) {
        const bool group = i > devices;
        insert.addBindValue(i);
        // Scrambled names, so that sorting has real work to do.
        insert.addBindValue(
            group ? QStringLiteral("Group %1").arg((i * 7919) % 100000)
                  : QStringLiteral("%1 rack %2").arg(QChar(u'a' + (i * 31) % 26)).arg((i * 104729) % 100000));
        insert.addBindValue(group ? QVariant() : QVariant(QStringLiteral("127.0.0.1")));
        insert.addBindValue(group ? QVariant() : QVariant(port));
        insert.addBindValue(group ? 1 : 0);
        insert.addBindValue(i % 6);
        insert.addBindValue(group ? 0 : 1);
        if (!insert.exec())
            std::exit(2);
    }
    QSqlQuery member(db.connection());
    member.prepare(QStringLiteral("INSERT INTO \"Group\" (\"GroupIndex\", \"Index\") VALUES (?, ?)"));
    for (int g = 0; g < groups; ++g) {
        for (int m = 1; m <= 10; ++m) {
            member.addBindValue(devices + 1 + g);
            member.addBindValue(10 * g + m);
            member.exec();
        }
    }
    // Rows due today fall between 12:00 and 23:59; the others on one of the next six days.
    QSqlQuery timer(db.connection());
    timer.prepare(QStringLiteral(
        "INSERT INTO \"Timer\" (\"TimerIndex\", \"Index\", \"Task\", \"Every\", \"Count\", \"TimeOfDay\", "
        "\"DayOfWeek\", \"Month\", \"Date\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (int i = 1; i <= devices; ++i) {
        const int every = i % 5;
        const QDate date = i % 7 == 0 ? today : today.addDays(1 + i % 6);
        timer.addBindValue(i);
        timer.addBindValue(i);
        timer.addBindValue(i % 5);
        timer.addBindValue(every);
        timer.addBindValue(every == EveryMonth ? date.day() : every <= EveryWeek ? 1 : 0);
        timer.addBindValue((12 * 60 + (i * 7) % 720) * 60000);
        timer.addBindValue(every == EveryWeek ? 127 : 0);
        timer.addBindValue(every == EveryMonth ? 4095 : 0);
        timer.addBindValue(date.toString(Qt::ISODate));
        timer.exec();
    }
    transaction.commit();
}

// Notes the moment an event of one type reaches one object.
class Watch : public QObject {
public:
    Watch(QObject* target, QEvent::Type type, Stopwatch& clock)
        : m_target(target), m_type(type), m_clock(clock) {
        target->installEventFilter(this);
    }
    double ms = -1;
    double cpuMs = -1;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_target && event->type() == m_type && ms < 0) {
            ms = m_clock.ms();
            cpuMs = m_clock.cpuMs();
        }
        return false;
    }

private:
    QObject* m_target;
    QEvent::Type m_type;
    Stopwatch& m_clock;
};

void report(const char* key, double value) {
    std::printf("%s %.3f\n", key, value);
    std::fflush(stdout);
}

void report(const char* key, double wallMs, double cpuMs) {
    report(key, wallMs);
    std::printf("%s_cpu %.3f\n", key, cpuMs);
}

void report(const char* key, const Stopwatch& clock) {
    report(key, clock.ms(), clock.cpuMs());
}

int fillChild(int devices, const QString& home, const QString& port) {
    g_now = QDateTime(QDate::currentDate(), QTime(11, 59, 30));
    Database db(DataFolder::single(home));
    if (devices > 0)
        fill(db, devices, port);
    return 0;
}

int child(int devices, const QString& home) {
    const DataFolder folder = DataFolder::single(home);
    g_now = QDateTime(QDate::currentDate(), QTime(11, 59, 30));
    Database db(folder);
    Dialogs dialogs;
    Shell shell;
    Context ctx{db, dialogs, shell, [] { return g_now; }, folder};
    const long emptyKiB = statusKiB("VmHWM");

    // Start-up as the program runs it: the assembly, then the window shown, then a key press that the
    // operator made the moment the window appeared.
    Stopwatch clock;
    clock.restart();
    Console console(ctx);
    TKivroCCMain& window = console.main();
    Watch painted(window.KivroList->viewport(), QEvent::Paint, clock);
    Watch keyed(window.KivroList, QEvent::KeyPress, clock);
    window.show();
    const double shownMs = clock.ms();
    const double shownCpuMs = clock.cpuMs();
    QCoreApplication::postEvent(window.KivroList,
                                new QKeyEvent(QEvent::KeyPress, Qt::Key_End, Qt::NoModifier));
    while ((painted.ms < 0 || keyed.ms < 0) && clock.ms() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    report("startup_shown_ms", shownMs, shownCpuMs);
    report("startup_painted_ms", painted.ms, painted.cpuMs);
    report("startup_answers_ms", keyed.ms, keyed.cpuMs);

    // From here on the handlers are timed alone: nothing goes on the wire.
    TCmndProc& channel = console.windows().cmndProc;
    channel.Timer2->stop();
    channel.connectFailedNotice = {};
    window.PollTiler->stop();

    clock.restart();
    window.PollAll();
    report("poll_all_ms", clock);

    clock.restart();
    window.selAll->click();
    report("select_all_ms", clock);
    const qsizetype before = channel.commandQueue().size();
    clock.restart();
    window.OnBTN->click();
    report("power_on_ms", clock);
    report("power_on_queued", double(channel.commandQueue().size() - before));

    const int groups = groupsFor(devices);
    if (groups > 0) {
        clock.restart();
        window.KivroTabs->setCurrentIndex(1 + groups / 2);
        window.KivroList->viewport()->repaint();
        report("tab_switch_ms", clock);
        report("tab_rows", window.KivroList->count());
        clock.restart();
        window.KivroTabs->setCurrentIndex(0);
        window.KivroList->viewport()->repaint();
        report("tab_all_ms", clock);
    }

    clock.restart();
    window.ClearList();
    window.MakeList();
    window.KivroList->viewport()->repaint();
    report("rebuild_ms", clock);

    if (devices > 0) {
        clock.restart();
        console.windows().viewTimer.ShowForDevice(quint16(devices / 2));
        report("timer_list_ms", clock);
        console.windows().viewTimer.hide();
    }

    clock.restart();
    UpdateNextDates(db, g_now);
    report("schedule_pass_ms", clock);

    clock.restart();
    console.windows().timerFrm.RefreshTimers();
    report("runner_refresh_ms", clock);

    // The first minute with tasks due: 12:00:00.
    const qsizetype queued = channel.commandQueue().size();
    g_now = QDateTime(g_now.date(), QTime(12, 0, 0));
    clock.restart();
    console.windows().timerFrm.Timer1Timer();
    report("runner_minute_ms", clock);
    report("runner_minute_queued", double(channel.commandQueue().size() - queued));

    // A group opened for editing: its members, and every other device to choose from, painted. Last, so
    // that what its closing leaves to the memory allocator is not counted against the figures above.
    if (groups > 0) {
        TGroupPropFRM& dialog = console.windows().groupProp;
        Watch shown(dialog.SourceList->viewport(), QEvent::Paint, clock);
        clock.restart();
        dialog.LoadGroup(quint16(devices + 1 + groups / 2));
        dialog.show();
        while (shown.ms < 0 && clock.ms() < 600000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        report("group_dialog_ms", shown.ms, shown.cpuMs);
        report("group_dialog_rows", dialog.SourceList->count() + dialog.GroupList->count());
        clock.restart();
        dialog.reject();
        report("group_dialog_close_ms", clock);
    }

    report("peak_kib", double(statusKiB("VmHWM")));
    report("peak_kib_before_startup", double(emptyKiB));
    std::fflush(stdout);
    // The windows and the database go without ceremony: their teardown is not what is measured.
    std::_Exit(0);
}

struct Line {
    const char* key;
    const char* what;
};

const Line Lines[] = {
    {"startup_shown_ms", "start-up until the window is shown (ms)"},
    {"startup_painted_ms", "start-up until the list is painted (ms)"},
    {"startup_answers_ms", "start-up until the first key press is handled (ms)"},
    {"poll_all_ms", "poll of every device: handler (ms)"},
    {"select_all_ms", "Select All: handler (ms)"},
    {"power_on_ms", "Power ON, every device ticked: handler (ms)"},
    {"power_on_queued", "  entries queued by Power ON"},
    {"tab_switch_ms", "group tab switch, 10 members, painted (ms)"},
    {"tab_all_ms", "back to the tab All, painted (ms)"},
    {"rebuild_ms", "full rebuild, painted (ms)"},
    {"timer_list_ms", "opening a device's timer list (ms)"},
    {"schedule_pass_ms", "schedule pass over every timer (ms)"},
    {"runner_refresh_ms", "runner refresh: pass + today's list (ms)"},
    {"runner_minute_ms", "runner's minute with tasks due (ms)"},
    {"runner_minute_queued", "  entries queued by that minute"},
    {"group_dialog_ms", "group dialog opened for a group, painted (ms)"},
    {"group_dialog_close_ms", "group dialog closed (ms)"},
    {"peak_kib", "peak memory (KiB)"},
};

using Run = QMap<QString, double>;

// One child run; an empty result when it failed or ran out of time.
Run runChild(const QString& program, int devices, int limitSecs) {
    QTemporaryDir home;
    QProcess filler;
    filler.setProcessChannelMode(QProcess::ForwardedChannels);
    filler.start(program, {QStringLiteral("--fill"), QString::number(devices), home.path()});
    if (!filler.waitForFinished(limitSecs * 1000) || filler.exitCode() != 0)
        return {};
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, {QStringLiteral("--child"), QString::number(devices), home.path()});
    if (!process.waitForFinished(limitSecs * 1000)) {
        process.kill();
        process.waitForFinished();
    }
    Run run;
    const QStringList lines = QString::fromLatin1(process.readAllStandardOutput()).split('\n');
    for (const QString& line : lines) {
        const QStringList parts = line.split(' ');
        if (parts.size() == 2)
            run.insert(parts.at(0), parts.at(1).toDouble());
    }
    return run;
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Also a way to fill a data folder for trying the console: --fill N FOLDER [PORT]; the devices
    // point at 127.0.0.1 and PORT (default 9, where nothing answers).
    if ((args.size() == 4 || args.size() == 5) && args.at(1) == QLatin1String("--fill"))
        return fillChild(args.at(2).toInt(), args.at(3), args.value(4, QStringLiteral("9")));
    if (args.size() == 4 && args.at(1) == QLatin1String("--child"))
        return child(args.at(2).toInt(), args.at(3));

    int runs = 3;
    int limitSecs = 300;
    QList<int> sizes{6000, 60000};
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--runs"))
            runs = qMax(1, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--limit"))
            limitSecs = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--sizes")) {
            sizes.clear();
            for (const QString& size : args.at(i + 1).split(','))
                sizes << size.toInt();
        }
    }

    // The empty program first: memory per device is counted beyond it.
    QList<double> emptyPeaks;
    for (int r = 0; r < runs; ++r)
        emptyPeaks << runChild(app.applicationFilePath(), 0, limitSecs).value(QStringLiteral("peak_kib"), -1);
    const double emptyPeak = median(emptyPeaks);

    QList<QMap<QString, QList<double>>> bySize;
    QList<int> unfinished;
    for (int size : std::as_const(sizes)) {
        QMap<QString, QList<double>> values;
        int missing = 0;
        for (int r = 0; r < runs; ++r) {
            const Run run = runChild(app.applicationFilePath(), size, limitSecs);
            if (!run.contains(QStringLiteral("peak_kib")))
                ++missing;
            for (auto it = run.begin(); it != run.end(); ++it)
                values[it.key()] << it.value();
        }
        bySize << values;
        unfinished << missing;
    }

    std::printf("runs per size: %d (medians); child time limit %d s; empty program peak %.0f KiB\n", runs,
                limitSecs, emptyPeak);
    std::printf("%-52s", "wall ms (processor ms)");
    for (int size : std::as_const(sizes))
        std::printf("%20d", size);
    if (sizes.size() == 2)
        std::printf("%10s%10s", "ratio", "cpu ratio");
    std::printf("\n");
    for (const Line& line : Lines) {
        std::printf("%-52s", line.what);
        QList<double> medians;
        QList<double> cpuMedians;
        for (int s = 0; s < sizes.size(); ++s) {
            const QList<double> values = bySize.at(s).value(QString::fromLatin1(line.key));
            const QList<double> cpu =
                bySize.at(s).value(QString::fromLatin1(line.key) + QStringLiteral("_cpu"));
            const double value = values.size() == runs ? median(values) : -1;
            medians << value;
            cpuMedians << (cpu.size() == runs ? median(cpu) : -1);
            if (value < 0)
                std::printf("%20s", values.isEmpty() ? "unfinished" : "partial");
            else if (cpu.size() == runs)
                std::printf("%11.1f (%6.1f)", value, median(cpu));
            else
                std::printf("%20.1f", value);
        }
        if (sizes.size() == 2 && medians.at(0) > 0 && medians.at(1) >= 0)
            std::printf("%10.2f", medians.at(1) / medians.at(0));
        if (sizes.size() == 2 && cpuMedians.at(0) > 0 && cpuMedians.at(1) >= 0)
            std::printf("%10.2f", cpuMedians.at(1) / cpuMedians.at(0));
        std::printf("\n");
    }
    for (int s = 0; s < sizes.size(); ++s) {
        const QList<double> peaks = bySize.at(s).value(QStringLiteral("peak_kib"));
        if (sizes.at(s) > 0 && peaks.size() == runs && emptyPeak > 0)
            std::printf(
                "memory per device row beyond the empty program, %d devices: %.2f KiB (target <= 1)\n",
                sizes.at(s), (median(peaks) - emptyPeak) / sizes.at(s));
        if (unfinished.at(s) > 0)
            std::printf("%d devices: %d of %d runs did not finish within %d s\n", sizes.at(s),
                        unfinished.at(s), runs, limitSecs);
    }
    std::printf(
        "targets: every ratio <= 12; at 60,000: start-up until it answers < 2000 ms, Power ON < 500 ms, "
        "tab switch < 100 ms\n");
    return 0;
}
