#include "ExchangeProgress.h"

namespace kivro {

qint64 ExchangeProgress::leftMs() const {
    if (done <= 0)
        return -1;
    return qint64(double(elapsedMs) / done * (total - done) + 0.5);
}

QString ExchangeProgress::text() const {
    QString line = QStringLiteral("%1 of %2 done, %3 failed").arg(done).arg(total).arg(failed);
    if (finished())
        return line + QStringLiteral(", in %1").arg(RoughDuration(elapsedMs));
    if (const qint64 left = leftMs(); left >= 0)
        line += QStringLiteral(", about %1 left").arg(RoughDuration(left));
    return line;
}

QString RoughDuration(qint64 ms) {
    if (ms < 10 * 1000)
        return QStringLiteral("%1 s").arg(double(ms) / 1000, 0, 'f', 1);
    const qint64 seconds = (ms + 500) / 1000;
    if (seconds < 120)
        return QStringLiteral("%1 s").arg(seconds);
    const qint64 minutes = (seconds + 30) / 60;
    if (minutes < 120)
        return QStringLiteral("%1 min").arg(minutes);
    return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
}

} // namespace kivro
