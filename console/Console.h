#pragma once

#include "Main.h"
#include "platform/Context.h"

#include <QObject>
#include <memory>

namespace kivro {

class RunnerLock;

// The console as a whole: creates its windows in start-up order around one context and keeps them
// until the main window closes. The program builds it with the real seams, tests with their own.
class Console : public QObject {
    Q_OBJECT
public:
    explicit Console(Context& ctx);
    ~Console() override;

    TKivroCCMain& main() { return *m_main; }
    const ConsoleWindows& windows() const { return m_main->windows(); }

signals:
    // The main window was closed and the exchange under way then (if any) has ended: the program may end.
    // The timers' commands not sent yet stay pending for whoever fires the timers next.
    void finished();

private:
    // Every window but the main one, as its children, in start-up order.
    ConsoleWindows makeWindows(Context& ctx, TKivroCCMain& owner);
    void stop();
    void stopped();

    // Outlives the windows: the runner hands the timers on as it goes.
    std::unique_ptr<RunnerLock> m_runnerLock;
    std::unique_ptr<TKivroCCMain> m_main;
    Database* m_db = nullptr;
    bool m_stopping = false;
};

} // namespace kivro
