#pragma once

#include "Command.h"

#include <QCommandLineOption>

namespace kivro::ctl {

// --cycle-wait SECONDS: how long a device that answers CYCLE is given to leave it before it is reported
// as still cycling (default DefaultCycleWaitSeconds). The power verbs and the service take it.
constexpr int DefaultCycleWaitSeconds = 60;
constexpr int MaxCycleWaitSeconds = 24 * 60 * 60;
QCommandLineOption CycleWaitOption();
// In milliseconds; throws UsageError for a value that is no whole number from 0 to MaxCycleWaitSeconds.
qint64 CycleWaitMs(const QCommandLineParser& parser);

// query|on|off|reboot|pulse|cycle TARGET...: one command per device through the console's own channel,
// one exchange at a time unless --parallel (or the settings file) says more. TARGET is a device, a group
// (its members in name order) or --all.
class PowerVerb : public Command {
public:
    PowerVerb(const QString& verb, quint8 action, const QString& description);

    QString name() const override { return m_verb; }
    QString synopsis() const override {
        return m_verb + QStringLiteral(" TARGET... [--all] [--json] [--force] [--yes] [--parallel N] "
                                       "[--power-on-spacing MS] [--index N] [--cycle-wait SECONDS]");
    }
    QString description() const override { return m_description; }

protected:
    void declare(QCommandLineParser& parser) const override;
    int execute(const QCommandLineParser& parser, Session& session) override;

private:
    QString m_verb;
    quint8 m_action;
    QString m_description;
};

} // namespace kivro::ctl
