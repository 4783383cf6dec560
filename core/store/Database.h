#pragma once

#include "PasswordVault.h"
#include "Schema.h"
#include "StoreFault.h"
#include "StoreSettings.h"
#include "platform/DataFolder.h"
#include "platform/Errors.h"

#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <functional>
#include <map>
#include <memory>

namespace kivro {

class ServerProbe;

// The advisory locks a server's programs take to act as one, each of one bigint key: every write
// transaction, the timer runner (whose holder also polls on the schedule), the services that wait for the
// timers (shared).
constexpr qint64 ServerWriteLock = 0x4b49565201;
constexpr qint64 ServerRunnerLock = 0x4b49565202;
constexpr qint64 ServerServiceLock = 0x4b49565204;
// One per device for its exchange, in the server's other key space, of two integer keys, which no bigint
// key can meet: the device's IPv4 address, and this class above its port (ServerExchangeLocks).
constexpr quint16 ServerDeviceLockClass = 0x4b44;

// The key file does not belong to the database: the passwords it holds cannot be read with it.
// The message is the console's question (names both files and what the operator can choose); programs
// that ask nothing say it in their own words from the reason and the two files.
// On a server the key is the team's (shared()): no program chooses another one, and the message says so
// instead of asking.
class KeyFileProblem : public KivroError {
public:
    enum class Reason { Missing, Different };
    KeyFileProblem(Reason reason, const QString& database, const QString& keyFile, const QString& question,
                   bool shared = false)
        : KivroError(question), m_reason(reason), m_database(database), m_keyFile(keyFile), m_shared(shared) {
    }
    Reason reason() const { return m_reason; }
    const QString& database() const { return m_database; }
    const QString& keyFile() const { return m_keyFile; }
    bool shared() const { return m_shared; }

private:
    Reason m_reason;
    QString m_database;
    QString m_keyFile;
    bool m_shared;
};

// There is no fleet to open (no database file, or a store without tables), and this program was not asked
// to make one. Nothing was made or written.
class StoreMissing : public KivroError {
public:
    using KivroError::KivroError;
};

// The database KivroCC: one SQLite file holding the tables Master, Group and Timer, or (settings
// [Store] Driver=postgresql) one PostgreSQL database reached through a libpq service.
// Creates the file and its empty tables on first use, unless told not to (Making::Refused). A file it cannot
// read (not a database, written by a newer version, a table or field missing, passwords sealed with another
// key) is refused before anything is written to it. Every engine failure is raised as a StoreFault named for
// what it is.
class Database {
public:
    enum class KeyChoice {
        KeepKey, // refuse with KeyFileProblem when the key file does not open the stored passwords
        NewKey,  // the operator chose to go on: the key file's key (a new one when there is none) is
                 // used from now on, and passwords sealed with the old key read as empty. SQLite only:
                 // a server's fleet keeps the team's key, whatever is chosen
    };
    enum class Access {
        ReadWrite, // creates, upgrades and writes
        ReadOnly,  // reads an existing file that this user cannot write (a read-only folder or file
                   // system); nothing is created or written, not even the key file
    };
    enum class Making {
        Allowed, // a missing file or an empty store gets its tables (the console's first start, store init)
        Refused, // StoreMissing instead, before anything is made or written
    };

    explicit Database(const DataFolder& folder, KeyChoice choice = KeyChoice::KeepKey,
                      Access access = Access::ReadWrite, Making making = Making::Allowed);
    // The store the settings name, whatever the folder's settings file says (the folder's own SQLite
    // file, for one, while its settings already name a server).
    Database(const DataFolder& folder, const StoreSettings& settings, KeyChoice choice, Access access,
             Making making = Making::Allowed);
    // For programs that only read: opens for writing where it can, and where the folder or file cannot
    // be written (or the disk is full) opens for reading. Throws the fault of the first attempt when
    // reading fails too.
    static std::unique_ptr<Database> openForReading(const DataFolder& folder,
                                                    Making making = Making::Allowed);
    bool readOnly() const { return m_access == Access::ReadOnly; }
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    QSqlDatabase connection() const;
    const PasswordVault& vault() const { return *m_vault; }
    // The SQLite file, or for a server what messages call it ("the PostgreSQL service fleet").
    QString fileName() const { return m_path; }
    const StoreSettings& settings() const { return m_settings; }
    bool onServer() const { return m_settings.onServer(); }
    // The role this program logged in to the server as; empty for SQLite.
    QString role() const { return m_role; }
    // Grows by one each time a lost server connection was made anew (the next statement after the loss
    // tries, then again after a back-off of up to MaxReconnectMs): what was set up on the old connection
    // (LISTEN) is to be set up again, and what others changed meanwhile read afresh.
    int connectionEpoch() const { return m_epoch; }
    static constexpr int MaxReconnectMs = 8000;
    static constexpr int ConnectTimeoutSecs = 10;

    // The two dialects, spoken here and nowhere else.
    // The column that names a row and orders a table: SQLite's rowid; on a server the key, or the Group
    // table's own "RowId".
    QString rowId(Table table) const;
    // " WHERE field IN (the keys)" with one bound value, made by keyList().
    QString keyListCondition(const QString& field) const;
    QString keyList(const QList<quint16>& keys) const;
    QString keyList(const QList<qint64>& keys) const;
    // The same for the rows of a table named by rowId(), with a keyList() of their values.
    QString rowIdListCondition(Table table) const;
    // The larger of several values in one row (SQLite's max(a, b), GREATEST on a server).
    QString greatest(const QStringList& values) const;
    // " RETURNING column" where the engine tells a new row's identity that way; insertedId() reads it.
    QString returning(const QString& column) const;
    qint64 insertedId(QSqlQuery& query) const;
    // SQLite's table definitions in the engine's types: INTEGER bigint, TEXT text, BLOB bytea, an
    // INTEGER PRIMARY KEY an identity column.
    QString ddl(const QString& sqliteDdl) const;
    // The fields a table has, lower-cased; empty when there is no such table.
    QStringList tableColumns(const QString& table) const;
    // Runs one statement that is not prepared (table definitions, triggers, transaction control).
    void execute(const QString& sql) const { run(sql); }
    // The folder the database was found in, for the files beside it (the settings file).
    const DataFolder& folder() const { return m_folder; }
    // This open found an empty store and made its tables.
    bool madeTables() const { return m_madeTables; }
    // The SQLite file this program opened is no longer at its path (deleted, moved away or replaced):
    // other programs would find another fleet there, or none. Every commit is refused from then on.
    bool fileGone() const;

    // Seals every stored password and the key check afresh with `next`, in one transaction, and uses that
    // key from then on. Passwords that the key in use cannot open (they read as empty) stay as they are;
    // returns the passwords sealed anew and, in `unreadable`, the count of those.
    int reseal(std::unique_ptr<PasswordVault> next, int& unreadable);
    // Where a rekey writes the new key before it takes the key file's place.
    QString nextKeyFile() const;

    // Copies every row of another store (devices, groups, timers, pending commands, History, the Index
    // high-water marks and the key check) into this one, keeping every key, in one transaction: all or
    // nothing. Refuses with KivroError when this store holds any of those rows already.
    void copyFrom(const Database& source);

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
    // For a bulk append (an import): up to count values by the same rules, in the order they are to be
    // taken, found in one pass; fewer when the store has no more. The caller records the highest
    // it used with keysTaken() in the same transaction.
    QList<int> allocateKeys(Table table, int count) const;
    void keysTaken(Table table, int highest) const;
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
    void openServerConnection();
    void reconnectIfLost() const;
    void openReadOnlyConnection();
    int storedVersion() const;
    static int schemaVersion();
    bool storeIsEmpty() const;
    void useWriteAheadLog() const;
    Layout readLayout() const;
    void checkFields(const Layout& layout) const;
    // Reading only: a file that would need setting up or upgrading first is refused.
    // The highest key ever handed out or named by a row; the keys up to upTo that nothing names.
    int highestKey(Table table) const;
    QList<int> unusedKeys(Table table, int upTo, int count) const;
    void requireCurrent(const Layout& layout) const;
    void setUpKey(const DataFolder& folder, const Layout& layout, KeyChoice choice);
    void setUpServerKey(const QString& keyPath, const Layout& layout);
    void finishRekey(const QString& keyPath, const Layout& layout);
    [[noreturn]] void refuseMaking(const DataFolder& folder) const;
    [[noreturn]] void ownerMustMake(const Layout& layout) const;
    bool maySetUpSchema() const;
    void watchFile();
    void createOrUpgrade(const Layout& layout);
    void createIndexes();
    QVariant info(const QString& name) const;
    void setInfo(const QString& name, const QVariant& value) const;
    void run(const QString& sql) const;
    [[noreturn]] void fail(const QString& what) const;
    [[noreturn]] void failOn(const QSqlQuery& query) const;

    DataFolder m_folder;
    StoreSettings m_settings;
    Access m_access;
    QString m_path;
    mutable QString m_connectionName;
    std::unique_ptr<PasswordVault> m_vault;
    // The file's path and identity when opened; the engine asks before every commit whether it is still
    // there. Freed after the connection, which refers to it.
    std::shared_ptr<void> m_identity;
    bool m_recordKey = false;
    bool m_madeTables = false;
    QString m_role;
    mutable int m_epoch = 0;
    mutable int m_backOffMs = 0;
    mutable qint64 m_nextTryMs = 0;
    mutable QString m_lostReason;
    mutable std::unique_ptr<ServerProbe> m_probe; // asks whether a lost server answers again
    std::function<QList<quint16>()> m_keysInUse;
    mutable int m_transactionLevel = 0;
    mutable std::map<QString, std::unique_ptr<QSqlQuery>> m_statements;
    mutable qint64 m_rowsRead = 0;
};

} // namespace kivro
