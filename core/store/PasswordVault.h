#pragma once

#include <QByteArray>
#include <QString>

namespace kivro {

// Protects device passwords at rest: secret-key authenticated encryption with a per-user key
// kept in its own file (mode 0600), apart from the database.
class PasswordVault {
public:
    // Loads the key file. Throws KivroError, naming the file, when it cannot be read or is damaged.
    // A file that others could read is made private to its owner first (see exposed()).
    explicit PasswordVault(const QString& keyPath);
    // A fresh key kept in memory only, for a store that is read and never written.
    PasswordVault();

    // Writes a fresh random key to keyPath unless a key file is already there. The file appears
    // whole and private, or not at all, so a program starting at the same moment never reads half a
    // key. False when another program made the file first (its key is then the one to use).
    static bool createKeyFile(const QString& keyPath);
    // Removes the scratch files that a program stopped in the middle of createKeyFile left beside the
    // key (a kill -9 at the first start). Only this user's, and only those older than a program needs to
    // make its key: another program's scratch file may be in use right now.
    static void removeStaleScratchFiles(const QString& keyPath);
    static constexpr int ScratchLifeSeconds = 60;

    // An empty password is stored as no value at all.
    QByteArray seal(const QString& plain) const;
    // A missing value reads as empty; a value the key cannot open also reads as empty.
    QString open(const QByteArray& sealed) const;
    // True when the value was sealed with this key.
    bool opens(const QByteArray& sealed) const;

    // A sealed known text: kept in the database, it tells which key sealed its passwords.
    QByteArray checkValue() const;
    bool matchesCheckValue(const QByteArray& check) const;

    QString keyPath() const { return m_path; }
    // The key file could be read or written by other users when it was loaded.
    bool exposed() const { return m_exposed; }

private:
    bool unseal(const QByteArray& sealed, QByteArray& plain) const;

    QString m_path;
    QByteArray m_key;
    bool m_exposed = false;
};

} // namespace kivro
