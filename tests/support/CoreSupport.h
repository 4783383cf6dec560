#pragma once

#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#ifdef KIVRO_HAVE_CORE
#include "store/Schema.h"

namespace kivro {
class Database;
struct HistoryRow;
} // namespace kivro
#endif

namespace kivro::test {

// A fresh, empty data folder for one test.
class TempHome {
public:
    TempHome();
    QString path() const { return m_dir.path(); }
    QString file(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

// A small filesystem of its own (tmpfs) in a fresh folder, to fill up. Mounting needs root; without it
// mounted() is false and reason() says why. Unmounted when it goes.
class SmallDisk {
public:
    explicit SmallDisk(int kib = 2048);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }
    QString reason() const { return m_reason; }
    QString path() const { return m_dir.path(); }
    // A file that takes all the room left; true when the disk is then full.
    bool fill();
    // Removes that file.
    void empty();

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_reason;
};

// Path of a program built in this tree (KIVRO_BIN_DIR is set by the test runner).
QString builtProgram(const QString& relativePath);

#ifdef KIVRO_HAVE_CORE
// Rows for a test's database, written the way the dialogs write them.
quint16 addDevice(Database& db, const QString& name, quint16 port = 9, const QString& password = {},
                  const QString& address = QStringLiteral("127.0.0.1"));
quint16 addGroup(Database& db, const QString& name, const QList<quint16>& members = {});
void addMember(Database& db, quint16 group, quint16 device);
int rowCount(Database& db, Table table);
// One History row as the channel would write it (its id is ignored); returns the new row's Id.
qint64 addHistory(Database& db, const HistoryRow& row);
#endif

} // namespace kivro::test
