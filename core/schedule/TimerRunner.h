#pragma once

#include "platform/Clock.h"
#include "safety/SafetyRules.h"
#include "store/TableHandle.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTime>
#include <QVariantList>

class QTimer;

namespace kivro {

class CommandChannel;
class Database;
class RunnerLock;
struct PendingCommand;

// One row of the runner's query: the timers due today, without duplicates.
struct TimerEvent {
    quint16 Index = 0;
    int Task = 0;
    QTime TimeOfDay;
    QDate Date;
    int Every = 0;
    bool operator==(const TimerEvent&) const = default;
};

// The timer runner: a clock that ticks once a second on the full second, and at second 0 of every
// minute puts the tasks due in that minute on the command queue.
//
// Every due minute is dealt with once: the runner remembers the end of the last minute it has dealt with,
// and the first tick of a later minute (its second 0, or a later one when the loop or the clock was held
// up) deals with every minute since, then moves the fired rows on to their next due day. What fell due
// within the catch-up window (the settings file's limit for pending commands) is sent; anything older is
// recorded in History as dropped. Of several minutes dealt with at once (a late tick, a jump forward, a
// store that could not be written), each device gets only the last command due; the ones it replaces are
// recorded as dropped, superseded. When the clock goes back (set right, or a repeated hour), the minutes
// fall due again as they come: what fired already has moved on or is claimed in Fired, so a timer set
// in the repeated time fires and nothing fires twice.
//
// With a runner lock, only the process that holds the lock fires; the others keep the clock and the
// list. The holder leaves the end of the last minute it dealt with beside the lock, so the next holder
// carries on from there: a hand-over neither repeats nor skips a minute. The holder also keeps the poll
// schedule (scheduledMinute), so that one process per data folder polls, with the same hand-over.
//
// A row that falls due becomes one Pending row per device, written in the commit that moves the row on;
// the channel deletes each with its exchange's History row. The holder carries out what another process
// left pending (it stopped, or died) as soon as it holds the lock and at every minute; a command pending
// longer than the settings file allows is not sent but recorded in History as dropped. When that commit
// fails (a full disk), the rows stay due and are tried again at every tick until one can write them.
class TimerRunner : public QObject {
    Q_OBJECT
public:
    TimerRunner(Database& db, Clock clock, CommandChannel& commands, RunnerLock* lock = nullptr,
                QObject* parent = nullptr);
    ~TimerRunner() override;

    // Runs the query for today's date.
    void QueryToday();
    const QList<TimerEvent>& queryResult() const { return m_result; }
    QDate queryDate() const { return m_queryDate; }
    // After any change to the timers: recompute next due days, then query today's events afresh.
    void RefreshTimers();

    // True while this process fires the timers.
    bool firing() const { return m_firing; }
    // Who fires the timers, for the operator. Read afresh at each call: another process may have taken
    // them meanwhile.
    QString firingText() const;

    QStringList Query1; // the query's four lines; the third is the filter
    QTimer* Timer1;

signals:
    // Every tick, with the moment read.
    void ticked(const QDateTime& now);
    // The list of today's events should be shown afresh from queryResult().
    void eventsReset();
    // A row fell due and its task went to the devices (a group's members in name order).
    void fired(const kivro::TimerEvent& row, const QList<quint16>& devices);
    // This process started or stopped firing the timers.
    void firingChanged(bool firing);
    // Second 0 of a minute whose schedule this process keeps (it fires the timers): time to poll if the
    // setting asks for it. Comes once per minute per data folder, after the minute's timers are queued.
    void scheduledMinute(const QDateTime& now);
    // Commands left pending by a process that stopped went to the queue, or were too old to send.
    void pendingResumed(int commands);
    void pendingDropped(int commands, int limitMinutes);
    // Of the minutes dealt with at once, commands replaced by a later one for the same device.
    void commandsSuperseded(int commands);
    // Writing to the store failed (the timers stay due and are tried again each minute); and works again.
    void storeFault(const QString& text);
    void storeRecovered();

public slots:
    void Timer1Timer();

private:
    // True when the tick wrote to the store (the holder's second 0, or a minute tried again), or on a
    // server found it answering.
    bool tick(const QDateTime& now);
    // Dealing with a minute at its first tick; throws KivroError after doing what it could.
    void decideMinute(const QDateTime& now, bool newDay);
    // A clock that went back lets the minutes from the current one on fall due again.
    void followClockBack(const QDateTime& wall);
    void runQuery(QDate today);
    QList<TimerEvent> readEvents(const QString& sql, const QVariantList& values);
    QList<TimerEvent> dueEvents(QDate day, QTime from, QTime to);
    // The rows due after `after` up to the end of the minute of `wall`, by day, each day in query order.
    QList<TimerEvent> dueBetween(const QDateTime& after, const QDateTime& wall);
    // Every row due after the last minute dealt with, up to the minute of `wall`: its commands go to
    // Pending (or to History as dropped) and its Date on, in one commit, then to the queue. Throws
    // KivroError (then nothing was written).
    void fireDue(const QDateTime& now, const QDateTime& wall);
    // What other processes left in Pending goes to the queue, or to History as dropped.
    void resumePending(const QDateTime& now);
    QString resumeOrRetry(const QDateTime& now);
    // A History row for a command that was not sent, inside the caller's transaction.
    void recordDropped(const PendingCommand& command, const QString& note);
    bool tooOld(qint64 dueMs, const QDateTime& now, int limitMinutes) const;
    // The devices a row's task goes to: the device itself, or a group's members in name order.
    // False when the row names nothing.
    bool targets(quint16 index, QList<quint16>& devices);
    QList<safety::NamedDevice> leaveOutProtected(const TimerEvent& row, QList<quint16>& devices);
    void pass(const QDateTime& moment);
    // Takes the lock when it is free, gives it up when a service waits for it.
    void settleFiring(const QDateTime& wall);
    void setFiring(bool firing);

    Database& m_db;
    Clock m_clock;
    CommandChannel& m_commands;
    RunnerLock* m_lock;
    TableHandle MasterTable;
    QList<TimerEvent> m_result;
    QDate m_queryDate;
    // Wall clock, end of the last minute dealt with. While it lies before the current minute (a commit
    // failed, or a restart carries on from the last holder's minute), the minutes after it are tried at
    // every tick.
    QDateTime m_decided;
    QDateTime m_minute; // wall clock, start of the minute of the last tick
    QDate m_day;        // day of the last tick
    bool m_firing = true;
    bool m_resumeSoon = false; // look for what others left pending at the next tick
    bool m_faulted = false;
    QString m_startFault; // a fault of the start, told at the first tick
};

} // namespace kivro
