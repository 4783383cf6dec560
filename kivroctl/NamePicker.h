#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>

class QCommandLineParser;

namespace kivro {
class Database;
}

namespace kivro::ctl {

// --index N, for every verb that takes a device or group name.
extern const QCommandLineOption IndexOption;

// The rows the operator's names mean. An edit in the console may give a device or a group a name in use, so
// one name can name several rows: such a name is refused, each of its rows listed, unless --index says
// which is meant. Nothing is ever picked for the operator.
class NamePicker {
public:
    NamePicker(Database& db, const QCommandLineParser& parser);
    // Without --index: a name that names several rows is refused.
    explicit NamePicker(Database& db) : m_db(db) {}

    // The one row the name names, or the rows of that name that --index gives. A UsageError when the name
    // names nothing, or several rows of which --index gives none.
    QList<quint16> rows(const QString& name);
    // The same for a verb that works one row: --index must not give two rows of that name.
    quint16 one(const QString& name);
    // As one(), but a name that names nothing is no fault: nothing is returned.
    std::optional<quint16> find(const QString& name);
    // An --index that is no row of the names given is refused: it was meant for a row that is not there.
    // Called once every name is resolved, before anything is done.
    void requireEveryIndexUsed() const;

private:
    Database& m_db;
    QList<quint16> m_given;
    QSet<quint16> m_used;
};

} // namespace kivro::ctl
