#include "PictureButton.h"

#include <QPainter>

namespace kivro::rst {

PictureButton::PictureButton(const QString& picture, const QString& pressedPicture, QWidget* parent)
    : QAbstractButton(parent), m_picture(picture), m_pressed(pressedPicture) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

QSize PictureButton::sizeHint() const {
    return m_picture.isValid() ? m_picture.defaultSize() : QSize(48, 48);
}

void PictureButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer& picture = isDown() ? m_pressed : m_picture;
    picture.render(&painter, QRectF(rect()));
}

} // namespace kivro::rst
