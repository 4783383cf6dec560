#include "TimerRunner.h"

#include "RunnerLock.h"
#include "ScheduleRules.h"
#include "command/CommandChannel.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/Kivro.h"
#include "store/Lookup.h"

#include <QSqlQuery>
#include <QTimer>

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

// Daylight saving moves the clock back by an hour at most; a bigger step back is the clock being
// corrected, and the runner then starts afresh rather than stay silent until it catches up.
constexpr qint64 LargestShiftSecs = 2 * 3600;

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
    m_day = now.date();
    // At start the runner carries on from its own minute, as if it had been running: what fell due
    // while no process ran is not caught up.
    if (m_lock)
        m_firing = m_lock->tryTake();
    if (m_firing)
        pass(m_decided);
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

// Where the minutes not yet dealt with begin on `day`: at midnight when the last minute dealt with lies
// on an earlier day (or none is), else at that minute itself (its rows are already done, and both
// the firing and the rules pass them by).
QTime TimerRunner::undecidedFrom(const QDateTime& decided, QDate day) {
    if (!decided.isValid() || decided.date() < day)
        return QTime(0, 0);
    if (decided.date() > day)
        return QTime(23, 59, 59, 999);
    return QTime(decided.time().hour(), decided.time().minute());
}

void TimerRunner::pass(const QDateTime& moment) {
    UpdateNextDates(m_db, moment);
}

void TimerRunner::RefreshTimers() {
    // Never earlier than what the runner has dealt with: a row of a minute that has fired, or whose
    // second 0 has gone by, is done for today. A runner that does not fire goes by the holder's minute,
    // so that it never marks done what the holder has still to fire.
    if (m_firing)
        pass(later(m_decided, wallOf(m_clock())));
    else if (const QDateTime holders = m_lock->decided(); holders.isValid())
        pass(holders);
    QueryToday();
}

void TimerRunner::Timer1Timer() {
    const QDateTime now = m_clock();
    Timer1->start(1000 - now.time().msec()); // first, so that a failing pass never stops the clock
    emit ticked(now);

    const QDateTime wall = wallOf(now);
    if (m_decided.isValid() && wall.addSecs(LargestShiftSecs) < m_decided)
        m_decided = QDateTime();
    const bool newDay = now.date() != m_day;
    m_day = now.date();

    if (now.time().second() != 0) {
        m_decided = later(m_decided, endOfMinute(wall));
        if (newDay) {
            if (m_firing)
                pass(m_decided);
            runQuery(now.date());
            emit eventsReset();
        }
        return;
    }

    // Everything before this minute is decided, a minute the clock skipped included.
    m_decided = later(m_decided, endOfMinute(wallOf(now.addSecs(-60))));
    if (m_lock)
        settleFiring(wall);
    if (newDay) {
        // Yesterday's rows move on before the list shows the new day, so that ticks land on its items.
        if (m_firing)
            pass(m_decided);
        runQuery(now.date());
        emit eventsReset();
    }
    const QDateTime from = m_decided;
    const bool due = m_firing && fireDue(wall);
    m_decided = later(m_decided, endOfMinute(wall));
    // The fired rows move on at once, to fire again on their next due day; nothing else has changed.
    if (due)
        UpdateNextDates(m_db, m_decided, wall.date(), undecidedFrom(from, wall.date()),
                        endOfMinute(wall).time());
    if (m_lock && m_firing) {
        m_lock->storeDecided(m_decided);
        // A service that waits for the timers takes them over from the next minute on.
        if (m_lock->serviceWaiting()) {
            m_lock->release(m_decided);
            setFiring(false);
        }
    }
}

void TimerRunner::settleFiring(const QDateTime& wall) {
    if (m_firing || !m_lock->tryTake())
        return;
    const QDateTime holders = m_lock->decided();
    if (holders.isValid() && holders >= wall.addSecs(-HandOverSecs) && holders <= endOfMinute(wall))
        m_decided = holders;
    setFiring(true);
}

void TimerRunner::setFiring(bool firing) {
    if (m_firing == firing)
        return;
    m_firing = firing;
    emit firingChanged(firing);
}

bool TimerRunner::fireDue(const QDateTime& minute) {
    const QDateTime upTo = startOfMinute(minute);
    // Only the rows of the minutes not yet dealt with are read: a minute costs what falls due in it.
    const QList<TimerEvent> rows =
        dueEvents(minute.date(), undecidedFrom(m_decided, minute.date()), endOfMinute(minute).time());
    bool due = false;
    for (const TimerEvent& row : rows) {
        if (!row.TimeOfDay.isValid())
            continue;
        const QDateTime at(row.Date, QTime(row.TimeOfDay.hour(), row.TimeOfDay.minute()), Qt::UTC);
        if (at <= m_decided || at > upTo)
            continue;
        due = true;
        QList<quint16> devices;
        if (row.Task < ActionPowerOn || row.Task > ActionCycle || !targets(row.Index, devices))
            continue;
        emit fired(row, devices);
        for (quint16 device : std::as_const(devices))
            m_commands.AddCommand(device, quint8(row.Task), CommandSource::Timer);
    }
    return due;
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
