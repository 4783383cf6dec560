#include "Console.h"

#include "About.h"
#include "HistoryWindow.h"
#include "command/CommandProcessor.h"
#include "command/ConnectFailed.h"
#include "editors/GroupProperties.h"
#include "editors/ItemProperties.h"
#include "scheduler/RunnerLock.h"
#include "scheduler/SetTimer.h"
#include "scheduler/Timer.h"
#include "scheduler/viewtimer.h"
#include "store/Database.h"

#include <QGuiApplication>

namespace kivro {

Console::Console(Context& ctx)
    : m_runnerLock(std::make_unique<RunnerLock>(ctx.folder, RunnerLock::Role::Console)) {
    // The program ends when the main window closes, and only then: a notice or a message box closed
    // while the main window sits hidden in the tray is not the last window of a finished program.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    // The main window first: its FormCreate resets the statuses and builds the list.
    m_main = std::make_unique<TKivroCCMain>(ctx);
    m_main->FormCreate();

    // Then the others, hidden, in this order: the runner's creation uses the Set Timer dialog, and the
    // command window exists before any timer can tick.
    QWidget* owner = m_main.get();
    m_windows.itemProp = new TItemPropFRM(ctx, owner);
    m_windows.groupProp = new TGroupPropFRM(ctx, *m_main, owner);
    m_windows.setTimer = new TSetTimerFRM(ctx, owner);
    m_windows.viewTimer = new TViewTimerFrm(ctx, *m_windows.setTimer, owner);
    m_windows.cmndProc = new TCmndProc(ctx.db, owner);
    m_windows.conFail = new TConFail(owner);
    // One process per data folder fires the timers: this console, unless a service does.
    m_windows.timerFrm = new TTimerFrm(ctx, *m_windows.cmndProc, owner, m_runnerLock.get());
    m_windows.aboutBox = new TAboutBox(owner);
    m_windows.history = new HistoryWindow(ctx, owner);
    m_main->setWindows(m_windows);

    QObject::connect(m_windows.cmndProc, &TCmndProc::redrawRequested, m_main.get(),
                     &TKivroCCMain::repaintList);
    // New, Edit and Delete in the timer list: the clock icon follows the Timer flag, and the runner
    // recomputes the due days so that a changed timer fires on its new day, and a deleted one never.
    QObject::connect(m_windows.viewTimer, &TViewTimerFrm::mainListChanged, m_main.get(),
                     &TKivroCCMain::rebuild);
    QObject::connect(m_windows.viewTimer, &TViewTimerFrm::timersChanged, m_windows.timerFrm,
                     &TTimerFrm::RefreshTimers);
    // A new row must not take the Index of a deleted one whose command is still waiting.
    ctx.db.setKeysInUse([commands = m_windows.cmndProc] {
        QList<quint16> keys;
        for (const TCommandEntry& entry : commands->commandQueue())
            keys.append(entry.Index);
        return keys;
    });
    m_db = &ctx.db;
}

Console::~Console() {
    m_db->setKeysInUse({});
}

} // namespace kivro
