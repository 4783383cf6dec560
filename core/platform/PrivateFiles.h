#pragma once

#include <QString>
#include <sys/types.h>

namespace kivro {

// Every file the programs make in the data folder is the user's alone (mode 0600), whatever the umask:
// the database, the files the engine keeps beside it, the locks and the runner's minute.
namespace PrivateFiles {

// Makes an empty file of mode 0600 unless one is there already. Failures are left to the caller's own
// use of the file, which names them.
void create(const QString& path);
// A file of this user that others may read or write (made by an earlier version, or under another umask)
// becomes the user's alone. A missing file, or another user's, is left as it is.
void restrict(const QString& path);

// While it lives, files this process makes are private to the user, whoever makes them (a lock file,
// a file saved whole); the umask before it comes back after it.
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    mode_t m_previous;
};

} // namespace PrivateFiles

} // namespace kivro
