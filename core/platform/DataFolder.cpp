#include "DataFolder.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace kivro {

DataFolder DataFolder::fromEnvironment() {
    const QString home = qEnvironmentVariable("KIVRO_HOME");
    if (!home.isEmpty())
        return single(home);
    DataFolder folder;
    folder.m_dataDir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Kivro";
    folder.m_configDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Kivro";
    return folder;
}

DataFolder DataFolder::single(const QString& dir) {
    DataFolder folder;
    folder.m_dataDir = QDir::cleanPath(QDir(dir).absolutePath());
    folder.m_configDir = folder.m_dataDir;
    return folder;
}

QString DataFolder::databasePath() const {
    return m_dataDir + "/KivroCC.sqlite";
}
QString DataFolder::settingsPath() const {
    return m_configDir + "/KivroCC";
}
QString DataFolder::keyPath() const {
    return m_configDir + "/KivroCC.key";
}

QString DataFolder::filePath(const QString& name) const {
    return m_dataDir + QLatin1Char('/') + name;
}

void DataFolder::ensureExists() const {
    for (const QString& dir : {m_dataDir, m_configDir}) {
        if (QDir(dir).exists())
            continue;
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

} // namespace kivro
