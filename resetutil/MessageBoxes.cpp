#include "MessageBoxes.h"

#include <QApplication>
#include <QMessageBox>

namespace kivro::rst {

void MessageBoxes::error(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, parent);
    box.exec();
}

void MessageBoxes::beep() {
    QApplication::beep();
}

} // namespace kivro::rst
