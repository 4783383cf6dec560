#include "ResetApplication.h"

#include "MessageBoxes.h"

#include <exception>

namespace kivro::rst {

ResetApplication::ResetApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool ResetApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        if (m_boxes)
            m_boxes->error(nullptr, QString::fromUtf8(error.what()));
    } catch (...) {
        if (m_boxes)
            m_boxes->error(nullptr, QStringLiteral("An unexpected error occurred."));
    }
    return false;
}

} // namespace kivro::rst
