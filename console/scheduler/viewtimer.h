#pragma once

#include "platform/Context.h"
#include "store/TableHandle.h"

#include <QDate>
#include <QTime>
#include <QWidget>

class QPushButton;
class QTableWidget;

namespace kivro {

class TSetTimerFRM;

// The timers of one device or group: what, how often, when next. New and Edit go through the Set Timer
// dialog, Delete removes the selected timer at once.
//
// The window owns neither the main list nor the runner: after a change to a row's Timer flag it emits
// mainListChanged() (the main window rebuilds its list), and after any change to the timers it emits
// timersChanged() (the runner's RefreshTimers, which moves the rows on to their due days) before it
// fills its grid again. The console connects both. Signals rather than references, because the runner
// is created after this window at start-up.
class TViewTimerFrm : public QWidget {
    Q_OBJECT
public:
    TViewTimerFrm(Context& ctx, TSetTimerFRM& setTimer, QWidget* parent = nullptr);

    // Shows the window, modeless, with the timers of the Master row `index`.
    void ShowForDevice(quint16 index);
    void FillGrid();

    static QString EveryText(int every);
    // The user's short date, " at ", then the time as 06:30 PM.
    static QString NextEventText(QTime timeOfDay, QDate date);

    // The TimerIndex kept with a grid row; -1 for the empty row.
    int timerIndexAt(int row) const;

    quint16 DeviceIndex = 0;
    QTableWidget* theGrid;
    QPushButton* New;
    QPushButton* Edit;
    QPushButton* Delete;
    QPushButton* CloseBtn;

signals:
    void mainListChanged();
    void timersChanged();

public slots:
    void NewClick();
    void EditClick();
    void DeleteClick();
    void CloseBtnClick();

private:
    void FormCreate();
    void setDeviceTimerFlag(bool on);
    int selectedTimerIndex() const;

    Context& m_ctx;
    TSetTimerFRM& m_setTimer;
    TableHandle TimerTable;
    TableHandle MasterTable;
};

} // namespace kivro
