#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QUrl;

namespace kivro {

// Starts outside programs without waiting for them. Each answers whether the start got under way.
class Shell {
public:
    // Why the browser did not come up, in the launcher's own words when it gave any.
    using OpenFailed = std::function<void(const QString& why)>;

    virtual ~Shell() = default;
    // The desktop's launcher finds the browser on its own time: when it gives up (no browser installed),
    // `failed` is called later, on the event loop.
    virtual bool openUrl(const QUrl& url, const OpenFailed& failed = {});
    virtual bool startDetached(const QString& program, const QStringList& arguments);
};

} // namespace kivro
