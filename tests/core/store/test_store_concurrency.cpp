#include "TestSupport.h"
#include "platform/Errors.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSet>
#include <QSqlQuery>
#include <QTest>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <memory>

using namespace kivro;

namespace {

// Child mode: appends rows to the database in FOLDER, COUNT devices and COUNT timers, and prints the
// failures; a second program doing the same at the same moment must never make one fail.
int appendRows(const QString& folder, int count) {
    int failures = 0;
    try {
        Database db(DataFolder::single(folder));
        TableHandle master(db, Table::Master);
        TableHandle timers(db, Table::Timer);
        master.open();
        timers.open();
        for (int i = 0; i < count; ++i) {
            try {
                master.append();
                master.setField("Name", QString::number(i));
                master.post();
                timers.append();
                timers.setField("Index", master.asInt("Index"));
                timers.post();
            } catch (const KivroError& error) {
                if (failures++ == 0)
                    std::fprintf(stderr, "%s\n", qPrintable(error.message()));
                master.cancel();
                timers.cancel();
            }
        }
    } catch (const KivroError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.message()));
        return 2;
    }
    std::printf("%d\n", failures);
    return failures == 0 ? 0 : 1;
}

int rowCount(Database& db, const QString& sql) {
    QSqlQuery query(db.connection());
    query.exec(sql);
    return query.next() ? query.value(0).toInt() : -1;
}

} // namespace

class TestStoreConcurrency : public QObject {
    Q_OBJECT

private slots:
    void twoProgramsAppendingAtOnceNeverTakeTheSameKey() {
        test::TempHome home;
        { Database create(DataFolder::single(home.path())); }
        const int perProgram = 1500;
        QList<std::shared_ptr<QProcess>> programs;
        for (int i = 0; i < 2; ++i) {
            auto program = std::make_shared<QProcess>();
            program->start(QCoreApplication::applicationFilePath(),
                           {"--append", home.path(), QString::number(perProgram)});
            programs.append(program);
        }
        for (const auto& program : programs) {
            QVERIFY(program->waitForFinished(120000));
            QVERIFY2(program->exitCode() == 0, program->readAllStandardError().constData());
        }
        Database db(DataFolder::single(home.path()));
        QCOMPARE(rowCount(db, "SELECT count(*) FROM \"Master\""), 2 * perProgram);
        QCOMPARE(rowCount(db, "SELECT count(*) FROM \"Timer\""), 2 * perProgram);
        QCOMPARE(rowCount(db, "SELECT max(\"Index\") FROM \"Master\""), 2 * perProgram);
    }

    // Several first starts at the same moment: each must read the one key whole, never half of it.
    void firstStartsAtOnceAllUseOneWholeKey() {
        const int rounds = 100;
        const int starts = 8;
        int damaged = 0;
        for (int round = 0; round < rounds; ++round) {
            test::TempHome home;
            std::atomic<int> ready{0};
            QList<QByteArray> sealed(starts);
            QList<QString> errors(starts);
            QList<QThread*> threads;
            for (int i = 0; i < starts; ++i) {
                threads << QThread::create([&, i] {
                    ++ready;
                    while (ready.load() < starts) {
                    }
                    try {
                        Database db(DataFolder::single(home.path()));
                        sealed[i] = db.vault().seal("secret");
                    } catch (const KivroError& error) {
                        errors[i] = error.message();
                    }
                });
                threads.last()->start();
            }
            for (QThread* thread : threads) {
                thread->wait();
                delete thread;
            }
            const PasswordVault vault(DataFolder::single(home.path()).keyPath());
            for (int i = 0; i < starts; ++i) {
                if (!errors.at(i).isEmpty() || vault.open(sealed.at(i)) != "secret") {
                    ++damaged;
                    qWarning("round %d, start %d: %s", round, i, qPrintable(errors.at(i)));
                }
            }
        }
        QCOMPARE(damaged, 0);
    }
};

int main(int argc, char** argv) {
    if (argc == 4 && qstrcmp(argv[1], "--append") == 0) {
        QCoreApplication app(argc, argv);
        return appendRows(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    }
    QCoreApplication app(argc, argv);
    TestStoreConcurrency test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_store_concurrency.moc"
