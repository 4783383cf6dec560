// Figures for `kivroctl import` run as the real program: files of 1,000 to 60,000 devices, each in one
// of 200 groups, into an empty store (every line checked, then all written in one transaction), and a
// file of 100,000 lines, more than the store can number (65,535 devices and groups): it is refused while
// it is read, at line 65,537, before the store is opened. The time per line shows whether the work grows
// with the file alone.
#include "platform/DataFolder.h"
#include "store/Database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>

using namespace kivro;

namespace {

QString writeFile(const QTemporaryDir& dir, int lines) {
    const QString path = dir.filePath(QStringLiteral("fleet-%1.csv").arg(lines));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    QByteArray text = "name,address,port,groups,password\n";
    for (int i = 0; i < lines; ++i)
        text += QStringLiteral("rack %1,10.%2.%3.%4,80,row %5,pw%6\n")
                    .arg(i)
                    .arg(i >> 16 & 255)
                    .arg(i >> 8 & 255)
                    .arg(i & 255)
                    .arg(i % 200)
                    .arg(i % 1000)
                    .toUtf8();
    file.write(text);
    return path;
}

struct Run {
    double seconds = 0;
    int exitCode = -1;
    QString said;
};

Run import(const QString& home, const QString& file) {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KIVRO_HOME"), home);
    program.setProcessEnvironment(environment);
    QElapsedTimer clock;
    clock.start();
    program.start(QStringLiteral(KIVROCTL_PROGRAM), {QStringLiteral("import"), file});
    program.waitForFinished(-1);
    Run run;
    run.seconds = clock.nsecsElapsed() / 1e9;
    run.exitCode = program.exitCode();
    run.said = QString::fromUtf8(program.readAllStandardOutput() + program.readAllStandardError()).trimmed();
    return run;
}

int rows(const QString& home) {
    Database db(DataFolder::single(home));
    QSqlQuery query(db.connection());
    query.exec(QStringLiteral("SELECT count(*) FROM \"Master\""));
    return query.next() ? query.value(0).toInt() : -1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir files;
    std::printf("%-9s %9s %12s %8s  %s\n", "lines", "seconds", "us per line", "rows", "kivroctl said");
    for (int lines : {1000, 10000, 30000, 60000, 100000}) {
        QTemporaryDir home;
        { const Database made(DataFolder::single(home.path())); } // kivroctl makes none on its own
        const QString file = writeFile(files, lines);
        const Run run = import(home.path(), file);
        std::printf("%-9d %9.2f %12.1f %8d  %s\n", lines, run.seconds, run.seconds * 1e6 / lines,
                    rows(home.path()), qPrintable(run.said.section(QLatin1Char('\n'), 0, 0).right(110)));
    }
    return 0;
}
