#pragma once

#include "platform/Context.h"
#include "store/TableHandle.h"

#include <QDate>
#include <QDialog>
#include <QSpinBox>
#include <QTime>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QDateEdit;
class QGroupBox;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTimeEdit;

namespace kivro {

// Whole-number entry that takes any typed digits and brings them within its bounds when it loses the
// focus; text that is not a number becomes `notANumber`.
class SpinEdit : public QSpinBox {
    Q_OBJECT
public:
    SpinEdit(int minimum, int maximum, int notANumber, QWidget* parent = nullptr);

protected:
    QValidator::State validate(QString& text, int& pos) const override;
    void fixup(QString& text) const override;
    int valueFromText(const QString& text) const override;

private:
    int clamped(const QString& text) const;
    int m_notANumber;
};

// The Set Timer dialog: one power task, how often, and when; on OK it writes one Timer row.
// Every caller calls ResetForNew or LoadTimer first, then ShowForDevice.
class TSetTimerFRM : public QDialog {
    Q_OBJECT
public:
    explicit TSetTimerFRM(Context& ctx, QWidget* parent = nullptr);

    void ResetForNew();
    // Raises KivroError when no row has that TimerIndex.
    void LoadTimer(quint16 timerIndex);
    // Modal; QDialog::Accepted after OK (the row is written), QDialog::Rejected otherwise.
    int ShowForDevice(quint16 index);

    int SelectedTask() const;
    int SelectedEvery() const;
    quint16 WeekdayMask() const;
    quint16 MonthMask() const;
    void SaveTimer(int task, int every, int count, QTime timeOfDay, quint16 dayOfWeek, quint16 month,
                   QDate date);

    quint16 DeviceIndex = 0;
    bool NewTimer = true;
    quint16 EditTimerIndex = 0;

    QGroupBox* GroupBox1;
    QRadioButton* PowerOnRB;
    QRadioButton* PowerOff;
    QRadioButton* RebootRB;
    QRadioButton* PulseRB;
    QRadioButton* PowerCycle;
    QGroupBox* GroupBox2;
    QRadioButton* DayRB;
    QRadioButton* WeekRB;
    QRadioButton* MonthRB;
    QRadioButton* YearRB;
    QRadioButton* OnceRB;
    QGroupBox* GroupBox3;
    QStackedWidget* PageControl1;
    QWidget* TabSheet1;
    QWidget* TabSheet2;
    QWidget* Month;
    QWidget* Year;
    QWidget* Once;
    SpinEdit* DaySpin;
    QTimeEdit* DayTime;
    SpinEdit* WeekSpin;
    QCheckBox* SunCB;
    QCheckBox* MonCB;
    QCheckBox* TueCB;
    QCheckBox* WedCB;
    QCheckBox* TruCB;
    QCheckBox* FriCB;
    QCheckBox* SatCB;
    QTimeEdit* WeekTime;
    SpinEdit* MonthSpin;
    QCheckBox* JanCB;
    QCheckBox* FebCB;
    QCheckBox* MarCB;
    QCheckBox* AprCB;
    QCheckBox* MayCB;
    QCheckBox* JuneCB;
    QCheckBox* JulyCB;
    QCheckBox* AugCB;
    QCheckBox* SepCB;
    QCheckBox* OctCB;
    QCheckBox* NovCB;
    QCheckBox* DecCB;
    QTimeEdit* MonthTime;
    QDateEdit* YearDate;
    QTimeEdit* YearTime;
    QDateEdit* OnceDate;
    QTimeEdit* OnceTime;
    // Shown only for a protected device.
    QLabel* ProtectedNote;
    QPushButton* Button1;
    QPushButton* Button2;

public slots:
    void FormShow();
    void PowerOnRBClick();
    void DayRBClick();
    void Button1Click();
    void Button2Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildControls();
    void ShowTaskCaption();
    void ShowEveryPage();
    // The first failing check refuses OK; true when every check passes.
    bool checkInput();
    QList<QCheckBox*> weekdayBoxes() const; // bit order: Sunday first
    QList<QCheckBox*> monthBoxes() const;   // bit order: January first

    Context& m_ctx;
    void ShowProtectedNote(quint16 index);
    TableHandle TimerTable;
    QButtonGroup* m_tasks;
    QButtonGroup* m_kinds;
};

} // namespace kivro
