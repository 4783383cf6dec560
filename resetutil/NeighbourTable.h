#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class QProcess;

namespace kivro::rst {

// The static neighbour (ARP) entry that sends packets for an address to a device's MAC address.
// Each call ends in one finished() from the event loop; calls are carried out in the order made.
class NeighbourTable : public QObject {
    Q_OBJECT
public:
    enum class Change { Added, Removed };
    Q_ENUM(Change)

    using QObject::QObject;

    // mac: six fields of one or two hexadecimal digits, joined with ":".
    virtual void addEntry(const QString& address, const QString& mac) = 0;
    virtual void removeEntry(const QString& address) = 0;
    // Empty when the table can be changed at all; otherwise a sentence for the operator.
    virtual QString probe() const { return {}; }

signals:
    void finished(kivro::rst::NeighbourTable::Change change, bool ok, const QString& problem);
};

// The real one: iproute2's "ip", started directly (never through a shell) with checked arguments.
class IpNeighbourTable : public NeighbourTable {
    Q_OBJECT
public:
    explicit IpNeighbourTable(QObject* parent = nullptr);

    void addEntry(const QString& address, const QString& mac) override;
    void removeEntry(const QString& address) override;
    QString probe() const override;

    static bool isMacText(const QString& mac);
    // The interface named after "dev" in the output of "ip -o route get"; empty when there is none
    // or when it is not a name the kernel could have given.
    static QString routeDevice(const QString& routeOutput);
    static bool isInterfaceName(const QString& name);
    // The system's ip program, looked up in the system folders only (never through PATH).
    static QString ipProgram();

    int timeLimitMs = 5000; // per run of the tool

private:
    using Done = std::function<void(bool ok, const QString& output, const QString& problem)>;
    void enqueue(std::function<void()> job);
    void jobDone();
    void run(const QStringList& arguments, const Done& done);
    void findDevice(const QString& address, const std::function<void(const QString& device)>& then,
                    const std::function<void(const QString& problem)>& failed);
    void report(Change change, bool ok, const QString& problem);

    QList<std::function<void()>> m_queue;
    bool m_busy = false;
    QHash<QString, QString> m_deviceOf; // canonical address -> interface its entry was added on
};

} // namespace kivro::rst
