// Figures for the history window over a year of records: 1,000,000 rows over 60,000 devices. Opening the
// window until its first page is painted, each kind of filter, the export rate, and how the window and the
// event loop behave while another connection writes rows the way the channel does.
#include "Console.h"
#include "HistoryModel.h"
#include "HistoryWindow.h"
#include "platform/Dialogs.h"
#include "platform/Shell.h"
#include "store/Database.h"
#include "store/HistoryQuery.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

using namespace kivro;

namespace {

constexpr int Devices = 60000;
constexpr int Groups = 100;
constexpr int Rows = 1000000;
constexpr qint64 YearMs = 365LL * 24 * 3600 * 1000;
constexpr int Rounds = 5;

// Answers the export's file question without a dialog.
class BenchDialogs : public Dialogs {
public:
    QString saveFileName(QWidget*, const QString&, const QString&, const QString&) override { return path; }
    QString path;
};

QString loadLine() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// A weighted pick: the table's words with how often a real fleet writes them.
template <size_t N>
const char* pick(QRandomGenerator& random, const std::pair<const char*, int> (&weights)[N]) {
    int total = 0;
    for (const auto& [word, weight] : weights)
        total += weight;
    int at = int(random.bounded(total));
    for (const auto& [word, weight] : weights) {
        if (at < weight)
            return word;
        at -= weight;
    }
    return weights[0].first;
}

const std::pair<const char*, int> SourceWeights[] = {{"poll", 800}, {"timer", 80},   {"button", 60},
                                                     {"menu", 30},  {"requery", 20}, {"cli", 10}};
const std::pair<const char*, int> OutcomeWeights[] = {
    {"answered", 900}, {"no-reply", 50}, {"no-connection", 40}, {"dropped", 10}};
const char* const Actions[] = {"on", "off", "reboot", "pulse", "cycle", "query"};

void fillDevices(Database& db) {
    Database::Transaction transaction(db);
    QSqlQuery device =
        db.prepare(QStringLiteral("INSERT INTO \"Master\" (\"Index\", \"Name\", \"IPAddress\", \"Port\", "
                                  "\"Group\") VALUES (?, ?, ?, ?, ?)"));
    QSqlQuery member =
        db.prepare(QStringLiteral("INSERT INTO \"Group\" (\"GroupIndex\", \"Index\") VALUES (?, ?)"));
    for (int i = 1; i <= Groups + Devices; ++i) {
        const bool group = i <= Groups;
        device.addBindValue(i);
        device.addBindValue(group ? QStringLiteral("group %1").arg(i) : QStringLiteral("rack %1").arg(i));
        device.addBindValue(
            group ? QString() : QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg(i / 256 % 256).arg(i % 256));
        device.addBindValue(group ? QString() : QStringLiteral("9100"));
        device.addBindValue(group ? 1 : 0);
        Database::exec(device);
        if (!group) {
            member.addBindValue(1 + i % Groups);
            member.addBindValue(i);
            Database::exec(member);
        }
    }
    transaction.commit();
}

// A year of exchanges, written in time order as the channel writes them.
void fillHistory(Database& db, qint64 start) {
    QRandomGenerator random(13);
    QList<qint64> times(Rows);
    for (qint64& time : times)
        time = start + qint64(random.bounded(double(YearMs)));
    std::sort(times.begin(), times.end());
    Database::Transaction transaction(db);
    QSqlQuery insert = db.prepare(QStringLiteral("INSERT INTO \"History\" (\"Time\", \"Index\", \"Name\", "
                                                 "\"IPAddress\", \"Port\", \"Action\", \"Source\", "
                                                 "\"Process\", \"User\", \"Outcome\", \"Status\", \"Reply\", "
                                                 "\"Role\", \"Host\") "
                                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (int i = 0; i < Rows; ++i) {
        const int device = Groups + 1 + int(random.bounded(Devices));
        const QString source = QString::fromLatin1(pick(random, SourceWeights));
        const QString outcome = QString::fromLatin1(pick(random, OutcomeWeights));
        const bool answered = outcome == QLatin1String("answered");
        const int status = answered ? int(random.bounded(2)) : 4;
        insert.addBindValue(times.at(i));
        insert.addBindValue(device);
        insert.addBindValue(QStringLiteral("rack %1").arg(device));
        insert.addBindValue(
            QStringLiteral("10.%1.%2.%3").arg(device / 65536).arg(device / 256 % 256).arg(device % 256));
        insert.addBindValue(QStringLiteral("9100"));
        insert.addBindValue(source == QLatin1String("poll")
                                ? QStringLiteral("query")
                                : QString::fromLatin1(Actions[random.bounded(6)]));
        insert.addBindValue(source);
        insert.addBindValue(source == QLatin1String("cli")     ? QStringLiteral("kivroctl")
                            : source == QLatin1String("timer") ? QStringLiteral("service")
                                                               : QStringLiteral("console"));
        insert.addBindValue(QStringLiteral("operator"));
        insert.addBindValue(outcome);
        insert.addBindValue(outcome == QLatin1String("dropped") ? QVariant() : QVariant(status));
        insert.addBindValue(answered ? (status == 0 ? QStringLiteral("ON") : QStringLiteral("OFF"))
                                     : QStringLiteral(""));
        // A team's fleet: one operator role, a few workstations and the service's machine.
        insert.addBindValue(QStringLiteral("kivro_operator"));
        insert.addBindValue(QStringLiteral("ops-workstation-%1").arg(device % 5));
        Database::exec(insert);
    }
    transaction.commit();
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

double msSince(const QElapsedTimer& clock) {
    return double(clock.nsecsElapsed()) / 1e6;
}

// From the menu item to the first page painted.
double openOnce(TKivroCCMain& main, HistoryWindow& window) {
    window.hide();
    QCoreApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    main.History1->trigger();
    QCoreApplication::processEvents();
    window.grab();
    const double ms = msSince(clock);
    if (window.model().rowCount() == 0)
        std::printf("  (the window showed no rows)\n");
    return ms;
}

struct FilterCase {
    const char* what;
    std::function<void(HistoryWindow&)> set;
};

void resetFilters(HistoryWindow& window) {
    const QSignalBlocker a(window.NameEdit), b(window.SinceCheck), c(window.UntilCheck), d(window.SourceBox),
        e(window.OutcomeBox);
    window.NameEdit->clear();
    window.SinceCheck->setChecked(false);
    window.UntilCheck->setChecked(false);
    window.SinceEdit->setEnabled(false);
    window.UntilEdit->setEnabled(false);
    window.SourceBox->setCurrentIndex(0);
    window.OutcomeBox->setCurrentIndex(0);
}

void measureFilters(HistoryWindow& window, const QDateTime& end) {
    const QList<FilterCase> cases = {
        {"none", [](HistoryWindow&) {}},
        {"device", [](HistoryWindow& w) { w.NameEdit->setText(QStringLiteral("rack 31337")); }},
        {"group (600 devices)", [](HistoryWindow& w) { w.NameEdit->setText(QStringLiteral("group 42")); }},
        {"since (last 7 days)",
         [end](HistoryWindow& w) {
             w.SinceEdit->setDateTime(end.addDays(-7));
             w.SinceCheck->setChecked(true);
         }},
        {"until (older than 6 months)",
         [end](HistoryWindow& w) {
             w.UntilEdit->setDateTime(end.addMonths(-6));
             w.UntilCheck->setChecked(true);
         }},
        {"range (one day, 3 months ago)",
         [end](HistoryWindow& w) {
             w.SinceEdit->setDateTime(end.addMonths(-3));
             w.UntilEdit->setDateTime(end.addMonths(-3).addDays(1));
             w.SinceCheck->setChecked(true);
             w.UntilCheck->setChecked(true);
         }},
        {"source (cli, 1%)",
         [](HistoryWindow& w) {
             w.SourceBox->setCurrentIndex(w.SourceBox->findData(QStringLiteral("cli")));
         }},
        {"outcome (dropped, 1%)",
         [](HistoryWindow& w) {
             w.OutcomeBox->setCurrentIndex(w.OutcomeBox->findData(QStringLiteral("dropped")));
         }},
        {"group + source + outcome",
         [](HistoryWindow& w) {
             w.NameEdit->setText(QStringLiteral("group 42"));
             w.SourceBox->setCurrentIndex(w.SourceBox->findData(QStringLiteral("button")));
             w.OutcomeBox->setCurrentIndex(w.OutcomeBox->findData(QStringLiteral("no-connection")));
         }},
        {"device + range",
         [end](HistoryWindow& w) {
             w.NameEdit->setText(QStringLiteral("rack 31337"));
             w.SinceEdit->setDateTime(end.addMonths(-6));
             w.UntilEdit->setDateTime(end.addMonths(-3));
             w.SinceCheck->setChecked(true);
             w.UntilCheck->setChecked(true);
         }},
        {"source + outcome (cli, dropped: 0.01%)",
         [](HistoryWindow& w) {
             w.SourceBox->setCurrentIndex(w.SourceBox->findData(QStringLiteral("cli")));
             w.OutcomeBox->setCurrentIndex(w.OutcomeBox->findData(QStringLiteral("dropped")));
         }},
    };
    std::printf("filters (first page of %d rows painted, and a scroll of 5 pages more; median of %d):\n",
                HistoryModel::PageRows, Rounds);
    for (const FilterCase& filter : cases) {
        QList<double> first, scroll;
        int rows = 0;
        for (int round = 0; round < Rounds; ++round) {
            resetFilters(window);
            {
                const QSignalBlocker a(window.NameEdit), b(window.SinceCheck), c(window.UntilCheck),
                    d(window.SourceBox), e(window.OutcomeBox);
                filter.set(window);
            }
            QElapsedTimer clock;
            clock.start();
            window.applyFilter();
            window.grab();
            first.append(msSince(clock));
            clock.restart();
            for (int page = 0; page < 5 && window.model().canFetchMore({}); ++page)
                window.model().fetchMore({});
            scroll.append(msSince(clock));
            rows = window.model().rowCount();
        }
        std::printf("  %-40s first page %8.2f ms   5 pages more %8.2f ms   (%d rows held)\n", filter.what,
                    median(first), median(scroll), rows);
    }
    resetFilters(window);
    window.applyFilter();
}

void measureExport(HistoryWindow& window, BenchDialogs& dialogs, const QString& folder) {
    dialogs.path = folder + QStringLiteral("/history.csv");
    // The event loop's longest wait during the export: what the channel and the GUI would feel.
    QElapsedTimer tick;
    tick.start();
    double longestTurn = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longestTurn = std::max(longestTurn, msSince(tick));
        tick.restart();
    });
    probe.start(0);
    QElapsedTimer clock;
    clock.start();
    window.ExportBTNClick();
    // The export ends when its button is back, as the operator sees it.
    while (!window.ExportBTN->isEnabled())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = msSince(clock) / 1000.0;
    probe.stop();
    const qint64 rows = window.Notice->text().section(QLatin1Char(' '), 0, 0).toLongLong();
    std::printf("export of every row: %lld rows in %.2f s = %.0f rows/s, %.1f MB; longest event-loop turn "
                "%.1f ms\n",
                rows, seconds, double(rows) / seconds, double(QFile(dialogs.path).size()) / 1e6, longestTurn);
}

// Another connection (the service, kivroctl) writes one row per transaction, as the channel does, as fast
// as it can with a short pause; the window stays open at the top and checks for new rows.
void measureWhileWriting(HistoryWindow& window, const QString& folder, qint64 now) {
    std::atomic<bool> stop = false;
    std::atomic<int> written = 0;
    std::thread writer([&] {
        Database db(DataFolder::single(folder));
        QSqlQuery insert = db.prepare(QStringLiteral(
            "INSERT INTO \"History\" (\"Time\", \"Index\", \"Name\", \"IPAddress\", \"Port\", \"Action\", "
            "\"Source\", \"Process\", \"User\", \"Outcome\", \"Status\", \"Reply\", \"Role\", \"Host\") "
            "VALUES (?, ?, 'rack 200', '10.0.0.200', '9100', 'query', 'poll', 'service', 'operator', "
            "'answered', 0, 'ON', 'kivro_operator', 'fleet-service')"));
        qint64 time = now;
        while (!stop) {
            Database::Transaction transaction(db);
            insert.addBindValue(++time);
            insert.addBindValue(200);
            Database::exec(insert);
            transaction.commit();
            ++written;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    QList<double> turns, checks;
    QElapsedTimer tick;
    tick.start();
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        turns.append(msSince(tick));
        tick.restart();
    });
    // Checked ten times as often as the window does by itself, so that every check finds new rows.
    QTimer checker;
    QObject::connect(&checker, &QTimer::timeout, [&] {
        QElapsedTimer clock;
        clock.start();
        window.NewerCheckTimer();
        window.grab();
        checks.append(msSince(clock));
    });
    probe.start(10);
    checker.start(HistoryWindow::NewerCheckMs / 10);
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    probe.stop();
    checker.stop();
    stop = true;
    writer.join();
    std::sort(turns.begin(), turns.end());
    std::sort(checks.begin(), checks.end());
    std::printf("while another connection wrote %d rows in 5 s (one transaction each):\n", int(written));
    std::printf("  new-row check + reload + paint: median %.2f ms, worst %.2f ms over %lld checks\n",
                checks.value(checks.size() / 2), checks.isEmpty() ? 0.0 : checks.constLast(),
                qint64(checks.size()));
    std::printf("  10 ms timer interval: median %.2f ms, p99 %.2f ms, worst %.2f ms\n",
                turns.value(turns.size() / 2), turns.value(turns.size() * 99 / 100),
                turns.isEmpty() ? 0.0 : turns.constLast());
    std::printf("  newest row shown at the top: %s\n",
                window.model().rowCount() > 0 && window.model().historyRow(0).time > now ? "yes" : "no");
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::printf("machine: %d cores, load average (1, 5, 15 min) at start %s\n",
                std::thread::hardware_concurrency(), qPrintable(loadLine()));

    QTemporaryDir home;
    const DataFolder folder = DataFolder::single(home.path());
    Database db(folder);
    QElapsedTimer clock;
    clock.start();
    fillDevices(db);
    const QDateTime end = QDateTime::currentDateTime();
    fillHistory(db, end.toMSecsSinceEpoch() - YearMs);
    std::printf("filled %d rows over %d devices (%d groups) in %.1f s; file %.0f MB\n", Rows, Devices, Groups,
                msSince(clock) / 1000.0, double(QFile(db.fileName()).size()) / 1e6);

    BenchDialogs dialogs;
    Shell shell;
    Context ctx{db, dialogs, shell, systemClock(), folder};
    Console console(ctx);
    HistoryWindow& window = console.windows().history;

    QList<double> opens;
    for (int round = 0; round < Rounds; ++round)
        opens.append(openOnce(console.main(), window));
    std::printf(
        "open \"History…\" until the first page is painted: median %.2f ms (first %.2f ms, %d rounds)\n",
        median(opens), opens.constFirst(), Rounds);

    measureFilters(window, end);
    measureExport(window, dialogs, home.path());
    measureWhileWriting(window, home.path(), end.toMSecsSinceEpoch());

    std::printf("load average (1, 5, 15 min) at end %s\n", qPrintable(loadLine()));
    return 0;
}
