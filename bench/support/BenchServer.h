#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QVariant>

namespace kivro::bench {

// A throw-away PostgreSQL cluster (tests/support/pg-cluster.sh), reached only through a Unix socket in a
// temporary folder, with one database and a libpq service naming it in a service file of its own
// (PGSERVICEFILE is set for this process and the programs it starts). Durable keeps the server's own
// commit settings (fsync, synchronous commit); otherwise the test cluster's faster ones.
class BenchServer {
public:
    explicit BenchServer(bool durable = false);
    ~BenchServer();
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    bool started() const { return m_started; }
    QString service() const { return QStringLiteral("kivro_bench"); }
    // Runs SQL as the cluster's owner; the output, or a null string when psql failed.
    QString psql(const QString& sql) const;
    // A fresh, empty database behind the service (what was there is dropped).
    void resetDatabase() const;

private:
    QString psqlOn(const QString& database, const QString& sql) const;
    QTemporaryDir m_scratch;
    QString m_socketDir;
    bool m_started = false;
};

// Settings of a data folder (KIVRO_HOME) that name the service as its store; with another folder's key
// file copied in, as a team hands it round.
void pointFolderAt(const QString& home, const QString& service, const QString& keyFrom = {});
// Settings of a data folder that keep SQLite (the default).
void writeSetting(const QString& home, const QString& key, const QVariant& value);

// The load average over the last minute, and the machine's processor count, as a line for the report.
QString loadLine();

} // namespace kivro::bench
