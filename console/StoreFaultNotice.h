#pragma once

#include <QDialog>
#include <QString>
#include <QTime>

class QLabel;
class QPushButton;

namespace kivro {

// Tells the operator that a write to the store failed. One notice at a time, not modal: a store fault
// tends to repeat (every poll, every timer on a full disk), and a box for each would pile up and hold the
// operator's hands. Repeats are counted on the open notice, which shows the latest fault.
class StoreFaultNotice : public QDialog {
    Q_OBJECT
public:
    explicit StoreFaultNotice(QWidget* parent = nullptr);

    // Shows this fault as the latest one and counts it.
    void add(const QString& text);
    int faults() const { return m_faults; }

    QLabel* Message;
    QLabel* Count;
    QPushButton* CloseButton;

private:
    int m_faults = 0;
    QTime m_since;
};

// Logs the fault and puts it on the open notice, or opens one.
void ShowStoreFault(const QString& text);

} // namespace kivro
