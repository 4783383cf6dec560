#pragma once

#include <QDialog>
#include <QList>
#include <QRect>
#include <QString>

class QLabel;
class QPushButton;

namespace kivro {

// The notice that names a device the command channel could not reach. One window per failure,
// above every other window, not modal; it stays until its Close button is pressed.
//
// Notices stand in a column from a corner of the screen, where they cover neither the window the
// operator works in nor a dialog, and they can be closed while a dialog is open. At most
// MaxOpenNotices are open; the newest one counts the devices that failed beyond them.
class TConFail : public QDialog {
    Q_OBJECT
public:
    explicit TConFail(QWidget* parent = nullptr);

    QString DeviceName;
    QLabel* Label1;
    // Under the message of the newest notice: how many more devices could not be reached.
    QLabel* MoreLabel;
    QPushButton* Button1;

    // Room kept between two notices, and between a notice and what it must not cover.
    static constexpr int Gap = 8;
    // At most this many notices are open at once. A whole site failing would otherwise put one window
    // per device on the desktop; a failure beyond the limit is still in the log, the stored status and
    // History, and the newest notice counts it.
    static constexpr int MaxOpenNotices = 10;

    // The notices now on screen, oldest first.
    static QList<TConFail*> openNotices();
    // Failures beyond the open notices since the notices were last all closed.
    int missed() const { return m_missed; }
    void setMissed(int count);

public slots:
    void Button1Click();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormShow();
    void layOut();
    void placeButton();
    void place();

    int m_missed = 0;
};

// Opens a new connection-failure notice for the device and returns at once. While
// TConFail::MaxOpenNotices are open it opens none and counts the failure on the newest notice instead.
// True when a notice was opened.
bool ShowConnectFailed(const QString& name);

// Where a notice of this size (frame included) goes: the first free place of a column that starts at a
// corner of the area, bottom right first, that overlaps no rectangle of `taken` and, where there is such
// a place, none of `avoid`.
QPoint FreePlace(const QRect& area, const QSize& size, const QList<QRect>& taken, const QList<QRect>& avoid);

} // namespace kivro
