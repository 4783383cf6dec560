#pragma once

#include "DeviceEndpoint.h"

#include <QDeadlineTimer>
#include <QMap>
#include <QObject>
#include <memory>

namespace kivro {

class ServerLocks;
struct StoreSettings;

// One exchange at a time per device across the machines of one server: the device's advisory lock on
// the server, held from the connect until the device's pause after the exchange is over, so that another
// machine's next exchange to it waits that pause out too. A device is its address and port: its key is
// the two of them, whole, in the server's two-integer key space (see ServerDeviceLockClass), which the
// fleet's own locks, of one bigint key each, never meet.
class ServerExchangeLocks : public QObject {
    Q_OBJECT
public:
    explicit ServerExchangeLocks(const StoreSettings& settings, QObject* parent = nullptr);
    // Waits out the pauses still running before the connection (and every lock with it) goes: a program
    // that ends right after its exchange, as kivroctl does, must not hand the device on before its pause.
    ~ServerExchangeLocks() override;

    // Never waits; false while another process holds the device (or the server cannot be reached: an
    // exchange that could not be recorded is not begun).
    bool tryLock(const DeviceEndpoint& device);
    // The last tryLock reached the server: false tells an unreachable server from another holder.
    bool reached() const;
    // Gives the device back once afterMs have passed.
    void release(const DeviceEndpoint& device, int afterMs);

private:
    std::unique_ptr<ServerLocks> m_locks;
    QMap<quint64, QDeadlineTimer> m_pauses; // devices held until their pause is over
};

} // namespace kivro
