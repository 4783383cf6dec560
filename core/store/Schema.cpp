#include "Schema.h"

#include "platform/Errors.h"

namespace kivro {

namespace {

const QList<TableDef>& allTables() {
    static const QList<TableDef> tables = {
        {Table::Master,
         QStringLiteral("Master"),
         {
             {QStringLiteral("Index"), FieldKind::Key, {}},
             {QStringLiteral("Name"), FieldKind::Text, {}},
             {QStringLiteral("IPAddress"), FieldKind::Text, {}},
             {QStringLiteral("Port"), FieldKind::Text, {}},
             {QStringLiteral("Password"), FieldKind::Password, {}},
             {QStringLiteral("Group"), FieldKind::Boolean, QStringLiteral("0")},
             {QStringLiteral("Checked"), FieldKind::Boolean, QStringLiteral("0")},
             {QStringLiteral("Timer"), FieldKind::Boolean, QStringLiteral("0")},
             {QStringLiteral("Status"), FieldKind::Integer, QStringLiteral("3")},
             // Never switched off, rebooted, pulsed or cycled with others; alone only when confirmed.
             {QStringLiteral("Protected"), FieldKind::Boolean, QStringLiteral("0")},
         },
         0},
        {Table::Group,
         QStringLiteral("Group"),
         {
             {QStringLiteral("GroupIndex"), FieldKind::Integer, {}},
             {QStringLiteral("Index"), FieldKind::Integer, {}},
         },
         -1},
        {Table::Timer,
         QStringLiteral("Timer"),
         {
             {QStringLiteral("TimerIndex"), FieldKind::Key, {}},
             {QStringLiteral("Index"), FieldKind::Integer, {}},
             {QStringLiteral("Task"), FieldKind::Integer, {}},
             {QStringLiteral("Every"), FieldKind::Integer, {}},
             {QStringLiteral("Count"), FieldKind::Integer, {}},
             {QStringLiteral("TimeOfDay"), FieldKind::Time, {}},
             {QStringLiteral("DayOfWeek"), FieldKind::Integer, {}},
             {QStringLiteral("Month"), FieldKind::Integer, {}},
             {QStringLiteral("Date"), FieldKind::Date, {}},
             // The Date the schedule pass last worked out: when it equals Date, Date is a due day;
             // otherwise (the dialog has written a start day) the pass starts from Date afresh.
             {QStringLiteral("NextDue"), FieldKind::Date, {}},
         },
         0},
    };
    return tables;
}

} // namespace

const TableDef& tableDef(Table table) {
    return allTables().at(static_cast<int>(table));
}

Table tableByName(const QString& name) {
    QString base = name.trimmed();
    if (base.endsWith(QLatin1String(".db"), Qt::CaseInsensitive))
        base.chop(3);
    for (const TableDef& def : allTables()) {
        if (def.name.compare(base, Qt::CaseInsensitive) == 0)
            return def.table;
    }
    throw KivroError(QStringLiteral("Table %1 does not exist").arg(name));
}

int fieldPosition(const TableDef& def, const QString& name) {
    // Callers nearly always spell the name as defined: try that cheap match first.
    for (int i = 0; i < def.fields.size(); ++i) {
        if (def.fields.at(i).name == name)
            return i;
    }
    const QString wanted = name.trimmed();
    for (int i = 0; i < def.fields.size(); ++i) {
        if (def.fields.at(i).name.compare(wanted, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QString quoted(const QString& identifier) {
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

} // namespace kivro
