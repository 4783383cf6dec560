#include "PollSetting.h"

#include "platform/Errors.h"

#include <QSettings>

namespace kivro::PollSetting {

int Read(const QString& settingsPath) {
    QSettings settings(settingsPath, QSettings::IniFormat);
    bool ok = false;
    const int mode = settings.value(QStringLiteral("Poll/Mode")).toString().trimmed().toInt(&ok);
    return ok ? mode : Never;
}

void Write(const QString& settingsPath, int mode) {
    QSettings settings(settingsPath, QSettings::IniFormat);
    settings.setValue(QStringLiteral("Poll/Mode"), mode);
    settings.sync();
    // A malformed file read beforehand leaves FormatError behind; only a failed write counts here.
    if (settings.status() == QSettings::AccessError || !settings.isWritable())
        throw KivroError(QStringLiteral("Unable to write to %1").arg(settingsPath));
}

bool IsDue(int mode, const QDateTime& now) {
    const QTime time = now.time();
    if (time.second() != 0)
        return false;
    const int minute = time.minute();
    const int hour = time.hour();
    switch (mode) {
    case Every15:
        return minute % 15 == 0;
    case EveryHalf:
        return minute % 30 == 0;
    case Every1:
        return minute == 0;
    // The hour-based settings poll once, at the start of each named hour.
    case Every2:
        return minute == 0 && hour % 2 == 0;
    case Every4:
        return minute == 0 && hour % 4 == 0;
    case Every8:
        return minute == 0 && hour % 8 == 0;
    case Every12:
        return minute == 0 && hour % 12 == 0;
    case Every24:
        return minute == 0 && hour == 0;
    default:
        return false;
    }
}

} // namespace kivro::PollSetting
