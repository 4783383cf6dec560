#include "Cli.h"
#include "store/InputRules.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <exception>

namespace {

// The last resort for a handler that lets a fault through: it is written out and the program goes on
// (a service must outlive a full disk); each unit catches what it expects on its own.
class Application : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QCoreApplication::notify(receiver, event);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "kivroctl: %s\n", error.what());
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv) {
    Application app(argc, argv);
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
