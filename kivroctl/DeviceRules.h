#pragma once

#include "store/InputRules.h"

#include <QString>

namespace kivro::ctl {

// A device's fields as the device dialog would store them.
struct DeviceFields {
    QString name;
    QString address;
    QString port;
    QString password;
};

// The device dialog's checks, in its order and with its texts, with the rules for names and passwords
// that the dialog shares. Returns the first fault, or an empty text; `fields` gets the address and port
// in stored form. An empty password is refused only when `passwordRequired`.
QString DeviceFault(DeviceFields& fields, bool passwordRequired);

} // namespace kivro::ctl
