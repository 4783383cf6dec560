#pragma once

#include <QByteArray>
#include <QString>

namespace kivro {

// Writes a file whole or not at all: a new file next to path is written and synced, then renamed into
// place. A link found at path is replaced by the file, never followed: nobody can plant one to have the
// data written somewhere else. With userOnly the file is the user's alone (0600) from its first byte;
// otherwise it gets the mode the umask allows. Throws KivroError naming the file.
void SaveWhole(const QString& path, const QByteArray& bytes, bool userOnly);

} // namespace kivro
