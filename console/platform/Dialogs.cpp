#include "Dialogs.h"

#include "ShownText.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace kivro {

namespace {
QMessageBox::Icon toQt(Dialogs::Icon icon) {
    switch (icon) {
    case Dialogs::Icon::Information:
        return QMessageBox::Information;
    case Dialogs::Icon::Warning:
        return QMessageBox::Warning;
    case Dialogs::Icon::Error:
        return QMessageBox::Critical;
    case Dialogs::Icon::Question:
        return QMessageBox::Question;
    case Dialogs::Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

// A box over a window blocks that window's program windows only: the connection-failure notices, which
// belong to none, can still be closed.
void keepNoticesInReach(QMessageBox& box) {
    if (box.parentWidget())
        box.setWindowModality(Qt::WindowModal);
}
} // namespace

void Dialogs::message(QWidget* parent, const QString& title, const QString& text, Icon icon) {
    QMessageBox box(toQt(icon), title, QString(), QMessageBox::Ok, parent);
    ShownText::setMessage(box, text);
    keepNoticesInReach(box);
    box.exec();
}

QString Dialogs::text(QWidget* parent, const QString& title, const QString& label) {
    bool ok = false;
    const QString typed = QInputDialog::getText(parent, title, label, QLineEdit::Normal, QString(), &ok);
    return ok ? typed : QString();
}

bool Dialogs::ask(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, QString(), QMessageBox::Yes | QMessageBox::No, parent);
    ShownText::setMessage(box, text);
    box.setDefaultButton(QMessageBox::No);
    keepNoticesInReach(box);
    return box.exec() == QMessageBox::Yes;
}

void Dialogs::beep() {
    QApplication::beep();
}

QString Dialogs::saveFileName(QWidget* parent, const QString& title, const QString& suggested,
                              const QString& filter) {
    return QFileDialog::getSaveFileName(parent, title, suggested, filter);
}

void Dialogs::refuse(QWidget* parent, const QString& text) {
    beep();
    error(parent, text);
}

} // namespace kivro
