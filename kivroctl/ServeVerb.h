#pragma once

#include "Command.h"

namespace kivro::ctl {

// The headless service: the timer runner and the poll schedule of the settings file, with no display.
// One line on stderr per exchange and per firing; stops cleanly on SIGTERM.
class ServeVerb : public Command {
public:
    QString name() const override { return QStringLiteral("serve"); }
    QString synopsis() const override { return QStringLiteral("serve [--cycle-wait SECONDS]"); }
    QString description() const override {
        return QStringLiteral(
            "Runs the timers and the poll schedule without a display until SIGTERM. While "
            "it runs, it fires the timers of the data folder and consoles leave them to it.");
    }

protected:
    void declare(QCommandLineParser& parser) const override;
    int execute(const QCommandLineParser& parser, Session& session) override;
};

} // namespace kivro::ctl
