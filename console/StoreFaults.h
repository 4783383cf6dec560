#pragma once

#include <QObject>
#include <QString>

class QLabel;
class QTimer;

namespace kivro {

class Database;
class StoreFault;
class TKivroCCMain;

// Where every store fault the console meets goes, whichever part met it: an event handler, the command
// channel, the timers or the change seam. A server that cannot be reached is one lasting line in the
// status bar for as long as it stays away, not a notice for each write that fails meanwhile; the console
// tries it again at the store's back-off and says in a short line when it answers again. Every other
// fault, and every fault of a file, goes to the store fault notice (or its caller's box) as before.
class StoreFaults : public QObject {
    Q_OBJECT
public:
    StoreFaults(Database& db, TKivroCCMain& window);

    // A fault that escaped an event handler.
    void show(const StoreFault& fault);
    // True when the server cannot be reached now, which the status bar then says: the caller shows
    // nothing of its own. A fault told in words only is checked against the server itself.
    bool serverAway(const StoreFault& fault);
    bool serverAway();
    // Known to be away: nothing is asked of the server to tell.
    bool serverDown() const { return m_down; }
    // "the database server of the PostgreSQL service NAME cannot be reached", for what was not done.
    QString awayText() const;

    // How often the server is tried while it is away; the store's back-off spaces the real attempts.
    static constexpr int LookMs = 1000;

    // The lasting line; made when the server first goes away.
    QLabel* OutageLabel = nullptr;

signals:
    // The server answers again: what was read from it may be shown afresh.
    void serverBack();

private:
    bool confirm();
    void goDown(const QString& reason);
    void look();

    Database& m_db;
    TKivroCCMain& m_window;
    QTimer* m_look;
    bool m_down = false;
};

} // namespace kivro
