// Figures for many devices at once: a poll of N devices with L lanes against the floor ceil(N/L) x 100 ms
// that the pause after each exchange sets (and, for one lane, a plain Python loop doing the same in the same
// run); the same with devices 20 ms slow to answer; how soon an operator's command reaches the wire during
// the console's start-up poll of 2,000 devices with one lane; the console's processor time per exchange
// over 30,000 exchanges; and what the status and History writes cost against the rate of many lanes. The
// devices are kivro-devsim --fleet, a process of its own, so that its work is not counted as ours.
//
//   bench_lanes [poll] [slow] [operator] [cpu] [store] [big]    (no word: all of them; big: 60,000 devices)
#include "Console.h"
#include "KivroList.h"
#include "Main.h"
#include "command/CommandProcessor.h"
#include "platform/Dialogs.h"
#include "platform/Shell.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/HistoryRecord.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>

using namespace kivro;

namespace {

// The fleet's addresses: 127.50.0.1 and up, 10,000 ports each from 20000, clear of the kernel's own
// range of client ports.
constexpr int FirstPort = 20000;
constexpr int PortsPerAddress = 10000;
const char* const FirstAddress = "127.50.0.1";

QString addressOf(int n) {
    return QStringLiteral("127.50.0.%1").arg(1 + n / PortsPerAddress);
}
int portOf(int n) {
    return FirstPort + n % PortsPerAddress;
}

double cpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed()
                                          : QStringLiteral("?");
}

class Fleet {
public:
    Fleet(int devices, int delayMs) {
        QStringList arguments{"--fleet",
                              QString::number(devices),
                              "--listen",
                              QString::fromLatin1(FirstAddress),
                              "--base-port",
                              QString::number(FirstPort),
                              "--ports-per-address",
                              QString::number(PortsPerAddress)};
        if (delayMs > 0)
            arguments << "--delay" << QString::number(delayMs);
        m_process.start(QStringLiteral(KIVRO_DEVSIM_PATH), arguments);
        QByteArray out;
        while (m_process.waitForReadyRead(30000)) {
            out += m_process.readAllStandardOutput();
            if (out.contains("\nready\n"))
                return;
        }
        std::fprintf(stderr, "the fleet did not start: %s\n", m_process.readAllStandardError().constData());
        std::exit(1);
    }
    ~Fleet() {
        ::kill(pid_t(m_process.processId()), SIGTERM);
        m_process.waitForFinished(10000);
        const QByteArray summary = m_process.readAllStandardOutput().trimmed();
        std::printf("    fleet: %s\n", summary.constData());
    }

private:
    QProcess m_process;
};

QList<quint16> fill(Database& db, int devices) {
    QList<quint16> rows;
    Database::Transaction transaction(db);
    QSqlQuery insert(db.connection());
    insert.prepare(
        QStringLiteral("INSERT INTO \"Master\" (\"Index\", \"Name\", \"IPAddress\", \"Port\", \"Group\", "
                       "\"Status\", \"Checked\") VALUES (?, ?, ?, ?, 0, 3, 0)"));
    for (int n = 0; n < devices; ++n) {
        insert.addBindValue(n + 1);
        insert.addBindValue(QStringLiteral("dev %1").arg(n, 5, 10, QLatin1Char('0')));
        insert.addBindValue(addressOf(n));
        insert.addBindValue(QString::number(portOf(n)));
        if (!insert.exec())
            std::exit(2);
        rows << quint16(n + 1);
    }
    transaction.commit();
    return rows;
}

void waitIdle(const CommandChannel& channel) {
    while (channel.busy() || !channel.commandQueue().isEmpty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

struct PollFigures {
    double ms = 0;
    double floorMs = 0;
    double cpuPerExchangeMs = 0;
    int failed = 0;
};

// One poll of every row with `lanes` lanes: from the queries queued until the last reply is stored (the
// first look stands for the pause before the first exchange; the pause after the last is no part of it).
PollFigures poll(Database& db, const QList<quint16>& rows, int lanes) {
    TCmndProc commands(db);
    CommandChannel& channel = commands.channel();
    channel.setParallel(lanes);
    QElapsedTimer clock;
    double lastMs = 0;
    int failed = 0;
    QObject::connect(&channel, &CommandChannel::exchangeFinished, [&](quint16, quint8, quint8, bool success) {
        lastMs = double(clock.nsecsElapsed()) / 1e6;
        failed += success ? 0 : 1;
    });
    const double cpuBefore = cpuMs();
    clock.start();
    for (quint16 row : rows)
        channel.AddCommand(row, ActionQuery, CommandSource::Poll);
    waitIdle(channel);
    PollFigures figures;
    figures.ms = lastMs;
    figures.floorMs = std::ceil(double(rows.size()) / lanes) * CommandChannel::PauseMs;
    figures.cpuPerExchangeMs = (cpuMs() - cpuBefore) / rows.size();
    figures.failed = failed;
    return figures;
}

void printPoll(const char* what, int devices, int lanes, const PollFigures& figures) {
    std::printf(
        "%s: %d devices, L = %d: %.0f ms; floor %.0f ms; ratio %.3f; processor %.3f ms per exchange%s\n",
        what, devices, lanes, figures.ms, figures.floorMs, figures.ms / figures.floorMs,
        figures.cpuPerExchangeMs,
        figures.failed ? qPrintable(QStringLiteral("; %1 FAILED").arg(figures.failed)) : "");
    std::fflush(stdout);
}

// The same poll written as a plain Python loop: connect, send, read to the close, then the 100 ms pause.
void pythonLoop(int devices) {
    const QString script = QStringLiteral(R"(
import socket, sys, time
n = int(sys.argv[1])
start = time.monotonic()
for i in range(n):
    time.sleep(0.1)
    s = socket.create_connection(("127.50.0.%d" % (1 + i // 10000), 20000 + i % 10000))
    s.sendall(b"\x1b\x1bq\r")
    while s.recv(64):
        pass
    s.close()
print("%.0f" % ((time.monotonic() - start) * 1000))
)");
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), script, QString::number(devices)});
    if (!python.waitForFinished(3600 * 1000)) {
        std::printf("plain Python loop: did not finish\n");
        return;
    }
    const double ms = python.readAllStandardOutput().trimmed().toDouble();
    const double floor = devices * double(CommandChannel::PauseMs);
    std::printf(
        "plain Python loop, same run: %d devices one after the other: %.0f ms; floor %.0f ms; ratio %.3f\n",
        devices, ms, floor, ms / floor);
    std::fflush(stdout);
}

void pollSection(const QString& home, bool big) {
    {
        Database db(DataFolder::single(home + QStringLiteral("/poll")));
        const QList<quint16> rows = fill(db, 2000);
        Fleet fleet(2000, 0);
        for (int lanes : {1, 16, 64})
            printPoll("poll of instant devices", 2000, lanes, poll(db, rows, lanes));
        pythonLoop(2000);
    }
    if (big) {
        Database db(DataFolder::single(home + QStringLiteral("/big")));
        const QList<quint16> rows = fill(db, 60000);
        Fleet fleet(60000, 0);
        printPoll("poll of instant devices", 60000, 128, poll(db, rows, 128));
    }
}

void slowSection(const QString& home) {
    Database db(DataFolder::single(home + QStringLiteral("/slow")));
    const QList<quint16> rows = fill(db, 2000);
    Fleet fleet(2000, 20);
    // One lane takes 2,000 x 120 ms; a tenth of the devices says as much.
    printPoll("poll of devices 20 ms slow", 200, 1, poll(db, rows.mid(0, 200), 1));
    for (int lanes : {16, 64})
        printPoll("poll of devices 20 ms slow", 2000, lanes, poll(db, rows, lanes));
    std::printf("    (a 20 ms reply makes each lane's round 120 ms: ideal ratio 1.2)\n");
}

// The console as it starts, with one lane: its start-up poll of 2,000 devices; a few seconds in, the
// operator ticks one device and presses Power OFF (then Power ON, and so on): how soon the request is
// on the wire and the device switched.
void operatorSection(const QString& home) {
    const DataFolder folder = DataFolder::single(home + QStringLiteral("/operator"));
    Database db(folder);
    fill(db, 2000);
    Fleet fleet(2000, 0);
    Dialogs dialogs;
    Shell shell;
    Context ctx{db, dialogs, shell, [] { return QDateTime::currentDateTime(); }, folder};
    Console console(ctx);
    TKivroCCMain& window = console.main();
    window.show();
    CommandChannel& channel = console.windows().cmndProc.channel();
    QElapsedTimer clock;
    double sentMs = -1;
    double doneMs = -1;
    quint16 target = 0;
    QObject::connect(&channel, &CommandChannel::logLine, [&](const QString& line) {
        if (target && sentMs < 0 &&
            (line == QLatin1String("  Sending the f Command") ||
             line == QLatin1String("  Sending the n Command")))
            sentMs = double(clock.nsecsElapsed()) / 1e6;
    });
    QObject::connect(&channel, &CommandChannel::exchangeFinished,
                     [&](quint16 index, quint8 action, quint8, bool) {
                         if (index == target && action != ActionQuery)
                             doneMs = double(clock.nsecsElapsed()) / 1e6;
                     });
    const auto wait = [](int ms) {
        QElapsedTimer waited;
        waited.start();
        while (!waited.hasExpired(ms))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    };
    wait(3000);
    QList<double> sent;
    for (int click = 0; click < 6; ++click) {
        const int row = 1900 - click * 100; // not polled yet
        window.KivroList->setTick(row, true);
        window.KivroListClickCheck(row);
        target = window.KivroList->entry(row)->Index;
        sentMs = doneMs = -1;
        clock.start();
        (click % 2 ? window.OnBTN : window.OffBTN)->click();
        while (doneMs < 0 && clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        std::printf(
            "operator's %s %d s into the start-up poll (%lld entries waiting): on the wire after %.0f ms, "
            "switched after %.0f ms\n",
            click % 2 ? "Power ON" : "Power OFF", 3 + click * 2, qint64(channel.commandQueue().size()),
            sentMs, doneMs);
        std::fflush(stdout);
        sent << sentMs;
        window.KivroList->setTick(row, false);
        window.KivroListClickCheck(row);
        target = 0;
        // Spread over the phase of the exchange and pause under way.
        wait(std::max(0, 2000 + 37 * click - int(clock.elapsed())));
    }
    std::printf("operator's commands during the start-up poll: at most %.0f ms to the wire (target 500 ms)\n",
                *std::max_element(sent.begin(), sent.end()));
    channel.stopAfterExchange();
}

// The console's channel with its hidden log window through 30,000 exchanges: processor time per exchange in
// blocks of 2,000 (the log reaches its 20,000 lines in the third).
void cpuSection(const QString& home) {
    Database db(DataFolder::single(home + QStringLiteral("/cpu")));
    const QList<quint16> rows = fill(db, 2000);
    Fleet fleet(2000, 0);
    TCmndProc commands(db);
    CommandChannel& channel = commands.channel();
    channel.setParallel(128);
    QStringList blocks;
    for (int block = 0; block < 15; ++block) {
        const double before = cpuMs();
        for (quint16 row : rows)
            channel.AddCommand(row, ActionQuery, CommandSource::Poll);
        waitIdle(channel);
        blocks << QString::number((cpuMs() - before) / rows.size(), 'f', 3);
    }
    std::printf(
        "console processor time per exchange, 30,000 exchanges in blocks of 2,000 (L = 128, log hidden, "
        "%lld lines kept): %s ms\n",
        qint64(channel.logLines().size()), qPrintable(blocks.join(QStringLiteral(" "))));
}

// What one exchange's store write costs (the status and the History row in one commit, History already
// holding a year of a busy fleet), and what share of one processor that is at the rate 128 lanes reach.
void storeSection(const QString& home) {
    Database db(DataFolder::single(home + QStringLiteral("/store")));
    const QList<quint16> rows = fill(db, 2000);
    {
        Database::Transaction transaction(db);
        QSqlQuery insert(db.connection());
        insert.prepare(QStringLiteral(
            "INSERT INTO \"History\" (\"Time\", \"Index\", \"Name\", \"IPAddress\", \"Port\", \"Action\", "
            "\"Source\", \"Process\", \"User\", \"Outcome\", \"Status\", \"Reply\") "
            "VALUES (?, ?, 'dev', '127.50.0.1', '20000', 'query', 'poll', 'console', 'user', 'answered', 0, "
            "'ON')"));
        const qint64 start = QDateTime::currentMSecsSinceEpoch() - 1000000;
        for (int i = 0; i < 1000000; ++i) {
            insert.bindValue(0, start + i);
            insert.bindValue(1, i % 2000 + 1);
            insert.exec();
        }
        transaction.commit();
    }
    TableHandle master(db, Table::Master);
    HistoryEntry entry;
    entry.name = QStringLiteral("dev");
    entry.address = QStringLiteral("127.50.0.1");
    entry.port = QStringLiteral("20000");
    entry.action = ActionQuery;
    entry.source = CommandSource::Poll;
    entry.user = OperatingSystemUser();
    entry.status = StatusOn;
    entry.reply = "ON";
    constexpr int Rounds = 5000;
    QElapsedTimer clock;
    clock.start();
    const double before = cpuMs();
    for (int i = 0; i < Rounds; ++i) {
        Database::Transaction transaction(db);
        entry.index = rows.at(i % rows.size());
        SetStatus(master, entry.index, quint8(i % 2));
        entry.time = QDateTime::currentMSecsSinceEpoch();
        WriteHistory(db, entry);
        transaction.commit();
    }
    const double us = double(clock.nsecsElapsed()) / 1e3 / Rounds;
    const double cpuUs = (cpuMs() - before) * 1e3 / Rounds;
    const double rate = 128.0 * 1000 / CommandChannel::PauseMs;
    std::printf(
        "store write per exchange (status and History row, one commit, 1,000,000 History rows): %.0f us "
        "(%.0f us processor): at most %.0f exchanges a second; at L = 128 (%.0f a second) %.1f %% of one "
        "processor\n",
        us, cpuUs, 1e6 / us, rate, rate * us / 1e4);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList sections = app.arguments().mid(1);
    const bool all = sections.isEmpty();
    const bool big = sections.removeAll(QStringLiteral("big")) > 0 || all;
    if (big && !all && sections.isEmpty())
        sections = {QStringLiteral("poll")};
    if (sections.isEmpty())
        sections = {QStringLiteral("poll"), QStringLiteral("slow"), QStringLiteral("operator"),
                    QStringLiteral("cpu"), QStringLiteral("store")};
    QTemporaryDir home;
    std::printf("load before: %s\n", qPrintable(loadAverage()));
    for (const QString& section : std::as_const(sections)) {
        if (section == QLatin1String("poll"))
            pollSection(home.path(), big);
        else if (section == QLatin1String("slow"))
            slowSection(home.path());
        else if (section == QLatin1String("operator"))
            operatorSection(home.path());
        else if (section == QLatin1String("cpu"))
            cpuSection(home.path());
        else if (section == QLatin1String("store"))
            storeSection(home.path());
        std::printf("load now: %s\n", qPrintable(loadAverage()));
        std::fflush(stdout);
    }
    return 0;
}
