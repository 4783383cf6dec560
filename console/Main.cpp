#include "Main.h"

#include "About.h"
#include "HistoryWindow.h"
#include "KivroList.h"
#include "KivroTabBar.h"
#include "ParallelExchanges.h"
#include "Pictures.h"
#include "StoreFaults.h"
#include "command/CommandProcessor.h"
#include "command/ExchangeSettings.h"
#include "editors/GroupProperties.h"
#include "editors/ItemProperties.h"
#include "platform/Dialogs.h"
#include "platform/Errors.h"
#include "platform/NameOrder.h"
#include "platform/ScreenFit.h"
#include "platform/Shell.h"
#include "platform/ShownText.h"
#include "safety/SafetyRules.h"
#include "schedule/PollSetting.h"
#include "schedule/RunnerLock.h"
#include "scheduler/SetTimer.h"
#include "scheduler/Timer.h"
#include "scheduler/viewtimer.h"
#include "store/ChangeWatcher.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"
#include "store/Lookup.h"
#include "store/Removal.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QSettings>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

namespace kivro {

namespace {
const QString NameField = QStringLiteral("Name");
const QString GroupField = QStringLiteral("Group");
const QString CheckedField = QStringLiteral("Checked");
const QString StatusField = QStringLiteral("Status");
const QString TimerField = QStringLiteral("Timer");
const QString IndexField = QStringLiteral("Index");

// Poll menu positions 2..10 with their captions, in menu order.
const char* const PollCaptions[] = {"Never",         "Every 15 Minutes", "Every 1/2 Hour",
                                    "Every Hour",    "Every 2 Hours",    "Every 4 Hours",
                                    "Every 8 Hours", "Every 12 Hours",   "Once A Day"};
constexpr int FirstPollPosition = 2;
constexpr int LastPollPosition = 10;
constexpr int MaxTabTextWidth = 300;
} // namespace

TKivroCCMain::TKivroCCMain(Context& ctx, const WindowMaker& makeWindows)
    : m_ctx(ctx), MasterTable(ctx.db, Table::Master), GroupTable(ctx.db, Table::Group),
      TimerTable(ctx.db, Table::Timer), m_windows(makeWindows(*this)),
      m_storeFaults(new StoreFaults(ctx.db, *this)) {
    setObjectName(QStringLiteral("KivroCCMain"));
    setWindowTitle(QStringLiteral("Kivro Control Center"));
    setWindowIcon(Pictures::programIcon());
    resize(ScreenFit::scaled(this, QSize(520, 420)));
    buildMenus();
    buildBody();

    PollTiler = new QTimer(this);
    PollTiler->setSingleShot(true);
    PollTiler->setTimerType(Qt::PreciseTimer);
    connect(PollTiler, &QTimer::timeout, this, &TKivroCCMain::onPollTilerTick);
    armPollTiler();

    m_followLater = new QTimer(this);
    m_followLater->setSingleShot(true);
    m_followLater->setInterval(250);
    connect(m_followLater, &QTimer::timeout, this, [this] { followStore({}); });

    // Key preview: the window sees key presses before the focused control does.
    qApp->installEventFilter(this);
}

TKivroCCMain::~TKivroCCMain() {
    qApp->removeEventFilter(this);
}

void TKivroCCMain::buildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    QMenu* newMenu = file->addMenu(QStringLiteral("&New"));
    Kivro1 = newMenu->addAction(QStringLiteral("&Kivro "), this, &TKivroCCMain::Kivro1Click);
    Kivro1->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_N));
    Group1 = newMenu->addAction(QStringLiteral("&Group"), this, &TKivroCCMain::Group1Click);
    Group1->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_G));
    UndoDelete1 = file->addAction(QStringLiteral("Undo Delete"), this, &TKivroCCMain::UndoDelete1Click);
    UndoDelete1->setEnabled(false);
    file->addSeparator();
    MinimizeToTray1 =
        file->addAction(QStringLiteral("Minimize to Tray"), this, &TKivroCCMain::MinimizeToTray1Click);
    Close1 = file->addAction(QStringLiteral("Close"), this, &QWidget::close);

    PollMenu = menuBar()->addMenu(QStringLiteral("&Poll"));
    Now1 = PollMenu->addAction(QStringLiteral("&Now"), this, &TKivroCCMain::Now1Click);
    PollMenu->addSeparator();
    for (const char* caption : PollCaptions) {
        QAction* item = PollMenu->addAction(QString::fromLatin1(caption));
        item->setCheckable(true);
        connect(item, &QAction::triggered, this, [this, item] { PollClick(item); });
        PollItems.append(item);
    }
    PollMenu->addSeparator();
    Parallel1 =
        PollMenu->addAction(QStringLiteral("Parallel Exchanges…"), this, &TKivroCCMain::Parallel1Click);

    QMenu* tools = menuBar()->addMenu(QStringLiteral("&Tools"));
    ResetUtility1 =
        tools->addAction(QStringLiteral("Reset Utility"), this, &TKivroCCMain::ResetUtility1Click);
    History1 = tools->addAction(QStringLiteral("History…"), this, &TKivroCCMain::History1Click);
    ConfirmAbove1 =
        tools->addAction(QStringLiteral("Confirm Mass Switching…"), this, &TKivroCCMain::ConfirmAbove1Click);

    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName(QStringLiteral("PopupMenu"));
    PowerON1 =
        PopupMenu->addAction(QStringLiteral("Power ON"), this, [this] { popupCommand(ActionPowerOn); });
    PowerOFF1 =
        PopupMenu->addAction(QStringLiteral("Power OFF"), this, [this] { popupCommand(ActionPowerOff); });
    Reboot1 = PopupMenu->addAction(QStringLiteral("Reboot"), this, [this] { popupCommand(ActionReboot); });
    Pulse1 = PopupMenu->addAction(QStringLiteral("Pulse"), this, [this] { popupCommand(ActionPulse); });
    Cycle1 = PopupMenu->addAction(QStringLiteral("Cycle"), this, [this] { popupCommand(ActionCycle); });
    Query1 = PopupMenu->addAction(QStringLiteral("Query"), this, [this] { popupCommand(ActionQuery); });
    PopupMenu->addSeparator();
    AddTimer1 = PopupMenu->addAction(QStringLiteral("Add Timer"), this, &TKivroCCMain::AddTimer1Click);
    ViewTimers1 = PopupMenu->addAction(QStringLiteral("View Timers"), this, &TKivroCCMain::ViewTimers1Click);
    PopupMenu->addSeparator();
    OpenInBrowser1 =
        PopupMenu->addAction(QStringLiteral("Open In Browser"), this, &TKivroCCMain::OpenInBrowser1Click);
    Ping1 = PopupMenu->addAction(QStringLiteral("Ping"), this, &TKivroCCMain::Ping1Click);
    PopupMenu->addSeparator();
    Delete1 = PopupMenu->addAction(QStringLiteral("Delete"), this, &TKivroCCMain::Delete1Click);
    Properties1 = PopupMenu->addAction(QStringLiteral("Properties"), this, &TKivroCCMain::Properties1Click);
    connect(PopupMenu, &QMenu::aboutToShow, this, &TKivroCCMain::PopupMenuPopup);
}

void TKivroCCMain::buildBody() {
    auto* central = new QWidget(this);
    KivroTabs = new KivroTabBar(central);
    KivroTabs->setObjectName(QStringLiteral("KivroTabs"));
    KivroTabs->addTab(QStringLiteral("All"));
    KivroList = new KivroCheckList(central);
    KivroList->setRowPainter([this](QPainter& painter, int row, const QRect& rect, bool selected) {
        KivroListDrawItem(painter, row, rect, selected);
    });

    auto* left = new QVBoxLayout;
    left->setSpacing(0);
    left->addWidget(KivroTabs);
    left->addWidget(KivroList, 1);

    auto makeButton = [central](const char* name, const char* caption) {
        auto* button = new QPushButton(QString::fromLatin1(caption), central);
        button->setObjectName(QString::fromLatin1(name));
        return button;
    };
    OnBTN = makeButton("OnBTN", "Power ON");
    OffBTN = makeButton("OffBTN", "Power OFF");
    RebootBtn = makeButton("RebootBtn", "Reboot");
    PulseBTN = makeButton("PulseBTN", "Pulse");
    CycleBTN = makeButton("CycleBTN", "Cycle");
    QueryBTN = makeButton("QueryBTN", "Query");
    selAll = makeButton("selAll", "Select All");
    selNone = makeButton("selNone", "Select None");
    connect(OnBTN, &QPushButton::clicked, this, [this] { SendToChecked(ActionPowerOn); });
    connect(OffBTN, &QPushButton::clicked, this, [this] { SendToChecked(ActionPowerOff); });
    connect(RebootBtn, &QPushButton::clicked, this, [this] { SendToChecked(ActionReboot); });
    connect(PulseBTN, &QPushButton::clicked, this, [this] { SendToChecked(ActionPulse); });
    connect(CycleBTN, &QPushButton::clicked, this, [this] { SendToChecked(ActionCycle); });
    connect(QueryBTN, &QPushButton::clicked, this, [this] { SendToChecked(ActionQuery); });
    connect(selAll, &QPushButton::clicked, this, &TKivroCCMain::selAllClick);
    connect(selNone, &QPushButton::clicked, this, &TKivroCCMain::selNoneClick);

    auto* right = new QVBoxLayout;
    for (QPushButton* button : {OnBTN, OffBTN, RebootBtn, PulseBTN, CycleBTN, QueryBTN})
        right->addWidget(button);
    right->addSpacing(24);
    right->addWidget(selAll);
    right->addWidget(selNone);
    right->addStretch(1);

    auto* body = new QHBoxLayout(central);
    body->addLayout(left, 1);
    body->addLayout(right);
    setCentralWidget(central);

    connect(KivroTabs, &KivroTabBar::currentChanged, this, &TKivroCCMain::KivroTabsChange);
    connect(KivroList, &KivroCheckList::tickToggled, this, &TKivroCCMain::KivroListClickCheck);
    connect(KivroList, &KivroCheckList::rightButtonPressed, this, &TKivroCCMain::KivroListMouseDown);
}

// ---- Start-up ----------------------------------------------------------------------------------

void TKivroCCMain::FormCreate() {
    LoadPollMode();
    // Every device shows the question mark until its first reply; one statement, one transaction.
    MasterTable.setFilter(QString());
    MasterTable.setFiltered(false);
    MasterTable.writeAll(StatusField, StatusUnknown);
    MasterTable.close();
    MakeList();
    PollOnStart = true;
}

// ---- The list and the tabs ---------------------------------------------------------------------

TKivro TKivroCCMain::entryFromRow(const TableHandle& master, bool full) const {
    TKivro entry;
    entry.Index = quint16(master.asInt(IndexField));
    entry.Name = master.asString(NameField);
    entry.Group = master.asBool(GroupField);
    entry.Timer = master.asBool(TimerField);
    entry.Checked = master.asBool(CheckedField);
    if (full) {
        entry.IPAddress = master.asString(QStringLiteral("IPAddress"));
        entry.Port = master.field(QStringLiteral("Port")).toString().trimmed().toInt();
        entry.Status = quint8(master.asInt(StatusField));
    }
    return entry;
}

// Case-insensitive by the user's locale, as every list of names in the console.
void TKivroCCMain::sortByName(QList<TKivro>& entries) {
    NameOrder().sort(entries, [](const TKivro& entry) -> const QString& { return entry.Name; });
}

void TKivroCCMain::MakeList() {
    const int remembered = KivroTabs->currentIndex();

    // The rows are read in one pass straight into the entries, only the fields they hold (passwords stay
    // in the table): a large fleet is not held twice, once as table rows and once as entries.
    ListRows rows = ReadListRows(m_ctx.db);
    QList<TKivro>& groups = rows.groups;
    QList<TKivro>& devices = rows.devices;
    {
        const QSignalBlocker blockTabs(KivroTabs);
        KivroTabs->clearTabs();
        KivroTabs->addTab(QStringLiteral("All"));
        for (const TKivro& group : std::as_const(groups)) {
            const int tab = addGroupTab(group.Name);
            KivroTabs->setTabData(tab, group.Index);
        }
        KivroTabs->setCurrentIndex(0);
    }
    sortByName(groups);
    sortByName(devices);
    groups.append(std::move(devices));
    KivroList->rows().setEntries(std::move(groups));
    showEmptyHint();

    // The tab is restored by position; one that is gone falls back to "All".
    if (remembered > 0 && remembered < KivroTabs->count()) {
        {
            const QSignalBlocker blockTabs(KivroTabs);
            KivroTabs->setCurrentIndex(remembered);
        }
        KivroTabsChange();
    }
}

// An empty list says how to fill it: a first start shows nothing else.
void TKivroCCMain::showEmptyHint() {
    if (KivroList->count() > 0)
        KivroList->setEmptyText(QString());
    else if (KivroTabs->currentIndex() <= 0)
        KivroList->setEmptyText(
            QStringLiteral("No devices yet.\nAdd one with File > New > Kivro (Ctrl+Alt+N)."));
    else
        KivroList->setEmptyText(QStringLiteral("This group has no members.\nAdd them in its Properties."));
}

void TKivroCCMain::ClearList() {
    KivroList->rows().clear();
}

// A group's tab shows its name as stored, shortened in the middle when it is longer than a tab
// should be; the whole name is the tooltip.
int TKivroCCMain::addGroupTab(const QString& name) {
    const QString shown = ShownText::elided(name, KivroTabs->fontMetrics(), MaxTabTextWidth, Qt::ElideMiddle);
    const int tab = KivroTabs->addTab(ShownText::forMnemonics(shown));
    if (shown != name)
        KivroTabs->setTabToolTip(tab, ShownText::forToolTip(name));
    return tab;
}

void TKivroCCMain::KivroTabsChange() {
    ClearList();
    const int tab = KivroTabs->currentIndex();
    if (tab <= 0)
        MakeList();
    else
        MakeGroupList(quint16(KivroTabs->tabData(tab).toUInt()));
}

void TKivroCCMain::OpenGroupMembers(quint16 groupIndex) {
    OpenByGroupIndex(GroupTable, groupIndex);
}

void TKivroCCMain::CloseGroupMembers() {
    CloseFiltered(GroupTable);
}

void TKivroCCMain::MakeGroupList(quint16 groupIndex) {
    OpenGroupMembers(groupIndex);
    QList<TKivro> members;
    for (; !GroupTable.eof(); GroupTable.next()) {
        OpenByIndex(MasterTable, quint16(GroupTable.asInt(IndexField)));
        // A membership whose device is gone lists nothing.
        if (!MasterTable.isEmpty())
            members.append(entryFromRow(MasterTable, true));
    }
    sortByName(members);
    KivroList->rows().setEntries(std::move(members));
    showEmptyHint();
    CloseGroupMembers();
    CloseFiltered(MasterTable);
}

void TKivroCCMain::CheckItemsWithIndex(quint16 index, bool ticked) {
    const QList<int> rows = KivroList->rows().rowsOf(index);
    for (int row : rows)
        KivroList->setTick(row, ticked);
}

void TKivroCCMain::setCheckedField(quint16 index, bool ticked) {
    OpenByIndex(MasterTable, index);
    if (!MasterTable.isEmpty()) {
        MasterTable.edit();
        MasterTable.setField(CheckedField, ticked);
        MasterTable.post();
    }
}

void TKivroCCMain::KivroListClickCheck(int row) {
    const TKivro* entry = KivroList->entry(row);
    if (!entry)
        return;
    KivroList->setCurrentRow(row);
    const bool ticked = KivroList->tick(row);
    const quint16 index = entry->Index;

    Database::Transaction transaction(m_ctx.db);
    setCheckedField(index, ticked);
    const bool isGroup = !MasterTable.isEmpty() && MasterTable.asBool(GroupField);
    if (isGroup) {
        OpenByGroupIndex(GroupTable, index);
        QList<quint16> members;
        for (; !GroupTable.eof(); GroupTable.next())
            members.append(quint16(GroupTable.asInt(IndexField)));
        for (quint16 member : members) {
            setCheckedField(member, ticked);
            CheckItemsWithIndex(member, ticked);
        }
        CloseFiltered(GroupTable);
    }
    transaction.commit();
    CloseFiltered(MasterTable);
}

// Only the rows of the current view; a group's tick is not spread to its members here. The rows are
// written in batches by their Index, not looked up one by one.
void TKivroCCMain::tickAll(bool ticked) {
    KivroListModel& rows = KivroList->rows();
    QList<quint16> indexes;
    indexes.reserve(rows.rowCount());
    for (int row = 0; row < rows.rowCount(); ++row)
        indexes.append(rows.entry(row)->Index);
    rows.setAllChecked(ticked);
    MasterTable.close();
    // Told here rather than thrown through the toolkit's event delivery, which does not unwind what it
    // made for the click. The list is read afresh when a server that was away comes back.
    try {
        Database::Transaction transaction(m_ctx.db);
        MasterTable.writeKeys(CheckedField, ticked, indexes);
        transaction.commit();
    } catch (const StoreFault& fault) {
        m_storeFaults->show(fault);
    }
}

void TKivroCCMain::selAllClick() {
    tickAll(true);
}

void TKivroCCMain::selNoneClick() {
    tickAll(false);
}

TKivro* TKivroCCMain::selectedEntry() {
    return KivroList->entry(KivroList->selectedRow());
}

void TKivroCCMain::KivroListMouseDown(const QPoint& viewportPos) {
    const int row = KivroList->rowAt(viewportPos);
    if (row < 0)
        return;
    KivroList->setCurrentRow(row);
    PopupMenu->popup(KivroList->viewport()->mapToGlobal(viewportPos));
}

// Keyboard users reach the row menu as elsewhere on the desktop: the Menu key or Shift+F10 opens it
// for the current row, below that row.
bool TKivroCCMain::KivroListKeyDown(const QKeyEvent& key) {
    const bool menuKey =
        key.key() == Qt::Key_Menu || (key.key() == Qt::Key_F10 && key.modifiers() == Qt::ShiftModifier);
    if (!menuKey)
        return false;
    const QModelIndex current = KivroList->currentIndex();
    if (!current.isValid())
        return true;
    KivroList->selectionModel()->select(current, QItemSelectionModel::ClearAndSelect);
    KivroList->scrollTo(current);
    const QRect row = KivroList->visualRect(current);
    PopupMenu->popup(
        KivroList->viewport()->mapToGlobal(row.bottomLeft() + QPoint(KivroCheckList::TickWidth, 0)));
    return true;
}

void TKivroCCMain::PopupMenuPopup() {
    const TKivro* entry = selectedEntry();
    const bool device = entry && !entry->Group;
    OpenInBrowser1->setEnabled(device);
    Ping1->setEnabled(device);
}

void TKivroCCMain::Delete1Click() {
    const TKivro* entry = selectedEntry();
    if (!entry)
        return;
    // One transaction: the row and everything that names it go together, or nothing does; what went is
    // kept so that the operator can take the Delete back.
    RemovedRow removed = RemoveRow(m_ctx.db, entry->Index, CommandSource::Menu, CommandProcess::Console);
    ClearList();
    MakeList();
    if (removed.index == 0)
        return;
    m_lastRemoved = std::move(removed);
    UndoDelete1->setEnabled(true);
    showStatus(QStringLiteral("Deleted %1").arg(m_lastRemoved->name));
    if (!UndoButton) {
        UndoButton = new QPushButton(QStringLiteral("Undo"), this);
        UndoButton->setObjectName(QStringLiteral("UndoButton"));
        connect(UndoButton, &QPushButton::clicked, this, &TKivroCCMain::UndoDelete1Click);
        statusBar()->addPermanentWidget(UndoButton);
        UndoOffer = new QTimer(this);
        UndoOffer->setSingleShot(true);
        connect(UndoOffer, &QTimer::timeout, UndoButton, &QWidget::hide);
    }
    UndoButton->show();
    UndoOffer->start(UndoOfferMs);
}

// Brings back the row last deleted with its Index, memberships and timers.
void TKivroCCMain::UndoDelete1Click() {
    if (!m_lastRemoved)
        return;
    const RemovedRow removed = *m_lastRemoved;
    m_lastRemoved.reset();
    UndoDelete1->setEnabled(false);
    if (UndoButton) {
        UndoButton->hide();
        UndoOffer->stop();
    }
    RestoreRow(m_ctx.db, removed, CommandSource::Menu, CommandProcess::Console);
    ClearList();
    MakeList();
    if (!removed.timers.isEmpty())
        m_windows.timerFrm.RefreshTimers();
    showStatus(QStringLiteral("%1 is back").arg(removed.name));
}

void TKivroCCMain::WipeDatabase() {
    if (!m_ctx.dialogs.ask(
            this, QStringLiteral("Confirm"),
            QStringLiteral("All items in the Database will be Deleted\nAre you sure you want to do this?")))
        return;
    {
        Database::Transaction transaction(m_ctx.db);
        MasterTable.emptyTable();
        GroupTable.emptyTable();
        TimerTable.emptyTable();
        transaction.commit();
    }
    ClearList();
    MakeList();
}

void TKivroCCMain::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The clock pictures sit at the right edge and must follow the new width.
    KivroList->viewport()->update();
}

void TKivroCCMain::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    if (event->isAccepted() && !confirmClose()) {
        event->ignore();
        return;
    }
    if (event->isAccepted())
        emit closed();
}

// Closing ends the program, and with it the timers when they fire here: the one case worth a question.
// A service that runs for the data folder takes them over, so then nothing is asked.
bool TKivroCCMain::confirmClose() {
    if (!m_windows.timerFrm.runner().firing() ||
        RunnerLock(m_ctx.folder, RunnerLock::Role::Console).serviceWaiting())
        return true;
    QSqlQuery timers = m_ctx.db.prepare(QStringLiteral("SELECT 1 FROM \"Timer\" LIMIT 1"));
    Database::exec(timers);
    if (!timers.next())
        return true;
    timers.finish();
    return m_ctx.dialogs.ask(
        isVisible() ? this : nullptr, QStringLiteral("Close"),
        QStringLiteral("The timers fire only while Kivro Control Center runs: once it is closed, none of "
                       "them fires until it is started again.\n\n"
                       "To keep them firing without the console, run the Kivro service:\n"
                       "    systemctl --user enable --now kivro\n\n"
                       "Close Kivro Control Center and stop the timers?"));
}

void TKivroCCMain::repaintList() {
    KivroList->viewport()->update();
}

void TKivroCCMain::followStore(StoreChanges changes) {
    m_pendingChanges |= changes;
    // The dialogs work on this window's handles and on the selected entry, and the row menu acts on the
    // selected row: the list follows once they are closed.
    if (QApplication::activeModalWidget() || PopupMenu->isVisible()) {
        m_followLater->start();
        return;
    }
    const StoreChanges now = std::exchange(m_pendingChanges, StoreChanges());
    if (now & (StoreChange::Devices | StoreChange::Groups))
        rebuildKeepingView();
    else if (now & StoreChange::Statuses)
        repaintList();
}

// The same group's tab (found by its Index, for another program may have added or removed groups before
// it), the same row selected, the same part of the list in sight.
void TKivroCCMain::rebuildKeepingView() {
    const int tab = KivroTabs->currentIndex();
    const QVariant group = tab > 0 ? KivroTabs->tabData(tab) : QVariant();
    const TKivro* selected = selectedEntry();
    const int selectedIndex = selected ? selected->Index : -1;
    const int scrolled = KivroList->verticalScrollBar()->value();
    {
        const QSignalBlocker blockTabs(KivroTabs);
        KivroTabs->setCurrentIndex(0);
    }
    ClearList();
    MakeList();
    for (int other = 1; group.isValid() && other < KivroTabs->count(); ++other) {
        if (KivroTabs->tabData(other) == group) {
            {
                const QSignalBlocker blockTabs(KivroTabs);
                KivroTabs->setCurrentIndex(other);
            }
            KivroTabsChange();
            break;
        }
    }
    if (const int row = selectedIndex >= 0 ? KivroList->rows().rowOf(quint16(selectedIndex)) : -1; row >= 0)
        KivroList->setCurrentRow(row);
    KivroList->verticalScrollBar()->setValue(scrolled);
}

QPixmap TKivroCCMain::picture(const QString& name) {
    auto it = m_pictures.find(name);
    if (it == m_pictures.end())
        it = m_pictures.insert(name, Pictures::pixmap(name, devicePixelRatio()));
    return *it;
}

void TKivroCCMain::KivroListDrawItem(QPainter& painter, int row, const QRect& rect, bool selected) {
    const TKivro* entry = KivroList->entry(row);
    if (!entry)
        return;
    // The pictures follow the table, not the entry: a fresh handle for every row painted.
    bool found = true;
    bool isGroup = entry->Group;
    int status = StatusUnknown;
    bool timer = entry->Timer;
    bool isProtected = false;
    // While the server is away the row shows what the list holds, and nothing is known of its state.
    if (!m_storeFaults->serverDown()) {
        try {
            TableHandle master(m_ctx.db, Table::Master);
            OpenByIndex(master, entry->Index);
            found = !master.isEmpty();
            isGroup = found && master.asBool(GroupField);
            status = found ? master.asInt(StatusField) : -1;
            timer = found && master.asBool(TimerField);
            isProtected = found && master.asBool(QStringLiteral("Protected"));
        } catch (const StoreFault& fault) {
            if (!m_storeFaults->serverAway(fault))
                throw;
        }
    }

    // The list's own base and text colours: white and black in the usual light palette, and still
    // readable in a dark one.
    const QPalette& palette = KivroList->palette();
    painter.fillRect(rect, selected ? palette.highlight() : palette.base());

    QString pictureName;
    if (isGroup)
        pictureName = QStringLiteral("GroupICO");
    else if (found)
        pictureName = Pictures::statusPictureName(status);
    if (!pictureName.isEmpty())
        painter.drawPixmap(rect.left() + 1, rect.top() + 1, picture(pictureName));
    if (timer)
        painter.drawPixmap(rect.right() + 1 - 18, rect.top() + 1, picture(QStringLiteral("Timer")));

    painter.setPen(selected ? palette.color(QPalette::HighlightedText) : palette.color(QPalette::Text));
    painter.setFont(KivroList->font());
    // The name ends short of the clock picture.
    const int textRight = timer ? rect.right() + 1 - 18 - 2 : rect.right() + 1;
    const QRect textRect(rect.left() + 20, rect.top() + 2, qMax(textRight - rect.left() - 20, 0),
                         rect.height() - 2);
    // A protected device is marked after its name; a long name gives way, never the mark.
    const QFontMetrics metrics(KivroList->font());
    const QString mark = isProtected ? QStringLiteral(" (protected)") : QString();
    const int nameWidth = qMax(textRect.width() - metrics.horizontalAdvance(mark), 0);
    const QString name = ShownText::elided(entry->Name, metrics, nameWidth, Qt::ElideRight) + mark;
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, name);
}

// ---- Commands ----------------------------------------------------------------------------------

namespace {
// The command as its button names it.
QString commandCaption(quint8 action) {
    static const char* const captions[] = {"Power ON", "Power OFF", "Reboot", "Pulse", "Cycle", "Query"};
    return action < std::size(captions) ? QString::fromLatin1(captions[action]) : QString();
}
} // namespace

// The right-click menu's six commands, for the row that was right-clicked.
void TKivroCCMain::popupCommand(quint8 action) {
    const TKivro* entry = selectedEntry();
    if (!entry)
        return;
    sendUnlessServerAway(commandCaption(action), [&] {
        CurrentIndex = entry->Index;
        CurrentSource = CommandSource::Menu;
        if (!entry->Group && safeTargets(action, {{entry->Index, entry->Name}}, true).isEmpty())
            return;
        SendToItem(action);
    });
}

// While the store's server cannot be reached nothing is queued: a command that cannot be recorded would
// go off whenever the server came back, and could not be told apart from one that was done. The operator
// hears at once that it was not sent.
void TKivroCCMain::sendUnlessServerAway(const QString& what, const std::function<void()>& send) {
    if (!m_storeFaults->serverDown()) {
        try {
            send();
            return;
        } catch (const StoreFault& fault) {
            if (!m_storeFaults->serverAway(fault))
                throw;
        }
    }
    showStatus(QStringLiteral("%1 was not sent: %2").arg(what, m_storeFaults->awayText()));
}

// [Safety] ConfirmAbove: switching more devices than this off (reboot, pulse, cycle) asks first.
void TKivroCCMain::ConfirmAbove1Click() {
    const QString path = m_ctx.folder.settingsPath();
    const int current = safety::ReadConfirmAbove(path);
    const QString typed = m_ctx.dialogs.text(
        this, QStringLiteral("Confirm Mass Switching"),
        QStringLiteral("Ask before switching off, rebooting, pulsing or cycling more than this many devices "
                       "at once (0: never ask). Now: %1")
            .arg(current));
    if (typed.trimmed().isEmpty())
        return;
    bool ok = false;
    const int limit = typed.trimmed().toInt(&ok);
    if (!ok || limit < 0) {
        m_ctx.dialogs.refuse(this, QStringLiteral("Enter a whole number, 0 or more"));
        return;
    }
    m_ctx.folder.ensureExists();
    safety::WriteConfirmAbove(path, limit);
}

void TKivroCCMain::showStatus(const QString& text) {
    // The bar appears with the first thing it has to say.
    statusBar()->showMessage(text, StatusMessageMs);
}

// The safety rules for one command from this window: the devices it may go to, after asking the operator
// what must be asked. `alone`: the operator chose this one device.
QList<quint16> TKivroCCMain::safeTargets(quint8 action, const QList<safety::NamedDevice>& devices,
                                         bool alone) {
    QList<quint16> result;
    if (!safety::HeldBack(action)) {
        for (const safety::NamedDevice& device : devices)
            result.append(device.index);
        return result;
    }
    const QList<safety::NamedDevice> none;
    safety::SwitchPlan plan = safety::Plan(m_ctx.db, action, alone ? devices : none, alone ? none : devices);
    const QString word = commandCaption(action);
    QStringList said;
    if (!plan.leftOut.isEmpty()) {
        safety::RecordRefused(m_ctx.db, plan.leftOut, action, CurrentSource, CommandProcess::Console,
                              safety::ReasonProtectedLeftOut);
        said << QStringLiteral("Left out, protected: %1").arg(safety::FirstNames(plan.leftOut, 10));
    }
    QList<safety::NamedDevice> confirmed;
    for (const safety::NamedDevice& device : std::as_const(plan.protectedAlone)) {
        const QString typed = m_ctx.dialogs.text(
            this, QStringLiteral("Protected device"),
            QStringLiteral("%1 is protected.\nType its name to go ahead with %2:").arg(device.name, word));
        if (typed == device.name) {
            confirmed.append(device);
            continue;
        }
        safety::RecordRefused(m_ctx.db, {device}, action, CurrentSource, CommandProcess::Console,
                              safety::ReasonProtectedNotForced);
        said << QStringLiteral("%1 is protected: nothing was sent").arg(device.name);
    }
    QList<safety::NamedDevice> going = confirmed + plan.send;
    if (plan.overLimit && !m_ctx.dialogs.ask(this, QStringLiteral("Confirm"),
                                             QStringLiteral("%1 %2 devices at once?\n%3")
                                                 .arg(word.left(1).toUpper() + word.mid(1))
                                                 .arg(going.size())
                                                 .arg(safety::FirstNames(going)))) {
        safety::RecordRefused(m_ctx.db, going, action, CurrentSource, CommandProcess::Console,
                              safety::ReasonLimit);
        said << QStringLiteral("Nothing was sent");
        going.clear();
    }
    if (!said.isEmpty())
        showStatus(said.join(QStringLiteral("; ")));
    for (const safety::NamedDevice& device : std::as_const(going))
        result.append(device.index);
    return result;
}

// The ticked rows' table rows are read in one pass up front; each command then finds its row by a map
// lookup, so the handler costs one pass over the ticked rows, however many there are.
void TKivroCCMain::SendToChecked(quint8 action) {
    QList<quint16> ticked;
    for (int row = 0; row < KivroList->count(); ++row) {
        if (KivroList->tick(row))
            ticked.append(KivroList->entry(row)->Index);
    }
    if (ticked.isEmpty())
        return;
    sendUnlessServerAway(commandCaption(action), [&] { sendToTicked(action, ticked); });
}

void TKivroCCMain::sendToTicked(quint8 action, const QList<quint16>& ticked) {
    // Only what the commands decide on: whether the row is a group, and its stored state.
    MasterTable.openKeys(ticked, {GroupField, StatusField});
    m_batch = true;
    auto release = qScopeGuard([this] {
        m_batch = false;
        MasterTable.close();
    });
    CurrentSource = CommandSource::Button;
    QList<safety::NamedDevice> devices;
    for (quint16 index : std::as_const(ticked)) {
        const TKivro* entry = FindItem(KivroList->rows(), index);
        if (entry && MasterTable.locate(IndexField, index) && !MasterTable.asBool(GroupField))
            devices.append({index, entry->Name});
    }
    const QList<quint16> allowedList = safeTargets(action, devices, devices.size() == 1);
    const QSet<quint16> allowed(allowedList.begin(), allowedList.end());
    QSet<quint16> held;
    for (const safety::NamedDevice& device : std::as_const(devices))
        if (!allowed.contains(device.index))
            held.insert(device.index);
    // Rows that are no device here (groups, devices deleted elsewhere) go on as before.
    for (quint16 index : std::as_const(ticked)) {
        if (held.contains(index))
            continue;
        CurrentIndex = index;
        CurrentSource = CommandSource::Button;
        SendToItem(action);
    }
}

// Puts MasterTable on the row CurrentIndex: within a batch the rows are already read, otherwise one
// indexed lookup. False when the row is gone.
bool TKivroCCMain::findCurrentRow() {
    if (m_batch)
        return MasterTable.locate(IndexField, CurrentIndex);
    OpenByIndex(MasterTable, CurrentIndex);
    return !MasterTable.isEmpty();
}

void TKivroCCMain::releaseCurrentRow() {
    if (!m_batch)
        CloseFiltered(MasterTable);
}

void TKivroCCMain::SendToItem(quint8 action) {
    const bool found = findCurrentRow();
    const bool isDevice = found && !MasterTable.asBool(GroupField);
    releaseCurrentRow();
    if (isDevice) {
        QueueAction(action);
        return;
    }
    // A device another program deleted a moment ago: the channel refuses the command where the operator
    // sees it (the log and History), rather than it vanishing here.
    const TKivro* entry = FindItem(KivroList->rows(), CurrentIndex);
    if (!found && entry && !entry->Group)
        m_windows.cmndProc.AddCommand(CurrentIndex, action, CurrentSource);
}

void TKivroCCMain::QueueAction(quint8 action) {
    TKivro* entry = FindItem(KivroList->rows(), CurrentIndex);
    if (!entry)
        return;
    // Reboot and Pulse are decided by the state stored by the most recent reply.
    if (findCurrentRow())
        entry->Status = quint8(MasterTable.asInt(StatusField));
    releaseCurrentRow();

    switch (action) {
    case ActionPowerOn:
        PowerOnItem(*entry);
        break;
    case ActionPowerOff:
        PowerOffItem(*entry);
        break;
    case ActionReboot:
        RebootItem(*entry);
        break;
    case ActionPulse:
        PulseItem(*entry);
        break;
    case ActionCycle:
        CycleItem(*entry);
        break;
    case ActionQuery:
        m_windows.cmndProc.AddCommand(entry->Index, ActionQuery, CurrentSource);
        break;
    default:
        break;
    }
}

void TKivroCCMain::PowerOnItem(const TKivro& entry) {
    m_windows.cmndProc.AddCommand(entry.Index, ActionPowerOn, CurrentSource);
}

void TKivroCCMain::PowerOffItem(const TKivro& entry) {
    m_windows.cmndProc.AddCommand(entry.Index, ActionPowerOff, CurrentSource);
}

void TKivroCCMain::RebootItem(const TKivro& entry) {
    if (entry.Status == StatusOn)
        m_windows.cmndProc.AddCommand(entry.Index, ActionCycle, CurrentSource);
    else if (entry.Status == StatusOff)
        m_windows.cmndProc.AddCommand(entry.Index, ActionPowerOn, CurrentSource);
}

void TKivroCCMain::PulseItem(const TKivro& entry) {
    if (entry.Status == StatusOn)
        m_windows.cmndProc.AddCommand(entry.Index, ActionPowerOff, CurrentSource);
    else if (entry.Status == StatusOff)
        m_windows.cmndProc.AddCommand(entry.Index, ActionCycle, CurrentSource);
}

void TKivroCCMain::CycleItem(const TKivro& entry) {
    m_windows.cmndProc.AddCommand(entry.Index, ActionCycle, CurrentSource);
}

void TKivroCCMain::PollAll() {
    // Nothing is read or queued while the server is away.
    if (m_storeFaults->serverDown())
        return;
    MasterTable.setFilter(QString());
    MasterTable.setFiltered(false);
    MasterTable.open({GroupField});
    for (MasterTable.first(); !MasterTable.eof(); MasterTable.next()) {
        if (!MasterTable.asBool(GroupField))
            m_windows.cmndProc.AddCommand(quint16(MasterTable.asInt(IndexField)), ActionQuery,
                                          CommandSource::Poll);
    }
    MasterTable.close();
}

void TKivroCCMain::Now1Click() {
    sendUnlessServerAway(QStringLiteral("The poll"), [this] { PollAll(); });
}

// [Exchanges] Parallel and PowerOnSpacingMs: stored, and taken up by this console's channel at once.
void TKivroCCMain::Parallel1Click() {
    const QString path = m_ctx.folder.settingsPath();
    ParallelExchangesDialog dialog(ExchangeSettings::ReadParallel(path),
                                   ExchangeSettings::ReadPowerOnSpacingMs(path), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    m_ctx.folder.ensureExists();
    ExchangeSettings::WriteParallel(path, dialog.parallel());
    ExchangeSettings::WritePowerOnSpacingMs(path, dialog.spacingMs());
    CommandChannel& channel = m_windows.cmndProc.channel();
    channel.setParallel(dialog.parallel());
    channel.setPowerOnSpacing(dialog.spacingMs());
}

void TKivroCCMain::showProgress() {
    const ExchangeProgress progress = m_windows.cmndProc.channel().progress();
    if (progress.total < ProgressFrom)
        return;
    if (!progress.finished() && m_progressShown.isValid() && !m_progressShown.hasExpired(ProgressUpdateMs))
        return;
    if (!ProgressLabel) {
        ProgressLabel = new QLabel(this);
        ProgressLabel->setObjectName(QStringLiteral("ProgressLabel"));
        statusBar()->addPermanentWidget(ProgressLabel);
        m_progressHide = new QTimer(this);
        m_progressHide->setSingleShot(true);
        connect(m_progressHide, &QTimer::timeout, ProgressLabel, &QWidget::hide);
    }
    m_progressShown.start();
    ProgressLabel->setText(progress.text());
    ProgressLabel->show();
    // How it ended stays in sight for a while; while it runs, it stays.
    if (progress.finished())
        m_progressHide->start(StatusMessageMs);
    else
        m_progressHide->stop();
}

// ---- Poll setting ------------------------------------------------------------------------------

void TKivroCCMain::UncheckPollItems() {
    for (QAction* item : std::as_const(PollItems))
        item->setChecked(false);
}

int TKivroCCMain::pollMode() const {
    for (int i = 0; i < PollItems.size(); ++i) {
        if (PollItems.at(i)->isChecked())
            return FirstPollPosition + i;
    }
    return -1;
}

void TKivroCCMain::LoadPollMode() {
    UncheckPollItems();
    const int mode = PollSetting::Read(m_ctx.folder.settingsPath());
    // A value that names no setting leaves every item unticked.
    if (mode >= FirstPollPosition && mode <= LastPollPosition)
        PollItems.at(mode - FirstPollPosition)->setChecked(true);
}

void TKivroCCMain::PollClick(QAction* sender) {
    const int position = FirstPollPosition + int(PollItems.indexOf(sender));
    UncheckPollItems();
    const QString path = m_ctx.folder.settingsPath();
    m_ctx.folder.ensureExists();
    PollSetting::Write(path, position);
    sender->setChecked(true);
}

bool TKivroCCMain::pollDue(const QDateTime& now) const {
    return PollSetting::IsDue(pollMode(), now);
}

void TKivroCCMain::PollTilerTimer() {
    if (PollOnStart) {
        PollOnStart = false;
        PollAll();
    }
}

void TKivroCCMain::ScheduledPoll(const QDateTime& now) {
    if (pollDue(now))
        PollAll();
}

// Ticks land just after each full second of the wall clock; the first one polls for the start. The
// scheduled polls come with the minutes of the timer runner (ScheduledPoll).
void TKivroCCMain::armPollTiler() {
    const int msec = QTime::currentTime().msec();
    PollTiler->start(1000 - msec + 5);
}

void TKivroCCMain::onPollTilerTick() {
    armPollTiler();
    PollTilerTimer();
}

// ---- Tools -------------------------------------------------------------------------------------

namespace {
// Only a well-formed IPv4 address is handed on: stored text must not turn into another URL or an option.
QString usableAddress(const TKivro* entry) {
    if (!entry || entry->Group)
        return {};
    const QHostAddress address(entry->IPAddress.trimmed());
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return {};
    return address.toString();
}
} // namespace

void TKivroCCMain::OpenInBrowser1Click() {
    const QString address = usableAddress(selectedEntry());
    if (address.isEmpty())
        return;
    const QUrl page(QStringLiteral("http://") + address);
    // Whether a browser is there shows only once the desktop's launcher has looked: then it is said too.
    const auto failed = [window = QPointer<TKivroCCMain>(this), page](const QString& why) {
        if (window)
            window->m_ctx.dialogs.message(
                window->isVisible() ? window.data() : nullptr, QStringLiteral("Open In Browser"),
                QStringLiteral("The desktop could not open %1: %2").arg(page.toString(), why),
                Dialogs::Icon::Warning);
    };
    if (!m_ctx.shell.openUrl(page, failed))
        failed(QStringLiteral("no web browser was found."));
}

void TKivroCCMain::Ping1Click() {
    const QString address = usableAddress(selectedEntry());
    if (address.isEmpty())
        return;
    // The ping runs in a terminal window of its own: Debian's terminal alternative, then the usual ones.
    struct Terminal {
        const char* program;
        const char* runFlag;
    };
    static const Terminal terminals[] = {
        {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"}, {"xfce4-terminal", "-x"},
        {"mate-terminal", "-x"},       {"lxterminal", "-e"},     {"xterm", "-e"}};
    for (const Terminal& terminal : terminals) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(terminal.program));
        if (!path.isEmpty() && m_ctx.shell.startDetached(path, {QString::fromLatin1(terminal.runFlag),
                                                                QStringLiteral("ping"), address}))
            return;
    }
    // Without a window of its own, ping would run unseen and never end.
    m_ctx.dialogs.message(this, QStringLiteral("Ping"),
                          QStringLiteral("No terminal program could be started to run ping in."),
                          Dialogs::Icon::Warning);
}

void TKivroCCMain::ResetUtility1Click() {
    const QString name = QStringLiteral("KivroRst");
    const QDir own(QCoreApplication::applicationDirPath());
    QString program = own.filePath(name);
    if (!QFileInfo(program).isExecutable())
        program = QStandardPaths::findExecutable(name);
    // Run from the build tree, the utility sits in its own folder beside the console's.
    if (program.isEmpty() && QFileInfo(own.filePath(QStringLiteral("../resetutil/") + name)).isExecutable())
        program = QDir::cleanPath(own.filePath(QStringLiteral("../resetutil/") + name));
    m_ctx.shell.startDetached(program.isEmpty() ? name : program, {});
}

void TKivroCCMain::History1Click() {
    HistoryWindow& history = m_windows.history;
    history.show();
    history.raise();
    history.activateWindow();
}

void TKivroCCMain::MinimizeToTray1Click() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        showMinimized();
        return;
    }
    if (!m_tray) {
        m_tray = new QSystemTrayIcon(Pictures::programIcon(), this);
        m_tray->setToolTip(windowTitle());
        TrayMenu = new QMenu(this);
        TrayMenu->setObjectName(QStringLiteral("TrayMenu"));
        Restore1 = TrayMenu->addAction(QStringLiteral("Restore"), this, &TKivroCCMain::RestoreFromTray);
        TrayMenu->addSeparator();
        TrayClose1 = TrayMenu->addAction(QStringLiteral("Close"), this, &QWidget::close);
        // The toolkit opens the menu on a right click; the window comes back on a left or middle click.
        m_tray->setContextMenu(TrayMenu);
        connect(m_tray, &QSystemTrayIcon::activated, this, &TKivroCCMain::TrayIconActivated);
    }
    m_tray->show();
    hide();
}

void TKivroCCMain::TrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
        reason == QSystemTrayIcon::MiddleClick)
        RestoreFromTray();
}

// Queued: the click is still being handled by the icon's own window, which hiding the icon destroys.
void TKivroCCMain::RestoreFromTray() {
    QTimer::singleShot(0, this, [this] {
        setWindowState(windowState() & ~Qt::WindowMinimized);
        show();
        raise();
        activateWindow();
    });
}

// However the window comes back (the icon, its menu, a second start), the icon goes; queued for the
// same reason as above.
void TKivroCCMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (m_tray && m_tray->isVisible())
        QTimer::singleShot(0, m_tray, [tray = m_tray, this] {
            if (isVisible())
                tray->hide();
        });
}

// ---- Dialogs (device, group, timers) -----------------------------------------------------------

void TKivroCCMain::rebuild() {
    ClearList();
    MakeList();
}

void TKivroCCMain::Kivro1Click() {
    TItemPropFRM& dialog = m_windows.itemProp;
    dialog.ClearFields();
    dialog.NewDevice = true;
    if (dialog.exec() != QDialog::Rejected)
        rebuild();
}

void TKivroCCMain::Group1Click() {
    TGroupPropFRM& dialog = m_windows.groupProp;
    dialog.NewGroup = true;
    dialog.exec();
    // Rebuilt whatever the answer.
    rebuild();
}

void TKivroCCMain::Properties1Click() {
    const TKivro* entry = selectedEntry();
    if (!entry)
        return;
    const quint16 index = entry->Index;
    if (entry->Group) {
        m_windows.groupProp.LoadGroup(index);
        if (m_windows.groupProp.exec() == QDialog::Accepted)
            rebuild();
        return;
    }
    TItemPropFRM& dialog = m_windows.itemProp;
    // A row that is gone: the dialog has told the operator already.
    if (!dialog.LoadDevice(index))
        return;
    dialog.NewDevice = false;
    if (dialog.exec() == QDialog::Accepted)
        rebuild();
}

void TKivroCCMain::AddTimer1Click() {
    const TKivro* entry = selectedEntry();
    if (!entry)
        return;
    const quint16 index = entry->Index;
    m_windows.setTimer.ResetForNew();
    if (m_windows.setTimer.ShowForDevice(index) != QDialog::Accepted)
        return;
    OpenByIndex(MasterTable, index);
    if (!MasterTable.isEmpty()) {
        MasterTable.edit();
        MasterTable.setField(TimerField, true);
        MasterTable.post();
    }
    CloseFiltered(MasterTable);
    rebuild();
    m_windows.timerFrm.RefreshTimers();
}

void TKivroCCMain::ViewTimers1Click() {
    const TKivro* entry = selectedEntry();
    if (entry)
        m_windows.viewTimer.ShowForDevice(entry->Index);
}

// ---- Hidden keys -------------------------------------------------------------------------------

bool TKivroCCMain::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        // Seen once per key press: at the first widget of this window that receives it.
        QWidget* first = focusWidget() ? focusWidget() : this;
        if (widget == first && widget->window() == this) {
            const auto& key = *static_cast<QKeyEvent*>(event);
            FormKeyDown(key);
            if (widget == KivroList && KivroListKeyDown(key))
                return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

namespace {
// The digit keys 1 and 2 of the main keyboard, known by their place rather than by the character they
// give: with Shift they give '!' and '@', and other layouts give other characters ('&' on a French
// keyboard). Linux desktops report xkb key codes, in which these two keys are 10 and 11. An event without
// a key code (a synthetic one) is judged by its key.
int mainKeyboardDigit(const QKeyEvent& key) {
    if (key.modifiers().testFlag(Qt::KeypadModifier))
        return 0;
    constexpr quint32 XkbKey1 = 10;
    constexpr quint32 XkbKey2 = 11;
    if (key.nativeScanCode() != 0)
        return key.nativeScanCode() == XkbKey1 ? 1 : key.nativeScanCode() == XkbKey2 ? 2 : 0;
    switch (key.key()) {
    case Qt::Key_1:
    case Qt::Key_Exclam:
        return 1;
    case Qt::Key_2:
    case Qt::Key_At:
        return 2;
    default:
        return 0;
    }
}
} // namespace

// Only whether Ctrl is held counts; the key goes on to the focused control afterwards.
bool TKivroCCMain::FormKeyDown(const QKeyEvent& keyEvent) {
    const Qt::KeyboardModifiers modifiers = keyEvent.modifiers();
    if (!modifiers.testFlag(Qt::ControlModifier))
        return false;
    switch (mainKeyboardDigit(keyEvent)) {
    case 1:
        m_windows.cmndProc.show();
        m_windows.cmndProc.raise();
        return true;
    case 2:
        m_windows.timerFrm.show();
        m_windows.timerFrm.raise();
        return true;
    default:
        break;
    }
    if (modifiers.testFlag(Qt::KeypadModifier))
        return false;
    switch (keyEvent.key()) {
    case Qt::Key_A:
        m_windows.aboutBox.show();
        m_windows.aboutBox.raise();
        return true;
    case Qt::Key_E:
        WipeDatabase();
        return true;
    default:
        return false;
    }
}

} // namespace kivro
