#pragma once

#include <QByteArray>
#include <QString>

namespace kivro {

// Protects device passwords at rest: secret-key authenticated encryption with a per-user key
// kept in its own file (mode 0600), apart from the database.
class PasswordVault {
public:
    // Loads the key file, creating it with a fresh random key when it does not exist.
    explicit PasswordVault(const QString& keyPath);

    // An empty password is stored as no value at all.
    QByteArray seal(const QString& plain) const;
    // A missing value reads as empty; a value the key cannot open also reads as empty.
    QString open(const QByteArray& sealed) const;

private:
    QByteArray m_key;
};

} // namespace kivro
