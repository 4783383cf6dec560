#include "BenchServer.h"

#include "platform/DataFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QThread>
#include <cstdio>

namespace kivro::bench {

namespace {
constexpr auto Database = "kivro_bench";
}

BenchServer::BenchServer(bool durable) {
    // Under /tmp, so that the cluster's owner (nobody, when run as root) reaches its socket.
    m_socketDir = QDir(QStringLiteral("/tmp")).filePath(
        QStringLiteral("kivro-bench-pg-%1-%2").arg(QCoreApplication::applicationPid()).arg(durable ? 1 : 0));
    QProcess start;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KIVRO_PG_DURABLE"), durable ? QStringLiteral("1") : QStringLiteral("0"));
    start.setProcessEnvironment(environment);
    start.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    start.start(QStringLiteral(KIVRO_PG_CLUSTER_SCRIPT), {QStringLiteral("start"), m_socketDir});
    if (!start.waitForFinished(120000) || start.exitCode() != 0) {
        std::fprintf(stderr, "could not start a PostgreSQL cluster\n");
        return;
    }
    m_started = true;
    const QString services = m_scratch.filePath(QStringLiteral("pg_service.conf"));
    QFile file(services);
    if (file.open(QIODevice::WriteOnly | QIODevice::Text))
        file.write(QStringLiteral("[%1]\nhost=%2\nuser=kivro\ndbname=%3\n\n")
                       .arg(service(), m_socketDir, QLatin1String(Database))
                       .toUtf8());
    file.close();
    qputenv("PGSERVICEFILE", QFile::encodeName(services));
    resetDatabase();
}

BenchServer::~BenchServer() {
    if (!m_started)
        return;
    QProcess stop;
    stop.start(QStringLiteral(KIVRO_PG_CLUSTER_SCRIPT), {QStringLiteral("stop"), m_socketDir});
    stop.waitForFinished(60000);
}

QString BenchServer::psql(const QString& sql) const {
    return psqlOn(QLatin1String(Database), sql);
}

QString BenchServer::psqlOn(const QString& database, const QString& sql) const {
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("PGSERVICEFILE"));
    run.setProcessEnvironment(environment);
    run.start(QStringLiteral("psql"),
              {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("-A"),
               QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), m_socketDir,
               QStringLiteral("-U"), QStringLiteral("kivro"), QStringLiteral("-d"), database,
               QStringLiteral("-c"), sql});
    if (!run.waitForFinished(600000) || run.exitCode() != 0) {
        std::fprintf(stderr, "psql failed: %s\n%s\n", qPrintable(sql), run.readAllStandardError().constData());
        return {};
    }
    return QString::fromUtf8(run.readAllStandardOutput()).trimmed();
}

void BenchServer::resetDatabase() const {
    psqlOn(QStringLiteral("postgres"),
           QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(QLatin1String(Database)));
    psqlOn(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE \"%1\"").arg(QLatin1String(Database)));
}

void pointFolderAt(const QString& home, const QString& service, const QString& keyFrom) {
    QDir().mkpath(home);
    QSettings settings(DataFolder::single(home).settingsPath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Store/Driver"), QStringLiteral("postgresql"));
    settings.setValue(QStringLiteral("Store/Service"), service);
    settings.sync();
    if (!keyFrom.isEmpty())
        QFile::copy(DataFolder::single(keyFrom).keyPath(), DataFolder::single(home).keyPath());
}

void writeSetting(const QString& home, const QString& key, const QVariant& value) {
    QDir().mkpath(home);
    QSettings settings(DataFolder::single(home).settingsPath(), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

QString loadLine() {
    QFile file(QStringLiteral("/proc/loadavg"));
    QString load = file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(' ', 0, 2)
                                                  : QStringLiteral("?");
    return QStringLiteral("load average %1 (1, 5, 15 min) on %2 processors shared with others")
        .arg(load)
        .arg(QThread::idealThreadCount());
}

} // namespace kivro::bench
