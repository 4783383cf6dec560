#pragma once

#include "TestSupport.h"
#include "command/CommandProcessor.h"
#include "platform/Context.h"
#include "store/Database.h"
#include "store/Kivro.h"
#include "store/TableHandle.h"

#include <QDateTime>
#include <QTimer>
#include <memory>

namespace kivro::test {

// A database in a temporary folder, recording dialogs, a clock the test sets, and a command queue that
// never connects (its look timer stopped), for the scheduler's windows.
struct SchedulerFixture {
    TempHome home;
    Database db{DataFolder::single(home.path())};
    RecordingDialogs dialogs;
    RecordingShell shell;
    QDateTime now;
    // When set, the clock runs in real time from a moment the test chooses, for the real timers.
    qint64 liveOffsetMs = 0;
    bool live = false;
    Context ctx{db, dialogs, shell,
                [this] { return live ? QDateTime::currentDateTime().addMSecs(liveOffsetMs) : now; },
                DataFolder::single(home.path())};

    void runLiveFrom(const QDateTime& start) {
        liveOffsetMs = QDateTime::currentDateTime().msecsTo(start);
        live = true;
    }
    TCmndProc commands{db};

    SchedulerFixture() { commands.Timer2->stop(); }

    quint16 addDevice(const QString& name, quint16 port = 9, const QString& password = {}) {
        return test::addDevice(db, name, port, password);
    }

    quint16 addGroup(const QString& name, const QList<quint16>& members) {
        return test::addGroup(db, name, members);
    }

    quint16 addTimer(quint16 index, int task, int every, int count, QTime timeOfDay, QDate date,
                     int dayOfWeek = 0, int month = 0) {
        TableHandle timers(db, Table::Timer);
        timers.open();
        timers.append();
        timers.setField("Index", index);
        timers.setField("Task", task);
        timers.setField("Every", every);
        timers.setField("Count", count);
        timers.setField("TimeOfDay", timeOfDay);
        timers.setField("DayOfWeek", dayOfWeek);
        timers.setField("Month", month);
        timers.setField("Date", date);
        timers.post();
        return quint16(timers.asInt("TimerIndex"));
    }

    QVariant timerField(quint16 timerIndex, const QString& field) {
        TableHandle timers(db, Table::Timer);
        timers.setFilter(QStringLiteral("TimerIndex=%1").arg(timerIndex));
        timers.setFiltered(true);
        timers.open();
        return timers.isEmpty() ? QVariant() : timers.field(field);
    }

    bool masterFlag(quint16 index, const QString& field) {
        TableHandle master(db, Table::Master);
        master.setFilter(QStringLiteral("Index=%1").arg(index));
        master.setFiltered(true);
        master.open();
        return master.asBool(field);
    }

    QStringList queued() const;
};

// "index:action" for every queued command, in queue order.
inline QStringList queued(const TCmndProc& commands) {
    QStringList result;
    for (const TCommandEntry& entry : commands.commandQueue())
        result << QStringLiteral("%1:%2").arg(entry.Index).arg(entry.Action);
    return result;
}

inline QStringList SchedulerFixture::queued() const {
    return test::queued(commands);
}

} // namespace kivro::test

#include <QDialog>
#include <functional>

namespace kivro::test {

// Acts on a modal dialog once its event loop runs, and closes it afterwards whatever happened, so that a
// failing check never leaves the test waiting on it.
inline void whenShown(QDialog& dialog, std::function<void()> action) {
    QTimer::singleShot(0, &dialog, [&dialog, action] {
        struct Closer {
            QDialog& dialog;
            ~Closer() {
                if (dialog.isVisible())
                    dialog.reject();
            }
        } closer{dialog};
        if (!dialog.isVisible())
            return;
        action();
    });
}

} // namespace kivro::test
