#include "Application.h"

#include "StoreFaultNotice.h"
#include "StoreFaults.h"
#include "platform/Dialogs.h"
#include "platform/Errors.h"
#include "store/StoreFault.h"

namespace kivro {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const StoreFault& fault) {
        // A store fault repeats with every write: shown once, its repeats counted; a server that cannot
        // be reached is said once in the console's status bar while it stays away.
        if (m_storeFaults)
            m_storeFaults->show(fault);
        else
            ShowStoreFault(fault.message());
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
