#pragma once

#include <QApplication>

namespace kivro {

class Dialogs;
class StoreFaults;

// The console's application object: its general error handler shows any error that escapes an
// event handler in a message box, and the program goes on. A fault of the store goes to the one store
// fault notice instead, which counts its repeats.
class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
    void setDialogs(Dialogs* dialogs) { m_dialogs = dialogs; }
    // The console's one place for store faults, while it runs (a server away goes to its status bar).
    void setStoreFaults(StoreFaults* faults) { m_storeFaults = faults; }

private:
    void showError(const QString& text);
    Dialogs* m_dialogs = nullptr;
    StoreFaults* m_storeFaults = nullptr;
};

} // namespace kivro
