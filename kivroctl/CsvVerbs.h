#pragma once

#include "Command.h"

namespace kivro::ctl {

// The inventory as CSV, one device a line: name,address,port,groups,protected[,password]. The groups
// field holds the names of the device's groups separated by ';' (a ';' or '\' in a name escaped by '\');
// protected is yes or no.
class ExportVerb : public Command {
public:
    QString name() const override { return QStringLiteral("export"); }
    QString synopsis() const override { return QStringLiteral("export [FILE] [--with-passwords]"); }
    QString description() const override {
        return QStringLiteral("Writes the devices as CSV (name,address,port,groups,protected[,password]) to "
                              "FILE or standard output. Passwords are left out unless asked for.");
    }

protected:
    void declare(QCommandLineParser& parser) const override;
    int execute(const QCommandLineParser& parser, Session& session) override;
};

class ImportVerb : public Command {
public:
    QString name() const override { return QStringLiteral("import"); }
    QString synopsis() const override {
        return QStringLiteral("import FILE [--same-endpoint] [--without-passwords]");
    }
    QString description() const override {
        return QStringLiteral("Adds the devices of a CSV file as export writes it. Every line is checked "
                              "first; then all are added in one go, or none. A file without passwords "
                              "needs --without-passwords.");
    }

protected:
    void declare(QCommandLineParser& parser) const override;
    int execute(const QCommandLineParser& parser, Session& session) override;
};

} // namespace kivro::ctl
