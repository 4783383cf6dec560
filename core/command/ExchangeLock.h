#pragma once

#include <QString>

namespace kivro {

// One exchange at a time reaches the devices, whichever process makes it: the console, kivroctl and
// the service each hold this lock (an flock on a file in the data folder) from the connect until the
// pause after the exchange has run out.
class ExchangeLock {
public:
    explicit ExchangeLock(const QString& path);
    ~ExchangeLock();
    ExchangeLock(const ExchangeLock&) = delete;
    ExchangeLock& operator=(const ExchangeLock&) = delete;

    // Never waits. True when this process holds the lock now (also when it held it already). A file
    // that cannot be opened or locked at all counts as held: the exchange must not stop for it.
    bool tryLock();
    void unlock();
    bool locked() const { return m_locked; }

private:
    QString m_path;
    int m_fd = -1;
    bool m_locked = false;
};

} // namespace kivro
