#include "Console.h"

#include "About.h"
#include "command/CommandProcessor.h"
#include "command/ConnectFailed.h"

namespace kivro {

Console::Console(Context& ctx) {
    // The main window first: its FormCreate resets the statuses and builds the list.
    m_main = std::make_unique<TKivroCCMain>(ctx);
    m_main->FormCreate();

    // Then the others, hidden, in this order; the command window exists before any timer can tick.
    m_windows.cmndProc = new TCmndProc(ctx.db, m_main.get());
    m_windows.conFail = new TConFail(m_main.get());
    m_windows.aboutBox = new TAboutBox(m_main.get());
    m_main->setWindows(m_windows);

    QObject::connect(m_windows.cmndProc, &TCmndProc::redrawRequested, m_main.get(),
                     &TKivroCCMain::repaintList);
}

Console::~Console() = default;

} // namespace kivro
