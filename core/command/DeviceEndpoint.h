#pragma once

#include <QString>
#include <QtGlobal>

namespace kivro {

// The address and port an exchange connects to, read from a device's stored texts the one way the
// channel reads them before it connects: four plain decimal numbers 0..255 (never octal, hex or a short
// form, which a resolver would take for some other address) and a port 1..65535. Whatever else two rows
// hold, they reach the same device exactly when their endpoints are equal; texts that give no endpoint
// are never connected to.
struct DeviceEndpoint {
    quint32 address = 0;
    quint16 port = 0; // 0: the stored texts give no endpoint

    static DeviceEndpoint fromStored(const QString& address, const QString& port);
    bool valid() const { return port != 0; }
    // "10.0.0.7:80", for messages.
    QString text() const;
    friend bool operator==(const DeviceEndpoint&, const DeviceEndpoint&) = default;
};

} // namespace kivro
