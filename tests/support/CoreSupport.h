#pragma once

#include <QList>
#include <QProcessEnvironment>
#include <QSqlDatabase>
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

// True when the tests run on a database server (KIVRO_TEST_STORE=postgresql, set by the test's CTest
// variant): then every TempHome's settings name a fresh, empty database on the test cluster.
bool onServer();
// What History names as the writer of a row added through a test home's store: nothing on SQLite; on the
// test cluster the role its services log in as, and "[local]" (it is reached through its socket alone).
QString historyRole();
QString historyHost();

// A fresh, empty data folder for one test. On a server its settings name a schema of its own on the
// test cluster (a libpq service of its own, through PGSERVICEFILE), which starts empty as a new file would.
// A home made with sameFleet shares the other one's database: two machines of one team.
class TempHome {
public:
    TempHome();
    explicit TempHome(const TempHome& sameFleet);
    QString path() const { return m_dir.path(); }
    QString file(const QString& name) const { return m_dir.filePath(name); }
    // The service the settings name, empty for SQLite.
    QString service() const { return m_service; }
    // Runs SQL on this home's server database as the cluster's owner (psql); empty when not on a server.
    static QString serverSql(const QString& service, const QString& sql);

private:
    void useServer(const QString& schema);
    QTemporaryDir m_dir;
    QString m_service;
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

// Skips a test of the SQLite file itself (its bytes, its header, its folder) when the store is a server.
#define KIVRO_SQLITE_FILE_ONLY()                                                                             \
    do {                                                                                                     \
        if (kivro::test::onServer())                                                                         \
            QSKIP("about the SQLite file itself");                                                           \
    } while (false)

// A connection of its own to the data folder's store, as an outside tool would open one: the SQLite
// file, or the service its settings name. Remove it with QSqlDatabase::removeDatabase(name).
QSqlDatabase rawConnection(const QString& homePath, const QString& name);
// Statements for a connection of the test's own, in its store's dialect: a trigger that makes every insert
// into the table fail with the message; a write transaction held open as another program's would be.
QStringList refuseInsertsSql(const QString& table, const QString& message);
#ifdef KIVRO_HAVE_CORE
QStringList holdWritesSql();
#endif

// What the store's messages call it: the SQLite file, or "the PostgreSQL service NAME".
QString storeName(const QString& homePath);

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
