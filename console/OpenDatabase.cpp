#include "OpenDatabase.h"

#include "SingleInstance.h"
#include "platform/Dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>

namespace kivro {

namespace {

const QString KeyTitle = QStringLiteral("Password key");

std::unique_ptr<Database> tryOpen(const DataFolder& folder, Database::KeyChoice choice, Dialogs& dialogs) {
    try {
        return std::make_unique<Database>(folder, choice);
    } catch (const KeyFileProblem& problem) {
        // A team's key is not the operator's to replace: the console says where it comes from and stops.
        if (problem.shared()) {
            dialogs.message(nullptr, KeyTitle, problem.message(), Dialogs::Icon::Error);
            return {};
        }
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

void warnWithoutLock(const DataFolder& folder, Dialogs& dialogs) {
    const QString place = QFileInfo(folder.databasePath()).absolutePath();
    const QString canonical = QFileInfo(place).canonicalFilePath();
    const QString dir = canonical.isEmpty() ? place : canonical;
    // The start's own lock, if it has one, is held by this very process: a second try fails on it.
    QLockFile probe(SingleInstance::lockPath(folder));
    probe.setStaleLockTime(0);
    if (probe.tryLock(0))
        probe.unlock();
    else if (probe.error() == QLockFile::LockFailedError)
        return;
    dialogs.message(
        nullptr, QStringLiteral("Lock file"),
        QStringLiteral("The console could not make its lock file in the data folder\n%1\n(is the "
                       "folder read-only?). It cannot tell whether another console works on this "
                       "folder: keep to one, or both will switch the devices and fire the timers.")
            .arg(QDir::toNativeSeparators(dir)),
        Dialogs::Icon::Warning);
}

} // namespace kivro
