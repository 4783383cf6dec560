#include "DeviceSimulator.h"
#include "TestSupport.h"
#include "command/ExchangeSettings.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QProcess>
#include <QTest>

using namespace kivro;

// The real program, started as a user would, against simulated devices.
class TestEndToEnd : public QObject {
    Q_OBJECT

    static void startConsole(QProcess& console, const test::TempHome& home,
                             const test::ProgramScratch& scratch) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KIVRO_HOME", home.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        scratch.addTo(env);
        console.setProcessEnvironment(env);
        console.start(test::builtProgram("console/KivroControlCenter"), {});
    }
    static void stopConsole(QProcess& console) {
        console.terminate();
        if (!console.waitForFinished(5000))
            console.kill();
    }

private slots:
    void startUpPollsEveryDeviceInTableOrder() {
        test::TempHome home;
        sim::DeviceSimulator devices;
        sim::DeviceConfig on;
        on.initialState = "ON";
        on.password = "pw1";
        sim::DeviceConfig off;
        sim::DeviceConfig busy;
        busy.behaviour = sim::Behaviour::Busy;
        const QList<quint16> ports{devices.addDevice(on), devices.addDevice(off), devices.addDevice(busy)};
        const QStringList passwords{"pw1", "", ""};
        QList<quint16> rows;
        {
            Database db(DataFolder::single(home.path()));
            TableHandle master(db, Table::Master);
            master.open();
            // Names in reverse of table order: the poll must follow the table, not the list.
            for (int i = 0; i < ports.size(); ++i) {
                master.append();
                master.setField("Name", QString("device %1").arg(char('z' - i)));
                master.setField("IPAddress", "127.0.0.1");
                master.setField("Port", QString::number(ports.at(i)));
                master.setField("Password", passwords.at(i));
                master.setField("Status", 4);
                master.post();
                rows << quint16(master.asInt("Index"));
            }
        }

        QProcess console;
        const test::ProgramScratch scratch;
        startConsole(console, home, scratch);
        QVERIFY2(console.waitForStarted(), qPrintable(console.errorString()));

        QTRY_VERIFY_WITH_TIMEOUT(devices.requests().size() >= 3, 10000);
        const QList<sim::Request> requests = devices.requests();
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(requests.at(i).port, ports.at(i));
            QCOMPARE(requests.at(i).bytes, "\x1b" + passwords.at(i).toLatin1() + "\x1bq\r");
        }

        Database db(DataFolder::single(home.path()));
        auto statusOf = [&db](quint16 index) {
            TableHandle master(db, Table::Master);
            OpenByIndex(master, index);
            return master.asInt("Status");
        };
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(rows.at(2)), 5, 5000);
        QCOMPARE(statusOf(rows.at(0)), 0);
        QCOMPARE(statusOf(rows.at(1)), 1);
        QTest::qWait(1500);
        QCOMPARE(devices.requests().size(), 3); // "Never": one poll at start-up, no more

        stopConsole(console);
    }

    // A device stuck in CYCLE beside five that answer (slowly, so that with several lanes the stuck one's
    // lane is the first free; each a little slower than the one before, so that no two lanes come free at
    // the same moment and the order they take entries in is the order the devices see): the start-up poll
    // reaches all five, and the stuck device is asked again only after each of them was asked, with one
    // lane and with several.
    void stuckCycleWaitsBehindThePoll_data() {
        QTest::addColumn<int>("lanes");
        QTest::newRow("one lane") << 1;
        QTest::newRow("four lanes") << 4;
    }
    void stuckCycleWaitsBehindThePoll() {
        QFETCH(int, lanes);
        test::TempHome home;
        sim::DeviceSimulator devices;
        sim::DeviceConfig stuck;
        stuck.behaviour = sim::Behaviour::Fixed;
        stuck.fixedReply = "CYCLE";
        sim::DeviceConfig slow;
        slow.behaviour = sim::Behaviour::Delayed;
        QList<quint16> others;
        quint16 stuckPort = 0;
        {
            Database db(DataFolder::single(home.path()));
            stuckPort = devices.addDevice(stuck);
            test::addDevice(db, "stuck", stuckPort);
            for (int i = 0; i < 5; ++i) {
                slow.delayMs = 300 + 50 * i;
                others << devices.addDevice(slow);
                test::addDevice(db, QString("d%1").arg(i), others.last());
            }
            ExchangeSettings::WriteParallel(db.folder().settingsPath(), lanes);
        }
        QProcess console;
        const test::ProgramScratch scratch;
        startConsole(console, home, scratch);
        QVERIFY2(console.waitForStarted(), qPrintable(console.errorString()));
        const auto firstAt = [&devices](quint16 port) {
            const QList<sim::Request> requests = devices.requestsFor(port);
            return requests.isEmpty() ? qint64(-1) : requests.first().atMs;
        };
        const auto everyOtherAsked = [&] {
            return std::all_of(others.begin(), others.end(),
                               [&](quint16 port) { return firstAt(port) >= 0; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(everyOtherAsked() && devices.requestsFor(stuckPort).size() >= 2, 15000);
        const qint64 again = devices.requestsFor(stuckPort).at(1).atMs;
        for (quint16 port : std::as_const(others))
            QVERIFY2(firstAt(port) <= again, qPrintable(QString("device on port %1 first asked at %2 ms, the "
                                                                "stuck one again at %3 ms")
                                                            .arg(port)
                                                            .arg(firstAt(port))
                                                            .arg(again)));
        // And it goes on being asked, once per round.
        QTRY_VERIFY_WITH_TIMEOUT(devices.requestsFor(stuckPort).size() >= 3, 10000);
        stopConsole(console);
    }
};

QTEST_MAIN(TestEndToEnd)
#include "test_endtoend.moc"
