// Figures for the command channel: a poll of 100 devices that answer at once, against the floor the
// protocol's fixed 100 ms pause sets; the cost of the lock that keeps exchanges one at a time across
// processes, alone and with two channels polling at once; the memory a device that streams data
// costs the console; and what the History row adds to each exchange's store write.
#include "command/CommandProcessor.h"
#include "command/ExchangeLock.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/HistoryRecord.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>

using namespace kivro;

namespace {

long statusKiB(const char* field) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression line(QStringLiteral("^%1:\\s+(\\d+) kB").arg(QLatin1String(field)),
                                  QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromLatin1(file.readAll()));
    return match.hasMatch() ? match.captured(1).toLong() : -1;
}

// Starts the simulator as its own process, so its work and memory are not counted as ours.
QList<quint16> startSimulator(QProcess& process, const QStringList& arguments) {
    process.start(QStringLiteral(KIVRO_DEVSIM_PATH), arguments);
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
    std::fprintf(stderr, "the simulator did not start: %s\n", process.readAllStandardError().constData());
    std::exit(1);
}

QList<quint16> addDevices(Database& db, const QList<quint16>& ports) {
    QList<quint16> rows;
    TableHandle master(db, Table::Master);
    master.open();
    Database::Transaction transaction(db);
    for (quint16 port : ports) {
        master.append();
        master.setField(QStringLiteral("Name"), QStringLiteral("dev %1").arg(port));
        master.setField(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
        master.setField(QStringLiteral("Port"), QString::number(port));
        master.post();
        rows << quint16(master.asInt(QStringLiteral("Index")));
    }
    transaction.commit();
    return rows;
}

void waitIdle(TCmndProc& channel) {
    while (channel.busy() || !channel.commandQueue().isEmpty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); // sleeps until something happens
}

void pollOfHundred(Database& db) {
    constexpr int Devices = 100;
    QProcess simulator;
    const QList<quint16> ports =
        startSimulator(simulator, {QStringLiteral("--devices"), QString::number(Devices)});
    const QList<quint16> rows = addDevices(db, ports);
    TCmndProc channel(db);
    QElapsedTimer clock;
    QList<double> ends;
    QObject::connect(&channel, &TCmndProc::redrawRequested,
                     [&] { ends << double(clock.nsecsElapsed()) / 1e6; });
    clock.start();
    for (quint16 row : rows)
        channel.AddCommand(row, ActionQuery, CommandSource::Poll);
    waitIdle(channel);
    // Until the last reply is in: the queue's first look stands for the pause before the first exchange,
    // and the pause after the last one is no part of the poll.
    const double total = ends.value(ends.size() - 1);
    // Each exchange's own time: from the end of the pause before it to its end.
    QList<double> exchanges;
    for (int i = 1; i < ends.size(); ++i)
        exchanges << ends.at(i) - ends.at(i - 1) - TCmndProc::PauseMs;
    std::sort(exchanges.begin(), exchanges.end());
    if (!exchanges.isEmpty())
        std::printf("exchange time (after the pause): min %.2f ms, median %.2f ms, max %.2f ms; first reply "
                    "after %.0f ms\n",
                    exchanges.first(), exchanges.at(exchanges.size() / 2), exchanges.last(), ends.value(0));
    const double floor = Devices * double(TCmndProc::PauseMs);
    std::printf("poll of %d devices: %.0f ms; floor %.0f ms (100 x 100 ms pause); ratio %.3f (target: median "
                "<= 1.015, best <= 1.01, quiet machine)\n",
                Devices, total, floor, total / floor);
    simulator.kill();
    simulator.waitForFinished();
}

// The exchange lock taken and given back, as every exchange does it once.
void lockCost(const QString& folder) {
    constexpr int Rounds = 100000;
    ExchangeLock lock(folder + QStringLiteral("/KivroCC.devices.lock"));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < Rounds; ++i) {
        lock.tryLock({0x7f000001, quint16(1 + i % 1000)});
        lock.recordPause(0);
        lock.unlock();
    }
    std::printf("exchange lock: %.2f us per exchange (taken and given back; the poll above includes it)\n",
                double(clock.nsecsElapsed()) / 1e3 / Rounds);
}

// Two channels on one data folder (as the console and kivroctl would be) poll the same devices at once.
void twoChannelsPolling(Database& db) {
    constexpr int Devices = 50;
    QProcess simulator;
    const QList<quint16> ports =
        startSimulator(simulator, {QStringLiteral("--devices"), QString::number(Devices)});
    const QList<quint16> rows = addDevices(db, ports);
    TCmndProc first(db);
    TCmndProc second(db);
    QElapsedTimer clock;
    clock.start();
    for (quint16 row : rows) {
        first.AddCommand(row, ActionQuery, CommandSource::Poll);
        second.AddCommand(row, ActionQuery, CommandSource::Poll);
    }
    waitIdle(first);
    waitIdle(second);
    const double total = double(clock.elapsed());
    const double floor = 2 * Devices * double(TCmndProc::PauseMs);
    std::printf("two channels polling %d devices each at once: %.0f ms; floor %.0f ms (%d x 100 ms pause); "
                "ratio %.3f\n",
                Devices, total, floor, 2 * Devices, total / floor);
    simulator.kill();
    simulator.waitForFinished();
}

// The store write of one exchange, as it was (the status alone, its own commit) and as it is (the status
// and the History row in one commit), with History holding a million rows already; then what one
// batch of pruning costs, in the pause after an exchange.
void historyCost(Database& db) {
    constexpr int HistoryRows = 1000000;
    constexpr int Rounds = 3000;
    const quint16 row = addDevices(db, {9}).first();
    {
        Database::Transaction transaction(db);
        QSqlQuery insert(db.connection());
        insert.prepare(QStringLiteral(
            "INSERT INTO \"History\" (\"Time\", \"Index\", \"Name\", \"IPAddress\", \"Port\", \"Action\", "
            "\"Source\", \"Process\", \"User\", \"Outcome\", \"Status\", \"Reply\") "
            "VALUES (?, ?, 'dev 9', '127.0.0.1', '9', 'query', 'poll', 'console', 'user', 'answered', 0, "
            "'ON')"));
        const qint64 start = QDateTime::currentMSecsSinceEpoch() - HistoryRows;
        for (int i = 0; i < HistoryRows; ++i) {
            insert.bindValue(0, start + i);
            insert.bindValue(1, i % 100 + 1);
            insert.exec();
        }
        transaction.commit();
    }
    TableHandle master(db, Table::Master);
    HistoryEntry entry;
    entry.index = row;
    entry.name = QStringLiteral("dev 9");
    entry.address = QStringLiteral("127.0.0.1");
    entry.port = QStringLiteral("9");
    entry.action = ActionQuery;
    entry.source = CommandSource::Poll;
    entry.user = OperatingSystemUser();
    entry.status = StatusOn;
    entry.reply = "ON";

    auto statusAlone = [&](int i) { SetStatus(master, row, quint8(i % 2)); };
    auto statusAndHistory = [&](int i) {
        Database::Transaction transaction(db);
        SetStatus(master, row, quint8(i % 2));
        entry.time = QDateTime::currentMSecsSinceEpoch();
        WriteHistory(db, entry);
        transaction.commit();
    };
    auto perRound = [&](const std::function<void(int)>& write) {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < Rounds; ++i)
            write(i);
        return double(clock.nsecsElapsed()) / 1e3 / Rounds;
    };
    perRound(statusAndHistory); // warm: statements prepared, pages cached
    double alone = 0;
    double both = 0;
    // Taken in turns, so that a change of load hits both alike.
    for (int turn = 0; turn < 3; ++turn) {
        alone += perRound(statusAlone) / 3;
        both += perRound(statusAndHistory) / 3;
    }
    std::printf("store write per exchange with %d History rows: status alone %.1f us; status and History row "
                "in one commit %.1f us; added %.1f us (allowed 200 us)\n",
                HistoryRows, alone, both, both - alone);

    QSqlQuery count(db.connection());
    count.exec(QStringLiteral("SELECT COUNT(*) FROM \"History\""));
    count.next();
    const qint64 rowsNow = count.value(0).toLongLong();
    count.finish();
    HistoryLimits limits;
    limits.keepRows = rowsNow; // nothing beyond the limits
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 100; ++i)
        PruneHistory(db, limits, now, CommandChannel::HistoryPruneBatch);
    const double nothing = double(clock.nsecsElapsed()) / 1e3 / 100;
    limits.keepRows = rowsNow - 5 * CommandChannel::HistoryPruneBatch;
    clock.restart();
    int deleted = 0;
    for (int i = 0; i < 5; ++i)
        deleted += PruneHistory(db, limits, now, CommandChannel::HistoryPruneBatch);
    std::printf(
        "History pruning in the pause: %.1f us when nothing is due; %.2f ms per full batch of %d rows "
        "(%d deleted)\n",
        nothing, double(clock.nsecsElapsed()) / 1e6 / 5, CommandChannel::HistoryPruneBatch, deleted);
}

void streamingDevice(Database& db) {
    QProcess simulator;
    const QList<quint16> ports =
        startSimulator(simulator, {QStringLiteral("--device"), QStringLiteral("0:stream")});
    const QList<quint16> rows = addDevices(db, ports);
    TCmndProc channel(db);
    const long before = statusKiB("VmRSS");
    QElapsedTimer clock;
    clock.start();
    channel.AddCommand(rows.first(), ActionQuery, CommandSource::Poll);
    waitIdle(channel);
    const long peak = statusKiB("VmHWM");
    std::printf("streaming device: exchange %lld ms; peak memory growth %.2f MiB (target < 16 MiB)\n",
                clock.elapsed(), double(peak - before) / 1024.0);
    simulator.kill();
    simulator.waitForFinished();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTemporaryDir home;
    {
        Database db(DataFolder::single(home.filePath(QStringLiteral("stream"))));
        streamingDevice(db);
    }
    {
        Database db(DataFolder::single(home.filePath(QStringLiteral("poll"))));
        pollOfHundred(db);
        lockCost(home.filePath(QStringLiteral("poll")));
    }
    {
        Database db(DataFolder::single(home.filePath(QStringLiteral("two"))));
        twoChannelsPolling(db);
    }
    {
        Database db(DataFolder::single(home.filePath(QStringLiteral("history"))));
        historyCost(db);
    }
    return 0;
}
