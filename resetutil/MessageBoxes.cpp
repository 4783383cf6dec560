#include "MessageBoxes.h"

#include <QApplication>
#include <QMessageBox>

namespace kivro::rst {

void MessageBoxes::error(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), QString(), QMessageBox::Ok, parent);
    // Texts carry what the operator typed and what the system answered: shown as written, never as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.exec();
}

void MessageBoxes::beep() {
    QApplication::beep();
}

} // namespace kivro::rst
