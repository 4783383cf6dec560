#include "DeviceSimulator.h"
#include "TestSupport.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QProcess>
#include <QTest>

using namespace kivro;

// The real program, started as a user would, against simulated devices.
class TestEndToEnd : public QObject {
    Q_OBJECT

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
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KIVRO_HOME", home.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        const test::ProgramScratch scratch;
        scratch.addTo(env);
        console.setProcessEnvironment(env);
        console.start(test::builtProgram("console/KivroControlCenter"), {});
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

        console.terminate();
        if (!console.waitForFinished(5000))
            console.kill();
    }
};

QTEST_MAIN(TestEndToEnd)
#include "test_endtoend.moc"
