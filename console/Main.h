#pragma once

#include "editors/GroupProperties.h"
#include "platform/Context.h"
#include "safety/SafetyRules.h"
#include "store/ChangeWatcher.h"
#include "store/HistoryRecord.h"
#include "store/Kivro.h"
#include "store/Removal.h"
#include "store/TableHandle.h"

#include <QElapsedTimer>
#include <QHash>

#include <QMainWindow>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <functional>
#include <optional>

class QAction;
class QLabel;
class QKeyEvent;
class QMenu;
class QPushButton;
class QTimer;

namespace kivro {

class KivroCheckList;
class KivroTabBar;
class HistoryWindow;
class StoreFaults;
class TAboutBox;
class TCmndProc;
class TConFail;
class TGroupPropFRM;
class TItemPropFRM;
class TSetTimerFRM;
class TTimerFrm;
class TViewTimerFrm;

// The windows the main window reaches. The assembly makes them while the main window is being made
// (they are its children) and hands them over as references, so none of them can be missing.
struct ConsoleWindows {
    TItemPropFRM& itemProp;
    TGroupPropFRM& groupProp;
    TSetTimerFRM& setTimer;
    TViewTimerFrm& viewTimer;
    TCmndProc& cmndProc;
    TConFail& conFail;
    TTimerFrm& timerFrm;
    TAboutBox& aboutBox;
    HistoryWindow& history;
};

class TKivroCCMain;
// Makes the other windows as children of the main window, which is built up to its own handles.
using WindowMaker = std::function<ConsoleWindows(TKivroCCMain& owner)>;

// The console's main window: the device list with its group tabs, the power commands, polling,
// and the way to every other window.
class TKivroCCMain : public QMainWindow, public GroupTableAccess {
    Q_OBJECT
public:
    // Positions in the "&Poll" menu; the settings file stores the position of the ticked item.
    enum PollMode {
        PollNever = 2,
        Poll15 = 3,
        PollHalf = 4,
        Poll1 = 5,
        Poll2 = 6,
        Poll4 = 7,
        Poll8 = 8,
        Poll12 = 9,
        Poll24 = 10
    };

    TKivroCCMain(Context& ctx, const WindowMaker& makeWindows);
    ~TKivroCCMain() override;

    const ConsoleWindows& windows() const { return m_windows; }
    // The one place the console's store faults go; its status bar says when the server is away.
    StoreFaults& storeFaults() { return *m_storeFaults; }

    // Start-up: poll setting, every Status to Unknown, the list, the poll on the first tick.
    void FormCreate();

    // The list and the tabs.
    void MakeList();
    void ClearList();
    void MakeGroupList(quint16 groupIndex);
    void OpenGroupMembers(quint16 groupIndex) override;
    void CloseGroupMembers() override;
    void CheckItemsWithIndex(quint16 index, bool ticked);
    void WipeDatabase();

    // Commands.
    void SendToChecked(quint8 action);
    // A line in the status bar for a while.
    void showStatus(const QString& text);
    static constexpr int StatusMessageMs = 15000;
    void SendToItem(quint8 action);
    void QueueAction(quint8 action);
    void PowerOnItem(const TKivro& entry);
    void PowerOffItem(const TKivro& entry);
    void RebootItem(const TKivro& entry);
    void PulseItem(const TKivro& entry);
    void CycleItem(const TKivro& entry);
    void PollAll();
    void LoadPollMode();
    void UncheckPollItems();
    void PollClick(QAction* sender);
    // The start-up poll, on the first tick of PollTiler.
    void PollTilerTimer();
    // Second 0 of a minute whose schedule this console keeps (it fires the timers, see TimerRunner): the
    // poll that the ticked setting asks for. One process per data folder polls on the schedule.
    void ScheduledPoll(const QDateTime& now);
    // The ticked setting's position, or -1 when none is ticked.
    int pollMode() const;
    bool pollDue(const QDateTime& now) const;

    TableHandle& masterTable() override { return MasterTable; }
    TableHandle& groupTable() override { return GroupTable; }
    TKivro* selectedEntry();

    quint16 CurrentIndex = 0;
    // What the command being issued comes from (the buttons or the row menu); set with CurrentIndex.
    CommandSource CurrentSource = CommandSource::Button;
    bool PollOnStart = false;

    KivroTabBar* KivroTabs;
    KivroCheckList* KivroList;
    QTimer* PollTiler;
    QPushButton* OnBTN;
    QPushButton* OffBTN;
    QPushButton* RebootBtn;
    QPushButton* PulseBTN;
    QPushButton* CycleBTN;
    QPushButton* QueryBTN;
    QPushButton* selAll;
    QPushButton* selNone;
    QMenu* PopupMenu;
    QMenu* PollMenu;
    QAction* Now1;
    QList<QAction*> PollItems; // positions 2..10, in menu order
    QAction* Parallel1;
    // The status bar's "done of total" while the channel works through many entries; made when first needed.
    QLabel* ProgressLabel = nullptr;
    // Fewer entries than this at once show no progress: they are over before it could be read.
    static constexpr int ProgressFrom = 10;
    static constexpr int ProgressUpdateMs = 250;
    QAction* Kivro1;
    QAction* Group1;
    QAction* MinimizeToTray1;
    QAction* Close1;
    QAction* ResetUtility1;
    QAction* History1;
    QAction* ConfirmAbove1;
    QAction* UndoDelete1;
    // Offered in the status bar for a while after a Delete.
    QPushButton* UndoButton = nullptr;
    static constexpr int UndoOfferMs = 30000;
    QAction* PowerON1;
    QAction* PowerOFF1;
    QAction* Reboot1;
    QAction* Pulse1;
    QAction* Cycle1;
    QAction* Query1;
    QAction* AddTimer1;
    QAction* ViewTimers1;
    QAction* OpenInBrowser1;
    QAction* Ping1;
    QAction* Delete1;
    QAction* Properties1;
    // The tray icon's menu, made with the icon.
    QMenu* TrayMenu = nullptr;
    QAction* Restore1 = nullptr;
    QAction* TrayClose1 = nullptr;
    QSystemTrayIcon* trayIcon() const { return m_tray; }

signals:
    // The operator closed the main window: the program ends, whatever other windows are open.
    void closed();

public slots:
    void KivroTabsChange();
    void KivroListClickCheck(int row);
    void KivroListMouseDown(const QPoint& viewportPos);
    void PopupMenuPopup();
    void selAllClick();
    void selNoneClick();
    void Delete1Click();
    void OpenInBrowser1Click();
    void Ping1Click();
    void ResetUtility1Click();
    void History1Click();
    void ConfirmAbove1Click();
    void UndoDelete1Click();
    void Now1Click();
    void Parallel1Click();
    // The channel moved on: the status bar shows how far (throttled), and how it ended.
    void showProgress();
    void Kivro1Click();
    void Group1Click();
    void Properties1Click();
    void AddTimer1Click();
    void ViewTimers1Click();
    void MinimizeToTray1Click();
    void TrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void RestoreFromTray();
    void repaintList();
    // Another process changed the store: statuses repaint the rows in sight; devices and groups rebuild
    // the list, keeping the tab, the selected row and the scroll position. Waits while a dialog is open.
    void followStore(kivro::StoreChanges changes);
    // ClearList and MakeList: the list follows the tables after a change made elsewhere.
    void rebuild();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildMenus();
    void buildBody();
    void KivroListDrawItem(QPainter& painter, int row, const QRect& rect, bool selected);
    bool FormKeyDown(const QKeyEvent& key);
    bool KivroListKeyDown(const QKeyEvent& key);
    void sortByName(QList<TKivro>& entries);
    bool findCurrentRow();
    void releaseCurrentRow();
    int addGroupTab(const QString& name);
    TKivro entryFromRow(const TableHandle& master, bool full) const;
    void setCheckedField(quint16 index, bool ticked);
    void tickAll(bool ticked);
    void popupCommand(quint8 action);
    void sendUnlessServerAway(const QString& what, const std::function<void()>& send);
    void sendToTicked(quint8 action, const QList<quint16>& ticked);
    QList<quint16> safeTargets(quint8 action, const QList<safety::NamedDevice>& devices, bool alone);
    void armPollTiler();
    void onPollTilerTick();
    QPixmap picture(const QString& name);
    bool confirmClose();
    void rebuildKeepingView();
    void showEmptyHint();

    Context& m_ctx;
    TableHandle MasterTable;
    TableHandle GroupTable;
    TableHandle TimerTable;
    // After the handles: the group dialog reaches them through this window.
    const ConsoleWindows m_windows;
    StoreFaults* m_storeFaults;
    QHash<QString, QPixmap> m_pictures;
    QSystemTrayIcon* m_tray = nullptr;
    std::optional<RemovedRow> m_lastRemoved;
    QTimer* UndoOffer = nullptr;
    bool m_batch = false;          // SendToChecked has MasterTable open on every ticked row
    StoreChanges m_pendingChanges; // seen while a dialog was open, followed once it has closed
    QTimer* m_followLater;
    QTimer* m_progressHide = nullptr;
    QElapsedTimer m_progressShown;
};

} // namespace kivro
