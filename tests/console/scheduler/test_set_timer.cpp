#include "SchedulerFixture.h"
#include "platform/Errors.h"
#include "safety/SafetyRules.h"
#include "schedule/ScheduleRules.h"
#include "scheduler/SetTimer.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimeEdit>

using namespace kivro;

namespace {

QDate d(int y, int m, int day) {
    return QDate(y, m, day);
}

void typeInto(QSpinBox* spin, const QString& text) {
    spin->setFocus();
    spin->selectAll();
    QTest::keyClick(spin, Qt::Key_Backspace);
    QTest::keyClicks(spin, text);
}

// On the box itself, not on the empty space a layout may give it beyond its text.
void tick(QCheckBox* box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

int timerRows(test::SchedulerFixture& f) {
    TableHandle timers(f.db, Table::Timer);
    timers.open();
    return timers.rowCount();
}

} // namespace

class TestSetTimer : public QObject {
    Q_OBJECT

private slots:
    // A new timer through the dialog as the operator fills it in: the row that OK stores.
    void storedValues_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("spinText");
        QTest::addColumn<QStringList>("ticked");
        QTest::addColumn<int>("every");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("dayOfWeek");
        QTest::addColumn<int>("month");
        QTest::newRow("weekly Tue and Fri, every 2 weeks")
            << "WeekRB"
            << "2" << QStringList{"TueCB", "FriCB"} << 1 << 2 << 36 << 0;
        QTest::newRow("monthly on the 10th of Mar, June and Dec")
            << "MonthRB"
            << "10" << QStringList{"MarCB", "JuneCB", "DecCB"} << 2 << 10 << 0 << 2084;
        QTest::newRow("daily, 400 typed: 365") << "DayRB"
                                               << "400" << QStringList{} << 0 << 365 << 0 << 0;
        QTest::newRow("daily, 0 typed: 1") << "DayRB"
                                           << "0" << QStringList{} << 0 << 1 << 0 << 0;
        QTest::newRow("weekly, spin cleared: 1") << "WeekRB"
                                                 << "" << QStringList{"TruCB"} << 1 << 1 << 16 << 0;
        QTest::newRow("weekly, 60 typed: 52") << "WeekRB"
                                              << "60" << QStringList{"SunCB"} << 1 << 52 << 1 << 0;
    }
    void storedValues() {
        QFETCH(QString, kind);
        QFETCH(QString, spinText);
        QFETCH(QStringList, ticked);
        QFETCH(int, every);
        QFETCH(int, count);
        QFETCH(int, dayOfWeek);
        QFETCH(int, month);

        test::SchedulerFixture f;
        const quint16 rack = f.addDevice("Rack 4");
        f.now = QDateTime(d(2024, 3, 13), QTime(10, 15, 37, 123));
        TSetTimerFRM dialog(f.ctx);
        dialog.ResetForNew();
        test::whenShown(dialog, [&] {
            QTest::mouseClick(dialog.findChild<QRadioButton*>(kind), Qt::LeftButton);
            QTest::mouseClick(dialog.PowerOff, Qt::LeftButton);
            for (const QString& box : ticked)
                tick(dialog.findChild<QCheckBox*>(box));
            QSpinBox* spin = every == 0 ? dialog.DaySpin : every == 1 ? dialog.WeekSpin : dialog.MonthSpin;
            typeInto(spin, spinText);
            QTest::mouseClick(dialog.Button1, Qt::LeftButton);
        });
        QCOMPARE(dialog.ShowForDevice(rack), int(QDialog::Accepted));
        QCOMPARE(f.dialogs.shown.size(), 0);

        TableHandle timers(f.db, Table::Timer);
        timers.open();
        QCOMPARE(timers.rowCount(), 1);
        QCOMPARE(timers.asInt("Index"), int(rack));
        QCOMPARE(timers.asInt("Task"), 1);
        QCOMPARE(timers.asInt("Every"), every);
        QCOMPARE(timers.asInt("Count"), count);
        QCOMPARE(timers.asInt("DayOfWeek"), dayOfWeek);
        QCOMPARE(timers.asInt("Month"), month);
        QCOMPARE(timers.field("TimeOfDay").toTime(), QTime(10, 15, 37, 123)); // the whole time is kept
        QCOMPARE(timers.field("Date").toDate(), d(2024, 3, 13));
    }

    // OK refuses what the rules cannot schedule, beeps, and leaves the dialog open with the input kept.
    void refusals_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("spinText");
        QTest::addColumn<QStringList>("ticked");
        QTest::addColumn<QString>("message");
        const QString noWeekday = "Tick at least one day of the week for a weekly timer.";
        const QString noMonth = "Tick at least one month for a monthly timer.";
        const QString badDay = "The day of the month must be a number from 1 to 31.";
        QTest::newRow("weekly, no weekday") << "WeekRB"
                                            << "1" << QStringList{} << noWeekday;
        QTest::newRow("monthly, no month") << "MonthRB"
                                           << "5" << QStringList{} << noMonth;
        QTest::newRow("monthly, no month and day 0: the month first") << "MonthRB"
                                                                      << "0" << QStringList{} << noMonth;
        QTest::newRow("monthly, day 0") << "MonthRB"
                                        << "0" << QStringList{"JanCB"} << badDay;
        QTest::newRow("monthly, day 32") << "MonthRB"
                                         << "32" << QStringList{"JanCB"} << badDay;
        QTest::newRow("monthly, day -3") << "MonthRB"
                                         << "-3" << QStringList{"JanCB"} << badDay;
        QTest::newRow("monthly, day cleared") << "MonthRB"
                                              << "" << QStringList{"JanCB"} << badDay;
    }
    void refusals() {
        QFETCH(QString, kind);
        QFETCH(QString, spinText);
        QFETCH(QStringList, ticked);
        QFETCH(QString, message);

        test::SchedulerFixture f;
        const quint16 rack = f.addDevice("Rack 4");
        f.now = QDateTime(d(2024, 3, 13), QTime(10, 15));
        TSetTimerFRM dialog(f.ctx);
        dialog.ResetForNew();
        bool stayedOpen = false;
        test::whenShown(dialog, [&] {
            QTest::mouseClick(dialog.findChild<QRadioButton*>(kind), Qt::LeftButton);
            for (const QString& box : ticked)
                tick(dialog.findChild<QCheckBox*>(box));
            typeInto(kind == "WeekRB" ? static_cast<QSpinBox*>(dialog.WeekSpin) : dialog.MonthSpin, spinText);
            QTest::mouseClick(dialog.Button1, Qt::LeftButton);
            stayedOpen = dialog.isVisible() && dialog.findChild<QRadioButton*>(kind)->isChecked();
        });
        QCOMPARE(dialog.ShowForDevice(rack), int(QDialog::Rejected));
        QVERIFY(stayedOpen);
        QCOMPARE(f.dialogs.beeps, 1);
        QCOMPARE(f.dialogs.shown.size(), 1);
        QCOMPARE(f.dialogs.lastText(), message);
        QCOMPARE(f.dialogs.shown.first().icon, Dialogs::Icon::Error);
        QCOMPARE(timerRows(f), 0);
    }

    void captionAndPageFollowTheRadios() {
        test::SchedulerFixture f;
        f.now = QDateTime(d(2024, 3, 13), QTime(10, 15));
        TSetTimerFRM dialog(f.ctx);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Set Timer"));
        QCOMPARE(dialog.GroupBox1->title(), QStringLiteral(" Task "));
        QCOMPARE(dialog.GroupBox2->title(), QStringLiteral(" Every "));
        QCOMPARE(dialog.YearRB->text(), QStringLiteral("Yeay"));
        QCOMPARE(dialog.TruCB->text(), QStringLiteral("Tru"));
        dialog.ResetForNew();
        QCOMPARE(dialog.GroupBox3->title(), QStringLiteral(" Turn the Power ON "));
        QCOMPARE(dialog.PageControl1->currentWidget(), dialog.TabSheet1);

        dialog.show();
        QTest::mouseClick(dialog.RebootRB, Qt::LeftButton);
        QCOMPARE(dialog.GroupBox3->title(), QStringLiteral(" Reboot the Power "));
        QCOMPARE(dialog.SelectedTask(), 2);
        QTest::mouseClick(dialog.MonthRB, Qt::LeftButton);
        QCOMPARE(dialog.PageControl1->currentWidget(), dialog.Month);
        QTest::mouseClick(dialog.OnceRB, Qt::LeftButton);
        QCOMPARE(dialog.PageControl1->currentWidget(), dialog.Once);
        QCOMPARE(dialog.SelectedEvery(), 4);
        QCOMPARE(dialog.DayTime->displayFormat(), QStringLiteral("hh:mm AP"));
        QCOMPARE(dialog.DayTime->text(), QStringLiteral("10:15 AM"));
        dialog.hide();
    }

    // Editing loads exactly the row's values, and OK replaces that row with the save day as its start.
    void editReplacesTheRow() {
        test::SchedulerFixture f;
        const quint16 rack = f.addDevice("Rack 4");
        const quint16 saturday =
            f.addTimer(rack, ActionPowerOn, EveryWeek, 3, QTime(7, 0), d(2024, 3, 2), 64 /* Sat */);
        const quint16 monday =
            f.addTimer(rack, ActionCycle, EveryWeek, 2, QTime(19, 45, 5), d(2024, 3, 4), 2 /* Mon */);
        f.now = QDateTime(d(2024, 3, 13), QTime(10, 15));
        TSetTimerFRM dialog(f.ctx);

        dialog.LoadTimer(saturday);
        QVERIFY(dialog.SatCB->isChecked());
        dialog.LoadTimer(monday);
        QVERIFY(!dialog.NewTimer);
        QCOMPARE(dialog.WeekdayMask(), quint16(2)); // Monday alone
        QCOMPARE(dialog.SelectedTask(), int(ActionCycle));
        QCOMPARE(dialog.SelectedEvery(), int(EveryWeek));
        QCOMPARE(dialog.WeekSpin->value(), 2);
        QCOMPARE(dialog.WeekTime->time(), QTime(19, 45, 5));
        QCOMPARE(dialog.PageControl1->currentWidget(), dialog.TabSheet2);

        test::whenShown(dialog, [&] {
            tick(dialog.WedCB);
            QTest::mouseClick(dialog.Button1, Qt::LeftButton);
        });
        QCOMPARE(dialog.ShowForDevice(rack), int(QDialog::Accepted));
        QCOMPARE(timerRows(f), 2);
        QCOMPARE(f.timerField(monday, "DayOfWeek").toInt(), 2 | 8);
        QCOMPARE(f.timerField(monday, "Task").toInt(), int(ActionCycle));
        QCOMPARE(f.timerField(monday, "Date").toDate(), d(2024, 3, 13));
        QCOMPARE(f.timerField(saturday, "DayOfWeek").toInt(), 64);

        QVERIFY_THROWS_EXCEPTION(KivroError, dialog.LoadTimer(4242));
    }

    // Whoever sets a timer on a protected device is told, while the dialog is open, what the timer will do.
    void protectedDeviceIsNamedSo() {
        test::SchedulerFixture f;
        const quint16 router = f.addDevice("router");
        const quint16 rack = f.addDevice("Rack 4");
        safety::SetProtected(f.db, router, true);
        TSetTimerFRM dialog(f.ctx);
        for (const quint16 device : {router, rack, router}) {
            dialog.ResetForNew();
            bool shown = false;
            QString text;
            test::whenShown(dialog, [&] {
                shown = dialog.ProtectedNote->isVisible();
                text = dialog.ProtectedNote->text();
                QTest::mouseClick(dialog.Button2, Qt::LeftButton);
            });
            dialog.ShowForDevice(device);
            QCOMPARE(shown, device == router);
            QCOMPARE(text.contains("protected"), device == router);
        }
    }

    // Yearly and once rows keep the day chosen in the dialog; Cancel writes nothing.
    void chosenDayAndCancel() {
        test::SchedulerFixture f;
        const quint16 rack = f.addDevice("Rack 4");
        f.now = QDateTime(d(2024, 3, 13), QTime(10, 15));
        TSetTimerFRM dialog(f.ctx);

        dialog.ResetForNew();
        test::whenShown(dialog, [&] {
            QTest::mouseClick(dialog.YearRB, Qt::LeftButton);
            dialog.YearDate->setDate(d(2024, 8, 5));
            QTest::mouseClick(dialog.Button2, Qt::LeftButton);
        });
        QCOMPARE(dialog.ShowForDevice(rack), int(QDialog::Rejected));
        QCOMPARE(timerRows(f), 0);

        dialog.ResetForNew();
        test::whenShown(dialog, [&] {
            QTest::mouseClick(dialog.OnceRB, Qt::LeftButton);
            dialog.OnceDate->setDate(d(2024, 8, 5));
            dialog.OnceTime->setTime(QTime(9, 30));
            QTest::mouseClick(dialog.Button1, Qt::LeftButton);
        });
        QCOMPARE(dialog.ShowForDevice(rack), int(QDialog::Accepted));
        TableHandle timers(f.db, Table::Timer);
        timers.open();
        QCOMPARE(timers.rowCount(), 1);
        QCOMPARE(timers.asInt("Every"), int(EveryOnce));
        QCOMPARE(timers.asInt("Count"), 0);
        QCOMPARE(timers.field("Date").toDate(), d(2024, 8, 5));
        QCOMPARE(timers.field("TimeOfDay").toTime(), QTime(9, 30));
    }
};

QTEST_MAIN(TestSetTimer)
#include "test_set_timer.moc"
