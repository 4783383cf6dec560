#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

namespace kivro::test {

// The source line in <file> of the folder the test names that holds the KIVRO_ASSERT written with the
// literal, found in the source itself so the tests follow the code when lines move. The whole check must
// stand on that one line (compilers differ in which line of a split macro call they report).
// -1 when there is not exactly one such line.
inline int assertionLine(const QString& file, const QString& literal) {
    QFile source(QStringLiteral(KIVRO_ASSERTION_SOURCE_DIR "/") + file);
    if (!source.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    const QStringList lines = QString::fromUtf8(source.readAll()).split(QLatin1Char('\n'));
    int found = -1;
    int matches = 0;
    for (int i = 0; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        if (line.contains(QLatin1String("KIVRO_ASSERT(")) && line.contains(literal) &&
            line.trimmed().endsWith(';')) {
            found = i + 1;
            ++matches;
        }
    }
    return matches == 1 ? found : -1;
}

} // namespace kivro::test
