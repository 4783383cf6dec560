#include "TestSupport.h"

#include <QUrl>

namespace kivro::test {

#ifdef KIVRO_HAVE_CONSOLE
void RecordingDialogs::message(QWidget*, const QString& title, const QString& text, Icon icon) {
    shown.append({title, text, icon});
}

bool RecordingDialogs::ask(QWidget*, const QString& title, const QString& text) {
    asked.append({title, text, Icon::Question});
    return nextAnswer;
}

void RecordingShell::openUrl(const QUrl& url) {
    started.append(url.toString());
}

void RecordingShell::startDetached(const QString& program, const QStringList& arguments) {
    started.append((QStringList{program} + arguments).join(' '));
}
#endif

} // namespace kivro::test
