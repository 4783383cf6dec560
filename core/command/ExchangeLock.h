#pragma once

#include "DeviceEndpoint.h"

#include <QString>
#include <memory>

namespace kivro {

class ServerExchangeLocks;

// One request at a time per device, whichever process makes it: the console, kivroctl and the
// service lock the device's slot in one file of the data folder (a byte-range lock) from the connect to
// the disconnect. The slot also keeps the end of the pause after the device's last exchange, so the
// next exchange to it, from any process, waits that pause out even when the process that made the last
// one has gone on to other devices or ended.
//
// A device is its address and port, not its row: two rows that name one endpoint share its slot. The
// slot is a mix of the two into 16 bits; two endpoints of one address, or of one /16 network on one
// port, never share a slot. Others may, and then only wait for each other as one device would: each
// exchange to the slot still waits for the pause after the last one, so the pause ends recorded there
// only grow.
class ExchangeLock {
public:
    // The slots lie at Slot * SlotBytes; the file's bytes after the last slot are free for other records
    // the data folder's processes share (PowerOnSpacing).
    static constexpr qint64 SlotBytes = sizeof(qint64);
    static constexpr qint64 DeviceSlotsEnd = 65536 * SlotBytes;
    static quint16 slotOf(const DeviceEndpoint& device);

    explicit ExchangeLock(const QString& path);
    ~ExchangeLock();
    ExchangeLock(const ExchangeLock&) = delete;
    ExchangeLock& operator=(const ExchangeLock&) = delete;

    // Never waits. True when this lock holds the device's slot now (also when it held it already). A
    // file that cannot be opened or locked at all counts as held: the exchange must not stop for it.
    // Holds one device at a time: taking another gives the first back. An endpoint that is not valid is
    // never connected to: it is held at once and locks nothing.
    bool tryLock(const DeviceEndpoint& device);
    void unlock();
    bool locked() const { return m_locked; }
    // Nanoseconds of the held device's pause still to run (0 when it is over or nothing is held).
    qint64 pauseLeftNs() const;
    // The held device's pause ends this many milliseconds from now.
    void recordPause(int ms);

    // A data folder whose store is a server shares its devices with other machines: the device's lock on
    // the server is taken as well, and kept until the pause recorded for it is over.
    void useServer(std::shared_ptr<ServerExchangeLocks> server);
    // The last tryLock failed because that server could not be reached, not because another process
    // holds the device.
    bool serverAway() const { return m_serverAway; }

private:
    QString m_path;
    int m_fd = -1;
    bool m_locked = false;
    DeviceEndpoint m_device;
    quint16 m_slot = 0;
    std::shared_ptr<ServerExchangeLocks> m_server;
    bool m_serverLocked = false;
    bool m_serverAway = false;
    int m_pauseMs = 0;
};

} // namespace kivro
