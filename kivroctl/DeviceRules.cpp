#include "DeviceRules.h"

#include "address/UIPAddrUtils.h"
#include "platform/Errors.h"

#include <QStringList>

namespace kivro::ctl {

namespace {

// The address control stores the four numbers without padding: "10.0.0.7".
QString storedAddress(const QString& text) {
    try {
        ValidateIPString(text);
        QStringList numbers;
        for (int n = 1; n <= 4; ++n)
            numbers << QString::number(GetIPTriplet(text, n));
        return numbers.join(QLatin1Char('.'));
    } catch (const KivroError&) {
        return {};
    }
}

} // namespace

QString DeviceFault(DeviceFields& fields, bool passwordRequired) {
    if (const QString fault = NameFault(fields.name, NameRole::Device); !fault.isEmpty())
        return fault;
    const QString address = storedAddress(fields.address);
    if (address.isEmpty())
        return QStringLiteral("Invalid IP Address");
    fields.address = address;
    if (fields.port.isEmpty())
        return QStringLiteral("You MUST enter a Port");
    bool numeric = false;
    const int port = fields.port.toInt(&numeric);
    if (!numeric || fields.port.size() > 5 || !AllDigits(fields.port) || port < 1 || port > 65535)
        return QStringLiteral("Invalid Port Number");
    fields.port = QString::number(port);
    if (passwordRequired && fields.password.isEmpty())
        return QStringLiteral("You Forgot to enter the Kivro's Password");
    return PasswordFault(fields.password);
}

} // namespace kivro::ctl
