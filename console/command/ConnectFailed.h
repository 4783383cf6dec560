#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

namespace kivro {

// The notice that names a device the command channel could not reach. One window per failure,
// above every other window, not modal; it stays until its Close button is pressed.
class TConFail : public QDialog {
    Q_OBJECT
public:
    explicit TConFail(QWidget* parent = nullptr);

    QString DeviceName;
    QLabel* Label1;
    QPushButton* Button1;

    // Offset of each new notice from the one opened before it.
    static constexpr int CascadeStep = 24;
    // At most this many notices are open at once. A whole site failing would otherwise put one window
    // per device on the desktop; a failure beyond the limit is still in the log and the stored status.
    static constexpr int MaxOpenNotices = 10;

    // The notices now on screen.
    static int openNotices();

public slots:
    void Button1Click();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void FormShow();
    void placeButton();
    void cascade();
};

// Opens a new connection-failure notice for the device and returns at once; opens none while
// TConFail::MaxOpenNotices are open. True when a notice was opened.
bool ShowConnectFailed(const QString& name);

} // namespace kivro
