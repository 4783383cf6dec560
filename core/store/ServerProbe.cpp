#include "ServerProbe.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <libpq-fe.h>
#include <poll.h>

namespace kivro {

ServerProbe::ServerProbe(QObject* parent) : QObject(parent) {
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this,
            [this] { finish(State::Failed, QStringLiteral("no answer within the connect timeout")); });
    m_again.setSingleShot(true);
    connect(&m_again, &QTimer::timeout, this, &ServerProbe::start);
}

ServerProbe::~ServerProbe() {
    reset();
}

void ServerProbe::keepAsking(const QString& conninfo, int timeoutMs, int waitMs) {
    if (m_state != State::Idle)
        return;
    m_conninfo = conninfo;
    m_timeoutMs = timeoutMs;
    m_againMs = 500;
    m_state = State::Asking;
    start();
    // A server that answers (it is back, or the connection was only dropped) is known before the caller
    // goes on; a silent one costs this wait once, and is asked on in the background.
    const QDeadlineTimer budget(waitMs);
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (m_state == State::Asking && m_conn && !budget.hasExpired()) {
        pollfd ready{PQsocket(m_conn), short(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        if (ready.fd < 0 || ::poll(&ready, 1, int(budget.remainingTime())) <= 0)
            break;
        status = PQconnectPoll(m_conn);
        if (status == PGRES_POLLING_OK) {
            finish(State::Answered);
            return;
        }
        if (status == PGRES_POLLING_FAILED) {
            finish(State::Failed, QString::fromUtf8(PQerrorMessage(m_conn)).simplified());
            return;
        }
    }
    if (m_state == State::Asking && m_conn)
        watch(status);
}

void ServerProbe::start() {
    m_conn = PQconnectStart(m_conninfo.toUtf8().constData());
    if (!m_conn || PQstatus(m_conn) == CONNECTION_BAD) {
        finish(State::Failed, m_conn ? QString::fromUtf8(PQerrorMessage(m_conn)).simplified()
                                     : QStringLiteral("out of memory"));
        return;
    }
    m_timeout.start(m_timeoutMs);
    // A connect begins by writing.
    watch(PGRES_POLLING_WRITING);
}

bool ServerProbe::answers(const QString& service, int connectTimeoutSecs) {
    keepAsking(QStringLiteral("service=%1 connect_timeout=%2").arg(service).arg(connectTimeoutSecs),
               connectTimeoutSecs * 1000, FirstWaitMs);
    if (m_state != State::Answered)
        return false;
    reset();
    return true;
}

void ServerProbe::reset() {
    m_timeout.stop();
    m_again.stop();
    dropNotifiers();
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
    m_state = State::Idle;
    m_reason.clear();
}

// Called from their own signal: they go once control is back in the event loop.
void ServerProbe::dropNotifiers() {
    for (QSocketNotifier* notifier : {m_read, m_write}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    m_read = m_write = nullptr;
    m_socket = -1;
}

// The socket may change on the way (another address of the host), so each step looks at it afresh.
void ServerProbe::watch(int pollStatus) {
    const int socket = PQsocket(m_conn);
    if (socket < 0) {
        finish(State::Failed, QString::fromUtf8(PQerrorMessage(m_conn)).simplified());
        return;
    }
    if (socket != m_socket) {
        dropNotifiers();
        m_socket = socket;
        m_read = new QSocketNotifier(socket, QSocketNotifier::Read, this);
        m_write = new QSocketNotifier(socket, QSocketNotifier::Write, this);
        connect(m_read, &QSocketNotifier::activated, this, &ServerProbe::step);
        connect(m_write, &QSocketNotifier::activated, this, &ServerProbe::step);
    }
    m_read->setEnabled(pollStatus == PGRES_POLLING_READING);
    m_write->setEnabled(pollStatus != PGRES_POLLING_READING);
}

void ServerProbe::step() {
    if (!m_conn)
        return;
    switch (PQconnectPoll(m_conn)) {
    case PGRES_POLLING_OK:
        finish(State::Answered);
        return;
    case PGRES_POLLING_FAILED:
        finish(State::Failed, QString::fromUtf8(PQerrorMessage(m_conn)).simplified());
        return;
    case PGRES_POLLING_READING:
        watch(PGRES_POLLING_READING);
        return;
    default:
        watch(PGRES_POLLING_WRITING);
        return;
    }
}

void ServerProbe::finish(State state, const QString& reason) {
    m_timeout.stop();
    dropNotifiers();
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
    m_state = state;
    if (state == State::Failed) {
        m_reason = reason;
        m_again.start(m_againMs);
        m_againMs = std::min(m_againMs * 2, 8000);
    }
}

} // namespace kivro
