#pragma once

#include "store/Database.h"

#include <memory>

namespace kivro {

class Dialogs;

// Opens the console's database at start. A key file that does not belong to the database is put to
// the operator (keep the passwords and stop, or go on with the key file there is); any other reason
// the store cannot be used is shown. Null when the console cannot go on; nothing was written then.
std::unique_ptr<Database> openDatabase(const DataFolder& folder, Dialogs& dialogs);

// After the start has claimed the data folder: where the console could not make its lock file there (a
// read-only folder), it cannot see a second console on the folder, and the operator is told so.
void warnWithoutLock(const DataFolder& folder, Dialogs& dialogs);

} // namespace kivro
