#include "FaultSupport.h"
#include "OpenDatabase.h"
#include "SingleInstance.h"
#include "TestSupport.h"
#include "store/Database.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <sys/stat.h>

using namespace kivro;

// The console's files in its data folder: the user's alone, and a lock file that cannot be made is
// not passed over in silence.
class TestConsoleFiles : public QObject {
    Q_OBJECT

    static QStringList filesOf(const QString& folder) {
        QStringList names;
        for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
            names << file.fileName();
        return names;
    }

private slots:
    // The real program, started under a umask that lets others read: every file it makes in the data
    // folder (the database and the engine's files beside it, the key, the locks) is 0600.
    void filesOfTheDataFolderArePrivate() {
        test::TempHome home;
        QProcess console;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KIVRO_HOME", home.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        console.setProcessEnvironment(env);
        const mode_t before = ::umask(022);
        console.start(test::builtProgram("console/KivroControlCenter"), {});
        ::umask(before);
        QVERIFY(console.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(filesOf(home.path()).contains("KivroCC.console.lock") &&
                                     filesOf(home.path()).contains("KivroCC.sqlite-shm") &&
                                     filesOf(home.path()).contains("KivroCC.runner.lock"),
                                 15000);
        for (const QFileInfo& file : QDir(home.path()).entryInfoList(QDir::Files | QDir::Hidden)) {
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(file.absoluteFilePath()).constData(), &info), 0);
            QVERIFY2((info.st_mode & 0777) == 0600,
                     qPrintable(QString("%1 is %2").arg(file.fileName()).arg(info.st_mode & 0777, 0, 8)));
        }
        console.terminate();
        if (!console.waitForFinished(5000))
            console.kill();
    }

    // A folder where no lock file can be made (read-only): the console cannot see a second console on
    // it, and says so once; where it holds its lock, it says nothing.
    void lockFileThatCannotBeMadeIsReported() {
        test::TempHome writable;
        {
            SingleInstance instance(DataFolder::single(writable.path()));
            QVERIFY(instance.claim());
            test::RecordingDialogs dialogs;
            warnWithoutLock(DataFolder::single(writable.path()), dialogs);
            QCOMPARE(dialogs.shown.size(), 0);
        }

        test::SmallDisk disk;
        QTemporaryDir plain;
        const QString folder = (disk.available() ? disk.path() : plain.path()) + "/fleet";
        QVERIFY(QDir().mkpath(folder));
        if (disk.available()) {
            QVERIFY(disk.setReadOnly(true));
        } else {
            if (::geteuid() == 0)
                QSKIP(qPrintable(disk.reason()));
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
        }
        SingleInstance instance(DataFolder::single(folder));
        QVERIFY(instance.claim());
        test::RecordingDialogs dialogs;
        warnWithoutLock(DataFolder::single(folder), dialogs);
        QCOMPARE(dialogs.shown.size(), 1);
        QCOMPARE(dialogs.shown.first().icon, Dialogs::Icon::Warning);
        QVERIFY2(dialogs.shown.first().text.contains("could not make its lock file") &&
                     dialogs.shown.first().text.contains(QDir(folder).canonicalPath()),
                 qPrintable(dialogs.shown.first().text));
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

QTEST_MAIN(TestConsoleFiles)
#include "test_console_files.moc"
