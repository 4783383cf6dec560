#pragma once

#include <QLocale>
#include <QString>

namespace kivro {

// The locale's own way of writing a time of day ("5:02:03 PM", "17:02:03", "17.02.03"), with seconds:
// its short format, which has none, gets them after the minutes with the locale's own separator.
QString TimeFormatWithSeconds(const QLocale& locale);

} // namespace kivro
