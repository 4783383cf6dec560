#include "About.h"
#include "Console.h"
#include "DeviceSimulator.h"
#include "HistoryRows.h"
#include "KivroList.h"
#include "Main.h"
#include "OpenDatabase.h"
#include "ParallelExchanges.h"
#include "Pictures.h"
#include "TestSupport.h"
#include "command/CommandProcessor.h"
#include "command/ConnectFailed.h"
#include "command/ExchangeSettings.h"
#include "editors/GroupProperties.h"
#include "editors/ItemProperties.h"
#include "editors/UEditIPAddr.h"
#include "platform/Errors.h"
#include "platform/Shell.h"
#include "safety/SafetyRules.h"
#include "schedule/RunnerLock.h"
#include "scheduler/SetTimer.h"
#include "scheduler/Timer.h"
#include "scheduler/viewtimer.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include "KivroTabBar.h"
#include <QAbstractItemModelTester>
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStatusBar>
#include <QTabBar>
#include <QTest>
#include <QTimer>

using namespace kivro;

namespace {
struct Row {
    QString name;
    bool group = false;
    int status = 3;
    bool checked = false;
    bool timer = false;
};
} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;
    test::RecordingDialogs dialogs;
    test::RecordingShell shell;
    QDateTime now;
    std::unique_ptr<Context> ctx;
    std::unique_ptr<Console> console;

    TKivroCCMain& main() { return console->main(); }
    TCmndProc& commands() { return console->windows().cmndProc; }

    quint16 add(const Row& row) {
        const quint16 index = row.group ? test::addGroup(*db, row.name) : test::addDevice(*db, row.name);
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, index);
        master.edit();
        master.setField("Checked", row.checked);
        master.setField("Timer", row.timer);
        master.setField("Status", row.status);
        master.post();
        return index;
    }
    void addMember(quint16 group, quint16 device) { test::addMember(*db, group, device); }
    void setStatus(quint16 index, int status) {
        TableHandle master(*db, Table::Master);
        SetStatus(master, index, quint8(status));
    }
    bool storedChecked(quint16 index) {
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, index);
        return master.asBool("Checked");
    }
    int count(const QString& table) { return test::rowCount(*db, tableByName(table)); }
    QStringList listed() {
        QStringList names;
        for (int row = 0; row < main().KivroList->count(); ++row)
            names << main().KivroList->entry(row)->Name;
        return names;
    }
    QStringList tabs() {
        QStringList names;
        for (int i = 0; i < main().KivroTabs->count(); ++i)
            names << main().KivroTabs->tabText(i);
        return names;
    }
    int rowOf(const QString& name) { return listed().indexOf(name); }
    QList<QPair<int, int>> queued() {
        QList<QPair<int, int>> entries;
        for (const TCommandEntry& entry : commands().commandQueue())
            entries.append({entry.Index, entry.Action});
        return entries;
    }
    // Acts on the modal dialog as soon as it is up; records which dialog it was.
    QString onModal(std::function<void(QDialog*)> act) {
        auto seen = std::make_shared<QString>();
        QTimer::singleShot(0, modalGuard.get(), [seen, act] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            *seen = dialog->metaObject()->className();
            act(dialog);
        });
        m_lastModal = seen;
        return {};
    }
    QString lastModal() const { return m_lastModal ? *m_lastModal : QString(); }
    std::shared_ptr<QString> m_lastModal;
    // Owns the pending act of a test, so one that found no dialog cannot act in the next test.
    std::unique_ptr<QObject> modalGuard;
    quint16 addBehindTheList(const QString& name) { return add({name}); }
    void start() {
        console = std::make_unique<Console>(*ctx);
        commands().Timer2->stop(); // the queue is inspected, not worked through
        // The start-up poll comes when a test calls PollTilerTimer, not with the wall clock's next second,
        // which a slow machine may reach in the middle of a case.
        main().PollTiler->stop();
    }
    void rightClick(const QString& name) {
        const int row = rowOf(name);
        QVERIFY(row >= 0);
        main().KivroList->setCurrentRow(row);
        main().PopupMenuPopup();
    }
    void selectTab(int tab) { main().KivroTabs->setCurrentIndex(tab); }
    QImage paintRow(int row, bool selected, int width = 200) {
        QImage image(width, KivroCheckList::RowHeight, QImage::Format_RGB32);
        image.fill(Qt::black);
        QPainter painter(&image);
        main().KivroList->rowPainter()(painter, row, image.rect(), selected);
        return image;
    }
    static QImage pictureImage(const QString& name) {
        return Pictures::pixmap(name).toImage().convertToFormat(QImage::Format_RGB32);
    }

    // A Power On timer, once, today at 23:00.
    void addOnceTonight(quint16 device) {
        TableHandle timers(*db, Table::Timer);
        timers.open();
        timers.append();
        timers.setField("Index", device);
        timers.setField("Task", 0);
        timers.setField("Every", 4);
        timers.setField("TimeOfDay", QTime(23, 0));
        timers.setField("Date", now.date());
        timers.post();
    }

private slots:
    void init() {
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        dialogs = {};
        modalGuard = std::make_unique<QObject>();
        shell.started.clear();
        shell.canStart = true;
        now = QDateTime(QDate(2026, 3, 2), QTime(10, 15, 0));
        ctx = std::make_unique<Context>(
            Context{*db, dialogs, shell, [this] { return now; }, DataFolder::single(home->path())});
    }
    void cleanup() {
        modalGuard.reset();
        console.reset();
        ctx.reset();
        db.reset();
        home.reset();
    }

    void emptyTablesGiveAllAndNoRows() {
        start();
        QCOMPARE(tabs(), QStringList{"All"});
        QCOMPARE(main().KivroList->count(), 0);
        main().selAllClick();
        main().selNoneClick();
        main().OnBTN->click();
        QVERIFY(queued().isEmpty());
        QCOMPARE(main().pollMode(), int(TKivroCCMain::PollNever));
    }

    void groupsFirstThenDevicesByNameTabsInTableOrder() {
        add({"gamma"});
        add({"Zeta", true});
        add({"alpha"});
        add({"Beta"});
        add({"beta"});
        add({"Alpha Rack", true});
        start();
        const QStringList names = listed();
        QCOMPARE(names.mid(0, 3), QStringList({"Alpha Rack", "Zeta", "alpha"}));
        // Names equal but for letter case are both listed, in either order.
        const QStringList betas = names.mid(3, 2);
        QCOMPARE(QSet<QString>(betas.begin(), betas.end()), QSet<QString>({"Beta", "beta"}));
        QCOMPARE(names.mid(5), QStringList({"gamma"}));
        QCOMPARE(tabs(), QStringList({"All", "Zeta", "Alpha Rack"}));
    }

    // A minute whose commit fails (as on a full disk) is not lost: nothing is queued that was not recorded,
    // the operator is told once, not at every minute that tries again, and the timer fires as soon as the
    // store takes writes again.
    void timerWhoseCommitFailsFiresWhenWritingWorks() {
        const quint16 d = add({"dev"});
        QSqlQuery sql(db->connection());
        QVERIFY(sql.exec(QStringLiteral("INSERT INTO \"Timer\" (\"Index\", \"Task\", \"Every\", \"Count\", "
                                        "\"TimeOfDay\", \"Date\") VALUES (%1, 0, 0, 1, %2, '2026-03-02')")
                             .arg(d)
                             .arg(QTime(10, 16).msecsSinceStartOfDay())));
        start();
        QVERIFY(sql.exec("CREATE TRIGGER \"Full\" BEFORE INSERT ON \"Pending\" "
                         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
        TTimerFrm& runner = console->windows().timerFrm;
        const auto timerDate = [this] {
            QSqlQuery date(db->connection());
            date.exec("SELECT \"Date\" FROM \"Timer\"");
            return date.next() ? date.value(0).toString() : QString();
        };

        now.setTime(QTime(10, 16, 0));
        runner.Timer1Timer();
        QVERIFY(queued().isEmpty());
        QCOMPARE(timerDate(), "2026-03-02");
        QTRY_COMPARE(dialogs.shown.size(), 1);
        QVERIFY2(dialogs.lastText().contains("database or disk is full"), qPrintable(dialogs.lastText()));
        now.setTime(QTime(10, 17, 0));
        runner.Timer1Timer();
        QTest::qWait(50);
        QCOMPARE(dialogs.shown.size(), 1);
        QVERIFY(queued().isEmpty());

        QVERIFY(sql.exec("DROP TRIGGER \"Full\""));
        now.setTime(QTime(10, 17, 1));
        runner.Timer1Timer();
        QCOMPARE(queued(), (QList<QPair<int, int>>{{d, 0}}));
        QCOMPARE(timerDate(), "2026-03-03");
    }

    void startUpResetsEveryStatusAndPollsOnceInTableOrder() {
        const quint16 a = add({"b-dev", false, 0});
        const quint16 g = add({"grp", true, 1});
        const quint16 c = add({"a-dev", false, 4});
        start();
        TableHandle master(*db, Table::Master);
        for (quint16 index : {a, g, c}) {
            OpenByIndex(master, index);
            QCOMPARE(master.asInt("Status"), 3);
        }
        QVERIFY(main().PollOnStart);
        now.setTime(QTime(10, 15, 7));
        main().PollTilerTimer();
        QCOMPARE(queued(), (QList<QPair<int, int>>{{a, 5}, {c, 5}}));
        main().PollTilerTimer();
        QCOMPARE(queued().size(), 2); // "Never": only the start-up poll
    }

    void tickingAGroupSpreadsToItsMembers() {
        const quint16 g = add({"Rack", true});
        const quint16 d1 = add({"one"});
        const quint16 d2 = add({"two", false, 3, true});
        const quint16 other = add({"other"});
        addMember(g, d1);
        addMember(g, d2);
        start();
        const int row = rowOf("Rack");
        main().KivroList->setTick(row, true);
        main().KivroListClickCheck(row);
        QVERIFY(storedChecked(g) && storedChecked(d1) && storedChecked(d2));
        QVERIFY(!storedChecked(other));
        QVERIFY(main().KivroList->tick(rowOf("one")));
        QVERIFY(main().KivroList->tick(rowOf("two")));

        main().KivroList->setTick(row, false);
        main().KivroListClickCheck(row);
        QVERIFY(!storedChecked(g) && !storedChecked(d1) && !storedChecked(d2));
        QVERIFY(!main().KivroList->tick(rowOf("two")));
    }

    // The list's rows live in a model keyed by Index: a tick changes one row, Select None all at once.
    void listModelChangesOnlyTheRowsTicked() {
        const quint16 g = add({"Rack", true});
        const quint16 d1 = add({"one"});
        const quint16 d2 = add({"two"});
        add({"other"});
        addMember(g, d1);
        addMember(g, d2);
        start();
        KivroListModel& rows = main().KivroList->rows();
        QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
        const int row = rowOf("Rack");
        main().KivroList->setTick(row, true);
        main().KivroListClickCheck(row);
        QCOMPARE(changed.size(), 3); // the group's row and its two members', one notice each
        for (const QList<QVariant>& notice : std::as_const(changed))
            QCOMPARE(notice.at(0).toModelIndex(), notice.at(1).toModelIndex());
        QCOMPARE(FindItem(rows, d2), main().KivroList->entry(rowOf("two")));
        QCOMPARE(FindItem(rows, quint16(d2 + 100)), nullptr);
        main().selNoneClick();
        QCOMPARE(changed.size(), 4);
        QVERIFY(!storedChecked(g) && !storedChecked(d1) && !main().KivroList->tick(rowOf("two")));
    }

    void tickBoxTogglesByMouseAndSpaceBar() {
        const quint16 d = add({"dev"});
        start();
        main().resize(400, 300);
        main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main()));
        const QRect box = main().KivroList->tickRect(0);
        QTest::mouseClick(main().KivroList->viewport(), Qt::LeftButton, {}, box.center());
        QVERIFY(main().KivroList->tick(0));
        QVERIFY(storedChecked(d));
        // A click on the name selects the row without ticking it.
        QTest::mouseClick(main().KivroList->viewport(), Qt::LeftButton, {}, box.center() + QPoint(60, 0));
        QVERIFY(main().KivroList->tick(0));
        main().KivroList->setFocus();
        QTest::keyClick(main().KivroList, Qt::Key_Space);
        QVERIFY(!main().KivroList->tick(0));
        QVERIFY(!storedChecked(d));
    }

    void selectAllInAGroupViewTouchesOnlyItsMembers() {
        const quint16 g = add({"Rack", true});
        const quint16 member = add({"member"});
        const quint16 other = add({"other"});
        addMember(g, member);
        start();
        selectTab(1);
        QCOMPARE(listed(), QStringList{"member"});
        main().selAllClick();
        QVERIFY(storedChecked(member));
        QVERIFY(!storedChecked(other));
        QVERIFY(!storedChecked(g));
        main().selNoneClick();
        QVERIFY(!storedChecked(member));
    }

    void deletingADeviceLeavesItsGroupsAndTimers() {
        const quint16 g = add({"Rack", true});
        const quint16 d = add({"dev"});
        const quint16 keep = add({"keep"});
        addMember(g, d);
        addMember(g, keep);
        TableHandle timers(*db, Table::Timer);
        timers.open();
        for (quint16 index : {d, keep}) {
            timers.append();
            timers.setField("Index", index);
            timers.post();
        }
        start();
        rightClick("dev");
        main().Delete1Click();
        QCOMPARE(listed(), QStringList({"Rack", "keep"}));
        QCOMPARE(count("Group"), 1);
        QCOMPARE(count("Timer"), 1);

        rightClick("Rack");
        main().Delete1Click();
        QCOMPARE(listed(), QStringList({"keep"}));
        QCOMPARE(count("Group"), 0);
        QCOMPARE(tabs(), QStringList{"All"});
    }

    // Delete asks nothing; the status bar's Undo or File → Undo Delete brings the row back with its Index,
    // its memberships and its timers exactly as stored. Both are recorded in History.
    void undoDeleteBringsTheRowBack_data() {
        QTest::addColumn<bool>("group");
        QTest::addColumn<bool>("fromMenu");
        QTest::newRow("device, status bar") << false << false;
        QTest::newRow("device, File menu") << false << true;
        QTest::newRow("group, status bar") << true << false;
    }
    void undoDeleteBringsTheRowBack() {
        QFETCH(bool, group);
        QFETCH(bool, fromMenu);
        const quint16 g = add({"Rack", true});
        const quint16 d = add({"dev", false, 3, true});
        const quint16 other = add({"other"});
        addMember(g, d);
        addMember(g, other);
        TableHandle timers(*db, Table::Timer);
        timers.open();
        for (int task : {1, 3}) {
            timers.append();
            timers.setField("Index", group ? g : d);
            timers.setField("Task", task);
            timers.setField("Every", 0);
            timers.setField("TimeOfDay", QTime(7, task));
            timers.setField("Date", now.date());
            timers.post();
        }
        timers.close();
        safety::SetProtected(*db, d, true);
        const auto dump = [this] {
            QStringList rows;
            for (const char* sql : {"SELECT * FROM \"Master\" ORDER BY \"Index\"",
                                    "SELECT * FROM \"Group\" ORDER BY \"GroupIndex\", \"Index\"",
                                    "SELECT * FROM \"Timer\" ORDER BY \"TimerIndex\""}) {
                QSqlQuery query(db->connection());
                query.exec(sql);
                while (query.next()) {
                    QStringList fields;
                    for (int i = 0; i < query.record().count(); ++i)
                        fields << query.value(i).toString();
                    rows << fields.join('|');
                }
            }
            return rows;
        };
        start();
        const QStringList before = dump();
        const QStringList listedBefore = listed();
        rightClick(group ? "Rack" : "dev");
        main().Delete1Click();
        QVERIFY(dialogs.asked.isEmpty());
        QVERIFY(!listed().contains(group ? "Rack" : "dev"));
        QVERIFY(dump() != before);
        QVERIFY(main().UndoButton && !main().UndoButton->isHidden());
        QVERIFY(main().UndoDelete1->isEnabled());
        QCOMPARE(main().statusBar()->currentMessage(), QString("Deleted ") + (group ? "Rack" : "dev"));

        if (fromMenu)
            main().UndoDelete1->trigger();
        else
            main().UndoButton->click();
        QCOMPARE(dump(), before);
        QCOMPARE(listed(), listedBefore);
        QVERIFY(main().UndoButton->isHidden());
        QVERIFY(!main().UndoDelete1->isEnabled());
        QCOMPARE(test::historyField(*db, "Action"), (QStringList{"delete", "delete"}));
        QCOMPARE(test::historyField(*db, "Outcome"), (QStringList{"deleted", "restored"}));
        QCOMPARE(test::historyField(*db, "Index"), (QStringList(2, QString::number(group ? g : d))));
    }

    void groupWhoseLastMemberIsGoneShowsEmpty() {
        const quint16 g = add({"Rack", true});
        const quint16 d = add({"dev"});
        addMember(g, d);
        start();
        rightClick("dev");
        main().Delete1Click();
        selectTab(1);
        QCOMPARE(main().KivroList->count(), 0);
    }

    void wipeAsksAndEmptiesOnYesOnly() {
        const quint16 g = add({"Rack", true});
        const quint16 d = add({"dev"});
        addMember(g, d);
        start();
        dialogs.nextAnswer = false;
        main().WipeDatabase();
        QCOMPARE(dialogs.asked.size(), 1);
        QCOMPARE(dialogs.asked.at(0).title, QString("Confirm"));
        QCOMPARE(dialogs.asked.at(0).text,
                 QString("All items in the Database will be Deleted\nAre you sure you want to do this?"));
        QCOMPARE(count("Master"), 2);
        dialogs.nextAnswer = true;
        main().WipeDatabase();
        QCOMPARE(count("Master") + count("Group") + count("Timer"), 0);
        QCOMPARE(tabs(), QStringList{"All"});
        QCOMPARE(main().KivroList->count(), 0);
    }

    void rebuildReturnsToTheSameTabOrAll() {
        add({"g1", true});
        add({"g2", true});
        const quint16 g3 = add({"g3", true});
        start();
        selectTab(3);
        main().ClearList();
        main().MakeList();
        QCOMPARE(main().KivroTabs->currentIndex(), 3);
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, g3);
        master.deleteRow();
        main().ClearList();
        main().MakeList();
        QCOMPARE(main().KivroTabs->currentIndex(), 0);
        QCOMPARE(listed(), QStringList({"g1", "g2"}));
    }

    // Each tab has at least the room the style gives the same text in a tab bar of its own: short of
    // it, the caption is cut at its top and sides.
    void tabsHaveTheStylesRoomForTheirCaptions() {
        add({"Lab west", true});
        add({"Rack room 3 & spares", true});
        start();
        KivroTabBar* tabs = main().KivroTabs;
        QTabBar reference;
        reference.setFont(tabs->font());
        reference.setElideMode(Qt::ElideNone);
        reference.setExpanding(false);
        for (int i = 0; i < tabs->count(); ++i)
            reference.addTab(tabs->tabText(i));
        reference.resize(reference.sizeHint());
        QVERIFY(tabs->height() >= reference.tabRect(0).height());
        for (int i = 0; i < tabs->count(); ++i)
            QVERIFY2(tabs->tabRect(i).width() >= reference.tabRect(i).width(), qPrintable(tabs->tabText(i)));
    }

    void rowsArePaintedFromTheTable_data() {
        QTest::addColumn<bool>("group");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("picture"); // empty: nothing drawn there
        QTest::newRow("on") << false << 0 << "1ON";
        QTest::newRow("off") << false << 1 << "1OFF";
        QTest::newRow("cycle") << false << 2 << "1CYCLE";
        QTest::newRow("unknown") << false << 3 << "1Unknown";
        QTest::newRow("error") << false << 4 << "1Error";
        QTest::newRow("busy") << false << 5 << "1BUSY";
        QTest::newRow("status 6") << false << 6 << "";
        QTest::newRow("group, whatever its status") << true << 0 << "GroupICO";
    }
    void rowsArePaintedFromTheTable() {
        QFETCH(bool, group);
        QFETCH(int, status);
        QFETCH(QString, picture);
        const quint16 index = add({"row", group, 3, false, true});
        start();
        setStatus(index, status); // written after start-up, read by the painter
        const QImage image = paintRow(0, false);
        const QImage statusArea = image.copy(1, 1, 16, 16);
        if (picture.isEmpty()) {
            QImage white(16, 16, QImage::Format_RGB32);
            white.fill(Qt::white);
            QCOMPARE(statusArea, white);
        } else {
            QCOMPARE(statusArea, pictureImage(picture));
        }
        QCOMPARE(image.copy(image.width() - 18, 1, 16, 16), pictureImage("Timer"));
        QCOMPARE(image.pixelColor(image.width() - 1, image.height() - 1), QColor(Qt::white));
    }

    // Each status picture as the list itself shows it: grabbed from the shown window, not rendered
    // on the side, so a picture the toolkit draws wrongly cannot pass.
    void everyStatusPictureIsDistinctOnWhite() {
        QList<quint16> rows;
        for (int status = 0; status <= 5; ++status)
            rows << add({QString("dev %1").arg(status)});
        add({"grp", true});
        start();
        for (int status = 0; status <= 5; ++status)
            setStatus(rows.at(status), status);
        main().resize(400, 300);
        main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main()));
        const QImage shot =
            main().KivroList->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const qreal ratio = shot.devicePixelRatio();
        QMap<QString, QImage> pictures;
        for (int row = 0; row < main().KivroList->count(); ++row) {
            const QRect rect = main().KivroList->visualRect(main().KivroList->model()->index(row, 0));
            // The picture sits 1 pixel in from the painter's area, which starts right of the tick box.
            const QRect area(rect.left() + KivroCheckList::TickWidth + 1, rect.top() + 1, 16, 16);
            const QImage picture =
                shot.copy(QRect(area.topLeft() * ratio, area.size() * ratio)).scaled(16, 16);
            for (const QPoint corner : {QPoint(0, 0), QPoint(15, 0), QPoint(0, 15), QPoint(15, 15)})
                QCOMPARE(picture.pixelColor(corner), QColor(Qt::white));
            pictures.insert(listed().at(row), picture);
        }
        QCOMPARE(pictures.size(), 7);
        for (auto a = pictures.cbegin(); a != pictures.cend(); ++a) {
            for (auto b = std::next(a); b != pictures.cend(); ++b)
                QVERIFY2(a.value() != b.value(), qPrintable(a.key() + " looks like " + b.key()));
        }
        // Cycling is half the on picture and half the off picture.
        const QImage cycle = pictures.value("dev 2");
        QCOMPARE(cycle.pixelColor(4, 12), pictures.value("dev 0").pixelColor(4, 12));
        QCOMPARE(cycle.pixelColor(12, 12), pictures.value("dev 1").pixelColor(12, 12));
    }

    // A long name gives no horizontal scrolling: it is cut short, and the clock stays at the visible
    // right edge of the list.
    void longNameLeavesTheClockAtTheVisibleEdge() {
        add({QString(300, 'W'), false, 3, false, true});
        start();
        main().resize(400, 300);
        main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main()));
        QCOMPARE(main().KivroList->horizontalScrollBar()->maximum(), 0);
        const QImage shot =
            main().KivroList->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect row = main().KivroList->visualRect(main().KivroList->model()->index(0, 0));
        const int right = main().KivroList->viewport()->width();
        QCOMPARE(shot.copy(right - 18, row.top() + 1, 16, 16), pictureImage("Timer"));
        // The name stops short of the clock.
        for (int y = row.top(); y <= row.bottom(); ++y)
            QCOMPARE(shot.pixelColor(right - 19, y), QColor(Qt::white));
    }

    // A long task line in the runner wraps within the list: nothing is cut off or scrolled out of view.
    void runnerShowsLongLinesWhole() {
        const QString name = QString("Rack in the basement, north wall, cabinet %1 ").repeated(3).arg(7);
        const quint16 device = add({name});
        addOnceTonight(device);
        start();
        TTimerFrm* runner = &console->windows().timerFrm;
        runner->show();
        QVERIFY(QTest::qWaitForWindowExposed(runner));
        QListWidget* events = runner->EventDisplay;
        QCOMPARE(events->count(), 1);
        const QRect item = events->visualItemRect(events->item(0));
        QVERIFY2(events->viewport()->rect().contains(item), qPrintable(QString::number(item.width())));
        QCOMPARE(events->horizontalScrollBar()->maximum(), 0);
        QVERIFY(item.height() > 2 * events->fontMetrics().height());
    }

    void rowsUseThePalettesBaseAndText() {
        add({"WWWW"});
        start();
        QPalette dark = main().KivroList->palette();
        dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
        dark.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
        dark.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
        main().KivroList->setPalette(dark);
        const QImage image = paintRow(0, false);
        QCOMPARE(image.pixelColor(image.width() - 1, image.height() - 1), QColor(0x20, 0x20, 0x20));
        int lightest = 0;
        for (int x = 20; x < 60; ++x) {
            for (int y = 0; y < image.height(); ++y)
                lightest = qMax(lightest, image.pixelColor(x, y).lightness());
        }
        QVERIFY2(lightest > 150, "the name is written in the palette's text colour");
    }

    void selectedRowUsesHighlight() {
        add({"row"});
        start();
        const QImage image = paintRow(0, true);
        QCOMPARE(image.pixelColor(image.width() - 2, image.height() - 1),
                 main().KivroList->palette().color(QPalette::Highlight));
    }

    void rebootAndPulseFollowTheStoredStatus_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("queuedAction"); // -1: nothing
        for (int status = 0; status <= 5; ++status) {
            const QByteArray s = QByteArray::number(status);
            auto name = [&s](const char* what) { return QByteArray(QByteArray(what) + ", status " + s); };
            QTest::newRow(name("on").constData()) << status << 0 << 0;
            QTest::newRow(name("off").constData()) << status << 1 << 1;
            QTest::newRow(name("reboot").constData()) << status << 2
                                                      << (status == 0   ? 4
                                                          : status == 1 ? 0
                                                                        : -1);
            QTest::newRow(name("pulse").constData()) << status << 3
                                                     << (status == 0   ? 1
                                                         : status == 1 ? 4
                                                                       : -1);
            QTest::newRow(name("cycle").constData()) << status << 4 << 4;
            QTest::newRow(name("query").constData()) << status << 5 << 5;
        }
    }
    void rebootAndPulseFollowTheStoredStatus() {
        QFETCH(int, status);
        QFETCH(int, action);
        QFETCH(int, queuedAction);
        const quint16 index = add({"dev"});
        start();
        setStatus(index, status); // the stored state, not the one listed at build time
        main().CurrentIndex = index;
        main().SendToItem(quint8(action));
        if (queuedAction < 0)
            QVERIFY(queued().isEmpty());
        else
            QCOMPARE(queued(), (QList<QPair<int, int>>{{index, queuedAction}}));
    }

    void buttonsQueueTickedDevicesInListOrder() {
        const quint16 g = add({"Rack", true, 3, true});
        const quint16 zed = add({"zed", false, 3, true});
        const quint16 amy = add({"amy", false, 3, true});
        add({"unticked"});
        addMember(g, zed);
        addMember(g, amy);
        start();
        main().OnBTN->click();
        QCOMPARE(queued(), (QList<QPair<int, int>>{{amy, 0}, {zed, 0}}));
    }

    void popupOnAGroupQueuesNothingAndGreysDeviceTools() {
        add({"Rack", true});
        const quint16 d = add({"dev"});
        start();
        rightClick("Rack");
        QVERIFY(!main().OpenInBrowser1->isEnabled());
        QVERIFY(!main().Ping1->isEnabled());
        QVERIFY(main().Delete1->isEnabled());
        main().Query1->trigger();
        QVERIFY(queued().isEmpty());
        rightClick("dev");
        QVERIFY(main().OpenInBrowser1->isEnabled());
        main().Query1->trigger();
        QCOMPARE(queued(), (QList<QPair<int, int>>{{d, 5}}));
    }

    // Select All or a group's tab, then a button that switches devices off: a protected device is left out,
    // the status bar names it and History records it refused. Power ON and Query reach it.
    void protectedIsLeftOutOfMany_data() {
        QTest::addColumn<bool>("groupTab");
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("heldBack");
        for (bool tab : {false, true}) {
            const char* where = tab ? "group tab" : "Select All";
            QTest::addRow("%s off", where) << tab << int(ActionPowerOff) << true;
            QTest::addRow("%s reboot", where) << tab << int(ActionReboot) << true;
            QTest::addRow("%s pulse", where) << tab << int(ActionPulse) << true;
            QTest::addRow("%s cycle", where) << tab << int(ActionCycle) << true;
            QTest::addRow("%s on", where) << tab << int(ActionPowerOn) << false;
            QTest::addRow("%s query", where) << tab << int(ActionQuery) << false;
        }
    }
    void protectedIsLeftOutOfMany() {
        QFETCH(bool, groupTab);
        QFETCH(int, action);
        QFETCH(bool, heldBack);
        const quint16 g = add({"Room", true});
        const quint16 lamp = add({"lamp", false, StatusOn});
        const quint16 router = add({"router", false, StatusOn});
        addMember(g, lamp);
        addMember(g, router);
        safety::SetProtected(*db, router, true);
        start();
        // Reboot and Pulse follow the stored status, which the start reset.
        setStatus(lamp, StatusOn);
        setStatus(router, StatusOn);
        if (groupTab)
            selectTab(1);
        main().selAllClick();
        QPushButton* buttons[] = {main().OnBTN,    main().OffBTN,   main().RebootBtn,
                                  main().PulseBTN, main().CycleBTN, main().QueryBTN};
        buttons[action]->click();
        QList<int> devices;
        for (const auto& [index, code] : queued())
            devices << index;
        if (heldBack) {
            QCOMPARE(devices, QList<int>{lamp});
            QCOMPARE(main().statusBar()->currentMessage(), QString("Left out, protected: router"));
            QCOMPARE(test::historyField(*db, "Outcome"), QStringList{"refused"});
            QCOMPARE(test::historyField(*db, "Source"), QStringList{"button"});
        } else {
            QCOMPARE(devices, (QList<int>{lamp, router}));
            QCOMPARE(test::historyField(*db, "Outcome"), QStringList());
        }
        QVERIFY(dialogs.typed.isEmpty());
    }

    // A protected device switched off on its own (the row menu, or the only ticked row) goes only when
    // the operator types its name.
    void protectedAloneAsksForItsName_data() {
        QTest::addColumn<bool>("menu");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("sent");
        QTest::newRow("menu, name typed") << true << "router" << true;
        QTest::newRow("menu, other text") << true << "Router" << false;
        QTest::newRow("menu, cancelled") << true << "" << false;
        QTest::newRow("button, name typed") << false << "router" << true;
        QTest::newRow("button, other text") << false << "yes" << false;
    }
    void protectedAloneAsksForItsName() {
        QFETCH(bool, menu);
        QFETCH(QString, typed);
        QFETCH(bool, sent);
        const quint16 router = add({"router", false, StatusOn, !menu});
        add({"lamp"});
        safety::SetProtected(*db, router, true);
        start();
        dialogs.nextText = typed;
        if (menu) {
            rightClick("router");
            main().PowerOFF1->trigger();
        } else {
            main().OffBTN->click();
        }
        QCOMPARE(dialogs.typed.size(), 1);
        QVERIFY(dialogs.typed.first().text.contains("router is protected"));
        const QList<QPair<int, int>> expected =
            sent ? QList<QPair<int, int>>{{router, ActionPowerOff}} : QList<QPair<int, int>>();
        QCOMPARE(queued(), expected);
        const QStringList outcomes = sent ? QStringList() : QStringList{"refused"};
        QCOMPARE(test::historyField(*db, "Outcome"), outcomes);
        // Power ON asks nothing.
        dialogs.typed.clear();
        rightClick("router");
        main().PowerON1->trigger();
        QCOMPARE(queued().last(), (QPair<int, int>{router, ActionPowerOn}));
        QVERIFY(dialogs.typed.isEmpty());
    }

    // Poll > Parallel Exchanges…: a dialog with the lanes and the power-on spacing as stored; OK stores
    // them and the channel takes them up at once; Cancel changes nothing.
    void parallelExchangesFromThePollMenu() {
        start();
        QVERIFY(main().PollMenu->actions().contains(main().Parallel1));
        QCOMPARE(main().Parallel1->text(), QString("Parallel Exchanges…"));
        int shownParallel = -1;
        int shownSpacing = -1;
        onModal([&](QDialog* dialog) {
            auto* parallel = dialog->findChild<QSpinBox*>("ParallelEdit");
            auto* spacing = dialog->findChild<QSpinBox*>("SpacingEdit");
            shownParallel = parallel->value();
            shownSpacing = spacing->value();
            parallel->setValue(64);
            spacing->setValue(250);
            dialog->accept();
        });
        main().Parallel1->trigger();
        QCOMPARE(lastModal(), QString("kivro::ParallelExchangesDialog"));
        QCOMPARE(shownParallel, 1);
        QCOMPARE(shownSpacing, 100);
        const QString settings = ctx->folder.settingsPath();
        QCOMPARE(ExchangeSettings::ReadParallel(settings), 64);
        QCOMPARE(ExchangeSettings::ReadPowerOnSpacingMs(settings), 250);
        QCOMPARE(commands().channel().parallel(), 64);
        QCOMPARE(commands().channel().powerOnSpacing(), 250);

        onModal([&](QDialog* dialog) {
            shownParallel = dialog->findChild<QSpinBox*>("ParallelEdit")->value();
            dialog->findChild<QSpinBox*>("ParallelEdit")->setValue(2);
            dialog->reject();
        });
        main().Parallel1->trigger();
        QCOMPARE(shownParallel, 64);
        QCOMPARE(ExchangeSettings::ReadParallel(settings), 64);
        QCOMPARE(commands().channel().parallel(), 64);
        // A console started later takes the stored lanes.
        console.reset();
        start();
        QCOMPARE(commands().channel().parallel(), 64);
    }

    // While a poll of many devices runs, the status bar says how far it is; at the end, how it went.
    // A few devices show nothing.
    void pollProgressInTheStatusBar() {
        sim::DeviceSimulator devices;
        sim::DeviceConfig slow;
        slow.behaviour = sim::Behaviour::Delayed;
        slow.delayMs = 50;
        for (int i = 0; i < 3; ++i)
            test::addDevice(*db, QString("few %1").arg(i), devices.addDevice(slow));
        start();
        main().PollOnStart = false;
        commands().channel().setParallel(4);
        main().Now1->trigger();
        commands().Timer2->start();
        QTRY_VERIFY_WITH_TIMEOUT(devices.requests().size() == 3 && !commands().busy(), 5000);
        QVERIFY(!main().ProgressLabel);

        QList<quint16> more;
        for (int i = 0; i < 16; ++i)
            more << test::addDevice(*db, QString("many %1").arg(i), devices.addDevice(slow));
        QStringList shown;
        connect(&commands().channel(), &CommandChannel::progressChanged, this, [&] {
            if (main().ProgressLabel && main().ProgressLabel->isVisibleTo(&main()))
                shown << main().ProgressLabel->text();
        });
        main().Now1->trigger();
        commands().Timer2->start();
        QTRY_VERIFY(main().ProgressLabel && main().ProgressLabel->text().startsWith("19 of 19 done"));
        QVERIFY(main().ProgressLabel->isVisibleTo(&main()));
        QVERIFY2(main().ProgressLabel->text().contains(
                     QRegularExpression("^19 of 19 done, 0 failed, in \\d+\\.\\d s$")),
                 qPrintable(main().ProgressLabel->text()));
        // On the way, at least one figure short of the end, with the time left.
        QVERIFY2(std::any_of(shown.begin(), shown.end(),
                             [](const QString& text) {
                                 return text.contains(
                                     QRegularExpression("^\\d+ of 19 done, 0 failed, about .* left$"));
                             }),
                 qPrintable(shown.join(" | ")));
    }

    // The limit is set from the Tools menu; above it, switching off asks first with the count and the first
    // names, and No sends nothing. At or below it, and for Power ON, nothing is asked.
    void massLimitAsksFirst() {
        for (const char* name : {"d1", "d2", "d3", "d4"})
            add({name});
        start();
        dialogs.nextText = "3";
        main().ConfirmAbove1->trigger();
        QSettings settings(DataFolder::single(home->path()).settingsPath(), QSettings::IniFormat);
        QCOMPARE(settings.value("Safety/ConfirmAbove").toInt(), 3);

        main().selAllClick();
        main().OnBTN->click();
        QCOMPARE(queued().size(), 4);
        QVERIFY(dialogs.asked.isEmpty());

        dialogs.nextAnswer = false;
        main().OffBTN->click();
        QCOMPARE(dialogs.asked.size(), 1);
        QCOMPARE(dialogs.asked.first().text, QString("Power OFF 4 devices at once?\nd1, d2, d3 and 1 more"));
        QCOMPARE(queued().size(), 4);
        QCOMPARE(test::historyField(*db, "Outcome"), QStringList(4, "refused"));

        dialogs.nextAnswer = true;
        main().OffBTN->click();
        QCOMPARE(queued().size(), 8);
        dialogs.asked.clear();
        main().selNoneClick();
        for (const char* name : {"d1", "d2", "d3"}) {
            main().KivroList->setTick(rowOf(name), true);
            main().KivroListClickCheck(rowOf(name));
        }
        main().OffBTN->click();
        QCOMPARE(queued().size(), 11);
        QVERIFY(dialogs.asked.isEmpty());
    }

    // The Properties check box marks the device, and the list shows the mark.
    void propertiesMarksProtected() {
        const quint16 d = add({"router"});
        start();
        rightClick("router");
        onModal([](QDialog* dialog) {
            auto* form = static_cast<TItemPropFRM*>(dialog);
            QVERIFY(!form->ProtectedBox->isChecked());
            form->PasswordEdit->setText("pw");
            form->ProtectedBox->setChecked(true);
            form->Button1Click();
        });
        const QImage before = paintRow(rowOf("router"), false, 400);
        main().Properties1Click();
        QVERIFY(safety::IsProtected(*db, d));
        QVERIFY(paintRow(rowOf("router"), false, 400) != before);
    }

    // A name too long for the row gives way to the mark, which stays in sight.
    void protectedMarkOutlastsALongName() {
        const QString name = QString(120, QLatin1Char('w'));
        const quint16 d = add({name});
        start();
        const QImage plain = paintRow(rowOf(name), false, 300);
        safety::SetProtected(*db, d, true);
        QVERIFY(paintRow(rowOf(name), false, 300) != plain);
    }

    void popupMenuOrder() {
        start();
        QStringList items;
        for (QAction* action : main().PopupMenu->actions())
            items << (action->isSeparator() ? QString("-") : action->text());
        QCOMPARE(items,
                 QStringList({"Power ON", "Power OFF", "Reboot", "Pulse", "Cycle", "Query", "-", "Add Timer",
                              "View Timers", "-", "Open In Browser", "Ping", "-", "Delete", "Properties"}));
    }

    void pollSchedule_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<bool>("polls");
        QTest::newRow("15 min at 10:15:00") << 3 << QTime(10, 15, 0) << true;
        QTest::newRow("15 min at 10:30:00") << 3 << QTime(10, 30, 0) << true;
        QTest::newRow("15 min at 10:20:00") << 3 << QTime(10, 20, 0) << false;
        QTest::newRow("15 min at 10:15:01") << 3 << QTime(10, 15, 1) << false;
        QTest::newRow("half hour at 10:30:00") << 4 << QTime(10, 30, 0) << true;
        QTest::newRow("hour at 10:30:00") << 5 << QTime(10, 30, 0) << false;
        QTest::newRow("hour at 11:00:00") << 5 << QTime(11, 0, 0) << true;
        QTest::newRow("2 hours at 10:00:00") << 6 << QTime(10, 0, 0) << true;
        QTest::newRow("2 hours at 10:01:00") << 6 << QTime(10, 1, 0) << false;
        QTest::newRow("2 hours at 11:00:00") << 6 << QTime(11, 0, 0) << false;
        QTest::newRow("4 hours at 20:00:00") << 7 << QTime(20, 0, 0) << true;
        QTest::newRow("4 hours at 10:00:00") << 7 << QTime(10, 0, 0) << false;
        QTest::newRow("8 hours at 16:00:00") << 8 << QTime(16, 0, 0) << true;
        QTest::newRow("12 hours at 12:00:00") << 9 << QTime(12, 0, 0) << true;
        QTest::newRow("12 hours at 00:30:00") << 9 << QTime(0, 30, 0) << false;
        QTest::newRow("once a day at 00:00:00") << 10 << QTime(0, 0, 0) << true;
        QTest::newRow("once a day at 12:00:00") << 10 << QTime(12, 0, 0) << false;
        QTest::newRow("never at 00:00:00") << 2 << QTime(0, 0, 0) << false;
    }
    void pollSchedule() {
        QFETCH(int, mode);
        QFETCH(QTime, time);
        QFETCH(bool, polls);
        const quint16 d = add({"dev"});
        start();
        main().PollOnStart = false;
        main().PollClick(main().PollItems.at(mode - 2));
        // The scheduled polls come with the runner's minutes; the next day, so that the minute is ahead.
        now = QDateTime(now.date().addDays(1), time);
        console->windows().timerFrm.Timer1Timer();
        const QList<QPair<int, int>> expected =
            polls ? QList<QPair<int, int>>{{d, 5}} : QList<QPair<int, int>>{};
        QCOMPARE(queued(), expected);
    }

    void settingsFile_data() {
        QTest::addColumn<QByteArray>("content"); // "-": no file
        QTest::addColumn<int>("ticked");
        QTest::newRow("missing") << QByteArray("-") << 2;
        QTest::newRow("no key") << QByteArray("[Poll]\n") << 2;
        QTest::newRow("garbage") << QByteArray("[Poll]\nMode=abc\n") << 2;
        QTest::newRow("every hour") << QByteArray("[Poll]\nMode=5\n") << 5;
        QTest::newRow("names no setting") << QByteArray("[Poll]\nMode=11\n") << -1;
        QTest::newRow("binary junk") << QByteArray("\x01\xff\x00garbage=\n[[[", 16) << 2;
    }
    void settingsFile() {
        QFETCH(QByteArray, content);
        QFETCH(int, ticked);
        if (content != "-") {
            QFile file(ctx->folder.settingsPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        start();
        QCOMPARE(main().pollMode(), ticked);
    }

    void pollClickIsRememberedAcrossStarts_data() {
        QTest::addColumn<QByteArray>("content"); // the settings file before the click; "-": none
        QTest::newRow("no file") << QByteArray("-");
        QTest::newRow("another setting") << QByteArray("[Poll]\nMode=2\n");
        // Unreadable text must not make the good write that replaces it look like a failure.
        QTest::newRow("one byte 0xFA") << QByteArray("\xfa");
        QTest::newRow("binary junk") << QByteArray("\x01\xff\x00garbage=\n[[[", 16);
    }
    void pollClickIsRememberedAcrossStarts() {
        QFETCH(QByteArray, content);
        if (content != "-") {
            QFile file(ctx->folder.settingsPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        start();
        main().PollClick(main().PollItems.at(5 - 2));
        QCOMPARE(main().pollMode(), 5);
        console.reset();
        start();
        QCOMPARE(main().pollMode(), 5);
        QCOMPARE(main().PollItems.at(3)->text(), QString("Every Hour"));
    }

    void unwritableSettingsFileIsReported() {
        start();
        // A folder where the file should be: no user, root included, can write it.
        QVERIFY(QDir().mkpath(ctx->folder.settingsPath()));
        try {
            main().PollClick(main().PollItems.at(3));
            QFAIL("no error raised");
        } catch (const KivroError& error) {
            QCOMPARE(error.message(), "Unable to write to " + ctx->folder.settingsPath());
        }
        QCOMPARE(main().pollMode(), -1);
    }

    // Once every Index has been handed out, a new row takes the lowest value nothing names: not one a
    // membership, a timer or a command still waiting in the queue names.
    void indexStillNamedByAQueuedCommandIsNotHandedOut() {
        {
            Database::Transaction transaction(*db);
            QSqlQuery insert(db->connection());
            insert.prepare("INSERT INTO \"Master\" (\"Index\", \"Name\") VALUES (?, ?)");
            for (int i = 1; i <= MaxIndex; ++i) {
                if (i == 3 || i == 5 || i == 7 || i == 9)
                    continue;
                insert.addBindValue(i);
                insert.addBindValue(QString::number(i));
                QVERIFY(insert.exec());
            }
            transaction.commit();
        }
        addMember(1, 3);
        TableHandle timers(*db, Table::Timer);
        timers.open();
        timers.append();
        timers.setField("Index", 5);
        timers.post();
        start();
        commands().AddCommand(7, ActionPowerOff);
        QCOMPARE(test::addDevice(*db, "newcomer"), quint16(9));
    }

    void hiddenKeys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("keyCode"); // the key's place (xkb code); 0 for a synthetic event
        QTest::addColumn<QString>("effect");
        const int ctrl = Qt::ControlModifier;
        const int shift = Qt::ShiftModifier;
        QTest::newRow("Ctrl+E") << int(Qt::Key_E) << ctrl << 26 << "wipe";
        QTest::newRow("Ctrl+Shift+E") << int(Qt::Key_E) << (ctrl | shift) << 26 << "wipe";
        QTest::newRow("E alone") << int(Qt::Key_E) << 0 << 26 << "";
        QTest::newRow("Ctrl+1") << int(Qt::Key_1) << ctrl << 10 << "log";
        QTest::newRow("Ctrl+1, synthetic") << int(Qt::Key_1) << ctrl << 0 << "log";
        QTest::newRow("Ctrl+Shift+1") << int(Qt::Key_Exclam) << (ctrl | shift) << 10 << "log";
        QTest::newRow("Ctrl+Shift+1, synthetic") << int(Qt::Key_Exclam) << (ctrl | shift) << 0 << "log";
        QTest::newRow("Ctrl+1, French layout") << int(Qt::Key_Ampersand) << ctrl << 10 << "log";
        QTest::newRow("Ctrl+Shift+2") << int(Qt::Key_At) << (ctrl | shift) << 11 << "runner";
        QTest::newRow("Ctrl+2, French layout") << int(Qt::Key_Eacute) << ctrl << 11 << "runner";
        QTest::newRow("Ctrl+Shift+7, US layout") << int(Qt::Key_Ampersand) << (ctrl | shift) << 16 << "";
        QTest::newRow("1 alone") << int(Qt::Key_1) << 0 << 10 << "";
        QTest::newRow("Ctrl+keypad 1") << int(Qt::Key_1) << (ctrl | int(Qt::KeypadModifier)) << 87 << "";
        QTest::newRow("Ctrl+keypad 1, synthetic")
            << int(Qt::Key_1) << (ctrl | int(Qt::KeypadModifier)) << 0 << "";
        QTest::newRow("Ctrl+A") << int(Qt::Key_A) << ctrl << 38 << "about";
    }
    void hiddenKeys() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, keyCode);
        QFETCH(QString, effect);
        add({"dev"});
        start();
        dialogs.nextAnswer = false;
        main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main()));
        main().KivroList->setFocus();
        QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), quint32(keyCode), 0, 0);
        QApplication::sendEvent(main().KivroList, &press);
        QCOMPARE(dialogs.asked.size(), effect == "wipe" ? 1 : 0);
        QCOMPARE(console->windows().cmndProc.isVisible(), effect == "log");
        QCOMPARE(console->windows().timerFrm.isVisible(), effect == "runner");
        QCOMPARE(console->windows().aboutBox.isVisible(), effect == "about");
    }

    void menuKeysOpenTheRowMenuForTheCurrentRow_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("opens");
        QTest::newRow("Menu") << int(Qt::Key_Menu) << 0 << true;
        QTest::newRow("Shift+F10") << int(Qt::Key_F10) << int(Qt::ShiftModifier) << true;
        QTest::newRow("F10") << int(Qt::Key_F10) << 0 << false;
        QTest::newRow("Ctrl+Shift+F10")
            << int(Qt::Key_F10) << int(Qt::ControlModifier | Qt::ShiftModifier) << false;
    }
    void menuKeysOpenTheRowMenuForTheCurrentRow() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, opens);
        add({"alpha"});
        const quint16 beta = add({"beta"});
        start();
        main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main()));
        // A left click on a row selects it and opens nothing.
        QTest::mouseClick(main().KivroList->viewport(), Qt::LeftButton, {},
                          main().KivroList->visualRect(main().KivroList->model()->index(0, 0)).center());
        QVERIFY(!main().PopupMenu->isVisible());
        // The current row, moved by the arrow key.
        main().KivroList->setFocus();
        QTest::keyClick(main().KivroList, Qt::Key_Down);
        QTest::keyClick(main().KivroList, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(main().PopupMenu->isVisible(), opens);
        if (!opens)
            return;
        const QRect row = main().KivroList->visualRect(main().KivroList->model()->index(1, 0));
        QVERIFY(main().PopupMenu->geometry().top() >=
                main().KivroList->viewport()->mapToGlobal(row.bottomLeft()).y());
        QVERIFY(main().Ping1->isEnabled());
        main().Query1->trigger();
        main().PopupMenu->hide();
        QCOMPARE(queued(), (QList<QPair<int, int>>{{beta, 5}}));
    }

    void pingAndBrowserSaySoWhenNothingCanBeStarted_data() {
        QTest::addColumn<bool>("terminalOnPath");
        QTest::newRow("no terminal program") << false;
        QTest::newRow("terminal that cannot start") << true;
    }
    void pingAndBrowserSaySoWhenNothingCanBeStarted() {
        QFETCH(bool, terminalOnPath);
        add({"dev"});
        start();
        const QByteArray path = qgetenv("PATH");
        const auto restore = qScopeGuard([path] { qputenv("PATH", path); });
        if (terminalOnPath) {
            shell.canStart = false;
        } else {
            QVERIFY(QDir(home->path()).mkpath("empty-bin"));
            qputenv("PATH", home->file("empty-bin").toLocal8Bit());
        }
        rightClick("dev");
        main().Ping1Click();
        QVERIFY(shell.started.isEmpty());
        QCOMPARE(dialogs.shown.size(), 1);
        QCOMPARE(dialogs.shown.at(0).text, QString("No terminal program could be started to run ping in."));

        shell.canStart = false;
        main().OpenInBrowser1Click();
        QCOMPARE(dialogs.shown.size(), 2);
        QCOMPARE(dialogs.shown.at(1).text,
                 QString("The desktop could not open http://127.0.0.1: no web browser was found."));
    }

    void toolsStartTheirPrograms() {
        add({"Rack", true});
        const quint16 d = add({"dev"});
        start();
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, d);
        master.edit();
        master.setField("IPAddress", "10.0.0.5");
        master.setField("Port", "8080");
        master.post();
        main().ClearList();
        main().MakeList();
        rightClick("dev");
        main().OpenInBrowser1Click();
        QCOMPARE(shell.started.value(0), QString("http://10.0.0.5"));
        main().Ping1Click();
        QVERIFY2(shell.started.value(1).endsWith("ping 10.0.0.5"), qPrintable(shell.started.value(1)));
        main().ResetUtility1Click();
        QVERIFY2(shell.started.value(2).endsWith("KivroRst"), qPrintable(shell.started.value(2)));
        rightClick("Rack");
        main().OpenInBrowser1Click();
        main().Ping1Click();
        QCOMPARE(shell.started.size(), 3);
    }

    void storedAddressThatIsNotAnAddressStartsNothing() {
        const quint16 d = add({"dev"});
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, d);
        master.edit();
        master.setField("IPAddress", "-f 10.0.0.5");
        master.post();
        start();
        rightClick("dev");
        main().Ping1Click();
        main().OpenInBrowser1Click();
        QVERIFY(shell.started.isEmpty());
    }

    void newDeviceCancelDoesNotRebuildNewGroupCancelDoes() {
        start();
        addBehindTheList("late");
        onModal([](QDialog* dialog) { dialog->reject(); });
        main().Kivro1Click();
        QCOMPARE(lastModal(), QString("kivro::TItemPropFRM"));
        QCOMPARE(main().KivroList->count(), 0);
        onModal([](QDialog* dialog) { dialog->reject(); });
        main().Group1Click();
        QCOMPARE(lastModal(), QString("kivro::TGroupPropFRM"));
        QCOMPARE(listed(), QStringList{"late"});
    }

    void newDeviceOkAddsItToTheList() {
        start();
        onModal([](QDialog* dialog) {
            auto* form = static_cast<TItemPropFRM*>(dialog);
            form->KivroName->setText("Rack 7");
            form->IPAddress->SetText("10.0.0.7");
            form->PasswordEdit->setText("pw");
            form->Button1Click();
        });
        main().Kivro1Click();
        QCOMPARE(listed(), QStringList{"Rack 7"});
    }

    void propertiesOnAGoneDeviceShowsTheMessageOnly() {
        const quint16 d = add({"dev"});
        start();
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, d);
        master.deleteRow();
        rightClick("dev");
        onModal([](QDialog* dialog) { dialog->reject(); });
        main().Properties1Click();
        QCOMPARE(lastModal(), QString());
        QCOMPARE(dialogs.lastText(), QString("Could not locate the Kivro"));
    }

    void propertiesOnAGroupEditsIt() {
        const quint16 g = add({"Rack", true});
        const quint16 d = add({"member"});
        addMember(g, d);
        start();
        rightClick("Rack");
        QString name;
        onModal([&name](QDialog* dialog) {
            auto* form = static_cast<TGroupPropFRM*>(dialog);
            name = form->GroupName->text();
            form->GroupName->setText("Rack renamed");
            form->Button3Click();
        });
        main().Properties1Click();
        QCOMPARE(lastModal(), QString("kivro::TGroupPropFRM"));
        QCOMPARE(name, QString("Rack"));
        QCOMPARE(tabs(), QStringList({"All", "Rack renamed"}));
    }

    void addTimerSetsTheClockOnOkOnly() {
        const quint16 d = add({"dev"});
        start();
        rightClick("dev");
        onModal([](QDialog* dialog) { static_cast<TSetTimerFRM*>(dialog)->Button2Click(); });
        main().AddTimer1Click();
        QCOMPARE(lastModal(), QString("kivro::TSetTimerFRM"));
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, d);
        QVERIFY(!master.asBool("Timer"));
        QCOMPARE(count("Timer"), 0);

        rightClick("dev");
        onModal([](QDialog* dialog) { static_cast<TSetTimerFRM*>(dialog)->Button1Click(); });
        main().AddTimer1Click();
        OpenByIndex(master, d);
        QVERIFY(master.asBool("Timer"));
        QCOMPARE(count("Timer"), 1);
        const QImage image = paintRow(rowOf("dev"), false);
        QCOMPARE(image.copy(image.width() - 18, 1, 16, 16), pictureImage("Timer"));
    }

    void ctrl2ShowsTheRunner() {
        start();
        main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main()));
        for (int i = 0; i < 2; ++i) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &main(), Qt::Key_2,
                            Qt::ControlModifier);
            QVERIFY(console->windows().timerFrm.isVisible());
        }
    }

    // Main window in the tray (hidden, not closed): closing a notice or a message box must not end
    // the program. Run in the application's own event loop, where the toolkit would quit.
    void closingOtherWindowsWhileTheMainWindowIsHiddenKeepsTheProgram() {
        const quint16 d = add({"dev"});
        start();
        main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main()));
        main().hide();
        QTimer::singleShot(0, [] {
            ShowConnectFailed("dev");
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* notice = qobject_cast<TConFail*>(widget); notice && notice->isVisible())
                    notice->Button1->click();
            }
        });
        QTimer::singleShot(50, [] {
            QTimer::singleShot(0, [] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                    box->accept();
            });
            Dialogs().message(nullptr, "Error", "shown while in the tray", Dialogs::Icon::Error);
        });
        QTimer::singleShot(500, [] { QCoreApplication::exit(7); });
        QCOMPARE(QCoreApplication::exec(), 7);
        QVERIFY(main().isHidden());
        Q_UNUSED(d);
    }

    // Closing ends the timers with the program when they fire here: asked once, and only then.
    void closingAsksOnlyWhenTheTimersStopWithIt_data() {
        QTest::addColumn<bool>("timer");
        QTest::addColumn<bool>("service");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<int>("asked");
        QTest::addColumn<bool>("closed");
        QTest::newRow("timers fire here, No") << true << false << false << 1 << false;
        QTest::newRow("timers fire here, Yes") << true << false << true << 1 << true;
        QTest::newRow("a service runs") << true << true << false << 0 << true;
        QTest::newRow("no timers") << false << false << false << 0 << true;
    }
    void closingAsksOnlyWhenTheTimersStopWithIt() {
        QFETCH(bool, timer);
        QFETCH(bool, service);
        QFETCH(bool, answer);
        QFETCH(int, asked);
        QFETCH(bool, closed);
        const quint16 d = add({"dev"});
        if (timer)
            addOnceTonight(d);
        std::unique_ptr<RunnerLock> running;
        if (service)
            running =
                std::make_unique<RunnerLock>(DataFolder::single(home->path()), RunnerLock::Role::Service);
        start();
        main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main()));
        QSignalSpy ended(&main(), &TKivroCCMain::closed);
        dialogs.nextAnswer = answer;
        QCOMPARE(main().close(), closed);
        QCOMPARE(dialogs.asked.size(), asked);
        QCOMPARE(ended.size(), closed ? 1 : 0);
        QCOMPARE(main().isVisible(), !closed);
        if (asked > 0) {
            QCOMPARE(dialogs.asked.at(0).title, QString("Close"));
            QVERIFY2(dialogs.asked.at(0).text.contains("systemctl --user enable --now kivro"),
                     qPrintable(dialogs.asked.at(0).text));
        }
    }

    // A first start: the empty list says how to add a device; a list with rows says nothing.
    void emptyListShowsHowToAddADevice() {
        start();
        main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main()));
        const auto inked = [this] {
            const QImage image = main().KivroList->viewport()->grab().toImage();
            const QRgb base = main().KivroList->palette().color(QPalette::Base).rgb();
            int count = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    count += image.pixel(x, y) != base ? 1 : 0;
            return count;
        };
        QVERIFY(inked() > 50);
        QVERIFY(main().KivroList->emptyText().contains("File > New > Kivro"));
        addBehindTheList("dev");
        main().rebuild();
        QVERIFY(main().KivroList->emptyText().isEmpty());
    }

    // A large font gets rows as high as its letters, descenders included.
    void rowsAreAsHighAsTheFont_data() {
        QTest::addColumn<int>("points");
        QTest::newRow("usual") << 9;
        QTest::newRow("large") << 16;
        QTest::newRow("huge") << 28;
    }
    void rowsAreAsHighAsTheFont() {
        QFETCH(int, points);
        add({"grp", true});
        add({"jpgq"});
        start();
        QFont font = main().KivroList->font();
        font.setPointSize(points);
        main().KivroList->setFont(font);
        main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main()));
        const QFontMetrics metrics(font);
        for (int row = 0; row < 2; ++row) {
            const QRect rect = main().KivroList->visualRect(main().KivroList->rows().index(row));
            // The name is written 2 pixels below the row's top and must end inside the row.
            QVERIFY2(rect.height() >= metrics.height() + 2,
                     qPrintable(QString("%1 < %2").arg(rect.height()).arg(metrics.height() + 2)));
            QVERIFY(rect.height() >= KivroCheckList::RowHeight);
        }
    }

    // A notice that comes while a dialog is open covers none of it, and can be closed at once.
    void noticeDuringADialogStaysClearAndCanBeClosed_data() {
        QTest::addColumn<QString>("dialog");
        QTest::newRow("Properties") << "Properties";
        QTest::newRow("Set Timer") << "Set Timer";
    }
    void noticeDuringADialogStaysClearAndCanBeClosed() {
        QFETCH(QString, dialog);
        add({"dev"});
        start();
        main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main()));
        bool covered = true;
        bool closed = false;
        onModal([&](QDialog* open) {
            const auto done = qScopeGuard([open] { open->reject(); });
            if (!QTest::qWaitForWindowExposed(open))
                return;
            ShowConnectFailed("Rack 9");
            // Closing deletes the notice: watched, so that it is not read once gone.
            QPointer<TConFail> notice = TConFail::openNotices().value(0);
            if (!notice || !QTest::qWaitForWindowExposed(notice))
                return;
            covered = notice->frameGeometry().intersects(open->frameGeometry());
            // A click through the window system, which the toolkit withholds from a window that a modal
            // dialog blocks.
            QTest::mouseClick(notice->windowHandle(), Qt::LeftButton, {},
                              notice->Button1->mapTo(notice, notice->Button1->rect().center()));
            QCoreApplication::processEvents();
            closed = !notice || !notice->isVisible();
        });
        if (dialog == "Properties") {
            main().Kivro1Click();
        } else {
            rightClick("dev");
            main().AddTimer1Click();
        }
        QVERIFY(!lastModal().isEmpty());
        QVERIFY(closed);
        QVERIFY(!covered);
        for (TConFail* notice : TConFail::openNotices())
            notice->Button1Click();
    }

    // xdg-open finds no browser: the operator is told, in xdg-open's words too; a browser that opens
    // the page brings no message.
    void browserThatIsNotThereIsReported_data() {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("messages");
        QTest::newRow("no browser") << 3 << 1;
        QTest::newRow("browser opened") << 0 << 0;
    }
    void browserThatIsNotThereIsReported() {
        QFETCH(int, exitCode);
        QFETCH(int, messages);
        Shell desktop;
        ctx = std::make_unique<Context>(
            Context{*db, dialogs, desktop, [this] { return now; }, DataFolder::single(home->path())});
        const quint16 d = add({"dev"});
        TableHandle master(*db, Table::Master);
        OpenByIndex(master, d);
        master.edit();
        master.setField("IPAddress", "10.0.0.5");
        master.post();
        start();
        // A stand-in for xdg-open that says what the real one says when no browser is installed.
        QVERIFY(QDir(home->path()).mkpath("bin"));
        QFile launcher(home->file("bin/xdg-open"));
        QVERIFY(launcher.open(QIODevice::WriteOnly));
        launcher.write(
            QString("#!/bin/sh\necho \"$1\" > \"%1\"\n"
                    "[ %2 = 0 ] || echo \"xdg-open: no method available for opening '$1'\" >&2\nexit %2\n")
                .arg(home->file("bin/opened"))
                .arg(exitCode)
                .toUtf8());
        launcher.close();
        launcher.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        const auto restore = qScopeGuard([path] { qputenv("PATH", path); });
        qputenv("PATH", home->file("bin").toLocal8Bit() + ":" + path);

        rightClick("dev");
        main().OpenInBrowser1Click();
        QTRY_VERIFY(QFile::exists(home->file("bin/opened")));
        QTest::qWait(500);
        QCOMPARE(dialogs.shown.size(), messages);
        if (messages > 0) {
            QCOMPARE(dialogs.shown.at(0).title, QString("Open In Browser"));
            QVERIFY2(dialogs.shown.at(0).text.startsWith(
                         "The desktop could not open http://10.0.0.5: no web browser was found."),
                     qPrintable(dialogs.shown.at(0).text));
            QVERIFY2(dialogs.shown.at(0).text.contains("no method available for opening 'http://10.0.0.5'"),
                     qPrintable(dialogs.shown.at(0).text));
        }
    }

    // Stored names that look like markup, mnemonics or caption marks, through every place that shows
    // them: each shows the name exactly as stored.
    void storedTextShownAsWritten_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("heading") << "<h1>HUGE</h1>";
        QTest::newRow("bold") << "<b>x</b>";
        QTest::newRow("image") << "<img src=x.png width=1200>";
        QTest::newRow("ampersands") << "A&B&&C";
        QTest::newRow("caption mark") << "[*] rack";
    }
    void storedTextShownAsWritten() {
        QFETCH(QString, name);
        // The real message boxes and questions, closed as soon as they are up; what their text showed
        // is kept.
        struct ShownBoxes : Dialogs {
            QStringList shown;
            void closeWhenUp(bool yes) {
                QTimer::singleShot(0, [this, yes] {
                    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                    if (!box)
                        return;
                    const auto* label = box->findChild<QLabel*>("qt_msgbox_label");
                    shown << test::shownText(label->text(), label->textFormat());
                    box->done(yes ? QMessageBox::Yes : QMessageBox::No);
                });
            }
            void message(QWidget* parent, const QString& title, const QString& text, Icon icon) override {
                closeWhenUp(true);
                Dialogs::message(parent, title, text, icon);
            }
            bool ask(QWidget* parent, const QString& title, const QString& text) override {
                closeWhenUp(false);
                return Dialogs::ask(parent, title, text);
            }
        } boxes;
        ctx = std::make_unique<Context>(
            Context{*db, boxes, shell, [this] { return now; }, DataFolder::single(home->path())});
        const quint16 device = add({name});
        add({name + " group", true});
        addOnceTonight(device);
        start();

        QCOMPARE(test::shownCaption(main().KivroTabs->tabText(1)), name + " group");

        // The device dialog refuses the name in use, quoting it in a message box.
        onModal([name](QDialog* dialog) {
            auto* form = static_cast<TItemPropFRM*>(dialog);
            form->KivroName->setText(name);
            form->IPAddress->SetText("10.0.0.7");
            form->PasswordEdit->setText("pw");
            form->Button1Click();
            dialog->reject();
        });
        main().Kivro1Click();
        QCOMPARE(boxes.shown, QStringList{"Name already in use \"" + name + "\""});

        ShowConnectFailed(name);
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* notice = qobject_cast<TConFail*>(widget); notice && notice->isVisible()) {
                QCOMPARE(test::shownText(notice->Label1->text(), notice->Label1->textFormat()),
                         "Could Not Connect to: " + name);
                notice->Button1Click();
            }
        }

        QListWidget* events = console->windows().timerFrm.EventDisplay;
        QCOMPARE(events->count(), 1);
        QVERIFY2(events->item(0)->text().startsWith(name + " Power On at "),
                 qPrintable(events->item(0)->text()));

        rightClick(name);
        main().ViewTimers1Click();
        QWidget* timerList = &console->windows().viewTimer;
        QVERIFY(timerList->windowHandle());
        QCOMPARE(timerList->windowHandle()->title(), name + " Timer Properties");
        timerList->hide();

        // The key question at start names the files, and their folder may be named anything.
        boxes.shown.clear();
        const QString folder = home->file("fleet " + name);
        QVERIFY(QDir().mkpath(folder));
        {
            Database other(DataFolder::single(folder));
            test::addDevice(other, "dev", 80, "pw");
        }
        QVERIFY(QFile::remove(folder + "/KivroCC.key"));
        QVERIFY(!openDatabase(DataFolder::single(folder), boxes));
        QCOMPARE(boxes.shown.size(), 1);
        QVERIFY2(boxes.shown.first().contains(folder + "/KivroCC.sqlite") &&
                     boxes.shown.first().contains(folder + "/KivroCC.key"),
                 qPrintable(boxes.shown.first()));
        // A question shows what it is given as written, stored text in its first line too (where the
        // toolkit would look for markup).
        QVERIFY(!boxes.ask(nullptr, "Confirm", name + "\nDelete it?"));
        QCOMPARE(boxes.shown.last(), name + "\nDelete it?");
    }

    void aboutBoxTexts() {
        start();
        TAboutBox* about = &console->windows().aboutBox;
        QCOMPARE(about->windowTitle(), QString("About"));
        QCOMPARE(about->ProductName->text(), QString("Kivro Control Center"));
        QCOMPARE(about->Version->text(), QString("Beta  0.03.B.2"));
        about->show();
        about->OKButton->click();
        QVERIFY(!about->isVisible());
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
