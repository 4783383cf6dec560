#include "TestSupport.h"

#include <QDir>
#include <QUrl>

namespace kivro::test {

TempHome::TempHome() {
    m_dir.setAutoRemove(true);
    qputenv("KIVRO_HOME", m_dir.path().toLocal8Bit());
}

QString builtProgram(const QString& relativePath) {
    return QDir(qEnvironmentVariable("KIVRO_BIN_DIR")).filePath(relativePath);
}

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
