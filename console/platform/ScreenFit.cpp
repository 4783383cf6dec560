#include "ScreenFit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QWidget>

namespace kivro {

namespace {
// The line height of the usual desktop font (9 or 10 points at 96 dots per inch).
constexpr qreal UsualLineHeight = 17.0;

} // namespace

QMargins ScreenFit::frameMargins(const QWidget* window) {
    const QRect outer = window->frameGeometry();
    const QRect inner = window->geometry();
    if (outer != inner)
        return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                        outer.bottom() - inner.bottom());
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return {};
    return QMargins(4, 28, 4, 4);
}

QSize ScreenFit::scaled(const QWidget* window, QSize usual) {
    const qreal factor = qMax(1.0, window->fontMetrics().height() / UsualLineHeight);
    return (QSizeF(usual) * factor).toSize();
}

void ScreenFit::fit(QWidget* window) {
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QMargins frame = frameMargins(window);
    const QSize room = area.size().shrunkBy(frame);
    const QSize size = window->size().boundedTo(room).expandedTo(window->minimumSize());
    if (size != window->size())
        window->resize(size);
    // A window the window manager places is left to it; one the program placed is kept on the screen.
    if (!window->testAttribute(Qt::WA_Moved))
        return;
    const QSize outer = size.grownBy(frame);
    const QPoint at = window->pos();
    const QPoint fitted(qMax(area.left(), qMin(at.x(), area.right() + 1 - outer.width())),
                        qMax(area.top(), qMin(at.y(), area.bottom() + 1 - outer.height())));
    if (fitted != at)
        window->move(fitted);
}

bool ScreenFit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show && watched->isWidgetType() && !event->spontaneous()) {
        auto* widget = static_cast<QWidget*>(watched);
        const Qt::WindowType type = widget->windowType();
        if (widget->isWindow() && (type == Qt::Window || type == Qt::Dialog))
            fit(widget);
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kivro
