#include "Csv.h"

#include "InputRules.h"

#include <QIODevice>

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

constexpr qint64 ReadChunk = 64 * 1024;
const QChar Escape = QLatin1Char('\\');

QString sizeText(qint64 bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
    if (bytes >= 1024 && bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 bytes").arg(bytes);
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

QString JoinEscapedNames(const QStringList& names, QChar separator) {
    QStringList escaped;
    for (QString name : names) {
        name.replace(Escape, QString(2, Escape));
        name.replace(separator, QString(Escape) + separator);
        escaped << name;
    }
    return escaped.join(separator);
}

QStringList SplitEscapedNames(const QString& field, QChar separator) {
    QStringList names;
    QString name;
    for (qsizetype i = 0; i < field.size(); ++i) {
        const QChar c = field.at(i);
        if (c == Escape && i + 1 < field.size() &&
            (field.at(i + 1) == separator || field.at(i + 1) == Escape)) {
            name += field.at(++i);
        } else if (c == separator) {
            if (!name.isEmpty())
                names << name;
            name.clear();
        } else {
            name += c;
        }
    }
    if (!name.isEmpty())
        names << name;
    return names;
}

CsvReader::CsvReader(QIODevice& device, qsizetype maxRecordBytes, qint64 maxFileBytes)
    : m_device(device), m_maxRecordBytes(maxRecordBytes), m_maxFileBytes(maxFileBytes) {}

bool CsvReader::fill() {
    m_buffer.clear();
    m_position = 0;
    if (m_end)
        return false;
    // One byte beyond the limit tells a file of exactly the limit from a larger one.
    const qint64 room = qMin(ReadChunk, m_maxFileBytes + 1 - m_read);
    m_buffer.resize(room);
    const qint64 got = m_device.read(m_buffer.data(), room);
    if (got < 0) {
        m_fault = QStringLiteral("reading failed: %1").arg(m_device.errorString());
        m_recordLine = m_line;
        m_buffer.clear();
        return false;
    }
    m_buffer.resize(got);
    m_read += got;
    if (m_read > m_maxFileBytes) {
        m_fault =
            QStringLiteral("the file is larger than %1, far more than any fleet needs; nothing was read "
                           "beyond that")
                .arg(sizeText(m_maxFileBytes));
        m_recordLine = m_line;
        m_buffer.clear();
        return false;
    }
    if (got == 0) {
        m_end = true;
        return false;
    }
    return true;
}

bool CsvReader::next(QStringList& fields) {
    fields.clear();
    if (!m_fault.isEmpty())
        return false;
    QByteArray record;
    bool quoted = false;
    bool any = false;
    m_recordLine = m_line;
    for (;;) {
        if (m_position >= m_buffer.size() && !fill()) {
            if (!m_fault.isEmpty() || !any)
                return false;
            break; // the last line has no line end
        }
        const char c = m_buffer.at(m_position++);
        any = true;
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\n') {
            ++m_line;
            if (!quoted) {
                if (record.endsWith('\r'))
                    record.chop(1);
                break;
            }
        }
        if (record.size() >= m_maxRecordBytes) {
            m_fault = QStringLiteral("the line is longer than %1, far more than a line of this file needs")
                          .arg(sizeText(m_maxRecordBytes));
            return false;
        }
        record += c;
    }
    if (!SplitCsvLine(DecodeText(record), fields)) {
        m_fault = QStringLiteral("a quote is not closed");
        return false;
    }
    return true;
}

} // namespace kivro
