#pragma once

#include <QString>

namespace kivro {

class DataFolder;

// Which back end holds the fleet: section [Store] of the settings file in the data folder.
//   Driver=sqlite       the data folder's own file (the default, also for a missing or unknown section)
//   Driver=postgresql   one PostgreSQL database, reached through the libpq service Service=NAME
// The credentials stay in the service file (~/.pg_service.conf or PGSERVICEFILE) and ~/.pgpass; nothing
// secret is ever written into our files.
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
