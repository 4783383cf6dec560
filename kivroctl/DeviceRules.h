#pragma once

#include "store/InputRules.h"

#include <QHash>
#include <QString>

namespace kivro {
class Database;
}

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

// The device rows by the address and port they reach, for refusing a second row for one device: two
// names that switch the same thing are seldom meant (`--same-endpoint` says when they are).
class EndpointsInUse {
public:
    explicit EndpointsInUse(Database& db);
    // Why a new row with these fields (checked by DeviceFault) is refused, or an empty text.
    QString fault(const DeviceFields& fields, const FieldNames& names) const;
    // The row a line of an imported file brings.
    void add(const DeviceFields& fields, int line);

private:
    struct Owner {
        QString name;
        quint16 index = 0;
        int line = 0; // the line of the file that brings it; 0 when it is in the store
    };
    QHash<quint64, Owner> m_owners;
};

} // namespace kivro::ctl
