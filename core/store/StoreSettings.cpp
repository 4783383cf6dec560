#include "StoreSettings.h"

#include "platform/DataFolder.h"
#include "platform/Errors.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

namespace kivro {

QString StoreSettings::serverName() const {
    return QStringLiteral("the PostgreSQL service %1").arg(service);
}

void CheckSettingsFile(const QString& settingsPath) {
    const QFileInfo file(settingsPath);
    if (!file.exists())
        return;
    if (!file.isFile())
        throw KivroError(
            QStringLiteral("The settings file %1 is not a regular file; nothing was read from it. "
                           "Put the settings file it should be in its place (the README lists its keys).")
                .arg(settingsPath));
    if (file.size() > MaxSettingsFileBytes)
        throw KivroError(
            QStringLiteral("The settings file %1 holds %2 bytes, more than the %3 KiB a settings "
                           "file can need; nothing was read from it. Put the settings file it should "
                           "be in its place (the README lists its keys).")
                .arg(settingsPath)
                .arg(file.size())
                .arg(MaxSettingsFileBytes / 1024));
}

StoreSettings StoreSettings::read(const QString& settingsPath) {
    CheckSettingsFile(settingsPath);
    StoreSettings settings;
    const QSettings file(settingsPath, QSettings::IniFormat);
    const QString driver = file.value(QStringLiteral("Store/Driver")).toString().trimmed();
    if (driver.isEmpty() || driver.compare(QLatin1String("sqlite"), Qt::CaseInsensitive) == 0)
        return settings;
    if (driver.compare(QLatin1String("postgresql"), Qt::CaseInsensitive) != 0 &&
        driver.compare(QLatin1String("postgres"), Qt::CaseInsensitive) != 0)
        throw KivroError(
            QStringLiteral("The settings file %1 names the store driver \"%2\"; it must be sqlite "
                           "or postgresql.")
                .arg(settingsPath, driver));
    settings.driver = Driver::PostgreSQL;
    settings.service = file.value(QStringLiteral("Store/Service")).toString().trimmed();
    // A service name goes into libpq's connection string: nothing but a plain name is let through.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    if (!plain.match(settings.service).hasMatch())
        throw KivroError(
            QStringLiteral("The settings file %1 names the store driver postgresql but no service "
                           "(Service= in section [Store]: a name of the service file "
                           "~/.pg_service.conf or PGSERVICEFILE).")
                .arg(settingsPath));
    return settings;
}

StoreSettings StoreSettings::read(const DataFolder& folder) {
    return read(folder.settingsPath());
}

void StoreSettings::write(const QString& settingsPath, const StoreSettings& settings) {
    QSettings file(settingsPath, QSettings::IniFormat);
    file.setValue(QStringLiteral("Store/Driver"),
                  settings.onServer() ? QStringLiteral("postgresql") : QStringLiteral("sqlite"));
    if (settings.onServer())
        file.setValue(QStringLiteral("Store/Service"), settings.service);
    else
        file.remove(QStringLiteral("Store/Service"));
    file.sync();
}

} // namespace kivro
