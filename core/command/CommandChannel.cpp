#include "CommandChannel.h"

#include "ExchangeSettings.h"
#include "ServerExchangeLocks.h"
#include "platform/Errors.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/PendingCommands.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <ctime>

namespace kivro {

namespace {
QTimer* makeTimer(QObject* parent, int ms, bool once) {
    auto* timer = new QTimer(parent);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(ms);
    timer->setSingleShot(once);
    return timer;
}

// The clock the power-on spacing keeps its starts by.
qint64 monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 * 1000 * 1000 + now.tv_nsec;
}

int wholeMs(qint64 ns) {
    return int(std::clamp<qint64>((ns + 999999) / 1000000, 1, 60 * 1000));
}

// The queries that only read a status: a poll's, and the channel's own after a CYCLE reply.
bool statusQuery(CommandSource source) {
    return source == CommandSource::Poll || source == CommandSource::Requery;
}
} // namespace

// One exchange at a time: its socket, its timers, the device's lock and what it read of the device's row.
struct CommandChannel::Lane {
    Lane(CommandChannel& channel, int number, QTimer* pause, QTimer* response)
        : number(number), pauseTimer(pause), responseTimer(response),
          connectTimer(makeTimer(&channel, ConnectTimeLimitMs, true)),
          lockRetry(makeTimer(&channel, LockRetryMs, true)), pauseRest(makeTimer(&channel, 1, true)),
          lock(channel.lockPath()), MasterTable(channel.m_db, Table::Master) {}

    const int number;
    QTimer* pauseTimer;    // 100 ms after the disconnect, then the lane takes its next entry
    QTimer* responseTimer; // the reply deadline
    QTimer* connectTimer;
    QTimer* lockRetry; // one lane: the head waits for its device
    QTimer* pauseRest; // the last moments of a pause that a timer woke too early for
    ExchangeLock lock;
    TableHandle MasterTable;
    QTcpSocket* TCP = nullptr;
    Phase phase = Phase::Idle;
    bool attached = false; // carries out `entry`, from taking it until its pause is over
    TCommandEntry entry;
    QHostAddress host;
    quint16 portNumber = 0;
    QString CurrentPassword;
    // The entry's device as stored when its exchange started; the lane holds the lock of the endpoint read.
    QString name;
    QString address;
    QString port;
    DeviceEndpoint device;
    bool gone = false;
    bool group = false;
    QString readFault; // the store's message when the row could not be read
    QString note;      // why the entry is sent again, when it is
    QString tag;       // several lanes: "[name] " before each of its log lines
    QByteArray reply;
    QElapsedTimer pause; // started at the disconnect that ends an exchange
};

CommandChannel::CommandChannel(Database& db, QObject* parent)
    : CommandChannel(db, CommandProcess::Console, parent) {}

CommandChannel::CommandChannel(Database& db, CommandProcess process, QObject* parent)
    : QObject(parent), Timer1(makeTimer(this, PauseMs, true)), Timer2(makeTimer(this, LookPeriodMs, false)),
      ResponseTimer(makeTimer(this, ReplyDeadlineMs, true)), m_db(db), m_process(process),
      m_user(OperatingSystemUser()), m_pendingOwner(PendingOwner(process)),
      pruneTimer(makeTimer(this, LookPeriodMs, true)), dispatchRetry(makeTimer(this, LockRetryMs, true)),
      m_spacing(lockPath()), keptRetry(makeTimer(this, KeptRetryMs, true)), m_keptMaster(db, Table::Master) {
    // On a server the devices are shared with other machines: every lane also takes the device's lock
    // there, through one connection of the channel's.
    if (db.onServer())
        m_serverLocks = std::make_shared<ServerExchangeLocks>(db.settings());
    connect(Timer2, &QTimer::timeout, this, &CommandChannel::Timer2Timer);
    connect(ResponseTimer, &QTimer::timeout, this, &CommandChannel::ResponseTimerTimer);
    connect(Timer1, &QTimer::timeout, this, &CommandChannel::Timer1Timer);
    connect(pruneTimer, &QTimer::timeout, this, &CommandChannel::pruneWhileIdle);
    connect(dispatchRetry, &QTimer::timeout, this, &CommandChannel::StartProcessing);
    connect(keptRetry, &QTimer::timeout, this, &CommandChannel::retryKept);
    addLane();
    const QString settings = db.folder().settingsPath();
    setParallel(ExchangeSettings::ReadParallel(settings));
    setPowerOnSpacing(ExchangeSettings::ReadPowerOnSpacingMs(settings));
    Timer2->start();
}

CommandChannel::~CommandChannel() {
    for (const auto& lane : m_lanes)
        dropSocket(*lane);
}

QString CommandChannel::lockPath() const {
    // In the data folder, also when the store is a server and has no file of its own.
    return m_db.folder().filePath(QStringLiteral("KivroCC.devices.lock"));
}

// The first lane works with the one queue's own timers; the others with timers of their own.
CommandChannel::Lane& CommandChannel::addLane() {
    const bool first = m_lanes.empty();
    auto lane =
        std::make_unique<Lane>(*this, int(m_lanes.size()), first ? Timer1 : makeTimer(this, PauseMs, true),
                               first ? ResponseTimer : makeTimer(this, ReplyDeadlineMs, true));
    Lane* at = lane.get();
    if (m_serverLocks)
        at->lock.useServer(m_serverLocks);
    if (!first) {
        connect(at->pauseTimer, &QTimer::timeout, this, [this, at] {
            at->pauseTimer->stop();
            NextCommand(*at);
        });
        connect(at->responseTimer, &QTimer::timeout, this, [this, at] { responseDeadline(*at); });
    }
    connect(at->connectTimer, &QTimer::timeout, this, [this, at] { connectTimedOut(*at); });
    connect(at->lockRetry, &QTimer::timeout, this, [this, at] { retryHead(*at); });
    connect(at->pauseRest, &QTimer::timeout, this, [this, at] { connectAfterPause(*at); });
    m_lanes.push_back(std::move(lane));
    return *at;
}

void CommandChannel::setParallel(int lanes) {
    m_parallel = std::clamp(lanes, 1, ExchangeSettings::MaxParallel);
    while (int(m_lanes.size()) < m_parallel)
        addLane();
    if (CommandQueue.size() > m_attached)
        wakeLook();
}

void CommandChannel::setCycleWaitMs(qint64 ms) {
    m_cycleWaitMs = ms < 0 ? -1 : ms;
    if (!m_cycleClock.isValid())
        m_cycleClock.start();
}

void CommandChannel::setPowerOnSpacing(int ms) {
    m_spacingMs = std::clamp(ms, 0, ExchangeSettings::MaxPowerOnSpacingMs);
    m_spacingNotBefore = 0;
}

QChar CommandChannel::CommandLetter(quint8 action) {
    static const char letters[] = {'n', 'f', 'r', 'p', 'c', 'q'};
    return action < sizeof letters ? QChar::fromLatin1(letters[action]) : QChar();
}

bool CommandChannel::SwitchesOn(quint8 action) {
    return action == ActionPowerOn || action == ActionReboot || action == ActionPulse ||
           action == ActionCycle;
}

bool CommandChannel::exchanging() const {
    return std::any_of(m_lanes.begin(), m_lanes.end(), [](const auto& lane) {
        return lane->phase == Phase::Connecting || lane->phase == Phase::Exchanging;
    });
}

qsizetype CommandChannel::lastReplySize() const {
    return (m_lastLane ? m_lastLane : m_lanes.front().get())->reply.size();
}

ExchangeProgress CommandChannel::progress() const {
    ExchangeProgress progress;
    progress.done = m_run.done;
    progress.total = m_run.total;
    progress.failed = m_run.failed;
    progress.elapsedMs = m_run.clock.isValid() ? m_run.clock.elapsed() : 0;
    return progress;
}

void CommandChannel::log(const QString& line) {
    m_log.append(line);
    if (m_log.size() > MaxLogLines)
        m_log.removeFirst();
    emit logLine(line);
}

void CommandChannel::log(const Lane& lane, const QString& line) {
    log(lane.tag.isEmpty() ? line : lane.tag + line);
}

// The operator first: status queries wait behind every command of the operator, kivroctl and the
// timers, which keep their own first-in, first-out order. The query after a CYCLE reply goes to the very
// tail, so a device that keeps cycling is asked again only after everything else that waits. A device
// whose status query is still waiting is not queued another one, so neither polls that come faster than
// they finish nor a device stuck in CYCLE ever grow the queue beyond one such query per device.
void CommandChannel::AddCommand(quint16 index, quint8 action, CommandSource source, qint64 pending) {
    if (statusQuery(source) && m_waitingPolls.contains(index))
        return;
    // A new run of work begins when the last one is done.
    if (m_run.done >= m_run.total) {
        m_run = {};
        m_run.clock.start();
    }
    ++m_run.total;
    if (statusQuery(source)) {
        m_waitingPolls.insert(index);
        CommandQueue.append({index, action, source, pending});
        wakeLook();
        return;
    }
    // The entries being carried out stay where they are.
    qsizetype at = m_attached;
    while (at < CommandQueue.size() && !statusQuery(CommandQueue.at(at).Source))
        ++at;
    CommandQueue.insert(at, {index, action, source, pending});
    wakeLook();
}

// The look sleeps while there is nothing to look for, so an idle program does not wake ten times a
// second; work wakes it, and it still finds the work within one look period.
void CommandChannel::wakeLook() {
    if (m_lookAsleep) {
        m_lookAsleep = false;
        Timer2->start();
    }
}

// Once it has started what it can, the look sleeps: the lanes move the queue on by themselves as their
// exchanges end, entries that wait for a device look again on a timer of their own, and AddCommand wakes
// the look for new work.
void CommandChannel::Timer2Timer() {
    if (!m_stopping && CommandQueue.size() > m_attached)
        StartProcessing();
    Timer2->stop();
    m_lookAsleep = true;
}

bool CommandChannel::stopAfterExchange() {
    m_stopping = true;
    Timer2->stop();
    pruneTimer->stop();
    dispatchRetry->stop();
    for (const auto& lane : m_lanes) {
        lane->lockRetry->stop();
        // Waiting for its device, the entry has not begun: it stays in the queue.
        if (lane->phase == Phase::WaitingForLock) {
            lane->phase = Phase::Idle;
            release(*lane, false);
        }
    }
    Busy = m_attached > 0;
    return exchanging();
}

void CommandChannel::StartProcessing() {
    dispatch();
    settle();
}

void CommandChannel::dispatch() {
    if (m_stopping)
        return;
    if (m_parallel > 1) {
        dispatchLanes();
        return;
    }
    // One lane: the one queue. Nothing starts while an exchange is under way (also one that a lane
    // began before the lanes were cut to one).
    if (m_attached == 0)
        runHead(*m_lanes.front());
}

// The head entry is taken and carried out; one that cannot be carried out at all is dropped and the next
// one taken, until one is under way (or waits for its device) or the queue is empty.
void CommandChannel::runHead(Lane& lane) {
    while (CommandQueue.size() > m_attached && !m_stopping) {
        attach(lane, m_attached);
        if (ProcessHead(lane))
            return;
        release(lane, true);
    }
}

// Several lanes: each lane that is free takes the first waiting entry whose device it can have now: no
// other lane on it, no other process either, its pause over, and for a command that switches a device on,
// the spacing since the last such start kept. Entries passed over keep their places; the commands still
// come before the poll's queries wherever a device is free.
void CommandChannel::dispatchLanes() {
    dispatchRetry->stop();
    qint64 soonestNs = -1;
    const auto waitFor = [&soonestNs](qint64 ns) {
        if (soonestNs < 0 || ns < soonestNs)
            soonestNs = ns;
    };
    int tries = 0;
    qsizetype at = m_attached;
    Lane* lane = idleLane();
    while (lane && at < CommandQueue.size() && !m_stopping) {
        const TCommandEntry entry = CommandQueue.at(at);
        if (m_devicesInLanes.contains(entry.Index)) {
            ++at; // its lane takes the device's next entry no sooner than its pause is over
            continue;
        }
        const bool spaced = SwitchesOn(entry.Action) && m_spacingMs > 0;
        if (spaced) {
            if (const qint64 leftNs = m_spacingNotBefore - monotonicNs(); leftNs > 0) {
                waitFor(leftNs);
                ++at;
                continue;
            }
        }
        if (++tries > MaxTriesPerLook) {
            waitFor(qint64(LockRetryMs) * 1000 * 1000);
            break;
        }
        const qint64 waitNs = acquire(*lane, entry, spaced);
        if (waitNs > 0) {
            waitFor(waitNs);
            ++at;
            continue;
        }
        attach(*lane, at);
        if (waitNs == ServerAway) {
            notBegun(*lane);
            release(*lane, true);
            continue;
        }
        if (beginExchange(*lane)) {
            ++at;
            lane = idleLane();
            continue;
        }
        // Dropped: the entry after it now stands where it stood.
        release(*lane, true);
    }
    if (soonestNs >= 0 && lane && !m_stopping)
        dispatchRetry->start(wholeMs(soonestNs));
}

CommandChannel::Lane* CommandChannel::idleLane() const {
    for (int n = 0; n < m_parallel; ++n) {
        if (!m_lanes.at(size_t(n))->attached)
            return m_lanes.at(size_t(n)).get();
    }
    return nullptr;
}

// When the last lane has let go of its entry: the channel is idle, and says so once the queue is empty
// (with one lane it then always is) or it stops.
void CommandChannel::settle() {
    if (m_attached > 0 || !Busy)
        return;
    Busy = false;
    if (!m_stopping)
        pruneTimer->start();
    if (CommandQueue.isEmpty() || m_stopping || m_parallel == 1)
        emit idle();
}

// The waiting entry at `at` goes to the lane: to the end of the entries being carried out.
void CommandChannel::attach(Lane& lane, qsizetype at) {
    std::rotate(CommandQueue.begin() + m_attached, CommandQueue.begin() + at, CommandQueue.begin() + at + 1);
    lane.entry = CommandQueue.at(m_attached);
    ++m_attached;
    lane.attached = true;
    m_devicesInLanes.insert(lane.entry.Index);
    Busy = true;
}

// The lane lets go of its entry: done with (it leaves the queue), or not begun (it goes back to the front
// of the waiting entries). Either way the device's lock is given back.
void CommandChannel::release(Lane& lane, bool done) {
    lane.lock.unlock();
    if (!lane.attached)
        return;
    lane.attached = false;
    m_devicesInLanes.remove(lane.entry.Index);
    qsizetype at = 0;
    while (at < m_attached && CommandQueue.at(at).Index != lane.entry.Index)
        ++at;
    if (at == m_attached)
        return;
    if (!done) {
        std::rotate(CommandQueue.begin() + at, CommandQueue.begin() + at + 1,
                    CommandQueue.begin() + m_attached);
        --m_attached;
        return;
    }
    // To the very front, where taking it out moves nothing else.
    std::rotate(CommandQueue.begin(), CommandQueue.begin() + at, CommandQueue.begin() + at + 1);
    CommandQueue.removeFirst();
    --m_attached;
    ++m_run.done;
    emit progressChanged();
}

// The device for the lane: its lock taken, its pause after the last exchange over, and for a spaced
// command the spacing kept (and this start recorded). 0 when the lane has it; otherwise the lock is given
// back and the nanoseconds after which it is worth trying again.
qint64 CommandChannel::acquire(Lane& lane, const TCommandEntry& entry, bool spaced) {
    const auto take = [&lane](const DeviceEndpoint& device) -> qint64 {
        // Another channel, here or in another process, is talking to this device; or the server that
        // keeps the devices' locks cannot be reached.
        if (!lane.lock.tryLock(device))
            return lane.lock.serverAway() ? ServerAway : qint64(LockRetryMs) * 1000 * 1000;
        // The device's last exchange, whoever made it, ended less than a pause ago.
        if (const qint64 leftNs = lane.lock.pauseLeftNs(); leftNs > 0) {
            lane.lock.unlock();
            return leftNs;
        }
        return 0;
    };
    // A device is its address and port, which only its row tells: the lock is taken for the endpoint
    // read last time, and the row read under it. When it names another endpoint now (changed meanwhile,
    // by any program), that one's lock is taken instead; the exchange goes to the endpoint read, under
    // its own lock, either way.
    const auto known = m_endpoints.constFind(entry.Index);
    const bool readFirst = known == m_endpoints.constEnd();
    if (readFirst)
        readDevice(lane, entry.Index);
    const DeviceEndpoint expected = readFirst ? lane.device : *known;
    if (const qint64 waitNs = take(expected); waitNs != 0)
        return waitNs;
    if (!readFirst) {
        readDevice(lane, entry.Index);
        if (lane.device != expected) {
            if (const qint64 waitNs = take(lane.device); waitNs != 0)
                return waitNs;
        }
    }
    if (spaced) {
        const qint64 leftNs = m_spacing.reserve(m_spacingMs);
        const qint64 now = monotonicNs();
        m_spacingNotBefore = now + (leftNs > 0 ? leftNs : qint64(m_spacingMs) * 1000 * 1000);
        if (leftNs > 0) {
            lane.lock.unlock();
            return leftNs;
        }
    }
    return 0;
}

// One lane: starts the head entry's exchange, or waits its turn when another channel talks to its device.
// False when the entry cannot be carried out at all: the caller drops it.
bool CommandChannel::ProcessHead(Lane& lane) {
    const qint64 waitNs = acquire(lane, lane.entry, false);
    if (waitNs == ServerAway) {
        notBegun(lane);
        return false;
    }
    if (waitNs > 0) {
        lane.phase = Phase::WaitingForLock;
        lane.lockRetry->start(wholeMs(waitNs));
        return true;
    }
    return beginExchange(lane);
}

// The entry's row, as beginExchange will use it: into the lane, which keeps the row open for the status.
void CommandChannel::readDevice(Lane& lane, quint16 index) {
    lane.name.clear();
    lane.address.clear();
    lane.port.clear();
    lane.CurrentPassword.clear();
    lane.readFault.clear();
    lane.device = {};
    lane.gone = false;
    lane.group = false;
    TableHandle& master = lane.MasterTable;
    try {
        OpenByIndex(master, index);
        lane.name = master.asString(QStringLiteral("Name"));
        lane.address = master.asString(QStringLiteral("IPAddress"));
        lane.port = master.field(QStringLiteral("Port")).toString();
        lane.gone = master.isEmpty();
        lane.group = !lane.gone && master.asBool(QStringLiteral("Group"));
        lane.CurrentPassword = master.asString(QStringLiteral("Password"));
        if (!lane.gone && !lane.group)
            lane.device = DeviceEndpoint::fromStored(lane.address, lane.port);
    } catch (const KivroError& error) {
        lane.readFault = error.message();
        lane.device = {};
    }
    m_endpoints.insert(index, lane.device);
}

// Starts the lane's exchange for its entry, whose device it holds. False when the entry cannot be carried
// out at all (its row is gone, or it has no address or port: it is logged as failed), or a timer's command
// is not to be sent (done meanwhile elsewhere, or not to be marked as begun): the caller drops it.
bool CommandChannel::beginExchange(Lane& lane) {
    const TCommandEntry entry = lane.entry;
    // From here on the status query is under way: the device may be queued another one.
    if (statusQuery(entry.Source))
        m_waitingPolls.remove(entry.Index);
    lane.note.clear();
    lane.tag = m_parallel > 1 ? QStringLiteral("[item %1] ").arg(entry.Index) : QString();
    // Records that wait to be stored are held in memory, and only so many: while that many wait, nothing
    // is sent that could not be recorded. A timer's command stays pending for whoever fires the timers.
    if (m_kept.size() >= MaxKept && !storeKept()) {
        lane.name.clear();
        lane.reply.clear();
        lane.note = QStringLiteral("not sent: %1 History rows wait to be stored").arg(m_kept.size());
        log(lane, QStringLiteral("Refused %1: %2 History rows wait to be stored")
                      .arg(ActionWord(entry.Action))
                      .arg(m_kept.size()));
        log(lane, QStringLiteral("  FAILED"));
        if (!entry.Pending)
            record(lane, ExchangeOutcome::Dropped, {}, StatusUnknown);
        finished(lane, StatusUnknown, false, ExchangeOutcome::Dropped);
        return false;
    }
    if (entry.Pending && !claimPending(lane, entry))
        return false;
    // A store fault must not stop the queue: this entry is dropped and the next one runs.
    const bool faulted = !lane.readFault.isEmpty();
    if (faulted)
        log(lane, QStringLiteral("  ") + lane.readFault);
    if (m_parallel > 1 && !lane.name.isEmpty())
        lane.tag = QStringLiteral("[%1] ").arg(lane.name);
    const bool usable = !lane.gone && !lane.group && lane.device.valid();
    TableHandle& master = lane.MasterTable;
    if (!usable || CommandLetter(entry.Action).isNull()) {
        // Refused, never dropped in silence: the log says why and History keeps the entry.
        if (!faulted)
            log(lane, refusal(lane, lane.gone, lane.group));
        log(lane, QStringLiteral("  FAILED"));
        master.close();
        lane.reply.clear();
        record(lane, ExchangeOutcome::Dropped, {}, StatusUnknown);
        finished(lane, StatusUnknown, false, ExchangeOutcome::Dropped);
        return false;
    }

    log(lane, QStringLiteral("Connecting ") + lane.address);
    lane.phase = Phase::Connecting;
    lane.reply.clear();
    Lane* at = &lane;
    lane.TCP = new QTcpSocket(this);
    connect(lane.TCP, &QTcpSocket::connected, this, [this, at] { TCPConnected(*at); });
    connect(lane.TCP, &QTcpSocket::readyRead, this, [this, at] { readReply(*at); });
    connect(lane.TCP, &QTcpSocket::errorOccurred, this, [this, at] { socketError(*at); });
    connect(lane.TCP, &QTcpSocket::disconnected, this, [this, at] { socketDisconnected(*at); });
    lane.host = QHostAddress(lane.device.address);
    lane.portNumber = lane.device.port;
    // The row read, the log line and the socket are done within the pause; the connect waits for its end.
    connectAfterPause(lane);
    return true;
}

// The connect never comes earlier than the pause after the disconnect. The pause timer runs the whole
// pause and starts after the disconnect was taken, so there is only ever a fraction of a millisecond left
// here, when that timer woke early: it is waited out on a timer too, not spun.
void CommandChannel::connectAfterPause(Lane& lane) {
    if (lane.phase != Phase::Connecting || !lane.TCP)
        return;
    if (lane.pause.isValid()) {
        if (const qint64 leftNs = qint64(PauseMs) * 1000 * 1000 - lane.pause.nsecsElapsed(); leftNs > 0) {
            lane.pauseRest->start(wholeMs(leftNs));
            return;
        }
        lane.pause.invalidate();
    }
    lane.connectTimer->start();
    lane.TCP->connectToHost(lane.host, lane.portNumber);
}

// The server that keeps the devices' locks (and the store) cannot be reached: the entry is not begun,
// and does not wait in memory to go off whenever the server comes back. A timer's command stays pending in
// the store for whoever fires the timers; any other is recorded as dropped where that can still be done.
void CommandChannel::notBegun(Lane& lane) {
    const TCommandEntry entry = lane.entry;
    if (statusQuery(entry.Source))
        m_waitingPolls.remove(entry.Index);
    lane.name.clear();
    lane.address.clear();
    lane.port.clear();
    lane.reply.clear();
    lane.note =
        QStringLiteral("not sent: the database server of %1 could not be reached").arg(m_db.fileName());
    lane.tag = m_parallel > 1 ? QStringLiteral("[item %1] ").arg(entry.Index) : QString();
    log(lane, QStringLiteral("Refused %1: the database server of %2 cannot be reached")
                  .arg(ActionWord(entry.Action), m_db.fileName()));
    log(lane, QStringLiteral("  FAILED"));
    if (!entry.Pending)
        record(lane, ExchangeOutcome::Dropped, {}, StatusUnknown);
    finished(lane, StatusUnknown, false, ExchangeOutcome::Dropped);
}

QString CommandChannel::refusal(const Lane& lane, bool gone, bool group) const {
    const TCommandEntry& entry = lane.entry;
    const QString what = ActionWord(entry.Action);
    if (CommandLetter(entry.Action).isNull())
        return QStringLiteral("Refused %1: there is no such action").arg(what);
    if (gone)
        return QStringLiteral("Refused %1: no device has Index %2 any more").arg(what).arg(entry.Index);
    if (group)
        return QStringLiteral("Refused %1: %2 is a group").arg(what, lane.name);
    return QStringLiteral("Refused %1: %2 has no usable address and port (%3:%4)")
        .arg(what, lane.name, lane.address, lane.port);
}

void CommandChannel::TCPConnected(Lane& lane) {
    if (lane.phase != Phase::Connecting)
        return;
    lane.connectTimer->stop();
    log(lane, QStringLiteral("  CONNECTED"));
    // The device switches when the request comes, so that is the start every process spaces its next
    // from: a lane reserved its turn before the row was read and the connect made, and a busy machine may
    // keep one start longer than the next between the two. The one queue spaces its own starts by itself
    // and records them for lanes elsewhere.
    if (SwitchesOn(lane.entry.Action))
        m_spacing.record();
    SendCommand(lane, CommandLetter(lane.entry.Action));
}

void CommandChannel::SendCommand(Lane& lane, QChar letter) {
    log(lane, QStringLiteral("  Sending the ") + letter + QStringLiteral(" Command"));
    QByteArray request;
    request += '\x1b';
    request += lane.CurrentPassword.toLatin1();
    request += '\x1b';
    request += letter.toLatin1();
    request += '\r';
    lane.phase = Phase::Exchanging;
    lane.reply.clear();
    lane.TCP->write(request);
    // Out now rather than on the next turn of the event loop: the deadline counts from here.
    lane.TCP->flush();
    lane.responseTimer->start();
}

void CommandChannel::readReply(Lane& lane) {
    if (lane.phase != Phase::Exchanging || !lane.TCP)
        return;
    const qint64 room = MaxReplyBytes - lane.reply.size();
    if (room > 0)
        lane.reply += lane.TCP->read(room);
    // Whatever does not fit is read and dropped, so the socket's buffer does not grow either.
    while (lane.TCP->bytesAvailable() > 0)
        lane.TCP->skip(lane.TCP->bytesAvailable());
}

void CommandChannel::socketError(Lane& lane) {
    if (lane.phase == Phase::Connecting) {
        connectTimedOut(lane);
        return;
    }
    if (lane.phase == Phase::Exchanging)
        finishExchange(lane, lane.TCP->error() == QAbstractSocket::RemoteHostClosedError);
}

void CommandChannel::socketDisconnected(Lane& lane) {
    if (lane.phase == Phase::Exchanging)
        finishExchange(lane, lane.TCP->error() == QAbstractSocket::RemoteHostClosedError);
}

// The deadline: close our side and take what arrived so far.
void CommandChannel::ResponseTimerTimer() {
    responseDeadline(*m_lanes.front());
}

void CommandChannel::responseDeadline(Lane& lane) {
    lane.responseTimer->stop();
    if (lane.phase == Phase::Exchanging)
        finishExchange(lane, false);
}

void CommandChannel::finishExchange(Lane& lane, bool gracefulClose) {
    readReply(lane);
    lane.phase = Phase::Pausing;
    lane.responseTimer->stop();
    dropSocket(lane);
    // The device is free again for others once its pause is over, whoever talks to it next.
    lane.lock.recordPause(PauseMs);
    lane.lock.unlock();
    // The pause counts from the disconnect; storing, redrawing and logging happen inside it.
    lane.pause.start();
    lane.pauseTimer->start();

    const TCommandEntry entry = lane.entry;
    const quint8 status = StatusFromReply(QString::fromLatin1(lane.reply));
    // A device that closes after anything but one of its words (nothing at all, as with a wrong
    // password, or garbage) has not done what it was asked: the log still says SUCCESS, since the
    // exchange itself completed, but History and the programs do not count it as answered.
    const ExchangeOutcome outcome = !gracefulClose            ? ExchangeOutcome::NoReply
                                    : status != StatusUnknown ? ExchangeOutcome::Answered
                                                              : ExchangeOutcome::UnexpectedReply;
    TableHandle& master = lane.MasterTable;
    const bool stored = record(
        lane, outcome, [&] { return SetStatus(master, entry.Index, status); }, status);
    qint64 cyclingMs = 0;
    const bool gaveUp = status == StatusCycle && cycleWaitOver(entry.Index, cyclingMs);
    if (status == StatusCycle && !gaveUp)
        AddCommand(entry.Index, ActionQuery, CommandSource::Requery);
    emit redrawRequested();
    log(lane, gracefulClose ? QStringLiteral("  SUCCESS") : QStringLiteral("  FAILED"));
    finished(lane, status, outcome == ExchangeOutcome::Answered && stored, outcome);
    if (gaveUp)
        emit stillCycling(entry.Index, cyclingMs);
    // Inside the pause, which runs on its own timer: the next exchange starts no later for it.
    pruneHistory();
}

// A program that waits for a device to leave CYCLE waits that long from the device's first CYCLE reply
// and no longer: a device stuck in CYCLE must not keep it waiting for ever.
bool CommandChannel::cycleWaitOver(quint16 index, qint64& cyclingMs) {
    if (m_cycleWaitMs < 0)
        return false;
    const qint64 now = m_cycleClock.elapsed();
    auto since = m_cycling.find(index);
    if (since == m_cycling.end())
        since = m_cycling.insert(index, now);
    cyclingMs = now - *since;
    if (cyclingMs < m_cycleWaitMs)
        return false;
    m_cycling.erase(since);
    return true;
}

// Every entry done with is told once, and counted.
void CommandChannel::finished(Lane& lane, quint8 status, bool success, ExchangeOutcome outcome) {
    // Whatever else the device answered (or did not) ends its time in CYCLE.
    if (status != StatusCycle)
        m_cycling.remove(lane.entry.Index);
    m_lastOutcome = outcome;
    m_lastLane = &lane;
    if (!success)
        ++m_run.failed;
    emit exchangeFinished(lane.entry.Index, lane.entry.Action, status, success);
    if (m_stopping && !exchanging())
        emit exchangesEnded();
}

void CommandChannel::connectTimedOut(Lane& lane) {
    if (lane.phase != Phase::Connecting)
        return;
    lane.connectTimer->stop();
    lane.phase = Phase::Pausing;
    dropSocket(lane);
    lane.lock.unlock();
    TableHandle& master = lane.MasterTable;
    log(lane, QStringLiteral("  FAILED"));
    emit connectFailed(master.asString(QStringLiteral("Name")));
    lane.reply.clear();
    record(
        lane, ExchangeOutcome::NoConnection,
        [&] {
            if (master.eof())
                return false;
            SetCurrentStatus(master, StatusError);
            return true;
        },
        StatusError);
    master.close();
    // Not in the original flow, but without it the Error icon waits for some later repaint.
    emit redrawRequested();
    finished(lane, StatusError, false, ExchangeOutcome::NoConnection);
    // No pause after a failed connect; queued so the socket's own signal handling has finished.
    Lane* at = &lane;
    QTimer::singleShot(0, this, [this, at] { NextCommand(*at); });
}

// A timer's command is sent only when this process could record that it begins it: a process that
// stops in the middle of the exchange then leaves a row that says so. Another process may have done it.
bool CommandChannel::claimPending(Lane& lane, const TCommandEntry& entry) {
    try {
        const PendingClaim claim =
            ClaimPending(m_db, entry.Pending, m_pendingOwner, QDateTime::currentMSecsSinceEpoch());
        if (claim.kind == PendingClaim::Again)
            lane.note = ResendNote(claim.before);
        return claim.kind != PendingClaim::Gone;
    } catch (const KivroError& error) {
        // It stays pending; whoever fires the timers tries it again.
        log(lane, QStringLiteral("  ") + error.message());
        return false;
    }
}

// The status and the lane's entry's History row go in one commit, or neither does. A write that fails
// (after waiting its time for another program's write) is logged and reported, and the record is kept to
// be stored, in its turn, once the store takes it: the device was switched, and its row must not be lost
// with the commit. A timer's command keeps its Pending row until then. The queue goes on.
bool CommandChannel::record(Lane& lane, ExchangeOutcome outcome, const std::function<bool()>& writeStatus,
                            quint8 status) {
    const TCommandEntry& head = lane.entry;
    HistoryEntry entry;
    entry.time = QDateTime::currentMSecsSinceEpoch();
    entry.index = head.Index;
    entry.name = lane.name;
    entry.address = lane.address;
    entry.port = lane.port;
    entry.action = head.Action;
    entry.source = head.Source;
    entry.process = m_process;
    entry.user = m_user;
    entry.outcome = outcome;
    entry.reply = lane.reply;
    entry.note = lane.note;

    QString fault;
    // Rows go in the order of their exchanges: none before those kept from earlier.
    if (m_kept.isEmpty() || storeKept()) {
        try {
            Database::Transaction transaction(m_db);
            if (writeStatus && writeStatus())
                entry.status = status;
            // A timer's command is done with in the commit that records it.
            if (head.Pending)
                ForgetPending(m_db, head.Pending);
            WriteHistory(m_db, entry);
            transaction.commit();
            return true;
        } catch (const KivroError& error) {
            fault = error.message();
        }
    } else {
        fault = m_keptFault;
    }
    lane.MasterTable.close();
    entry.status.reset();
    // Room beyond MaxKept is for the exchanges under way when it was reached, not for entries refused.
    const bool keep = m_kept.size() < (writeStatus ? MaxKept + ExchangeSettings::MaxParallel : MaxKept);
    if (keep) {
        m_kept.append({entry, head.Pending, writeStatus ? std::optional<quint8>(status) : std::nullopt});
        if (!keptRetry->isActive())
            keptRetry->start();
    }
    const QString device = lane.name.isEmpty() ? QStringLiteral("item %1").arg(head.Index) : lane.name;
    QString what = writeStatus
                       ? QStringLiteral("The status of %1 and its History row (%2) were not stored: %3")
                             .arg(device, OutcomeWord(outcome), fault)
                       : QStringLiteral("The History row of %1 (%2) was not stored: %3")
                             .arg(device, OutcomeWord(outcome), fault);
    if (keep)
        what += QStringLiteral(" (kept, to be stored when the database can be written)");
    log(lane, QStringLiteral("  ") + what);
    emit storeFailed(head.Index, what, fault);
    return false;
}

QSet<qint64> CommandChannel::keptPending() const {
    QSet<qint64> ids;
    for (const Kept& kept : m_kept) {
        if (kept.pending)
            ids.insert(kept.pending);
    }
    return ids;
}

// A batch at a time, each in one commit; a fault leaves the rest (and the batch) kept for the next try.
bool CommandChannel::storeKept() {
    int stored = 0;
    while (!m_kept.isEmpty()) {
        const qsizetype batch = std::min<qsizetype>(m_kept.size(), KeptBatch);
        try {
            Database::Transaction transaction(m_db);
            for (qsizetype n = 0; n < batch; ++n)
                writeKept(m_kept.at(n));
            transaction.commit();
        } catch (const KivroError& error) {
            m_keptMaster.close();
            m_keptFault = error.message();
            break;
        }
        m_keptMaster.close();
        m_kept.remove(0, batch);
        stored += int(batch);
    }
    if (stored > 0) {
        log(QStringLiteral("  %1 History rows kept since the database could not be written were stored")
                .arg(stored));
        emit keptStored(stored, int(m_kept.size()));
    }
    if (m_kept.isEmpty()) {
        keptRetry->stop();
        return true;
    }
    if (!keptRetry->isActive())
        keptRetry->start();
    return false;
}

void CommandChannel::retryKept() {
    if (!m_kept.isEmpty())
        storeKept();
}

void CommandChannel::writeKept(const Kept& kept) {
    HistoryEntry entry = kept.entry;
    // A commit whose answer was lost with the server's connection may have been made after all: what is
    // there already is not written twice.
    const bool written = HistoryRowStored(m_db, entry);
    if (kept.pending)
        ForgetPending(m_db, kept.pending);
    if (written)
        return;
    // The status as the exchange found it, unless a later exchange (here or in another program) has been
    // recorded for the device meanwhile: its status is the newer one.
    if (kept.status) {
        const bool later = LaterStatusRecorded(m_db, entry.index, entry.time);
        if (!later && SetStatus(m_keptMaster, entry.index, *kept.status))
            entry.status = kept.status;
    }
    WriteHistory(m_db, entry);
}

bool CommandChannel::pruneHistory() {
    if (!m_historyLimitsRead.isValid() || m_historyLimitsRead.hasExpired(HistoryLimitsReadMs)) {
        m_historyLimits = ReadHistoryLimits(m_db.folder().settingsPath());
        m_historyLimitsRead.start();
    }
    try {
        return PruneHistory(m_db, m_historyLimits, QDateTime::currentMSecsSinceEpoch(), HistoryPruneBatch) >=
               HistoryPruneBatch;
    } catch (const KivroError& error) {
        log(QStringLiteral("  ") + error.message());
        return false;
    }
}

// Batch after batch while nothing else is to be done, one look period apart, so a command queued
// meanwhile waits no longer than it would anyway.
void CommandChannel::pruneWhileIdle() {
    if (Busy)
        return;
    if (pruneHistory())
        pruneTimer->start();
}

void CommandChannel::Timer1Timer() {
    Timer1->stop();
    NextCommand(*m_lanes.front());
}

void CommandChannel::retryHead(Lane& lane) {
    if (lane.phase == Phase::WaitingForLock && !ProcessHead(lane))
        NextCommand(lane);
}

// The lane's pause is over (or its connect failed, or its entry was dropped): the entry leaves the queue
// and the lane, like any other that is free, takes what comes next.
void CommandChannel::NextCommand(Lane& lane) {
    lane.phase = Phase::Idle;
    release(lane, true);
    dispatch();
    settle();
}

void CommandChannel::dropSocket(Lane& lane) {
    if (!lane.TCP)
        return;
    QTcpSocket* socket = lane.TCP;
    lane.TCP = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

} // namespace kivro
