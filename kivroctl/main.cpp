#include "Cli.h"
#include "store/InputRules.h"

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
    // The words as given: one that is not valid UTF-8 is refused by the rule of its field, never read
    // with a replacement character in it.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << kivro::DecodeText(QByteArray(argv[i]));
    kivro::ctl::Cli cli;
    return cli.run(arguments, out, err, in, kivro::DataFolder::fromEnvironment());
}
