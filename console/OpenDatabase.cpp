#include "OpenDatabase.h"

#include "platform/Dialogs.h"

namespace kivro {

namespace {

const QString KeyTitle = QStringLiteral("Password key");

std::unique_ptr<Database> tryOpen(const DataFolder& folder, Database::KeyChoice choice, Dialogs& dialogs) {
    try {
        return std::make_unique<Database>(folder, choice);
    } catch (const KeyFileProblem& problem) {
        if (choice == Database::KeyChoice::NewKey || !dialogs.ask(nullptr, KeyTitle, problem.message()))
            return {};
        return tryOpen(folder, Database::KeyChoice::NewKey, dialogs);
    } catch (const KivroError& error) {
        // Without its database the console has nothing to show or switch.
        dialogs.error(nullptr, error.message());
        return {};
    }
}

} // namespace

std::unique_ptr<Database> openDatabase(const DataFolder& folder, Dialogs& dialogs) {
    std::unique_ptr<Database> db = tryOpen(folder, Database::KeyChoice::KeepKey, dialogs);
    if (db && db->vault().exposed())
        dialogs.message(nullptr, KeyTitle,
                        QStringLiteral("The key file\n%1\ncould be read by other users of this computer. "
                                       "Only you can read it now. Anyone who copied it meanwhile can read "
                                       "the device passwords: change them if that may have happened.")
                            .arg(db->vault().keyPath()),
                        Dialogs::Icon::Warning);
    return db;
}

} // namespace kivro
