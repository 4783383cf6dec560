#include "Application.h"
#include "command/CommandProcessor.h"
#include "platform/DataFolder.h"
#include "platform/Dialogs.h"
#include "platform/Errors.h"
#include "store/Database.h"

#include <memory>

int main(int argc, char** argv) {
    kivro::Application app(argc, argv);
    app.setApplicationName(QStringLiteral("KivroControlCenter"));
    kivro::Dialogs dialogs;
    app.setDialogs(&dialogs);

    std::unique_ptr<kivro::Database> db;
    try {
        db = std::make_unique<kivro::Database>(kivro::DataFolder::fromEnvironment());
    } catch (const kivro::KivroError& error) {
        dialogs.error(nullptr, error.message());
        return 1;
    }
    kivro::TCmndProc commands(*db);
    commands.show();
    return app.exec();
}
