#pragma once

#include <QFlags>
#include <QList>
#include <QObject>
#include <QString>

class QTimer;

namespace kivro {

class Database;

// What another process changed in the store.
enum class StoreChange {
    Devices =
        0x1, // rows of Master added, deleted or edited (name, address, port, password, ticks, timer mark)
    Statuses = 0x2, // the Status of a device
    Groups = 0x4,   // memberships (the table Group)
    Timers = 0x8,   // rows of Timer
};
Q_DECLARE_FLAGS(StoreChanges, StoreChange)
Q_DECLARE_OPERATORS_FOR_FLAGS(StoreChanges)

// The one place where a program hears that another process (kivroctl, the service, a script) changed
// the store, so that its windows follow without reading what did not change.
//
// SQLite: the engine's data_version tells, for the price of a look at shared memory, whether anyone else
// committed since the last look; only then are the serials read that the store's triggers count up per
// kind of change (table Changes). A server: the same serials, and the triggers NOTIFY the fleet's channel;
// each look takes the notifications that came in (LISTEN on the watcher's connection).
// The program's own writes are not reported; it follows them itself.
class ChangeWatcher : public QObject {
    Q_OBJECT
public:
    // About twice a second: a change shows within a second.
    static constexpr int LookMs = 500;

    // Makes the serials and their triggers when the file lacks them; throws KivroError.
    explicit ChangeWatcher(Database& db, QObject* parent = nullptr);
    ~ChangeWatcher() override;

    // One look, as the timer makes it.
    void look();
    // Tells every listener; the look above ends here, and so would a server's notification.
    void report(StoreChanges changes);

    // Makes the table Changes and the triggers that count into it (idempotent).
    static void install(const Database& db);

signals:
    void changed(kivro::StoreChanges changes);
    // On a server: the first look that failed after looks that worked (the server may have gone away).
    void lookFailed(const QString& text);

private:
    void listen();
    StoreChanges heard();
    qint64 dataVersion() const;
    QList<qint64> serials() const;

    Database& m_db;
    QTimer* m_timer;
    qint64 m_dataVersion = 0;
    QString m_channel;
    QList<qint64> m_serials;
    int m_epoch = 0;
    bool m_unreachable = false;
};

} // namespace kivro
