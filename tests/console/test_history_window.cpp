#include "Console.h"
#include "DeviceSimulator.h"
#include "HistoryModel.h"
#include "HistoryRows.h"
#include "HistoryWindow.h"
#include "TestSupport.h"
#include "command/CommandProcessor.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/HistoryQuery.h"
#include "store/TableHandle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <ctime>

using namespace kivro;

namespace {

// A zone away from UTC, so that a time shown or filtered in UTC instead of local time stands out.
const QByteArray LocalZone = "Asia/Kolkata"; // UTC+05:30, no daylight saving

// The machine as the kernel names it, found apart from the programs' own way of asking.
QString kernelHostName() {
    QFile file(QStringLiteral("/proc/sys/kernel/hostname"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()).trimmed() : QString();
}

qint64 localMs(int month, int day, int hour, int minute, int second = 0) {
    return QDateTime(QDate(2026, month, day), QTime(hour, minute, second)).toMSecsSinceEpoch();
}

// One RFC 4180 record per entry: quoted fields may hold commas, doubled quotes and line breaks.
QList<QStringList> parseCsv(const QString& text) {
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (quoted) {
            if (ch == u'"' && i + 1 < text.size() && text.at(i + 1) == u'"') {
                field += u'"';
                ++i;
            } else if (ch == u'"') {
                quoted = false;
            } else {
                field += ch;
            }
        } else if (ch == u'"') {
            quoted = true;
        } else if (ch == u',') {
            record << field;
            field.clear();
        } else if (ch == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') {
            record << field;
            records << record;
            record.clear();
            field.clear();
            ++i;
        } else {
            field += ch;
        }
    }
    return records;
}

} // namespace

// The history window as the operator reaches it: "Tools" > "History…" of the real console.
class TestHistoryWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;
    test::RecordingDialogs dialogs;
    test::RecordingShell shell;
    std::unique_ptr<Context> ctx;
    std::unique_ptr<Console> console;
    QHash<QString, qint64> ids; // fixture rows by their reply

    HistoryWindow& window() { return console->windows().history; }
    HistoryModel& model() { return window().model(); }

    qint64 add(qint64 time, quint16 index, const QString& name, const QString& source, const QString& outcome,
               const QString& reply, std::optional<quint8> status = std::nullopt, const QString& note = {}) {
        HistoryRow row;
        row.time = time;
        row.index = index;
        row.name = name;
        row.address = QStringLiteral("127.0.0.1");
        row.port = QStringLiteral("9100");
        row.action = QStringLiteral("query");
        row.source = source;
        row.process = QStringLiteral("console");
        row.user = QStringLiteral("operator");
        row.outcome = outcome;
        row.status = status;
        row.reply = reply;
        row.note = note;
        const qint64 id = test::addHistory(*db, row);
        ids.insert(reply, id);
        return id;
    }
    // Rows with the same Time (r6, r7) are told apart by Id; r3 is a device outside the group, written
    // within a minute that "To" shows.
    void addFixture() {
        const quint16 rack1 = test::addDevice(*db, "rack1");
        const quint16 rack2 = test::addDevice(*db, "rack2");
        const quint16 lab1 = test::addDevice(*db, "lab1");
        test::addGroup(*db, "Racks", {rack1, rack2});
        add(localMs(3, 1, 8, 0), rack1, "rack1", "poll", "answered", "r1", 0);
        add(localMs(3, 1, 9, 30), rack2, "rack2", "button", "no-connection", "r2", 4);
        add(localMs(3, 1, 12, 0, 30), lab1, "lab1", "timer", "answered", "r3", 1);
        add(localMs(3, 2, 7, 0), rack1, "rack1", "cli", "no-reply", "r4", 4);
        add(localMs(3, 2, 8, 0), lab1, "lab1", "poll", "dropped", "r5");
        add(localMs(3, 2, 9, 0), rack2, "rack2", "menu", "answered", "r6", 0);
        add(localMs(3, 2, 9, 0), rack1, "rack1", "requery", "answered", "r7", 0);
        add(localMs(3, 2, 10, 0), lab1, "lab1", "button", "answered", "r8", 0);
    }
    void open() {
        console = std::make_unique<Console>(*ctx);
        console->main().History1->trigger();
        QVERIFY(window().isVisible());
    }
    // The replies of the rows the view holds, top to bottom, after fetching every page.
    QStringList shownReplies() {
        while (model().canFetchMore({}))
            model().fetchMore({});
        QStringList replies;
        for (int row = 0; row < model().rowCount(); ++row)
            replies << model().index(row, HistoryModel::ReplyColumn).data().toString();
        return replies;
    }
    void setName(const QString& name) {
        window().NameEdit->setText(name);
        emit window().NameEdit->editingFinished();
    }
    static void setTime(QCheckBox* check, QDateTimeEdit* edit, const QDateTime& time) {
        if (!time.isValid())
            return;
        edit->setDateTime(time);
        check->setChecked(true);
    }
    QString exportToFile(const QString& name) {
        dialogs.nextFileName = home->file(name);
        window().ExportBTN->click();
        // The operator sees the end of an export: the button is back and the notice says how it went.
        if (!QTest::qWaitFor([this] { return window().ExportBTN->isEnabled(); }, 10000) ||
            !window().Notice->text().contains(QStringLiteral(" rows exported to ")))
            return {};
        QFile file(dialogs.nextFileName);
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

private slots:
    void initTestCase() {
        qputenv("TZ", LocalZone);
        tzset();
    }
    void init() {
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        dialogs = {};
        ids.clear();
        const QDateTime now(QDate(2026, 3, 2), QTime(10, 15, 0));
        ctx = std::make_unique<Context>(
            Context{*db, dialogs, shell, [now] { return now; }, DataFolder::single(home->path())});
    }
    void cleanup() {
        console.reset();
        ctx.reset();
        db.reset();
        home.reset();
    }

    // Our addition comes last in "&Tools" and takes no item's place or shortcut.
    void toolsMenuGainsHistoryAndKeepsTheRest() {
        console = std::make_unique<Console>(*ctx);
        QMenu* tools = nullptr;
        for (QAction* menu : console->main().menuBar()->actions()) {
            if (menu->text() == "&Tools")
                tools = menu->menu();
        }
        QVERIFY(tools);
        QStringList captions;
        for (QAction* item : tools->actions())
            captions << item->text() + "|" + item->shortcut().toString();
        QCOMPARE(captions,
                 (QStringList{"Reset Utility|", "History\u2026|", "Confirm Mass Switching\u2026|"}));
        QVERIFY(!window().isVisible());
        console->main().History1->trigger();
        QVERIFY(window().isVisible());
        QVERIFY(!window().isModal());
    }

    void filters_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QDateTime>("since");
        QTest::addColumn<QDateTime>("until");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QStringList>("shown");
        const QDateTime none;
        auto at = [](int day, int hour, int minute) {
            return QDateTime(QDate(2026, 3, day), QTime(hour, minute));
        };
        QTest::newRow("none") << "" << none << none << ""
                              << "" << QStringList{"r8", "r7", "r6", "r5", "r4", "r3", "r2", "r1"};
        QTest::newRow("device") << "rack1" << none << none << ""
                                << "" << QStringList{"r7", "r4", "r1"};
        QTest::newRow("group") << "Racks" << none << none << ""
                               << "" << QStringList{"r7", "r6", "r4", "r2", "r1"};
        QTest::newRow("since") << "" << at(2, 8, 0) << none << ""
                               << "" << QStringList{"r8", "r7", "r6", "r5"};
        // "To" takes in the whole minute it shows.
        QTest::newRow("until") << "" << none << at(1, 12, 0) << ""
                               << "" << QStringList{"r3", "r2", "r1"};
        QTest::newRow("range") << "" << at(1, 9, 0) << at(2, 7, 0) << ""
                               << "" << QStringList{"r4", "r3", "r2"};
        QTest::newRow("source") << "" << none << none << "poll"
                                << "" << QStringList{"r5", "r1"};
        QTest::newRow("outcome") << "" << none << none << ""
                                 << "answered" << QStringList{"r8", "r7", "r6", "r3", "r1"};
        QTest::newRow("device and range") << "rack1" << at(2, 0, 0) << none << ""
                                          << "" << QStringList{"r7", "r4"};
        QTest::newRow("group, source, outcome") << "Racks" << none << none << "button"
                                                << "no-connection" << QStringList{"r2"};
        QTest::newRow("group, since, outcome") << "Racks" << at(2, 0, 0) << none << ""
                                               << "answered" << QStringList{"r7", "r6"};
        QTest::newRow("all five") << "lab1" << at(1, 12, 0) << at(2, 10, 0) << "button"
                                  << "answered" << QStringList{"r8"};
        QTest::newRow("nothing matches") << "rack2" << none << none << "cli"
                                         << "" << QStringList{};
    }
    void filters() {
        QFETCH(QString, name);
        QFETCH(QDateTime, since);
        QFETCH(QDateTime, until);
        QFETCH(QString, source);
        QFETCH(QString, outcome);
        QFETCH(QStringList, shown);
        addFixture();
        open();
        setName(name);
        setTime(window().SinceCheck, window().SinceEdit, since);
        setTime(window().UntilCheck, window().UntilEdit, until);
        window().SourceBox->setCurrentIndex(window().SourceBox->findData(source));
        window().OutcomeBox->setCurrentIndex(window().OutcomeBox->findData(outcome));
        QCOMPARE(shownReplies(), shown);
        // Back to no filter: every row again.
        setName("");
        window().SinceCheck->setChecked(false);
        window().UntilCheck->setChecked(false);
        window().SourceBox->setCurrentIndex(0);
        window().OutcomeBox->setCurrentIndex(0);
        QCOMPARE(shownReplies().size(), 8);
    }

    void unknownNameShowsNothingAndSaysWhy() {
        addFixture();
        open();
        setName("no such rack");
        QCOMPARE(model().rowCount(), 0);
        QCOMPARE(window().Notice->text(), "No device or group is named \"no such rack\"");
        QCOMPARE(window().Notice->textFormat(), Qt::PlainText);
    }

    // Time in local time, text exactly as stored on one line, status by its word.
    void cellsShowLocalTimeAndStoredText() {
        const quint16 device = test::addDevice(*db, "<b>A&B</b>");
        add(localMs(3, 2, 10, 5), device, "<b>A&B</b>\nrack", "button", "answered", "<i>ON</i>", 0);
        add(localMs(3, 2, 10, 6), device, "<b>A&B</b>\nrack", "timer", "dropped", "", std::nullopt,
            "not sent: due at <i>10:06</i>");
        open();
        auto cell = [this](int row, int column) { return model().index(row, column).data().toString(); };
        QVERIFY2(cell(1, HistoryModel::TimeColumn).endsWith(" 10:05:00"), qPrintable(cell(1, 0)));
        QVERIFY2(cell(1, HistoryModel::TimeColumn).contains("2026"), qPrintable(cell(1, 0)));
        QCOMPARE(cell(1, HistoryModel::DeviceColumn), "<b>A&B</b> rack");
        QCOMPARE(cell(1, HistoryModel::AddressColumn), "127.0.0.1:9100");
        QCOMPARE(cell(1, HistoryModel::StatusColumn), "ON");
        QCOMPARE(cell(0, HistoryModel::StatusColumn), "");
        QCOMPARE(cell(0, HistoryModel::OutcomeColumn), "dropped");
        QCOMPARE(cell(0, HistoryModel::NoteColumn), "not sent: due at <i>10:06</i>");
        QCOMPARE(cell(1, HistoryModel::NoteColumn), "");
        const QString tip = model().index(1, HistoryModel::TimeColumn).data(Qt::ToolTipRole).toString();
        QCOMPARE(test::shownText(tip), "2026-03-02T04:35:00.000Z");
        // The tooltips show a stored name and reply whole and as written, markup and all.
        auto shownTip = [this](int row, int column) {
            return test::shownText(model().index(row, column).data(Qt::ToolTipRole).toString());
        };
        QCOMPARE(shownTip(1, HistoryModel::DeviceColumn), "<b>A&B</b>\nrack");
        QCOMPARE(shownTip(1, HistoryModel::ReplyColumn), "<i>ON</i>");
    }

    // The device filter applies as the name is typed, without Enter.
    void nameAppliesAsItIsTyped() {
        addFixture();
        open();
        // The start-up poll would add rows of its own while the test types.
        console->windows().cmndProc.Timer2->stop();
        window().NameEdit->setFocus();
        QTest::keyClicks(window().NameEdit, "rack1");
        QTRY_COMPARE(shownReplies(), QStringList({"r7", "r4", "r1"}));
        QTest::keyClick(window().NameEdit, Qt::Key_Backspace);
        QTRY_COMPARE(window().Notice->text(), "No device or group is named \"rack\"");
        QTest::keyClicks(window().NameEdit, "2");
        QTRY_COMPARE(shownReplies(), QStringList({"r6", "r2"}));
    }

    // A device that cycles for a while: its re-queries show as one row, the last, with their count and
    // the time of the first; "Every re-query" shows them all.
    void aRunOfRequeriesIsOneRowWithItsCount() {
        const quint16 rack = test::addDevice(*db, "rack1");
        const quint16 other = test::addDevice(*db, "rack2");
        add(localMs(3, 2, 10, 0), rack, "rack1", "button", "answered", "cycle", 2);
        for (int i = 0; i < 6; ++i) {
            add(localMs(3, 2, 10, 0, 1) + 100 * i, rack, "rack1", "requery", "answered",
                QString("c%1").arg(i), 2);
            add(localMs(3, 2, 10, 0, 1) + 100 * i + 50, other, "rack2", "poll", "answered",
                QString("p%1").arg(i), 0);
        }
        add(localMs(3, 2, 10, 0, 2), rack, "rack1", "requery", "answered", "ON", 0);
        add(localMs(3, 2, 10, 5), rack, "rack1", "poll", "answered", "later", 0);
        open();
        QCOMPARE(shownReplies(), QStringList({"later", "ON", "p5", "p4", "p3", "p2", "p1", "p0", "cycle"}));
        const QModelIndex run = model().index(1, HistoryModel::SourceColumn);
        QCOMPARE(run.data().toString(), QString("requery ×7"));
        const QString tip = run.data(Qt::ToolTipRole).toString();
        QVERIFY2(tip.contains("7 re-queries") && tip.contains("10:00:01") && tip.contains("10:00:02"),
                 qPrintable(tip));

        window().EveryRequeryCheck->setChecked(true);
        QCOMPARE(shownReplies().size(), 15);
        QCOMPARE(model().index(1, HistoryModel::SourceColumn).data().toString(), QString("requery"));
        // Asked for re-queries only, every one shows.
        window().EveryRequeryCheck->setChecked(false);
        window().SourceBox->setCurrentIndex(window().SourceBox->findData("requery"));
        QCOMPARE(shownReplies(), QStringList({"ON", "c5", "c4", "c3", "c2", "c1", "c0"}));
    }

    // Times of day as the locale writes them.
    void timesFollowTheLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("ending");
        QTest::newRow("en_US") << "en_US"
                               << " 5:02:03 PM";
        QTest::newRow("de_DE") << "de_DE"
                               << " 17:02:03";
        QTest::newRow("C") << "C"
                           << " 17:02:03";
    }
    void timesFollowTheLocale() {
        QFETCH(QString, locale);
        QFETCH(QString, ending);
        const QLocale before;
        QLocale::setDefault(QLocale(locale));
        const auto restore = qScopeGuard([before] { QLocale::setDefault(before); });
        const quint16 device = test::addDevice(*db, "rack1");
        add(localMs(3, 2, 17, 2, 3), device, "rack1", "button", "answered", "ON", 0);
        open();
        const QString shown = model().index(0, HistoryModel::TimeColumn).data().toString();
        QVERIFY2(shown.endsWith(ending), qPrintable(shown));
        QVERIFY2(shown.contains("2026"), qPrintable(shown));
    }

    // Pages follow on below the last row shown, also where many rows share one Time and Ids do not follow
    // the times (a row written late by another program).
    void pagesFollowOnWithoutGapsOrRepeats() {
        const quint16 device = test::addDevice(*db, "rack1");
        auto later = [](int i) { return i % 3 != 0; };
        for (int i = 0; i < 450; ++i)
            add(localMs(3, 2, 9, later(i) ? 1 : 0), device, "rack1", "poll", "answered", QString::number(i));
        open();
        QCOMPARE(model().rowCount(), HistoryModel::PageRows);
        QVERIFY(model().canFetchMore({}));
        QStringList expected;
        for (bool late : {true, false}) {
            for (int i = 449; i >= 0; --i) {
                if (later(i) == late)
                    expected << QString::number(i);
            }
        }
        QCOMPARE(shownReplies(), expected);
        QVERIFY(!model().canFetchMore({}));
    }

    // Rows written by another program appear at the top while the operator looks there; while a row is
    // picked, the view stays put and the button says that there is more.
    void newRowsFromAnotherConnection() {
        addFixture();
        open();
        Database writer(DataFolder::single(home->path()));
        HistoryRow row;
        row.time = localMs(3, 2, 10, 10);
        row.index = 1;
        row.name = "rack1";
        row.address = "127.0.0.1";
        row.port = "9100";
        row.action = "off";
        row.source = "cli";
        row.process = "kivroctl";
        row.outcome = "answered";
        row.reply = "new";
        test::addHistory(writer, row);
        window().NewerCheckTimer();
        QCOMPARE(shownReplies().constFirst(), "new");
        QCOMPARE(window().RefreshBTN->text(), "Refresh");

        window().HistoryView->selectRow(2);
        row.reply = "newer";
        test::addHistory(writer, row);
        window().NewerCheckTimer();
        QCOMPARE(shownReplies().constFirst(), "new");
        QCOMPARE(window().RefreshBTN->text(), "Refresh (new rows)");
        window().RefreshBTN->click();
        QCOMPARE(shownReplies().constFirst(), "newer");
        QCOMPARE(window().RefreshBTN->text(), "Refresh");
    }

    void exportQuotesFieldsAndDefusesFormulas_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("inFile"); // the field as written in the file
        QTest::addColumn<QString>("read");   // the field as a CSV reader gets it back
        QTest::newRow("plain") << "rack 1"
                               << ",rack 1,"
                               << "rack 1";
        QTest::newRow("comma and quote") << "Rack, \"A\""
                                         << ",\"Rack, \"\"A\"\"\","
                                         << "Rack, \"A\"";
        QTest::newRow("line break") << "two\r\nlines"
                                    << ",\"two\r\nlines\","
                                    << "two\r\nlines";
        QTest::newRow("equals") << "=1+2"
                                << ",'=1+2,"
                                << "'=1+2";
        QTest::newRow("plus") << "+cmd"
                              << ",'+cmd,"
                              << "'+cmd";
        QTest::newRow("minus") << "-2+3"
                               << ",'-2+3,"
                               << "'-2+3";
        QTest::newRow("at") << "@SUM(A1)"
                            << ",'@SUM(A1),"
                            << "'@SUM(A1)";
        QTest::newRow("formula with comma") << "=HYPERLINK(\"x\",\"y\")"
                                            << ",\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\","
                                            << "'=HYPERLINK(\"x\",\"y\")";
        QTest::newRow("tab") << "\tcmd"
                             << ",'\tcmd,"
                             << "'\tcmd";
        QTest::newRow("carriage return") << "\r=1"
                                         << ",\"'\r=1\","
                                         << "'\r=1";
        QTest::newRow("inside is harmless") << "a=b"
                                            << ",a=b,"
                                            << "a=b";
    }
    void exportQuotesFieldsAndDefusesFormulas() {
        QFETCH(QString, stored);
        QFETCH(QString, inFile);
        QFETCH(QString, read);
        add(localMs(3, 2, 9, 0), 7, stored, "button", "answered", "OFF", 1);
        open();
        const QString text = exportToFile("history.csv");
        QVERIFY2(text.contains(inFile), qPrintable(text));
        const QList<QStringList> records = parseCsv(text);
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.at(0),
                 (QStringList{"time", "index", "name", "address", "port", "action", "source", "process",
                              "user", "status", "outcome", "reply", "note", "role", "host"}));
        // A row that names no role or machine (written before they were recorded) leaves them empty; a
        // server names the writer of every row added to it.
        QCOMPARE(records.at(1), (QStringList{"2026-03-02T03:30:00.000Z", "7", read, "127.0.0.1", "9100",
                                             "query", "button", "console", "operator", "OFF", "answered",
                                             "OFF", "", test::historyRole(), test::historyHost()}));
    }

    // The export holds exactly the rows the filters select, newest first, across its pages.
    void exportWritesTheFilteredRows() {
        addFixture();
        const quint16 rack1 = 1;
        for (int i = 0; i < HistoryWindow::ExportPageRows + 10; ++i)
            add(localMs(2, 1, 0, 0) + i, rack1, "rack1", "poll", "answered", QStringLiteral("bulk"));
        open();
        window().SourceBox->setCurrentIndex(window().SourceBox->findData("poll"));
        QCOMPARE(window().model().rowCount(), HistoryModel::PageRows);
        const QList<QStringList> records = parseCsv(exportToFile("poll.csv"));
        QCOMPARE(records.size(), 1 + 2 + HistoryWindow::ExportPageRows + 10);
        QCOMPARE(records.at(1).at(11), "r5"); // the reply
        QCOMPARE(records.at(2).at(11), "r1");
        for (const QStringList& record : records.mid(1))
            QCOMPARE(record.at(6), "poll");
        QCOMPARE(dialogs.fileTitles, QStringList{"Export History"});

        // Cancelled: nothing is written.
        dialogs.nextFileName.clear();
        const QString notice = window().Notice->text();
        window().ExportBTN->click();
        QTest::qWait(50);
        QVERIFY(window().ExportBTN->isEnabled());
        QCOMPARE(window().Notice->text(), notice);
    }

    // A link planted where the export goes (a shared folder, another user's link) is replaced by the
    // export, never written through: the file it points to stays as it was.
    void exportReplacesALinkInsteadOfFollowingIt() {
        addFixture();
        open();
        const QString victim = home->file("victim.txt");
        QFile plant(victim);
        QVERIFY(plant.open(QIODevice::WriteOnly));
        plant.write("keep me\n");
        plant.close();
        QVERIFY(QFile::link(victim, home->file("linked.csv")));

        const QString text = exportToFile("linked.csv");
        QVERIFY(text.startsWith(HistoryCsvHeader()));
        QVERIFY(!QFileInfo(home->file("linked.csv")).isSymLink());
        QVERIFY(plant.open(QIODevice::ReadOnly));
        QCOMPARE(plant.readAll(), QByteArray("keep me\n"));
    }

    // Who did it, beyond the account: an exchange of this console names the database role it logged in
    // as (none on SQLite; on the test cluster its login role) and this machine, in the window and in the
    // export, after the columns there were, which keep their order.
    void anExchangeShowsItsRoleAndHost() {
        sim::DeviceSimulator devices;
        sim::DeviceConfig on;
        on.initialState = "ON";
        const quint16 port = devices.addDevice(on);
        QVERIFY(port);
        const quint16 index = test::addDevice(*db, "rack1", port);
        {
            TableHandle master(*db, Table::Master);
            OpenByIndex(master, index);
            master.edit();
            master.setField("Checked", true);
            master.post();
        }
        console = std::make_unique<Console>(*ctx);
        // Only the operator's command goes out: no poll at start.
        console->main().PollOnStart = false;
        CommandChannel& channel = console->windows().cmndProc.channel();
        console->main().QueryBTN->click();
        QTRY_VERIFY_WITH_TIMEOUT(
            !channel.busy() && channel.commandQueue().isEmpty() && HistoryQuery::newestId(*db) > 0, 10000);
        console->main().History1->trigger();
        QVERIFY(window().isVisible());

        // The role every service entry of the test cluster logs in as (tests/support).
        const QString role = test::onServer() ? QStringLiteral("kivro") : QString();
        // On a server, where the connection came from as the server saw it.
        const QString host = test::onServer() ? test::historyHost() : kernelHostName();
        QVERIFY(!host.isEmpty());
        QStringList titles;
        for (int column = 0; column < model().columnCount(); ++column)
            titles << model().headerData(column, Qt::Horizontal).toString();
        QCOMPARE(titles, (QStringList{"Time", "Device", "Address", "Action", "Source", "Process", "User",
                                      "Outcome", "Status", "Reply", "Note", "Role", "Host"}));
        QCOMPARE(model().rowCount(), 1);
        auto cell = [this](int column) { return model().index(0, column).data().toString(); };
        QCOMPARE(cell(HistoryModel::UserColumn), test::accountName());
        QCOMPARE(cell(HistoryModel::ReplyColumn), "ON");
        QCOMPARE(cell(HistoryModel::RoleColumn), role);
        QCOMPARE(cell(HistoryModel::HostColumn), host);

        const QList<QStringList> records = parseCsv(exportToFile("who.csv"));
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.at(0).mid(8),
                 (QStringList{"user", "status", "outcome", "reply", "note", "role", "host"}));
        QCOMPARE(records.at(1).mid(2),
                 (QStringList{"rack1", "127.0.0.1", QString::number(port), "query", "button", "console",
                              test::accountName(), "ON", "answered", "ON", "", role, host}));
    }
};

QTEST_MAIN(TestHistoryWindow)
#include "test_history_window.moc"
