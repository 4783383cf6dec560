#include "TimerRunner.h"

#include "safety/SafetyRules.h"

#include "RunnerLock.h"
#include "ScheduleRules.h"
#include "command/CommandChannel.h"
#include "safety/SafetyRules.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/Kivro.h"
#include "store/Lookup.h"
#include "store/PendingCommands.h"

#include <QHash>
#include <QSet>
#include <QSqlQuery>
#include <QTimer>
#include <algorithm>
#include <utility>

namespace kivro {

namespace {

// The rules and the firing compare wall-clock dates and times, as the operator set them. A wall
// reading is kept as a plain date and time (in a zone without daylight saving) so that comparing
// two readings never converts them.
QDateTime wallOf(const QDateTime& moment) {
    return QDateTime(moment.date(), moment.time(), Qt::UTC);
}

QDateTime startOfMinute(const QDateTime& wall) {
    return QDateTime(wall.date(), QTime(wall.time().hour(), wall.time().minute()), Qt::UTC);
}

QDateTime endOfMinute(const QDateTime& wall) {
    return QDateTime(wall.date(), QTime(wall.time().hour(), wall.time().minute(), 59, 999), Qt::UTC);
}

QDateTime later(const QDateTime& a, const QDateTime& b) {
    if (!a.isValid())
        return b;
    return a < b ? b : a;
}

// Runs one step of a minute; what the store throws is handed back, so that the steps after it still run.
template <typename Step> QString attempt(const Step& step) {
    try {
        step();
        return {};
    } catch (const KivroError& error) {
        return error.message();
    }
}

// What History notes for a command that a later one for the same device replaced.
QString supersededNote(int task, const QDateTime& wallAt) {
    return QStringLiteral("superseded: %1 due at %2 went instead")
        .arg(TaskName(task), wallAt.toString(QStringLiteral("yyyy-MM-dd hh:mm")));
}

// A hand-over carries on from the last holder's minute only when that is this recent; after a longer
// gap nobody was running, and tasks of the gap are not caught up, as at any start.
constexpr qint64 HandOverSecs = 5 * 60;

} // namespace

TimerRunner::TimerRunner(Database& db, Clock clock, CommandChannel& commands, RunnerLock* lock,
                         QObject* parent)
    : QObject(parent), Timer1(new QTimer(this)), m_db(db), m_clock(std::move(clock)), m_commands(commands),
      m_lock(lock), MasterTable(db, Table::Master) {
    Query1 = {
        QStringLiteral(
            "SELECT DISTINCT \"Timer\".\"Index\", \"Task\", \"TimeOfDay\", \"Timer\".\"Date\", \"Every\""),
        QStringLiteral("FROM \"Timer\" "),
        QString(),
        QStringLiteral("ORDER BY \"TimeOfDay\", \"Task\", \"Timer\".\"Index\", \"Timer\".\"Date\""),
    };

    // Single shots re-armed for the next full second, so that second 0 of every minute is met.
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setTimerType(Qt::PreciseTimer);
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TimerRunner::Timer1Timer);

    const QDateTime now = m_clock();
    // The minute under way has had its second 0 already: its tasks are out of reach.
    m_decided = endOfMinute(wallOf(now));
    m_minute = startOfMinute(wallOf(now));
    m_day = now.date();
    // At start the runner carries on from its own minute, as if it had been running: what fell due
    // while no process ran is not caught up. Only a holder that stopped moments ago (a restart) hands
    // on its minute: what fell due since then is fired at the first tick.
    if (m_lock)
        m_firing = m_lock->tryTake();
    if (m_firing && m_lock) {
        const QDateTime holders = m_lock->decided();
        if (holders.isValid() && holders < m_decided && holders >= wallOf(now).addSecs(-HandOverSecs))
            m_decided = holders;
        // Left beside the lock at once: a holder that takes over before this one's first second 0 (this one
        // lost the server in its first minute) carries on from here.
        m_lock->storeDecided(m_decided);
    }
    if (m_firing) {
        // Whatever the last holder left pending goes out at the first tick, once the program is wired up.
        m_resumeSoon = true;
        try {
            pass(m_decided);
        } catch (const KivroError& error) {
            // A program that cannot write still fires what it can; the rows move on at a later pass.
            m_startFault = error.message();
        }
    }
    runQuery(now.date());
    Timer1->start(1000 - now.time().msec());
}

TimerRunner::~TimerRunner() {
    if (m_lock && m_firing)
        m_lock->release(m_decided);
}

QString TimerRunner::firingText() const {
    if (m_firing)
        return QStringLiteral("Timers fire here");
    const QString holder = m_lock->holder();
    // Between one holder letting go and the next taking over at its second 0.
    if (holder.isEmpty())
        return QStringLiteral("Timers are being handed over");
    return QStringLiteral("Timers are fired by ") + holder;
}

void TimerRunner::QueryToday() {
    runQuery(m_clock().date());
}

void TimerRunner::runQuery(QDate today) {
    // The date is bound, never written into the text; the caption shows it the familiar way.
    Query1[2] = QStringLiteral("WHERE \"Timer\".\"Date\" = ?");
    m_queryDate = today;
    m_result = readEvents(Query1.join(QLatin1Char('\n')), {today.toString(Qt::ISODate)});
}

QList<TimerEvent> TimerRunner::readEvents(const QString& sql, const QVariantList& values) {
    QSqlQuery& query = m_db.cached(sql);
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    Database::exec(query);
    QList<TimerEvent> result;
    while (query.next()) {
        TimerEvent row;
        row.Index = quint16(query.value(0).toUInt());
        row.Task = query.value(1).toInt();
        const QVariant time = query.value(2);
        row.TimeOfDay = time.isNull() ? QTime() : QTime::fromMSecsSinceStartOfDay(time.toInt());
        row.Date = QDate::fromString(query.value(3).toString(), Qt::ISODate);
        row.Every = query.value(4).toInt();
        result.append(row);
    }
    query.finish();
    return result;
}

// The rows of one day due from one time of day to another, in the order of today's query: the
// query's own text with the time of day narrowed, so that a minute reads only what falls due in it.
QList<TimerEvent> TimerRunner::dueEvents(QDate day, QTime from, QTime to) {
    const QString sql = Query1.at(0) + QLatin1Char('\n') + Query1.at(1) + QLatin1Char('\n') +
                        QStringLiteral("WHERE \"Timer\".\"Date\" = ? AND \"TimeOfDay\" BETWEEN ? AND ?\n") +
                        Query1.at(3);
    return readEvents(sql,
                      {day.toString(Qt::ISODate), from.msecsSinceStartOfDay(), to.msecsSinceStartOfDay()});
}

QList<TimerEvent> TimerRunner::dueBetween(const QDateTime& after, const QDateTime& wall) {
    const QDate first = after.date();
    const QDate last = wall.date();
    // The minute of `after` is read too: its rows are done already, and the firing passes them by.
    const QTime from(after.time().hour(), after.time().minute());
    const QTime endOfDay(23, 59, 59, 999);
    if (first == last)
        return dueEvents(first, from, endOfMinute(wall).time());
    QList<TimerEvent> rows = dueEvents(first, from, endOfDay);
    // Whole days between (a suspend, a clock set days ahead) in one statement, by day.
    if (first.addDays(1) < last) {
        const QString sql =
            Query1.at(0) + QLatin1Char('\n') + Query1.at(1) + QLatin1Char('\n') +
            QStringLiteral("WHERE \"Timer\".\"Date\" > ? AND \"Timer\".\"Date\" < ?\n"
                           "ORDER BY \"Timer\".\"Date\", \"TimeOfDay\", \"Task\", \"Timer\".\"Index\"");
        rows += readEvents(sql, {first.toString(Qt::ISODate), last.toString(Qt::ISODate)});
    }
    rows += dueEvents(last, QTime(0, 0), endOfMinute(wall).time());
    return rows;
}

void TimerRunner::pass(const QDateTime& moment) {
    UpdateNextDates(m_db, moment);
}

void TimerRunner::RefreshTimers() {
    // As of what the runner has dealt with: a row of a minute that has fired, or whose second 0 has gone
    // by, is done for today, and one of a minute still to be dealt with is left to it (fired, or dropped).
    // A runner that does not fire goes by the holder's minute, so that it never marks done what the holder
    // has still to fire.
    if (m_firing) {
        followClockBack(wallOf(m_clock()));
        pass(m_decided);
    } else if (const QDateTime holders = m_lock->decided(); holders.isValid())
        pass(holders);
    QueryToday();
}

void TimerRunner::Timer1Timer() {
    const QDateTime now = m_clock();
    Timer1->start(1000 - now.time().msec()); // first, so that a failing pass never stops the clock
    emit ticked(now);
    // Nothing the store throws may end the program: the clock goes on, and a minute that could not be
    // written is tried again at the next tick.
    try {
        if (!m_startFault.isEmpty())
            throw KivroError(std::exchange(m_startFault, QString()));
        // Only a tick that wrote tells that writing works again.
        if (tick(now) && std::exchange(m_faulted, false))
            emit storeRecovered();
    } catch (const KivroError& error) {
        if (!std::exchange(m_faulted, true))
            emit storeFault(error.message());
    }
}

void TimerRunner::followClockBack(const QDateTime& wall) {
    const QDateTime minute = startOfMinute(wall);
    if (m_decided.isValid() && minute < startOfMinute(m_decided))
        m_decided = minute.addMSecs(-1);
}

bool TimerRunner::tick(const QDateTime& now) {
    const QDateTime wall = wallOf(now);
    const QDateTime minute = startOfMinute(wall);
    followClockBack(wall);
    const bool newDay = now.date() != m_day;
    m_day = now.date();

    // The first tick of a minute deals with it: its second 0 on a clock that runs as it should.
    if (minute != std::exchange(m_minute, minute)) {
        decideMinute(now, newDay);
        // A server that answered the runner's lock is back, whoever fires.
        return m_firing || (m_lock && m_lock->onServer());
    }
    if (!m_firing) {
        m_decided = later(m_decided, endOfMinute(wall));
        return false;
    }
    // A minute that could not be written stays undecided until one can, and is tried again every second.
    QString fault;
    const auto keep = [&fault](const QString& text) {
        if (fault.isEmpty())
            fault = text;
    };
    if (std::exchange(m_resumeSoon, false))
        keep(resumeOrRetry(now));
    const bool retry = m_decided < minute;
    if (retry)
        keep(attempt([&] { fireDue(now, wall); }));
    if (!fault.isEmpty())
        throw KivroError(fault);
    return retry;
}

void TimerRunner::decideMinute(const QDateTime& now, bool newDay) {
    const QDateTime wall = wallOf(now);
    // A server's lock goes with a lost connection: whoever took it over fires from now on.
    if (m_lock && m_firing && !m_lock->tryTake())
        setFiring(false);
    if (m_lock)
        settleFiring(wall);
    QString fault;
    const auto keep = [&fault](const QString& text) {
        if (fault.isEmpty())
            fault = text;
    };
    // Nobody fires while the server is away: a process that does not fire is told why, once.
    if (m_lock && !m_firing) {
        const QString reason = m_lock->serverUnreachable();
        if (!reason.isEmpty())
            keep(StoreFault::fromServer(m_db.fileName(), QString(), reason).message());
    }
    if (newDay) {
        // Yesterday's rows move on before the list shows the new day, so that ticks land on its items.
        if (m_firing)
            keep(attempt([&] { pass(m_decided); }));
        runQuery(now.date());
        emit eventsReset();
    }
    const QDateTime from = m_decided;
    if (m_firing) {
        keep(resumeOrRetry(now));
        keep(attempt([&] { fireDue(now, wall); }));
        // After the minute's timers, so that their commands go first; a minute the last holder dealt with
        // was its to poll.
        if (from < startOfMinute(wall))
            emit scheduledMinute(now);
    } else {
        m_decided = later(m_decided, endOfMinute(wall));
    }
    if (m_lock && m_firing) {
        m_lock->storeDecided(m_decided);
        // A service that waits for the timers takes them over from the next minute on.
        if (m_lock->serviceWaiting()) {
            m_lock->release(m_decided);
            setFiring(false);
        }
    }
    if (!fault.isEmpty())
        throw KivroError(fault);
}

void TimerRunner::settleFiring(const QDateTime& wall) {
    if (m_firing || !m_lock->tryTake())
        return;
    const QDateTime holders = m_lock->decided();
    // The last holder's minutes are its own; those it could not write are this one's to catch up.
    if (holders.isValid() && holders >= wall.addSecs(-HandOverSecs) && holders <= endOfMinute(wall))
        m_decided = holders;
    m_lock->storeDecided(m_decided);
    setFiring(true);
}

void TimerRunner::setFiring(bool firing) {
    if (m_firing == firing)
        return;
    // What this process could not write is the next holder's to catch up, from the minute left beside the
    // lock.
    m_firing = firing;
    emit firingChanged(firing);
}

bool TimerRunner::tooOld(qint64 dueMs, const QDateTime& now, int limitMinutes) const {
    return now.toMSecsSinceEpoch() - dueMs > qint64(limitMinutes) * 60 * 1000;
}

void TimerRunner::fireDue(const QDateTime& now, const QDateTime& wall) {
    const QDateTime upTo = startOfMinute(wall);
    const QDateTime after = m_decided;
    if (upTo <= after)
        return;
    // Until its commit is done, no minute is dealt with: a fault on the way leaves them to the next try.
    // Only the rows of the minutes not yet dealt with are read: a minute costs what falls due in it.
    const QList<TimerEvent> rows = dueBetween(after, wall);
    struct Firing {
        TimerEvent row;
        QDateTime wallAt;
        QList<quint16> devices;
        qint64 dueMs = 0;
        QList<quint16> sent;
        QList<qint64> pending;
        QList<safety::NamedDevice> leftOut; // protected members, recorded as refused by the one who claims
        bool claimed = false;
    };
    QList<Firing> firings;
    bool due = false;
    for (const TimerEvent& row : rows) {
        if (!row.TimeOfDay.isValid())
            continue;
        const QTime at(row.TimeOfDay.hour(), row.TimeOfDay.minute());
        const QDateTime wallAt(row.Date, at, Qt::UTC);
        if (wallAt <= after || wallAt > upTo)
            continue;
        due = true;
        Firing firing;
        firing.row = row;
        firing.wallAt = wallAt;
        firing.dueMs = QDateTime(row.Date, at).toMSecsSinceEpoch();
        if (row.Task < ActionPowerOn || row.Task > ActionCycle || !targets(row.Index, firing.devices))
            continue;
        firing.leftOut = leaveOutProtected(row, firing.devices);
        firings.append(firing);
    }
    // Rows of different days come day by day, each day in the order of its minutes: the later minute last.
    std::stable_sort(firings.begin(), firings.end(),
                     [](const Firing& a, const Firing& b) { return a.wallAt < b.wallAt; });

    int tooOldCount = 0;
    int supersededCount = 0;
    int limit = DefaultMaxPendingMinutes;
    if (due) {
        limit = ReadMaxPendingMinutes(m_db.folder().settingsPath());
        Database::Transaction transaction(m_db);
        ForgetFiredBefore(m_db, now.toMSecsSinceEpoch() - FiredKeptMs);
        // Another process that decided the same minute (on another machine, on one server) fired it.
        // A firing that is superseded is claimed all the same: nobody is to send it.
        struct Last {
            QDateTime wallAt;
            int task = 0;
        };
        QHash<quint16, Last> last;
        for (Firing& firing : firings) {
            firing.claimed = ClaimFiring(m_db, firing.row.Index, firing.row.Task, firing.dueMs);
            if (!firing.claimed)
                continue;
            for (quint16 device : std::as_const(firing.devices))
                last.insert(device, Last{firing.wallAt, firing.row.Task});
        }
        for (Firing& firing : firings) {
            if (!firing.claimed)
                continue;
            if (!firing.leftOut.isEmpty())
                safety::RecordRefused(m_db, firing.leftOut, quint8(firing.row.Task), CommandSource::Timer,
                                      m_commands.process(), safety::ReasonProtectedLeftOut);
            for (quint16 device : std::as_const(firing.devices)) {
                PendingCommand command;
                command.index = device;
                command.action = quint8(firing.row.Task);
                command.source = CommandSource::Timer;
                command.timer = firing.row.Index;
                command.due = firing.dueMs;
                // Minutes dealt with together: what the operator meant for a device is its last command
                // due, not each one in turn.
                const Last& latest = last.value(device);
                if (latest.wallAt > firing.wallAt) {
                    recordDropped(command, supersededNote(latest.task, latest.wallAt));
                    ++supersededCount;
                } else if (tooOld(command.due, now, limit)) {
                    // Minutes the runner came to late (the loop held, a jump forward, a store that could not
                    // be written) are not switched beyond the catch-up window.
                    recordDropped(command, TooOldNote(command, now.toMSecsSinceEpoch(), limit));
                    ++tooOldCount;
                } else {
                    firing.sent.append(device);
                    firing.pending.append(AddPending(m_db, command));
                }
            }
        }
        // The fired rows move on at once, to fire again on their next due day; nothing else has changed.
        const QDateTime moment = endOfMinute(wall);
        if (after.date().addDays(1) < wall.date()) {
            UpdateNextDates(m_db, moment);
        } else {
            const QTime from(after.time().hour(), after.time().minute());
            if (after.date() < wall.date())
                UpdateNextDates(m_db, moment, after.date(), from, QTime(23, 59, 59, 999));
            UpdateNextDates(m_db, moment, wall.date(), after.date() < wall.date() ? QTime(0, 0) : from,
                            moment.time());
        }
        transaction.commit();
    }
    m_decided = later(m_decided, endOfMinute(wall));

    for (const Firing& firing : std::as_const(firings)) {
        if (firing.sent.isEmpty())
            continue;
        emit fired(firing.row, firing.sent);
        for (qsizetype i = 0; i < firing.sent.size(); ++i)
            m_commands.AddCommand(firing.sent.at(i), quint8(firing.row.Task), CommandSource::Timer,
                                  firing.pending.at(i));
    }
    if (tooOldCount > 0)
        emit pendingDropped(tooOldCount, limit);
    if (supersededCount > 0)
        emit commandsSuperseded(supersededCount);
}

void TimerRunner::resumePending(const QDateTime& now) {
    const QList<PendingCommand> rows = ReadPending(m_db);
    if (rows.isEmpty())
        return;
    // Those this process has in hand: queued, or done with and kept until the store takes their records.
    QSet<qint64> queued = m_commands.keptPending();
    for (const TCommandEntry& entry : m_commands.commandQueue()) {
        if (entry.Pending)
            queued.insert(entry.Pending);
    }
    const int limit = ReadMaxPendingMinutes(m_db.folder().settingsPath());
    QList<PendingCommand> resume;
    QList<PendingCommand> old;
    for (const PendingCommand& row : rows) {
        // Any other row, also one this process began (a claim whose answer was lost with the server's
        // connection), has no record yet: it is carried out, or recorded as dropped, never just forgotten.
        if (queued.contains(row.id))
            continue;
        if (tooOld(row.due, now, limit))
            old.append(row);
        else
            resume.append(row);
    }
    if (!old.isEmpty()) {
        Database::Transaction transaction(m_db);
        for (const PendingCommand& row : std::as_const(old)) {
            recordDropped(row, TooOldNote(row, now.toMSecsSinceEpoch(), limit));
            ForgetPending(m_db, row.id);
        }
        transaction.commit();
    }
    for (const PendingCommand& row : std::as_const(resume))
        m_commands.AddCommand(row.index, row.action, row.source, row.id);
    if (!resume.isEmpty())
        emit pendingResumed(int(resume.size()));
    if (!old.isEmpty())
        emit pendingDropped(int(old.size()), limit);
}

// What others left pending and could not be read now is looked at again at the next tick, not a minute
// later (the first statement after the server came back may meet the old connection). The fault, if any.
QString TimerRunner::resumeOrRetry(const QDateTime& now) {
    const QString fault = attempt([&] { resumePending(now); });
    m_resumeSoon = !fault.isEmpty();
    return fault;
}

void TimerRunner::recordDropped(const PendingCommand& command, const QString& note) {
    HistoryEntry entry;
    entry.time = QDateTime::currentMSecsSinceEpoch();
    entry.index = command.index;
    OpenByIndex(MasterTable, command.index);
    if (!MasterTable.isEmpty()) {
        entry.name = MasterTable.asString(QStringLiteral("Name"));
        entry.address = MasterTable.asString(QStringLiteral("IPAddress"));
        entry.port = MasterTable.field(QStringLiteral("Port")).toString();
    }
    CloseFiltered(MasterTable);
    entry.action = command.action;
    entry.source = command.source;
    entry.process = m_commands.process();
    entry.user = m_commands.user();
    entry.outcome = ExchangeOutcome::Dropped;
    entry.note = note;
    WriteHistory(m_db, entry);
}

// A group's protected members are left out (a timer set on the device itself was set deliberately and
// fires); they are returned, to be recorded as refused in the commit that claims the firing.
QList<safety::NamedDevice> TimerRunner::leaveOutProtected(const TimerEvent& row, QList<quint16>& devices) {
    if (!safety::HeldBack(quint8(row.Task)) || devices == QList<quint16>{row.Index})
        return {};
    QList<safety::NamedDevice> members;
    for (quint16 device : std::as_const(devices))
        members.append(safety::NamedDevice{device, {}});
    const safety::SwitchPlan plan = safety::Plan(m_db, quint8(row.Task), {}, members);
    if (plan.leftOut.isEmpty())
        return {};
    devices.clear();
    for (const safety::NamedDevice& device : plan.send)
        devices.append(device.index);
    return plan.leftOut;
}

bool TimerRunner::targets(quint16 index, QList<quint16>& devices) {
    OpenByIndex(MasterTable, index);
    const bool known = !MasterTable.isEmpty();
    const bool group = known && MasterTable.asBool(QStringLiteral("Group"));
    CloseFiltered(MasterTable);
    if (!known)
        return false;
    // Group rows have no address: the task goes to each member, in the order the list shows them.
    devices = group ? DeviceMembers(m_db, index) : QList<quint16>{index};
    return true;
}

} // namespace kivro
