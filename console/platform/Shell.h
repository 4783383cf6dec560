#pragma once

#include <QString>
#include <QStringList>

class QUrl;

namespace kivro {

// Starts outside programs without waiting for them. Each answers whether the start got under way.
class Shell {
public:
    virtual ~Shell() = default;
    virtual bool openUrl(const QUrl& url);
    virtual bool startDetached(const QString& program, const QStringList& arguments);
};

} // namespace kivro
