#pragma once

#include <QString>
#include <QStringList>

class QUrl;

namespace kivro {

// Starts outside programs without waiting for them and without checking the outcome.
class Shell {
public:
    virtual ~Shell() = default;
    virtual void openUrl(const QUrl& url);
    virtual void startDetached(const QString& program, const QStringList& arguments);
};

} // namespace kivro
