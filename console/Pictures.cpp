#include "Pictures.h"

#include <QPainter>
#include <QSvgRenderer>

static void initConsoleResources() {
    Q_INIT_RESOURCE(console);
}

namespace kivro::Pictures {

namespace {
constexpr int Size = 16;
}

QPixmap pixmap(const QString& name, qreal devicePixelRatio) {
    initConsoleResources();
    QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
    const int side = qRound(Size * devicePixelRatio);
    QPixmap result(side, side);
    result.fill(Qt::white);
    if (renderer.isValid()) {
        QPainter painter(&result);
        renderer.render(&painter);
    }
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

QIcon programIcon() {
    initConsoleResources();
    return QIcon(QStringLiteral(":/icons/kivro-control-center.svg"));
}

QString statusPictureName(int status) {
    switch (status) {
    case 0:
        return QStringLiteral("1ON");
    case 1:
        return QStringLiteral("1OFF");
    case 2:
        return QStringLiteral("1CYCLE");
    case 3:
        return QStringLiteral("1Unknown");
    case 4:
        return QStringLiteral("1Error");
    case 5:
        return QStringLiteral("1BUSY");
    default:
        return {};
    }
}

} // namespace kivro::Pictures
