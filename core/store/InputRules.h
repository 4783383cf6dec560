#pragma once

#include <QByteArray>
#include <QString>

namespace kivro {

// One rule for names and one for passwords, for the dialogs, kivroctl and its import alike. Each refusal
// names the field and the reason; the empty cases keep the dialogs' own texts.

constexpr int MaxNameLength = 32;     // both dialogs limit their name edits to this
constexpr int MaxPasswordLength = 10; // the device dialog's password edit

enum class NameRole { Device, Group };

// The first fault of a name, or an empty text. Refused: nothing or only blanks, bytes that were not
// valid UTF-8 (see DecodeText), control characters (NUL, CR, LF, ESC and the others, line and paragraph
// separators, the marks that reorder text on a terminal), characters that do not show (zero width space,
// direction marks, byte order mark and the other default ignorable code points: a name holding one looks
// like another), a blank at either end, more than MaxNameLength characters.
QString NameFault(const QString& name, NameRole field);

// The first fault of a password that is not empty, or an empty text. The request carries it as bytes
// between two ESC and ends with CR: a control character would break that framing, and only Latin-1
// characters have one byte each. At most MaxPasswordLength characters.
QString PasswordFault(const QString& password);

// Names the programs compare as the same: letter case and blanks at either end do not count.
QString FoldedName(const QString& name);

// UTF-8 as text. A byte that is not part of valid UTF-8 is kept as an unpaired surrogate (U+DC80 to
// U+DCFF), never silently replaced, so that the rules above refuse it by name.
QString DecodeText(const QByteArray& bytes);

// Text for a terminal or a log line, as stored but safe: control characters, the reordering marks and
// bytes that were not valid UTF-8 are written as \xHH or \uHHHH.
QString PlainText(const QString& text);

} // namespace kivro
