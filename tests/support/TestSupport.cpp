#include "TestSupport.h"

#include <QTextDocument>
#include <QUrl>

namespace kivro::test {

QString shownText(const QString& text, Qt::TextFormat format) {
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

QString shownCaption(const QString& caption) {
    QString shown;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption.at(i) == u'&') {
            if (i + 1 < caption.size() && caption.at(i + 1) == u'&')
                shown += u'&';
            ++i;
            if (i < caption.size() && caption.at(i) != u'&')
                shown += caption.at(i);
            continue;
        }
        shown += caption.at(i);
    }
    return shown;
}

#ifdef KIVRO_HAVE_CONSOLE
void RecordingDialogs::message(QWidget*, const QString& title, const QString& text, Icon icon) {
    shown.append({title, text, icon});
}

bool RecordingDialogs::ask(QWidget*, const QString& title, const QString& text) {
    asked.append({title, text, Icon::Question});
    return nextAnswer;
}

QString RecordingDialogs::saveFileName(QWidget*, const QString& title, const QString&, const QString&) {
    fileTitles.append(title);
    return nextFileName;
}

bool RecordingShell::openUrl(const QUrl& url, const OpenFailed&) {
    if (canStart)
        started.append(url.toString());
    return canStart;
}

bool RecordingShell::startDetached(const QString& program, const QStringList& arguments) {
    if (canStart)
        started.append((QStringList{program} + arguments).join(' '));
    return canStart;
}
#endif

} // namespace kivro::test
