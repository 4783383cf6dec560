// Several exchanges at once across real processes (issue 20 §2–§5): kivroctl's power verbs with
// --parallel against a fleet played by the kivro-devsim program, which watches every device for a second
// connection while one is open and for a connection sooner than the pause after the last; the power-on
// spacing across processes; the service taking the lanes from the settings file; the progress line on
// a terminal only.
#include "CtlSupport.h"
#include "DeviceSimulator.h"
#include "command/ExchangeSettings.h"
#include "schedule/PollSetting.h"
#include "store/Database.h"
#include "store/TableHandle.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <pty.h>

using namespace kivro;

namespace {

// kivro-devsim --fleet as a process of its own, on ports and a loopback address chosen at random so that
// tests running side by side do not meet.
class Fleet {
public:
    Fleet(int devices, const QStringList& more, const QString& timeline) {
        for (int attempt = 0; attempt < 8 && !m_ready; ++attempt) {
            auto* random = QRandomGenerator::global();
            m_address =
                QStringLiteral("127.%1.%2.1").arg(random->bounded(1, 250)).arg(random->bounded(0, 250));
            m_basePort = quint16(random->bounded(2000, 30000));
            m_process = std::make_unique<QProcess>();
            m_process->start(test::builtProgram(QStringLiteral("tools/devsim/kivro-devsim")),
                             QStringList{"--fleet", QString::number(devices), "--listen", m_address,
                                         "--base-port", QString::number(m_basePort), "--timeline", timeline} +
                                 more);
            QDeadlineTimer deadline(10000);
            while (!deadline.hasExpired() && m_process->state() != QProcess::NotRunning && !m_ready) {
                m_process->waitForReadyRead(100);
                m_out += QString::fromLatin1(m_process->readAllStandardOutput());
                m_ready = m_out.contains(QLatin1String("\nready\n"));
            }
            if (!m_ready) {
                m_process->kill();
                m_process->waitForFinished();
            }
        }
    }
    ~Fleet() {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process->processId()), SIGTERM);
            m_process->waitForFinished(5000);
        }
    }
    bool ready() const { return m_ready; }
    QString address() const { return m_address; }
    quint16 port(int n) const { return quint16(m_basePort + n); }

    // The fleet's own count of what it saw so far: "overlaps" -> 0, ...
    QMap<QString, QString> summary() {
        ::kill(pid_t(m_process->processId()), SIGUSR1);
        QDeadlineTimer deadline(5000);
        QRegularExpressionMatch match;
        const QRegularExpression line(QStringLiteral("^summary (.*)$"), QRegularExpression::MultilineOption);
        while (!deadline.hasExpired()) {
            m_process->waitForReadyRead(50);
            m_out += QString::fromLatin1(m_process->readAllStandardOutput());
            QRegularExpressionMatchIterator it = line.globalMatch(m_out);
            while (it.hasNext())
                match = it.next();
            if (match.hasMatch()) {
                m_out.clear();
                break;
            }
        }
        QMap<QString, QString> values;
        for (const QString& pair : match.captured(1).split(' ', Qt::SkipEmptyParts))
            values.insert(pair.section('=', 0, 0), pair.section('=', 1));
        return values;
    }

private:
    std::unique_ptr<QProcess> m_process;
    QString m_address;
    quint16 m_basePort = 0;
    QString m_out;
    bool m_ready = false;
};

// One connection as the fleet saw it.
struct Seen {
    QString device;
    char letter = '-';
    qint64 acceptUs = 0;
    qint64 closeUs = 0;
};

QList<Seen> timeline(const QString& path) {
    QFile file(path);
    QList<Seen> seen;
    if (!file.open(QIODevice::ReadOnly))
        return seen;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() == 5)
            seen.append({QString::fromLatin1(words.at(0)), words.at(1).at(0), words.at(2).toLongLong(),
                         words.at(4).toLongLong()});
    }
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.acceptUs < b.acceptUs; });
    return seen;
}

} // namespace

class TestKivroctlLanes : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;

    QString timelinePath() const { return home->file(QStringLiteral("timeline.txt")); }
    QList<quint16> addFleet(const Fleet& fleet, int count, const QString& prefix = QStringLiteral("dev")) {
        QList<quint16> rows;
        for (int n = 0; n < count; ++n)
            rows << test::addDevice(*db, QStringLiteral("%1 %2").arg(prefix).arg(n), fleet.port(n), {},
                                    fleet.address());
        return rows;
    }
    QProcess* startCtl(const QStringList& arguments) {
        auto* process = new QProcess(this);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KIVRO_HOME", home->path());
        process->setProcessEnvironment(environment);
        process->start(test::builtProgram("kivroctl/kivroctl"), arguments);
        return process;
    }
    bool allEnded(const QList<QProcess*>& processes, int timeoutMs = 60000) {
        return QTest::qWaitFor(
            [&] {
                return std::all_of(processes.begin(), processes.end(),
                                   [](QProcess* p) { return p->state() == QProcess::NotRunning; });
            },
            timeoutMs);
    }

private slots:
    void init() {
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
    }
    void cleanup() {
        db.reset();
        home.reset();
    }

    // One process, four lanes: the fleet sees four connections at once and never two to one device.
    void lanesRunAtOnce() {
        Fleet fleet(8, {"--delay", "200"}, timelinePath());
        QVERIFY(fleet.ready());
        addFleet(fleet, 8);
        const test::CtlRun run = test::runCtl(home->path(), {"query", "--all", "--parallel", "4"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.endsWith("8 devices, 8 answered, 0 failed\n"), qPrintable(run.out));
        const QMap<QString, QString> seen = fleet.summary();
        QCOMPARE(seen.value("connections"), QString("8"));
        QCOMPARE(seen.value("max-open"), QString("4"));
        QCOMPARE(seen.value("overlaps"), QString("0"));
    }

    // Two kivroctl with four lanes each on the same 24 devices: both run their lanes, yet a device never
    // has two connections at once, and no device is talked to sooner than 100 ms after its last exchange.
    void twoProcessesShareDevicesSafely() {
        Fleet fleet(24, {"--delay", "100"}, timelinePath());
        QVERIFY(fleet.ready());
        addFleet(fleet, 24);
        const QList<QProcess*> clients{startCtl({"query", "--all", "--parallel", "4"}),
                                       startCtl({"query", "--all", "--parallel", "4"})};
        QVERIFY(allEnded(clients));
        for (QProcess* client : clients)
            QCOMPARE(client->exitCode(), 0);
        const QMap<QString, QString> seen = fleet.summary();
        QCOMPARE(seen.value("connections"), QString("48"));
        QCOMPARE(seen.value("overlaps"), QString("0"));
        QCOMPARE(seen.value("short-pauses"), QString("0"));
        QVERIFY2(seen.value("max-open").toInt() > 4, qPrintable(seen.value("max-open")));
        QVERIFY2(seen.value("max-open").toInt() <= 8, qPrintable(seen.value("max-open")));
        // The same from the fleet's record of every connection: each device's two never overlap and lie
        // the pause apart.
        QMap<QString, QList<Seen>> byDevice;
        for (const Seen& one : timeline(timelinePath()))
            byDevice[one.device].append(one);
        QCOMPARE(byDevice.size(), 24);
        for (const QList<Seen>& own : std::as_const(byDevice)) {
            QCOMPARE(own.size(), 2);
            QVERIFY2(own.at(1).acceptUs - own.at(0).closeUs >= 100 * 1000,
                     qPrintable(QString("%1 us").arg(own.at(1).acceptUs - own.at(0).closeUs)));
        }
        qDeleteAll(clients);
    }

    // One lane (no --parallel, no setting) is the one queue: one connection at a time over the whole
    // fleet, each the pause after the one before.
    void oneLaneIsTheOneQueue() {
        Fleet fleet(4, {}, timelinePath());
        QVERIFY(fleet.ready());
        addFleet(fleet, 4);
        const test::CtlRun run = test::runCtl(home->path(), {"query", "--all"});
        QCOMPARE(run.exitCode, 0);
        const QMap<QString, QString> seen = fleet.summary();
        QCOMPARE(seen.value("max-open"), QString("1"));
        const QList<Seen> all = timeline(timelinePath());
        QCOMPARE(all.size(), 4);
        for (int i = 1; i < all.size(); ++i)
            QVERIFY2(all.at(i).acceptUs - all.at(i - 1).closeUs >= 100 * 1000,
                     qPrintable(QString("%1 us").arg(all.at(i).acceptUs - all.at(i - 1).closeUs)));
    }

    // Two processes switching devices on with lanes: their starts are spaced fleet-wide, whoever makes
    // them; a third one switching others off at the same time is not held back.
    void powerOnSpacedAcrossProcesses() {
        constexpr int SpacingMs = 150;
        Fleet fleet(12, {}, timelinePath());
        QVERIFY(fleet.ready());
        const QList<quint16> rows = addFleet(fleet, 12);
        test::addGroup(*db, "a", rows.mid(0, 4));
        test::addGroup(*db, "b", rows.mid(4, 4));
        test::addGroup(*db, "c", rows.mid(8, 4));
        const QStringList spaced{"--parallel", "4", "--power-on-spacing", QString::number(SpacingMs)};
        const QList<QProcess*> clients{startCtl(QStringList{"on", "a"} + spaced),
                                       startCtl(QStringList{"on", "b"} + spaced),
                                       startCtl(QStringList{"off", "c"} + spaced)};
        QVERIFY(allEnded(clients));
        for (QProcess* client : clients)
            QCOMPARE(client->exitCode(), 0);
        const QMap<QString, QString> seen = fleet.summary();
        QCOMPARE(seen.value("power-on"), QString("8"));
        // Kept between the starts (the connects); the request comes a moment after its connect, later
        // still when a busy machine keeps the process waiting (unspaced, they come within a millisecond).
        QVERIFY2(seen.value("min-power-on-gap-ms").toDouble() >= SpacingMs - 15,
                 qPrintable(seen.value("min-power-on-gap-ms")));
        QList<qint64> on;
        QList<qint64> off;
        for (const Seen& one : timeline(timelinePath()))
            (one.letter == 'n' ? on : off) << one.acceptUs;
        QCOMPARE(on.size(), 8);
        QCOMPARE(off.size(), 4);
        for (int i = 1; i < on.size(); ++i)
            QVERIFY2(on.at(i) - on.at(i - 1) >= (SpacingMs - 15) * 1000,
                     qPrintable(QString("%1 us").arg(on.at(i) - on.at(i - 1))));
        // The four OFFs went out together, all within one spacing.
        QVERIFY2(off.last() - off.first() < SpacingMs * 1000,
                 qPrintable(QString::number(off.last() - off.first())));
        qDeleteAll(clients);
    }

    // The service takes the lanes from the settings file: its scheduled poll runs four at once.
    void serviceReadsTheLanes() {
        Fleet fleet(8, {"--delay", "200"}, timelinePath());
        QVERIFY(fleet.ready());
        addFleet(fleet, 8);
        const QString settings = db->folder().settingsPath();
        ExchangeSettings::WriteParallel(settings, 4);
        PollSetting::Write(settings, PollSetting::Every15);
        // A clock that reads 10:14:58: the poll at 10:15 comes two seconds after the start.
        auto service = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KIVRO_HOME", home->path());
        environment.insert("KIVRO_CLOCK_OFFSET_MS", QString::number(QDateTime::currentDateTime().msecsTo(
                                                        QDateTime(QDate::currentDate(), QTime(10, 14, 58)))));
        service->setProcessEnvironment(environment);
        service->start(test::builtProgram("kivroctl/kivroctl"), {"serve"});
        QString log;
        const bool polled = QTest::qWaitFor(
            [&] {
                log += QString::fromUtf8(service->readAllStandardError());
                return log.count("exchange ") >= 8;
            },
            20000);
        QVERIFY2(polled, qPrintable(log));
        ::kill(pid_t(service->processId()), SIGTERM);
        QVERIFY(service->waitForFinished(10000));
        const QMap<QString, QString> seen = fleet.summary();
        QCOMPARE(seen.value("connections"), QString("8"));
        QCOMPARE(seen.value("max-open"), QString("4"));
        QCOMPARE(seen.value("overlaps"), QString("0"));
    }

    // On a terminal, a progress line for more than one device, written over in place; piped or with
    // --json, never.
    void progressOnATerminalOnly() {
        Fleet fleet(6, {"--delay", "50"}, timelinePath());
        QVERIFY(fleet.ready());
        addFleet(fleet, 6);
        int master = -1;
        int slave = -1;
        QVERIFY(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KIVRO_HOME", home->path());
        process.setProcessEnvironment(environment);
        process.setChildProcessModifier([slave] { ::dup2(slave, STDERR_FILENO); });
        process.start(test::builtProgram("kivroctl/kivroctl"), {"query", "--all", "--parallel", "2"});
        QVERIFY(process.waitForFinished(30000));
        ::close(slave);
        QCOMPARE(process.exitCode(), 0);
        QByteArray terminal;
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        char chunk[4096];
        for (ssize_t got; (got = ::read(master, chunk, sizeof chunk)) > 0;)
            terminal.append(chunk, got);
        ::close(master);
        QVERIFY2(terminal.contains("of 6 done, 0 failed"), terminal.constData());
        QVERIFY2(terminal.contains("\r\033[K"), terminal.constData());
        // The list and the summary on stdout are as ever.
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        QVERIFY2(out.endsWith("6 devices, 6 answered, 0 failed\n"), qPrintable(out));
        QVERIFY(!out.contains("done"));

        const test::CtlRun piped = test::runCtl(home->path(), {"query", "--all", "--parallel", "2"});
        QCOMPARE(piped.exitCode, 0);
        QVERIFY2(!piped.err.contains("done"), qPrintable(piped.err));
    }

    void optionsAreChecked_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");
        QTest::newRow("no lanes") << QStringList{"--parallel", "0"}
                                  << "--parallel needs a whole number from 1 to 256";
        QTest::newRow("too many") << QStringList{"--parallel", "257"}
                                  << "--parallel needs a whole number from 1 to 256";
        QTest::newRow("a word") << QStringList{"--parallel", "many"} << "not \"many\"";
        QTest::newRow("negative spacing") << QStringList{"--power-on-spacing", "-1"}
                                          << "--power-on-spacing needs a whole number from 0 to 60000";
        QTest::newRow("negative cycle wait")
            << QStringList{"--cycle-wait", "-1"} << "--cycle-wait needs a whole number from 0 to 86400";
    }
    void optionsAreChecked() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        test::addDevice(*db, "Rack", 9);
        const test::CtlRun run = test::runCtl(home->path(), QStringList{"on", "Rack"} + arguments);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(says), qPrintable(run.err));
    }
};

QTEST_GUILESS_MAIN(TestKivroctlLanes)
#include "test_kivroctl_lanes.moc"
