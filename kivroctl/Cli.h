#pragma once

#include "Command.h"

#include <QList>
#include <memory>

namespace kivro::ctl {

// kivroctl's verbs and the one place where their faults become an exit status and a line on stderr.
class Cli {
public:
    Cli();
    ~Cli();

    // arguments: the words after the program's name.
    int run(const QStringList& arguments, QTextStream& out, QTextStream& err, QTextStream& in,
            const DataFolder& folder);

    QString overview() const;

private:
    Command* find(const QString& name) const;

    std::vector<std::unique_ptr<Command>> m_commands;
};

} // namespace kivro::ctl
