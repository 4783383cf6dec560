#pragma once

#include <QObject>

class QSocketNotifier;

namespace kivro::ctl {

// Turns SIGTERM and SIGINT into a signal of the event loop, so the service stops between two steps
// and leaves its locks and the runner's minute in order.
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

} // namespace kivro::ctl
