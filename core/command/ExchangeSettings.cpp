#include "ExchangeSettings.h"

#include "platform/Errors.h"

#include <QSettings>

namespace kivro::ExchangeSettings {

namespace {
const QString ParallelKey = QStringLiteral("Exchanges/Parallel");
const QString SpacingKey = QStringLiteral("Exchanges/PowerOnSpacingMs");

int readNumber(const QString& settingsPath, const QString& key, int minimum, int maximum, int fallback) {
    QSettings settings(settingsPath, QSettings::IniFormat);
    bool ok = false;
    const int value = settings.value(key).toString().trimmed().toInt(&ok);
    return ok && value >= minimum && value <= maximum ? value : fallback;
}

void writeNumber(const QString& settingsPath, const QString& key, int value) {
    QSettings settings(settingsPath, QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
    if (settings.status() != QSettings::NoError)
        throw KivroError(QStringLiteral("Unable to write to %1").arg(settingsPath));
}
} // namespace

int ReadParallel(const QString& settingsPath) {
    return readNumber(settingsPath, ParallelKey, 1, MaxParallel, DefaultParallel);
}

int ReadPowerOnSpacingMs(const QString& settingsPath) {
    return readNumber(settingsPath, SpacingKey, 0, MaxPowerOnSpacingMs, DefaultPowerOnSpacingMs);
}

void WriteParallel(const QString& settingsPath, int lanes) {
    writeNumber(settingsPath, ParallelKey, qBound(1, lanes, MaxParallel));
}

void WritePowerOnSpacingMs(const QString& settingsPath, int ms) {
    writeNumber(settingsPath, SpacingKey, qBound(0, ms, MaxPowerOnSpacingMs));
}

} // namespace kivro::ExchangeSettings
