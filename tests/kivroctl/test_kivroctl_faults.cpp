#include "CtlSupport.h"
#include "DeviceSimulator.h"
#include "FaultSupport.h"
#include "HistoryRows.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/HistoryQuery.h"
#include "store/TableHandle.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>
#include <sys/stat.h>

using namespace kivro;

// The store's faults through the real kivroctl: a disk that fills up, a file system mounted read-only, a
// folder the user may not write or not even read, another program holding the write lock, a History
// that refuses its row. Each is named for what it is, keeps the data, and never passes for success.
class TestKivroctlFaults : public QObject {
    Q_OBJECT

    enum class Fault { DiskFull, ReadOnly, NoWrite, NoAccess };

    static bool root() { return ::geteuid() == 0; }

    // Names, sizes and times of the folder's files: what a program that wrote nothing leaves unchanged.
    static QStringList snapshot(const QString& folder) {
        QStringList files;
        QDirIterator it(folder, QDir::Files | QDir::Hidden);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            files << QStringLiteral("%1 %2 %3")
                         .arg(info.fileName())
                         .arg(info.size())
                         .arg(info.lastModified().toMSecsSinceEpoch());
        }
        files.sort();
        return files;
    }

    static void setMode(const QString& folder, QFile::Permissions folderMode, QFile::Permissions fileMode) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden);
        while (it.hasNext())
            QFile::setPermissions(it.next(), fileMode);
        QFile::setPermissions(folder, folderMode);
    }

private slots:
    void faultIsNamedAndTheDataKept_data() {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("named");
        QTest::addColumn<bool>("readable");
        QTest::newRow("disk full") << Fault::DiskFull << "the disk is full" << true;
        QTest::newRow("read-only file system")
            << Fault::ReadOnly << "it is on a read-only file system" << true;
        QTest::newRow("folder the user may not write")
            << Fault::NoWrite << "may not change it or its folder" << true;
        QTest::newRow("folder of another user")
            << Fault::NoAccess << "may not read it or its folder" << false;
    }
    void faultIsNamedAndTheDataKept() {
        QFETCH(Fault, fault);
        QFETCH(QString, named);
        QFETCH(bool, readable);

        const bool needsDisk = fault == Fault::DiskFull || fault == Fault::ReadOnly;
        test::SmallDisk disk;
        if (needsDisk && !disk.available())
            QSKIP(qPrintable(disk.reason()));
        QTemporaryDir scratch;
        QFile::setPermissions(scratch.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                  QFile::ExeGroup | QFile::ExeOther);
        const QString home = (needsDisk ? disk.path() : scratch.path()) + QStringLiteral("/fleet");
        const QString database = home + QStringLiteral("/KivroCC.sqlite");

        QCOMPARE(test::runCtl(home,
                              {"add", "rack1", "--address", "10.0.0.1", "--port", "80", "--password-stdin"},
                              "pw\n")
                     .exitCode,
                 0);
        {
            Database db(DataFolder::single(home));
            HistoryRow row;
            row.time = QDateTime::currentMSecsSinceEpoch();
            row.index = 1;
            row.name = "rack1";
            row.action = "query";
            row.source = "cli";
            row.process = "kivroctl";
            row.outcome = "answered";
            row.reply = "ON";
            test::addHistory(db, row);
        }

        // Root is not stopped by permission bits: the programs run as another user then.
        const uid_t as = !needsDisk && root() ? test::OtherUser : 0;
        const QFile::Permissions ownerAll = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        switch (fault) {
        case Fault::DiskFull:
            disk.fill();
            break;
        case Fault::ReadOnly:
            QVERIFY(disk.setReadOnly(true));
            break;
        case Fault::NoWrite:
            setMode(home,
                    as ? ownerAll | QFile::ReadOther | QFile::ExeOther : QFile::ReadOwner | QFile::ExeOwner,
                    as ? QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther : QFile::ReadOwner);
            break;
        case Fault::NoAccess:
            setMode(home, as ? ownerAll : QFile::Permissions(), QFile::ReadOwner | QFile::WriteOwner);
            break;
        }
        const QStringList before = snapshot(home);

        const test::CtlRun add =
            test::runCtl(home, {"add", "rack2", "--address", "10.0.0.2", "--port", "80", "--password-stdin"},
                         "pw\n", 30000, as);
        QCOMPARE(add.exitCode, 1);
        QVERIFY2(add.err.contains(database) && add.err.contains(named), qPrintable(add.err));
        // The data is intact: nothing advises throwing it away.
        QVERIFY2(!add.err.contains("move it away") && !add.err.contains("backup"), qPrintable(add.err));

        for (const QStringList& verb : {QStringList{"list"}, QStringList{"history"}, QStringList{"export"}}) {
            const test::CtlRun read = test::runCtl(home, verb, {}, 30000, as);
            if (readable) {
                QVERIFY2(read.exitCode == 0, qPrintable(verb.first() + ": " + read.err));
                QVERIFY2(read.out.contains("rack1"), qPrintable(read.out));
            } else {
                QCOMPARE(read.exitCode, 1);
                QVERIFY2(read.err.contains(database) && read.err.contains(named), qPrintable(read.err));
            }
        }
        // A full disk may take the engine's shared index beside the file; otherwise not a byte changed.
        if (fault != Fault::DiskFull && !(fault == Fault::NoAccess && as == 0))
            QCOMPARE(snapshot(home), before);

        switch (fault) {
        case Fault::DiskFull:
            disk.makeRoom();
            break;
        case Fault::ReadOnly:
            QVERIFY(disk.setReadOnly(false));
            break;
        case Fault::NoWrite:
        case Fault::NoAccess:
            setMode(home, ownerAll, QFile::ReadOwner | QFile::WriteOwner);
            break;
        }
        const test::CtlRun list = test::runCtl(home, {"list"});
        QCOMPARE(list.out, "rack1\t10.0.0.1:80\tUNKNOWN\n");
        QCOMPARE(test::runCtl(home,
                              {"add", "rack2", "--address", "10.0.0.2", "--port", "80", "--password-stdin"},
                              "pw\n")
                     .exitCode,
                 0);
    }

    // A write that finds another program writing waits for it, as long as the longest write the programs
    // make takes: the exchange's status and History row are stored once the other is done.
    void writeWaitsForAnotherWriter() {
        test::TempHome home;
        Database db(DataFolder::single(home.path()));
        sim::DeviceSimulator devices;
        sim::DeviceConfig on;
        on.initialState = "ON";
        const quint16 device = test::addDevice(db, "rack1", devices.addDevice(on));

        // Longer than any wait a write used to have (5 s), shorter than what an import may take.
        constexpr int HeldMs = 7000;
        QSqlQuery hold(db.connection());
        for (const QString& sql : test::holdWritesSql())
            QVERIFY(hold.exec(sql));
        QTimer::singleShot(HeldMs, Qt::PreciseTimer, this,
                           [&db] { QSqlQuery(db.connection()).exec("COMMIT"); });
        QElapsedTimer clock;
        clock.start();
        const test::CtlRun run = test::runCtl(home.path(), {"query", "rack1"});
        QVERIFY2(clock.elapsed() >= HeldMs, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(run.out, "rack1 ON\n1 device, 1 answered, 0 failed\n");
        QCOMPARE(test::historyRows(db), QStringList{"query cli kivroctl answered 0 ON"});
        TableHandle master(db, Table::Master);
        OpenByIndex(master, device);
        QCOMPARE(master.asInt("Status"), int(StatusOn));
    }

    // A write that fails all the same is never reported as success: kivroctl says which write failed and
    // exits 1; the status and the History row are stored together or not at all.
    void failedWriteIsReported() {
        test::TempHome home;
        Database db(DataFolder::single(home.path()));
        sim::DeviceSimulator devices;
        sim::DeviceConfig on;
        on.initialState = "ON";
        const quint16 device = test::addDevice(db, "rack1", devices.addDevice(on));
        QSqlQuery refuse(db.connection());
        for (const QString& sql : test::refuseInsertsSql("History", "no room for History"))
            QVERIFY2(refuse.exec(sql), qPrintable(refuse.lastError().text()));

        const test::CtlRun run = test::runCtl(home.path(), {"query", "rack1", "--json"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.startsWith("kivroctl: The status of rack1 and its History row (answered) were not "
                                    "stored: ") &&
                     run.err.contains("no room for History") &&
                     run.err.endsWith("\nkivroctl: 1 History row is lost: the database cannot be written\n"),
                 qPrintable(run.err));
        const QJsonObject result = QJsonDocument::fromJson(run.out.toUtf8()).array().at(0).toObject();
        QCOMPARE(result.value("ok").toBool(), false);
        QCOMPARE(result.value("detail").toString(), "its status and History row could not be stored");
        TableHandle master(db, Table::Master);
        OpenByIndex(master, device);
        QCOMPARE(master.asInt("Status"), int(StatusUnknown));
        QCOMPARE(test::historyRows(db), QStringList{});
    }

    // Under umask 000 the folders made for a new data folder are still the user's alone: one that others
    // may write lets them replace the database or the key file.
    void madeFoldersArePrivateUnderAnyUmask() {
        test::TempHome base;
        const QString home = base.path() + "/a/b/fleet";
        const mode_t was = ::umask(0);
        const test::CtlRun run = test::runCtl(home, {"store", "init"});
        ::umask(was);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        for (const QString& dir : QStringList{base.path() + "/a", base.path() + "/a/b", home}) {
            struct stat info {};
            QVERIFY2(::stat(QFile::encodeName(dir).constData(), &info) == 0, qPrintable(dir));
            QCOMPARE(QString::number(info.st_mode & 07777, 8), QStringLiteral("700"));
        }
    }
};

QTEST_GUILESS_MAIN(TestKivroctlFaults)
#include "test_kivroctl_faults.moc"
