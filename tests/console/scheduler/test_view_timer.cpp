#include "Console.h"
#include "KivroList.h"
#include "SchedulerFixture.h"
#include "schedule/ScheduleRules.h"
#include "scheduler/SetTimer.h"
#include "scheduler/Timer.h"
#include "scheduler/viewtimer.h"
#include "store/GlobalFunctions.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimeEdit>

using namespace kivro;

namespace {

QDate d(int y, int m, int day) {
    return QDate(y, m, day);
}

constexpr quint16 Tue = 4, Fri = 32, Jun = 32;

QStringList rowTexts(const QTableWidget* grid, int row) {
    QStringList texts;
    for (int column = 0; column < grid->columnCount(); ++column)
        texts << (grid->item(row, column) ? grid->item(row, column)->text() : QString());
    return texts;
}

// The console as the program builds it: the timer list reaches the runner and the main list only
// through the Console's own wiring. The clocks that would act on their own are stopped.
struct Windows {
    test::SchedulerFixture& f;
    Console console{f.ctx};
    TSetTimerFRM& setTimer = console.windows().setTimer;
    TViewTimerFrm& view = console.windows().viewTimer;
    TTimerFrm& runner = console.windows().timerFrm;
    TCmndProc& commands = console.windows().cmndProc;

    explicit Windows(test::SchedulerFixture& fixture) : f(fixture) {
        runner.Timer1->stop();
        commands.Timer2->stop();
        console.main().PollTiler->stop();
    }

    // The clock icon as the main list holds it: it changes only when the list is rebuilt.
    bool listedWithClock(quint16 index) {
        const TKivro* entry = FindItem(console.main().KivroList->rows(), index);
        return entry && entry->Timer;
    }
    // The runner's tick at second 0 of the given minute of the fixture's day.
    QStringList tickAt(QTime minute) {
        f.now = QDateTime(f.now.date(), minute);
        runner.Timer1Timer();
        return test::queued(commands);
    }
};

} // namespace

class TestViewTimer : public QObject {
    Q_OBJECT

private slots:
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void cleanup() { QLocale::setDefault(QLocale::c()); }

    void itemWithoutTimersShowsOneBlankRow() {
        test::SchedulerFixture f;
        const quint16 rack = f.addDevice("Rack 4");
        f.now = QDateTime(d(2024, 3, 13), QTime(10, 0));
        Windows w(f);
        w.view.ShowForDevice(rack);
        QVERIFY(w.view.isVisible());
        QCOMPARE(w.view.windowTitle(), QStringLiteral("Rack 4 Timer Properties"));
        QCOMPARE(w.view.theGrid->horizontalHeaderItem(0)->text(), QStringLiteral("Event"));
        QCOMPARE(w.view.theGrid->horizontalHeaderItem(1)->text(), QStringLiteral("Frequency"));
        QCOMPARE(w.view.theGrid->horizontalHeaderItem(2)->text(), QStringLiteral("Next Event"));
        QCOMPARE(w.view.theGrid->rowCount(), 1);
        QCOMPARE(rowTexts(w.view.theGrid, 0), QStringList(3, QString()));
        QVERIFY(!w.view.Edit->isEnabled());
        QVERIFY(!w.view.Delete->isEnabled());
        QVERIFY(!w.view.theGrid->horizontalHeader()->sectionsClickable());
    }

    void timersInTableOrderWithTheirTexts() {
        test::SchedulerFixture f;
        const quint16 rack = f.addDevice("Rack 4");
        const quint16 other = f.addDevice("Other");
        f.addTimer(rack, ActionPowerOff, EveryOnce, 0, QTime(18, 30), d(2003, 8, 5));
        f.addTimer(other, ActionPowerOn, EveryDay, 1, QTime(6, 0), d(2024, 3, 13));
        f.addTimer(rack, ActionCycle, EveryMonth, 1, QTime(0, 0), d(2024, 4, 1), 0, 0xFFF);
        f.addTimer(rack, ActionPulse, EveryYear, 0, QTime(12, 5), d(2024, 12, 24));
        f.now = QDateTime(d(2024, 3, 13), QTime(10, 0));
        Windows w(f);
        w.view.ShowForDevice(rack);
        QCOMPARE(w.view.theGrid->rowCount(), 3);
        // The once-timer's day has passed, and still shows.
        QCOMPARE(rowTexts(w.view.theGrid, 0), (QStringList{"Power Off", "Once", "8/5/2003 at 06:30 PM"}));
        QCOMPARE(rowTexts(w.view.theGrid, 1), (QStringList{"Cycle", "Monthly", "4/1/2024 at 12:00 AM"}));
        QCOMPARE(rowTexts(w.view.theGrid, 2), (QStringList{"Pulse", "Yearly", "12/24/2024 at 12:05 PM"}));
        QVERIFY(w.view.Edit->isEnabled());
        QCOMPARE(TViewTimerFrm::EveryText(0), QStringLiteral("Daily"));
        QCOMPARE(TViewTimerFrm::EveryText(1), QStringLiteral("Weekly"));
    }

    // Deleting one of two timers keeps the Timer field; deleting the last clears it, asks the main list
    // to rebuild, and the runner no longer lists it.
    void deletingTheLastTimerClearsTheTimerField() {
        test::SchedulerFixture f;
        const quint16 rack = f.addDevice("Rack 4");
        {
            TableHandle master(f.db, Table::Master);
            master.open();
            master.edit();
            master.setField("Timer", true);
            master.post();
        }
        const QDate today = d(2024, 3, 13);
        f.addTimer(rack, ActionPowerOff, EveryDay, 1, QTime(18, 30), today);
        f.addTimer(rack, ActionPowerOn, EveryDay, 1, QTime(19, 30), today);
        f.now = QDateTime(today, QTime(10, 0));
        Windows w(f);
        QSignalSpy refreshed(&w.view, &TViewTimerFrm::timersChanged);
        QCOMPARE(w.runner.EventDisplay->count(), 2);
        QVERIFY(w.listedWithClock(rack));
        w.view.ShowForDevice(rack);

        w.view.theGrid->selectRow(1);
        QTest::mouseClick(w.view.Delete, Qt::LeftButton);
        QCOMPARE(w.view.theGrid->rowCount(), 1);
        QCOMPARE(w.view.theGrid->item(0, 0)->text(), QStringLiteral("Power Off"));
        QVERIFY(f.masterFlag(rack, "Timer"));
        QVERIFY(w.listedWithClock(rack));
        QCOMPARE(refreshed.size(), 1);
        QCOMPARE(w.runner.EventDisplay->count(), 1);

        QTest::mouseClick(w.view.Delete, Qt::LeftButton);
        QVERIFY(!f.masterFlag(rack, "Timer"));
        QVERIFY(!w.listedWithClock(rack));
        QCOMPARE(refreshed.size(), 2);
        QCOMPARE(w.view.theGrid->rowCount(), 1);
        QCOMPARE(rowTexts(w.view.theGrid, 0), QStringList(3, QString()));
        QVERIFY(!w.view.Delete->isEnabled());
        QCOMPARE(w.runner.EventDisplay->count(), 0);
    }

    // New after every timer is gone sets the Timer field again; Edit loads the selected row; Cancel
    // changes nothing.
    void newAndEditThroughTheDialog() {
        test::SchedulerFixture f;
        const quint16 rack = f.addDevice("Rack 4");
        const QDate today = d(2024, 3, 13);
        f.now = QDateTime(today, QTime(10, 0, 12));
        Windows w(f);
        QSignalSpy refreshed(&w.view, &TViewTimerFrm::timersChanged);
        w.view.ShowForDevice(rack);
        QVERIFY(!w.listedWithClock(rack));

        QString pickedDate; // the dialog's way of showing a date
        test::whenShown(w.setTimer, [&] {
            w.setTimer.OnceDate->setDate(today);
            pickedDate = w.setTimer.OnceDate->text();
            w.setTimer.DayTime->setTime(QTime(18, 30));
            QTest::mouseClick(w.setTimer.Button1, Qt::LeftButton);
        });
        QTest::mouseClick(w.view.New, Qt::LeftButton);
        QCOMPARE(pickedDate, QString("3/13/2024"));
        QVERIFY(f.masterFlag(rack, "Timer"));
        QVERIFY(w.listedWithClock(rack));
        QCOMPARE(refreshed.size(), 1);
        QCOMPARE(rowTexts(w.view.theGrid, 0), (QStringList{"Power On", "Daily", "3/13/2024 at 06:30 PM"}));
        QCOMPARE(w.runner.EventDisplay->count(), 1);
        QCOMPARE(w.runner.EventDisplay->item(0)->text(), QStringLiteral("Rack 4 Power On at 06:30 PM"));

        f.addTimer(rack, ActionReboot, EveryWeek, 3, QTime(7, 15), today, Tue);
        w.view.FillGrid();
        w.view.theGrid->selectRow(1);
        int loadedSpin = 0;
        test::whenShown(w.setTimer, [&] {
            loadedSpin = w.setTimer.WeekSpin->value();
            QVERIFY(w.setTimer.TueCB->isChecked());
            QTest::mouseClick(w.setTimer.Button2, Qt::LeftButton);
        });
        QTest::mouseClick(w.view.Edit, Qt::LeftButton);
        QCOMPARE(loadedSpin, 3);
        QCOMPARE(refreshed.size(), 1); // Cancel: nothing to refresh

        test::whenShown(w.setTimer, [&] {
            QTest::mouseClick(w.setTimer.FriCB, Qt::LeftButton, {},
                              QPoint(6, w.setTimer.FriCB->height() / 2));
            QTest::mouseClick(w.setTimer.Button1, Qt::LeftButton);
        });
        QTest::mouseClick(w.view.Edit, Qt::LeftButton);
        QCOMPARE(refreshed.size(), 2);
        QCOMPARE(w.view.theGrid->rowCount(), 2);
        QCOMPARE(w.view.theGrid->item(1, 0)->text(), QStringLiteral("Reboot"));
        QCOMPARE(f.timerField(quint16(w.view.timerIndexAt(1)), "DayOfWeek").toInt(), 4 | 32);
    }
    // A timer made or saved in the timer list falls due on its own day, not on the day it was saved:
    // the runner recomputes the due days after New and Edit.
    void changedTimerFiresOnItsOwnDayOnly() {
        {
            test::SchedulerFixture f;
            const quint16 rack = f.addDevice("Rack 4");
            f.now = QDateTime(d(2025, 12, 16), QTime(5, 7)); // a Tuesday
            Windows w(f);
            w.view.ShowForDevice(rack);
            test::whenShown(w.setTimer, [&] {
                w.setTimer.PulseRB->setChecked(true);
                w.setTimer.MonthRB->setChecked(true);
                w.setTimer.MonthSpin->setValue(10);
                w.setTimer.MarCB->setChecked(true);
                w.setTimer.MonthTime->setTime(QTime(5, 9));
                QTest::mouseClick(w.setTimer.Button1, Qt::LeftButton);
            });
            QTest::mouseClick(w.view.New, Qt::LeftButton);
            QCOMPARE(rowTexts(w.view.theGrid, 0), (QStringList{"Pulse", "Monthly", "3/10/2026 at 05:09 AM"}));
            QCOMPARE(w.runner.EventDisplay->count(), 0);
            QCOMPARE(w.tickAt(QTime(5, 9)), QStringList());
        }
        {
            test::SchedulerFixture f;
            const quint16 rack = f.addDevice("Rack 4");
            f.addTimer(rack, ActionPowerOff, EveryWeek, 1, QTime(9, 0), d(2025, 12, 19), Tue | Fri);
            f.now = QDateTime(d(2025, 12, 17), QTime(8, 0)); // a Wednesday
            Windows w(f);
            w.view.ShowForDevice(rack);
            test::whenShown(w.setTimer, [&] { QTest::mouseClick(w.setTimer.Button1, Qt::LeftButton); });
            QTest::mouseClick(w.view.Edit, Qt::LeftButton);
            QCOMPARE(rowTexts(w.view.theGrid, 0),
                     (QStringList{"Power Off", "Weekly", "12/19/2025 at 09:00 AM"}));
            QCOMPARE(w.tickAt(QTime(9, 0)), QStringList());
        }
        {
            // Day 31 of June falls on 1 July. Saved again on that day, the timer starts afresh from July,
            // which is not chosen: its next day is a year on.
            test::SchedulerFixture f;
            const quint16 rack = f.addDevice("Rack 4");
            f.addTimer(rack, ActionReboot, EveryMonth, 31, QTime(9, 0), d(2025, 5, 20), 0, Jun);
            f.now = QDateTime(d(2025, 7, 1), QTime(8, 0));
            Windows w(f);
            w.view.ShowForDevice(rack);
            QCOMPARE(rowTexts(w.view.theGrid, 0), (QStringList{"Reboot", "Monthly", "7/1/2025 at 09:00 AM"}));
            test::whenShown(w.setTimer, [&] { QTest::mouseClick(w.setTimer.Button1, Qt::LeftButton); });
            QTest::mouseClick(w.view.Edit, Qt::LeftButton);
            QCOMPARE(rowTexts(w.view.theGrid, 0), (QStringList{"Reboot", "Monthly", "7/1/2026 at 09:00 AM"}));
            QCOMPARE(w.tickAt(QTime(9, 0)), QStringList());
        }
    }
};

QTEST_MAIN(TestViewTimer)
#include "test_view_timer.moc"
