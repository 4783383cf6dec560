#pragma once

#include <QString>

namespace kivro {

// Commands that switch devices on start no closer than a spacing apart, whichever process of the data
// folder sends them, so that a Power ON on a whole fleet cannot trip a breaker. The last start is kept in
// one slot of the devices' lock file, past the devices' own slots, read and written under a byte-range
// lock of its own that is held for a read and a write only.
class PowerOnSpacing {
public:
    explicit PowerOnSpacing(const QString& path);
    ~PowerOnSpacing();
    PowerOnSpacing(const PowerOnSpacing&) = delete;
    PowerOnSpacing& operator=(const PowerOnSpacing&) = delete;

    // Never waits. 0 when a start may be made now, and it is recorded as made; otherwise the nanoseconds
    // until the next one may be (nothing is recorded). A file that cannot be opened or written spaces
    // nothing: no command must stop for it.
    qint64 reserve(int spacingMs);
    // A start made now, recorded whatever the spacing (the one queue spaces its starts by itself).
    void record();

private:
    bool lockSlot(short type);
    QString m_path;
    int m_fd = -1;
};

} // namespace kivro
