#pragma once

#include "ExchangeLock.h"
#include "store/HistoryRecord.h"
#include "store/TableHandle.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class QTcpSocket;
class QTimer;

namespace kivro {

class Database;

// One queued command: a device's Index, an action code and what queued it; for a command a timer fired,
// the Id of its row in Pending (0 for none).
struct TCommandEntry {
    quint16 Index = 0;
    quint8 Action = 0;
    CommandSource Source = CommandSource::Button;
    qint64 Pending = 0;
};

// The one place the system talks to devices. Works through its queue strictly one command at a
// time: connect, write ESC password ESC letter CR, read until the device closes (at most 500 ms
// from the write), store the status, ask for a redraw, pause 100 ms, next. Driven entirely by the
// event loop. Keeps a bounded log of its steps; windows and programs show it through logLine.
//
// Every entry it deals with leaves one row in History (who queued it, which program and user sent it,
// how it ended), written in the same commit as the device's status. History is kept within the limits
// of the settings file by small deletes in the pause after an exchange and while idle.
class CommandChannel : public QObject {
    Q_OBJECT
public:
    // A dead device must not hold the fleet's queue for long.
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

    // A channel of the console.
    explicit CommandChannel(Database& db, QObject* parent = nullptr);
    // Told once which program it runs in; History names it with every entry.
    CommandChannel(Database& db, CommandProcess process, QObject* parent = nullptr);
    ~CommandChannel() override;

    // Without a source the command counts as the operator's (a button). Every source but a poll goes
    // before the queries a poll queued; a poll's query for a device already waiting is not queued again.
    // A command with a row in Pending is carried out only if nobody has done it meanwhile, and its row
    // goes in the commit of its History row.
    void AddCommand(quint16 index, quint8 action, CommandSource source = CommandSource::Button,
                    qint64 pending = 0);
    static QChar CommandLetter(quint8 action);

    const QList<TCommandEntry>& commandQueue() const { return CommandQueue; }
    bool busy() const { return Busy; }
    // Connecting to a device or waiting for its reply.
    bool exchanging() const { return m_phase == Phase::Connecting || m_phase == Phase::Exchanging; }
    // For a process that ends: the exchange under way (if any) runs to its end, and nothing else starts;
    // what is left in the queue stays there (a timer's commands also stay in Pending). True when an
    // exchange is under way: exchangeFinished follows.
    bool stopAfterExchange();
    // The lines kept so far, oldest first (at most MaxLogLines).
    const QStringList& logLines() const { return m_log; }
    void clearLog() { m_log.clear(); }
    // Bytes kept of the last reply (never more than MaxReplyBytes).
    qsizetype lastReplySize() const { return m_reply.size(); }
    CommandProcess process() const { return m_process; }
    // How the entry of the last exchangeFinished ended (as History records it).
    ExchangeOutcome lastOutcome() const { return m_lastOutcome; }
    const QString& user() const { return m_user; }
    // One batch of History's oldest rows beyond the limits; true when a full batch went (more may be left).
    bool pruneHistory();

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
    // and why, for the operator. exchangeFinished follows with success false.
    void storeFailed(quint16 index, const QString& message);
    // The queue has run empty.
    void idle();

public slots:
    void Timer1Timer();
    void Timer2Timer();
    void ResponseTimerTimer();

private:
    enum class Phase { Idle, WaitingForLock, Connecting, Exchanging, Pausing };

    void StartProcessing();
    bool ProcessHead();
    // The log line for an entry that cannot be carried out.
    QString refusal(const TCommandEntry& entry, bool gone, bool group) const;
    void TCPConnected();
    void SendCommand(QChar letter);
    void NextCommand();
    void retryHead();
    void connectTimedOut();
    void finishExchange(bool gracefulClose);
    void readReply();
    void socketError();
    void socketDisconnected();
    void dropSocket();
    bool record(ExchangeOutcome outcome, const std::function<bool()>& writeStatus, quint8 status);
    void pruneWhileIdle();
    bool claimPending(const TCommandEntry& entry);
    void log(const QString& line);
    void waitOutPause();
    void wakeLook();

    QList<TCommandEntry> CommandQueue;
    // Devices whose poll query waits in the queue and has not started yet.
    QSet<quint16> m_waitingPolls;
    bool Busy = false;
    QString CurrentPassword;

    Database& m_db;
    const CommandProcess m_process;
    const QString m_user;
    // The head entry's device as stored when its exchange started.
    QString m_headName;
    QString m_headAddress;
    QString m_headPort;
    QString m_headNote; // why the head entry is sent again, when it is
    const QString m_pendingOwner;
    bool m_stopping = false;
    HistoryLimits m_historyLimits;
    QElapsedTimer m_historyLimitsRead;
    QTimer* pruneTimer;

    TableHandle MasterTable;
    QTcpSocket* TCP = nullptr;
    QTimer* connectTimer;
    QTimer* lockRetry;
    ExchangeLock m_exchangeLock;
    Phase m_phase = Phase::Idle;
    QByteArray m_reply;
    ExchangeOutcome m_lastOutcome = ExchangeOutcome::Answered;
    QStringList m_log;
    QElapsedTimer m_pause; // started at the disconnect that ends an exchange
    bool m_lookAsleep = false;
};

} // namespace kivro
