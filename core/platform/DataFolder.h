#pragma once

#include <QString>

namespace kivro {

// Where the database, the settings file and the key file live.
// KIVRO_HOME, when set, puts all three into that one folder.
class DataFolder {
public:
    static DataFolder fromEnvironment();
    static DataFolder single(const QString& dir);

    QString databasePath() const;
    QString settingsPath() const;
    QString keyPath() const;
    // Another file of the data folder (locks, the runner's hand-over minute).
    QString filePath(const QString& name) const;

    // Creates the folders that hold the three files (private to the user).
    void ensureExists() const;

private:
    QString m_dataDir;
    QString m_configDir;
};

} // namespace kivro
