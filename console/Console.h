#pragma once

#include "Main.h"
#include "platform/Context.h"

#include <QObject>
#include <memory>

namespace kivro {

class ChangeWatcher;
class RunnerLock;
class ScreenFit;

// The console as a whole: creates its windows in start-up order around one context and keeps them
// until the main window closes. The program builds it with the real seams, tests with their own.
class Console : public QObject {
    Q_OBJECT
public:
    explicit Console(Context& ctx);
    ~Console() override;

    TKivroCCMain& main() { return *m_main; }
    ChangeWatcher& watcher() { return *m_watcher; }
    const ConsoleWindows& windows() const { return m_main->windows(); }

    // Stops as closing the main window does, without its question: the exchange under way ends, the
    // rest stays pending, then finished().
    void stop();

signals:
    // The main window was closed and the exchange under way then (if any) has ended: the program may end.
    // The timers' commands not sent yet stay pending for whoever fires the timers next.
    void finished();

private:
    // Every window but the main one, as its children, in start-up order.
    ConsoleWindows makeWindows(Context& ctx, TKivroCCMain& owner);
    void stopped();

    // Outlives the windows: the runner hands the timers on as it goes.
    std::unique_ptr<RunnerLock> m_runnerLock;
    std::unique_ptr<TKivroCCMain> m_main;
    Database* m_db = nullptr;
    bool m_stopping = false;
    std::unique_ptr<ChangeWatcher> m_watcher;
    std::unique_ptr<ScreenFit> m_screenFit;
};

} // namespace kivro
