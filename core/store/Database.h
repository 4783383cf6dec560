#pragma once

#include "PasswordVault.h"
#include "Schema.h"
#include "platform/DataFolder.h"
#include "platform/Errors.h"

#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <functional>
#include <map>
#include <memory>

namespace kivro {

// The key file does not belong to the database: the passwords it holds cannot be read with it.
// The message names both files and what the operator can do.
class KeyFileProblem : public KivroError {
public:
    using KivroError::KivroError;
};

// The database KivroCC: one SQLite file holding the tables Master, Group and Timer.
// Creates the file and its empty tables on first use. A file it cannot read (not a database, written
// by a newer version, a table or field missing, passwords sealed with another key) is refused before
// anything is written to it.
class Database {
public:
    enum class KeyChoice {
        KeepKey, // refuse with KeyFileProblem when the key file does not open the stored passwords
        NewKey,  // the operator chose to go on: the key file's key (a new one when there is none) is
                 // used from now on, and passwords sealed with the old key read as empty
    };

    explicit Database(const DataFolder& folder, KeyChoice choice = KeyChoice::KeepKey);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    QSqlDatabase connection() const;
    const PasswordVault& vault() const { return *m_vault; }
    QString fileName() const { return m_path; }
    // The folder the database was found in, for the files beside it (the settings file).
    const DataFolder& folder() const { return m_folder; }

    // Runs a prepared statement and raises the engine's error text, with the file's name, on failure.
    QSqlQuery prepare(const QString& sql) const;
    static void exec(QSqlQuery& query);
    // The same statement, prepared once per connection and reused: the handles run a few statement
    // shapes tens of thousands of times. Bind afresh before each exec; finish() when done reading.
    QSqlQuery& cached(const QString& sql) const;

    // Rows the handles have read from the tables so far; the cost model of the store is checked by it.
    qint64 rowsRead() const { return m_rowsRead; }
    void countRowsRead(qint64 rows) const { m_rowsRead += rows; }

    // The next Index of Master (or TimerIndex of Timer), chosen inside the caller's write transaction.
    // A value once handed out is not handed out again; only when 65535 has been used does it fall back
    // to the lowest value that no row, membership, timer or queued command names. Throws KivroError
    // when none is left.
    int allocateKey(Table table) const;
    // Indexes held outside the tables (the command queue); they are never handed out anew.
    void setKeysInUse(std::function<QList<quint16>()> keysInUse) { m_keysInUse = std::move(keysInUse); }

    // One write transaction, for a pass over many rows or a key and its row. Taken at once (so two
    // programs never interleave their writes); a transaction opened inside another one nests.
    // Rolls back unless commit() was called.
    class Transaction {
    public:
        explicit Transaction(const Database& db);
        ~Transaction();
        void commit();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

    private:
        const Database& m_db;
        int m_level;
        bool m_done = false;
    };

private:
    struct Layout {
        int version = 0;         // PRAGMA user_version; 0 for a file made outside the console, or a new one
        bool fresh = false;      // a new, empty file
        QByteArray keyCheck;     // sealed check value of the key that sealed the passwords; empty if none
        QByteArray sealedSample; // one stored password, empty when none is stored
    };

    void openConnection();
    void useWriteAheadLog() const;
    Layout readLayout() const;
    void checkFields(const Layout& layout) const;
    void setUpKey(const DataFolder& folder, const Layout& layout, KeyChoice choice);
    void createOrUpgrade(const Layout& layout);
    void createIndexes();
    QVariant info(const QString& name) const;
    void setInfo(const QString& name, const QVariant& value) const;
    void run(const QString& sql) const;
    [[noreturn]] void fail(const QString& what) const;

    DataFolder m_folder;
    QString m_path;
    QString m_connectionName;
    std::unique_ptr<PasswordVault> m_vault;
    bool m_recordKey = false;
    std::function<QList<quint16>()> m_keysInUse;
    mutable int m_transactionLevel = 0;
    mutable std::map<QString, std::unique_ptr<QSqlQuery>> m_statements;
    mutable qint64 m_rowsRead = 0;
};

} // namespace kivro
