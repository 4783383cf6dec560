#pragma once

#include "platform/Context.h"
#include "store/TableHandle.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QStringList>
#include <QTime>
#include <QWidget>

class QListWidget;
class QPushButton;
class QTimer;

namespace kivro {

class LcdClock;
class TCmndProc;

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
// minute puts the tasks due in that minute on the command queue. Created hidden at start and never
// stopped; shown as a diagnostic view with today's events, ticked as they fire.
//
// Every due minute fires exactly once: the runner remembers the end of the last minute it has dealt
// with, fires only minutes after it, and moves fired rows on to their next due day at once. A minute
// the clock skips (spring forward) fires with the first minute after the jump; a repeated hour (fall
// back) fires nothing a second time.
class TTimerFrm : public QWidget {
    Q_OBJECT
public:
    TTimerFrm(Context& ctx, TCmndProc& commands, QWidget* parent = nullptr);

    // Runs the query for today's date and puts the filter line into the caption.
    void QueryToday();
    // One item per row of the last query result, unticked.
    void FillEventList();
    const QList<TimerEvent>& queryResult() const { return m_result; }

    // The caption: the query's filter line with the date written m/dd/yyyy.
    static QString FilterLine(QDate date);
    // "Rack 4 Power Off at 06:30 PM"
    static QString EventText(const QString& name, int task, QTime timeOfDay);

    LcdClock* LCD;
    QListWidget* EventDisplay;
    QPushButton* Button1;
    QTimer* Timer1;
    QStringList Query1; // the query's four lines; the third is the filter

public slots:
    // After any change to the timers: recompute next due days, then list today's events afresh.
    void RefreshTimers();
    void FormShow();
    void Timer1Timer();
    void Button1Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void runQuery(QDate today);
    QList<TimerEvent> readEvents(const QString& sql, const QVariantList& values);
    QList<TimerEvent> dueEvents(QDate day, QTime from, QTime to);
    static QTime undecidedFrom(const QDateTime& decided, QDate day);
    // Queues every row of today due after the last minute dealt with, up to `minute`; true if any was due.
    bool fireDue(const QDateTime& minute);
    // The devices a row's task goes to: the device itself, or a group's members in name order.
    // False when the row names nothing.
    bool targets(quint16 index, QList<quint16>& devices);
    void tickItem(const TimerEvent& row);
    void pass(const QDateTime& moment);

    Context& m_ctx;
    TCmndProc& m_commands;
    TableHandle MasterTable;
    TableHandle GroupTable;
    QList<TimerEvent> m_result;
    QList<TimerEvent> m_listed; // the row behind each item of EventDisplay
    QDateTime m_decided;        // wall clock, end of the last minute dealt with
    QDate m_day;                // day of the last tick
};

} // namespace kivro
