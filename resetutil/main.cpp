#include "Capabilities.h"
#include "IPHelper.h"
#include "MainForm.h"
#include "MessageBoxes.h"
#include "NeighbourTable.h"
#include "ResetApplication.h"
#include "Startup.h"

namespace {

const kivro::startup::ProgramText Program{"KivroRst", R"(Usage: KivroRst [--help] [--version]

The Kivro reset utility: gives a Kivro device an IPv4 address by its MAC address, and sends a device the
factory-reset datagram. Any other argument is ignored.

Set IP Address needs CAP_NET_ADMIN, and CAP_NET_RAW for its echo requests: run it as root, or give the
program both capabilities once (see the README). Set Factory Defaults needs no privileges.

Environment:
  DISPLAY, WAYLAND_DISPLAY
                    the desktop to show the window on; QT_QPA_PLATFORM=offscreen runs without one
)"};

} // namespace

int main(int argc, char** argv) {
    kivro::rst::forgetUnsafeEnvironment();
    if (const std::optional<int> exitCode = kivro::startup::answerBeforeQt(Program, argc, argv))
        return *exitCode;
    kivro::rst::ResetApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("KivroRst"));
    app.setDesktopFileName(QStringLiteral("kivro-reset-utility"));

    kivro::rst::MessageBoxes boxes;
    app.setMessageBoxes(&boxes);
    kivro::rst::IpNeighbourTable neighbours;
    kivro::rst::IcmpEcho echo;
    kivro::rst::TForm1 form({&boxes, &neighbours, &echo});
    form.show();
    return app.exec();
}
