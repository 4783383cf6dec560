#pragma once

#include "platform/DataFolder.h"

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace kivro {

// One console per data folder: two would fire each timer twice, undo each other's edits and reset
// each other's statuses. The first start holds a lock file beside the database (a crashed console's
// lock is recognised as stale and taken over) and listens for later starts, which ask it to bring
// its window to the front and then end.
//
// The lock is KivroCC.console.lock. Consoles before it held KivroCC.lock, which with KIVRO_HOME is also
// the settings file's own lock: a start also defers to a console that still holds that one.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const DataFolder& folder, QObject* parent = nullptr);

    // The lock file of the folder's console.
    static QString lockPath(const DataFolder& folder);

    // True when this process is now the folder's console.
    bool claim();
    // For a start that found another console: asks it to bring its window to the front, says so on
    // standard error and gives the exit code.
    int handOver();

    // The window to bring to the front; a request that came before it existed is answered now.
    void setWindow(QWidget* window);

private slots:
    void answer();

private:
    void raiseWindow();
    bool olderConsoleRuns() const;

    QString m_folder;
    QLockFile m_lock;
    QString m_serverName;
    QLocalServer m_server;
    QPointer<QWidget> m_window;
    bool m_raisePending = false;
};

} // namespace kivro
