#pragma once

#include "ExchangeLock.h"
#include "ExchangeProgress.h"
#include "PowerOnSpacing.h"
#include "store/HistoryRecord.h"
#include "store/TableHandle.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTcpSocket;
class QTimer;

namespace kivro {

class Database;
class ServerExchangeLocks;

// One queued command: a device's Index, an action code and what queued it; for a command a timer fired,
// the Id of its row in Pending (0 for none).
struct TCommandEntry {
    quint16 Index = 0;
    quint8 Action = 0;
    CommandSource Source = CommandSource::Button;
    qint64 Pending = 0;
};

// The one place the system talks to devices. Works through its queue with up to parallel() exchanges at
// once, each in a lane of its own and never two to one device: connect, write ESC password ESC letter CR,
// read until the device closes (at most 500 ms from the write), store the status, ask for a redraw,
// pause 100 ms, next. With one lane (the default) this is the console's one queue, strictly one command at a
// time in queue order. Driven entirely by the event loop. Keeps a bounded log of its steps; windows and
// programs show it through logLine. With several lanes the lines of different exchanges interleave, so
// each line of an exchange then starts with its device's name in brackets.
//
// Every entry it deals with leaves one row in History (who queued it, which program and user sent it,
// how it ended), written in the same commit as the device's status. History is kept within the limits
// of the settings file by small deletes in the pause after an exchange and while idle.
class CommandChannel : public QObject {
    Q_OBJECT
public:
    // A dead device must not hold the fleet's queue (or one lane of it) for long.
    static constexpr int ConnectTimeLimitMs = 3000;
    static constexpr int LookPeriodMs = 100;
    static constexpr int PauseMs = 100;
    static constexpr int ReplyDeadlineMs = 500;
    // The four words are short; a device that streams data must not grow memory.
    static constexpr int MaxReplyBytes = 4096;
    static constexpr int MaxLogLines = 20000;
    // How often a channel looks again while another channel talks to its device.
    static constexpr int LockRetryMs = 10;
    // Rows of History deleted at one go: a few milliseconds, well inside the pause.
    static constexpr int HistoryPruneBatch = 2000;
    // How often the limits are read again from the settings file.
    static constexpr int HistoryLimitsReadMs = 60 * 1000;
    // With several lanes, the entries one look tries to take a device for before it waits (each try is a
    // lock on the device's slot): entries held by other processes cannot make a look long.
    static constexpr int MaxTriesPerLook = 512;
    // Records of exchanges that could not be stored are kept, oldest first, and stored when the store
    // takes them again, tried this often; at most this many are kept (a program that cannot write for
    // hours holds a few megabytes), and while that many wait no exchange starts.
    static constexpr int KeptRetryMs = 2000;
    static constexpr int MaxKept = 10000;
    // Kept records stored in one commit.
    static constexpr int KeptBatch = 500;

    // A channel of the console.
    explicit CommandChannel(Database& db, QObject* parent = nullptr);
    // Told once which program it runs in; History names it with every entry. The lanes and the power-on
    // spacing are read from the settings file ([Exchanges]); setParallel and setPowerOnSpacing change them.
    CommandChannel(Database& db, CommandProcess process, QObject* parent = nullptr);
    ~CommandChannel() override;

    // Without a source the command counts as the operator's (a button). Every source but a poll and a
    // re-query goes before the status queries those queued; a re-query goes to the tail. A poll's query
    // or a re-query for a device whose status query already waits is not queued again.
    // A command with a row in Pending is carried out only if nobody has done it meanwhile, and its row
    // goes in the commit of its History row.
    void AddCommand(quint16 index, quint8 action, CommandSource source = CommandSource::Button,
                    qint64 pending = 0);
    static QChar CommandLetter(quint8 action);
    // ON, REBOOT, PULSE and CYCLE: with several lanes their starts are spaced across the data folder.
    static bool SwitchesOn(quint8 action);

    // Up to this many exchanges at once, to different devices (1 to MaxParallel). Fewer lanes take effect
    // as the exchanges under way end.
    void setParallel(int lanes);
    int parallel() const { return m_parallel; }
    // With more than one lane, commands that switch devices on start at least this far apart, whichever
    // process of the data folder starts them.
    void setPowerOnSpacing(int ms);
    int powerOnSpacing() const { return m_spacingMs; }

    // A device that answers CYCLE is asked again until it answers something else. With a cycle wait (ms,
    // 0 or more) that is given up once the device has answered CYCLE for that long since its first CYCLE
    // reply: it is not asked again and stillCycling tells. Negative: no limit (the console's way).
    void setCycleWaitMs(qint64 ms);
    qint64 cycleWaitMs() const { return m_cycleWaitMs; }

    // The entries being carried out (at the front, in no particular order among themselves) and then those
    // waiting, in the order they will be taken. With one lane the head is the one being carried out.
    const QList<TCommandEntry>& commandQueue() const { return CommandQueue; }
    bool busy() const { return Busy; }
    // Connecting to a device or waiting for its reply, in any lane.
    bool exchanging() const;
    // For a process that ends: the exchanges under way (if any) run to their end, and nothing else starts;
    // what is left in the queue stays there (a timer's commands also stay in Pending). True when an
    // exchange is under way: exchangesEnded follows once the last one has ended.
    bool stopAfterExchange();
    // The lines kept so far, oldest first (at most MaxLogLines).
    const QStringList& logLines() const { return m_log; }
    void clearLog() { m_log.clear(); }
    // Bytes kept of the last reply (never more than MaxReplyBytes).
    qsizetype lastReplySize() const;
    CommandProcess process() const { return m_process; }
    // How the entry of the last exchangeFinished ended (as History records it).
    ExchangeOutcome lastOutcome() const { return m_lastOutcome; }
    const QString& user() const { return m_user; }
    // One batch of History's oldest rows beyond the limits; true when a full batch went (more may be left).
    bool pruneHistory();
    // The work since the queue was last empty: entries done of those queued, failures, time so far.
    ExchangeProgress progress() const;
    // Records kept because the store could not take them (see storeFailed), and the Pending rows of the
    // timers' commands among them: their exchanges are over, and whoever fires the timers leaves them.
    qsizetype keptCount() const { return m_kept.size(); }
    QSet<qint64> keptPending() const;
    // Stores what is kept, oldest first; true when nothing is left kept.
    bool storeKept();

    // The first lane's: with one lane, the one queue's pause timer and reply deadline.
    QTimer* Timer1;
    QTimer* Timer2;
    QTimer* ResponseTimer;

signals:
    void logLine(const QString& line);
    // After each exchange: the device list should repaint from the stored statuses.
    void redrawRequested();
    // The device named so could not be reached.
    void connectFailed(const QString& name);
    // One entry is done with: the status stored for it (Error when unreachable, Unknown when the entry
    // could not be carried out), and whether it succeeded: the device answered one of its words and
    // closed as it should, and the status and History row were stored. lastOutcome() tells how it ended.
    void exchangeFinished(quint16 index, quint8 action, quint8 status, bool success);
    // The status and History row of an entry could not be stored (neither was): what was not written
    // and why, for the operator. exchangeFinished follows with success false. The record is kept and
    // stored when the store takes it again (keptStored), unless MaxKept wait already.
    // fault is the store's own message alone, the same for every entry that meets one fault.
    void storeFailed(quint16 index, const QString& message, const QString& fault);
    // Kept records were stored after all: how many, and how many are still kept.
    void keptStored(int rows, int left);
    // An entry left the queue (done, failed or dropped): progress() has moved on.
    void progressChanged();
    // The device still answered CYCLE after the cycle wait (cyclingMs since its first CYCLE reply) and is
    // not asked again; follows its exchangeFinished.
    void stillCycling(quint16 index, qint64 cyclingMs);
    // The queue has run empty.
    void idle();
    // After stopAfterExchange: the last exchange that was under way has ended (after its exchangeFinished).
    void exchangesEnded();

public slots:
    void Timer1Timer();
    void Timer2Timer();
    void ResponseTimerTimer();

private:
    enum class Phase { Idle, WaitingForLock, Connecting, Exchanging, Pausing };
    struct Lane;

    QString lockPath() const;
    Lane& addLane();
    Lane* idleLane() const;
    void StartProcessing();
    void dispatch();
    void runHead(Lane& lane);
    void dispatchLanes();
    void settle();
    void attach(Lane& lane, qsizetype at);
    void release(Lane& lane, bool done);
    qint64 acquire(Lane& lane, const TCommandEntry& entry, bool spaced);
    void readDevice(Lane& lane, quint16 index);
    bool ProcessHead(Lane& lane);
    bool beginExchange(Lane& lane);
    // The log line for an entry that cannot be carried out.
    QString refusal(const Lane& lane, bool gone, bool group) const;
    void notBegun(Lane& lane);
    // What acquire() returns when the device's lock is on a server that cannot be reached.
    static constexpr qint64 ServerAway = -1;
    void TCPConnected(Lane& lane);
    void SendCommand(Lane& lane, QChar letter);
    void NextCommand(Lane& lane);
    void retryHead(Lane& lane);
    void connectTimedOut(Lane& lane);
    void responseDeadline(Lane& lane);
    void finishExchange(Lane& lane, bool gracefulClose);
    bool cycleWaitOver(quint16 index, qint64& cyclingMs);
    void finished(Lane& lane, quint8 status, bool success, ExchangeOutcome outcome);
    void readReply(Lane& lane);
    void socketError(Lane& lane);
    void socketDisconnected(Lane& lane);
    void dropSocket(Lane& lane);
    bool record(Lane& lane, ExchangeOutcome outcome, const std::function<bool()>& writeStatus, quint8 status);
    struct Kept {
        HistoryEntry entry;
        qint64 pending = 0;
        std::optional<quint8> status; // the status to store with it
    };
    void writeKept(const Kept& kept);
    void retryKept();
    void pruneWhileIdle();
    bool claimPending(Lane& lane, const TCommandEntry& entry);
    void log(const QString& line);
    void log(const Lane& lane, const QString& line);
    void connectAfterPause(Lane& lane);
    void wakeLook();

    // The entries being carried out (the first m_attached) and then those waiting.
    QList<TCommandEntry> CommandQueue;
    qsizetype m_attached = 0;
    // Devices whose status query (a poll's or a re-query) waits in the queue and has not started yet.
    QSet<quint16> m_waitingPolls;
    // Devices of the entries being carried out: never two lanes on one device.
    QSet<quint16> m_devicesInLanes;
    // Each device's endpoint as its row was last read here: the lock to try first (acquire).
    QHash<quint16, DeviceEndpoint> m_endpoints;
    bool Busy = false;

    Database& m_db;
    const CommandProcess m_process;
    const QString m_user;
    const QString m_pendingOwner;
    bool m_stopping = false;
    HistoryLimits m_historyLimits;
    QElapsedTimer m_historyLimitsRead;
    QTimer* pruneTimer;
    // Several lanes: the look again for entries that waited for a device's lock, pause or the spacing.
    QTimer* dispatchRetry;

    std::vector<std::unique_ptr<Lane>> m_lanes;
    int m_parallel = 1;
    int m_spacingMs = 100;
    PowerOnSpacing m_spacing;
    // The devices' locks on the server, shared by the lanes (none when the store is a file).
    std::shared_ptr<ServerExchangeLocks> m_serverLocks;
    // No power-on start is worth trying before this (CLOCK_MONOTONIC ns as the spacing keeps it).
    qint64 m_spacingNotBefore = 0;
    Lane* m_lastLane = nullptr;
    ExchangeOutcome m_lastOutcome = ExchangeOutcome::Answered;
    QStringList m_log;
    bool m_lookAsleep = false;
    // With a cycle wait: when each device that is cycling first answered CYCLE (ms of m_cycleClock).
    qint64 m_cycleWaitMs = -1;
    QHash<quint16, qint64> m_cycling;
    QElapsedTimer m_cycleClock;

    // Oldest first; at most MaxKept (and a record per lane under way).
    QList<Kept> m_kept;
    QTimer* keptRetry;
    TableHandle m_keptMaster;
    QString m_keptFault; // why the last try to store them failed

    struct Run {
        int total = 0;
        int done = 0;
        int failed = 0;
        QElapsedTimer clock;
    } m_run;
};

} // namespace kivro
