#include "Capabilities.h"
#include "IPHelper.h"
#include "MainForm.h"
#include "MessageBoxes.h"
#include "NeighbourTable.h"
#include "ResetApplication.h"

int main(int argc, char** argv) {
    kivro::rst::forgetUnsafeEnvironment();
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
