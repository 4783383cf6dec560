#include "EditorsSupport.h"
#include "TestSupport.h"
#include "editors/GroupProperties.h"
#include "platform/Errors.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSqlQuery>
#include <QTest>
#include <algorithm>
#include <memory>

using namespace kivro;

namespace {

// The main window's part in the group dialog: its own two handles and the membership filter.
class FakeMain : public GroupTableAccess {
public:
    explicit FakeMain(Database& db) : master(db, Table::Master), group(db, Table::Group) {}
    TableHandle& masterTable() override { return master; }
    TableHandle& groupTable() override { return group; }
    void OpenGroupMembers(quint16 index) override { OpenByGroupIndex(group, index); }
    void CloseGroupMembers() override { CloseFiltered(group); }

    // Every operation of the dialog hands the handles back closed and unfiltered.
    bool released() const {
        return !master.isOpen() && !master.filtered() && !group.isOpen() && !group.filtered();
    }

    TableHandle master;
    TableHandle group;
};

enum class Mode { New, EditRack };

} // namespace

Q_DECLARE_METATYPE(Mode)

class TestGroupProperties : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;
    std::unique_ptr<test::RecordingDialogs> dialogs;
    std::unique_ptr<test::RecordingShell> shell;
    std::unique_ptr<Context> ctx;
    std::unique_ptr<FakeMain> main;
    std::unique_ptr<TGroupPropFRM> form;

    quint16 addDevice(const QString& name) { return test::addDevice(*db, name, 80, {}, "10.0.0.1"); }
    void addMembership(quint16 group, quint16 device) { test::addMember(*db, group, device); }
    quint16 addGroup(const QString& name, const QList<quint16>& members) {
        return test::addGroup(*db, name, members);
    }
    QList<quint16> members(quint16 group) {
        QList<quint16> found;
        TableHandle groups(*db, Table::Group);
        OpenByGroupIndex(groups, group);
        for (; !groups.eof(); groups.next())
            found << quint16(groups.asInt("Index"));
        std::sort(found.begin(), found.end());
        return found;
    }
    QString nameOf(quint16 index) {
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, index);
        return master.eof() ? QString() : master.asString("Name");
    }
    int rowCount(Table table) { return test::rowCount(*db, table); }
    static QStringList texts(const QListWidget* list) {
        QStringList result;
        for (int i = 0; i < list->count(); ++i)
            result << list->item(i)->text();
        return result;
    }
    static QList<quint16> indexes(const QListWidget* list) {
        QList<quint16> result;
        for (int i = 0; i < list->count(); ++i)
            result << TGroupPropFRM::itemIndex(list->item(i));
        return result;
    }
    static void select(QListWidget* list, const QStringList& names) {
        list->clearSelection();
        for (int i = 0; i < list->count(); ++i)
            list->item(i)->setSelected(names.contains(list->item(i)->text()));
    }

private slots:
    void init() {
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        dialogs = std::make_unique<test::RecordingDialogs>();
        shell = std::make_unique<test::RecordingShell>();
        ctx.reset(new Context{*db, *dialogs, *shell, systemClock(), DataFolder::single(home->path())});
        main = std::make_unique<FakeMain>(*db);
        form = std::make_unique<TGroupPropFRM>(*ctx, *main);
    }
    void cleanup() {
        form.reset();
        main.reset();
        ctx.reset();
        db.reset();
        home.reset();
    }

    void newGroupWithoutDevices() {
        addGroup("Empty", {});
        form->NewGroup = true;
        form->GroupName->setText("left over");
        form->show();
        QCOMPARE(form->GroupName->text(), QString());
        QCOMPARE(form->SourceList->count(), 0);
        QVERIFY(main->released());
        form->GroupName->setText("Rack");
        form->Button3Click();
        QCOMPARE(dialogs->lastText(), QString("There are no Kivros in the group"));
        QCOMPARE(dialogs->beeps, 1);
        QVERIFY(form->isVisible());
    }

    // Ok after choosing members: the first failing check's message, or the saved group.
    void ok_data() {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("chosen");
        QTest::addColumn<QString>("message"); // empty: saved

        QTest::newRow("no name") << Mode::New << "" << QStringList{} << "You MUST enter a Group Name";
        QTest::newRow("no name, members")
            << Mode::New << "" << QStringList{"A"} << "You MUST enter a Group Name";
        QTest::newRow("no members") << Mode::New << "G" << QStringList{}
                                    << "There are no Kivros in the group";
        QTest::newRow("members before taken name")
            << Mode::New << "A" << QStringList{} << "There are no Kivros in the group";
        QTest::newRow("a device's name")
            << Mode::New << "A" << QStringList{"A"} << "Name already in use \"A\"";
        QTest::newRow("a group's name")
            << Mode::New << "Rack" << QStringList{"C"} << "Name already in use \"Rack\"";
        QTest::newRow("edit, members all removed")
            << Mode::EditRack << "Rack" << QStringList{} << "There are no Kivros in the group";
        // The rule for names that the device dialog, kivroctl and its import share.
        QTest::newRow("blank name") << Mode::New << " " << QStringList{"A"} << "You MUST enter a Group Name";
        QTest::newRow("blank at the start")
            << Mode::New << " Lab" << QStringList{"A"} << "The group name must not begin or end with a blank";
        QTest::newRow("terminal escape") << Mode::New << "\x1b[31mLab" << QStringList{"A"}
                                         << "The group name must not hold control characters";
        QTest::newRow("NUL") << Mode::New << QString::fromUtf8("La\0b", 4) << QStringList{"A"}
                             << "The group name must not hold control characters";
        // As a character: a text that begins with it loses it on the way from UTF-8.
        QTest::newRow("byte order mark") << Mode::New << QChar(0xfeff) + QString("Lab") << QStringList{"A"}
                                         << "The group name must not hold the invisible character U+FEFF "
                                            "(zero width no-break space, or byte order mark)";
        QTest::newRow("edit, renamed with an Arabic letter mark")
            << Mode::EditRack << "Rack\u061c" << QStringList{"A"}
            << "The group name must not hold the invisible character U+061C (Arabic letter mark)";
        QTest::newRow("edit, renamed with a line break") << Mode::EditRack << "Ra\nck" << QStringList{"A"}
                                                         << "The group name must not hold control characters";

        QTest::newRow("new group") << Mode::New << "Lab" << QStringList{"A", "C"} << QString();
        QTest::newRow("differs in case only") << Mode::New << "rack" << QStringList{"B"} << QString();
        QTest::newRow("edit, renamed to a device's name")
            << Mode::EditRack << "C" << QStringList{"B"} << QString();
        QTest::newRow("edit, members replaced")
            << Mode::EditRack << "Rack" << QStringList{"C", "A"} << QString();
    }

    void ok() {
        QFETCH(Mode, mode);
        QFETCH(QString, name);
        QFETCH(QStringList, chosen);
        QFETCH(QString, message);

        const QHash<QString, quint16> device{
            {"A", addDevice("A")}, {"B", addDevice("B")}, {"C", addDevice("C")}};
        const quint16 rack = addGroup("Rack", {device["A"], device["B"]});
        const quint16 other = addGroup("Other", {device["B"]});

        if (mode == Mode::New) {
            form->NewGroup = true;
        } else {
            form->LoadGroup(rack);
            QVERIFY(main->released());
        }
        form->show();
        QVERIFY(main->released());
        // Everything back to SourceList, then the chosen ones over to GroupList.
        select(form->GroupList, texts(form->GroupList));
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        select(form->SourceList, chosen);
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        form->GroupName->setText(name);
        QTest::mouseClick(form->Button3, Qt::LeftButton);
        QVERIFY(main->released());

        QCOMPARE(members(other), QList<quint16>{device["B"]});
        if (!message.isEmpty()) {
            QCOMPARE(dialogs->beeps, 1);
            QCOMPARE(dialogs->shown.size(), 1);
            QCOMPARE(dialogs->lastText(), message);
            QVERIFY(form->isVisible());
            QCOMPARE(form->GroupName->text(), name);
            QCOMPARE(form->GroupList->count(), chosen.size());
            QCOMPARE(rowCount(Table::Master), 5);
            QCOMPARE(nameOf(rack), QString("Rack"));
            QCOMPARE(members(rack), QList<quint16>({device["A"], device["B"]}));
            return;
        }
        QCOMPARE(dialogs->shown.size(), 0);
        QVERIFY(!form->isVisible());
        QCOMPARE(form->result(), int(QDialog::Accepted));
        QCOMPARE(form->GroupList->count(), 0);
        QCOMPARE(form->SourceList->count(), 0);

        QList<quint16> expected;
        for (const QString& member : chosen)
            expected << device[member];
        std::sort(expected.begin(), expected.end());
        quint16 saved = rack;
        if (mode == Mode::New) {
            QCOMPARE(rowCount(Table::Master), 6);
            TableHandle master(*db, Table::Master);
            master.open();
            QVERIFY(master.locate("Name", name));
            saved = quint16(master.asInt("Index"));
            QCOMPARE(members(rack), QList<quint16>({device["A"], device["B"]}));
        }
        QCOMPARE(nameOf(saved), name);
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, saved);
        QVERIFY(master.asBool("Group"));
        QCOMPARE(members(saved), expected);
    }

    void editShowsNameMembersAndTheOtherDevices() {
        const quint16 a = addDevice("A");
        const quint16 b = addDevice("B");
        const quint16 c = addDevice("C");
        const quint16 rack = addGroup("Rack", {b, a});
        addGroup("Shelf", {c});

        form->LoadGroup(rack);
        QCOMPARE(form->NewGroup, false);
        QCOMPARE(form->EditedIndex, rack);
        form->show();
        QCOMPARE(form->GroupName->text(), QString("Rack"));
        QCOMPARE(texts(form->GroupList), QStringList({"A", "B"}));
        QCOMPARE(indexes(form->GroupList), QList<quint16>({a, b}));
        // Groups are never offered as members.
        QCOMPARE(texts(form->SourceList), QStringList({"C"}));
        QCOMPARE(indexes(form->SourceList), QList<quint16>({c}));

        select(form->GroupList, {"B"});
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        QCOMPARE(texts(form->SourceList), QStringList({"B", "C"}));
        QTest::mouseClick(form->Button3, Qt::LeftButton);
        QCOMPARE(form->result(), int(QDialog::Accepted));
        QCOMPARE(members(rack), QList<quint16>({a}));
        QCOMPARE(rowCount(Table::Group), 2);
    }

    // Memberships of deleted devices are not listed, and the next save drops them.
    void goneDevicesAndGoneGroups() {
        const quint16 a = addDevice("A");
        const quint16 rack = addGroup("Rack", {a, 4000});
        form->LoadGroup(rack);
        QCOMPARE(texts(form->GroupList), QStringList({"A"}));
        form->show();
        form->Button3Click();
        QCOMPARE(members(rack), QList<quint16>({a}));

        // A group row that has gone: no name, members from the membership rows as usual.
        addMembership(5000, a);
        form->LoadGroup(5000);
        QCOMPARE(form->GroupName->text(), QString());
        QCOMPARE(texts(form->GroupList), QStringList({"A"}));
        form->FormClose();

        // A group whose memberships have all gone.
        const quint16 bare = addGroup("Bare", {4001});
        form->LoadGroup(bare);
        QCOMPARE(form->GroupName->text(), QString("Bare"));
        QCOMPARE(form->GroupList->count(), 0);
        QVERIFY(main->released());
    }

    void twoDevicesWithOneName() {
        const quint16 first = addDevice("Twin");
        addDevice("Twin");
        addDevice("Solo");
        const quint16 rack = addGroup("Rack", {first});
        form->LoadGroup(rack);
        form->show();
        QCOMPARE(texts(form->GroupList), QStringList({"Twin"}));
        QCOMPARE(texts(form->SourceList), QStringList({"Solo"}));
    }

    void moveSelectedCarriesIndexesAndKeepsOrder() {
        QHash<QString, quint16> device;
        for (const char* name : {"Delta", "Alpha", "Charlie", "Bravo", "Echo"})
            device[name] = addDevice(name);
        form->NewGroup = true;
        form->show();
        QCOMPARE(texts(form->SourceList), QStringList({"Alpha", "Bravo", "Charlie", "Delta", "Echo"}));

        select(form->SourceList, {"Delta", "Bravo", "Alpha"});
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QCOMPARE(texts(form->GroupList), QStringList({"Alpha", "Bravo", "Delta"}));
        QCOMPARE(indexes(form->GroupList),
                 QList<quint16>({device["Alpha"], device["Bravo"], device["Delta"]}));
        QCOMPARE(texts(form->SourceList), QStringList({"Charlie", "Echo"}));

        // Nothing selected, or nothing to move: nothing happens.
        form->SourceList->clearSelection();
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QCOMPARE(form->GroupList->count(), 3);
        select(form->SourceList, {"Charlie", "Echo"});
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QCOMPARE(texts(form->GroupList), QStringList({"Alpha", "Bravo", "Charlie", "Delta", "Echo"}));

        select(form->GroupList, {"Echo"});
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        QCOMPARE(indexes(form->SourceList), QList<quint16>({device["Echo"]}));
    }

    // Both lists are alphabetical as the main list is: letter case aside, accents by the language.
    void listsAreAlphabeticalLetterCaseAside() {
        QHash<QString, quint16> device;
        for (const char* name : {"Beta", "Lab", "alpha", "gamma", "Éclair", "delta"})
            device[QString::fromUtf8(name)] = addDevice(QString::fromUtf8(name));
        const quint16 rack = addGroup("Rack", {device["Lab"], device["gamma"], device["alpha"]});
        form->LoadGroup(rack);
        form->show();
        QCOMPARE(texts(form->GroupList), QStringList({"alpha", "gamma", "Lab"}));
        QCOMPARE(texts(form->SourceList), QStringList({"Beta", "delta", "Éclair"}));

        select(form->SourceList, {"Éclair", "Beta"});
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QCOMPARE(texts(form->GroupList), QStringList({"alpha", "Beta", "Éclair", "gamma", "Lab"}));
        select(form->GroupList, {"Lab", "alpha"});
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        QCOMPARE(texts(form->SourceList), QStringList({"alpha", "delta", "Lab"}));
        QCOMPARE(indexes(form->SourceList),
                 QList<quint16>({device["alpha"], device["delta"], device["Lab"]}));
    }

    void cancelWritesNothingAndEmptiesTheLists() {
        const quint16 a = addDevice("A");
        addDevice("B");
        const quint16 rack = addGroup("Rack", {a});

        form->LoadGroup(rack);
        test::whileModal(form.get(), [&] {
            select(form->SourceList, {"B"});
            QTest::mouseClick(form->Button1, Qt::LeftButton);
            form->GroupName->setText("Renamed");
            QTest::mouseClick(form->Button4, Qt::LeftButton);
        });
        QCOMPARE(form->exec(), int(QDialog::Rejected));
        QCOMPARE(form->SourceList->count(), 0);
        QCOMPARE(form->GroupList->count(), 0);
        QCOMPARE(nameOf(rack), QString("Rack"));
        QCOMPARE(members(rack), QList<quint16>({a}));

        // Esc cancels as well; a new group starts from scratch.
        form->NewGroup = true;
        QStringList offered;
        test::whileModal(form.get(), [&] {
            offered = texts(form->SourceList);
            QTest::keyClick(form.get(), Qt::Key_Escape);
        });
        QCOMPARE(form->exec(), int(QDialog::Rejected));
        QCOMPARE(offered, QStringList({"A", "B"}));
        QCOMPARE(form->GroupList->count(), 0);
        QCOMPARE(rowCount(Table::Master), 3);
    }

    void groupDeletedWhileEditing() {
        const quint16 a = addDevice("A");
        const quint16 rack = addGroup("Rack", {a});
        form->LoadGroup(rack);
        form->show();
        {
            TableHandle master(*db, Table::Master);
            OpenByIndex(master, rack);
            master.deleteRow();
        }
        form->GroupName->setText("Renamed");
        form->Button3Click();
        QCOMPARE(dialogs->beeps, 1);
        QCOMPARE(dialogs->lastText(), QString("Could Not Locate the Group in the Database"));
        QVERIFY(form->isVisible());
        QCOMPARE(members(rack), QList<quint16>({a}));
        QCOMPARE(rowCount(Table::Master), 1);
        QVERIFY(main->released());
    }

    // The store fails on the second new membership: the group keeps its name and all its members.
    void failedSaveLeavesTheGroupAsItWas() {
        const quint16 a = addDevice("A");
        const quint16 b = addDevice("B");
        const quint16 c = addDevice("C");
        const quint16 rack = addGroup("Rack", {a, b});
        QSqlQuery trigger(db->connection());
        QVERIFY(trigger.exec(
            QString("CREATE TRIGGER \"failing\" BEFORE INSERT ON \"Group\" WHEN NEW.\"Index\" = %1 "
                    "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                .arg(c)));

        form->LoadGroup(rack);
        form->show();
        select(form->SourceList, {"C"});
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        select(form->GroupList, {"A"});
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        QCOMPARE(texts(form->GroupList), QStringList({"B", "C"}));
        form->GroupName->setText("Renamed");

        QVERIFY_THROWS_EXCEPTION(KivroError, form->Button3Click());
        QCOMPARE(nameOf(rack), QString("Rack"));
        QCOMPARE(members(rack), QList<quint16>({a, b}));
        QCOMPARE(rowCount(Table::Group), 2);
        QVERIFY(main->released());
        QVERIFY(form->isVisible());
        QCOMPARE(texts(form->GroupList), QStringList({"B", "C"}));

        // Once the store works again the same input saves.
        QVERIFY(trigger.exec("DROP TRIGGER \"failing\""));
        form->Button3Click();
        QCOMPARE(nameOf(rack), QString("Renamed"));
        QCOMPARE(members(rack), QList<quint16>({b, c}));
    }
};

QTEST_MAIN(TestGroupProperties)
#include "test_group_properties.moc"
