#include "Timer.h"

#include "LcdClock.h"
#include "ScheduleRules.h"
#include "command/CommandProcessor.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QCollator>
#include <QHBoxLayout>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QSqlQuery>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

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

} // namespace

TTimerFrm::TTimerFrm(Context& ctx, TCmndProc& commands, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      LCD(new LcdClock(this)), EventDisplay(new QListWidget(this)),
      Button1(new QPushButton(QStringLiteral("Close"), this)), Timer1(new QTimer(this)), m_ctx(ctx),
      m_commands(commands), MasterTable(ctx.db, Table::Master), GroupTable(ctx.db, Table::Group) {
    setObjectName(QStringLiteral("TimerFrm"));
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(520, 300);

    Query1 = {
        QStringLiteral(
            "SELECT DISTINCT \"Timer\".\"Index\", \"Task\", \"TimeOfDay\", \"Timer\".\"Date\", \"Every\""),
        QStringLiteral("FROM \"Timer\" "),
        QString(),
        QStringLiteral("ORDER BY \"TimeOfDay\", \"Task\", \"Timer\".\"Index\", \"Timer\".\"Date\""),
    };

    LCD->setObjectName(QStringLiteral("LCD"));
    LCD->setText(QStringLiteral("00:00:00 PM"));
    EventDisplay->setObjectName(QStringLiteral("EventDisplay"));
    // Long lines wrap within the list's width instead of running off its edge.
    EventDisplay->setWordWrap(true);
    EventDisplay->setResizeMode(QListView::Adjust);
    EventDisplay->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Button1->setObjectName(QStringLiteral("Button1"));

    auto* side = new QVBoxLayout;
    side->addWidget(LCD);
    side->addStretch();
    side->addWidget(Button1, 0, Qt::AlignRight);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(EventDisplay, 1); // fills the window's height and follows its size
    layout->addLayout(side);

    // Single shots re-armed for the next full second, so that second 0 of every minute is met.
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setTimerType(Qt::PreciseTimer);
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TTimerFrm::Timer1Timer);
    connect(Button1, &QPushButton::clicked, this, &TTimerFrm::Button1Click);

    FormCreate();
}

void TTimerFrm::FormCreate() {
    const QDateTime now = m_ctx.clock();
    // The minute under way has had its second 0 already: its tasks are out of reach.
    m_decided = endOfMinute(wallOf(now));
    m_day = now.date();
    pass(m_decided);
    runQuery(now.date());
    FillEventList();
    Timer1->start(1000 - now.time().msec());
}

QString TTimerFrm::FilterLine(QDate date) {
    // Fixed m/dd/yyyy, whatever the user's date settings.
    const QString text = QStringLiteral("%1/%2/%3")
                             .arg(date.month())
                             .arg(date.day(), 2, 10, QLatin1Char('0'))
                             .arg(date.year(), 4, 10, QLatin1Char('0'));
    return QStringLiteral("WHERE \"Timer\".\"Date\" = \"") + text + QLatin1Char('"');
}

QString TTimerFrm::EventText(const QString& name, int task, QTime timeOfDay) {
    return name + QLatin1Char(' ') + TaskName(task) + QStringLiteral(" at ") +
           QLocale::c().toString(timeOfDay, QStringLiteral("hh:mm AP"));
}

void TTimerFrm::QueryToday() {
    runQuery(m_ctx.clock().date());
}

void TTimerFrm::runQuery(QDate today) {
    // The date is bound, never written into the text; the caption shows it the familiar way.
    Query1[2] = QStringLiteral("WHERE \"Timer\".\"Date\" = ?");
    setWindowTitle(FilterLine(today));
    m_result = readEvents(Query1.join(QLatin1Char('\n')), {today.toString(Qt::ISODate)});
}

QList<TimerEvent> TTimerFrm::readEvents(const QString& sql, const QVariantList& values) {
    QSqlQuery& query = m_ctx.db.cached(sql);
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
QList<TimerEvent> TTimerFrm::dueEvents(QDate day, QTime from, QTime to) {
    const QString sql = Query1.at(0) + QLatin1Char('\n') + Query1.at(1) + QLatin1Char('\n') +
                        QStringLiteral("WHERE \"Timer\".\"Date\" = ? AND \"TimeOfDay\" BETWEEN ? AND ?\n") +
                        Query1.at(3);
    return readEvents(sql,
                      {day.toString(Qt::ISODate), from.msecsSinceStartOfDay(), to.msecsSinceStartOfDay()});
}

void TTimerFrm::FillEventList() {
    EventDisplay->clear();
    m_listed.clear();
    // The names of every row in one pass, then found by a map lookup each.
    QList<quint16> indexes;
    indexes.reserve(m_result.size());
    for (const TimerEvent& row : std::as_const(m_result))
        indexes.append(row.Index);
    MasterTable.openKeys(indexes);
    for (const TimerEvent& row : std::as_const(m_result)) {
        const bool known = MasterTable.locate(QStringLiteral("Index"), row.Index);
        const QString name = known ? MasterTable.asString(QStringLiteral("Name")) : QString();

        auto* item = new QListWidgetItem(EventDisplay);
        if (known) {
            item->setText(EventText(name, row.Task, row.TimeOfDay));
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
        } else {
            // Deleting a device leaves its timers; such a row has nowhere to go and never fires.
            item->setText(EventText(QStringLiteral("(deleted item %1, skipped)").arg(row.Index), row.Task,
                                    row.TimeOfDay));
            item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
        }
        m_listed.append(row);
    }
    MasterTable.close();
}

void TTimerFrm::pass(const QDateTime& moment) {
    UpdateNextDates(m_ctx.db, moment);
}

void TTimerFrm::RefreshTimers() {
    EventDisplay->clear();
    m_listed.clear();
    // Never earlier than what the runner has dealt with: a row of a minute that has fired, or whose
    // second 0 has gone by, is done for today.
    pass(later(m_decided, wallOf(m_ctx.clock())));
    QueryToday();
    FillEventList();
}

void TTimerFrm::FormShow() {
    QueryToday();
    FillEventList();
}

void TTimerFrm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    FormShow();
}

void TTimerFrm::Button1Click() {
    hide();
}

void TTimerFrm::Timer1Timer() {
    const QDateTime now = m_ctx.clock();
    Timer1->start(1000 - now.time().msec()); // first, so that a failing pass never stops the clock
    LCD->setText(QLocale::c().toString(now.time(), QStringLiteral("h:mm:ss ap")));

    const QDateTime wall = wallOf(now);
    if (m_decided.isValid() && wall.addSecs(LargestShiftSecs) < m_decided)
        m_decided = QDateTime();
    const bool newDay = now.date() != m_day;
    m_day = now.date();

    if (now.time().second() != 0) {
        m_decided = later(m_decided, endOfMinute(wall));
        if (newDay) {
            pass(m_decided);
            runQuery(now.date());
            FillEventList();
        }
        return;
    }

    // Everything before this minute is decided, a minute the clock skipped included.
    m_decided = later(m_decided, endOfMinute(wallOf(now.addSecs(-60))));
    if (newDay) {
        // Yesterday's rows move on before the list shows the new day, so that ticks land on its items.
        pass(m_decided);
        runQuery(now.date());
        FillEventList();
    }
    const QDateTime from = m_decided;
    const bool due = fireDue(wall);
    m_decided = later(m_decided, endOfMinute(wall));
    // The fired rows move on at once, to fire again on their next due day; nothing else has changed.
    if (due)
        UpdateNextDates(m_ctx.db, m_decided, wall.date(), undecidedFrom(from, wall.date()),
                        endOfMinute(wall).time());
}

// Where the minutes not yet dealt with begin on `day`: at midnight when the last minute dealt with lies
// on an earlier day (or none is), else at that minute itself (its rows are already done, and both
// the firing and the rules pass them by).
QTime TTimerFrm::undecidedFrom(const QDateTime& decided, QDate day) {
    if (!decided.isValid() || decided.date() < day)
        return QTime(0, 0);
    if (decided.date() > day)
        return QTime(23, 59, 59, 999);
    return QTime(decided.time().hour(), decided.time().minute());
}

bool TTimerFrm::fireDue(const QDateTime& minute) {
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
        tickItem(row);
        for (quint16 device : std::as_const(devices))
            m_commands.AddCommand(device, quint8(row.Task));
    }
    return due;
}

bool TTimerFrm::targets(quint16 index, QList<quint16>& devices) {
    OpenByIndex(MasterTable, index);
    const bool known = !MasterTable.isEmpty();
    const bool group = known && MasterTable.asBool(QStringLiteral("Group"));
    CloseFiltered(MasterTable);
    if (!known)
        return false;
    if (!group) {
        devices = {index};
        return true;
    }

    // Group rows have no address: the task goes to each member, in the order the list shows them.
    QList<quint16> members;
    OpenByGroupIndex(GroupTable, index);
    for (; !GroupTable.eof(); GroupTable.next()) {
        const auto member = quint16(GroupTable.asInt(QStringLiteral("Index")));
        if (!members.contains(member))
            members.append(member);
    }
    CloseFiltered(GroupTable);

    struct Member {
        QString name;
        quint16 index;
    };
    QList<Member> found;
    for (quint16 member : std::as_const(members)) {
        OpenByIndex(MasterTable, member);
        if (!MasterTable.isEmpty() && !MasterTable.asBool(QStringLiteral("Group")))
            found.append({MasterTable.asString(QStringLiteral("Name")), member});
        CloseFiltered(MasterTable);
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(found.begin(), found.end(), [&collator](const Member& a, const Member& b) {
        const int order = collator.compare(a.name, b.name);
        return order != 0 ? order < 0 : a.index < b.index;
    });
    devices.clear();
    for (const Member& member : std::as_const(found))
        devices.append(member.index);
    return true;
}

void TTimerFrm::tickItem(const TimerEvent& row) {
    const qsizetype at = m_listed.indexOf(row);
    if (at >= 0 && at < EventDisplay->count())
        EventDisplay->item(int(at))->setCheckState(Qt::Checked);
}

} // namespace kivro
