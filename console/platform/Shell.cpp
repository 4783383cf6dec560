#include "Shell.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QUrl>
#include <memory>

namespace kivro {

namespace {
// As much of the launcher's complaint as a message box shows.
constexpr qint64 MaxComplaint = 2000;

QString launcherFailure(int exitCode, const QString& said) {
    // xdg-open: 3 when it found no program for the address, 4 when the one it found failed.
    QString why =
        exitCode == 3
            ? QStringLiteral("no web browser was found.")
            : QStringLiteral("the web browser could not be started (xdg-open ended with status %1).")
                  .arg(exitCode);
    if (!said.trimmed().isEmpty())
        why += QStringLiteral("\n\n") + said.trimmed();
    return why;
}
} // namespace

// xdg-open is watched until it ends, which it does once the browser has the address (or at once when
// there is none). Its error output goes to a file rather than a pipe: the browser it starts inherits it,
// and would be killed by a broken pipe once the console has gone.
bool Shell::openUrl(const QUrl& url, const OpenFailed& failed) {
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (launcher.isEmpty())
        return QDesktopServices::openUrl(url);
    auto complaints = std::make_shared<QTemporaryFile>();
    if (!complaints->open())
        return QDesktopServices::openUrl(url);
    // Left to run when the console ends: it is the browser's parent until the browser is up.
    auto* process = new QProcess;
    process->setProgram(launcher);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(complaints->fileName());
    QObject::connect(
        process, &QProcess::finished, process,
        [process, complaints, failed](int exitCode, QProcess::ExitStatus status) {
            if ((status != QProcess::NormalExit || exitCode != 0) && failed) {
                complaints->seek(0);
                failed(launcherFailure(exitCode, QString::fromLocal8Bit(complaints->read(MaxComplaint))));
            }
            process->deleteLater();
        });
    process->start();
    if (!process->waitForStarted()) {
        delete process;
        return false;
    }
    return true;
}

bool Shell::startDetached(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

} // namespace kivro
