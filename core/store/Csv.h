#pragma once

#include <QString>
#include <QStringList>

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

} // namespace kivro
