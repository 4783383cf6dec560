#include "EditorsSupport.h"
#include "TestSupport.h"
#include "editors/ItemProperties.h"
#include "editors/UEditIPAddr.h"
#include "store/Database.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>
#include <memory>

using namespace kivro;

namespace {

enum class Mode { New, EditOther };

struct Row {
    QString name, ip, port, password;
    bool group = false, checked = false, timer = false;
    int status = -1;
    bool operator==(const Row&) const = default;
};

char* toString(const Row& row) {
    return qstrdup(QStringLiteral("{%1, %2, %3, %4, group %5, checked %6, timer %7, status %8}")
                       .arg(row.name, row.ip, row.port, row.password)
                       .arg(row.group)
                       .arg(row.checked)
                       .arg(row.timer)
                       .arg(row.status)
                       .toLocal8Bit()
                       .constData());
}

} // namespace

Q_DECLARE_METATYPE(Mode)

class TestItemProperties : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;
    std::unique_ptr<test::RecordingDialogs> dialogs;
    std::unique_ptr<test::RecordingShell> shell;
    std::unique_ptr<Context> ctx;
    std::unique_ptr<TItemPropFRM> form;

    quint16 addRow(const QString& name, const QString& ip, const QString& password, bool group = false) {
        return group ? test::addGroup(*db, name) : test::addDevice(*db, name, 80, password, ip);
    }
    Row row(quint16 index) {
        TableHandle master(*db, Table::Master);
        master.open();
        if (!master.locate("Index", index))
            return {};
        return {master.asString("Name"),     master.asString("IPAddress"), master.asString("Port"),
                master.asString("Password"), master.asBool("Group"),       master.asBool("Checked"),
                master.asBool("Timer"),      master.asInt("Status")};
    }
    int rowCount() { return test::rowCount(*db, Table::Master); }
    quint16 indexOf(const QString& name) {
        TableHandle master(*db, Table::Master);
        master.open();
        return master.locate("Name", name) ? quint16(master.asInt("Index")) : 0;
    }
    void fill(const QString& name, const QStringList& ip, const QString& port, const QString& password) {
        form->KivroName->setText(name);
        for (int n = 1; n <= 4; ++n)
            form->IPAddress->field(n)->setText(ip.at(n - 1));
        form->Port->setText(port);
        form->PasswordEdit->setText(password);
    }
    QStringList shownInput() const {
        QStringList input{form->KivroName->text(), form->Port->text(), form->PasswordEdit->text()};
        for (int n = 1; n <= 4; ++n)
            input << form->IPAddress->field(n)->text();
        return input;
    }
    void activate() {
        form->show();
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }

private slots:
    void init() {
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        dialogs = std::make_unique<test::RecordingDialogs>();
        shell = std::make_unique<test::RecordingShell>();
        ctx.reset(new Context{*db, *dialogs, *shell, systemClock(), DataFolder::single(home->path())});
        form = std::make_unique<TItemPropFRM>(*ctx);
    }
    void cleanup() {
        form.reset();
        ctx.reset();
        db.reset();
        home.reset();
    }

    void clearFieldsStartsANewDevice() {
        fill("Old", {"1", "2", "3", "4"}, "8080", "pw");
        form->ClearFields();
        QCOMPARE(shownInput(), QStringList({"", "80", "", "", "", "", ""}));
        QCOMPARE(form->IPAddress->Text(), QString());
    }

    void limits() {
        QCOMPARE(form->KivroName->maxLength(), 32);
        QCOMPARE(form->Port->maxLength(), 5);
        QCOMPARE(form->PasswordEdit->maxLength(), 10);
        QCOMPARE(form->PasswordEdit->echoMode(), QLineEdit::Password);
        QCOMPARE(form->windowTitle(), QString("Properties"));
    }

    // Ok with the given input: the first failing check's message, or the saved row.
    void ok_data() {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("ip");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message"); // empty: saved
        QTest::addColumn<QString>("storedIp");

        const QStringList ip{"10", "0", "0", "9"};
        const QStringList none{"", "", "", ""};
        const auto New = Mode::New;
        QTest::newRow("no name") << New << "" << ip << "80"
                                 << "pw"
                                 << "You MUST enter a name"
                                 << "";
        QTest::newRow("nothing at all") << New << "" << none << ""
                                        << ""
                                        << "You MUST enter a name"
                                        << "";
        QTest::newRow("an address field empty") << New << "Dev" << QStringList{"10", "0", "", "9"} << "80"
                                                << "pw"
                                                << "Invalid IP Address"
                                                << "";
        QTest::newRow("address before port") << New << "Dev" << none << ""
                                             << ""
                                             << "Invalid IP Address"
                                             << "";
        QTest::newRow("no port") << New << "Dev" << ip << ""
                                 << "pw"
                                 << "You MUST enter a Port"
                                 << "";
        QTest::newRow("port 0") << New << "Dev" << ip << "0"
                                << "pw"
                                << "Invalid Port Number"
                                << "";
        QTest::newRow("port 00000") << New << "Dev" << ip << "00000"
                                    << "pw"
                                    << "Invalid Port Number"
                                    << "";
        QTest::newRow("port 65536") << New << "Dev" << ip << "65536"
                                    << "pw"
                                    << "Invalid Port Number"
                                    << "";
        QTest::newRow("port 99999") << New << "Dev" << ip << "99999"
                                    << "pw"
                                    << "Invalid Port Number"
                                    << "";
        QTest::newRow("pasted port no number") << New << "Dev" << ip << "8o"
                                               << "pw"
                                               << "Invalid Port Number"
                                               << "";
        QTest::newRow("port before password") << New << "Dev" << ip << "0"
                                              << ""
                                              << "Invalid Port Number"
                                              << "";
        QTest::newRow("no password") << New << "Dev" << ip << "80"
                                     << ""
                                     << "You Forgot to enter the Kivro's Password"
                                     << "";
        QTest::newRow("password before taken name") << New << "Lab" << ip << "80"
                                                    << ""
                                                    << "You Forgot to enter the Kivro's Password"
                                                    << "";
        QTest::newRow("taken name") << New << "Lab" << ip << "80"
                                    << "pw"
                                    << "Name already in use \"Lab\""
                                    << "";
        QTest::newRow("taken by a group") << New << "Rack" << ip << "80"
                                          << "pw"
                                          << "Name already in use \"Rack\""
                                          << "";
        QTest::newRow("edit without password") << Mode::EditOther << "Other" << ip << "80"
                                               << ""
                                               << "You Forgot to enter the Kivro's Password"
                                               << "";
        // The rule for names and passwords that kivroctl and its import share.
        QTest::newRow("blank name") << New << "   " << ip << "80"
                                    << "pw"
                                    << "You MUST enter a name"
                                    << "";
        QTest::newRow("blank after the name") << New << "Dev " << ip << "80"
                                              << "pw"
                                              << "The name must not begin or end with a blank"
                                              << "";
        QTest::newRow("blank before the name") << New << "\u00a0Dev" << ip << "80"
                                               << "pw"
                                               << "The name must not begin or end with a blank"
                                               << "";
        QTest::newRow("name with ESC") << New << "Dev\x1b[31m" << ip << "80"
                                       << "pw"
                                       << "The name must not hold control characters"
                                       << "";
        QTest::newRow("name with a line break") << New << "Dev\nX" << ip << "80"
                                                << "pw"
                                                << "The name must not hold control characters"
                                                << "";
        QTest::newRow("name with a reordering mark") << New << "Dev\u202ex" << ip << "80"
                                                     << "pw"
                                                     << "The name must not hold control characters"
                                                     << "";
        QTest::newRow("name with a zero width space")
            << New << "Dev\u200b" << ip << "80"
            << "pw"
            << "The name must not hold the invisible character U+200B (zero width space)"
            << "";
        QTest::newRow("edit renamed with a direction mark")
            << Mode::EditOther << "\u200fOther" << ip << "81"
            << "pw"
            << "The name must not hold the invisible character U+200F (right-to-left mark)"
            << "";
        QTest::newRow("name check before the address") << New << "D\aev" << none << ""
                                                       << ""
                                                       << "The name must not hold control characters"
                                                       << "";
        QTest::newRow("edit renamed with a control character") << Mode::EditOther << "Ot\x7fher" << ip << "81"
                                                               << "pw"
                                                               << "The name must not hold control characters"
                                                               << "";
        QTest::newRow("password with ESC") << New << "Dev" << ip << "80"
                                           << "p\x1bw"
                                           << "The password must not hold control characters"
                                           << "";
        QTest::newRow("password with CR") << New << "Dev" << ip << "80"
                                          << "pw\r"
                                          << "The password must not hold control characters"
                                          << "";
        QTest::newRow("password outside Latin-1") << New << "Dev" << ip << "80"
                                                  << "p\u00e4ssw\u00f6rd\u20ac"
                                                  << "The password may hold only Latin-1 characters"
                                                  << "";
        QTest::newRow("password check before the taken name")
            << New << "Lab" << ip << "80"
            << "\u0441\u0435\u0441"
            << "The password may hold only Latin-1 characters"
            << "";

        QTest::newRow("port 65535") << New << "Dev" << ip << "65535"
                                    << "pw" << QString() << "10.0.0.9";
        QTest::newRow("port 00080 kept as typed") << New << "Dev" << ip << "00080"
                                                  << "pw" << QString() << "10.0.0.9";
        QTest::newRow("name differs in case only") << New << "lab" << ip << "1"
                                                   << "pw" << QString() << "10.0.0.9";
        QTest::newRow("address normalised") << New << "Dev" << QStringList{"010", "1", "1", "1"} << "80"
                                            << "pw" << QString() << "10.1.1.1";
        QTest::newRow("password in Latin-1") << New << "Dev" << ip << "80"
                                             << "p\u00e4ssw\u00f6rd" << QString() << "10.0.0.9";
        QTest::newRow("name with blanks inside") << New << "Rack 2  B" << ip << "80"
                                                 << "pw" << QString() << "10.0.0.9";
        QTest::newRow("edit renamed to a taken name") << Mode::EditOther << "Lab" << ip << "81"
                                                      << "pw" << QString() << "10.0.0.9";
    }

    void ok() {
        QFETCH(Mode, mode);
        QFETCH(QString, name);
        QFETCH(QStringList, ip);
        QFETCH(QString, port);
        QFETCH(QString, password);
        QFETCH(QString, message);
        QFETCH(QString, storedIp);

        addRow("Lab", "10.0.0.1", "lab-pw");
        addRow("Rack", {}, {}, true);
        const quint16 other = addRow("Other", "10.0.0.2", {}); // stored without a password
        const Row otherBefore = row(other);

        if (mode == Mode::New) {
            form->ClearFields();
            form->NewDevice = true;
        } else {
            QVERIFY(form->LoadDevice(other));
            QCOMPARE(form->PasswordEdit->text(), QString());
            form->NewDevice = false;
        }
        fill(name, ip, port, password);
        form->show();
        const QStringList input = shownInput();
        QTest::mouseClick(form->Button1, Qt::LeftButton);

        if (!message.isEmpty()) {
            QCOMPARE(dialogs->beeps, 1);
            QCOMPARE(dialogs->shown.size(), 1);
            QCOMPARE(dialogs->lastText(), message);
            QVERIFY(form->isVisible());
            QCOMPARE(shownInput(), input);
            QCOMPARE(rowCount(), 3);
            QCOMPARE(row(other), otherBefore);
            return;
        }
        QCOMPARE(dialogs->shown.size(), 0);
        QVERIFY(!form->isVisible());
        QCOMPARE(form->result(), int(QDialog::Accepted));
        QCOMPARE(rowCount(), mode == Mode::New ? 4 : 3);
        const quint16 saved = mode == Mode::New ? indexOf(name) : other;
        QVERIFY(saved != 0);
        const Row stored = row(saved);
        QCOMPARE(stored.name, name);
        QCOMPARE(stored.ip, storedIp);
        QCOMPARE(stored.port, port);
        QCOMPARE(stored.password, password);
        QCOMPARE(stored.group, false);
    }

    void saveWritesOnlyTheFourFieldsAndSealsThePassword() {
        const quint16 index = addRow("Lab", "10.0.0.1", "old");
        {
            TableHandle master(*db, Table::Master);
            master.open();
            QVERIFY(master.locate("Index", index));
            master.edit();
            master.setField("Checked", true);
            master.setField("Timer", true);
            master.setField("Status", 0);
            master.post();
        }
        QVERIFY(form->LoadDevice(index));
        form->NewDevice = false;
        fill("Lab 2", {"192", "168", "001", "20"}, "8080", "s3cret");
        form->Button1Click();

        QCOMPARE(rowCount(), 1);
        QCOMPARE(row(index), (Row{"Lab 2", "192.168.1.20", "8080", "s3cret", false, true, true, 0}));
        QVERIFY(!form->MasterTable.isOpen());

        QSqlQuery raw(db->connection());
        QVERIFY(raw.exec("SELECT \"Password\" FROM \"Master\""));
        QVERIFY(raw.next());
        QVERIFY(!raw.value(0).toByteArray().isEmpty());
        QVERIFY(!raw.value(0).toByteArray().contains("s3cret"));
    }

    void loadDevice() {
        const quint16 plain = addRow("Lab", "192.168.1.20", {});
        QVERIFY(form->LoadDevice(plain));
        QCOMPARE(shownInput(), QStringList({"Lab", "80", "", "192", "168", "1", "20"}));
        QCOMPARE(dialogs->shown.size(), 0);

        QVERIFY(!form->LoadDevice(999));
        QCOMPARE(dialogs->beeps, 1);
        QCOMPARE(dialogs->lastText(), QString("Could not locate the Kivro"));

        const quint16 malformed = addRow("Bad", "192.168.01.20", "pw");
        QVERIFY(!form->LoadDevice(malformed));
        const int line = test::assertionLine("UEditIPAddr.cpp", "Bad IP address string given to component");
        QVERIFY(line > 0);
        QCOMPARE(dialogs->lastText(),
                 QString("Bad IP address string given to component (UEditIPAddr, line %1)").arg(line));
        QCOMPARE(dialogs->shown.size(), 2);
    }

    // The row LoadDevice found went away while the dialog was open: nothing is written anywhere.
    void editedRowDeletedMeanwhile() {
        const quint16 index = addRow("Lab", "10.0.0.1", "pw");
        const quint16 kept = addRow("Kept", "10.0.0.2", "pw");
        QVERIFY(form->LoadDevice(index));
        form->NewDevice = false;
        {
            TableHandle master(*db, Table::Master);
            master.open();
            QVERIFY(master.locate("Index", index));
            master.deleteRow();
        }
        form->KivroName->setText("Renamed");
        form->show();
        form->Button1Click();
        QCOMPARE(dialogs->lastText(), QString("Could not locate the Kivro"));
        QVERIFY(form->isVisible());
        QCOMPARE(rowCount(), 1);
        QCOMPARE(row(kept).name, QString("Kept"));
    }

    void portTakesDigitsAndBackspaceOnly() {
        activate();
        form->ClearFields();
        form->Port->setFocus();
        form->Port->end(false);
        QApplication::clipboard()->setText("12");
        QTest::keyClicks(form->Port, "a0-");
        QTest::keyClick(form->Port, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(form->Port->text(), QString("800"));
        QCOMPARE(dialogs->beeps, 3);
        QTest::keyClick(form->Port, Qt::Key_Backspace);
        QTest::keyClicks(form->Port, "123456");
        QCOMPARE(form->Port->text(), QString("80123"));
        QCOMPARE(dialogs->beeps, 3);
    }

    // A new user's way through: typed input, Tab between the controls, Ok.
    void newDeviceTypedAndSaved() {
        form->ClearFields();
        form->NewDevice = true;
        QWidget* seen[7] = {};
        test::whileModal(form.get(), [&] {
            // Key by key to whatever has the focus, as a keyboard does.
            const auto type = [](const QString& keys) {
                for (QChar key : keys)
                    QTest::keyClick(QApplication::focusWidget(), key.toLatin1());
            };
            const auto tab = [&](int step) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                seen[step] = QApplication::focusWidget();
            };
            type("Rack 1");
            tab(0);
            type("127.0.0.1");
            tab(1);
            type("8080");
            tab(2);
            type("pw");
            tab(3);
            tab(4);
            tab(5);
            tab(6);
            QTest::mouseClick(form->Button1, Qt::LeftButton);
        });
        QCOMPARE(form->exec(), int(QDialog::Accepted));
        QCOMPARE(seen[0], form->IPAddress->field(1));
        QCOMPARE(seen[1], form->Port);
        QCOMPARE(seen[2], form->PasswordEdit);
        QCOMPARE(seen[3], form->ProtectedBox);
        QCOMPARE(seen[4], form->Button1);
        QCOMPARE(seen[5], form->Button2);
        QCOMPARE(seen[6], form->KivroName);
        QCOMPARE(row(indexOf("Rack 1")), (Row{"Rack 1", "127.0.0.1", "8080", "pw", false, false, false, 3}));
    }

    // The dialog is reused: a second opening starts at the name again, not on the last button used.
    void everyOpeningStartsAtTheName() {
        for (int opening = 1; opening <= 2; ++opening) {
            form->ClearFields();
            QWidget* first = nullptr;
            test::whileModal(form.get(), [&] {
                first = QApplication::focusWidget();
                form->Button2->setFocus();
                QTest::keyClick(form->Button2, Qt::Key_Space);
            });
            QCOMPARE(form->exec(), int(QDialog::Rejected));
            QCOMPARE(first, form->KivroName);
        }
    }

    void cancelWritesNothing() {
        const quint16 index = addRow("Lab", "10.0.0.1", "pw");
        QVERIFY(form->LoadDevice(index));
        form->NewDevice = false;
        test::whileModal(form.get(), [&] {
            form->KivroName->setText("Renamed");
            QTest::mouseClick(form->Button2, Qt::LeftButton);
        });
        QCOMPARE(form->exec(), int(QDialog::Rejected));
        QCOMPARE(row(index).name, QString("Lab"));
        QCOMPARE(dialogs->beeps, 0);
    }
};

QTEST_MAIN(TestItemProperties)
#include "test_item_properties.moc"
