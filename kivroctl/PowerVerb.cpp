#include "PowerVerb.h"

#include "Inventory.h"
#include "NamePicker.h"
#include "ProgressLine.h"
#include "StoreVerbs.h"
#include "command/CommandChannel.h"
#include "command/ExchangeSettings.h"
#include "safety/SafetyRules.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/InputRules.h"
#include "store/Kivro.h"
#include "store/Lookup.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlQuery>
#include <QTimer>
#include <algorithm>

namespace kivro::ctl {

namespace {

using safety::NamedDevice;

const QCommandLineOption
    ParallelOption(QStringLiteral("parallel"),
                   QStringLiteral("Up to N exchanges at once, to different devices (default: "
                                  "[Exchanges] Parallel of the settings file, else 1)."),
                   QStringLiteral("N"));
const QCommandLineOption SpacingOption(
    QStringLiteral("power-on-spacing"),
    QStringLiteral(
        "With more than one exchange at once, on, reboot, pulse and cycle start at least MS ms apart "
        "(default: [Exchanges] PowerOnSpacingMs, else 100)."),
    QStringLiteral("MS"));

int numberOption(const QCommandLineParser& parser, const QCommandLineOption& option, int minimum,
                 int maximum) {
    bool ok = false;
    const int value = parser.value(option).trimmed().toInt(&ok);
    if (!ok || value < minimum || value > maximum)
        throw UsageError(QStringLiteral("--%1 needs a whole number from %2 to %3, not \"%4\"")
                             .arg(option.names().constFirst())
                             .arg(minimum)
                             .arg(maximum)
                             .arg(parser.value(option)));
    return value;
}

QString cycleWaitText(qint64 ms) {
    return QStringLiteral("still cycling after %1 s (--cycle-wait)").arg(ms / 1000);
}

// The devices named one by one, and those reached through a group or --all, each once, in the order named;
// a name that names nothing, or several rows that --index does not choose among, is a usage error.
struct Targets {
    QList<NamedDevice> alone;
    QList<NamedDevice> many;
    QHash<quint16, int> position; // each device's place in the order named, groups in place
};

Targets resolveTargets(Database& db, NamePicker& picker, const QStringList& words, bool all) {
    Targets targets;
    auto place = [&targets](quint16 index) {
        if (!targets.position.contains(index))
            targets.position.insert(index, int(targets.position.size()));
    };
    auto nameOf = [&db](quint16 index) {
        QSqlQuery query =
            db.prepare(QStringLiteral("SELECT \"Name\", \"Group\" FROM \"Master\" WHERE \"Index\" = ?"));
        query.addBindValue(index);
        Database::exec(query);
        return query.next() ? std::pair(query.value(0).toString(), query.value(1).toBool())
                            : std::pair(QString(), false);
    };
    if (all) {
        QSqlQuery query =
            db.prepare(QStringLiteral("SELECT \"Index\", \"Name\" FROM \"Master\" WHERE \"Group\" = FALSE"));
        Database::exec(query);
        QList<NamedIndex> rows;
        while (query.next())
            rows.append({quint16(query.value(0).toUInt()), query.value(1).toString()});
        SortByName(rows);
        for (const NamedIndex& row : std::as_const(rows)) {
            targets.many.append({row.index, row.name});
            place(row.index);
        }
    }
    for (const QString& word : words) {
        for (const quint16 index : picker.rows(word)) {
            const auto [name, group] = nameOf(index);
            if (!group) {
                targets.alone.append({index, name});
                place(index);
                continue;
            }
            for (quint16 member : DeviceMembers(db, index)) {
                targets.many.append({member, nameOf(member).first});
                place(member);
            }
        }
    }
    picker.requireEveryIndexUsed();
    return targets;
}

QString detailOf(ExchangeOutcome outcome, bool stored) {
    if (!stored)
        return QStringLiteral("its status and History row could not be stored");
    switch (outcome) {
    case ExchangeOutcome::Answered:
        return {};
    case ExchangeOutcome::NoConnection:
        return QStringLiteral("could not connect");
    case ExchangeOutcome::NoReply:
        return QStringLiteral("no reply ended by the device within %1 ms")
            .arg(CommandChannel::ReplyDeadlineMs);
    case ExchangeOutcome::UnexpectedReply:
        return QStringLiteral("the device closed without one of its words (a wrong password?)");
    case ExchangeOutcome::Dropped:
    case ExchangeOutcome::Refused:
    case ExchangeOutcome::Deleted:
    case ExchangeOutcome::Restored:
        break;
    }
    return QStringLiteral("the command could not be sent");
}

} // namespace

QCommandLineOption CycleWaitOption() {
    return {
        QStringLiteral("cycle-wait"),
        QStringLiteral("A device that answers CYCLE is asked again for up to SECONDS (0 to %1, default %2); "
                       "still cycling then, it is reported so and counts as failed.")
            .arg(MaxCycleWaitSeconds)
            .arg(DefaultCycleWaitSeconds),
        QStringLiteral("SECONDS")};
}

qint64 CycleWaitMs(const QCommandLineParser& parser) {
    const QCommandLineOption option = CycleWaitOption();
    if (!parser.isSet(option))
        return qint64(DefaultCycleWaitSeconds) * 1000;
    return qint64(numberOption(parser, option, 0, MaxCycleWaitSeconds)) * 1000;
}

PowerVerb::PowerVerb(const QString& verb, quint8 action, const QString& description)
    : m_verb(verb), m_action(action), m_description(description) {}

void PowerVerb::declare(QCommandLineParser& parser) const {
    parser.addOption({QStringLiteral("all"), QStringLiteral("Every device.")});
    parser.addOption({QStringLiteral("json"), QStringLiteral("Writes JSON.")});
    parser.addOption(
        {QStringLiteral("force"), QStringLiteral("Switches protected devices named on their own.")});
    parser.addOption(
        {QStringLiteral("yes"), QStringLiteral("Switches more devices than [Safety] ConfirmAbove.")});
    parser.addOption(ParallelOption);
    parser.addOption(SpacingOption);
    parser.addOption(IndexOption);
    parser.addOption(CycleWaitOption());
}

int PowerVerb::execute(const QCommandLineParser& parser, Session& session) {
    const bool all = parser.isSet(QStringLiteral("all"));
    const bool json = parser.isSet(QStringLiteral("json"));
    const QStringList words = positionals(parser, all ? 0 : 1);
    // -1: as the settings file says.
    const int parallel = parser.isSet(ParallelOption)
                             ? numberOption(parser, ParallelOption, 1, ExchangeSettings::MaxParallel)
                             : -1;
    const int spacing = parser.isSet(SpacingOption)
                            ? numberOption(parser, SpacingOption, 0, ExchangeSettings::MaxPowerOnSpacingMs)
                            : -1;
    const qint64 cycleWaitMs = CycleWaitMs(parser);
    Database& db = session.db();
    // Every name is checked before the first command goes out.
    NamePicker picker(db, parser);
    const Targets named = resolveTargets(db, picker, words, all);
    const safety::SwitchPlan plan = safety::Plan(db, m_action, named.alone, named.many);
    const QString verbWord = ActionName(m_action);
    // Protected devices reached through a group or --all are left out whatever else happens.
    safety::RecordRefused(db, plan.leftOut, m_action, CommandSource::Cli, CommandProcess::Kivroctl,
                          safety::ReasonProtectedLeftOut);
    if (!plan.leftOut.isEmpty()) {
        QStringList names;
        for (const NamedDevice& device : plan.leftOut)
            names << PlainText(device.name);
        (json ? session.err : session.out)
            << QStringLiteral("left out, protected: ") << names.join(QStringLiteral(", ")) << Qt::endl;
    }
    if (!plan.protectedAlone.isEmpty() && !parser.isSet(QStringLiteral("force"))) {
        safety::RecordRefused(db, plan.protectedAlone, m_action, CommandSource::Cli, CommandProcess::Kivroctl,
                              safety::ReasonProtectedNotForced);
        throw UsageError(
            QStringLiteral("%1 protected, nothing was sent; add --force to %2 it")
                .arg(safety::FirstNames(plan.protectedAlone) +
                         (plan.protectedAlone.size() == 1 ? QStringLiteral(" is") : QStringLiteral(" are")),
                     verbWord));
    }
    QList<NamedDevice> targets = plan.protectedAlone;
    targets.append(plan.send);
    if (plan.overLimit && !parser.isSet(QStringLiteral("yes"))) {
        safety::RecordRefused(db, targets, m_action, CommandSource::Cli, CommandProcess::Kivroctl,
                              safety::ReasonLimit);
        throw UsageError(QStringLiteral("%1 devices to %2 (%3) is more than ConfirmAbove=%4, nothing was "
                                        "sent; add --yes to go ahead")
                             .arg(targets.size())
                             .arg(verbWord, safety::FirstNames(targets))
                             .arg(plan.limit));
    }
    std::stable_sort(targets.begin(), targets.end(), [&named](const NamedDevice& a, const NamedDevice& b) {
        return named.position.value(a.index) < named.position.value(b.index);
    });

    struct Outcome {
        NamedDevice target;
        quint8 status = StatusUnknown;
        bool success = false;
        ExchangeOutcome outcome = ExchangeOutcome::Answered;
        bool stored = true;
        bool stillCycling = false;
    };
    QSet<quint16> notStored;
    QList<Outcome> outcomes;
    QHash<quint16, QString> names;
    for (const NamedDevice& target : std::as_const(targets))
        names.insert(target.index, target.name);

    CommandChannel channel(db, CommandProcess::Kivroctl);
    if (parallel > 0)
        channel.setParallel(parallel);
    if (spacing >= 0)
        channel.setPowerOnSpacing(spacing);
    channel.setCycleWaitMs(cycleWaitMs);
    // On a terminal, how far it has come, for more than one device.
    ProgressLine progress(session.err, !json && targets.size() > 1);
    int failedSoFar = 0;
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QObject::connect(&channel, &CommandChannel::connectFailed, &loop, [&](const QString& name) {
        progress.clear();
        session.err << QStringLiteral("Could Not Connect to: ") << PlainText(name) << Qt::endl;
    });
    // A write that failed is never reported as success: it is named on stderr and counts as failed.
    QObject::connect(&channel, &CommandChannel::storeFailed, &loop,
                     [&](quint16 index, const QString& message) {
                         notStored.insert(index);
                         progress.clear();
                         session.err << QStringLiteral("kivroctl: ") << PlainText(message) << Qt::endl;
                     });
    const auto done = [&](const Outcome& outcome) {
        const quint16 index = outcome.target.index;
        const quint8 status = outcome.status;
        outcomes.append(outcome);
        if (!outcome.success)
            ++failedSoFar;
        if (!json) {
            progress.beforeOutput();
            session.out << PlainText(names.value(index)) << ' ' << StatusName(status) << Qt::endl;
        }
        progress.update({int(outcomes.size()), int(targets.size()), failedSoFar, clock.elapsed()});
        // Done once every device has answered: the pause after the last exchange is
        // kept in the data folder's lock file for whoever talks to the device next.
        if (outcomes.size() == targets.size())
            loop.quit();
    };
    QObject::connect(&channel, &CommandChannel::exchangeFinished, &loop,
                     [&](quint16 index, quint8, quint8 status, bool success) {
                         // A CYCLE reply is followed by a query, as in the console: the device is done
                         // when it answers something else, or when it has cycled longer than the wait.
                         if (status == StatusCycle)
                             return;
                         done({{index, names.value(index)},
                               status,
                               success && !notStored.contains(index),
                               channel.lastOutcome(),
                               !notStored.contains(index)});
                     });
    QObject::connect(&channel, &CommandChannel::stillCycling, &loop, [&](quint16 index, qint64) {
        progress.clear();
        session.err << QStringLiteral("kivroctl: ") << PlainText(names.value(index)) << ' '
                    << cycleWaitText(cycleWaitMs) << Qt::endl;
        done({{index, names.value(index)},
              StatusCycle,
              false,
              channel.lastOutcome(),
              !notStored.contains(index),
              true});
    });
    QObject::connect(&channel, &CommandChannel::idle, &loop, &QEventLoop::quit);
    for (const NamedDevice& target : std::as_const(targets))
        channel.AddCommand(target.index, m_action, CommandSource::Cli);
    // The first request goes out at once rather than at the channel's next look.
    QTimer::singleShot(0, &channel, &CommandChannel::Timer2Timer);
    if (!targets.isEmpty())
        loop.exec();
    progress.clear();
    // Records the store refused were kept by the channel: one more try before the program ends, and what
    // is left is said to be lost, not left to be stored later.
    if (const qsizetype kept = channel.keptCount(); kept > 0) {
        const bool stored = channel.storeKept();
        session.err << QStringLiteral("kivroctl: ")
                    << (stored
                            ? (kept == 1
                                   ? QStringLiteral("1 History row was stored on a second try")
                                   : QStringLiteral("%1 History rows were stored on a second try").arg(kept))
                            : (kept == 1 ? QStringLiteral("1 History row is lost: the database cannot be "
                                                          "written")
                                         : QStringLiteral("%1 History rows are lost: the database cannot "
                                                          "be written")
                                               .arg(kept)))
                    << Qt::endl;
    }

    // The summary and the JSON list the devices in the order they were named, whatever order they ended in.
    QHash<quint16, int> position;
    for (const NamedDevice& target : std::as_const(targets))
        position.insert(target.index, int(position.size()));
    std::stable_sort(outcomes.begin(), outcomes.end(), [&position](const Outcome& a, const Outcome& b) {
        return position.value(a.target.index) < position.value(b.target.index);
    });

    int failed = 0;
    QJsonArray array;
    for (const Outcome& outcome : std::as_const(outcomes)) {
        if (!outcome.success)
            ++failed;
        QJsonObject object;
        object.insert(QStringLiteral("index"), outcome.target.index);
        object.insert(QStringLiteral("name"), outcome.target.name);
        object.insert(QStringLiteral("action"), ActionName(m_action));
        object.insert(QStringLiteral("status"), StatusName(outcome.status));
        object.insert(QStringLiteral("ok"), outcome.success);
        object.insert(QStringLiteral("detail"), outcome.stillCycling
                                                    ? cycleWaitText(cycleWaitMs)
                                                    : detailOf(outcome.outcome, outcome.stored));
        array.append(object);
    }
    if (json)
        session.out << QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Indented));
    else
        session.out << (outcomes.size() == 1 ? QStringLiteral("%1 device, %2 answered, %3 failed")
                                             : QStringLiteral("%1 devices, %2 answered, %3 failed"))
                           .arg(outcomes.size())
                           .arg(outcomes.size() - failed)
                           .arg(failed)
                    << Qt::endl;
    return failed > 0 ? ExitFailed : ExitOk;
}

} // namespace kivro::ctl
