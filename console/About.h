#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace kivro {

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);

    QLabel* ProgramIcon;
    QLabel* ProductName;
    QLabel* Version;
    QLabel* Comments;
    QPushButton* OKButton;

public slots:
    void OKButtonClick();

protected:
    void changeEvent(QEvent* event) override;

private:
    void fitText();
};

} // namespace kivro
