#include "Console.h"

#include "About.h"
#include "Application.h"
#include "HistoryWindow.h"
#include "StoreFaultNotice.h"
#include "StoreFaults.h"
#include "command/CommandProcessor.h"
#include "command/ConnectFailed.h"
#include "editors/GroupProperties.h"
#include "editors/ItemProperties.h"
#include "platform/Dialogs.h"
#include "platform/ScreenFit.h"
#include "schedule/RunnerLock.h"
#include "scheduler/SetTimer.h"
#include "scheduler/Timer.h"
#include "scheduler/viewtimer.h"
#include "store/ChangeWatcher.h"
#include "store/Database.h"
#include "store/PendingCommands.h"

#include <QApplication>
#include <QTimer>

namespace kivro {

Console::Console(Context& ctx)
    : m_runnerLock(std::make_unique<RunnerLock>(ctx.folder, RunnerLock::Role::Console)) {
    // The program ends when the main window closes, and only then: a notice or a message box closed
    // while the main window sits hidden in the tray is not the last window of a finished program.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // No window opens larger than its screen, whatever the font.
    m_screenFit = std::make_unique<ScreenFit>();
    qApp->installEventFilter(m_screenFit.get());

    // The main window with the others as its children, made hidden in this order: the runner's creation
    // uses the Set Timer dialog, and the command window exists before any timer can tick. Then its
    // FormCreate resets the statuses and builds the list.
    m_main =
        std::make_unique<TKivroCCMain>(ctx, [&](TKivroCCMain& owner) { return makeWindows(ctx, owner); });
    m_main->FormCreate();
    const ConsoleWindows& windows = m_main->windows();

    QObject::connect(&windows.cmndProc, &TCmndProc::redrawRequested, m_main.get(),
                     &TKivroCCMain::repaintList);
    QObject::connect(&windows.cmndProc.channel(), &CommandChannel::progressChanged, m_main.get(),
                     &TKivroCCMain::showProgress);
    // The poll schedule is kept by whoever fires the timers, so that one process polls per data folder.
    TimerRunner& runner = windows.timerFrm.runner();
    QObject::connect(&runner, &TimerRunner::scheduledMinute, m_main.get(), &TKivroCCMain::ScheduledPoll);
    // Every store fault goes through one place: a server that cannot be reached is said once in the
    // status bar while it stays away; the rest as before.
    StoreFaults& faults = m_main->storeFaults();
    if (auto* application = dynamic_cast<Application*>(QCoreApplication::instance()))
        application->setStoreFaults(&faults);
    windows.cmndProc.storeFaultNotice = [&faults](const QString& text) {
        if (!faults.serverAway())
            ShowStoreFault(text);
    };
    // Shown once when writing starts to fail, not at every minute that tries again; after the tick.
    QObject::connect(
        &runner, &TimerRunner::storeFault, m_main.get(),
        [&ctx, &faults, main = m_main.get()](const QString& text) {
            if (faults.serverAway())
                return;
            ctx.dialogs.error(main, text + QStringLiteral("\n\nThe timers that fall due meanwhile are fired "
                                                          "as soon as the database can be written again."));
        },
        Qt::QueuedConnection);
    QObject::connect(m_main.get(), &TKivroCCMain::closed, this, &Console::stop);
    // New, Edit and Delete in the timer list: the clock icon follows the Timer flag, and the runner
    // recomputes the due days so that a changed timer fires on its new day, and a deleted one never.
    QObject::connect(&windows.viewTimer, &TViewTimerFrm::mainListChanged, m_main.get(),
                     &TKivroCCMain::rebuild);
    QObject::connect(&windows.viewTimer, &TViewTimerFrm::timersChanged, &windows.timerFrm,
                     &TTimerFrm::RefreshTimers);
    // A new row must not take the Index of a deleted one whose command is still waiting.
    ctx.db.setKeysInUse([&commands = windows.cmndProc] {
        QList<quint16> keys;
        for (const TCommandEntry& entry : commands.commandQueue())
            keys.append(entry.Index);
        return keys;
    });
    m_db = &ctx.db;

    // What kivroctl, the service or a script change shows here within a second.
    m_watcher = std::make_unique<ChangeWatcher>(ctx.db);
    QObject::connect(m_watcher.get(), &ChangeWatcher::changed, m_main.get(), &TKivroCCMain::followStore);
    // The server is back: what was changed meanwhile (by others, or by this console's writes that
    // failed after its list had moved on) is read afresh, as after any change the seam tells of.
    QObject::connect(&faults, &StoreFaults::serverBack, m_watcher.get(), [watcher = m_watcher.get()] {
        watcher->report(StoreChange::Devices | StoreChange::Statuses | StoreChange::Groups |
                        StoreChange::Timers);
    });
    // An idle console learns that the server went away from the seam's look.
    QObject::connect(m_watcher.get(), &ChangeWatcher::lookFailed, &faults,
                     [&faults] { faults.serverAway(); });
    QObject::connect(
        m_watcher.get(), &ChangeWatcher::changed, &windows.timerFrm, [&windows](StoreChanges changes) {
            // Timers added, edited or deleted elsewhere fire on their new days; renamed devices show so.
            if (changes & (StoreChange::Timers | StoreChange::Devices | StoreChange::Groups))
                windows.timerFrm.RefreshTimers();
            if (changes & (StoreChange::Timers | StoreChange::Devices) && windows.viewTimer.isVisible())
                windows.viewTimer.FillGrid();
        });
}

ConsoleWindows Console::makeWindows(Context& ctx, TKivroCCMain& owner) {
    auto* itemProp = new TItemPropFRM(ctx, &owner);
    auto* groupProp = new TGroupPropFRM(ctx, owner, &owner);
    auto* setTimer = new TSetTimerFRM(ctx, &owner);
    auto* viewTimer = new TViewTimerFrm(ctx, *setTimer, &owner);
    auto* cmndProc = new TCmndProc(ctx.db, &owner);
    auto* conFail = new TConFail(&owner);
    // One process per data folder fires the timers: this console, unless a service does.
    auto* timerFrm = new TTimerFrm(ctx, *cmndProc, &owner, m_runnerLock.get());
    auto* aboutBox = new TAboutBox(&owner);
    auto* history = new HistoryWindow(ctx, &owner);
    return ConsoleWindows{*itemProp, *groupProp, *setTimer, *viewTimer, *cmndProc,
                          *conFail,  *timerFrm,  *aboutBox, *history};
}

Console::~Console() {
    if (auto* application = dynamic_cast<Application*>(QCoreApplication::instance()))
        application->setStoreFaults(nullptr);
    qApp->removeEventFilter(m_screenFit.get());
    m_watcher.reset();
    m_db->setKeysInUse({});
}

// Closing the console lets the exchanges under way end (a device switched is then recorded as such), and
// starts nothing more; the runner stops firing, so the next holder carries on from its last minute.
void Console::stop() {
    if (std::exchange(m_stopping, true))
        return;
    const ConsoleWindows& windows = m_main->windows();
    windows.timerFrm.Timer1->stop();
    CommandChannel& channel = windows.cmndProc.channel();
    if (channel.stopAfterExchange())
        connect(&channel, &CommandChannel::exchangesEnded, this, &Console::stopped, Qt::SingleShotConnection);
    else
        stopped();
}

void Console::stopped() {
    // Records kept while the database could not be written get one more try; what is left is lost with
    // the process (the timers' commands among them stay pending).
    CommandChannel& channel = m_main->windows().cmndProc.channel();
    if (channel.keptCount() > 0 && !channel.storeKept())
        qWarning("KivroControlCenter closed: %lld History rows could not be stored, the database cannot be "
                 "written",
                 qlonglong(channel.keptCount()));
    try {
        if (const qint64 left = CountPending(*m_db); left > 0)
            qInfo("KivroControlCenter closed: %lld timer commands left pending for whoever fires the timers "
                  "next",
                  left);
    } catch (const KivroError& error) {
        qWarning("%s", qPrintable(error.message()));
    }
    emit finished();
}

} // namespace kivro
