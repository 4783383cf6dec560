#include "TestSupport.h"

#ifdef KIVRO_HAVE_CONSOLE
#include "store/Database.h"
#include "store/TableHandle.h"
#endif

#include <QDir>
#include <QTextDocument>
#include <QUrl>

namespace kivro::test {

TempHome::TempHome() {
    m_dir.setAutoRemove(true);
    qputenv("KIVRO_HOME", m_dir.path().toLocal8Bit());
}

QString builtProgram(const QString& relativePath) {
    return QDir(qEnvironmentVariable("KIVRO_BIN_DIR")).filePath(relativePath);
}

QString shownText(const QString& text, Qt::TextFormat format) {
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

QString shownCaption(const QString& caption) {
    QString shown;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption.at(i) == u'&') {
            if (i + 1 < caption.size() && caption.at(i + 1) == u'&')
                shown += u'&';
            ++i;
            if (i < caption.size() && caption.at(i) != u'&')
                shown += caption.at(i);
            continue;
        }
        shown += caption.at(i);
    }
    return shown;
}

#ifdef KIVRO_HAVE_CONSOLE
void RecordingDialogs::message(QWidget*, const QString& title, const QString& text, Icon icon) {
    shown.append({title, text, icon});
}

bool RecordingDialogs::ask(QWidget*, const QString& title, const QString& text) {
    asked.append({title, text, Icon::Question});
    return nextAnswer;
}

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

bool RecordingShell::openUrl(const QUrl& url) {
    if (canStart)
        started.append(url.toString());
    return canStart;
}

bool RecordingShell::startDetached(const QString& program, const QStringList& arguments) {
    if (canStart)
        started.append((QStringList{program} + arguments).join(' '));
    return canStart;
}
#endif

} // namespace kivro::test
