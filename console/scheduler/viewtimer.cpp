#include "viewtimer.h"

#include "SetTimer.h"
#include "platform/ScreenFit.h"
#include "platform/ShownText.h"
#include "schedule/ScheduleRules.h"
#include "store/GlobalFunctions.h"

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kivro {

TViewTimerFrm::TViewTimerFrm(Context& ctx, TSetTimerFRM& setTimer, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      theGrid(new QTableWidget(1, 3, this)), New(new QPushButton(QStringLiteral("New"), this)),
      Edit(new QPushButton(QStringLiteral("Edit"), this)),
      Delete(new QPushButton(QStringLiteral("Delete"), this)),
      CloseBtn(new QPushButton(QStringLiteral("Close"), this)), m_ctx(ctx), m_setTimer(setTimer),
      TimerTable(ctx.db, Table::Timer), MasterTable(ctx.db, Table::Master) {
    setObjectName(QStringLiteral("ViewTimerFrm"));
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(ScreenFit::scaled(this, QSize(520, 260)));

    theGrid->setObjectName(QStringLiteral("theGrid"));
    theGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    theGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    theGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    theGrid->setShowGrid(true);
    theGrid->verticalHeader()->hide(); // no fixed column
    // The header row is a fixed row: clicking it selects nothing.
    theGrid->horizontalHeader()->setSectionsClickable(false);
    theGrid->horizontalHeader()->setHighlightSections(false);
    theGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    theGrid->horizontalHeader()->setStretchLastSection(true);
    theGrid->setWordWrap(false);

    New->setObjectName(QStringLiteral("New"));
    Edit->setObjectName(QStringLiteral("Edit"));
    Delete->setObjectName(QStringLiteral("Delete"));
    CloseBtn->setObjectName(QStringLiteral("CloseBtn"));

    auto* side = new QVBoxLayout;
    side->addWidget(New);
    side->addWidget(Edit);
    side->addWidget(Delete);
    side->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(theGrid, 1);
    top->addLayout(side);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(CloseBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(bottom);

    connect(New, &QPushButton::clicked, this, &TViewTimerFrm::NewClick);
    connect(Edit, &QPushButton::clicked, this, &TViewTimerFrm::EditClick);
    connect(Delete, &QPushButton::clicked, this, &TViewTimerFrm::DeleteClick);
    connect(CloseBtn, &QPushButton::clicked, this, &TViewTimerFrm::CloseBtnClick);

    FormCreate();
}

void TViewTimerFrm::FormCreate() {
    theGrid->setHorizontalHeaderLabels(
        {QStringLiteral("Event"), QStringLiteral("Frequency"), QStringLiteral("Next Event")});
    FillGrid();
}

QString TViewTimerFrm::EveryText(int every) {
    switch (every) {
    case EveryDay:
        return QStringLiteral("Daily");
    case EveryWeek:
        return QStringLiteral("Weekly");
    case EveryMonth:
        return QStringLiteral("Monthly");
    case EveryYear:
        return QStringLiteral("Yearly");
    case EveryOnce:
        return QStringLiteral("Once");
    default:
        return {};
    }
}

QString TViewTimerFrm::NextEventText(QTime timeOfDay, QDate date) {
    return QLocale().toString(date, ShownText::dateFormat()) + QStringLiteral(" at ") +
           QLocale::c().toString(timeOfDay, QStringLiteral("hh:mm AP"));
}

void TViewTimerFrm::ShowForDevice(quint16 index) {
    DeviceIndex = index;
    OpenByIndex(MasterTable, index);
    setWindowTitle(ShownText::forTitle(MasterTable.asString(QStringLiteral("Name"))) +
                   QStringLiteral(" Timer Properties"));
    CloseFiltered(MasterTable);
    FillGrid();
    if (!isVisible()) {
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
    show();
    raise();
    activateWindow();
}

void TViewTimerFrm::FillGrid() {
    OpenByIndex(TimerTable, DeviceIndex);
    const int rows = TimerTable.rowCount();
    theGrid->clearContents();
    theGrid->setRowCount(qMax(1, rows));
    for (int row = 0; !TimerTable.eof(); TimerTable.next(), ++row) {
        auto* event = new QTableWidgetItem(TaskName(TimerTable.asInt(QStringLiteral("Task"))));
        event->setData(Qt::UserRole, TimerTable.asInt(QStringLiteral("TimerIndex")));
        theGrid->setItem(row, 0, event);
        theGrid->setItem(row, 1, new QTableWidgetItem(EveryText(TimerTable.asInt(QStringLiteral("Every")))));
        theGrid->setItem(
            row, 2,
            new QTableWidgetItem(NextEventText(TimerTable.field(QStringLiteral("TimeOfDay")).toTime(),
                                               TimerTable.field(QStringLiteral("Date")).toDate())));
    }
    if (rows == 0) {
        for (int column = 0; column < 3; ++column)
            theGrid->setItem(0, column, new QTableWidgetItem(QString()));
    }
    CloseFiltered(TimerTable);

    theGrid->setCurrentCell(0, 0);
    // Nothing to edit or delete on the empty row.
    Edit->setEnabled(rows > 0);
    Delete->setEnabled(rows > 0);
}

int TViewTimerFrm::timerIndexAt(int row) const {
    const QTableWidgetItem* item = theGrid->item(row, 0);
    const QVariant value = item ? item->data(Qt::UserRole) : QVariant();
    return value.isValid() ? value.toInt() : -1;
}

int TViewTimerFrm::selectedTimerIndex() const {
    const int row = theGrid->currentRow();
    return row >= 0 ? timerIndexAt(row) : -1;
}

void TViewTimerFrm::setDeviceTimerFlag(bool on) {
    OpenByIndex(MasterTable, DeviceIndex);
    if (!MasterTable.isEmpty()) {
        MasterTable.edit();
        MasterTable.setField(QStringLiteral("Timer"), on);
        MasterTable.post();
    }
    CloseFiltered(MasterTable);
}

void TViewTimerFrm::NewClick() {
    m_setTimer.ResetForNew();
    if (m_setTimer.ShowForDevice(DeviceIndex) != QDialog::Accepted)
        return;
    setDeviceTimerFlag(true);
    emit mainListChanged();
    // The runner's pass first, so that the grid shows the due day worked out from the saved start day.
    emit timersChanged();
    FillGrid();
}

void TViewTimerFrm::EditClick() {
    const int timerIndex = selectedTimerIndex();
    if (timerIndex < 0)
        return;
    m_setTimer.LoadTimer(quint16(timerIndex));
    if (m_setTimer.ShowForDevice(DeviceIndex) != QDialog::Accepted)
        return;
    emit timersChanged();
    FillGrid();
}

void TViewTimerFrm::DeleteClick() {
    const int timerIndex = selectedTimerIndex();
    if (timerIndex < 0)
        return;
    OpenByTimerIndex(TimerTable, quint16(timerIndex));
    if (!TimerTable.isEmpty())
        TimerTable.deleteRow();

    OpenByIndex(TimerTable, DeviceIndex);
    if (TimerTable.isEmpty()) {
        setDeviceTimerFlag(false);
        emit mainListChanged(); // its clock icon goes
    }
    CloseFiltered(TimerTable);
    emit timersChanged();
    FillGrid();
}

void TViewTimerFrm::CloseBtnClick() {
    hide();
}

} // namespace kivro
