#include "StoreFault.h"

#include "HistoryRecord.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kivro {

namespace {

bool allowed(const QString& path, int mode) {
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), mode, AT_EACCESS) == 0;
}

struct FileSystem {
    bool readOnly = false;
    bool full = false;
};

FileSystem fileSystemOf(const QString& folder) {
    FileSystem result;
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return result;
    result.readOnly = (info.f_flag & ST_RDONLY) != 0;
    // Root may write into the blocks kept back for it; everybody else only into the available ones.
    const fsblkcnt_t room = ::geteuid() == 0 ? info.f_bfree : info.f_bavail;
    result.full = room == 0;
    return result;
}

// The file is gone or may be read, with its folder: anything that went wrong was a write.
bool readable(const QString& path, const QString& folder) {
    return allowed(folder, X_OK) && (!QFileInfo::exists(path) || allowed(path, R_OK));
}

bool writable(const QString& path, const QString& folder) {
    if (!allowed(folder, W_OK | X_OK))
        return false;
    for (const QString& file :
         QStringList{path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")}) {
        if (QFileInfo::exists(file) && !allowed(file, W_OK))
            return false;
    }
    return true;
}

QString describe(StoreFault::Kind kind, const QString& path, const QString& folder, bool reading,
                 const QString& engineText) {
    switch (kind) {
    case StoreFault::Kind::DiskFull:
        return QStringLiteral("Cannot write to the database %1: the disk is full. Make room on that disk and "
                              "try again; everything stored before is kept.")
            .arg(path);
    case StoreFault::Kind::ReadOnly:
        return QStringLiteral("Cannot write to the database %1: it is on a read-only file system. Mount it "
                              "for writing, or copy the data folder to a writable place and set KIVRO_HOME "
                              "to it; nothing in the file was changed.")
            .arg(path);
    case StoreFault::Kind::Permission:
        return (reading ? QStringLiteral("Cannot read the database %1: the user %2 may not read it or its "
                                         "folder %3 (permission denied).")
                        : QStringLiteral("Cannot write to the database %1: the user %2 may not change it or "
                                         "its folder %3 (permission denied)."))
                   .arg(path, OperatingSystemUser(), folder) +
               QStringLiteral(" Run the program as the user who owns the data folder, or give this user "
                              "access to the folder and its files; nothing in them was changed.");
    case StoreFault::Kind::Busy:
        return QStringLiteral("The database %1 stayed locked by another program for more than %2 seconds, "
                              "so nothing was written. Try again when that program has finished.")
            .arg(path)
            .arg(StoreBusyWaitMs / 1000);
    case StoreFault::Kind::Damaged:
        return QStringLiteral("The database %1 cannot be used: %2. Restore the file from a backup, or move "
                              "it away to start with empty tables.")
            .arg(path, engineText);
    case StoreFault::Kind::Gone:
        return StoreFault::gone(path).message();
    case StoreFault::Kind::Unreachable:
    case StoreFault::Kind::Other:
        break;
    }
    return QStringLiteral("Database %1: %2").arg(path, engineText);
}

} // namespace

StoreFault StoreFault::classify(const QString& path, int engineCode, int systemErrno,
                                const QString& engineText) {
    const QString folder = QFileInfo(path).absolutePath();
    const int primary = engineCode & 0xff;
    const bool reading = !readable(path, folder);
    Kind kind = Kind::Other;
    if (primary == SQLITE_FULL || systemErrno == ENOSPC || systemErrno == EDQUOT) {
        kind = Kind::DiskFull;
    } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        kind = Kind::Busy;
    } else if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
        kind = Kind::Damaged;
    } else if (primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR ||
               primary == SQLITE_PERM || primary == SQLITE_AUTH) {
        // The engine says "disk I/O error" or "unable to open database file" for most of these: the file
        // system tells what it is.
        const FileSystem fileSystem = fileSystemOf(folder);
        if (systemErrno == EROFS || fileSystem.readOnly)
            kind = Kind::ReadOnly;
        else if (systemErrno == EACCES || systemErrno == EPERM || reading || !writable(path, folder))
            kind = Kind::Permission;
        else if (fileSystem.full)
            kind = Kind::DiskFull;
    }
    return StoreFault(kind, describe(kind, path, folder, reading, engineText));
}

// SQLSTATE classes: 08 connection, 57P01..03 the server shut down, 53 out of resources (53100 disk full),
// Another program opening the path now finds another file or none, and would start a new, empty fleet
// there: what this one writes from now on would be lost with the file it holds open.
StoreFault StoreFault::gone(const QString& path) {
    return StoreFault(Kind::Gone,
                      QStringLiteral("The database %1 was deleted, moved away or replaced while this program "
                                     "ran, so nothing more is written. Put the file back (from a backup if "
                                     "need be) and start the program again.")
                          .arg(path));
}

// 42501 privilege, 25006 read-only transaction, 40001/40P01/55P03 serialization, deadlock, lock wait.
StoreFault StoreFault::fromServer(const QString& server, const QString& sqlState, const QString& serverText) {
    // Qt's driver gives the server's "ERROR:  text" and a line "(SQLSTATE)"; libpq's own messages run over
    // several lines. The operator reads one line of what went wrong.
    QString reason = serverText;
    static const QRegularExpression severity(QStringLiteral("^\\s*(ERROR|FATAL|PANIC):\\s+"));
    static const QRegularExpression state(QStringLiteral("\\s*\\([0-9A-Z]{0,5}\\)\\s*$"));
    reason.remove(state);
    reason.remove(severity);
    reason = reason.simplified();
    Kind kind = Kind::Other;
    if (sqlState.isEmpty() || sqlState.startsWith(QLatin1String("08")) ||
        sqlState.startsWith(QLatin1String("57P")))
        kind = Kind::Unreachable;
    else if (sqlState == QLatin1String("53100"))
        kind = Kind::DiskFull;
    else if (sqlState == QLatin1String("42501"))
        kind = Kind::Permission;
    else if (sqlState == QLatin1String("25006"))
        kind = Kind::ReadOnly;
    else if (sqlState == QLatin1String("40001") || sqlState == QLatin1String("40P01") ||
             sqlState == QLatin1String("55P03"))
        kind = Kind::Busy;
    QString text;
    switch (kind) {
    case Kind::Unreachable:
        text = QStringLiteral("Cannot reach the database server of %1: %2. Nothing was written; start the "
                              "server or check the service file (~/.pg_service.conf or PGSERVICEFILE) and "
                              "~/.pgpass, then try again.")
                   .arg(server, reason);
        break;
    case Kind::DiskFull:
        text =
            QStringLiteral("Cannot write to the database of %1: the server's disk is full (%2). Everything "
                           "stored before is kept.")
                .arg(server, reason);
        break;
    case Kind::Permission:
        text = QStringLiteral("The database role of %1 may not do this (%2). Ask the database's owner to "
                              "grant the operator role its rights; nothing was changed.")
                   .arg(server, reason);
        break;
    case Kind::ReadOnly:
        text = QStringLiteral("The database server of %1 takes no writes now (%2); nothing was changed.")
                   .arg(server, reason);
        break;
    case Kind::Busy:
        text = QStringLiteral("The database of %1 was busy with another program's write (%2), so nothing was "
                              "written. Try again.")
                   .arg(server, reason);
        break;
    default:
        text = QStringLiteral("Database %1: %2").arg(server, reason);
        break;
    }
    StoreFault fault(kind, text);
    fault.m_reason = reason;
    return fault;
}

} // namespace kivro
