#pragma once

#include "StoreSettings.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariantList>
#include <memory>
#include <utility>

namespace kivro {

class ServerProbe;

// Session advisory locks on the fleet's server, held by a connection of their own: a process that dies,
// or whose connection is lost, gives its locks up with it, so no other machine waits for a dead holder.
// The connection is made at the first lock and again after it was lost (then every lock it held is gone).
class ServerLocks {
public:
    explicit ServerLocks(const StoreSettings& settings);
    ~ServerLocks();
    ServerLocks(const ServerLocks&) = delete;
    ServerLocks& operator=(const ServerLocks&) = delete;

    // Never waits. False when another session holds the lock, or the server cannot be reached.
    // Taken again by the same object it nests, as the server counts it; each take wants its unlock().
    bool tryLock(qint64 key);
    // Shared: any number of sessions hold it at once; it only keeps tryLock() of the same key out.
    bool tryLockShared(qint64 key);
    void unlock(qint64 key);
    // The same in the server's other key space, two integers: no lock of one bigint key, whatever its
    // value, ever meets one of these.
    bool tryLock(qint32 key1, qint32 key2);
    void unlock(qint32 key1, qint32 key2);
    // True while every lock taken is still held: the connection answers.
    bool alive();
    // libpq's reason when the server cannot be reached now (one try to connect when the connection was
    // lost); empty when it answers.
    QString unreachable();
    // The last call found the server (a tryLock that returned false was refused by another holder).
    bool reached() const { return m_open; }
    // Who holds the key, for the operator ("the kivroctl service (pid 123)", " on HOST" when another
    // machine does); empty when nobody does or it cannot be told.
    QString holder(qint64 key);

    // The value of one StoreInfo entry, read and written outside any write transaction.
    QByteArray info(const QString& name);
    bool setInfo(const QString& name, const QByteArray& value);

private:
    // A key as held: which space (1 for one bigint, 2 for two integers, as the server counts them) and
    // the value (the two integers side by side).
    using HeldKey = std::pair<int, qint64>;
    bool connect();
    bool ask(const QString& sql, const QVariantList& key, bool* answer = nullptr);
    bool take(const QString& sql, const QVariantList& key, HeldKey held);
    // False when this object did not hold it.
    bool giveBack(HeldKey held);

    StoreSettings m_settings;
    QString m_connectionName;
    bool m_open = false;
    QString m_failure; // why the last connect failed
    bool m_everOpen = false;
    std::unique_ptr<ServerProbe> m_probe;
    qint64 m_backOffMs = 0;
    qint64 m_nextTryMs = 0;
    QMap<HeldKey, int> m_held; // key, times taken
};

} // namespace kivro
