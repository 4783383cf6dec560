#pragma once

#include "Command.h"

#include <QDateTime>

namespace kivro::ctl {

class HistoryVerb : public Command {
public:
    QString name() const override { return QStringLiteral("history"); }
    QString synopsis() const override {
        return QStringLiteral(
            "history [--device NAME|--group NAME [--index N]] [--since TIME] [--until TIME] [--source S] "
            "[--outcome O] [--limit N] [--every-requery] [--json]");
    }
    QString description() const override {
        return QStringLiteral(
            "Shows the exchanges with devices, newest first. TIME is an ISO 8601 date or date-time, in local "
            "time unless it ends in Z or an offset; a date alone means the whole day.");
    }

protected:
    void declare(QCommandLineParser& parser) const override;
    int execute(const QCommandLineParser& parser, Session& session) override;
};

// TIME of --since (the first moment it names) or --until (the last); UsageError when it is no ISO 8601
// date or date-time.
QDateTime ParseHistoryTime(const QString& text, bool last);

} // namespace kivro::ctl
