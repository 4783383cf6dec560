#include "TimeFormat.h"

#include <QRegularExpression>

namespace kivro {

QString TimeFormatWithSeconds(const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::ShortFormat);
    if (format.contains(QLatin1Char('s')))
        return format;
    // The hour, whatever stands between it and the minutes, then the minutes.
    static const QRegularExpression hourMinutes(QStringLiteral("([hH]{1,2})([^hHmsaApPt]*)(mm?)"));
    const QRegularExpressionMatch match = hourMinutes.match(format);
    if (!match.hasMatch())
        return QStringLiteral("HH:mm:ss");
    const QString separator = match.captured(2).isEmpty() ? QStringLiteral(":") : match.captured(2);
    format.insert(match.capturedEnd(3), separator + QStringLiteral("ss"));
    return format;
}

} // namespace kivro
