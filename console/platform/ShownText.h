#pragma once

#include <QString>
#include <Qt>

class QFontMetrics;
class QLabel;
class QMessageBox;

namespace kivro {

// Names, addresses and groups come from the store and may hold anything. Wherever they are shown they
// appear exactly as stored: never read as rich text, an `&` never taken for a keyboard mnemonic.
namespace ShownText {

// A label that shows its text as written.
void setLabel(QLabel* label, const QString& text);
// A message box whose text is shown as written.
void setMessage(QMessageBox& box, const QString& text);
// For tab captions, menu items and buttons, which read `&` as a mnemonic.
QString forMnemonics(const QString& text);
// For window captions, which read "[*]" as the place of the modified mark.
QString forTitle(const QString& text);
// For tooltips, which guess rich text.
QString forToolTip(const QString& text);
// The text on one line (line breaks become blanks), for a table cell; text far longer than any screen
// shows is cut.
QString oneLine(const QString& text);
// The text on one line (line breaks become blanks), cut to fit width pixels with an ellipsis where the
// mode puts it. Text far longer than any screen is shortened first, so that measuring it stays cheap.
QString elided(const QString& text, const QFontMetrics& metrics, int width, Qt::TextElideMode mode);

// The user's short date format with the full year, so that no century is ever guessed.
QString dateFormat();

} // namespace ShownText

} // namespace kivro
