#pragma once

#include <QObject>

class QSocketNotifier;

namespace kivro {

// Turns SIGTERM, SIGINT and SIGHUP into a signal of the event loop, so that a program told to stop (the
// session ends, systemd stops it, Ctrl+C) ends as if closed: its locks released, its socket removed.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

signals:
    void stopRequested(int signal);

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace kivro
