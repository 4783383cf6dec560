#include "Cli.h"

#include "CsvVerbs.h"
#include "HistoryVerb.h"
#include "PowerVerb.h"
#include "ServeVerb.h"
#include "StoreVerbs.h"

#include "store/Database.h"
#include "store/InputRules.h"

#include <QCoreApplication>

namespace kivro::ctl {

namespace {

// kivroctl asks nothing: it says what it found and what the operator can do about it.
QString keyFileAdvice(const KeyFileProblem& problem) {
    if (problem.shared())
        return (problem.reason() == KeyFileProblem::Reason::Missing
                    ? QStringLiteral(
                          "the device passwords of the team's fleet in %1 are sealed with the team's "
                          "key, and the key file %2 is missing, so nothing was done.")
                    : QStringLiteral(
                          "the device passwords of the team's fleet in %1 were sealed with another key "
                          "than the one in %2, so nothing was done."))
                   .arg(problem.database(), problem.keyFile()) +
               QStringLiteral(
                   " Ask your team for the fleet's key file (every operator whose programs work with "
                   "this fleet has it, as KivroCC.key in the data folder), put it at %1 and run "
                   "kivroctl again. The fleet's key changes only with kivroctl store rekey, which "
                   "needs the current key.")
                   .arg(problem.keyFile());
    if (problem.reason() == KeyFileProblem::Reason::Missing)
        return QStringLiteral(
                   "the device passwords in the database %1 were sealed with the key file %2, which is "
                   "missing, so nothing was done. Put the key file back from your backup and run kivroctl "
                   "again. If it is lost, start KivroControlCenter once and let it make a new key; the "
                   "password of every device must then be entered again.")
            .arg(problem.database(), problem.keyFile());
    return QStringLiteral(
               "the device passwords in the database %1 were sealed with another key than the one in %2, so "
               "nothing was done. Put the key file that belongs to this database in that place and run "
               "kivroctl again. To go on with this key, start KivroControlCenter once and let it use it; the "
               "password of every device must then be entered again.")
        .arg(problem.database(), problem.keyFile());
}

} // namespace

Cli::Cli() {
    m_commands.push_back(std::make_unique<ListVerb>());
    const std::pair<const char*, const char*> powers[] = {
        {"on", "Switches the devices on."},     {"off", "Switches the devices off."},
        {"reboot", "Reboots the devices."},     {"pulse", "Pulses the devices."},
        {"cycle", "Power-cycles the devices."}, {"query", "Asks the devices for their state."},
    };
    for (quint8 action = 0; action < 6; ++action)
        m_commands.push_back(std::make_unique<PowerVerb>(QString::fromLatin1(powers[action].first), action,
                                                         QString::fromLatin1(powers[action].second)));
    m_commands.push_back(std::make_unique<AddVerb>());
    m_commands.push_back(std::make_unique<RemoveVerb>());
    m_commands.push_back(std::make_unique<ProtectVerb>(true));
    m_commands.push_back(std::make_unique<ProtectVerb>(false));
    m_commands.push_back(std::make_unique<GroupVerb>());
    m_commands.push_back(std::make_unique<TimersVerb>());
    m_commands.push_back(std::make_unique<ExportVerb>());
    m_commands.push_back(std::make_unique<ImportVerb>());
    m_commands.push_back(std::make_unique<HistoryVerb>());
    m_commands.push_back(std::make_unique<ServeVerb>());
    m_commands.push_back(std::make_unique<StoreVerb>());
}

Cli::~Cli() = default;

Command* Cli::find(const QString& name) const {
    for (const auto& command : m_commands) {
        if (command->name() == name)
            return command.get();
    }
    return nullptr;
}

QString Cli::overview() const {
    QString text = QStringLiteral("Usage: kivroctl COMMAND [ARGUMENTS]\n\n"
                                  "Works the Kivro devices, groups and timers of the console's data folder "
                                  "(KIVRO_HOME when set).\n\nCommands:\n");
    for (const auto& command : m_commands)
        text += QStringLiteral("  %1\n      %2\n").arg(command->synopsis(), command->description());
    text += QStringLiteral("\n  kivroctl --help | --version, and kivroctl COMMAND --help\n\n"
                           "Exit status: 0 done, 1 a device did not answer or the store failed, "
                           "2 a usage error, or a name that names nothing or several rows "
                           "(--index N picks one).\n");
    return text;
}

int Cli::run(const QStringList& arguments, QTextStream& out, QTextStream& err, QTextStream& in,
             const DataFolder& folder) {
    Session session(out, err, in, folder);
    try {
        const QString first = arguments.value(0);
        if (first == QLatin1String("--help") || first == QLatin1String("-h") ||
            first == QLatin1String("help")) {
            out << overview();
            return ExitOk;
        }
        if (first == QLatin1String("--version")) {
            out << QStringLiteral("kivroctl ") << QCoreApplication::applicationVersion() << '\n';
            return ExitOk;
        }
        if (first.isEmpty())
            throw UsageError(QStringLiteral("a command is missing; see kivroctl --help"));
        Command* command = find(first);
        if (!command)
            throw UsageError(QStringLiteral("unknown command \"%1\"; see kivroctl --help").arg(first));
        return command->run(arguments.mid(1), session);
    } catch (const KeyFileProblem& problem) {
        err << QStringLiteral("kivroctl: ") << PlainText(keyFileAdvice(problem)) << '\n';
        return ExitFailed;
    } catch (const UsageError& error) {
        // A message may quote what the operator gave, or a stored name: it never steers the terminal.
        err << QStringLiteral("kivroctl: ") << PlainText(error.message()) << '\n';
        return ExitUsage;
    } catch (const KivroError& error) {
        err << QStringLiteral("kivroctl: ") << PlainText(error.message()) << '\n';
        return ExitFailed;
    }
}

} // namespace kivro::ctl
