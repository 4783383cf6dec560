#include "../kivroctl/CtlSupport.h"
#include "Console.h"
#include "DeviceSimulator.h"
#include "KivroList.h"
#include "KivroTabBar.h"
#include "Pictures.h"
#include "TestSupport.h"
#include "command/CommandProcessor.h"
#include "command/ConnectFailed.h"
#include "scheduler/Timer.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTest>

using namespace kivro;

// The console's assembly beside the real kivroctl on one data folder: what kivroctl (or any other
// program) changes shows in the console's windows without the operator doing anything.
class TestFollowStore : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;
    test::RecordingDialogs dialogs;
    test::RecordingShell shell;
    std::unique_ptr<Context> ctx;
    std::unique_ptr<Console> console;
    std::unique_ptr<sim::DeviceSimulator> devices;

    TKivroCCMain& main() { return console->main(); }
    // Counts the paints of the widget it watches.
    struct PaintCounter : QObject {
        int& count;
        explicit PaintCounter(int& c) : count(c) {}
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint)
                ++count;
            return false;
        }
    };
    test::CtlRun ctl(const QStringList& arguments, const QByteArray& input = {}) {
        const test::CtlRun run = test::runCtl(home->path(), arguments, input);
        if (run.exitCode != 0)
            qWarning("kivroctl %s: %s", qPrintable(arguments.join(' ')), qPrintable(run.err));
        return run;
    }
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
    // The status picture of a row as the list paints it now.
    QImage statusPicture(const QString& name) {
        const int row = int(listed().indexOf(name));
        if (row < 0)
            return {};
        QImage image(200, KivroCheckList::RowHeight, QImage::Format_RGB32);
        QPainter painter(&image);
        main().KivroList->rowPainter()(painter, row, image.rect(), false);
        painter.end();
        return image.copy(1, 1, 16, 16);
    }
    static QImage picture(const QString& name) {
        return Pictures::pixmap(name).toImage().convertToFormat(QImage::Format_RGB32);
    }
    void start() {
        console = std::make_unique<Console>(*ctx);
        main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&main()));
    }
    // The start-up poll is over: every device has its answer.
    void waitForStartUpPoll() {
        CommandChannel& channel = console->windows().cmndProc.channel();
        QTRY_VERIFY_WITH_TIMEOUT(!main().PollOnStart && !channel.busy() && channel.commandQueue().isEmpty(),
                                 10000);
    }

private slots:
    void init() {
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        dialogs = {};
        devices = std::make_unique<sim::DeviceSimulator>();
        ctx = std::make_unique<Context>(
            Context{*db, dialogs, shell, systemClock(), DataFolder::single(home->path())});
    }
    void cleanup() {
        // A notice of a device that could not be reached outlives the console, as on the desktop.
        for (TConFail* notice : TConFail::openNotices())
            notice->Button1Click();
        console.reset();
        ctx.reset();
        db.reset();
        devices.reset();
        home.reset();
    }

    // Devices and a group added and removed with kivroctl come and go in the list and the tabs; the row
    // the operator had selected stays selected.
    void devicesAndGroupsFromKivroctlComeAndGo() {
        start();
        QCOMPARE(listed(), QStringList());
        const QString port = QString::number(devices->addDevice({}));
        QCOMPARE(ctl({"add", "rack1", "--address", "127.0.0.1", "--port", port, "--password-stdin"}, "pw\n")
                     .exitCode,
                 0);
        const QString port2 = QString::number(devices->addDevice({}));
        QCOMPARE(ctl({"add", "rack2", "--address", "127.0.0.1", "--port", port2, "--password-stdin"}, "pw\n")
                     .exitCode,
                 0);
        QCOMPARE(ctl({"group", "lab", "rack1", "rack2"}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(listed(), QStringList({"lab", "rack1", "rack2"}), 5000);
        QCOMPARE(tabs(), QStringList({"All", "lab"}));

        main().KivroList->setCurrentRow(int(listed().indexOf("rack2")));
        QCOMPARE(ctl({"remove", "rack1"}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(listed(), QStringList({"lab", "rack2"}), 5000);
        QVERIFY(main().selectedEntry());
        QCOMPARE(main().selectedEntry()->Name, QString("rack2"));

        // The group's own tab follows its membership too.
        main().KivroTabs->setCurrentIndex(1);
        QCOMPARE(listed(), QStringList{"rack2"});
        const QString port3 = QString::number(devices->addDevice({}));
        QCOMPARE(ctl({"add", "rack3", "--address", "127.0.0.1", "--port", port3, "--password-stdin"}, "pw\n")
                     .exitCode,
                 0);
        QCOMPARE(ctl({"group", "lab", "rack2", "rack3"}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(listed(), QStringList({"rack2", "rack3"}), 5000);
        QCOMPARE(main().KivroTabs->currentIndex(), 1);
    }

    // A status that kivroctl stored repaints the row, and nothing is rebuilt for it.
    void statusFromKivroctlRepaintsTheRow() {
        sim::DeviceConfig off;
        off.initialState = "OFF";
        test::addDevice(*db, "rack1", devices->addDevice(off));
        start();
        waitForStartUpPoll();
        QTRY_COMPARE(statusPicture("rack1"), picture("1OFF"));

        QSignalSpy rebuilt(&main().KivroList->rows(), &QAbstractItemModel::modelReset);
        int paints = 0;
        PaintCounter counter(paints);
        main().KivroList->viewport()->installEventFilter(&counter);
        // The list has no reason of its own to paint: only the store's change makes it.
        QTest::qWait(1500);
        QCOMPARE(paints, 0);
        QCOMPARE(ctl({"on", "rack1"}).exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(paints > 0, 5000);
        QCOMPARE(statusPicture("rack1"), picture("1ON"));
        QCOMPARE(rebuilt.count(), 0);
        main().KivroList->viewport()->removeEventFilter(&counter);
    }

    // A device marked protected by kivroctl shows its mark without the operator doing anything.
    void protectedFromKivroctlShowsItsMark() {
        test::addDevice(*db, "router", devices->addDevice({}));
        start();
        waitForStartUpPoll();
        const auto rowImage = [this] {
            QImage image(400, KivroCheckList::RowHeight, QImage::Format_RGB32);
            QPainter painter(&image);
            main().KivroList->rowPainter()(painter, int(listed().indexOf("router")), image.rect(), false);
            return image;
        };
        const QImage plain = rowImage();
        // The list is built again, as for any other change to a device, and so paints the mark.
        QSignalSpy rebuilt(&main().KivroList->rows(), &QAbstractItemModel::modelReset);
        QCOMPARE(ctl({"protect", "router"}).exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(rebuilt.count() > 0, 5000);
        // The text after the status picture now ends in the mark.
        const QImage marked = rowImage();
        QVERIFY(marked.copy(20, 0, 380, marked.height()) != plain.copy(20, 0, 380, plain.height()));
    }

    // A timer written by another program reaches the runner's list of today's events.
    void timersWrittenElsewhereReachTheRunner() {
        const quint16 device = test::addDevice(*db, "rack1", 9);
        start();
        QListWidget* events = console->windows().timerFrm.EventDisplay;
        QCOMPARE(events->count(), 0);
        Database other(DataFolder::single(home->path()));
        QSqlQuery insert(other.connection());
        insert.prepare(
            "INSERT INTO \"Timer\" (\"Index\", \"Task\", \"Every\", \"Count\", \"TimeOfDay\", \"Date\") "
            "VALUES (?, 1, 4, 1, ?, ?)");
        insert.addBindValue(device);
        insert.addBindValue(QTime(23, 59).msecsSinceStartOfDay());
        insert.addBindValue(QDate::currentDate().toString(Qt::ISODate));
        QVERIFY(insert.exec());
        QTRY_COMPARE_WITH_TIMEOUT(events->count(), 1, 5000);
        QVERIFY2(events->item(0)->text().startsWith("rack1 Power Off at "),
                 qPrintable(events->item(0)->text()));
    }

    // The operator presses Power ON on a row that another program deleted a moment ago, before the list
    // has followed: the command is refused where the operator can see it.
    void commandForADeviceDeletedElsewhereIsRefused() {
        const quint16 ghost = test::addDevice(*db, "ghost", 9);
        {
            TableHandle master(*db, Table::Master);
            OpenByIndex(master, ghost);
            master.edit();
            master.setField("Checked", true);
            master.post();
        }
        start();
        waitForStartUpPoll();
        QCOMPARE(listed(), QStringList{"ghost"});
        Database other(DataFolder::single(home->path()));
        QSqlQuery remove(other.connection());
        QVERIFY(remove.exec(QString("DELETE FROM \"Master\" WHERE \"Index\" = %1").arg(ghost)));

        main().OnBTN->click();
        TCmndProc& commands = console->windows().cmndProc;
        QTRY_VERIFY_WITH_TIMEOUT(
            commands.logText().contains(QString("Refused on: no device has Index %1 any more").arg(ghost)),
            5000);
        QSqlQuery rows(db->connection());
        QVERIFY(rows.exec(
            QString("SELECT \"Source\", \"Outcome\" FROM \"History\" WHERE \"Index\" = %1 AND \"Action\" = "
                    "'on'")
                .arg(ghost)));
        QVERIFY(rows.next());
        QCOMPARE(rows.value(0).toString(), QString("button"));
        QCOMPARE(rows.value(1).toString(), QString("dropped"));
        // And the ghost row goes.
        QTRY_COMPARE_WITH_TIMEOUT(listed(), QStringList(), 5000);
    }
};

QTEST_MAIN(TestFollowStore)
#include "test_followstore.moc"
