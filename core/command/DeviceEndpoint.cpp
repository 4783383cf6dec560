#include "DeviceEndpoint.h"

#include "address/UIPAddrUtils.h"
#include "platform/Errors.h"

#include <QHostAddress>

namespace kivro {

DeviceEndpoint DeviceEndpoint::fromStored(const QString& address, const QString& port) {
    bool portOk = false;
    const int number = port.trimmed().toInt(&portOk);
    if (!portOk || number < 1 || number > 65535)
        return {};
    try {
        quint32 value = 0;
        for (int n = 1; n <= 4; ++n)
            value = value << 8 | quint32(GetIPTriplet(address, n));
        return {value, quint16(number)};
    } catch (const KivroError&) {
        return {};
    }
}

QString DeviceEndpoint::text() const {
    return QStringLiteral("%1:%2").arg(QHostAddress(address).toString()).arg(port);
}

} // namespace kivro
