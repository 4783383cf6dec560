#pragma once

#include "Main.h"
#include "platform/Context.h"

#include <memory>

namespace kivro {

class ChangeWatcher;
class RunnerLock;
class ScreenFit;

// The console as a whole: creates its windows in start-up order around one context and keeps them
// until the main window closes. The program builds it with the real seams, tests with their own.
class Console {
public:
    explicit Console(Context& ctx);
    ~Console();

    TKivroCCMain& main() { return *m_main; }
    ChangeWatcher& watcher() { return *m_watcher; }
    const ConsoleWindows& windows() const { return m_main->windows(); }

private:
    // Every window but the main one, as its children, in start-up order.
    ConsoleWindows makeWindows(Context& ctx, TKivroCCMain& owner);

    // Outlives the windows: the runner hands the timers on as it goes.
    std::unique_ptr<RunnerLock> m_runnerLock;
    std::unique_ptr<TKivroCCMain> m_main;
    Database* m_db = nullptr;
    std::unique_ptr<ChangeWatcher> m_watcher;
    std::unique_ptr<ScreenFit> m_screenFit;
};

} // namespace kivro
