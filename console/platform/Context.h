#pragma once

#include "platform/Clock.h"
#include "platform/DataFolder.h"

namespace kivro {

class Database;
class Dialogs;
class Shell;

// What every window of the console is handed at creation: the database and the seams.
// The program fills it with the real ones; a test fills it with its own.
struct Context {
    Database& db;
    Dialogs& dialogs;
    Shell& shell;
    Clock clock;
    DataFolder folder;
};

} // namespace kivro
