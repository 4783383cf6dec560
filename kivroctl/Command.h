#pragma once

#include "platform/DataFolder.h"
#include "platform/Errors.h"

#include <QString>
#include <QStringList>
#include <QTextStream>
#include <memory>

class QCommandLineParser;

namespace kivro {
class Database;
}

namespace kivro::ctl {

enum ExitCode {
    ExitOk = 0,     // every device answered, or the store change was made
    ExitFailed = 1, // a device could not be reached or did not reply; a store fault
    ExitUsage = 2,  // a mistake in the command line or its input, or a name that names nothing
};

// A fault of the command line or of its input: nothing has been done, the exit status is 2.
class UsageError : public KivroError {
public:
    using KivroError::KivroError;
};

// What a verb works with: its streams, and the data folder with its database, opened on first use. A
// missing database, or a store without tables, is refused: only store init and store migrate make one.
class Session {
public:
    Session(QTextStream& out, QTextStream& err, QTextStream& in, const DataFolder& folder);
    ~Session();

    QTextStream& out;
    QTextStream& err;
    QTextStream& in;

    const DataFolder& folder() const { return m_folder; }
    Database& db();
    // For the verbs that make a fleet: a missing database or an empty store gets its tables.
    Database& makeDb();
    // For verbs that only read: also where the data folder cannot be written.
    Database& readDb();

private:
    DataFolder m_folder;
    std::unique_ptr<Database> m_db;
};

// One verb of kivroctl.
class Command {
public:
    virtual ~Command() = default;

    virtual QString name() const = 0;
    // The line of the overview, e.g. "list [--json]".
    virtual QString synopsis() const = 0;
    virtual QString description() const = 0;

    // Runs the verb; args are the words after the verb's name. Returns the exit status.
    int run(const QStringList& args, Session& session);

protected:
    // Declares the verb's options and positional arguments.
    virtual void declare(QCommandLineParser& parser) const = 0;
    virtual int execute(const QCommandLineParser& parser, Session& session) = 0;

    // The positional arguments, refused unless there are at least `least` of them (and, with `most`
    // not negative, at most `most`).
    QStringList positionals(const QCommandLineParser& parser, int least, int most = -1) const;
};

} // namespace kivro::ctl
