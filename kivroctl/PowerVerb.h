#pragma once

#include "Command.h"

namespace kivro::ctl {

// query|on|off|reboot|pulse|cycle TARGET...: one command per device through the console's own channel,
// one exchange at a time unless --parallel (or the settings file) says more. TARGET is a device, a group
// (its members in name order) or --all.
class PowerVerb : public Command {
public:
    PowerVerb(const QString& verb, quint8 action, const QString& description);

    QString name() const override { return m_verb; }
    QString synopsis() const override {
        return m_verb + QStringLiteral(" TARGET... [--all] [--json] [--force] [--yes] [--parallel N] "
                                       "[--power-on-spacing MS] [--index N]");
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
