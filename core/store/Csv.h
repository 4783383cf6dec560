#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QIODevice;

namespace kivro {

// The one CSV writer of the programs (kivroctl export and the History window's export) and its reader
// (kivroctl import): RFC 4180 quoting, and a guard against spreadsheet formulas.

// One field: quoted when it holds a comma, quote or line break. A field that starts like a formula (=, +,
// -, @, a tab or a carriage return, after any apostrophes) gets a leading apostrophe, so that a
// spreadsheet shows a stored name or reply instead of running it.
QString CsvField(const QString& text);
// The fields as one line, ended by lineEnd.
QString CsvLine(const QStringList& fields, const QString& lineEnd);

// One line cut into fields ("" quoting, as spreadsheets write it). False when a quote is left open.
bool SplitCsvLine(const QString& line, QStringList& fields);
// A field as written before its formula guard: the apostrophe CsvField added comes off again.
QString UnguardedCsvField(const QString& field);

// Names joined into one field with `separator` between them; a separator or backslash inside a name is
// written with a backslash before it. SplitEscapedNames reads it back; a backslash before any other
// character stays as it stands, as files written before the escape hold it.
QString JoinEscapedNames(const QStringList& names, QChar separator);
QStringList SplitEscapedNames(const QString& field, QChar separator);

// Reads a file one record at a time in bounded memory: a record ends at a line end outside quotes (LF or
// CR LF), and one longer than maxRecordBytes, or more than maxFileBytes read in all, ends the reading with
// a fault that names the line and the limit. Made for files from outside: an endless line (/dev/zero)
// costs at most maxRecordBytes.
class CsvReader {
public:
    CsvReader(QIODevice& device, qsizetype maxRecordBytes, qint64 maxFileBytes);

    // The next record's fields, decoded as DecodeText does. False at the end of the file or at a fault
    // (then fault() says which).
    bool next(QStringList& fields);
    // The line the last record began on (1 for the first).
    int line() const { return m_recordLine; }
    // Why reading stopped early, or an empty text.
    const QString& fault() const { return m_fault; }

private:
    bool fill();

    QIODevice& m_device;
    const qsizetype m_maxRecordBytes;
    const qint64 m_maxFileBytes;
    QByteArray m_buffer;
    qsizetype m_position = 0;
    qint64 m_read = 0;
    bool m_end = false;
    int m_line = 1;
    int m_recordLine = 0;
    QString m_fault;
};

} // namespace kivro
