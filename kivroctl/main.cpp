#include "Cli.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("kivroctl"));
    app.setApplicationVersion(QStringLiteral(KIVRO_VERSION));
    QTextStream out(stdout);
    QTextStream err(stderr);
    QTextStream in(stdin);
    kivro::ctl::Cli cli;
    return cli.run(app.arguments().mid(1), out, err, in, kivro::DataFolder::fromEnvironment());
}
