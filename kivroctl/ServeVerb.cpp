#include "ServeVerb.h"

#include "Inventory.h"
#include "StopSignals.h"
#include "command/CommandChannel.h"
#include "schedule/PollSetting.h"
#include "schedule/RunnerLock.h"
#include "schedule/TimerRunner.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/Kivro.h"
#include "store/Lookup.h"

#include <QCommandLineParser>
#include <QEventLoop>
#include <QLocale>

namespace kivro::ctl {

void ServeVerb::declare(QCommandLineParser&) const {}

int ServeVerb::execute(const QCommandLineParser& parser, Session& session) {
    positionals(parser, 0, 0);
    QTextStream& log = session.err;
    Database& db = session.db();
    RunnerLock lock(session.folder(), RunnerLock::Role::Service);
    CommandChannel channel(db, CommandProcess::Service);
    TimerRunner runner(db, systemClock(), channel, &lock);
    QEventLoop loop;

    QObject::connect(&channel, &CommandChannel::exchangeFinished, &loop,
                     [&](quint16 index, quint8 action, quint8 status, bool success) {
                         log << QStringLiteral("exchange %1 %2: %3%4")
                                    .arg(NameOfIndex(db, index), ActionName(action), StatusName(status),
                                         success ? QString() : QStringLiteral(" (failed)"))
                             << Qt::endl;
                     });
    QObject::connect(&channel, &CommandChannel::connectFailed, &loop, [&log](const QString& name) {
        log << QStringLiteral("Could Not Connect to: ") << name << Qt::endl;
    });
    QObject::connect(
        &runner, &TimerRunner::fired, &loop, [&](const TimerEvent& row, const QList<quint16>& devices) {
            log << (devices.size() == 1 ? QStringLiteral("timer %1 %2 at %3 fired for %4 device")
                                        : QStringLiteral("timer %1 %2 at %3 fired for %4 devices"))
                       .arg(NameOfIndex(db, row.Index), TaskName(row.Task),
                            QLocale::c().toString(row.TimeOfDay, QStringLiteral("hh:mm AP")))
                       .arg(devices.size())
                << Qt::endl;
        });
    QObject::connect(&runner, &TimerRunner::firingChanged, &loop,
                     [&](bool) { log << runner.firingText() << Qt::endl; });
    // The poll schedule is read from the settings file each minute, so a change in a console counts.
    QObject::connect(&runner, &TimerRunner::ticked, &loop, [&](const QDateTime& now) {
        if (now.time().second() != 0 ||
            !PollSetting::IsDue(PollSetting::Read(session.folder().settingsPath()), now))
            return;
        log << QStringLiteral("poll") << Qt::endl;
        for (quint16 device : DeviceIndexes(db))
            channel.AddCommand(device, ActionQuery, CommandSource::Poll);
    });
    StopSignals stop;
    QObject::connect(&stop, &StopSignals::stopRequested, &loop, [&](int number) {
        log << QStringLiteral("stopping on signal %1").arg(number) << Qt::endl;
        loop.quit();
    });

    log << QStringLiteral("serving %1; %2").arg(db.fileName(), runner.firingText()) << Qt::endl;
    loop.exec();
    // The runner leaves its minute for the next holder as it goes, at the end of this scope.
    log << QStringLiteral("stopped") << Qt::endl;
    return ExitOk;
}

} // namespace kivro::ctl
