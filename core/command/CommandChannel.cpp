#include "CommandChannel.h"

#include "ServerExchangeLocks.h"

#include "address/UIPAddrUtils.h"
#include "platform/Errors.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/PendingCommands.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace kivro {

namespace {
// A stored address is read by the editors' rules: four plain decimal numbers 0..255. A resolver
// would also take "010" as octal, "0x7f", "127.1" and the like, and reach some other device.
QHostAddress deviceAddress(const QString& text) {
    try {
        quint32 value = 0;
        for (int n = 1; n <= 4; ++n)
            value = value << 8 | quint32(GetIPTriplet(text, n));
        return QHostAddress(value);
    } catch (const KivroError&) {
        return {};
    }
}

QTimer* makeTimer(QObject* parent, int ms, bool once) {
    auto* timer = new QTimer(parent);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(ms);
    timer->setSingleShot(once);
    return timer;
}
} // namespace

CommandChannel::CommandChannel(Database& db, QObject* parent)
    : CommandChannel(db, CommandProcess::Console, parent) {}

CommandChannel::CommandChannel(Database& db, CommandProcess process, QObject* parent)
    : QObject(parent), Timer1(makeTimer(this, PauseMs, true)), Timer2(makeTimer(this, LookPeriodMs, false)),
      ResponseTimer(makeTimer(this, ReplyDeadlineMs, true)), m_db(db), m_process(process),
      m_user(OperatingSystemUser()), m_pendingOwner(PendingOwner(process)),
      pruneTimer(makeTimer(this, LookPeriodMs, true)), MasterTable(db, Table::Master),
      connectTimer(makeTimer(this, ConnectTimeLimitMs, true)), lockRetry(makeTimer(this, LockRetryMs, true)),
      m_exchangeLock(db.folder().filePath(QStringLiteral("KivroCC.devices.lock"))) {
    if (db.onServer())
        m_exchangeLock.useServer(std::make_unique<ServerExchangeLocks>(db.settings()));
    connect(Timer1, &QTimer::timeout, this, &CommandChannel::Timer1Timer);
    connect(Timer2, &QTimer::timeout, this, &CommandChannel::Timer2Timer);
    connect(ResponseTimer, &QTimer::timeout, this, &CommandChannel::ResponseTimerTimer);
    connect(connectTimer, &QTimer::timeout, this, &CommandChannel::connectTimedOut);
    connect(lockRetry, &QTimer::timeout, this, &CommandChannel::retryHead);
    connect(pruneTimer, &QTimer::timeout, this, &CommandChannel::pruneWhileIdle);
    Timer2->start();
}

CommandChannel::~CommandChannel() {
    dropSocket();
}

QChar CommandChannel::CommandLetter(quint8 action) {
    static const char letters[] = {'n', 'f', 'r', 'p', 'c', 'q'};
    return action < sizeof letters ? QChar::fromLatin1(letters[action]) : QChar();
}

void CommandChannel::log(const QString& line) {
    m_log.append(line);
    if (m_log.size() > MaxLogLines)
        m_log.removeFirst();
    emit logLine(line);
}

// The operator first: a poll only reads statuses, so its queries wait behind every command of the
// operator, kivroctl and the timers, which keep their own first-in, first-out order. A device's
// query that a poll queued and that is still waiting is not queued again, so polls that come faster
// than they finish never grow the queue beyond one query per device.
void CommandChannel::AddCommand(quint16 index, quint8 action, CommandSource source, qint64 pending) {
    if (source == CommandSource::Poll) {
        if (m_waitingPolls.contains(index))
            return;
        m_waitingPolls.insert(index);
        CommandQueue.append({index, action, source, pending});
        wakeLook();
        return;
    }
    // The head stays where it is while it is being carried out.
    qsizetype at = Busy ? 1 : 0;
    while (at < CommandQueue.size() && CommandQueue.at(at).Source != CommandSource::Poll)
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

void CommandChannel::Timer2Timer() {
    if (!Busy && !CommandQueue.isEmpty() && !m_stopping)
        StartProcessing();
    // Busy, the queue moves on by itself; empty (or stopping), there is nothing to look for until AddCommand.
    if (Busy || CommandQueue.isEmpty() || m_stopping) {
        Timer2->stop();
        m_lookAsleep = true;
    }
}

bool CommandChannel::stopAfterExchange() {
    m_stopping = true;
    Timer2->stop();
    lockRetry->stop();
    pruneTimer->stop();
    if (m_phase == Phase::WaitingForLock) {
        m_phase = Phase::Idle;
        Busy = false;
    }
    return exchanging();
}

void CommandChannel::StartProcessing() {
    if (Busy)
        return;
    Busy = true;
    if (!ProcessHead())
        NextCommand();
}

// Starts the head entry's exchange. False when the entry cannot be carried out at all (its row is
// gone, or it has no address or port: it is logged as failed), or a timer's command is not to be sent
// (done meanwhile elsewhere, or not to be marked as begun): the caller drops it.
bool CommandChannel::ProcessHead() {
    const TCommandEntry entry = CommandQueue.constFirst();
    // Another channel, here or in another process, is talking to this device: the entry stays at the
    // head and waits its turn.
    if (!m_exchangeLock.tryLock(entry.Index)) {
        m_phase = Phase::WaitingForLock;
        lockRetry->start(LockRetryMs);
        return true;
    }
    // The device's last exchange, whoever made it, ended less than a pause ago: wait out the rest.
    if (const qint64 leftNs = m_exchangeLock.pauseLeftNs(); leftNs > 0) {
        m_exchangeLock.unlock();
        m_phase = Phase::WaitingForLock;
        lockRetry->start(int((leftNs + 999999) / 1000000));
        return true;
    }
    // From here on the poll's query is under way: the next poll may queue the device again.
    if (entry.Source == CommandSource::Poll)
        m_waitingPolls.remove(entry.Index);
    m_headNote.clear();
    if (entry.Pending && !claimPending(entry))
        return false;
    QString host;
    int port = 0;
    bool usable = false;
    bool gone = false;
    bool group = false;
    bool faulted = false;
    m_headName.clear();
    m_headAddress.clear();
    m_headPort.clear();
    try {
        OpenByIndex(MasterTable, entry.Index);
        host = MasterTable.asString(QStringLiteral("IPAddress"));
        m_headName = MasterTable.asString(QStringLiteral("Name"));
        m_headAddress = host;
        m_headPort = MasterTable.field(QStringLiteral("Port")).toString();
        bool portOk = false;
        port = m_headPort.trimmed().toInt(&portOk);
        gone = MasterTable.isEmpty();
        group = !gone && MasterTable.asBool(QStringLiteral("Group"));
        usable = !gone && !group && portOk && port >= 1 && port <= 65535;
        CurrentPassword = MasterTable.asString(QStringLiteral("Password"));
    } catch (const KivroError& error) {
        // A store fault must not stop the queue: this entry is dropped and the next one runs.
        log(QStringLiteral("  ") + error.message());
        faulted = true;
    }
    const QHostAddress address = deviceAddress(host);
    if (!usable || address.isNull() || CommandLetter(entry.Action).isNull()) {
        // Refused, never dropped in silence: the log says why and History keeps the entry.
        if (!faulted)
            log(refusal(entry, gone, group));
        log(QStringLiteral("  FAILED"));
        MasterTable.close();
        m_reply.clear();
        record(ExchangeOutcome::Dropped, {}, StatusUnknown);
        m_lastOutcome = ExchangeOutcome::Dropped;
        emit exchangeFinished(entry.Index, entry.Action, StatusUnknown, false);
        return false;
    }

    log(QStringLiteral("Connecting ") + host);
    m_phase = Phase::Connecting;
    m_reply.clear();
    TCP = new QTcpSocket(this);
    connect(TCP, &QTcpSocket::connected, this, &CommandChannel::TCPConnected);
    connect(TCP, &QTcpSocket::readyRead, this, &CommandChannel::readReply);
    connect(TCP, &QTcpSocket::errorOccurred, this, &CommandChannel::socketError);
    connect(TCP, &QTcpSocket::disconnected, this, &CommandChannel::socketDisconnected);
    // The row read, the log line and the socket are done within the pause; the connect waits for its end.
    waitOutPause();
    connectTimer->start();
    TCP->connectToHost(address, quint16(port));
    return true;
}

QString CommandChannel::refusal(const TCommandEntry& entry, bool gone, bool group) const {
    const QString what = ActionWord(entry.Action);
    if (CommandLetter(entry.Action).isNull())
        return QStringLiteral("Refused %1: there is no such action").arg(what);
    if (gone)
        return QStringLiteral("Refused %1: no device has Index %2 any more").arg(what).arg(entry.Index);
    if (group)
        return QStringLiteral("Refused %1: %2 is a group").arg(what, m_headName);
    return QStringLiteral("Refused %1: %2 has no usable address and port (%3:%4)")
        .arg(what, m_headName, m_headAddress, m_headPort);
}

void CommandChannel::TCPConnected() {
    if (m_phase != Phase::Connecting)
        return;
    connectTimer->stop();
    log(QStringLiteral("  CONNECTED"));
    SendCommand(CommandLetter(CommandQueue.constFirst().Action));
}

void CommandChannel::SendCommand(QChar letter) {
    log(QStringLiteral("  Sending the ") + letter + QStringLiteral(" Command"));
    QByteArray request;
    request += '\x1b';
    request += CurrentPassword.toLatin1();
    request += '\x1b';
    request += letter.toLatin1();
    request += '\r';
    m_phase = Phase::Exchanging;
    m_reply.clear();
    TCP->write(request);
    // Out now rather than on the next turn of the event loop: the deadline counts from here.
    TCP->flush();
    ResponseTimer->start();
}

void CommandChannel::readReply() {
    if (m_phase != Phase::Exchanging || !TCP)
        return;
    const qint64 room = MaxReplyBytes - m_reply.size();
    if (room > 0)
        m_reply += TCP->read(room);
    // Whatever does not fit is read and dropped, so the socket's buffer does not grow either.
    while (TCP->bytesAvailable() > 0)
        TCP->skip(TCP->bytesAvailable());
}

void CommandChannel::socketError() {
    if (m_phase == Phase::Connecting) {
        connectTimedOut();
        return;
    }
    if (m_phase == Phase::Exchanging)
        finishExchange(TCP->error() == QAbstractSocket::RemoteHostClosedError);
}

void CommandChannel::socketDisconnected() {
    if (m_phase == Phase::Exchanging)
        finishExchange(TCP->error() == QAbstractSocket::RemoteHostClosedError);
}

// The deadline: close our side and take what arrived so far.
void CommandChannel::ResponseTimerTimer() {
    ResponseTimer->stop();
    if (m_phase == Phase::Exchanging)
        finishExchange(false);
}

void CommandChannel::finishExchange(bool gracefulClose) {
    readReply();
    m_phase = Phase::Pausing;
    ResponseTimer->stop();
    dropSocket();
    // The device is free again for others once its pause is over, whoever talks to it next.
    m_exchangeLock.recordPause(PauseMs);
    m_exchangeLock.unlock();
    // The pause counts from the disconnect; storing, redrawing and logging happen inside it.
    m_pause.start();
    Timer1->start();

    const TCommandEntry entry = CommandQueue.constFirst();
    const quint8 status = StatusFromReply(QString::fromLatin1(m_reply));
    // A device that closes after anything but one of its words (nothing at all, as with a wrong
    // password, or garbage) has not done what it was asked: the log still says SUCCESS, since the
    // exchange itself completed, but History and the programs do not count it as answered.
    const ExchangeOutcome outcome = !gracefulClose            ? ExchangeOutcome::NoReply
                                    : status != StatusUnknown ? ExchangeOutcome::Answered
                                                              : ExchangeOutcome::UnexpectedReply;
    const bool stored = record(
        outcome, [&] { return SetStatus(MasterTable, entry.Index, status); }, status);
    if (status == StatusCycle)
        AddCommand(entry.Index, ActionQuery, CommandSource::Requery);
    emit redrawRequested();
    log(gracefulClose ? QStringLiteral("  SUCCESS") : QStringLiteral("  FAILED"));
    m_lastOutcome = outcome;
    emit exchangeFinished(entry.Index, entry.Action, status, outcome == ExchangeOutcome::Answered && stored);
    // Inside the pause, which runs on its own timer: the next exchange starts no later for it.
    pruneHistory();
}

void CommandChannel::connectTimedOut() {
    if (m_phase != Phase::Connecting)
        return;
    connectTimer->stop();
    m_phase = Phase::Pausing;
    dropSocket();
    m_exchangeLock.unlock();
    log(QStringLiteral("  FAILED"));
    emit connectFailed(MasterTable.asString(QStringLiteral("Name")));
    m_reply.clear();
    record(
        ExchangeOutcome::NoConnection,
        [&] {
            if (MasterTable.eof())
                return false;
            SetCurrentStatus(MasterTable, StatusError);
            return true;
        },
        StatusError);
    MasterTable.close();
    // Not in the original flow, but without it the Error icon waits for some later repaint.
    emit redrawRequested();
    m_lastOutcome = ExchangeOutcome::NoConnection;
    emit exchangeFinished(CommandQueue.constFirst().Index, CommandQueue.constFirst().Action, StatusError,
                          false);
    // No pause after a failed connect; queued so the socket's own signal handling has finished.
    QTimer::singleShot(0, this, &CommandChannel::NextCommand);
}

// A timer's command is sent only when this process could record that it begins it: a process that
// stops in the middle of the exchange then leaves a row that says so. Another process may have done it.
bool CommandChannel::claimPending(const TCommandEntry& entry) {
    try {
        const PendingClaim claim =
            ClaimPending(m_db, entry.Pending, m_pendingOwner, QDateTime::currentMSecsSinceEpoch());
        if (claim.kind == PendingClaim::Again)
            m_headNote = ResendNote(claim.before);
        return claim.kind != PendingClaim::Gone;
    } catch (const KivroError& error) {
        // It stays pending; whoever fires the timers tries it again.
        log(QStringLiteral("  ") + error.message());
        return false;
    }
}

// The status and the head entry's History row go in one commit, or neither does. A write that fails
// (after waiting its time for another program's write) is logged and reported; the queue goes on.
bool CommandChannel::record(ExchangeOutcome outcome, const std::function<bool()>& writeStatus,
                            quint8 status) {
    const TCommandEntry& head = CommandQueue.constFirst();
    HistoryEntry entry;
    entry.time = QDateTime::currentMSecsSinceEpoch();
    entry.index = head.Index;
    entry.name = m_headName;
    entry.address = m_headAddress;
    entry.port = m_headPort;
    entry.action = head.Action;
    entry.source = head.Source;
    entry.process = m_process;
    entry.user = m_user;
    entry.outcome = outcome;
    entry.reply = m_reply;
    entry.note = m_headNote;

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
        MasterTable.close();
        const QString device = m_headName.isEmpty() ? QStringLiteral("item %1").arg(head.Index) : m_headName;
        const QString what =
            writeStatus ? QStringLiteral("The status of %1 and its History row (%2) were not stored: %3")
                              .arg(device, OutcomeWord(outcome), error.message())
                        : QStringLiteral("The History row of %1 (%2) was not stored: %3")
                              .arg(device, OutcomeWord(outcome), error.message());
        log(QStringLiteral("  ") + what);
        emit storeFailed(head.Index, what);
        return false;
    }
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
    NextCommand();
}

// The connect never comes earlier than the pause after the disconnect. Timer1 runs the whole pause and
// starts after the disconnect was taken, so nothing is left to wait here but for a timer that woke early.
void CommandChannel::waitOutPause() {
    if (!m_pause.isValid())
        return;
    constexpr qint64 pauseNs = qint64(PauseMs) * 1000 * 1000;
    while (m_pause.nsecsElapsed() < pauseNs) {
    }
    m_pause.invalidate();
}

void CommandChannel::retryHead() {
    if (m_phase == Phase::WaitingForLock && !ProcessHead())
        NextCommand();
}

void CommandChannel::NextCommand() {
    m_exchangeLock.unlock();
    if (!CommandQueue.isEmpty())
        CommandQueue.removeFirst();
    while (!CommandQueue.isEmpty() && !m_stopping) {
        if (ProcessHead())
            return;
        CommandQueue.removeFirst();
    }
    // Entries dropped without an exchange took the lock too.
    m_exchangeLock.unlock();
    m_phase = Phase::Idle;
    Busy = false;
    if (!m_stopping)
        pruneTimer->start();
    emit idle();
}

void CommandChannel::dropSocket() {
    if (!TCP)
        return;
    QTcpSocket* socket = TCP;
    TCP = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

} // namespace kivro
