#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

struct pg_conn;

class QSocketNotifier;

namespace kivro {

// Asks a database server whether it answers again, without making the caller wait: libpq's connect in
// steps, each taken when the event loop says its socket is ready. A server host that has gone silent
// would otherwise hold a window still for the whole connect timeout at every try.
class ServerProbe : public QObject {
    Q_OBJECT
public:
    // Failed: the last try got no answer (reason() says why); another follows after a back-off.
    enum class State { Idle, Asking, Answered, Failed };

    explicit ServerProbe(QObject* parent = nullptr);
    ~ServerProbe() override;

    // Starts asking (from Idle), and asks again after each failure, 0.5 s later and then at most every 8 s,
    // until the server answers; conninfo as libpq takes it, e.g. "service=fleet connect_timeout=10". The
    // first answer is waited for up to waitMs here.
    void keepAsking(const QString& conninfo, int timeoutMs, int waitMs);
    static constexpr int FirstWaitMs = 300;
    State state() const { return m_state; }
    // libpq's reason when it failed.
    QString reason() const { return m_reason; }
    // For a caller about to connect anew to the libpq service: true once the server has answered (the
    // probe is then done with); otherwise it is being asked, and false.
    bool answers(const QString& service, int connectTimeoutSecs);
    // Back to Idle, dropping what was asked.
    void reset();

private:
    void start();
    void step();
    void watch(int pollStatus);
    void dropNotifiers();
    void finish(State state, const QString& reason = {});

    pg_conn* m_conn = nullptr;
    QSocketNotifier* m_read = nullptr;
    QSocketNotifier* m_write = nullptr;
    int m_socket = -1;
    QTimer m_timeout;
    QTimer m_again;
    QString m_conninfo;
    int m_timeoutMs = 0;
    int m_againMs = 0;
    State m_state = State::Idle;
    QString m_reason;
};

} // namespace kivro
