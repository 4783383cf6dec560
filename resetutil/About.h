#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace kivro::rst {

// The About box, made once at start-up and shown without blocking the main window.
class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);

    QLabel* ProgramIcon = nullptr;
    QLabel* ProductName = nullptr;
    QLabel* Version = nullptr;
    QLabel* Comments = nullptr;
    QLabel* SupportLine1 = nullptr;
    QLabel* SupportLine2 = nullptr;
    QPushButton* OKButton = nullptr;

public slots:
    void OKButtonClick();

protected:
    void showEvent(QShowEvent* event) override;
};

} // namespace kivro::rst
