#include "CsvVerbs.h"

#include "DeviceRules.h"
#include "Inventory.h"
#include "StoreVerbs.h"
#include "store/Database.h"
#include "store/Lookup.h"
#include "store/TableHandle.h"

#include <QCommandLineParser>
#include <QFile>
#include <QHash>
#include <QSaveFile>

namespace kivro::ctl {

namespace {

const QStringList Header = {QStringLiteral("name"), QStringLiteral("address"), QStringLiteral("port"),
                            QStringLiteral("groups")};
const QChar GroupSeparator = QLatin1Char(';');

QString csvLine(const QStringList& fields) {
    QStringList quoted;
    for (const QString& field : fields)
        quoted << CsvField(field);
    return quoted.join(QLatin1Char(',')) + QLatin1Char('\n');
}

// One checked line of an import.
struct ImportLine {
    DeviceFields device;
    QStringList groups;
};

} // namespace

bool SplitCsvLine(const QString& line, QStringList& fields) {
    fields.clear();
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (quoted) {
            if (c == QLatin1Char('"') && i + 1 < line.size() && line.at(i + 1) == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            fields << field;
            field.clear();
        } else {
            field += c;
        }
    }
    fields << field;
    return !quoted;
}

QString CsvField(const QString& text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    QString doubled = text;
    doubled.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return QLatin1Char('"') + doubled + QLatin1Char('"');
}

void ExportVerb::declare(QCommandLineParser& parser) const {
    parser.addOption(
        {QStringLiteral("with-passwords"), QStringLiteral("Writes each device's password too.")});
}

int ExportVerb::execute(const QCommandLineParser& parser, Session& session) {
    const QStringList words = positionals(parser, 0, 1);
    const bool withPasswords = parser.isSet(QStringLiteral("with-passwords"));
    const Inventory inventory(session.db(), withPasswords);

    QString text = csvLine(withPasswords ? Header + QStringList{QStringLiteral("password")} : Header);
    for (const InventoryRow& row : inventory.rows()) {
        if (row.group)
            continue;
        QStringList fields{row.name, row.address, row.port,
                           inventory.groupsOf(row.index).join(GroupSeparator)};
        if (withPasswords)
            fields << row.password;
        text += csvLine(fields);
    }

    if (words.isEmpty()) {
        session.out << text;
        return ExitOk;
    }
    // Written whole or not at all; with passwords in it, readable by the user only.
    QSaveFile file(words.constFirst());
    if (!file.open(QIODevice::WriteOnly))
        throw KivroError(QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()));
    if (withPasswords)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(text.toUtf8());
    if (!file.commit())
        throw KivroError(QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()));
    return ExitOk;
}

void ImportVerb::declare(QCommandLineParser&) const {}

int ImportVerb::execute(const QCommandLineParser& parser, Session& session) {
    const QString path = positionals(parser, 1, 1).constFirst();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw UsageError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    Database& db = session.db();

    // Every line is checked before anything is written.
    QList<ImportLine> accepted;
    QHash<QString, int> namesInFile;   // device name -> line number
    QHash<QString, bool> groupIsKnown; // group name -> exists in the store
    for (int number = 1; number <= lines.size(); ++number) {
        const QString line = QString(lines.at(number - 1)).remove(QLatin1Char('\r'));
        if (line.trimmed().isEmpty())
            continue;
        auto refuse = [&](const QString& fault) {
            return UsageError(QStringLiteral("%1: line %2: %3").arg(path).arg(number).arg(fault));
        };
        QStringList fields;
        if (!SplitCsvLine(line, fields))
            throw refuse(QStringLiteral("a quote is not closed"));
        if (number == 1 && fields.mid(0, 4) == Header)
            continue;
        if (fields.size() != 4 && fields.size() != 5)
            throw refuse(
                QStringLiteral("expected 4 or 5 fields (name,address,port,groups[,password]), found %1")
                    .arg(fields.size()));
        ImportLine entry;
        entry.device = {fields.at(0), fields.at(1), fields.at(2), fields.value(4)};
        QString fault = DeviceFault(entry.device, false);
        if (fault.isEmpty() && (NameTaken(db, entry.device.name) || groupIsKnown.contains(entry.device.name)))
            fault = QStringLiteral("Name already in use \"") + entry.device.name + QLatin1Char('"');
        if (fault.isEmpty() && namesInFile.contains(entry.device.name))
            fault = QStringLiteral("\"%1\" is on line %2 already")
                        .arg(entry.device.name)
                        .arg(namesInFile.value(entry.device.name));
        if (!fault.isEmpty())
            throw refuse(fault);
        namesInFile.insert(entry.device.name, number);
        for (const QString& group : fields.at(3).split(GroupSeparator, Qt::SkipEmptyParts)) {
            if (group.size() > MaxNameLength || namesInFile.contains(group))
                throw refuse(QStringLiteral("\"%1\" cannot name a group").arg(group));
            if (!groupIsKnown.contains(group)) {
                const std::optional<quint16> index = IndexOfName(db, group);
                if (index) {
                    TableHandle master(db, Table::Master);
                    master.open();
                    const bool isGroup = master.locate(QStringLiteral("Index"), *index) &&
                                         master.asBool(QStringLiteral("Group"));
                    master.close();
                    if (!isGroup)
                        throw refuse(QStringLiteral("\"%1\" is a device, not a group").arg(group));
                }
                groupIsKnown.insert(group, index.has_value());
            }
            if (!entry.groups.contains(group))
                entry.groups << group;
        }
        accepted.append(entry);
    }

    // All lines or none.
    Database::Transaction transaction(db);
    TableHandle master(db, Table::Master);
    TableHandle memberships(db, Table::Group);
    QHash<QString, quint16> groupIndex;
    auto append = [&](const QString& name, bool group) {
        master.open();
        master.append();
        master.setField(QStringLiteral("Name"), name);
        master.setField(QStringLiteral("Group"), group);
        return &master;
    };
    for (const ImportLine& entry : std::as_const(accepted)) {
        append(entry.device.name, false);
        master.setField(QStringLiteral("IPAddress"), entry.device.address);
        master.setField(QStringLiteral("Port"), entry.device.port);
        master.setField(QStringLiteral("Password"), entry.device.password);
        master.post();
        const auto device = quint16(master.asInt(QStringLiteral("Index")));
        master.close();
        for (const QString& group : entry.groups) {
            if (!groupIndex.contains(group)) {
                if (const std::optional<quint16> index = IndexOfName(db, group)) {
                    groupIndex.insert(group, *index);
                } else {
                    append(group, true)->post();
                    groupIndex.insert(group, quint16(master.asInt(QStringLiteral("Index"))));
                    master.close();
                }
            }
            memberships.open();
            memberships.append();
            memberships.setField(QStringLiteral("GroupIndex"), groupIndex.value(group));
            memberships.setField(QStringLiteral("Index"), device);
            memberships.post();
            memberships.close();
        }
    }
    transaction.commit();
    session.out << QStringLiteral("%1 devices imported\n").arg(accepted.size());
    return ExitOk;
}

} // namespace kivro::ctl
