#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace kivro {

// The list's 16x16 pictures and the program icon, kept as named resources.
namespace Pictures {
QPixmap pixmap(const QString& name, qreal devicePixelRatio = 1.0);
QIcon programIcon();
// "1ON" ... "1BUSY" by status code; empty for a code without a picture.
QString statusPictureName(int status);
} // namespace Pictures

} // namespace kivro
