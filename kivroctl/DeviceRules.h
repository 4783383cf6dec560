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

// What a fault calls each field: the flags of `add`, or the columns of an imported file.
struct FieldNames {
    QString name;
    QString address;
    QString port;
    QString password;
};
extern const FieldNames FileColumns;
extern const FieldNames AddFlags;

// The device dialog's checks, in its order, plus the lengths its edits enforce, in kivroctl's own words, with
// the rules for names and passwords that the dialog shares: the field, the value (never a password) and the
// rule. Returns the first fault, or an empty text; `fields` gets the address and port in stored form. An
// empty password is refused only when `passwordRequired`.
QString DeviceFault(DeviceFields& fields, bool passwordRequired, const FieldNames& names = FileColumns);

} // namespace kivro::ctl
