#include "CoreSupport.h"

#ifdef KIVRO_HAVE_CORE
#include "store/Database.h"
#include "store/TableHandle.h"
#endif

#include <QDir>

namespace kivro::test {

TempHome::TempHome() {
    m_dir.setAutoRemove(true);
    qputenv("KIVRO_HOME", m_dir.path().toLocal8Bit());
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

#endif

} // namespace kivro::test
