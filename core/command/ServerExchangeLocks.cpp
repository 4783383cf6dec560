#include "ServerExchangeLocks.h"

#include "store/Database.h"
#include "store/ServerLocks.h"

#include <QThread>
#include <QTimer>

namespace kivro {

ServerExchangeLocks::ServerExchangeLocks(const StoreSettings& settings, QObject* parent)
    : QObject(parent), m_locks(std::make_unique<ServerLocks>(settings)) {}

ServerExchangeLocks::~ServerExchangeLocks() {
    qint64 leftMs = 0;
    for (const QDeadlineTimer& pause : std::as_const(m_pauses))
        leftMs = std::max(leftMs, pause.remainingTime());
    if (leftMs > 0)
        QThread::msleep(static_cast<unsigned long>(leftMs));
}

namespace {
// The address, all 32 bits of it, is the first key; the second holds the class above the port.
qint32 firstKey(const DeviceEndpoint& device) {
    return qint32(device.address);
}
qint32 secondKey(const DeviceEndpoint& device) {
    return qint32(quint32(ServerDeviceLockClass) << 16 | device.port);
}
quint64 pauseKey(const DeviceEndpoint& device) {
    return quint64(device.address) << 16 | device.port;
}
} // namespace

bool ServerExchangeLocks::tryLock(const DeviceEndpoint& device) {
    return m_locks->tryLock(firstKey(device), secondKey(device));
}

bool ServerExchangeLocks::reached() const {
    return m_locks->reached();
}

void ServerExchangeLocks::release(const DeviceEndpoint& device, int afterMs) {
    if (afterMs <= 0) {
        m_locks->unlock(firstKey(device), secondKey(device));
        return;
    }
    const quint64 key = pauseKey(device);
    m_pauses.insert(key, QDeadlineTimer(afterMs));
    QTimer::singleShot(afterMs, this, [this, device, key] {
        // A later pause of the same device (taken again meanwhile) stays to be waited out.
        if (m_pauses.value(key).hasExpired())
            m_pauses.remove(key);
        m_locks->unlock(firstKey(device), secondKey(device));
    });
}

} // namespace kivro
