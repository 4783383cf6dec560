#include "Application.h"
#include "Console.h"
#include "OpenDatabase.h"
#include "SingleInstance.h"
#include "Startup.h"
#include "platform/DataFolder.h"
#include "platform/Dialogs.h"
#include "platform/Errors.h"
#include "platform/PrivateFiles.h"
#include "platform/Shell.h"
#include "platform/StopSignals.h"

#include <QGuiApplication>
#include <QScreen>
#include <memory>

namespace {

const kivro::startup::ProgramText Program{"KivroControlCenter",
                                          R"(Usage: KivroControlCenter [--help] [--version]

The Kivro fleet console: keeps the inventory of Kivro power switches and their groups, switches them,
polls their state on a schedule and runs timed power tasks. Any other argument is ignored.

Environment:
  KIVRO_HOME        keep the database, the settings and the password key in this folder
                    (default: ~/.local/share/Kivro and ~/.config/Kivro)
  DISPLAY, WAYLAND_DISPLAY
                    the desktop to show the windows on; QT_QPA_PLATFORM=offscreen runs without one
)"};

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> exitCode = kivro::startup::answerBeforeQt(Program, argc, argv))
        return *exitCode;
    kivro::Application app(argc, argv);
    app.setApplicationName(QStringLiteral("KivroControlCenter"));
    app.setDesktopFileName(QStringLiteral("kivro-control-center"));
    kivro::Dialogs dialogs;
    kivro::Shell shell;
    app.setDialogs(&dialogs);

    const kivro::DataFolder folder = kivro::DataFolder::fromEnvironment();
    kivro::SingleInstance instance(folder);
    {
        // Its lock file is the user's alone, like every file of the data folder.
        const kivro::PrivateFiles::Scope privateFiles;
        if (!instance.claim())
            return instance.handOver();
    }
    std::unique_ptr<kivro::Database> db = kivro::openDatabase(folder, dialogs);
    if (!db)
        return 1;
    kivro::warnWithoutLock(folder, dialogs);
    kivro::Context ctx{*db, dialogs, shell, kivro::programClock(), folder};

    std::unique_ptr<kivro::Console> console;
    try {
        console = std::make_unique<kivro::Console>(ctx);
    } catch (const kivro::KivroError& error) {
        dialogs.error(nullptr, error.message());
        return 1;
    }
    kivro::TKivroCCMain& window = console->main();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window.move(screen->availableGeometry().center() - window.rect().center());
    // Notices and tool windows may still be open: closing the main window ends the program all the same,
    // once the exchange under way has ended. Not quit(): it would close every window again and let the main
    // window's question hold a stop that was never the operator's (SIGTERM at logout would wait for a
    // person).
    QObject::connect(console.get(), &kivro::Console::finished, &app, [] { QCoreApplication::exit(0); });
    // Told to stop (the session ends, kill): it ends as if closed, without asking, and its socket goes.
    kivro::StopSignals stop;
    QObject::connect(&stop, &kivro::StopSignals::stopRequested, console.get(), &kivro::Console::stop);
    window.show();
    instance.setWindow(&window);
    const int result = app.exec();
    console.reset();
    return result;
}
