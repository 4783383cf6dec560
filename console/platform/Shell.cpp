#include "Shell.h"

#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

namespace kivro {

void Shell::openUrl(const QUrl& url) {
    QDesktopServices::openUrl(url);
}

void Shell::startDetached(const QString& program, const QStringList& arguments) {
    QProcess::startDetached(program, arguments);
}

} // namespace kivro
