#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#ifdef KIVRO_HAVE_CONSOLE
#include "platform/Dialogs.h"
#include "platform/Shell.h"
#include "store/Schema.h"

#include <QList>

namespace kivro {
class Database;
}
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

// Path of a program built in this tree (KIVRO_BIN_DIR is set by the test runner).
QString builtProgram(const QString& relativePath);

// What the toolkit puts on the screen for a label, message box or tooltip text of this format: rich
// text when it guesses so, the text itself otherwise.
QString shownText(const QString& text, Qt::TextFormat format = Qt::AutoText);
// What a tab, menu item or button shows for its caption: "&&" is an ampersand, a single `&` marks the
// mnemonic and is not shown.
QString shownCaption(const QString& caption);

#ifdef KIVRO_HAVE_CONSOLE
// Answers message boxes without showing them and remembers what would have been shown.
class RecordingDialogs : public Dialogs {
public:
    struct Shown {
        QString title;
        QString text;
        Icon icon;
    };
    void message(QWidget* parent, const QString& title, const QString& text, Icon icon) override;
    bool ask(QWidget* parent, const QString& title, const QString& text) override;
    void beep() override { ++beeps; }

    QList<Shown> shown;
    QList<Shown> asked;
    bool nextAnswer = true;
    int beeps = 0;
    QString lastText() const { return shown.isEmpty() ? QString() : shown.last().text; }
};

// Rows for a test's database, written the way the dialogs write them.
quint16 addDevice(Database& db, const QString& name, quint16 port = 9, const QString& password = {},
                  const QString& address = QStringLiteral("127.0.0.1"));
quint16 addGroup(Database& db, const QString& name, const QList<quint16>& members = {});
void addMember(Database& db, quint16 group, quint16 device);
int rowCount(Database& db, Table table);

// Records the programs and addresses the console would start.
class RecordingShell : public Shell {
public:
    bool openUrl(const QUrl& url) override;
    bool startDetached(const QString& program, const QStringList& arguments) override;
    QStringList started;  // "program arg1 arg2" or the URL text
    bool canStart = true; // false: every start fails, and nothing is recorded
};
#endif

} // namespace kivro::test
