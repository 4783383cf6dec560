#include "TestSupport.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <memory>

using namespace kivro;

// Two consoles on one data folder would fire every timer twice and undo each other's edits: the
// program itself, started twice, must leave one running.
class TestSingleInstance : public QObject {
    Q_OBJECT

    // One for every console here: a second start must find the first one's socket.
    test::ProgramScratch m_scratch;

    std::unique_ptr<QProcess> start(const QString& home) {
        auto console = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KIVRO_HOME", home);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        m_scratch.addTo(env);
        console->setProcessEnvironment(env);
        console->start(test::builtProgram("console/KivroControlCenter"), {});
        if (!console->waitForStarted())
            qWarning("%s", qPrintable(console->errorString()));
        return console;
    }
    static void stop(QProcess& console) {
        console.terminate();
        if (!console.waitForFinished(5000))
            console.kill();
    }
    static int storedStatus(const QString& home, quint16 index) {
        Database db(DataFolder::single(home));
        TableHandle master(db, Table::Master);
        OpenByIndex(master, index);
        return master.asInt("Status");
    }
    static void setStoredStatus(const QString& home, quint16 index, int status) {
        Database db(DataFolder::single(home));
        TableHandle master(db, Table::Master);
        SetStatus(master, index, quint8(status));
    }
    // A group row: the console resets its status at start, but never polls it.
    static quint16 addMarker(const QString& home) {
        Database db(DataFolder::single(home));
        return test::addGroup(db, "marker");
    }
    // The console is up once its start-up has reset the marker's status to Unknown.
    std::unique_ptr<QProcess> startAndWait(const QString& home, quint16 marker) {
        setStoredStatus(home, marker, 0);
        auto console = start(home);
        if (!waitUntilUp(home, marker))
            qWarning("the console did not start up");
        return console;
    }
    static bool waitUntilUp(const QString& home, quint16 marker) {
        for (int i = 0; i < 100 && storedStatus(home, marker) != 3; ++i)
            QTest::qWait(100);
        return storedStatus(home, marker) == 3;
    }

private slots:
    void secondStartRaisesTheFirstAndEnds() {
        test::TempHome home;
        const quint16 marker = addMarker(home.path());
        auto first = startAndWait(home.path(), marker);
        QCOMPARE(storedStatus(home.path(), marker), 3);
        setStoredStatus(home.path(), marker, 0);

        auto second = start(home.path());
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        const QString said = QString::fromLocal8Bit(second->readAllStandardError());
        QVERIFY2(said.contains("already running") && said.contains("brought to the front") &&
                     said.contains(QDir(home.path()).canonicalPath()),
                 qPrintable(said));
        // It ended before touching the store: the first console's statuses are as they were.
        QCOMPARE(storedStatus(home.path(), marker), 0);
        QCOMPARE(first->state(), QProcess::Running);
        stop(*first);
    }

    void lockOfACrashedConsoleDoesNotBlock() {
        test::TempHome home;
        const quint16 marker = addMarker(home.path());
        auto crashed = startAndWait(home.path(), marker);
        QCOMPARE(storedStatus(home.path(), marker), 3);
        ::kill(pid_t(crashed->processId()), SIGKILL);
        QVERIFY(crashed->waitForFinished(5000));
        QVERIFY(QFile::exists(home.file("KivroCC.lock")));

        auto next = startAndWait(home.path(), marker);
        QCOMPARE(storedStatus(home.path(), marker), 3);
        QCOMPARE(next->state(), QProcess::Running);
        // And it holds the folder in turn.
        auto another = start(home.path());
        QVERIFY(another->waitForFinished(10000));
        QCOMPARE(another->exitCode(), 0);
        QCOMPARE(next->state(), QProcess::Running);
        stop(*next);
    }

    void consolesOnDifferentFoldersRunSideBySide() {
        test::TempHome one, two;
        const quint16 markerOne = addMarker(one.path());
        const quint16 markerTwo = addMarker(two.path());
        auto first = startAndWait(one.path(), markerOne);
        auto second = startAndWait(two.path(), markerTwo);
        QCOMPARE(storedStatus(one.path(), markerOne), 3);
        QCOMPARE(storedStatus(two.path(), markerTwo), 3);
        QCOMPARE(first->state(), QProcess::Running);
        QCOMPARE(second->state(), QProcess::Running);
        stop(*first);
        stop(*second);
    }
};

QTEST_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
