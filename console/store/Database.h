#pragma once

#include "PasswordVault.h"
#include "Schema.h"
#include "platform/DataFolder.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <map>
#include <memory>

namespace kivro {

// The database KivroCC: one SQLite file holding the tables Master, Group and Timer.
// Creates the file and its empty tables on first use.
class Database {
public:
    explicit Database(const DataFolder& folder);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    QSqlDatabase connection() const;
    const PasswordVault& vault() const { return *m_vault; }
    QString fileName() const { return m_path; }

    // Runs a prepared statement and raises the engine's error text on failure.
    QSqlQuery prepare(const QString& sql) const;
    static void exec(QSqlQuery& query);
    // The same statement, prepared once per connection and reused: the handles run a few statement
    // shapes tens of thousands of times. Bind afresh before each exec; finish() when done reading.
    QSqlQuery& cached(const QString& sql) const;

    // Rows the handles have read from the tables so far; the cost model of the store is checked by it.
    qint64 rowsRead() const { return m_rowsRead; }
    void countRowsRead(qint64 rows) const { m_rowsRead += rows; }

    // The next free Index of Master (or TimerIndex of Timer): never above 65535, and never a value
    // that a membership or a timer row still names. Throws KivroError when none is left.
    int allocateKey(Table table) const;

    // One transaction for a pass over many rows. Rolls back unless commit() was called.
    class Transaction {
    public:
        explicit Transaction(const Database& db);
        ~Transaction();
        void commit();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

    private:
        const Database& m_db;
        bool m_done = false;
    };

private:
    void createSchema();
    void createIndexes();

    QString m_path;
    QString m_connectionName;
    std::unique_ptr<PasswordVault> m_vault;
    mutable std::map<QString, std::unique_ptr<QSqlQuery>> m_statements;
    mutable qint64 m_rowsRead = 0;
};

} // namespace kivro
