#pragma once

#include <QList>
#include <QString>

namespace kivro {

enum class Table { Master, Group, Timer };

// How a field's value is kept in the file and handed to callers.
enum class FieldKind {
    Key,      // integer identity assigned by the store (Index of Master, TimerIndex of Timer)
    Integer,  // integer
    Text,     // text
    Boolean,  // stored 0/1, read as bool
    Time,     // stored as milliseconds since midnight, read as QTime
    Date,     // stored as ISO yyyy-MM-dd, read as QDate
    Password, // stored sealed, read as plain text
};

struct FieldDef {
    QString name;
    FieldKind kind;
    QString sqlDefault; // value an appended row gets when the field is not written; empty for none
};

struct TableDef {
    Table table;
    QString name; // SQL table name
    QList<FieldDef> fields;
    int keyField; // position of the Key field, -1 when the rows have no assigned identity
};

const TableDef& tableDef(Table table);
// "Master.DB", "master.db", "Master" ... -> the table; throws KivroError for an unknown name.
Table tableByName(const QString& name);
// Position of the field in the table (letter case ignored), -1 when there is none.
int fieldPosition(const TableDef& def, const QString& name);

// The highest value an Index or TimerIndex may take: the console carries them as 16 bits.
constexpr int MaxIndex = 65535;

QString quoted(const QString& identifier);

} // namespace kivro
