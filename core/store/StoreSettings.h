#pragma once

#include <QString>
#include <QtGlobal>

namespace kivro {

class DataFolder;

// Which back end holds the fleet: section [Store] of the settings file in the data folder.
//   Driver=sqlite       the data folder's own file (the default, also for a missing or unknown section)
//   Driver=postgresql   one PostgreSQL database, reached through the libpq service Service=NAME
// The credentials stay in the service file (~/.pg_service.conf or PGSERVICEFILE) and ~/.pgpass; nothing
// secret is ever written into our files.
// The settings file holds a few short keys; every program reads it whole, several times (at start and
// every minute). One larger than this, or one that is no regular file (a FIFO would block every reader), is
// refused when the store is opened, which every program does before its other readers: a 2 GiB file
// cost 4 GiB of memory per read.
constexpr qint64 MaxSettingsFileBytes = 64 * 1024;
// Throws KivroError naming the file and the limit; a missing file is fine (the defaults hold).
void CheckSettingsFile(const QString& settingsPath);

struct StoreSettings {
    enum class Driver { SQLite, PostgreSQL };
    Driver driver = Driver::SQLite;
    QString service;

    bool onServer() const { return driver == Driver::PostgreSQL; }
    // What messages call the store: "the PostgreSQL service NAME".
    QString serverName() const;

    // Throws KivroError for a driver it does not know, or a server without a service name: a typing
    // slip must not quietly open an empty SQLite file beside the team's fleet.
    static StoreSettings read(const QString& settingsPath);
    static StoreSettings read(const DataFolder& folder);
    // Writes the section, keeping the rest of the file.
    static void write(const QString& settingsPath, const StoreSettings& settings);
};

} // namespace kivro
