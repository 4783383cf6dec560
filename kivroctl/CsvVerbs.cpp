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
#include <QSet>
#include <QSqlQuery>
#include <optional>
#include <utility>

namespace kivro::ctl {

namespace {

const QStringList Header = {QStringLiteral("name"), QStringLiteral("address"), QStringLiteral("port"),
                            QStringLiteral("groups")};
const QString ProtectedColumn = QStringLiteral("protected");
const QString PasswordColumn = QStringLiteral("password");
const QChar GroupSeparator = QLatin1Char(';');
const QString LineEnd = QStringLiteral("\n");
// Far beyond any fleet: a line of a device in some two thousand groups, a file of the 65,535 devices the
// store can number with room to spare. Memory stays within a few times the file limit.
constexpr qsizetype MaxImportLineBytes = 64 * 1024;
constexpr qint64 MaxImportFileBytes = 64 * 1024 * 1024;

// The columns of an import file: the header line names them; a file without one has the layout older
// exports wrote (name,address,port,groups[,password]).
struct Columns {
    bool header = false;
    int protectedAt = -1;
    int passwordAt = -1;
    int count = 4;
    QString names; // as the header gives them
};

// One checked line of an import.
struct ImportLine {
    int number = 0;
    DeviceFields device;
    bool protectedDevice = false;
    bool withPassword = false;
    QStringList groups;
};

// A name the store holds, as the programs compare names.
struct KnownName {
    QString name; // as written
    bool group = false;
    std::optional<quint16> index;
};

// A name the file brings.
struct FileName {
    bool group = false;
    int line = 0;
};

QString lookAlikeText(const QString& name, const KnownName& known) {
    if (known.name == name)
        return QStringLiteral("Name already in use \"") + name + QLatin1Char('"');
    return QStringLiteral("\"%1\" differs from \"%2\", a name in use, only in letter case or blanks")
        .arg(name, known.name);
}

// "yes" or "no", in any letter case (a spreadsheet may capitalise it); anything else is refused, so that a
// device is never left unprotected by a typing mistake.
std::optional<bool> protectedValue(const QString& text) {
    if (text.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("no"), Qt::CaseInsensitive) == 0)
        return false;
    return std::nullopt;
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

    QStringList header = Header;
    header << ProtectedColumn;
    if (withPasswords)
        header << PasswordColumn;
    QString text = CsvLine(header, LineEnd);
    QStringList memberless;
    for (const InventoryRow& row : inventory.rows()) {
        if (row.group && inventory.memberNames(row.index).isEmpty())
            memberless << row.name;
        if (row.group)
            continue;
        QStringList fields{row.name, row.address, row.port,
                           JoinEscapedNames(inventory.groupsOf(row.index), GroupSeparator),
                           row.protectedDevice ? QStringLiteral("yes") : QStringLiteral("no")};
        if (withPasswords)
            fields << row.password;
        text += CsvLine(fields, LineEnd);
    }
    // Groups without members (their devices were removed) on one line of their own: nothing but the
    // groups field.
    if (!memberless.isEmpty()) {
        QStringList fields(header.size());
        fields[3] = JoinEscapedNames(memberless, GroupSeparator);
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
    parser.addOption({QStringLiteral("without-passwords"),
                      QStringLiteral("Imports a file that holds no passwords (an export without "
                                     "--with-passwords): its devices get empty passwords, and no command "
                                     "reaches one until its password is entered again.")});
}

int ImportVerb::execute(const QCommandLineParser& parser, Session& session) {
    const QString path = positionals(parser, 1, 1).constFirst();
    const bool withoutPasswords = parser.isSet(QStringLiteral("without-passwords"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UsageError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    auto refuse = [&](int number, const QString& fault) {
        return UsageError(QStringLiteral("%1: line %2: %3").arg(path).arg(number).arg(fault));
    };
    const QString passwordsMissing =
        QStringLiteral("the file holds no passwords (an export without --with-passwords): imported so, "
                       "every device gets an empty password and no command reaches it until its password "
                       "is entered again; give --without-passwords if that is meant");

    // The file alone is read and checked first, in bounded memory, before the store is opened: a file
    // that is no fleet (an endless line, /dev/zero) is refused without anything written.
    CsvReader reader(file, MaxImportLineBytes, MaxImportFileBytes);
    Columns columns;
    QHash<QString, FileName> inFile; // every name the file brings, exactly as written
    QList<ImportLine> accepted;
    QList<std::pair<QString, int>> memberless; // groups without members, and their lines
    qsizetype withoutPassword = 0;
    bool first = true;
    QStringList fields;
    while (reader.next(fields)) {
        const int number = reader.line();
        if (fields.size() == 1 && fields.constFirst().trimmed().isEmpty())
            continue;
        if (std::exchange(first, false) && fields.mid(0, 4) == Header) {
            // The header of an older export (the four columns alone) keeps that layout; one that names
            // more columns gives each line exactly those.
            if (fields.size() > 4) {
                columns.header = true;
                columns.count = int(fields.size());
                columns.names = fields.join(QLatin1Char(','));
                for (int i = 4; i < fields.size(); ++i) {
                    int* at = fields.at(i) == ProtectedColumn  ? &columns.protectedAt
                              : fields.at(i) == PasswordColumn ? &columns.passwordAt
                                                               : nullptr;
                    if (!at)
                        throw refuse(number, QStringLiteral("unknown column \"%1\": after "
                                                            "name,address,port,groups come %2 and %3")
                                                 .arg(fields.at(i), ProtectedColumn, PasswordColumn));
                    if (*at >= 0)
                        throw refuse(number,
                                     QStringLiteral("the column \"%1\" is named twice").arg(fields.at(i)));
                    *at = i;
                }
                if (columns.passwordAt < 0 && !withoutPasswords)
                    throw refuse(number, passwordsMissing);
            }
            continue;
        }
        if (columns.header && fields.size() != columns.count)
            throw refuse(number, QStringLiteral("expected %1 fields (%2) as the header names them, found %3")
                                     .arg(columns.count)
                                     .arg(columns.names)
                                     .arg(fields.size()));
        if (!columns.header && fields.size() != 4 && fields.size() != 5)
            throw refuse(number, QStringLiteral(
                                     "expected 4 or 5 fields (name,address,port,groups[,password]), found %1")
                                     .arg(fields.size()));
        for (QString& field : fields)
            field = UnguardedCsvField(field);
        // A line of nothing but groups: groups without members.
        bool onlyGroups = !fields.at(3).isEmpty();
        for (qsizetype i = 0; i < fields.size(); ++i)
            onlyGroups = onlyGroups && (i == 3 || fields.at(i).isEmpty());
        if (onlyGroups) {
            for (const QString& group : SplitEscapedNames(fields.at(3), GroupSeparator)) {
                if (const QString groupFault = NameFault(group, NameRole::Group); !groupFault.isEmpty())
                    throw refuse(number,
                                 QStringLiteral("\"%1\" cannot name a group: %2").arg(group, groupFault));
                const auto before = inFile.constFind(group);
                if (before != inFile.constEnd() && !before->group)
                    throw refuse(number, QStringLiteral("\"%1\" is a device, not a group").arg(group));
                if (before == inFile.constEnd()) {
                    inFile.insert(group, {true, number});
                    memberless.append({group, number});
                }
            }
            continue;
        }
        const int passwordAt = columns.header ? columns.passwordAt : (fields.size() == 5 ? 4 : -1);
        ImportLine entry;
        entry.number = number;
        entry.withPassword = passwordAt >= 0;
        entry.device = {fields.at(0), fields.at(1), fields.at(2),
                        entry.withPassword ? fields.at(passwordAt) : QString()};
        if (!entry.withPassword && !withoutPasswords)
            throw refuse(
                number,
                QStringLiteral("no password for \"%1\": %2").arg(entry.device.name, passwordsMissing));
        withoutPassword += entry.withPassword ? 0 : 1;
        if (columns.protectedAt >= 0) {
            const std::optional<bool> mark = protectedValue(fields.at(columns.protectedAt));
            if (!mark)
                throw refuse(number, QStringLiteral("protected \"%1\": write yes or no")
                                         .arg(fields.at(columns.protectedAt).left(40)));
            entry.protectedDevice = *mark;
        }
        if (const QString fault = DeviceFault(entry.device, false); !fault.isEmpty())
            throw refuse(number, fault);
        // Names that differ only in letter case may stand side by side, as the console holds them; the
        // same name twice may not.
        if (const auto before = inFile.constFind(entry.device.name); before != inFile.constEnd())
            throw refuse(
                number,
                QStringLiteral("\"%1\" is on line %2 already").arg(entry.device.name).arg(before->line));
        inFile.insert(entry.device.name, {false, number});
        QSet<QString> listed;
        for (const QString& group : SplitEscapedNames(fields.at(3), GroupSeparator)) {
            if (const QString groupFault = NameFault(group, NameRole::Group); !groupFault.isEmpty())
                throw refuse(number, QStringLiteral("\"%1\" cannot name a group: %2").arg(group, groupFault));
            const auto before = inFile.constFind(group);
            if (before == inFile.constEnd())
                inFile.insert(group, {true, number});
            else if (!before->group)
                throw refuse(number, QStringLiteral("\"%1\" is a device, not a group").arg(group));
            if (!listed.contains(group)) {
                listed.insert(group);
                entry.groups << group;
            }
        }
        if (accepted.size() >= MaxIndex)
            throw refuse(number,
                         QStringLiteral("more than %1 devices, the most the store can number").arg(MaxIndex));
        accepted.append(entry);
    }
    if (!reader.fault().isEmpty())
        throw refuse(reader.line(), reader.fault());
    file.close();

    // Then against the store: every name it holds, read once.
    Database& db = session.db();
    QHash<QString, KnownName> stored;    // exact name -> the row
    QHash<QString, QString> storedAlike; // folded name -> a name as written
    {
        QSqlQuery master =
            db.prepare(QStringLiteral("SELECT \"Index\", \"Name\", \"Group\" FROM \"Master\""));
        Database::exec(master);
        while (master.next()) {
            const QString name = master.value(1).toString();
            stored.insert(name, {name, master.value(2).toBool(), quint16(master.value(0).toUInt())});
            storedAlike.insert(FoldedName(name), name);
        }
    }
    auto lookAlike = [&](const QString& name) -> QString {
        const auto alike = storedAlike.constFind(FoldedName(name));
        return alike == storedAlike.constEnd() ? QString() : lookAlikeText(name, stored.value(*alike));
    };
    QHash<QString, KnownName> groups; // the file's groups, exactly as written
    auto checkGroup = [&](const QString& name, int line) {
        if (groups.contains(name))
            return;
        const auto same = stored.constFind(name);
        if (same != stored.constEnd() && !same->group)
            throw refuse(line, QStringLiteral("\"%1\" is a device, not a group").arg(name));
        if (same == stored.constEnd()) {
            if (const QString fault = lookAlike(name); !fault.isEmpty())
                throw refuse(line, fault);
        }
        groups.insert(name, same == stored.constEnd() ? KnownName{name, true, std::nullopt} : *same);
    };
    // An address and port that a stored row or an earlier line has already would be a second name for
    // one device, unless that is meant.
    std::optional<EndpointsInUse> endpoints;
    if (!parser.isSet(QStringLiteral("same-endpoint")))
        endpoints.emplace(db);
    for (const ImportLine& entry : std::as_const(accepted)) {
        if (const auto same = stored.constFind(entry.device.name); same != stored.constEnd())
            throw refuse(entry.number, lookAlikeText(entry.device.name, *same));
        if (const QString fault = lookAlike(entry.device.name); !fault.isEmpty())
            throw refuse(entry.number, fault);
        if (endpoints) {
            if (const QString fault = endpoints->fault(entry.device, FileColumns); !fault.isEmpty())
                throw refuse(entry.number, fault);
            endpoints->add(entry.device, entry.number);
        }
        for (const QString& name : entry.groups)
            checkGroup(name, entry.number);
    }
    for (const auto& [name, line] : std::as_const(memberless))
        checkGroup(name, line);

    // All lines or none: one transaction, each row written by a statement prepared once. The rows are
    // numbered in line order; a line beyond the last number the store can give ends the import, and
    // the lines before it are rolled back with it.
    Database::Transaction transaction(db);
    qsizetype wanted = accepted.size();
    for (const KnownName& name : std::as_const(groups))
        wanted += name.index ? 0 : 1;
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
                                 "\"Port\", \"Password\", \"Protected\") VALUES (?, ?, ?, ?, ?, ?)"));
    QSqlQuery& group = db.cached(
        QStringLiteral("INSERT INTO \"Master\" (\"Index\", \"Name\", \"Group\") VALUES (?, ?, TRUE)"));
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
        device.bindValue(5, entry.protectedDevice);
        Database::exec(device);
        for (const QString& name : entry.groups) {
            KnownName& owner = groups[name];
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
    for (const auto& [name, line] : std::as_const(memberless)) {
        KnownName& owner = groups[name];
        if (owner.index)
            continue;
        owner.index = quint16(takeKey(line));
        group.bindValue(0, *owner.index);
        group.bindValue(1, name);
        Database::exec(group);
    }
    db.keysTaken(Table::Master, highest);
    transaction.commit();
    session.out << QStringLiteral("%1 devices imported\n").arg(accepted.size());
    if (withoutPassword > 0)
        session.out << QStringLiteral(
                           "%1 of them without a password: no command reaches one until its password "
                           "is entered again\n")
                           .arg(withoutPassword);
    return ExitOk;
}

} // namespace kivro::ctl
