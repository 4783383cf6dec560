#pragma once

#include <QByteArray>
#include <QString>

namespace kivro {

// A file written whole or not at all: a new file next to path is written and synced, then renamed into
// place by commit(). A link found at path is replaced by the file, never followed: nobody can plant one
// to have the data written somewhere else (QSaveFile writes through it). With userOnly the file is the
// user's alone (0600) from its first byte; otherwise it gets the mode the umask allows. Nothing is left
// behind when it is dropped without a commit.
class WholeFile {
public:
    WholeFile(const QString& path, bool userOnly);
    ~WholeFile();
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    bool open();
    bool write(const QByteArray& bytes);
    bool commit();
    const QString& fileName() const { return m_path; }
    // Why the last call failed, in the system's words.
    QString errorString() const;

private:
    bool fail(int error);
    void discard();

    QString m_path;
    bool m_userOnly;
    QByteArray m_scratch;
    int m_fd = -1;
    int m_error = 0;
};

// The whole file in one call. Throws KivroError naming the file.
void SaveWhole(const QString& path, const QByteArray& bytes, bool userOnly);

} // namespace kivro
