#include "DeviceRules.h"

#include "address/UIPAddrUtils.h"
#include "command/DeviceEndpoint.h"
#include "platform/Errors.h"
#include "store/Database.h"

#include <QSqlQuery>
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

// Why the address rules refuse a text, said for someone at a shell prompt.
QString addressRule(const QString& text) {
    const QStringList numbers = text.split(QLatin1Char('.'));
    if (numbers.size() != 4)
        return QStringLiteral(
            "an IPv4 address is four numbers from 0 to 255 with a dot between them, such as "
            "10.0.0.21");
    QStringList plain;
    for (const QString& number : numbers) {
        if (number.isEmpty() || number.size() > 3 || !AllDigits(number))
            return QStringLiteral("\"%1\" is not a number from 0 to 255").arg(number);
        if (number.toInt() > 255)
            return QStringLiteral("%1 is more than 255").arg(number);
        plain << QString::number(number.toInt());
    }
    // Left: a leading zero, which other programs read as an octal number.
    return QStringLiteral("numbers with a leading zero are refused, because other programs read them as "
                          "octal; write %1")
        .arg(plain.join(QLatin1Char('.')));
}

quint64 endpointKey(const DeviceEndpoint& device) {
    return quint64(device.address) << 16 | device.port;
}

QString quotedValue(const QString& value) {
    constexpr int Shown = 40;
    return QLatin1Char('"') + (value.size() > Shown ? value.left(Shown) + QStringLiteral("…") : value) +
           QLatin1Char('"');
}

} // namespace

const FieldNames FileColumns{QStringLiteral("name"), QStringLiteral("address"), QStringLiteral("port"),
                             QStringLiteral("password")};
const FieldNames AddFlags{QStringLiteral("NAME"), QStringLiteral("--address"), QStringLiteral("--port"),
                          QStringLiteral("the password read with --password-stdin")};

QString DeviceFault(DeviceFields& fields, bool passwordRequired, const FieldNames& names) {
    if (fields.name.trimmed().isEmpty())
        return QStringLiteral("%1 is empty: a device needs a name of 1 to %2 characters")
            .arg(names.name)
            .arg(MaxNameLength);
    if (fields.name.size() > MaxNameLength)
        return QStringLiteral("%1 %2 has %3 characters: a name has at most %4")
            .arg(names.name, quotedValue(fields.name))
            .arg(fields.name.size())
            .arg(MaxNameLength);
    // The rule the dialogs share: no control characters, no blank at either end, UTF-8 only.
    if (const QString fault = NameFault(fields.name, NameRole::Device); !fault.isEmpty())
        return QStringLiteral("%1: %2").arg(names.name, fault);
    if (fields.address.isEmpty())
        return QStringLiteral("%1 is missing: give the device's IPv4 address, such as 10.0.0.21")
            .arg(names.address);
    const QString address = storedAddress(fields.address);
    if (address.isEmpty())
        return QStringLiteral("%1 %2: %3")
            .arg(names.address, quotedValue(fields.address), addressRule(fields.address));
    fields.address = address;
    if (fields.port.isEmpty())
        return QStringLiteral(
                   "%1 is missing: give the device's TCP port, a number from 1 to 65535 (usually 80)")
            .arg(names.port);
    bool numeric = false;
    const int port = fields.port.toInt(&numeric);
    if (!numeric || fields.port.size() > 5 || !AllDigits(fields.port) || port < 1 || port > 65535)
        return QStringLiteral("%1 %2: a port is a whole number from 1 to 65535")
            .arg(names.port, quotedValue(fields.port));
    fields.port = QString::number(port);
    // The password itself is never repeated.
    if (passwordRequired && fields.password.isEmpty())
        return QStringLiteral("%1 is empty: a device needs a password of 1 to %2 characters")
            .arg(names.password)
            .arg(MaxPasswordLength);
    if (fields.password.size() > MaxPasswordLength)
        return QStringLiteral("%1 has %2 characters: a password has at most %3")
            .arg(names.password)
            .arg(fields.password.size())
            .arg(MaxPasswordLength);
    if (const QString fault = PasswordFault(fields.password); !fault.isEmpty())
        return QStringLiteral("%1: %2").arg(names.password, fault);
    return {};
}

EndpointsInUse::EndpointsInUse(Database& db) {
    QSqlQuery master = db.prepare(QStringLiteral(
        "SELECT \"Index\", \"Name\", \"IPAddress\", \"Port\" FROM \"Master\" WHERE \"Group\" = FALSE"));
    Database::exec(master);
    while (master.next()) {
        // Compared as the channel connects: stored texts that it would not connect to reach no device.
        const DeviceEndpoint device =
            DeviceEndpoint::fromStored(master.value(2).toString(), master.value(3).toString());
        if (device.valid() && !m_owners.contains(endpointKey(device)))
            m_owners.insert(endpointKey(device),
                            {master.value(1).toString(), quint16(master.value(0).toUInt()), 0});
    }
}

QString EndpointsInUse::fault(const DeviceFields& fields, const FieldNames& names) const {
    const DeviceEndpoint device = DeviceEndpoint::fromStored(fields.address, fields.port);
    const auto owner = m_owners.constFind(endpointKey(device));
    if (!device.valid() || owner == m_owners.constEnd())
        return {};
    const QString whose =
        owner->line > 0 ? QStringLiteral("\"%1\" on line %2").arg(PlainText(owner->name)).arg(owner->line)
                        : QStringLiteral("\"%1\" (Index %2)").arg(PlainText(owner->name)).arg(owner->index);
    return QStringLiteral("%1 %2 and %3 %4 are those of %5 already: a second row for one device is refused "
                          "unless --same-endpoint says it is meant")
        .arg(names.address, fields.address, names.port, fields.port, whose);
}

void EndpointsInUse::add(const DeviceFields& fields, int line) {
    const DeviceEndpoint device = DeviceEndpoint::fromStored(fields.address, fields.port);
    if (device.valid() && !m_owners.contains(endpointKey(device)))
        m_owners.insert(endpointKey(device), {fields.name, 0, line});
}

} // namespace kivro::ctl
