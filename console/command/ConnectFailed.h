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

} // namespace kivro
