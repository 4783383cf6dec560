#include "DeviceSimulator.h"
#include "FaultSupport.h"
#include "HistoryRows.h"
#include "SchedulerFixture.h"
#include "safety/SafetyRules.h"
#include "schedule/ScheduleRules.h"
#include "scheduler/LcdClock.h"
#include "scheduler/SetTimer.h"
#include "scheduler/Timer.h"

#include <QImage>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTest>
#include <QTimeEdit>
#include <QTimeZone>
#include <bit>
#include <ctime>

using namespace kivro;

namespace {

// The process's own time zone set to that of `moment` while the scope lasts, so that the runner's local
// dates and times are those of a machine in that zone (a daylight-saving change lands on it).
class LocalZone {
public:
    explicit LocalZone(const QDateTime& moment)
        : m_before(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ")) {
        if (moment.timeSpec() == Qt::TimeZone)
            set(moment.timeZone().id());
    }
    ~LocalZone() {
        if (m_had)
            set(m_before);
        else
            set({});
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    static void set(const QByteArray& zone) {
        if (zone.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
        tzset();
    }
    QByteArray m_before;
    bool m_had;
};

QDate d(int y, int m, int day) {
    return QDate(y, m, day);
}
QTime t(int h, int m, int s = 0, int ms = 0) {
    return QTime(h, m, s, ms);
}

// Ticks every `step` seconds from `from` up to and including `to`; returns the moments at which the
// queue grew.
QList<QDateTime> run(test::SchedulerFixture& f, TTimerFrm& runner, const QDateTime& from, const QDateTime& to,
                     int step = 30) {
    QList<QDateTime> fired;
    for (QDateTime moment = from; moment <= to; moment = moment.addSecs(step)) {
        const auto before = f.commands.commandQueue().size();
        f.now = moment;
        runner.Timer1Timer();
        if (f.commands.commandQueue().size() > before)
            fired.append(moment);
    }
    return fired;
}

} // namespace

class TestTimerRunner : public QObject {
    Q_OBJECT

private slots:
    void dailyTaskFiresOnceADayForAWeek() {
        test::SchedulerFixture f;
        const quint16 rack = f.addDevice("Rack 4");
        // Saved with seconds, as the time pickers keep them: it still fires at second 0 of its minute.
        const quint16 timer = f.addTimer(rack, ActionPowerOff, EveryDay, 1, t(18, 30, 20), d(2024, 3, 4));
        f.now = QDateTime(d(2024, 3, 4), t(7, 0));
        TTimerFrm runner(f.ctx, f.commands);
        runner.Timer1->stop();

        const QList<QDateTime> fired = run(f, runner, f.now, QDateTime(d(2024, 3, 10), t(23, 59, 30)));
        QList<QDateTime> expected;
        for (int day = 0; day < 7; ++day)
            expected.append(QDateTime(d(2024, 3, 4).addDays(day), t(18, 30)));
        QCOMPARE(fired, expected);
        QCOMPARE(f.queued(), QStringList(7, QStringLiteral("%1:1").arg(rack)));
        QCOMPARE(f.timerField(timer, "Date").toDate(), d(2024, 3, 11));
    }

    // The new day's list after midnight, with the tick marks on the items that fired.
    void midnightTaskFiresAtMidnight() {
        test::SchedulerFixture f;
        const quint16 rack = f.addDevice("Rack 4");
        f.addTimer(rack, ActionPowerOn, EveryDay, 1, t(0, 0), d(2024, 3, 4));
        f.addTimer(rack, ActionPowerOff, EveryDay, 1, t(18, 0), d(2024, 3, 4));
        f.now = QDateTime(d(2024, 3, 4), t(23, 58));
        TTimerFrm runner(f.ctx, f.commands);
        runner.Timer1->stop();
        QCOMPARE(runner.EventDisplay->count(), 0); // both are due tomorrow now

        QCOMPARE(run(f, runner, f.now, QDateTime(d(2024, 3, 5), t(0, 0))),
                 QList<QDateTime>{QDateTime(d(2024, 3, 5), t(0, 0))});
        QCOMPARE(runner.windowTitle(), QStringLiteral("WHERE \"Timer.DB\".\"Date\" = \"3/05/2024\""));
        QCOMPARE(runner.EventDisplay->count(), 2);
        QCOMPARE(runner.EventDisplay->item(0)->text(), QStringLiteral("Rack 4 Power On at 12:00 AM"));
        QCOMPARE(runner.EventDisplay->item(0)->checkState(), Qt::Checked);
        QCOMPARE(runner.EventDisplay->item(1)->checkState(), Qt::Unchecked);

        // The midnight row has moved on to tomorrow; the evening's tick still lands on its own item.
        run(f, runner, QDateTime(d(2024, 3, 5), t(17, 59)), QDateTime(d(2024, 3, 5), t(18, 0)));
        QCOMPARE(runner.EventDisplay->item(1)->checkState(), Qt::Checked);

        const QList<QDateTime> fired =
            run(f, runner, QDateTime(d(2024, 3, 5), t(18, 0, 30)), QDateTime(d(2024, 3, 7), t(0, 0)));
        QCOMPARE(fired,
                 (QList<QDateTime>{QDateTime(d(2024, 3, 6), t(0, 0)), QDateTime(d(2024, 3, 6), t(18, 0)),
                                   QDateTime(d(2024, 3, 7), t(0, 0))}));
        const QString on = QStringLiteral("%1:0").arg(rack);
        const QString off = QStringLiteral("%1:1").arg(rack);
        QCOMPARE(f.queued(), (QStringList{on, off, on, off, on}));
    }

    // One task, due at 02:30 or 03:00 (daily, or once on the first day), through ticks that repeat, come
    // late or skip minutes: it fires once for every due time, never twice, and a due time left further
    // behind than the catch-up window (10 minutes when the settings file does not say) is dropped.
    void firesOnceForEachDueTime_data() {
        QTest::addColumn<int>("every");
        QTest::addColumn<QTime>("timeOfDay");
        QTest::addColumn<QList<QDateTime>>("ticks");
        QTest::addColumn<QList<int>>("refreshAfter");
        QTest::addColumn<QList<QDateTime>>("expected");
        QTest::addColumn<int>("dropped");

        const QDate day = d(2024, 6, 12);
        auto local = [day](int h, int m, int s = 0, int plusDays = 0) {
            return QDateTime(day.addDays(plusDays), t(h, m, s));
        };
        auto every30s = [](const QDateTime& from, const QDateTime& to) {
            QList<QDateTime> ticks;
            for (QDateTime moment = from; moment <= to; moment = moment.addSecs(30))
                ticks.append(moment);
            return ticks;
        };

        for (int every : {EveryDay, EveryOnce}) {
            const char* kind = every == EveryDay ? "daily" : "once";
            QTest::addRow("%s: the tick at second 0", kind)
                << every << t(2, 30, 40) << QList<QDateTime>{local(2, 29, 59), local(2, 30), local(2, 30, 1)}
                << QList<int>{} << QList<QDateTime>{local(2, 30)} << 0;
            QTest::addRow("%s: no tick at second 0, the next tick fires it", kind)
                << every << t(2, 30) << QList<QDateTime>{local(2, 29, 59), local(2, 30, 1), local(2, 31)}
                << QList<int>{} << QList<QDateTime>{local(2, 30, 1)} << 0;
            QTest::addRow("%s: the loop held four minutes, the minute fires late", kind)
                << every << t(2, 30) << QList<QDateTime>{local(2, 28), local(2, 32, 10), local(2, 33)}
                << QList<int>{} << QList<QDateTime>{local(2, 32, 10)} << 0;
            QTest::addRow("%s: the clock stepped 2 hours ahead, a skipped minute in the window fires", kind)
                << every << t(2, 30) << QList<QDateTime>{local(0, 35), local(2, 35), local(2, 36)}
                << QList<int>{} << QList<QDateTime>{local(2, 35)} << 0;
            QTest::addRow("%s: the same tick twice", kind)
                << every << t(2, 30) << QList<QDateTime>{local(2, 30), local(2, 30)} << QList<int>{}
                << QList<QDateTime>{local(2, 30)} << 0;
            QTest::addRow("%s: a refresh within the minute", kind)
                << every << t(2, 30, 40) << QList<QDateTime>{local(2, 30), local(2, 30, 20), local(2, 31)}
                << QList<int>{1} << QList<QDateTime>{local(2, 30)} << 0;
            QTest::addRow("%s: the clock stepped back 90 seconds", kind)
                << every << t(2, 30)
                << QList<QDateTime>{local(2, 30), local(2, 28, 30), local(2, 29), local(2, 30), local(2, 31)}
                << QList<int>{} << QList<QDateTime>{local(2, 30)} << 0;
            QTest::addRow("%s: after a suspend, the missed minute is dropped", kind)
                << every << t(2, 30) << QList<QDateTime>{local(2, 0), local(3, 0)} << QList<int>{}
                << QList<QDateTime>{} << 1;
        }
        QTest::newRow("once: a clock three hours ahead, then corrected, still fires")
            << int(EveryOnce) << t(2, 30)
            << QList<QDateTime>{local(5, 0), local(2, 29), local(2, 30), local(2, 31)} << QList<int>{}
            << QList<QDateTime>{local(2, 30)} << 0;
        QTest::newRow("daily: the day after a missed minute, it fires again")
            << int(EveryDay) << t(2, 30) << QList<QDateTime>{local(2, 0), local(3, 0), local(2, 30, 0, 1)}
            << QList<int>{} << QList<QDateTime>{local(2, 30, 0, 1)} << 1;
        QTest::newRow("daily: a suspend over three days drops each day's due time once")
            << int(EveryDay) << t(2, 30)
            << QList<QDateTime>{local(2, 0), local(2, 0, 0, 3), local(2, 30, 0, 3)} << QList<int>{}
            << QList<QDateTime>{local(2, 30, 0, 3)} << 1;

        // Daylight saving in Berlin: 02:00 CET jumps to 03:00 CEST on 31 March 2024, and 03:00 CEST
        // falls back to 02:00 CET on 27 October 2024. Ticks 30 s apart in real time, over two days.
        const QTimeZone berlin("Europe/Berlin");
        const QList<QDateTime> spring =
            every30s(QDateTime(d(2024, 3, 31), t(1, 50), berlin), QDateTime(d(2024, 4, 1), t(4, 0), berlin));
        const QList<QDateTime> autumn = every30s(QDateTime(d(2024, 10, 27), t(1, 50), berlin),
                                                 QDateTime(d(2024, 10, 28), t(4, 0), berlin));
        const QDateTime autumnFirst0230 = QDateTime(d(2024, 10, 27), t(1, 30), berlin).addSecs(3600); // CEST
        QVERIFY(autumnFirst0230.offsetFromUtc() == 7200 && autumnFirst0230.time() == t(2, 30));
        for (int every : {EveryDay, EveryOnce}) {
            const bool daily = every == EveryDay;
            const char* kind = daily ? "daily" : "once";
            QList<QDateTime> expected{QDateTime(d(2024, 3, 31), t(3, 0), berlin)};
            if (daily)
                expected << QDateTime(d(2024, 4, 1), t(2, 30), berlin);
            QTest::addRow("%s: a skipped 02:30 fires at the first minute after the jump", kind)
                << every << t(2, 30) << spring << QList<int>{} << expected << 0;

            expected = {QDateTime(d(2024, 3, 31), t(3, 0), berlin)};
            if (daily)
                expected << QDateTime(d(2024, 4, 1), t(3, 0), berlin);
            QTest::addRow("%s: 03:00 right after the jump fires once", kind)
                << every << t(3, 0) << spring << QList<int>{} << expected << 0;

            expected = {autumnFirst0230};
            if (daily)
                expected << QDateTime(d(2024, 10, 28), t(2, 30), berlin);
            QTest::addRow("%s: 02:30 in the repeated hour fires once", kind)
                << every << t(2, 30) << autumn << QList<int>{} << expected << 0;
        }
    }
    void firesOnceForEachDueTime() {
        QFETCH(int, every);
        QFETCH(QTime, timeOfDay);
        QFETCH(QList<QDateTime>, ticks);
        QFETCH(QList<int>, refreshAfter);
        QFETCH(QList<QDateTime>, expected);
        QFETCH(int, dropped);
        const LocalZone zone(ticks.first());

        test::SchedulerFixture f;
        const quint16 rack = f.addDevice("Rack 4");
        f.addTimer(rack, ActionReboot, every, every == EveryDay ? 1 : 0, timeOfDay, ticks.first().date());
        f.now = ticks.first().addSecs(-60);
        TTimerFrm runner(f.ctx, f.commands);
        runner.Timer1->stop();

        QList<QDateTime> fired;
        for (int i = 0; i < ticks.size(); ++i) {
            const auto before = f.commands.commandQueue().size();
            f.now = ticks.at(i);
            runner.Timer1Timer();
            if (f.commands.commandQueue().size() > before)
                fired.append(f.now);
            if (refreshAfter.contains(i))
                runner.RefreshTimers();
        }
        QCOMPARE(fired, expected);
        QCOMPARE(f.commands.commandQueue().size(), expected.size());
        QCOMPARE(test::historyField(f.db, "Outcome"), QStringList(dropped, QStringLiteral("dropped")));
        for (const QString& note : test::historyField(f.db, "Note"))
            QVERIFY2(note.startsWith("not sent: due at ") && note.endsWith("longer than the limit of 10"),
                     qPrintable(note));
    }

    // A timer set while the clock shows a time it has shown before (set back an hour, or the repeated hour
    // of a fall back) fires when that time comes again.
    void timerSetInARepeatedHourFires_data() {
        QTest::addColumn<int>("every");
        QTest::addColumn<QDateTime>("before");
        QTest::addColumn<QDateTime>("back");
        QTest::addColumn<QDateTime>("due");
        const QTimeZone berlin("Europe/Berlin");
        // 27 October 2024: 03:00 CEST falls back to 02:00 CET.
        const QDateTime fallBack = QDateTime(d(2024, 10, 27), t(1, 59), berlin).addSecs(3600); // 02:59 CEST
        for (int every : {EveryDay, EveryOnce}) {
            const char* kind = every == EveryDay ? "daily" : "once";
            QTest::addRow("%s: the clock set back an hour", kind)
                << every << QDateTime(d(2024, 6, 12), t(3, 10)) << QDateTime(d(2024, 6, 12), t(2, 10))
                << QDateTime(d(2024, 6, 12), t(2, 20));
            QTest::addRow("%s: the repeated hour of a fall back", kind)
                << every << fallBack << fallBack.addSecs(60 * 11) << fallBack.addSecs(60 * 21);
        }
    }
    void timerSetInARepeatedHourFires() {
        QFETCH(int, every);
        QFETCH(QDateTime, before);
        QFETCH(QDateTime, back);
        QFETCH(QDateTime, due);
        QVERIFY(back.time() < before.time() && due.time() > back.time());
        const LocalZone zone(before);
        test::SchedulerFixture f;
        const quint16 rack = f.addDevice("Rack 4");
        f.now = before.addSecs(-60);
        TTimerFrm runner(f.ctx, f.commands);
        runner.Timer1->stop();
        run(f, runner, before, before.addSecs(30), 10);
        // The clock goes back; a few ticks later the operator sets the timer.
        run(f, runner, back, back.addSecs(30), 10);
        f.addTimer(rack, ActionPowerOff, every, every == EveryDay ? 1 : 0,
                   QTime(due.time().hour(), due.time().minute()), due.date());
        runner.RefreshTimers();
        QCOMPARE(run(f, runner, back.addSecs(40), due.addSecs(70), 10), QList<QDateTime>{due});
        QCOMPARE(f.queued(), QStringList{QStringLiteral("%1:1").arg(rack)});
    }

    // After the store could not be written for three minutes, each device gets what the operator meant: its
    // last command due. The ones it replaced are recorded as dropped, superseded.
    void afterAStoreFaultTheLastCommandWins() {
        test::SchedulerFixture f;
        const quint16 lamp = f.addDevice("lamp");
        const quint16 fan = f.addDevice("fan");
        const quint16 pump = f.addDevice("pump");
        const quint16 room = f.addGroup("room", {lamp, fan});
        const QDate day = d(2024, 3, 4);
        f.addTimer(room, ActionPowerOff, EveryDay, 1, t(16, 53), day);
        f.addTimer(lamp, ActionPowerOn, EveryDay, 1, t(16, 54), day);
        f.addTimer(pump, ActionReboot, EveryDay, 1, t(16, 54), day);
        f.addTimer(lamp, ActionPowerOff, EveryDay, 1, t(16, 55), day);
        f.now = QDateTime(day, t(16, 52, 30));
        TTimerFrm runner(f.ctx, f.commands);
        runner.Timer1->stop();
        QSignalSpy faults(&runner.runner(), &TimerRunner::storeFault);
        QSignalSpy recovered(&runner.runner(), &TimerRunner::storeRecovered);

        QVERIFY(test::failPendingWrites(f.db, true));
        QCOMPARE(run(f, runner, QDateTime(day, t(16, 53)), QDateTime(day, t(16, 55, 30)), 10),
                 QList<QDateTime>{});
        QCOMPARE(faults.size(), 1);
        QCOMPARE(test::historyRows(f.db), QStringList{});
        QVERIFY(test::failPendingWrites(f.db, false));
        QCOMPARE(run(f, runner, QDateTime(day, t(16, 55, 31)), QDateTime(day, t(16, 55, 31))),
                 QList<QDateTime>{QDateTime(day, t(16, 55, 31))});
        QCOMPARE(recovered.size(), 1);

        // The fan's only command was the group's Off; the lamp's last is its own Off at 16:55.
        QCOMPARE(f.queued(), (QStringList{QStringLiteral("%1:1").arg(fan), QStringLiteral("%1:2").arg(pump),
                                          QStringLiteral("%1:1").arg(lamp)}));
        QCOMPARE(test::historyRows(f.db),
                 (QStringList{"off timer console dropped - ", "on timer console dropped - "}));
        QCOMPARE(test::historyField(f.db, "Index"),
                 (QStringList{QString::number(lamp), QString::number(lamp)}));
        QCOMPARE(
            test::historyField(f.db, "Note"),
            QStringList(2, QStringLiteral("superseded: Power Off due at 2024-03-04 16:55 went instead")));
        // Nothing is left to go out a second time.
        run(f, runner, QDateTime(day, t(16, 56)), QDateTime(day, t(16, 58)));
        QCOMPARE(f.commands.commandQueue().size(), 3);
    }

    // A task on a group reaches each member device, in name order; a row whose Index names nothing is
    // listed as skipped and queues nothing.
    void groupTaskReachesEachMember() {
        test::SchedulerFixture f;
        const quint16 beta = f.addDevice("beta");
        const quint16 alpha = f.addDevice("Alpha");
        const quint16 gamma = f.addDevice("gamma");
        f.addDevice("Delta");
        const quint16 rack = f.addGroup("Rack", {gamma, beta, alpha, beta});
        f.addTimer(rack, ActionPulse, EveryDay, 1, t(9, 0), d(2024, 3, 4));
        f.addTimer(999, ActionPowerOff, EveryDay, 1, t(9, 0), d(2024, 3, 4));
        f.now = QDateTime(d(2024, 3, 4), t(8, 0));
        TTimerFrm runner(f.ctx, f.commands);
        runner.Timer1->stop();

        QCOMPARE(runner.EventDisplay->count(), 2);
        // Ordered by task: Power Off (1) before Pulse (3).
        QVERIFY(runner.EventDisplay->item(0)->text().contains(QStringLiteral("999")));
        QVERIFY(runner.EventDisplay->item(0)->text().contains(QStringLiteral("skipped")));
        QVERIFY(!(runner.EventDisplay->item(0)->flags() & Qt::ItemIsEnabled));
        QCOMPARE(runner.EventDisplay->item(1)->text(), QStringLiteral("Rack Pulse at 09:00 AM"));

        run(f, runner, QDateTime(d(2024, 3, 4), t(9, 0)), QDateTime(d(2024, 3, 4), t(9, 0)));
        QCOMPARE(f.queued(), (QStringList{QStringLiteral("%1:3").arg(alpha), QStringLiteral("%1:3").arg(beta),
                                          QStringLiteral("%1:3").arg(gamma)}));
        QCOMPARE(runner.EventDisplay->item(1)->checkState(), Qt::Checked);
    }

    // A group's timer leaves its protected members out of what switches them off, and records each one
    // refused; a timer set on the protected device itself fires.
    void groupTimerLeavesProtectedOut_data() {
        QTest::addColumn<int>("task");
        QTest::addColumn<bool>("heldBack");
        QTest::newRow("off") << int(ActionPowerOff) << true;
        QTest::newRow("reboot") << int(ActionReboot) << true;
        QTest::newRow("pulse") << int(ActionPulse) << true;
        QTest::newRow("cycle") << int(ActionCycle) << true;
        QTest::newRow("on") << int(ActionPowerOn) << false;
    }
    void groupTimerLeavesProtectedOut() {
        QFETCH(int, task);
        QFETCH(bool, heldBack);
        test::SchedulerFixture f;
        const quint16 lamp = f.addDevice("lamp");
        const quint16 router = f.addDevice("router");
        const quint16 room = f.addGroup("Room", {lamp, router});
        safety::SetProtected(f.db, router, true);
        f.addTimer(room, task, EveryDay, 1, t(9, 0), d(2024, 3, 4));
        f.addTimer(router, task, EveryDay, 1, t(9, 1), d(2024, 3, 4));
        f.now = QDateTime(d(2024, 3, 4), t(8, 0));
        TTimerFrm runner(f.ctx, f.commands);
        runner.Timer1->stop();

        run(f, runner, QDateTime(d(2024, 3, 4), t(9, 0)), QDateTime(d(2024, 3, 4), t(9, 0)));
        const QString lampTask = QStringLiteral("%1:%2").arg(lamp).arg(task);
        const QString routerTask = QStringLiteral("%1:%2").arg(router).arg(task);
        const QStringList expected = heldBack ? QStringList{lampTask} : QStringList{lampTask, routerTask};
        QCOMPARE(f.queued(), expected);
        const QStringList refused =
            heldBack ? QStringList{"refused " + safety::ReasonProtectedLeftOut} : QStringList();
        QStringList recorded;
        const QStringList outcomes = test::historyField(f.db, "Outcome");
        const QStringList notes = test::historyField(f.db, "Note");
        for (qsizetype i = 0; i < outcomes.size(); ++i)
            recorded << outcomes.at(i) + ' ' + notes.at(i);
        QCOMPARE(recorded, refused);
        QCOMPARE(test::historyField(f.db, "Source"), QStringList(refused.size(), "timer"));
        run(f, runner, QDateTime(d(2024, 3, 4), t(9, 1)), QDateTime(d(2024, 3, 4), t(9, 1)));
        QCOMPARE(f.queued().last(), routerTask);
    }

    // Two processes that both decided the same minute (each believed it held the runner: a lock lost with
    // its connection, a clock a little behind) fire it once between them. The second read the timer as due
    // before the first's commit moved it on; that read is replayed here by putting the row's date back.
    void aMinuteDecidedTwiceFiresOnce() {
        test::SchedulerFixture f;
        const quint16 lamp = f.addDevice("lamp");
        const quint16 router = f.addDevice("router");
        const quint16 room = f.addGroup("Room", {lamp, router});
        safety::SetProtected(f.db, router, true);
        const quint16 timer = f.addTimer(room, ActionPowerOff, EveryDay, 1, t(9, 0), d(2024, 3, 4));
        f.now = QDateTime(d(2024, 3, 4), t(8, 59, 30));
        TTimerFrm first(f.ctx, f.commands);
        first.Timer1->stop();

        Database otherDb(DataFolder::single(f.home.path()));
        test::RecordingDialogs otherDialogs;
        test::RecordingShell otherShell;
        Context other{otherDb, otherDialogs, otherShell, [&f] { return f.now; },
                      DataFolder::single(f.home.path())};
        TCmndProc otherCommands(otherDb);
        otherCommands.Timer2->stop();
        TTimerFrm second(other, otherCommands);
        second.Timer1->stop();

        f.now = QDateTime(d(2024, 3, 4), t(9, 0));
        first.Timer1Timer();
        QCOMPARE(f.queued(), QStringList{QStringLiteral("%1:%2").arg(lamp).arg(ActionPowerOff)});
        QSqlQuery putBack(f.db.connection());
        QVERIFY(putBack.exec(
            QStringLiteral("UPDATE \"Timer\" SET \"Date\" = '2024-03-04' WHERE \"TimerIndex\" = %1")
                .arg(timer)));
        QCOMPARE(putBack.numRowsAffected(), 1);
        second.Timer1Timer();

        // One command to send: the second may queue the first's (it carries out what others left pending),
        // and the claim at the exchange lets one of them send it.
        QSqlQuery pending(f.db.connection());
        QVERIFY(pending.exec(QStringLiteral("SELECT \"Id\" FROM \"Pending\"")) && pending.next());
        const qint64 id = pending.value(0).toLongLong();
        QVERIFY(!pending.next());
        // Each queued entry, the first's (always there) and the second's (at most one), sends that row.
        QVERIFY(otherCommands.commandQueue().size() <= 1);
        for (const TCommandEntry& entry : f.commands.commandQueue() + otherCommands.commandQueue())
            QCOMPARE(entry.Pending, id);
        // The protected member is recorded as left out once, by the process that fired.
        QCOMPARE(test::historyField(f.db, "Outcome"), QStringList{"refused"});
    }

    // Rows due in the same minute are queued once per distinct row, ordered by time of day (seconds
    // counting), task and Index.
    void sameMinuteOrderAndDuplicates() {
        test::SchedulerFixture f;
        const quint16 one = f.addDevice("One");
        const quint16 two = f.addDevice("Two");
        const quint16 three = f.addDevice("Three");
        const QDate day = d(2024, 3, 4);
        f.addTimer(two, ActionPowerOff, EveryDay, 1, t(7, 0, 30), day);
        f.addTimer(one, ActionPowerOff, EveryDay, 1, t(7, 0, 10), day);
        f.addTimer(three, ActionPowerOn, EveryDay, 1, t(7, 0, 10), day);
        f.addTimer(one, ActionPowerOn, EveryDay, 1, t(7, 0, 10), day);
        f.addTimer(one, ActionPowerOn, EveryDay, 1, t(7, 0, 10), day);            // the same row again
        f.addTimer(one, ActionPowerOn, EveryDay, 1, t(7, 0, 10), day.addDays(1)); // not today
        f.now = QDateTime(day, t(6, 59, 30));
        TTimerFrm runner(f.ctx, f.commands);
        runner.Timer1->stop();
        QCOMPARE(runner.queryResult().size(), 4);

        run(f, runner, QDateTime(day, t(7, 0)), QDateTime(day, t(7, 1)));
        QCOMPARE(f.queued(), (QStringList{QStringLiteral("%1:0").arg(one), QStringLiteral("%1:0").arg(three),
                                          QStringLiteral("%1:1").arg(one), QStringLiteral("%1:1").arg(two)}));
    }

    void texts_data() {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("clock");
        QTest::addColumn<QString>("caption");
        QTest::newRow("afternoon") << QDateTime(d(2003, 12, 25), t(15, 7, 9)) << "3:07:09 pm"
                                   << "WHERE \"Timer.DB\".\"Date\" = \"12/25/2003\"";
        QTest::newRow("midnight") << QDateTime(d(2004, 1, 5), t(0, 0)) << "12:00:00 am"
                                  << "WHERE \"Timer.DB\".\"Date\" = \"1/05/2004\"";
        QTest::newRow("noon") << QDateTime(d(2003, 8, 5), t(12, 0)) << "12:00:00 pm"
                              << "WHERE \"Timer.DB\".\"Date\" = \"8/05/2003\"";
    }
    void texts() {
        QFETCH(QDateTime, now);
        QFETCH(QString, clock);
        QFETCH(QString, caption);
        test::SchedulerFixture f;
        f.now = now.addDays(-1);
        TTimerFrm runner(f.ctx, f.commands);
        runner.Timer1->stop();
        QCOMPARE(runner.LCD->text(), QStringLiteral("00:00:00 PM"));
        f.now = now;
        runner.Timer1Timer();
        QCOMPARE(runner.LCD->text(), clock);
        QCOMPARE(runner.windowTitle(), caption);
        QCOMPARE(TTimerFrm::EventText("Rack 4", ActionPowerOff, t(18, 30)), "Rack 4 Power Off at 06:30 PM");
    }

    // As an operator does it: a daily timer for the coming minute through the dialog, the runner's own
    // timer ticking in real time, and the command reaching a simulated device on the wire.
    void firesOnTheWireWithTheRealTimer() {
        sim::DeviceSimulator simulator;
        sim::DeviceConfig device;
        device.password = "secret";
        const quint16 port = simulator.addDevice(device);
        QVERIFY(port != 0);
        test::SchedulerFixture f;
        const quint16 rack = f.addDevice("Rack 4", port, "secret");
        f.runLiveFrom(QDateTime(d(2024, 3, 4), t(18, 29, 0)));
        f.commands.Timer2->start();
        TTimerFrm runner(f.ctx, f.commands);
        TSetTimerFRM dialog(f.ctx);

        dialog.ResetForNew();
        test::whenShown(dialog, [&] {
            QTest::mouseClick(dialog.PowerOff, Qt::LeftButton);
            dialog.DayTime->setTime(t(18, 30));
            QTest::mouseClick(dialog.Button1, Qt::LeftButton);
        });
        QCOMPARE(dialog.ShowForDevice(rack), int(QDialog::Accepted));
        runner.RefreshTimers();
        QCOMPARE(runner.EventDisplay->count(), 1);
        // However slow the set-up was, the minute now comes in two seconds.
        f.runLiveFrom(QDateTime(d(2024, 3, 4), t(18, 29, 58)));

        QTRY_COMPARE_WITH_TIMEOUT(simulator.requests().size(), 1, 8000);
        QCOMPARE(simulator.requests().first().bytes, QByteArray("\x1bsecret\x1b"
                                                                "f\r"));
        QCOMPARE(runner.EventDisplay->item(0)->checkState(), Qt::Checked);
        TableHandle timers(f.db, Table::Timer);
        timers.open();
        QCOMPARE(timers.field("Date").toDate(), d(2024, 3, 5)); // what the timer list shows next
        QVERIFY(runner.Timer1->isActive());
    }

    // The clock paints the 5x7 shapes: as many lit 2x2 dots as the shape has, in red on maroon and black.
    void clockPaintsDots() {
        LcdClock lcd;
        lcd.setText(QStringLiteral("8"));
        lcd.resize(lcd.sizeHint());
        const QImage image = lcd.grab().toImage();
        int lit = 0;
        int unlit = 0;
        int dark = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                lit += pixel == qRgb(255, 0, 0);
                unlit += pixel == qRgb(128, 0, 0);
                dark += pixel == qRgb(0, 0, 0);
            }
        }
        int shapeDots = 0;
        for (int row = 0; row < LcdClock::GlyphHeight; ++row)
            shapeDots += std::popcount(unsigned(LcdClock::glyph(QLatin1Char('8'))[row]));
        QCOMPARE(shapeDots, 17);
        QCOMPARE(lit, shapeDots * 4);
        QVERIFY(unlit > 0);
        QVERIFY(dark > 0); // the space between dots
    }
};

QTEST_MAIN(TestTimerRunner)
#include "test_timer_runner.moc"
