#pragma once

#include <QMargins>
#include <QObject>
#include <QSize>

class QWidget;

namespace kivro {

// Every window of the console opens within its screen: one that would be larger than the screen's free
// area opens as large as that area allows (never below what its controls need), and one placed partly
// off the screen is moved onto it. Watches the windows as they are shown; the console installs it on the
// application.
class ScreenFit : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Fits the window to its screen now.
    static void fit(QWidget* window);
    // A window's first size: the size it has at the usual font, grown in step with a larger font.
    static QSize scaled(const QWidget* window, QSize usual);
    // The window manager's frame around the window: as it was when the window was last shown, else a
    // title bar and thin borders; none without a window manager (the offscreen platform).
    static QMargins frameMargins(const QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace kivro
