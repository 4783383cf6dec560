#include "Command.h"

#include "store/Database.h"

#include <QCommandLineParser>

namespace kivro::ctl {

Session::Session(QTextStream& out, QTextStream& err, QTextStream& in, const DataFolder& folder)
    : out(out), err(err), in(in), m_folder(folder) {}

Session::~Session() = default;

Database& Session::db() {
    if (!m_db)
        m_db = std::make_unique<Database>(m_folder, Database::KeyChoice::KeepKey, Database::Access::ReadWrite,
                                          Database::Making::Refused);
    return *m_db;
}

Database& Session::makeDb() {
    if (!m_db)
        m_db = std::make_unique<Database>(m_folder);
    return *m_db;
}

Database& Session::readDb() {
    if (!m_db)
        m_db = Database::openForReading(m_folder, Database::Making::Refused);
    return *m_db;
}

int Command::run(const QStringList& args, Session& session) {
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    const QCommandLineOption help(QStringLiteral("help"), QStringLiteral("Shows this help."));
    parser.addOption(help);
    declare(parser);
    if (!parser.parse(QStringList{QStringLiteral("kivroctl ") + name()} + args))
        throw UsageError(name() + QStringLiteral(": ") + parser.errorText());
    if (parser.isSet(help)) {
        // The parser's own usage line names the program, not the verb: ours replaces it.
        const QString text = parser.helpText();
        session.out << QStringLiteral("Usage: kivroctl ") << synopsis() << QStringLiteral("\n\n")
                    << description() << QStringLiteral("\n\n")
                    << text.mid(text.indexOf(QStringLiteral("Options:")));
        return ExitOk;
    }
    return execute(parser, session);
}

QStringList Command::positionals(const QCommandLineParser& parser, int least, int most) const {
    const QStringList words = parser.positionalArguments();
    if (words.size() < least || (most >= 0 && words.size() > most))
        throw UsageError(QStringLiteral("usage: kivroctl ") + synopsis());
    return words;
}

} // namespace kivro::ctl
