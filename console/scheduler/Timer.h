#pragma once

#include "platform/Context.h"
#include "schedule/TimerRunner.h"
#include "store/TableHandle.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QStringList>
#include <QTime>
#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;
class QTimer;

namespace kivro {

class LcdClock;
class RunnerLock;
class TCmndProc;

// The timer runner's window: the runner's clock, today's events ticked as they fire, and who fires the
// timers. Created hidden at start and never closed; the runner (TimerRunner) does the work and runs
// whether the window is shown or not.
class TTimerFrm : public QWidget {
    Q_OBJECT
public:
    // With a runner lock, the timers fire here only while this process holds it.
    TTimerFrm(Context& ctx, TCmndProc& commands, QWidget* parent = nullptr, RunnerLock* lock = nullptr);

    TimerRunner& runner() { return *m_runner; }

    // Runs the query for today's date and puts the filter line into the caption.
    void QueryToday();
    // One item per row of the last query result, unticked.
    void FillEventList();
    const QList<TimerEvent>& queryResult() const { return m_runner->queryResult(); }

    // The caption: the query's filter line with the date written m/dd/yyyy.
    static QString FilterLine(QDate date);
    // "Rack 4 Power Off at 06:30 PM"
    static QString EventText(const QString& name, int task, QTime timeOfDay);

    LcdClock* LCD;
    QListWidget* EventDisplay;
    QLabel* FiringLabel;
    QPushButton* Button1;
    QTimer* Timer1; // the runner's clock

public slots:
    // After any change to the timers: recompute next due days, then list today's events afresh.
    void RefreshTimers();
    void FormShow();
    void Timer1Timer();
    void Button1Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void tickItem(const TimerEvent& row);
    void showClock(const QDateTime& now);
    void showFiring();

    Context& m_ctx;
    TimerRunner* m_runner;
    TableHandle MasterTable;
    QList<TimerEvent> m_listed; // the row behind each item of EventDisplay
};

} // namespace kivro
