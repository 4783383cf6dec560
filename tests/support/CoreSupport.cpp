#include "CoreSupport.h"

#ifdef KIVRO_HAVE_CORE
#include "store/Database.h"
#include "store/HistoryQuery.h"
#include "store/TableHandle.h"
#endif

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStorageInfo>
#include <unistd.h>

namespace kivro::test {

TempHome::TempHome() {
    m_dir.setAutoRemove(true);
    qputenv("KIVRO_HOME", m_dir.path().toLocal8Bit());
}

ProgramScratch::ProgramScratch() {
    m_dir.setAutoRemove(true);
}

void ProgramScratch::addTo(QProcessEnvironment& environment) const {
    environment.insert(QStringLiteral("TMPDIR"), m_dir.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
}

QString builtProgram(const QString& relativePath) {
    return QDir(qEnvironmentVariable("KIVRO_BIN_DIR")).filePath(relativePath);
}

#ifdef KIVRO_HAVE_CORE
quint16 addDevice(Database& db, const QString& name, quint16 port, const QString& password,
                  const QString& address) {
    TableHandle master(db, Table::Master);
    master.open();
    master.append();
    master.setField(QStringLiteral("Name"), name);
    master.setField(QStringLiteral("IPAddress"), address);
    master.setField(QStringLiteral("Port"), QString::number(port));
    master.setField(QStringLiteral("Password"), password);
    master.post();
    return quint16(master.asInt(QStringLiteral("Index")));
}

quint16 addGroup(Database& db, const QString& name, const QList<quint16>& members) {
    TableHandle master(db, Table::Master);
    master.open();
    master.append();
    master.setField(QStringLiteral("Name"), name);
    master.setField(QStringLiteral("Group"), true);
    master.post();
    const auto group = quint16(master.asInt(QStringLiteral("Index")));
    for (quint16 member : members)
        addMember(db, group, member);
    return group;
}

void addMember(Database& db, quint16 group, quint16 device) {
    TableHandle groups(db, Table::Group);
    groups.open();
    groups.append();
    groups.setField(QStringLiteral("GroupIndex"), group);
    groups.setField(QStringLiteral("Index"), device);
    groups.post();
}

int rowCount(Database& db, Table table) {
    TableHandle handle(db, table);
    handle.open();
    return handle.rowCount();
}

qint64 addHistory(Database& db, const HistoryRow& row) {
    QSqlQuery insert = db.prepare(QStringLiteral(
        "INSERT INTO \"History\" (\"Time\", \"Index\", \"Name\", \"IPAddress\", \"Port\", \"Action\", "
        "\"Source\", \"Process\", \"User\", \"Outcome\", \"Status\", \"Reply\", \"Note\") "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // Empty, not NULL: the channel writes '' for a text it does not have.
    auto text = [](const QString& value) { return QVariant(value.isNull() ? QStringLiteral("") : value); };
    for (const QVariant& value :
         {QVariant(row.time), QVariant(row.index), text(row.name), text(row.address), text(row.port),
          text(row.action), text(row.source), text(row.process), text(row.user), text(row.outcome),
          row.status ? QVariant(int(*row.status)) : QVariant(), text(row.reply), text(row.note)})
        insert.addBindValue(value);
    Database::exec(insert);
    return insert.lastInsertId().toLongLong();
}

#endif

} // namespace kivro::test
