// What an exchange's store write costs, on SQLite and on a PostgreSQL server, with 60,000 devices and a
// large History: the commit of the status and the History row (a poll's query), the same with the timer's
// pending row done with in it, and the claim of that row before it is sent; each as the command channel
// makes them, against the 100 ms pause they must fit in. Then a real channel polling simulated devices, so
// that the whole path (the device's server lock included) is timed too.
//
//   bench_exchangewrite [--history ROWS] [--rounds N] [--stores sqlite,server,durable]
// "server" is the test cluster's settings (no fsync); "durable" a server with its own commit settings,
// as a team's server runs.
#include "BenchServer.h"
#include "FleetFill.h"
#include "command/CommandChannel.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/HistoryRecord.h"
#include "store/PendingCommands.h"
#include "store/TableHandle.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>

using namespace kivro;

namespace {

constexpr int Devices = 60000;

struct Figures {
    double median = 0, p99 = 0, worst = 0;
};

Figures figures(QList<double> us) {
    std::sort(us.begin(), us.end());
    if (us.isEmpty())
        return {};
    return {us.at(us.size() / 2), us.at(qMin(us.size() - 1, us.size() * 99 / 100)), us.last()};
}

void print(const char* store, const char* what, const Figures& f) {
    std::printf("  %-8s %-52s median %8.3f ms  p99 %8.3f ms  worst %8.3f ms  (%.2f%% / %.2f%% of the 100 ms "
                "pause)\n",
                store, what, f.median / 1000, f.p99 / 1000, f.worst / 1000, f.median / 1000, f.p99 / 1000);
    std::fflush(stdout);
}

HistoryEntry entryFor(quint16 index) {
    HistoryEntry entry;
    entry.index = index;
    entry.name = QStringLiteral("dev %1").arg(index);
    entry.address = QStringLiteral("127.0.0.1");
    entry.port = QStringLiteral("9");
    entry.action = ActionQuery;
    entry.source = CommandSource::Poll;
    entry.process = CommandProcess::Console;
    entry.user = OperatingSystemUser();
    entry.outcome = ExchangeOutcome::Answered;
    entry.reply = "ON";
    return entry;
}

// The writes of the channel's record step: one transaction with the status, the pending row (a timer's
// command) and the History row.
void storeWrites(Database& db, const char* store, int rounds) {
    TableHandle master(db, Table::Master);
    QList<double> poll, timer, claim;
    QElapsedTimer clock;
    const QString owner = PendingOwner(CommandProcess::Service);
    for (int i = 0; i < rounds; ++i) {
        const quint16 index = quint16(1 + (i * 7919) % Devices);
        HistoryEntry entry = entryFor(index);
        // A poll's query.
        clock.start();
        {
            Database::Transaction transaction(db);
            SetStatus(master, index, quint8(i % 2));
            entry.status = quint8(i % 2);
            entry.time = QDateTime::currentMSecsSinceEpoch();
            WriteHistory(db, entry);
            transaction.commit();
        }
        poll << double(clock.nsecsElapsed()) / 1e3;

        // A timer's command: its pending row is written when the timer fires (not timed here), claimed
        // before the command is sent, and done with in the commit that records the exchange.
        PendingCommand command;
        command.index = index;
        command.action = ActionPowerOn;
        command.due = QDateTime::currentMSecsSinceEpoch();
        qint64 id = 0;
        {
            Database::Transaction transaction(db);
            id = AddPending(db, command);
            transaction.commit();
        }
        clock.start();
        ClaimPending(db, id, owner, QDateTime::currentMSecsSinceEpoch());
        claim << double(clock.nsecsElapsed()) / 1e3;
        entry.action = ActionPowerOn;
        entry.source = CommandSource::Timer;
        entry.process = CommandProcess::Service;
        clock.start();
        {
            Database::Transaction transaction(db);
            SetStatus(master, index, StatusOn);
            entry.status = StatusOn;
            entry.time = QDateTime::currentMSecsSinceEpoch();
            ForgetPending(db, id);
            WriteHistory(db, entry);
            transaction.commit();
        }
        timer << double(clock.nsecsElapsed()) / 1e3;
    }
    print(store, "poll: status + History row, one commit", figures(poll));
    print(store, "timer: claim of its pending row (own commit)", figures(claim));
    print(store, "timer: status + pending done + History, one commit", figures(timer));
}

// Starts the simulator as its own process, so its work is not counted as ours.
QList<quint16> startSimulator(QProcess& process, int devices) {
    process.start(QStringLiteral(KIVRO_DEVSIM_PATH), {QStringLiteral("--devices"), QString::number(devices),
                                                       QStringLiteral("--quiet")});
    QList<quint16> ports;
    const QRegularExpression listening(QStringLiteral("^listening 127\\.0\\.0\\.1:(\\d+)"));
    while (process.waitForReadyRead(5000) || process.canReadLine()) {
        while (process.canReadLine()) {
            const QString line = QString::fromLatin1(process.readLine()).trimmed();
            if (line == QLatin1String("ready"))
                return ports;
            const auto match = listening.match(line);
            if (match.hasMatch())
                ports << quint16(match.captured(1).toUInt());
        }
    }
    std::fprintf(stderr, "the simulator did not start\n");
    std::exit(1);
}

// A real channel polls simulated devices that answer at once: each exchange's time beyond the pause,
// from one redraw (asked for right after the store write) to the next.
void realChannel(Database& db, const char* store) {
    constexpr int Polled = 200;
    QProcess simulator;
    const QList<quint16> ports = startSimulator(simulator, Polled);
    QList<quint16> rows;
    {
        TableHandle master(db, Table::Master);
        master.open();
        Database::Transaction transaction(db);
        for (quint16 port : ports) {
            master.append();
            master.setField(QStringLiteral("Name"), QStringLiteral("sim %1").arg(port));
            master.setField(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
            master.setField(QStringLiteral("Port"), QString::number(port));
            master.post();
            rows << quint16(master.asInt(QStringLiteral("Index")));
        }
        transaction.commit();
    }
    CommandChannel channel(db, CommandProcess::Console);
    QElapsedTimer clock;
    QList<double> ends;
    QObject::connect(&channel, &CommandChannel::redrawRequested,
                     [&] { ends << double(clock.nsecsElapsed()) / 1e3; });
    clock.start();
    for (quint16 row : rows)
        channel.AddCommand(row, ActionQuery, CommandSource::Poll);
    while (channel.busy() || !channel.commandQueue().isEmpty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QList<double> exchanges;
    for (int i = 1; i < ends.size(); ++i)
        exchanges << ends.at(i) - ends.at(i - 1) - CommandChannel::PauseMs * 1000.0;
    print(store, "real channel: exchange beyond the pause (200 devices)", figures(exchanges));
    simulator.kill();
    simulator.waitForFinished();
}

void measure(const QString& home, const char* store, qint64 historyRows, int rounds) {
    Database db(DataFolder::single(home));
    QElapsedTimer fill;
    fill.start();
    bench::FillFleet(
        db, Devices, [](int) { return bench::FilledDevice{QStringLiteral("127.0.0.1"), 9, 0, QDate::currentDate().addDays(1), QTime(13, 0)}; },
        historyRows);
    std::printf("  %-8s filled %d devices, their timers and %lld History rows in %.1f s\n", store, Devices,
                static_cast<long long>(historyRows), double(fill.elapsed()) / 1000);
    storeWrites(db, store, rounds);
    realChannel(db, store);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    qint64 historyRows = 1000000;
    int rounds = 3000;
    QStringList stores{QStringLiteral("sqlite"), QStringLiteral("server"), QStringLiteral("durable")};
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--history"))
            historyRows = args.at(i + 1).toLongLong();
        else if (args.at(i) == QLatin1String("--rounds"))
            rounds = qMax(10, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--stores"))
            stores = args.at(i + 1).split(',');
    }
    std::printf("Store write per exchange, %d devices, %lld History rows, %d rounds; %s\n", Devices,
                static_cast<long long>(historyRows), rounds, qPrintable(bench::loadLine()));
    for (const QString& store : std::as_const(stores)) {
        QTemporaryDir home;
        if (store == QLatin1String("sqlite")) {
            measure(home.path(), "sqlite", historyRows, rounds);
            continue;
        }
        const bool durable = store == QLatin1String("durable");
        bench::BenchServer server(durable);
        if (!server.started()) {
            std::printf("  %-8s not measured: no PostgreSQL cluster could be started (postgresql-15 installed?)\n",
                        qPrintable(store));
            continue;
        }
        bench::pointFolderAt(home.path(), server.service());
        measure(home.path(), durable ? "durable" : "server", historyRows, rounds);
    }
    std::printf("%s\n", qPrintable(bench::loadLine()));
    return 0;
}
