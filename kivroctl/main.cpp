#include "Cli.h"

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
    kivro::ctl::Cli cli;
    return cli.run(app.arguments().mid(1), out, err, in, kivro::DataFolder::fromEnvironment());
}
