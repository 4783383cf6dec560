#include "Shell.h"

#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

namespace kivro {

bool Shell::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

bool Shell::startDetached(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

} // namespace kivro
