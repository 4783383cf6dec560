#include "Application.h"

#include "platform/Dialogs.h"
#include "platform/Errors.h"

namespace kivro {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const KivroError& error) {
        showError(error.message());
    } catch (const std::exception& error) {
        showError(QString::fromLocal8Bit(error.what()));
    }
    return false;
}

void Application::showError(const QString& text) {
    qWarning("%s", qPrintable(text));
    if (m_dialogs)
        m_dialogs->error(activeWindow(), text);
}

} // namespace kivro
