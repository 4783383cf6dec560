#pragma once

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#ifdef KIVRO_HAVE_CORE
#include "store/Schema.h"

namespace kivro {
class Database;
struct HistoryRow;
} // namespace kivro
#endif

namespace kivro::test {

// A fresh, empty data folder for one test.
class TempHome {
public:
    TempHome();
    QString path() const { return m_dir.path(); }
    QString file(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

// A temporary folder for the programs a test starts: what they keep outside their data folder (the
// console's socket, scratch files) goes there instead of the machine's /tmp or runtime folder, and is
// removed with it however the program ended. Programs that must find each other share one.
class ProgramScratch {
public:
    ProgramScratch();
    void addTo(QProcessEnvironment& environment) const;

private:
    QTemporaryDir m_dir;
};

// Path of a program built in this tree (KIVRO_BIN_DIR is set by the test runner).
QString builtProgram(const QString& relativePath);

#ifdef KIVRO_HAVE_CORE
// Rows for a test's database, written the way the dialogs write them.
quint16 addDevice(Database& db, const QString& name, quint16 port = 9, const QString& password = {},
                  const QString& address = QStringLiteral("127.0.0.1"));
quint16 addGroup(Database& db, const QString& name, const QList<quint16>& members = {});
void addMember(Database& db, quint16 group, quint16 device);
int rowCount(Database& db, Table table);
// One History row as the channel would write it (its id is ignored); returns the new row's Id.
qint64 addHistory(Database& db, const HistoryRow& row);
#endif

} // namespace kivro::test
