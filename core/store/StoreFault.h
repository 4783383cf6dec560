#pragma once

#include "platform/Errors.h"

#include <QString>

namespace kivro {

// How long a write waits for another program's write to end. The longest write the programs make is an
// import of a full fleet (65,535 devices), which takes a few seconds; this is well beyond it.
constexpr int StoreBusyWaitMs = 30000;

// A fault of the store named for what it is, with advice that keeps the data. A full disk, a read-only
// file system or a permission the user lacks leave the database as it was: only a damaged file is
// worth restoring or moving away.
class StoreFault : public KivroError {
public:
    enum class Kind {
        DiskFull,    // no room left for the write
        ReadOnly,    // the file system is mounted read-only
        Permission,  // the user may not read or change the file or its folder
        Busy,        // another program held the write lock for longer than the wait
        Damaged,     // the file is not a database, or its pages are broken
        Unreachable, // the database server cannot be reached (down, refused, the connection lost)
        Gone,        // the file was deleted, moved away or replaced while the program ran
        Other,       // anything else the engine reports
    };

    StoreFault(Kind kind, const QString& message) : KivroError(message), m_kind(kind) {}
    Kind kind() const { return m_kind; }
    // The file or its folder cannot be written (read-only file system or permission).
    bool cannotWrite() const { return m_kind == Kind::ReadOnly || m_kind == Kind::Permission; }

    // Works out the kind of an engine failure on the database at path: from the engine's code and the
    // system error of its last file operation, and where those leave it open, from the file system itself.
    // engineText is the engine's own message, kept for a fault of no known kind.
    static StoreFault classify(const QString& path, int engineCode, int systemErrno,
                               const QString& engineText);

    // The same for a database server: from its SQLSTATE (empty when the connection itself failed) and
    // libpq's message. server is what messages call it ("the PostgreSQL service fleet").
    static StoreFault fromServer(const QString& server, const QString& sqlState, const QString& serverText);
    // The database file this program opened is no longer at path: nothing more is written to it.
    static StoreFault gone(const QString& path);
    // A server's own words for the fault (libpq's reason), without our advice; empty for a file.
    const QString& reason() const { return m_reason; }

private:
    Kind m_kind;
    QString m_reason;
};

} // namespace kivro
