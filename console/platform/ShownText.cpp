#include "ShownText.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>

namespace kivro::ShownText {

namespace {
// More characters than any screen shows in one line; the rest cannot be seen anyway.
constexpr qsizetype MeasuredPart = 1000;
} // namespace

void setLabel(QLabel* label, const QString& text) {
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

void setMessage(QMessageBox& box, const QString& text) {
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
}

QString forMnemonics(const QString& text) {
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString forTitle(const QString& text) {
    QString escaped = text;
    return escaped.replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
}

QString forToolTip(const QString& text) {
    // Escaped into rich text of our own: the toolkit then has nothing left to guess.
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

namespace {
QString withoutLineBreaks(const QString& stored) {
    QString text = stored;
    for (QChar& ch : text) {
        if (ch == u'\n' || ch == u'\r' || ch == QChar::LineSeparator || ch == QChar::ParagraphSeparator)
            ch = u' ';
    }
    return text;
}
} // namespace

QString oneLine(const QString& text) {
    if (text.size() > 2 * MeasuredPart)
        return withoutLineBreaks(text.left(2 * MeasuredPart)) + QChar(0x2026);
    return withoutLineBreaks(text);
}

QString elided(const QString& stored, const QFontMetrics& metrics, int width, Qt::TextElideMode mode) {
    const QString text = withoutLineBreaks(stored);
    QString measured = text;
    if (text.size() > 2 * MeasuredPart) {
        const QString ellipsis(QChar(0x2026));
        switch (mode) {
        case Qt::ElideLeft:
            measured = ellipsis + text.right(2 * MeasuredPart);
            break;
        case Qt::ElideMiddle:
            measured = text.left(MeasuredPart) + ellipsis + text.right(MeasuredPart);
            break;
        default:
            measured = text.left(2 * MeasuredPart) + ellipsis;
            break;
        }
    }
    return metrics.elidedText(measured, mode, width);
}

QString dateFormat() {
    QString format = QLocale().dateFormat(QLocale::ShortFormat);
    if (!format.contains(QLatin1String("yyyy")))
        format.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    return format;
}

} // namespace kivro::ShownText
