#include "ServeVerb.h"

#include "Inventory.h"
#include "PowerVerb.h"
#include "command/CommandChannel.h"
#include "command/ExchangeSettings.h"
#include "platform/StopSignals.h"
#include "schedule/PollSetting.h"
#include "schedule/RunnerLock.h"
#include "schedule/TimerRunner.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/Kivro.h"
#include "store/Lookup.h"
#include "store/PendingCommands.h"

#include <QCommandLineParser>
#include <QEventLoop>
#include <QLocale>
#include <QTimer>

namespace kivro::ctl {

namespace {

// One store fault is told once, however many exchanges meet it (a server that went away fails every
// exchange of a poll): the first in full, and how many more when a write is stored again.
class FaultLog {
public:
    explicit FaultLog(QTextStream& log) : m_log(log) {}
    void failed(const QString& text, const QString& fault) {
        if (fault == m_fault) {
            ++m_more;
            return;
        }
        stored();
        m_fault = fault;
        m_log << text << Qt::endl;
    }
    void stored() {
        if (m_more > 0)
            m_log << QStringLiteral("%1 more writes failed for the same reason").arg(m_more) << Qt::endl;
        m_fault.clear();
        m_more = 0;
    }

private:
    QTextStream& m_log;
    QString m_fault;
    int m_more = 0;
};

} // namespace

void ServeVerb::declare(QCommandLineParser& parser) const {
    parser.addOption(CycleWaitOption());
}

int ServeVerb::execute(const QCommandLineParser& parser, Session& session) {
    positionals(parser, 0, 0);
    const qint64 cycleWaitMs = CycleWaitMs(parser);
    QTextStream& log = session.err;
    Database& db = session.db();
    RunnerLock lock(session.folder(), RunnerLock::Role::Service);
    CommandChannel channel(db, CommandProcess::Service);
    // Nobody watches a device stuck in CYCLE here: after the wait it is left to the next poll or command.
    channel.setCycleWaitMs(cycleWaitMs);
    TimerRunner runner(db, programClock(), channel, &lock);
    QEventLoop loop;
    FaultLog faults(log);

    // A store fault in a handler is logged and the service goes on: it must outlive a full disk.
    const auto guarded = [&faults](auto handler) {
        return [&faults, handler](auto&&... arguments) {
            try {
                handler(arguments...);
            } catch (const KivroError& error) {
                faults.failed(error.message(), error.message());
            }
        };
    };

    bool unstored = false;
    QObject::connect(&channel, &CommandChannel::exchangeFinished, &loop,
                     guarded([&](quint16 index, quint8 action, quint8 status, bool success) {
                         if (!std::exchange(unstored, false))
                             faults.stored();
                         log << QStringLiteral("exchange %1 %2: %3%4")
                                    .arg(NameOfIndex(db, index), ActionName(action), StatusName(status),
                                         success ? QString() : QStringLiteral(" (failed)"))
                             << Qt::endl;
                     }));
    QObject::connect(&channel, &CommandChannel::stillCycling, &loop,
                     guarded([&](quint16 index, qint64 cyclingMs) {
                         log << QStringLiteral("%1 still cycling after %2 s: not asked again until the next "
                                               "poll or command")
                                    .arg(NameOfIndex(db, index))
                                    .arg(cyclingMs / 1000)
                             << Qt::endl;
                     }));
    // A status and History row that could not be stored: the command stays pending when a timer sent it.
    QObject::connect(&channel, &CommandChannel::storeFailed, &loop,
                     [&](quint16, const QString& message, const QString& fault) {
                         unstored = true;
                         faults.failed(message, fault);
                     });
    QObject::connect(&channel, &CommandChannel::keptStored, &loop, [&](int rows, int left) {
        faults.stored();
        log << QStringLiteral("stored %1 History rows kept since the database could not be written (%2 left)")
                   .arg(rows)
                   .arg(left)
            << Qt::endl;
    });
    QObject::connect(&channel, &CommandChannel::connectFailed, &loop, [&log](const QString& name) {
        log << QStringLiteral("Could Not Connect to: ") << name << Qt::endl;
    });
    QObject::connect(&runner, &TimerRunner::fired, &loop,
                     guarded([&](const TimerEvent& row, const QList<quint16>& devices) {
                         log << (devices.size() == 1
                                     ? QStringLiteral("timer %1 %2 at %3 fired for %4 device")
                                     : QStringLiteral("timer %1 %2 at %3 fired for %4 devices"))
                                    .arg(NameOfIndex(db, row.Index), TaskName(row.Task),
                                         QLocale::c().toString(row.TimeOfDay, QStringLiteral("hh:mm AP")))
                                    .arg(devices.size())
                             << Qt::endl;
                     }));
    QObject::connect(&runner, &TimerRunner::firingChanged, &loop,
                     [&](bool) { log << runner.firingText() << Qt::endl; });
    QObject::connect(&runner, &TimerRunner::pendingResumed, &loop, [&log](int commands) {
        log << QStringLiteral("carrying out %1 timer commands left pending").arg(commands) << Qt::endl;
    });
    QObject::connect(&runner, &TimerRunner::pendingDropped, &loop, [&log](int commands, int limit) {
        log << QStringLiteral("dropped %1 timer commands pending longer than %2 minutes (see the History)")
                   .arg(commands)
                   .arg(limit)
            << Qt::endl;
    });
    QObject::connect(&runner, &TimerRunner::commandsSuperseded, &loop, [&log](int commands) {
        log << QStringLiteral("dropped %1 timer commands superseded by a later one for the same device (see "
                              "the History)")
                   .arg(commands)
            << Qt::endl;
    });
    QObject::connect(&runner, &TimerRunner::storeFault, &loop, [&log](const QString& text) {
        log << text << Qt::endl
            << QStringLiteral("timers that fall due stay due and are tried again each minute") << Qt::endl;
    });
    QObject::connect(&runner, &TimerRunner::storeRecovered, &loop, [&log] {
        log << QStringLiteral("the database can be written again; timers are fired as due") << Qt::endl;
    });
    // One process per data folder polls on the schedule: the one that fires the timers. The setting is read
    // from the settings file each minute, so a change in a console counts; so are the lanes and the spacing.
    QObject::connect(&runner, &TimerRunner::scheduledMinute, &loop, guarded([&](const QDateTime& now) {
        // The lanes too, so that a change made in a console's Poll menu counts here within a minute.
        const QString settings = session.folder().settingsPath();
        channel.setParallel(ExchangeSettings::ReadParallel(settings));
        channel.setPowerOnSpacing(ExchangeSettings::ReadPowerOnSpacingMs(settings));
        if (!PollSetting::IsDue(PollSetting::Read(session.folder().settingsPath()), now))
            return;
        log << QStringLiteral("poll") << Qt::endl;
        for (quint16 device : DeviceIndexes(db))
            channel.AddCommand(device, ActionQuery, CommandSource::Poll);
    }));

    // On the first signal the exchange under way ends (its device is then recorded as switched) and nothing
    // more starts; what the timers fired and is not sent yet stays pending for whoever fires them next.
    // A second signal ends the service at once.
    StopSignals stop;
    int stopSignal = 0;
    const auto finish = [&] {
        // The records kept get one more try; what is left of them is lost with the process, and of those
        // the timers' commands stay pending (whoever fires the timers next sends them again).
        if (channel.keptCount() > 0 && !channel.storeKept())
            log << QStringLiteral("%1 History rows could not be stored: the database cannot be written; the "
                                  "timers' commands among them stay pending")
                       .arg(channel.keptCount())
                << Qt::endl;
        try {
            log << QStringLiteral("stopping on signal %1: %2 commands left pending")
                       .arg(stopSignal)
                       .arg(CountPending(db))
                << Qt::endl;
        } catch (const KivroError& error) {
            log << QStringLiteral("stopping on signal %1: ").arg(stopSignal) << error.message() << Qt::endl;
        }
        loop.quit();
    };
    QObject::connect(&stop, &StopSignals::stopRequested, &loop, [&](int number) {
        if (std::exchange(stopSignal, number) != 0) {
            loop.quit();
            return;
        }
        runner.Timer1->stop();
        if (channel.stopAfterExchange()) {
            log << QStringLiteral("signal %1: ending the exchange under way").arg(number) << Qt::endl;
            QObject::connect(&channel, &CommandChannel::exchangesEnded, &loop, finish,
                             Qt::SingleShotConnection);
        } else {
            finish();
        }
    });

    // A database deleted or replaced under the service takes no more writes (the store refuses every
    // commit): the service says so and ends instead of going on with a fleet nobody else sees.
    // Looked at on the runner's own tick, which wakes the service anyway.
    int status = ExitOk;
    QObject::connect(runner.Timer1, &QTimer::timeout, &loop, [&] {
        if (status != ExitOk || !db.fileGone())
            return;
        log << StoreFault::gone(db.fileName()).message() << Qt::endl;
        status = ExitFailed;
        runner.Timer1->stop();
        loop.quit();
    });

    log << QStringLiteral("serving %1; %2").arg(db.fileName(), runner.firingText()) << Qt::endl;
    loop.exec();
    // The runner leaves its minute for the next holder as it goes, at the end of this scope.
    log << QStringLiteral("stopped") << Qt::endl;
    return status;
}

} // namespace kivro::ctl
