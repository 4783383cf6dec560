#include "HistoryVerb.h"

#include "NamePicker.h"
#include "platform/TimeFormat.h"
#include "store/HistoryQuery.h"
#include "store/InputRules.h"

#include <QCommandLineParser>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <algorithm>

namespace kivro::ctl {

namespace {

const QCommandLineOption JsonOption(QStringLiteral("json"), QStringLiteral("Writes JSON."));
const QCommandLineOption DeviceOption(QStringLiteral("device"), QStringLiteral("Only this device's rows."),
                                      QStringLiteral("NAME"));
const QCommandLineOption GroupOption(QStringLiteral("group"),
                                     QStringLiteral("Only the rows of this group's member devices."),
                                     QStringLiteral("NAME"));
const QCommandLineOption SinceOption(QStringLiteral("since"), QStringLiteral("Only rows at or after TIME."),
                                     QStringLiteral("TIME"));
const QCommandLineOption UntilOption(QStringLiteral("until"), QStringLiteral("Only rows at or before TIME."),
                                     QStringLiteral("TIME"));
const QCommandLineOption
    SourceOption(QStringLiteral("source"),
                 QStringLiteral("Only rows queued so: %1.").arg(HistorySources.join(QStringLiteral(", "))),
                 QStringLiteral("S"));
const QCommandLineOption OutcomeOption(
    QStringLiteral("outcome"),
    QStringLiteral("Only rows that ended so: %1.").arg(HistoryOutcomes.join(QStringLiteral(", "))),
    QStringLiteral("O"));
const QCommandLineOption LimitOption(QStringLiteral("limit"), QStringLiteral("At most N rows."),
                                     QStringLiteral("N"));
const QCommandLineOption EveryRequeryOption(
    QStringLiteral("every-requery"),
    QStringLiteral("Every re-query of a cycling device; without it a run of them is one line, its last, with "
                   "their count and the time of the first."));

// Rows are read and written a page at a time: a year of history never sits in memory at once.
constexpr int PageRows = 500;

HistoryFilter filterFrom(const QCommandLineParser& parser) {
    HistoryFilter filter;
    filter.device = parser.value(DeviceOption);
    filter.group = parser.value(GroupOption);
    if (parser.isSet(DeviceOption) && filter.device.isEmpty())
        throw UsageError(QStringLiteral("--device needs a name"));
    if (parser.isSet(GroupOption) && filter.group.isEmpty())
        throw UsageError(QStringLiteral("--group needs a name"));
    if (parser.isSet(SinceOption))
        filter.since = ParseHistoryTime(parser.value(SinceOption), false);
    if (parser.isSet(UntilOption))
        filter.until = ParseHistoryTime(parser.value(UntilOption), true);
    filter.source = parser.value(SourceOption);
    filter.outcome = parser.value(OutcomeOption);
    if (parser.isSet(SourceOption) && filter.source.isEmpty())
        throw UsageError(QStringLiteral("--source needs a word"));
    if (parser.isSet(OutcomeOption) && filter.outcome.isEmpty())
        throw UsageError(QStringLiteral("--outcome needs a word"));
    filter.everyRequery = parser.isSet(EveryRequeryOption);
    if (parser.isSet(LimitOption)) {
        bool ok = false;
        filter.limit = parser.value(LimitOption).toLongLong(&ok);
        if (!ok || filter.limit <= 0)
            throw UsageError(QStringLiteral("--limit needs a whole number above 0, not \"%1\"")
                                 .arg(parser.value(LimitOption)));
    }
    return filter;
}

QJsonObject jsonOf(const HistoryRow& row) {
    QJsonObject object;
    object.insert(QStringLiteral("time"), row.utcTime().toString(Qt::ISODateWithMs));
    object.insert(QStringLiteral("index"), row.index);
    object.insert(QStringLiteral("name"), row.name);
    object.insert(QStringLiteral("address"), row.address);
    object.insert(QStringLiteral("port"), row.port.toInt());
    object.insert(QStringLiteral("action"), row.action);
    object.insert(QStringLiteral("source"), row.source);
    object.insert(QStringLiteral("process"), row.process);
    object.insert(QStringLiteral("user"), row.user);
    object.insert(QStringLiteral("role"), row.role);
    object.insert(QStringLiteral("host"), row.host);
    object.insert(QStringLiteral("status"), row.status ? QJsonValue(StatusName(*row.status)) : QJsonValue());
    object.insert(QStringLiteral("outcome"), row.outcome);
    object.insert(QStringLiteral("reply"), row.reply);
    object.insert(QStringLiteral("note"), row.note);
    if (row.runCount > 1) {
        object.insert(QStringLiteral("requeries"), row.runCount);
        object.insert(QStringLiteral("first_time"), row.utcRunFirst().toString(Qt::ISODateWithMs));
    }
    return object;
}

// The date as ISO 8601 (what --since and --until take, and what sorts), the time of day as the
// system's locale writes it, with seconds.
QString plainTime(const QDateTime& utc) {
    const QDateTime local = utc.toLocalTime();
    const QLocale locale = QLocale::system();
    return local.toString(QStringLiteral("yyyy-MM-dd ")) +
           locale.toString(local.time(), TimeFormatWithSeconds(locale));
}

// The columns of a plain line, in order; the last one is not padded. Stored text never steers the terminal.
QStringList plainFields(const HistoryRow& row) {
    const QString source =
        row.runCount > 1 ? QStringLiteral("%1×%2 from %3")
                               .arg(row.source)
                               .arg(row.runCount)
                               .arg(QLocale::system().toString(row.utcRunFirst().toLocalTime().time(),
                                                               TimeFormatWithSeconds(QLocale::system())))
                         : row.source;
    return {
        plainTime(row.utcTime()),
        row.name.isEmpty() ? QStringLiteral("-") : PlainText(row.name),
        PlainText(row.address + QLatin1Char(':') + row.port),
        PlainText(row.action),
        PlainText(source),
        PlainText(row.process),
        row.user.isEmpty() ? QStringLiteral("-") : PlainText(row.user),
        PlainText(row.outcome),
        row.status ? StatusName(*row.status) : QStringLiteral("-"),
        // The rare note (a command sent again, or not at all) follows the reply in parentheses.
        row.note.isEmpty()    ? PlainText(row.reply)
        : row.reply.isEmpty() ? QStringLiteral("(%1)").arg(PlainText(row.note))
                              : QStringLiteral("%1  (%2)").arg(PlainText(row.reply), PlainText(row.note)),
        // Who, beyond the account: after the columns scripts already count, and on every line ("-" when
        // none was stored), so that they are a line's last two words whatever the reply holds.
        row.role.isEmpty() ? QStringLiteral("-") : PlainText(row.role),
        row.host.isEmpty() ? QStringLiteral("-") : PlainText(row.host),
    };
}

void writeJson(HistoryQuery& query, QTextStream& out) {
    out << '[';
    bool first = true;
    while (!query.atEnd()) {
        for (const HistoryRow& row : query.next(PageRows)) {
            out << (first ? "\n    " : ",\n    ")
                << QString::fromUtf8(QJsonDocument(jsonOf(row)).toJson(QJsonDocument::Compact));
            first = false;
        }
    }
    out << (first ? "]\n" : "\n]\n");
}

// Columns as wide as their widest value on the first page, which is what a terminal shows; a longer
// value further down pushes its line on rather than being cut.
void writePlain(HistoryQuery& query, QTextStream& out) {
    QList<qsizetype> widths;
    while (!query.atEnd()) {
        const QList<HistoryRow> rows = query.next(PageRows);
        QList<QStringList> lines;
        for (const HistoryRow& row : rows)
            lines.append(plainFields(row));
        if (widths.isEmpty() && !lines.isEmpty()) {
            widths = QList<qsizetype>(lines.constFirst().size(), 0);
            for (const QStringList& fields : std::as_const(lines)) {
                for (qsizetype i = 0; i < fields.size(); ++i)
                    widths[i] = std::max(widths[i], fields.at(i).size());
            }
        }
        for (const QStringList& fields : std::as_const(lines)) {
            QString line;
            for (qsizetype i = 0; i + 1 < fields.size(); ++i)
                line += fields.at(i).leftJustified(widths.at(i)) + QStringLiteral("  ");
            out << line + fields.constLast() << '\n';
        }
    }
}

} // namespace

QDateTime ParseHistoryTime(const QString& text, bool last) {
    const QString trimmed = text.trimmed();
    static const QRegularExpression dateOnly(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (dateOnly.match(trimmed).hasMatch()) {
        const QDate day = QDate::fromString(trimmed, Qt::ISODate);
        if (day.isValid())
            return last ? day.addDays(1).startOfDay().addMSecs(-1) : day.startOfDay();
    } else {
        // "2026-12-16 10:00" as well as "2026-12-16T10:00": the blank is how people write it.
        static const QRegularExpression dateTime(QStringLiteral(
            "^\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}(:\\d{2}(\\.\\d{1,3})?)?(Z|[+-]\\d{2}:?\\d{2})?$"));
        const QRegularExpressionMatch match = dateTime.match(trimmed);
        if (match.hasMatch()) {
            QString iso = trimmed;
            iso[10] = u'T';
            const QDateTime moment = QDateTime::fromString(iso, Qt::ISODateWithMs);
            // A time given to the minute or the second includes that whole minute or second, as a date
            // includes its day: rows are stored to the millisecond, and shown to the second.
            if (moment.isValid() && last && match.captured(2).isEmpty())
                return moment.addMSecs(match.captured(1).isEmpty() ? 59999 : 999);
            if (moment.isValid())
                return moment;
        }
    }
    throw UsageError(QStringLiteral("\"%1\" is not a date (2026-12-16) or a date and time (2026-12-16T14:30, "
                                    "2026-12-16T14:30:00Z)")
                         .arg(text));
}

void HistoryVerb::declare(QCommandLineParser& parser) const {
    parser.addOptions({DeviceOption, GroupOption, IndexOption, SinceOption, UntilOption, SourceOption,
                       OutcomeOption, LimitOption, EveryRequeryOption, JsonOption});
}

int HistoryVerb::execute(const QCommandLineParser& parser, Session& session) {
    positionals(parser, 0, 0);
    HistoryFilter filter = filterFrom(parser);
    // The row the name means, or a refusal that lists each row of a name that names several.
    NamePicker picker(session.readDb(), parser);
    if (!filter.device.isEmpty() && filter.group.isEmpty())
        filter.index = picker.one(filter.device);
    else if (!filter.group.isEmpty() && filter.device.isEmpty())
        filter.index = picker.one(filter.group);
    picker.requireEveryIndexUsed();
    std::optional<HistoryQuery> query;
    try {
        query.emplace(session.readDb(), filter);
    } catch (const HistoryFilterError& error) {
        throw UsageError(error.message());
    }
    if (parser.isSet(JsonOption))
        writeJson(*query, session.out);
    else
        writePlain(*query, session.out);
    return ExitOk;
}

} // namespace kivro::ctl
