#include "CsvVerbs.h"

#include "DeviceRules.h"
#include "Inventory.h"
#include "platform/SaveWhole.h"
#include "store/Csv.h"
#include "store/Database.h"
#include "store/InputRules.h"

#include <QCommandLineParser>
#include <QFile>
#include <QHash>
#include <QSqlQuery>

namespace kivro::ctl {

namespace {

const QStringList Header = {QStringLiteral("name"), QStringLiteral("address"), QStringLiteral("port"),
                            QStringLiteral("groups")};
const QChar GroupSeparator = QLatin1Char(';');
const QString LineEnd = QStringLiteral("\n");

// One checked line of an import.
struct ImportLine {
    int number = 0;
    DeviceFields device;
    QStringList groups;
};

// A name the store or the file holds already, as the programs compare names.
struct KnownName {
    QString name; // as written
    bool group = false;
    int line = 0;                 // the line of the file that brings it; 0 when it is in the store
    std::optional<quint16> index; // its Index when it is in the store
};

QString clashText(const QString& name, const KnownName& known) {
    if (known.name == name)
        return known.line > 0 ? QStringLiteral("\"%1\" is on line %2 already").arg(name).arg(known.line)
                              : QStringLiteral("Name already in use \"") + name + QLatin1Char('"');
    return known.line > 0
               ? QStringLiteral("\"%1\" differs from \"%2\" on line %3 only in letter case or blanks")
                     .arg(name, known.name)
                     .arg(known.line)
               : QStringLiteral("\"%1\" differs from \"%2\", a name in use, only in letter case or "
                                "blanks")
                     .arg(name, known.name);
}

} // namespace

void ExportVerb::declare(QCommandLineParser& parser) const {
    parser.addOption(
        {QStringLiteral("with-passwords"), QStringLiteral("Writes each device's password too.")});
}

int ExportVerb::execute(const QCommandLineParser& parser, Session& session) {
    const QStringList words = positionals(parser, 0, 1);
    const bool withPasswords = parser.isSet(QStringLiteral("with-passwords"));
    const Inventory inventory(session.readDb(), withPasswords);

    QString text =
        CsvLine(withPasswords ? Header + QStringList{QStringLiteral("password")} : Header, LineEnd);
    for (const InventoryRow& row : inventory.rows()) {
        if (row.group)
            continue;
        QStringList fields{row.name, row.address, row.port,
                           inventory.groupsOf(row.index).join(GroupSeparator)};
        if (withPasswords)
            fields << row.password;
        text += CsvLine(fields, LineEnd);
    }

    if (words.isEmpty()) {
        session.out << text;
        return ExitOk;
    }
    // Written whole or not at all, next to the named file and renamed into place; with passwords in it,
    // readable by the user only.
    SaveWhole(words.constFirst(), text.toUtf8(), withPasswords);
    return ExitOk;
}

void ImportVerb::declare(QCommandLineParser& parser) const {
    parser.addOption({QStringLiteral("same-endpoint"),
                      QStringLiteral("Imports a device even when another row has its address and port.")});
}

int ImportVerb::execute(const QCommandLineParser& parser, Session& session) {
    const QString path = positionals(parser, 1, 1).constFirst();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UsageError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    const QStringList lines = DecodeText(file.readAll()).split(QLatin1Char('\n'));
    file.close();
    Database& db = session.db();

    // Every name the store holds, read once: each line is then checked against a map.
    QHash<QString, KnownName> known; // folded name -> the name
    {
        QSqlQuery master =
            db.prepare(QStringLiteral("SELECT \"Index\", \"Name\", \"Group\" FROM \"Master\""));
        Database::exec(master);
        while (master.next()) {
            const QString name = master.value(1).toString();
            known.insert(FoldedName(name),
                         {name, master.value(2).toBool(), 0, quint16(master.value(0).toUInt())});
        }
    }

    const bool sameEndpoint = parser.isSet(QStringLiteral("same-endpoint"));
    std::optional<EndpointsInUse> endpoints;
    if (!sameEndpoint)
        endpoints.emplace(db);

    // Every line is checked before anything is written.
    QList<ImportLine> accepted;
    for (int number = 1; number <= lines.size(); ++number) {
        QString line = lines.at(number - 1);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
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
        for (QString& field : fields)
            field = UnguardedCsvField(field);
        ImportLine entry;
        entry.number = number;
        entry.device = {fields.at(0), fields.at(1), fields.at(2), fields.value(4)};
        QString fault = DeviceFault(entry.device, false);
        if (fault.isEmpty()) {
            const auto clash = known.constFind(FoldedName(entry.device.name));
            if (clash != known.constEnd())
                fault = clashText(entry.device.name, *clash);
        }
        if (fault.isEmpty() && endpoints) {
            fault = endpoints->fault(entry.device, FileColumns);
            endpoints->add(entry.device, number);
        }
        if (!fault.isEmpty())
            throw refuse(fault);
        known.insert(FoldedName(entry.device.name), {entry.device.name, false, number, std::nullopt});
        for (const QString& group : fields.at(3).split(GroupSeparator, Qt::SkipEmptyParts)) {
            if (const QString groupFault = NameFault(group, NameRole::Group); !groupFault.isEmpty())
                throw refuse(QStringLiteral("\"%1\" cannot name a group: %2").arg(group, groupFault));
            const auto existing = known.constFind(FoldedName(group));
            if (existing == known.constEnd()) {
                known.insert(FoldedName(group), {group, true, number, std::nullopt});
            } else if (!existing->group) {
                throw refuse(QStringLiteral("\"%1\" is a device, not a group").arg(group));
            } else if (existing->name != group) {
                throw refuse(clashText(group, *existing));
            }
            if (!entry.groups.contains(group))
                entry.groups << group;
        }
        accepted.append(entry);
    }

    // All lines or none: one transaction, each row written by a statement prepared once. The rows are
    // numbered in line order; a line beyond the last number the store can give ends the import, and
    // the lines before it are rolled back with it.
    Database::Transaction transaction(db);
    qsizetype wanted = accepted.size();
    for (const KnownName& name : std::as_const(known))
        wanted += name.group && !name.index ? 1 : 0;
    const QList<int> keys = db.allocateKeys(Table::Master, int(qMin<qsizetype>(wanted, MaxIndex)));
    qsizetype nextKey = 0;
    int highest = 0;
    auto takeKey = [&](int line) {
        if (nextKey >= keys.size())
            throw KivroError(QStringLiteral("%1: line %2: the store can number no more devices and groups "
                                            "(at most %3); nothing was imported")
                                 .arg(path)
                                 .arg(line)
                                 .arg(MaxIndex));
        const int key = keys.at(nextKey++);
        highest = qMax(highest, key);
        return key;
    };
    QSqlQuery& device =
        db.cached(QStringLiteral("INSERT INTO \"Master\" (\"Index\", \"Name\", \"IPAddress\", "
                                 "\"Port\", \"Password\") VALUES (?, ?, ?, ?, ?)"));
    QSqlQuery& group =
        db.cached(QStringLiteral("INSERT INTO \"Master\" (\"Index\", \"Name\", \"Group\") VALUES (?, ?, TRUE)"));
    QSqlQuery& member =
        db.cached(QStringLiteral("INSERT INTO \"Group\" (\"GroupIndex\", \"Index\") VALUES (?, ?)"));
    for (const ImportLine& entry : std::as_const(accepted)) {
        const int index = takeKey(entry.number);
        const QByteArray sealed = db.vault().seal(entry.device.password);
        device.bindValue(0, index);
        device.bindValue(1, entry.device.name);
        device.bindValue(2, entry.device.address);
        device.bindValue(3, entry.device.port);
        device.bindValue(4,
                         sealed.isEmpty() ? QVariant(QMetaType::fromType<QByteArray>()) : QVariant(sealed));
        Database::exec(device);
        for (const QString& name : entry.groups) {
            KnownName& owner = known[FoldedName(name)];
            if (!owner.index) {
                owner.index = quint16(takeKey(entry.number));
                group.bindValue(0, *owner.index);
                group.bindValue(1, name);
                Database::exec(group);
            }
            member.bindValue(0, *owner.index);
            member.bindValue(1, index);
            Database::exec(member);
        }
    }
    db.keysTaken(Table::Master, highest);
    transaction.commit();
    session.out << QStringLiteral("%1 devices imported\n").arg(accepted.size());
    return ExitOk;
}

} // namespace kivro::ctl
