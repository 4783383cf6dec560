// Figures for the main list: a full rebuild plus painting the visible rows, with 6,000 and 60,000
// devices (and 100 groups), and the start-up status reset over every row.
#include "Console.h"
#include "KivroList.h"
#include "Main.h"
#include "platform/Dialogs.h"
#include "platform/Shell.h"
#include "store/Database.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>

using namespace kivro;

namespace {

void fill(Database& db, int devices, int groups) {
    Database::Transaction transaction(db);
    QSqlQuery insert(db.connection());
    insert.prepare(
        QStringLiteral("INSERT INTO \"Master\" (\"Index\", \"Name\", \"IPAddress\", \"Port\", \"Group\", "
                       "\"Status\", \"Timer\", \"Checked\") VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    QSqlQuery member(db.connection());
    member.prepare(QStringLiteral("INSERT INTO \"Group\" (\"GroupIndex\", \"Index\") VALUES (?, ?)"));
    for (int i = 1; i <= devices + groups; ++i) {
        const bool group = i <= groups;
        insert.addBindValue(i);
        // Scrambled names, so the sort has real work to do.
        insert.addBindValue(
            group ? QStringLiteral("Group %1").arg((i * 7919) % 1000)
                  : QStringLiteral("%1 rack %2").arg(QChar(u'a' + (i * 31) % 26)).arg((i * 104729) % 100000));
        insert.addBindValue(group ? QVariant() : QVariant(QStringLiteral("127.0.0.1")));
        insert.addBindValue(group ? QVariant() : QVariant(QStringLiteral("80")));
        insert.addBindValue(group ? 1 : 0);
        insert.addBindValue(i % 6);
        insert.addBindValue(i % 5 == 0 ? 1 : 0);
        insert.addBindValue(i % 3 == 0 ? 1 : 0);
        insert.exec();
        if (!group) {
            member.addBindValue(1 + i % groups);
            member.addBindValue(i);
            member.exec();
        }
    }
    transaction.commit();
}

struct Figures {
    double rebuildMs;
    double resetMs;
};

Figures measure(int devices) {
    QTemporaryDir home;
    const DataFolder folder = DataFolder::single(home.path());
    Database db(folder);
    fill(db, devices, 100);
    Dialogs dialogs;
    Shell shell;
    Context ctx{db, dialogs, shell, systemClock(), folder};
    QElapsedTimer clock;
    clock.start();
    Console console(ctx); // the windows, the status reset and a first build
    const double createMs = double(clock.nsecsElapsed()) / 1e6;
    TKivroCCMain& window = console.main();
    window.resize(520, 420);
    window.show();

    constexpr int Rounds = 3;
    double best = 1e18;
    double clearMs = 0, makeMs = 0, paintMs = 0;
    for (int round = 0; round < Rounds; ++round) {
        clock.restart();
        window.ClearList();
        const double cleared = double(clock.nsecsElapsed()) / 1e6;
        window.MakeList();
        const double made = double(clock.nsecsElapsed()) / 1e6;
        window.KivroList->viewport()->grab(); // paints the visible rows, each read from the table
        const double total = double(clock.nsecsElapsed()) / 1e6;
        if (total < best) {
            best = total;
            clearMs = cleared;
            makeMs = made - cleared;
            paintMs = total - made;
        }
    }
    std::printf("%6d devices: clear %.1f ms, build %.1f ms, paint %.1f ms\n", devices, clearMs, makeMs,
                paintMs);
    TableHandle master(db, Table::Master);
    clock.restart();
    master.writeAll(QStringLiteral("Status"), 3);
    const double resetMs = double(clock.nsecsElapsed()) / 1e6;
    std::printf("%6d devices: rebuild + paint %.1f ms (best of %d); start-up (reset, build) %.1f ms; "
                "status reset %.1f ms\n",
                devices, best, Rounds, createMs, resetMs);
    return {best, resetMs};
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const Figures small = measure(6000);
    const Figures large = measure(60000);
    std::printf("ratio 60,000 / 6,000: %.2f (linear is 10; target <= 12); 60,000 rebuild %s one second\n",
                large.rebuildMs / small.rebuildMs, large.rebuildMs < 1000 ? "under" : "OVER");
    return 0;
}
