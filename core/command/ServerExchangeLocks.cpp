#include "ServerExchangeLocks.h"

#include "store/Database.h"
#include "store/ServerLocks.h"

#include <QTimer>

namespace kivro {

ServerExchangeLocks::ServerExchangeLocks(const StoreSettings& settings, QObject* parent)
    : QObject(parent), m_locks(std::make_unique<ServerLocks>(settings)) {}

ServerExchangeLocks::~ServerExchangeLocks() = default;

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
    QTimer::singleShot(afterMs, this, [this, index] { m_locks->unlock(ServerExchangeLockBase + index); });
}

} // namespace kivro
