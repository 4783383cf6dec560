#include "StoreVerbs.h"

#include "DeviceRules.h"
#include "Inventory.h"
#include "NamePicker.h"
#include "platform/Clock.h"
#include "safety/SafetyRules.h"
#include "schedule/ScheduleRules.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/InputRules.h"
#include "store/Lookup.h"
#include "store/Removal.h"
#include "store/TableHandle.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kivro::ctl {

namespace {

const QCommandLineOption JsonOption(QStringLiteral("json"), QStringLiteral("Writes JSON."));

void printJson(QTextStream& out, const QJsonArray& array) {
    out << QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Indented));
}

QString everyName(int every) {
    static const char* const names[] = {"daily", "weekly", "monthly", "yearly", "once"};
    return every >= 0 && every < 5 ? QString::fromLatin1(names[every]) : QStringLiteral("unknown");
}

// The most --password-stdin reads: far more than a password of ten characters needs, so that a stream
// without a line end (/dev/zero) is refused at once instead of filling the memory.
constexpr qsizetype MaxPasswordLineBytes = 1024;

// One line of standard input as bytes, without its line end; false when it runs past MaxPasswordLineBytes.
// Read a byte at a time from the descriptor itself: the stream's own line reading stops at a NUL byte,
// which would cut the password there without a word.
bool readPasswordLine(QTextStream& in, QByteArray& line) {
    line.clear();
    QIODevice* device = in.device();
    const auto* file = qobject_cast<QFile*>(device);
    for (;;) {
        char c = 0;
        bool got = false;
        if (file && file->handle() == STDIN_FILENO) {
            ssize_t n = 0;
            do
                n = ::read(STDIN_FILENO, &c, 1);
            while (n < 0 && errno == EINTR);
            got = n == 1;
        } else if (device) {
            got = device->getChar(&c);
        } else {
            line = in.readLine(MaxPasswordLineBytes + 1).toUtf8();
            return line.size() <= MaxPasswordLineBytes;
        }
        if (!got || c == '\n')
            break;
        if (line.size() >= MaxPasswordLineBytes)
            return false;
        line += c;
    }
    if (line.endsWith('\r'))
        line.chop(1);
    return true;
}

} // namespace

void StoreVerb::declare(QCommandLineParser&) const {}

int StoreVerb::execute(const QCommandLineParser& parser, Session& session) {
    const QStringList words = positionals(parser, 1, 1);
    const QString what = words.at(0);
    if (what == QLatin1String("init")) {
        Database& db = session.makeDb();
        session.out << (db.madeTables() ? QStringLiteral("made the tables in %1\n")
                                        : QStringLiteral("%1 holds the tables already; nothing was done\n"))
                           .arg(db.fileName());
        return ExitOk;
    }
    if (what == QLatin1String("rekey"))
        return rekey(session);
    if (what != QLatin1String("migrate"))
        throw UsageError(QStringLiteral("usage: kivroctl ") + synopsis());
    const DataFolder& folder = session.folder();
    const StoreSettings settings = StoreSettings::read(folder);
    if (!settings.onServer())
        throw UsageError(
            QStringLiteral("store migrate copies the data folder's SQLite database into a server: "
                           "the settings file %1 names none ([Store] Driver=postgresql and "
                           "Service=NAME)")
                .arg(folder.settingsPath()));
    if (!QFileInfo::exists(folder.databasePath()))
        throw KivroError(
            QStringLiteral("There is no SQLite database %1 to copy.").arg(folder.databasePath()));
    // The file is brought up to date where it lies before it is read; its passwords stay sealed as they are.
    const Database file(folder, StoreSettings{}, Database::KeyChoice::KeepKey, Database::Access::ReadWrite);
    Database& server = session.makeDb();
    server.copyFrom(file);
    session.out << QStringLiteral("copied %1 into %2\n").arg(file.fileName(), server.fileName());
    return ExitOk;
}

// A new key for the fleet, for a key file that went where it should not. Only a program holding the
// current key gets here (the database refuses any other), and every password is sealed anew in one
// transaction with the check of the new key. The new key is written beside the old one first and takes its
// place after the commit; stopped in between, the next program to open the fleet finishes the swap.
int StoreVerb::rekey(Session& session) {
    Database& db = session.db();
    const QString keyPath = session.folder().keyPath();
    const QString next = db.nextKeyFile();
    // One left beside the key that the database does not hold (opening it put any other in place).
    QFile::remove(next);
    if (!PasswordVault::createKeyFile(next))
        throw KivroError(
            QStringLiteral("Another program is making a new key at %1; nothing was done.").arg(next));
    // A commit that failed on its way may still have reached a server: the new key then stays beside the
    // old one whatever happened, and the next program that opens the fleet uses the one it holds.
    int unreadable = 0;
    const int resealed = db.reseal(std::make_unique<PasswordVault>(next), unreadable);
    if (::rename(QFile::encodeName(next).constData(), QFile::encodeName(keyPath).constData()) != 0)
        throw KivroError(
            QStringLiteral("The passwords are sealed with the new key in %1, which could not take "
                           "the place of %2 (%3): move it there by hand.")
                .arg(next, keyPath, QString::fromLocal8Bit(strerror(errno))));
    session.out << QStringLiteral("sealed %1 device passwords of %2 with a new key, in %3\n")
                       .arg(resealed)
                       .arg(db.fileName(), keyPath);
    if (unreadable > 0)
        session.out << QStringLiteral(
                           "%1 stored passwords could not be opened with the old key either; they read "
                           "as empty until they are entered again\n")
                           .arg(unreadable);
    if (db.onServer())
        session.out << QStringLiteral(
                           "copy %1 to the data folder of every operator and service of the fleet: "
                           "until then their programs refuse it\n")
                           .arg(keyPath);
    return ExitOk;
}

quint16 RequireName(Database& db, const QString& name) {
    return NamePicker(db).one(name);
}

bool NameTaken(Database& db, const QString& name) {
    return IndexOfName(db, name).has_value();
}

QString NameInUseFault(Database& db, const QString& name, const QString& except) {
    const QString folded = FoldedName(name);
    QSqlQuery names = db.prepare(QStringLiteral("SELECT \"Name\" FROM \"Master\""));
    Database::exec(names);
    while (names.next()) {
        const QString stored = names.value(0).toString();
        if (stored == except || FoldedName(stored) != folded)
            continue;
        return stored == name ? QStringLiteral("Name already in use \"") + name + QLatin1Char('"')
                              : QStringLiteral("\"%1\" differs from \"%2\", a name in use, only in letter "
                                               "case or blanks")
                                    .arg(name, stored);
    }
    return {};
}

void ListVerb::declare(QCommandLineParser& parser) const {
    parser.addOption(JsonOption);
}

int ListVerb::execute(const QCommandLineParser& parser, Session& session) {
    positionals(parser, 0, 0);
    const Inventory inventory(session.readDb(), false);
    if (parser.isSet(JsonOption)) {
        QJsonArray array;
        for (const InventoryRow& row : inventory.rows()) {
            QJsonObject object;
            object.insert(QStringLiteral("index"), row.index);
            object.insert(QStringLiteral("name"), row.name);
            object.insert(QStringLiteral("address"), row.group ? QString() : row.address);
            object.insert(QStringLiteral("port"), row.group ? 0 : row.port.toInt());
            object.insert(QStringLiteral("status"), StatusName(row.status));
            object.insert(QStringLiteral("group"), row.group);
            object.insert(QStringLiteral("protected"), row.protectedDevice);
            object.insert(
                QStringLiteral("members"),
                QJsonArray::fromStringList(row.group ? inventory.memberNames(row.index) : QStringList()));
            object.insert(QStringLiteral("timers"), inventory.timerCount(row.index));
            array.append(object);
        }
        printJson(session.out, array);
        return ExitOk;
    }
    // A stored row may hold what the rules refuse today: it is shown, but never steers the terminal.
    for (const InventoryRow& row : inventory.rows()) {
        if (row.group)
            session.out << PlainText(row.name) << QStringLiteral("\tgroup\t")
                        << PlainText(inventory.memberNames(row.index).join(", "));
        else
            session.out << PlainText(row.name) << '\t' << PlainText(row.address) << ':' << PlainText(row.port)
                        << '\t' << StatusName(row.status)
                        << (row.protectedDevice ? QStringLiteral("\tprotected") : QString());
        if (inventory.timerCount(row.index) > 0)
            session.out << QStringLiteral("\ttimers: ") << inventory.timerCount(row.index);
        session.out << '\n';
    }
    return ExitOk;
}

void AddVerb::declare(QCommandLineParser& parser) const {
    parser.addOption(
        {QStringLiteral("address"), QStringLiteral("The device's IPv4 address."), QStringLiteral("A")});
    parser.addOption({QStringLiteral("port"), QStringLiteral("The device's TCP port."), QStringLiteral("P")});
    parser.addOption(
        {QStringLiteral("password-stdin"), QStringLiteral("Reads the password from standard input.")});
    parser.addOption({QStringLiteral("protected"), QStringLiteral("Marks the device protected.")});
    parser.addOption({QStringLiteral("same-endpoint"),
                      QStringLiteral("Adds the device even when another row has its address and port.")});
}

int AddVerb::execute(const QCommandLineParser& parser, Session& session) {
    DeviceFields fields;
    fields.name = positionals(parser, 1, 1).constFirst();
    fields.address = parser.value(QStringLiteral("address"));
    fields.port = parser.value(QStringLiteral("port"));
    const bool passwordGiven = parser.isSet(QStringLiteral("password-stdin"));
    if (passwordGiven) {
        // As bytes: a password that is not valid UTF-8 is refused, not changed.
        QByteArray line;
        if (!readPasswordLine(session.in, line))
            throw UsageError(QStringLiteral("the line read with --password-stdin is longer than %1 bytes; a "
                                            "password has at most %2 characters")
                                 .arg(MaxPasswordLineBytes)
                                 .arg(MaxPasswordLength));
        if (line.contains('\0'))
            throw UsageError(QStringLiteral("the password read with --password-stdin holds a NUL byte, which "
                                            "a password cannot hold; nothing was added"));
        fields.password = DecodeText(line);
    }
    QString fault = DeviceFault(fields, passwordGiven, AddFlags);
    if (fault.isEmpty() && !passwordGiven)
        fault = QStringLiteral("--password-stdin is missing: a device needs a password, which is read as one "
                               "line from standard input (kivroctl add NAME --address A --port P "
                               "--password-stdin <<< 'secret')");
    Database& db = session.db();
    if (fault.isEmpty() && NameTaken(db, fields.name))
        fault = QStringLiteral("NAME \"%1\": a device or group of that name exists already; names are unique")
                    .arg(fields.name);
    // A name that differs from one in use only in letter case or blanks at either end.
    if (fault.isEmpty())
        fault = NameInUseFault(db, fields.name);
    if (fault.isEmpty() && !parser.isSet(QStringLiteral("same-endpoint")))
        fault = EndpointsInUse(db).fault(fields, AddFlags);
    if (!fault.isEmpty())
        throw UsageError(fault);

    // Written the way the device dialog writes a new device.
    TableHandle master(db, Table::Master);
    master.open();
    master.append();
    master.setField(QStringLiteral("Name"), fields.name);
    master.setField(QStringLiteral("IPAddress"), fields.address);
    master.setField(QStringLiteral("Port"), fields.port);
    master.setField(QStringLiteral("Password"), fields.password);
    master.setField(QStringLiteral("Protected"), parser.isSet(QStringLiteral("protected")));
    master.post();
    session.out << PlainText(fields.name) << QStringLiteral(" added as ")
                << master.asInt(QStringLiteral("Index")) << '\n';
    master.close();
    return ExitOk;
}

void RemoveVerb::declare(QCommandLineParser& parser) const {
    parser.addOption(IndexOption);
}

int RemoveVerb::execute(const QCommandLineParser& parser, Session& session) {
    const QString name = positionals(parser, 1, 1).constFirst();
    Database& db = session.db();
    NamePicker picker(db, parser);
    const quint16 index = picker.one(name);
    picker.requireEveryIndexUsed();
    // As the console deletes: the row and everything that names it go together, or nothing does, and
    // History records it.
    RemoveRow(db, index, CommandSource::Cli, CommandProcess::Kivroctl);
    session.out << PlainText(name) << QStringLiteral(" removed\n");
    return ExitOk;
}

ProtectVerb::ProtectVerb(bool on) : m_on(on) {}

void ProtectVerb::declare(QCommandLineParser& parser) const {
    parser.addOption(IndexOption);
}

int ProtectVerb::execute(const QCommandLineParser& parser, Session& session) {
    const QString name = positionals(parser, 1, 1).constFirst();
    Database& db = session.db();
    NamePicker picker(db, parser);
    const quint16 index = picker.one(name);
    picker.requireEveryIndexUsed();
    TableHandle master(db, Table::Master);
    OpenByIndex(master, index);
    const bool group = master.asBool(QStringLiteral("Group"));
    CloseFiltered(master);
    if (group)
        throw UsageError(QStringLiteral("\"%1\" is a group, not a device").arg(name));
    safety::SetProtected(db, index, m_on);
    session.out << PlainText(name)
                << (m_on ? QStringLiteral(" protected\n") : QStringLiteral(" not protected\n"));
    return ExitOk;
}

void GroupVerb::declare(QCommandLineParser& parser) const {
    parser.addOption(IndexOption);
}

int GroupVerb::execute(const QCommandLineParser& parser, Session& session) {
    QStringList words = positionals(parser, 1);
    const QString groupName = words.takeFirst();
    if (groupName.trimmed().isEmpty())
        throw UsageError(
            QStringLiteral("GROUP is empty: a group needs a name of 1 to %1 characters").arg(MaxNameLength));
    if (groupName.size() > MaxNameLength)
        throw UsageError(QStringLiteral("GROUP \"%1\" has %2 characters: a name has at most %3")
                             .arg(groupName.left(40))
                             .arg(groupName.size())
                             .arg(MaxNameLength));
    if (const QString fault = NameFault(groupName, NameRole::Group); !fault.isEmpty())
        throw UsageError(QStringLiteral("GROUP: ") + fault);
    if (words.isEmpty())
        throw UsageError(QStringLiteral("DEVICE is missing: name at least one device to put in the group"));

    Database& db = session.db();
    NamePicker picker(db, parser);
    TableHandle master(db, Table::Master);
    QList<quint16> members;
    for (const QString& deviceName : std::as_const(words)) {
        const quint16 device = picker.one(deviceName);
        OpenByIndex(master, device);
        const bool group = master.asBool(QStringLiteral("Group"));
        CloseFiltered(master);
        if (group)
            throw UsageError(QStringLiteral("\"%1\" is a group, not a device").arg(deviceName));
        if (!members.contains(device))
            members.append(device);
    }

    const std::optional<quint16> existing = picker.find(groupName);
    picker.requireEveryIndexUsed();
    if (existing) {
        OpenByIndex(master, *existing);
        const bool group = master.asBool(QStringLiteral("Group"));
        CloseFiltered(master);
        if (!group)
            throw UsageError(QStringLiteral("GROUP \"%1\": a device has that name already; names are unique")
                                 .arg(groupName));
    }
    // An existing group of this very name gets new members; any other name alike is refused.
    if (const QString fault = NameInUseFault(db, groupName, existing ? groupName : QString());
        !fault.isEmpty())
        throw UsageError(fault);

    // The group row and its whole membership go in together, as the group dialog saves them.
    Database::Transaction transaction(db);
    quint16 groupIndex = 0;
    if (existing) {
        groupIndex = *existing;
        QSqlQuery clear = db.prepare(QStringLiteral("DELETE FROM \"Group\" WHERE \"GroupIndex\" = ?"));
        clear.addBindValue(groupIndex);
        Database::exec(clear);
    } else {
        master.open();
        master.append();
        master.setField(QStringLiteral("Name"), groupName);
        master.setField(QStringLiteral("Group"), true);
        master.post();
        groupIndex = quint16(master.asInt(QStringLiteral("Index")));
        master.close();
    }
    TableHandle groups(db, Table::Group);
    groups.open();
    for (quint16 member : std::as_const(members)) {
        groups.append();
        groups.setField(QStringLiteral("GroupIndex"), groupIndex);
        groups.setField(QStringLiteral("Index"), member);
        groups.post();
    }
    groups.close();
    transaction.commit();
    session.out << PlainText(groupName)
                << (existing ? QStringLiteral(" now has ") : QStringLiteral(" made with ")) << members.size()
                << QStringLiteral(" members\n");
    return ExitOk;
}

void TimersVerb::declare(QCommandLineParser& parser) const {
    parser.addOption(JsonOption);
}

int TimersVerb::execute(const QCommandLineParser& parser, Session& session) {
    positionals(parser, 0, 0);
    Database& db = session.readDb();
    QSqlQuery query = db.prepare(QStringLiteral(
        "SELECT \"Timer\".\"TimerIndex\", \"Timer\".\"Index\", \"Master\".\"Name\", \"Task\", "
        "\"Every\", \"Count\", "
        "\"TimeOfDay\", \"DayOfWeek\", \"Month\", \"Timer\".\"Date\", \"NextDue\" FROM \"Timer\" "
        "LEFT JOIN \"Master\" ON \"Master\".\"Index\" = \"Timer\".\"Index\""));
    Database::exec(query);

    struct Entry {
        int timer;
        int index;
        QString name;
        int task;
        TimerRule rule;
        QDateTime next; // invalid: never again
    };
    const QDateTime now = programClock()();
    QList<Entry> entries;
    while (query.next()) {
        Entry entry{query.value(0).toInt(),
                    query.value(1).toInt(),
                    query.value(2).toString(),
                    query.value(3).toInt(),
                    {},
                    {}};
        entry.rule.Every = query.value(4).toInt();
        entry.rule.Count = query.value(5).toInt();
        if (!query.value(6).isNull())
            entry.rule.TimeOfDay = QTime::fromMSecsSinceStartOfDay(query.value(6).toInt());
        entry.rule.DayOfWeek = quint16(query.value(7).toUInt());
        entry.rule.Month = quint16(query.value(8).toUInt());
        const QString stored = query.value(9).toString();
        entry.rule.Date = QDate::fromString(stored, Qt::ISODate);
        // As the runner reads it: a Date the schedule pass worked out is a due day (day 31 of June on 1
        // July), a start day the dialog saved is not.
        const QVariant due = query.value(10);
        entry.rule.DateIsDue = !due.isNull() && due.toString() == stored;
        const QDate day = NextDate(entry.rule, now);
        if (day.isValid() && entry.rule.TimeOfDay.isValid() && !HasPassed(day, entry.rule.TimeOfDay, now))
            entry.next = QDateTime(day, QTime(entry.rule.TimeOfDay.hour(), entry.rule.TimeOfDay.minute()));
        entries.append(entry);
    }
    // Soonest first; those that will not fire again last.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.next.isValid() != b.next.isValid())
            return a.next.isValid();
        return a.next != b.next ? a.next < b.next : a.timer < b.timer;
    });

    if (parser.isSet(JsonOption)) {
        QJsonArray array;
        for (const Entry& entry : std::as_const(entries)) {
            QJsonObject object;
            object.insert(QStringLiteral("timer"), entry.timer);
            object.insert(QStringLiteral("index"), entry.index);
            object.insert(QStringLiteral("name"), entry.name);
            object.insert(QStringLiteral("task"), TaskName(entry.task));
            object.insert(QStringLiteral("every"), everyName(entry.rule.Every));
            object.insert(QStringLiteral("time"), entry.rule.TimeOfDay.toString(QStringLiteral("HH:mm")));
            object.insert(QStringLiteral("next"),
                          entry.next.isValid()
                              ? QJsonValue(entry.next.toString(QStringLiteral("yyyy-MM-ddTHH:mm")))
                              : QJsonValue());
            array.append(object);
        }
        printJson(session.out, array);
        return ExitOk;
    }
    for (const Entry& entry : std::as_const(entries)) {
        session.out << (entry.name.isEmpty() ? QStringLiteral("(deleted item %1)").arg(entry.index)
                                             : PlainText(entry.name))
                    << '\t' << TaskName(entry.task) << '\t' << everyName(entry.rule.Every) << '\t'
                    << (entry.next.isValid() ? entry.next.toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                             : QStringLiteral("not due again"))
                    << '\n';
    }
    return ExitOk;
}

} // namespace kivro::ctl
