// Figures for following the store: how long after another program's commit the console's list shows it
// (a status: the rows in sight repaint; a new device: the list is rebuilt), with 6,000 and 60,000 devices,
// and what the change triggers add to a pass that writes every row's status.
#include "Console.h"
#include "KivroList.h"
#include "Main.h"
#include "command/CommandProcessor.h"
#include "platform/Dialogs.h"
#include "platform/Shell.h"
#include "store/ChangeWatcher.h"
#include "store/Database.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>

using namespace kivro;

namespace {

void fill(Database& db, int devices) {
    Database::Transaction transaction(db);
    QSqlQuery insert(db.connection());
    insert.prepare(
        QStringLiteral("INSERT INTO \"Master\" (\"Index\", \"Name\", \"IPAddress\", \"Port\", \"Status\") "
                       "VALUES (?, ?, '127.0.0.1', '9', ?)"));
    for (int i = 1; i <= devices; ++i) {
        insert.addBindValue(i);
        insert.addBindValue(QStringLiteral("rack %1").arg((i * 104729) % 100000, 5, 10, QChar(u'0')));
        insert.addBindValue(i % 6);
        insert.exec();
    }
    transaction.commit();
}

void run(Database& db, const QString& sql) {
    QSqlQuery query(db.connection());
    query.exec(sql);
}

struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Milliseconds until the condition holds, the event loop running meanwhile; -1 after 5 s.
template <typename Condition> double waitFor(Condition condition) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > 5000)
            return -1;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

void report(const char* what, int devices, QList<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%6d devices: %-34s median %6.1f ms, worst %6.1f ms (of %lld)\n", devices, what,
                ms.at(ms.size() / 2), ms.last(), static_cast<long long>(ms.size()));
}

void measure(int devices) {
    QTemporaryDir home;
    const DataFolder folder = DataFolder::single(home.path());
    Database db(folder);
    fill(db, devices);
    Dialogs dialogs;
    Shell shell;
    Context ctx{db, dialogs, shell, systemClock(), folder};
    Console console(ctx);
    console.windows().cmndProc.Timer2->stop(); // nobody is polled: only the other program writes
    TKivroCCMain& window = console.main();
    window.resize(520, 420);
    window.show();
    QCoreApplication::processEvents();
    Database other(folder);
    const int visible = window.KivroList->entry(0)->Index;

    constexpr int Rounds = 12;
    PaintCounter counter;
    window.KivroList->viewport()->installEventFilter(&counter);
    QList<double> status;
    for (int round = 0; round < Rounds; ++round) {
        counter.paints = 0;
        run(other, QStringLiteral("UPDATE \"Master\" SET \"Status\" = %1 WHERE \"Index\" = %2")
                       .arg(round % 6)
                       .arg(visible));
        status << waitFor([&] { return counter.paints > 0; });
    }
    report("status to repaint", devices, status);

    QList<double> added;
    for (int round = 0; round < Rounds / 3; ++round) {
        const int before = window.KivroList->count();
        run(other,
            QStringLiteral("INSERT INTO \"Master\" (\"Name\", \"IPAddress\", \"Port\") VALUES ('new %1', "
                           "'127.0.0.1', '9')")
                .arg(round));
        added << waitFor([&] { return window.KivroList->count() > before; });
    }
    report("new device to rebuilt list", devices, added);

    // Every row's status changed in one pass, with the change triggers and without.
    const auto pass = [&](int value) {
        QElapsedTimer clock;
        clock.start();
        run(other, QStringLiteral("UPDATE \"Master\" SET \"Status\" = %1").arg(value));
        return double(clock.nsecsElapsed()) / 1e6;
    };
    const double with = std::min({pass(0), pass(1), pass(0)});
    run(other, QStringLiteral("DROP TRIGGER \"ChangesStatus\""));
    const double without = std::min({pass(1), pass(0), pass(1)});
    ChangeWatcher::install(other);
    std::printf("%6d devices: status pass over every row %.1f ms with the change triggers, %.1f ms without "
                "(%+.0f%%)\n",
                devices, with, without, 100.0 * (with - without) / without);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::printf("The console looks for other programs' changes every %d ms.\n", ChangeWatcher::LookMs);
    measure(6000);
    measure(60000);
    return 0;
}
