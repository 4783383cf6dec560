#pragma once

#include "CoreSupport.h"

#include <QString>
#include <QStringList>

#ifdef KIVRO_HAVE_CONSOLE
#include "platform/Dialogs.h"
#include "platform/Shell.h"

#include <QList>
#endif

namespace kivro::test {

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
    // Answers with nextText and remembers the label asked with (in typed).
    QString text(QWidget*, const QString& title, const QString& label) override {
        typed.append({title, label, Icon::Question});
        return nextText;
    }
    QList<Shown> typed;
    QString nextText;
    // Answers with nextFileName (empty: cancelled) and remembers the title asked with.
    QString saveFileName(QWidget* parent, const QString& title, const QString& suggested,
                         const QString& filter) override;

    QList<Shown> shown;
    QList<Shown> asked;
    bool nextAnswer = true;
    int beeps = 0;
    QString nextFileName;
    QStringList fileTitles;
    QString lastText() const { return shown.isEmpty() ? QString() : shown.last().text; }
};

// Records the programs and addresses the console would start.
class RecordingShell : public Shell {
public:
    bool openUrl(const QUrl& url, const OpenFailed& failed = {}) override;
    bool startDetached(const QString& program, const QStringList& arguments) override;
    QStringList started;  // "program arg1 arg2" or the URL text
    bool canStart = true; // false: every start fails, and nothing is recorded
};
#endif

} // namespace kivro::test
