#include "ServerLocks.h"

#include "Database.h"
#include "ServerProbe.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QThread>

namespace kivro {

namespace {

QString nextConnectionName() {
    static QAtomicInt counter;
    return QStringLiteral("kivro-locks-%1").arg(counter.fetchAndAddRelaxed(1));
}

// What other processes read about the holder: program, pid and machine. A name the server would cut at 63
// characters is cut here, by the machine's name.
QString applicationName() {
    QString name = QStringLiteral("%1 %2 %3")
                       .arg(QCoreApplication::applicationName())
                       .arg(QCoreApplication::applicationPid())
                       .arg(QSysInfo::machineHostName());
    name.remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9 ._-]")));
    return name.left(63);
}

} // namespace

ServerLocks::ServerLocks(const StoreSettings& settings)
    : m_settings(settings), m_connectionName(nextConnectionName()) {}

ServerLocks::~ServerLocks() {
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        if (db.isOpen())
            db.close(); // gives every lock back at once
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

bool ServerLocks::connect() {
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    // The driver closes a connection that the server broke off.
    if (m_open && db.isOpen())
        return true;
    m_open = false;
    // While the server stays away, one try per back-off: callers ask at every exchange.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_backOffMs > 0 && now < m_nextTryMs)
        return false;
    // After a loss, with the event loop running, the server is asked first without waiting (as the
    // store's own connection does), so that a silent host does not hold the program still.
    if (m_everOpen && QThread::currentThread()->loopLevel() > 0) {
        if (!m_probe)
            m_probe = std::make_unique<ServerProbe>();
        if (!m_probe->answers(m_settings.service, Database::ConnectTimeoutSecs)) {
            if (!m_probe->reason().isEmpty())
                m_failure = m_probe->reason();
            return false;
        }
    }
    if (!db.isValid())
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connectionName);
    if (!db.isValid())
        return false;
    db.close();
    // The service name was checked to be a plain name when the settings were read; the application name
    // is made of plain characters only.
    db.setConnectOptions(QStringLiteral("service=%1;connect_timeout=5;application_name='%2'")
                             .arg(m_settings.service, applicationName()));
    m_open = db.open();
    m_held.clear();
    if (!m_open) {
        const QSqlError error = db.lastError();
        m_failure = error.databaseText().trimmed().isEmpty() ? error.text() : error.databaseText();
        m_backOffMs = m_backOffMs == 0 ? 500 : std::min(m_backOffMs * 2, qint64(Database::MaxReconnectMs));
        m_nextTryMs = now + m_backOffMs;
    } else {
        m_backOffMs = 0;
        m_everOpen = true;
    }
    return m_open;
}

bool ServerLocks::ask(const QString& sql, const QVariantList& key, bool* answer) {
    // A connection the server dropped while it sat idle (a restart) is only found out by using it: then it
    // is made anew and asked once more, so that the first ask after the server came back is not lost.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!connect())
            return false;
        QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
        query.prepare(sql);
        for (const QVariant& value : key)
            query.addBindValue(value);
        if (query.exec()) {
            if (answer)
                *answer = query.next() && query.value(0).toBool();
            return true;
        }
        // A lost connection took every lock with it: the next call connects afresh.
        const QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        if (!db.isOpen() || query.lastError().type() == QSqlError::ConnectionError)
            m_open = false;
        QSqlQuery ping(db);
        if (m_open && !ping.exec(QStringLiteral("SELECT 1")))
            m_open = false;
        if (m_open)
            return false;
    }
    return false;
}

bool ServerLocks::take(const QString& sql, const QVariantList& key, HeldKey held) {
    bool taken = false;
    if (!ask(sql, key, &taken) || !taken)
        return false;
    ++m_held[held];
    return true;
}

bool ServerLocks::giveBack(HeldKey held) {
    auto it = m_held.find(held);
    if (it == m_held.end())
        return false;
    if (--it.value() == 0)
        m_held.erase(it);
    return true;
}

bool ServerLocks::tryLock(qint64 key) {
    return take(QStringLiteral("SELECT pg_try_advisory_lock(?)"), {key}, {1, key});
}

bool ServerLocks::tryLockShared(qint64 key) {
    return take(QStringLiteral("SELECT pg_try_advisory_lock_shared(?)"), {key}, {1, key});
}

void ServerLocks::unlock(qint64 key) {
    if (!giveBack({1, key}))
        return;
    // Shared and exclusive takes of one key are not mixed by the callers: one of the two is held.
    bool done = false;
    if (ask(QStringLiteral("SELECT pg_advisory_unlock(?)"), {key}, &done) && !done)
        ask(QStringLiteral("SELECT pg_advisory_unlock_shared(?)"), {key});
}

namespace {
qint64 pairValue(qint32 key1, qint32 key2) {
    return qint64(quint64(quint32(key1)) << 32 | quint32(key2));
}
} // namespace

bool ServerLocks::tryLock(qint32 key1, qint32 key2) {
    return take(QStringLiteral("SELECT pg_try_advisory_lock(?::integer, ?::integer)"), {key1, key2},
                {2, pairValue(key1, key2)});
}

void ServerLocks::unlock(qint32 key1, qint32 key2) {
    if (giveBack({2, pairValue(key1, key2)}))
        ask(QStringLiteral("SELECT pg_advisory_unlock(?::integer, ?::integer)"), {key1, key2});
}

bool ServerLocks::alive() {
    const QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery ping(db);
    if (m_open && db.isOpen() && ping.exec(QStringLiteral("SELECT 1")))
        return true;
    m_open = false;
    m_held.clear();
    return false;
}

QString ServerLocks::unreachable() {
    if (alive() || connect())
        return {};
    return m_failure.isEmpty() ? QStringLiteral("no connection") : m_failure;
}

QString ServerLocks::holder(qint64 key) {
    if (!connect())
        return {};
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    // A bigint key shows in pg_locks as its high and low 32 bits.
    query.prepare(QStringLiteral(
        "SELECT a.application_name FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
        "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 AND l.classid = ? AND l.objid = ? "
        "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
        "AND l.pid <> pg_backend_pid() LIMIT 1"));
    query.addBindValue(qint64(quint64(key) >> 32));
    query.addBindValue(qint64(quint64(key) & 0xffffffffu));
    if (!query.exec() || !query.next())
        return {};
    const QStringList parts = query.value(0).toString().split(QLatin1Char(' '));
    if (parts.size() < 2)
        return {};
    const QString who =
        parts.at(0) == QLatin1String("kivroctl") ? QStringLiteral("the kivroctl service") : parts.at(0);
    QString text = QStringLiteral("%1 (pid %2)").arg(who, parts.at(1));
    if (parts.size() >= 3 && parts.at(2) != QSysInfo::machineHostName())
        text += QStringLiteral(" on ") + parts.at(2);
    return text;
}

QByteArray ServerLocks::info(const QString& name) {
    if (!connect())
        return {};
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    query.prepare(QStringLiteral("SELECT \"Value\" FROM \"StoreInfo\" WHERE \"Name\" = ?"));
    query.addBindValue(name);
    if (!query.exec() || !query.next())
        return {};
    return query.value(0).toByteArray();
}

bool ServerLocks::setInfo(const QString& name, const QByteArray& value) {
    if (!connect())
        return false;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    query.prepare(QStringLiteral("INSERT INTO \"StoreInfo\" (\"Name\", \"Value\") VALUES (?, ?) "
                                 "ON CONFLICT (\"Name\") DO UPDATE SET \"Value\" = excluded.\"Value\""));
    query.addBindValue(name);
    query.addBindValue(value);
    return query.exec();
}

} // namespace kivro
