#include "Csv.h"

namespace kivro {

namespace {

// Starts with apostrophes and then a character a spreadsheet reads as the start of a formula. Text
// that starts so gets one more apostrophe, which is why the guard can be taken off again unambiguously.
bool startsLikeFormula(const QString& text) {
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    qsizetype i = 0;
    while (i < text.size() && text.at(i) == QLatin1Char('\''))
        ++i;
    return i < text.size() && formulaStarts.contains(text.at(i));
}

} // namespace

QString CsvField(const QString& text) {
    QString field = text;
    if (startsLikeFormula(field))
        field.prepend(QLatin1Char('\''));
    if (field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"')) ||
        field.contains(QLatin1Char('\n')) || field.contains(QLatin1Char('\r'))) {
        field.replace(QLatin1String("\""), QLatin1String("\"\""));
        field = QLatin1Char('"') + field + QLatin1Char('"');
    }
    return field;
}

QString CsvLine(const QStringList& fields, const QString& lineEnd) {
    QString line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += QLatin1Char(',');
        line += CsvField(fields.at(i));
    }
    return line + lineEnd;
}

bool SplitCsvLine(const QString& line, QStringList& fields) {
    fields.clear();
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (quoted) {
            if (c == QLatin1Char('"') && i + 1 < line.size() && line.at(i + 1) == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            fields << field;
            field.clear();
        } else {
            field += c;
        }
    }
    fields << field;
    return !quoted;
}

QString UnguardedCsvField(const QString& field) {
    if (field.startsWith(QLatin1Char('\'')) && startsLikeFormula(field.mid(1)))
        return field.mid(1);
    return field;
}

} // namespace kivro
