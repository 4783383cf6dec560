#include "Console.h"
#include "SingleInstance.h"
#include "TestSupport.h"
#include "command/ExchangeSettings.h"
#include "scheduler/Timer.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kivro;

namespace {

// Ends the test with a failure, instead of hanging it, when the GUI thread does not come back from a
// step in time.
class Watchdog {
public:
    Watchdog(const QString& step, int seconds)
        : m_step(step.toLocal8Bit()), m_thread([this, seconds] {
              std::unique_lock lock(m_mutex);
              if (m_done.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_finished; }))
                  return;
              std::fprintf(stderr, "FAIL!  : %s: the GUI thread did not come back within %d s\n",
                           m_step.constData(), seconds);
              std::fflush(stderr);
              std::_Exit(1);
          }) {}
    ~Watchdog() {
        {
            const std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_one();
        m_thread.join();
    }

private:
    const QByteArray m_step;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

// Run as `test_single_instance --hold PATH`: holds a lock file there, as a console of an earlier release
// holds its lock, says "held" and waits to be killed.
int holdLock(const QString& path) {
    QLockFile lock(path);
    if (!lock.tryLock(0))
        return 2;
    std::printf("held\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

} // namespace

// Two consoles on one data folder would fire every timer twice and undo each other's edits: the
// program itself, started twice, must leave one running.
class TestSingleInstance : public QObject {
    Q_OBJECT

    // One for every console here: a second start must find the first one's socket.
    test::ProgramScratch m_scratch;
    // The login's runtime folder of the consoles started here: the test's own, so that nothing is left
    // in the user's. Empty: none.
    QString runtime;

    std::unique_ptr<QProcess> start(const QString& home) {
        auto console = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KIVRO_HOME", home);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        m_scratch.addTo(env);
        if (runtime.isEmpty())
            env.remove("XDG_RUNTIME_DIR");
        else
            env.insert("XDG_RUNTIME_DIR", runtime);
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

    // The sockets in a folder.
    static QStringList socketsIn(const QString& folder) {
        QStringList sockets;
        const QDir dir(folder);
        for (const QString& name :
             dir.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
            struct stat info = {};
            if (::lstat(QFile::encodeName(dir.filePath(name)).constData(), &info) == 0 &&
                S_ISSOCK(info.st_mode))
                sockets << dir.filePath(name);
        }
        return sockets;
    }
    static bool onlyUserMayCreateIn(const QString& folder) {
        struct stat info = {};
        return ::lstat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
               info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    // A process of its own holding the lock file `path`, as a console of an earlier release does.
    static std::unique_ptr<QProcess> holdLockFile(const QString& path) {
        auto holder = std::make_unique<QProcess>();
        holder->start(QCoreApplication::applicationFilePath(), {"--hold", path});
        if (!holder->waitForReadyRead(10000) || holder->readAll() != "held\n")
            qWarning("the lock file %s could not be held", qPrintable(path));
        return holder;
    }

private slots:
    void init() { runtime.clear(); }

    // The console as the program assembles it under KIVRO_HOME, holding its single-instance lock: each
    // setting it writes is written, and the console goes on (its clock ticks).
    void settingIsWrittenByAConsoleHoldingTheFolder_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("value");
        QTest::newRow("Poll > Every Hour") << "poll"
                                           << "Poll/Mode" << 5;
        QTest::newRow("Parallel Exchanges…") << "parallel"
                                             << "Exchanges/Parallel" << 3;
        QTest::newRow("Confirm Mass Switching…") << "mass"
                                                 << "Safety/ConfirmAbove" << 7;
    }
    void settingIsWrittenByAConsoleHoldingTheFolder() {
        QFETCH(QString, setting);
        QFETCH(QString, key);
        QFETCH(int, value);
        test::TempHome home;
        const QByteArray homeBefore = qgetenv("KIVRO_HOME");
        qputenv("KIVRO_HOME", QFile::encodeName(home.path()));
        const auto restoreHome = qScopeGuard([&] { qputenv("KIVRO_HOME", homeBefore); });
        const DataFolder folder = DataFolder::fromEnvironment();
        QCOMPARE(QFileInfo(folder.settingsPath()).absolutePath(),
                 QFileInfo(folder.databasePath()).absolutePath());

        SingleInstance instance(folder);
        QVERIFY(instance.claim());
        Database db(folder);
        test::RecordingDialogs dialogs;
        test::RecordingShell shell;
        Context ctx{db, dialogs, shell, systemClock(), folder};
        Console console(ctx);
        TKivroCCMain& main = console.main();
        instance.setWindow(&main);
        QObject guard;
        {
            const Watchdog watchdog(setting, 30);
            if (setting == "poll") {
                QCOMPARE(main.PollItems.at(value - 2)->text(), QString("Every Hour"));
                main.PollClick(main.PollItems.at(value - 2));
            } else if (setting == "parallel") {
                QTimer::singleShot(0, &guard, [value] {
                    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                    QVERIFY(dialog);
                    dialog->findChild<QSpinBox*>("ParallelEdit")->setValue(value);
                    dialog->accept();
                });
                main.Parallel1->trigger();
            } else {
                dialogs.nextText = QString::number(value);
                main.ConfirmAbove1->trigger();
            }
        }
        QSignalSpy ticks(&console.windows().timerFrm.runner(), &TimerRunner::ticked);
        QVERIFY(ticks.wait(5000));
        QVERIFY2(dialogs.shown.isEmpty(), qPrintable(dialogs.lastText()));
        QCOMPARE(QSettings(folder.settingsPath(), QSettings::IniFormat).value(key).toInt(), value);
    }

    // After an upgrade the console of the earlier release may still run, holding the lock file by its
    // old name: a start finds it and says so. Once it has gone (killed, its file left), a start runs.
    void consoleOfAnEarlierReleaseIsFound() {
        test::TempHome home;
        const quint16 marker = addMarker(home.path());
        setStoredStatus(home.path(), marker, 0);
        auto older = holdLockFile(QDir(home.path()).canonicalPath() + "/KivroCC.lock");
        QCOMPARE(older->state(), QProcess::Running);

        auto second = start(home.path());
        QVERIFY(second->waitForFinished(20000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 1);
        const QString said = QString::fromLocal8Bit(second->readAllStandardError());
        QVERIFY2(said.contains("already running") && said.contains("did not answer") &&
                     said.contains(QDir(home.path()).canonicalPath()),
                 qPrintable(said));
        QCOMPARE(storedStatus(home.path(), marker), 0);

        older->kill();
        QVERIFY(older->waitForFinished(5000));
        QVERIFY(QFile::exists(home.file("KivroCC.lock")));
        auto next = startAndWait(home.path(), marker);
        QCOMPARE(storedStatus(home.path(), marker), 3);
        QCOMPARE(next->state(), QProcess::Running);
        stop(*next);
    }

    // Another user who could make the socket's name first would take the single-instance check over:
    // the socket lives where only the user can make files, and it goes when the console is stopped.
    void socketIsTheUsersAloneAndGoesWithTheConsole_data() {
        QTest::addColumn<bool>("withRuntimeFolder");
        QTest::newRow("runtime folder") << true;
        QTest::newRow("no runtime folder") << false;
    }
    void socketIsTheUsersAloneAndGoesWithTheConsole() {
        QFETCH(bool, withRuntimeFolder);
        test::TempHome home;
        QTemporaryDir runtimeFolder;
        QVERIFY(QFile::setPermissions(runtimeFolder.path(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        if (withRuntimeFolder)
            runtime = runtimeFolder.path();
        const quint16 marker = addMarker(home.path());
        const QStringList inTmpBefore = QDir::temp().entryList({"KivroCC-*"}, QDir::System);
        auto first = startAndWait(home.path(), marker);
        const QString folder = withRuntimeFolder ? runtimeFolder.path() : QDir(home.path()).canonicalPath();
        QTRY_COMPARE_WITH_TIMEOUT(socketsIn(folder).size(), 1, 5000);
        const QString socket = socketsIn(folder).constFirst();
        QVERIFY2(onlyUserMayCreateIn(folder), qPrintable(folder));
        QCOMPARE(QDir::temp().entryList({"KivroCC-*"}, QDir::System), inTmpBefore);

        auto second = start(home.path());
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(second->exitCode(), 0);
        QVERIFY(QString::fromLocal8Bit(second->readAllStandardError()).contains("brought to the front"));

        stop(*first);
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QVERIFY2(!QFileInfo::exists(socket), qPrintable(socket));
    }

    // Were the socket within another user's reach, that user's program would still not be answered.
    void anotherUserIsNotAnswered() {
        if (::geteuid() != 0)
            QSKIP("needs root, to be another user for a moment");
        test::TempHome home;
        const quint16 marker = addMarker(home.path());
        auto console = startAndWait(home.path(), marker);
        // Where it is now, or where it used to be (the temporary folder, named by the data folder's hash).
        const QString data = QDir(home.path()).canonicalPath();
        const QString old =
            QStringLiteral("KivroCC-") +
            QString::fromLatin1(
                QCryptographicHash::hash(data.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
        const QStringList sockets = socketsIn(data) + socketsIn(QDir::tempPath()).filter(old);
        QCOMPARE(sockets.size(), 1);
        const QString socket = sockets.constFirst();
        // Opened up as carelessly as can be (a folder others may write to already, /tmp, is left as it is).
        const QString folder = QFileInfo(socket).absolutePath();
        const QFileDevice::Permissions everyone(0x7777);
        if (onlyUserMayCreateIn(folder))
            QVERIFY(QFile::setPermissions(folder, everyone & ~(QFile::WriteGroup | QFile::WriteOther)));
        QVERIFY(QFile::setPermissions(socket, everyone));
        setStoredStatus(home.path(), marker, 0);

        const QByteArray path = QFile::encodeName(socket);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                ::_exit(4);
            // The console may close on this user before the line is out; that must not end the child.
            [[maybe_unused]] const ssize_t sent = ::send(fd, "raise\n", 6, MSG_NOSIGNAL);
            timeval wait{3, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char reply[16] = {};
            const ssize_t got = ::read(fd, reply, sizeof reply - 1);
            ::_exit(got > 0 && std::strncmp(reply, "raised", 6) == 0 ? 1 : 0);
        }
        int status = 0;
        QVERIFY(child > 0);
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(console->state(), QProcess::Running);
        stop(*console);
    }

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
        QVERIFY(QFile::exists(home.file("KivroCC.console.lock")));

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

int main(int argc, char** argv) {
    if (argc == 3 && qstrcmp(argv[1], "--hold") == 0) {
        QCoreApplication app(argc, argv);
        return holdLock(QString::fromLocal8Bit(argv[2]));
    }
    QApplication app(argc, argv);
    TestSingleInstance test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_single_instance.moc"
