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

bool ServerExchangeLocks::tryLock(quint16 index) {
    return m_locks->tryLock(ServerExchangeLockBase + index);
}

bool ServerExchangeLocks::reached() const {
    return m_locks->reached();
}

void ServerExchangeLocks::release(quint16 index, int afterMs) {
    if (afterMs <= 0) {
        m_locks->unlock(ServerExchangeLockBase + index);
        return;
    }
    m_pauses.insert(index, QDeadlineTimer(afterMs));
    QTimer::singleShot(afterMs, this, [this, index] {
        // A later pause of the same device (taken again meanwhile) stays to be waited out.
        if (m_pauses.value(index).hasExpired())
            m_pauses.remove(index);
        m_locks->unlock(ServerExchangeLockBase + index);
    });
}

} // namespace kivro
