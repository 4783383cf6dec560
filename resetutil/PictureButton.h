#pragma once

#include <QAbstractButton>
#include <QSvgRenderer>

namespace kivro::rst {

// A button that is only a picture, with a second picture while it is held down.
class PictureButton : public QAbstractButton {
    Q_OBJECT
public:
    PictureButton(const QString& picture, const QString& pressedPicture, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSvgRenderer m_picture;
    QSvgRenderer m_pressed;
};

} // namespace kivro::rst
