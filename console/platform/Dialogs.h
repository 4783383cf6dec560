#pragma once

#include <QString>

class QWidget;

namespace kivro {

// Every message box, confirmation and warning beep of the console goes through here,
// so tests can answer them and read what would have been shown.
class Dialogs {
public:
    enum class Icon { None, Information, Warning, Error, Question };

    virtual ~Dialogs() = default;

    // A box with one OK button.
    virtual void message(QWidget* parent, const QString& title, const QString& text, Icon icon);
    // A box with Yes and No; true for Yes.
    virtual bool ask(QWidget* parent, const QString& title, const QString& text);
    virtual void beep();
    // A line of text the operator types in answer; empty when cancelled.
    virtual QString text(QWidget* parent, const QString& title, const QString& label);
    // Where to save a file: the path chosen, or empty when the operator cancelled.
    virtual QString saveFileName(QWidget* parent, const QString& title, const QString& suggested,
                                 const QString& filter);

    // The usual input-check failure: warning beep, then an error box.
    void refuse(QWidget* parent, const QString& text);
    void error(QWidget* parent, const QString& text) {
        message(parent, QStringLiteral("Error"), text, Icon::Error);
    }
};

} // namespace kivro
