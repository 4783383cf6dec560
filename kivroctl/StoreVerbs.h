#pragma once

#include "Command.h"

namespace kivro::ctl {

class ListVerb : public Command {
public:
    QString name() const override { return QStringLiteral("list"); }
    QString synopsis() const override { return QStringLiteral("list [--json]"); }
    QString description() const override { return QStringLiteral("Shows the devices and groups."); }

protected:
    void declare(QCommandLineParser& parser) const override;
    int execute(const QCommandLineParser& parser, Session& session) override;
};

class AddVerb : public Command {
public:
    QString name() const override { return QStringLiteral("add"); }
    QString synopsis() const override {
        return QStringLiteral("add NAME --address A --port P [--password-stdin] [--protected] "
                              "[--same-endpoint]");
    }
    QString description() const override {
        return QStringLiteral("Adds a device. The password is read as one line from standard input.");
    }

protected:
    void declare(QCommandLineParser& parser) const override;
    int execute(const QCommandLineParser& parser, Session& session) override;
};

class RemoveVerb : public Command {
public:
    QString name() const override { return QStringLiteral("remove"); }
    QString synopsis() const override { return QStringLiteral("remove NAME [--index N]"); }
    QString description() const override {
        return QStringLiteral("Deletes a device or a group, with its memberships and timers.");
    }

protected:
    void declare(QCommandLineParser& parser) const override;
    int execute(const QCommandLineParser& parser, Session& session) override;
};

// protect NAME / unprotect NAME: a protected device is left out when a group or every device is switched
// off, rebooted, pulsed or cycled, and named on its own it needs --force.
class ProtectVerb : public Command {
public:
    explicit ProtectVerb(bool on);
    QString name() const override { return m_on ? QStringLiteral("protect") : QStringLiteral("unprotect"); }
    QString synopsis() const override { return name() + QStringLiteral(" NAME [--index N]"); }
    QString description() const override {
        return m_on ? QStringLiteral("Marks a device protected: left out of groups and --all when switched "
                                     "off, rebooted, pulsed or cycled; alone only with --force.")
                    : QStringLiteral("Takes the protected mark off a device.");
    }

protected:
    void declare(QCommandLineParser& parser) const override;
    int execute(const QCommandLineParser& parser, Session& session) override;

private:
    bool m_on;
};

class GroupVerb : public Command {
public:
    QString name() const override { return QStringLiteral("group"); }
    QString synopsis() const override { return QStringLiteral("group GROUP DEVICE... [--index N]"); }
    QString description() const override {
        return QStringLiteral("Makes a group of the devices, or replaces an existing group's members.");
    }

protected:
    void declare(QCommandLineParser& parser) const override;
    int execute(const QCommandLineParser& parser, Session& session) override;
};

class TimersVerb : public Command {
public:
    QString name() const override { return QStringLiteral("timers"); }
    QString synopsis() const override { return QStringLiteral("timers [--json]"); }
    QString description() const override {
        return QStringLiteral("Shows every timer with the time it is next due.");
    }

protected:
    void declare(QCommandLineParser& parser) const override;
    int execute(const QCommandLineParser& parser, Session& session) override;
};

// store init: makes the database, or the tables in the empty database the settings name (no other verb
// does). store migrate: copies the data folder's own SQLite database into the server its settings name.
// store rekey: seals every stored password with a new key, which needs the current one.
class StoreVerb : public Command {
public:
    QString name() const override { return QStringLiteral("store"); }
    QString synopsis() const override { return QStringLiteral("store init | store migrate | store rekey"); }
    QString description() const override {
        return QStringLiteral("init makes a new, empty database (no other command makes one); migrate copies "
                              "this data folder's SQLite database into the server its settings name, all or "
                              "nothing; rekey seals every stored password with a new key file in one "
                              "transaction (it needs the current key).");
    }

protected:
    void declare(QCommandLineParser& parser) const override;
    int execute(const QCommandLineParser& parser, Session& session) override;

private:
    int rekey(Session& session);
};

// The Index of the one row named exactly so; UsageError when there is none, or several.
quint16 RequireName(Database& db, const QString& name);
// True when any row, device or group, is named exactly so.
bool NameTaken(Database& db, const QString& name);
// The refusal of a new name beside the stored ones: the same name, or one that differs only in letter
// case or blanks at either end (the row named `except` does not count). Empty when there is none.
QString NameInUseFault(Database& db, const QString& name, const QString& except = {});

} // namespace kivro::ctl
