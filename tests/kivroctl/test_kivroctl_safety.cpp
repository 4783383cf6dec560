#include "CtlSupport.h"
#include "DeviceSimulator.h"
#include "HistoryRows.h"
#include "safety/SafetyRules.h"
#include "store/Database.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSqlQuery>
#include <QTest>

using namespace kivro;

// The safety rules as kivroctl obeys them, run as the real program against simulated devices: requests
// are counted where they arrive, at the simulator.
class TestKivroctlSafety : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;
    std::unique_ptr<sim::DeviceSimulator> devices;
    QHash<QString, quint16> ports;
    QHash<QString, quint16> indexes;

    test::CtlRun ctl(const QStringList& arguments) { return test::runCtl(home->path(), arguments); }
    void device(const QString& name) {
        const quint16 port = devices->addDevice({});
        ports.insert(name, port);
        indexes.insert(name, test::addDevice(*db, name, port));
    }
    int requests(const QString& name) { return int(devices->requestsFor(ports.value(name)).size()); }
    // The requests that carried the verb's own command letter (a CYCLE reply may bring a query after it).
    int sent(const QString& name, const QString& verb) {
        static const QHash<QString, char> letters{{"on", 'n'},    {"off", 'f'},   {"reboot", 'r'},
                                                  {"pulse", 'p'}, {"cycle", 'c'}, {"query", 'q'}};
        int count = 0;
        for (const sim::Request& request : devices->requestsFor(ports.value(name)))
            count += request.bytes.size() >= 2 &&
                     request.bytes.at(request.bytes.size() - 2) == letters.value(verb);
        return count;
    }
    void setLimit(int limit) {
        QSettings settings(DataFolder::single(home->path()).settingsPath(), QSettings::IniFormat);
        settings.setValue("Safety/ConfirmAbove", limit);
    }
    // History's refused rows, oldest first, as "action source process note".
    QStringList refusals() {
        QSqlQuery query(db->connection());
        query.exec("SELECT \"Action\", \"Source\", \"Process\", \"Note\" FROM \"History\" "
                   "WHERE \"Outcome\" = 'refused' ORDER BY \"Id\"");
        QStringList rows;
        while (query.next())
            rows << QStringList{query.value(0).toString(), query.value(1).toString(),
                                query.value(2).toString(), query.value(3).toString()}
                        .join(' ');
        return rows;
    }

private slots:
    void init() {
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        devices = std::make_unique<sim::DeviceSimulator>();
        ports.clear();
        indexes.clear();
    }
    void cleanup() {
        devices.reset();
        db.reset();
        home.reset();
    }

    // The mark is set by add --protected and protect, taken off by unprotect, and shown by list --json.
    void markSetAndShown() {
        const QStringList add{"--address", "127.0.0.1", "--port", "9", "--password-stdin"};
        QCOMPARE(
            test::runCtl(home->path(), QStringList{"add", "router", "--protected"} + add, "pw\n").exitCode,
            0);
        QCOMPARE(test::runCtl(home->path(),
                              {"add", "lamp", "--address", "127.0.0.2", "--port", "9", "--password-stdin"},
                              "pw\n")
                     .exitCode,
                 0);
        auto marks = [this] {
            QHash<QString, bool> result;
            const QJsonArray rows = QJsonDocument::fromJson(ctl({"list", "--json"}).out.toUtf8()).array();
            for (const QJsonValue& row : rows)
                result.insert(row["name"].toString(), row["protected"].toBool(false));
            return result;
        };
        QCOMPARE(marks(), (QHash<QString, bool>{{"router", true}, {"lamp", false}}));
        QCOMPARE(ctl({"protect", "lamp"}).exitCode, 0);
        QCOMPARE(ctl({"unprotect", "router"}).exitCode, 0);
        QCOMPARE(marks(), (QHash<QString, bool>{{"router", false}, {"lamp", true}}));
        QCOMPARE(ctl({"protect", "nothing"}).exitCode, 2);
    }

    // Through a group or --all, a protected device is left out of every command that switches it off
    // and named in a summary line; ON and QUERY reach it.
    void leftOutOfMany_data() {
        QTest::addColumn<QString>("verb");
        QTest::addColumn<bool>("all");
        QTest::addColumn<bool>("heldBack");
        for (const char* verb : {"off", "reboot", "pulse", "cycle", "on", "query"}) {
            const bool held = QByteArray(verb) != "on" && QByteArray(verb) != "query";
            QTest::addRow("%s group", verb) << verb << false << held;
            QTest::addRow("%s --all", verb) << verb << true << held;
        }
    }
    void leftOutOfMany() {
        QFETCH(QString, verb);
        QFETCH(bool, all);
        QFETCH(bool, heldBack);
        device("lamp");
        device("router");
        device("fan");
        test::addGroup(*db, "Room", {indexes["lamp"], indexes["router"], indexes["fan"]});
        QVERIFY(ctl({"protect", "router"}).exitCode == 0);
        const test::CtlRun run = ctl(all ? QStringList{verb, "--all"} : QStringList{verb, "Room"});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(sent("lamp", verb), 1);
        QCOMPARE(sent("fan", verb), 1);
        if (heldBack) {
            QCOMPARE(requests("router"), 0);
            QVERIFY2(run.out.contains("left out, protected: router\n"), qPrintable(run.out));
            QVERIFY2(run.out.contains("2 devices, 2 answered, 0 failed"), qPrintable(run.out));
            QCOMPARE(refusals(), QStringList{verb + " cli kivroctl " + safety::ReasonProtectedLeftOut});
        } else {
            QCOMPARE(sent("router", verb), 1);
            QVERIFY(!run.out.contains("left out"));
            QCOMPARE(refusals(), QStringList());
        }
    }

    // Named on its own, a protected device needs --force: without it nothing at all is sent.
    void aloneNeedsForce() {
        device("router");
        device("lamp");
        QVERIFY(ctl({"protect", "router"}).exitCode == 0);
        const test::CtlRun refused = ctl({"off", "lamp", "router"});
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains("router is protected"), qPrintable(refused.err));
        QCOMPARE(requests("router") + requests("lamp"), 0);
        QCOMPARE(refusals(), QStringList{"off cli kivroctl " + safety::ReasonProtectedNotForced});

        const test::CtlRun forced = ctl({"off", "lamp", "router", "--force"});
        QCOMPARE(forced.exitCode, 0);
        QCOMPARE(requests("router"), 1);
        QCOMPARE(requests("lamp"), 1);
        // ON needs nothing.
        QCOMPARE(ctl({"on", "router"}).exitCode, 0);
        QCOMPARE(requests("router"), 2);
    }

    // More devices than ConfirmAbove need --yes; each one held back is recorded. ON is never held back.
    void limitNeedsYes() {
        for (const char* name : {"a", "b", "c"})
            device(name);
        setLimit(2);
        const test::CtlRun refused = ctl({"off", "--all"});
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains("3 devices to off (a, b, c) is more than ConfirmAbove=2"),
                 qPrintable(refused.err));
        QCOMPARE(requests("a") + requests("b") + requests("c"), 0);
        QCOMPARE(refusals().size(), 3);

        QCOMPARE(ctl({"off", "a", "b"}).exitCode, 0); // two is not more than two
        QCOMPARE(ctl({"on", "--all"}).exitCode, 0);
        QCOMPARE(ctl({"pulse", "--all", "--yes"}).exitCode, 0);
        QCOMPARE(requests("a") + requests("b") + requests("c"), 2 + 3 + 3);
    }
};

QTEST_GUILESS_MAIN(TestKivroctlSafety)
#include "test_kivroctl_safety.moc"
