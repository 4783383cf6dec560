#include "DataFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// Every folder made on the way is the user's alone: mkpath would give the parents whatever the umask
// leaves (0777 under umask 000), and a folder others may write lets them swap the data folder under us.
static void makePrivatePath(const QString& dir) {
    QStringList missing;
    for (QString at = QDir::cleanPath(dir); !at.isEmpty() && !QFileInfo::exists(at);) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).path();
        if (parent == at)
            break;
        at = parent;
    }
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    for (const QString& path : std::as_const(missing)) {
        if (!QDir().mkdir(path, ownerOnly) && !QFileInfo(path).isDir())
            return;
        QFile::setPermissions(path, ownerOnly);
    }
}

void DataFolder::ensureExists() const {
    for (const QString& dir : {m_dataDir, m_configDir})
        makePrivatePath(dir);
}

} // namespace kivro
