#include "Timer.h"

#include "LcdClock.h"
#include "command/CommandProcessor.h"
#include "platform/ScreenFit.h"
#include "store/Database.h"
#include "store/GlobalFunctions.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kivro {

TTimerFrm::TTimerFrm(Context& ctx, TCmndProc& commands, QWidget* parent, RunnerLock* lock)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      LCD(new LcdClock(this)), EventDisplay(new QListWidget(this)), FiringLabel(new QLabel(this)),
      Button1(new QPushButton(QStringLiteral("Close"), this)), Timer1(nullptr), m_ctx(ctx),
      m_runner(new TimerRunner(ctx.db, ctx.clock, commands.channel(), lock, this)),
      MasterTable(ctx.db, Table::Master) {
    setObjectName(QStringLiteral("TimerFrm"));
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(ScreenFit::scaled(this, QSize(520, 300)));
    Timer1 = m_runner->Timer1;

    LCD->setObjectName(QStringLiteral("LCD"));
    LCD->setText(QStringLiteral("00:00:00 PM"));
    EventDisplay->setObjectName(QStringLiteral("EventDisplay"));
    // Long lines wrap within the list's width instead of running off its edge.
    EventDisplay->setWordWrap(true);
    EventDisplay->setResizeMode(QListView::Adjust);
    EventDisplay->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FiringLabel->setObjectName(QStringLiteral("FiringLabel"));
    FiringLabel->setWordWrap(true);
    Button1->setObjectName(QStringLiteral("Button1"));

    auto* side = new QVBoxLayout;
    side->addWidget(LCD);
    side->addWidget(FiringLabel);
    side->addStretch();
    side->addWidget(Button1, 0, Qt::AlignRight);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(EventDisplay, 1); // fills the window's height and follows its size
    layout->addLayout(side);

    connect(Button1, &QPushButton::clicked, this, &TTimerFrm::Button1Click);
    connect(m_runner, &TimerRunner::ticked, this, &TTimerFrm::showClock);
    connect(m_runner, &TimerRunner::eventsReset, this, &TTimerFrm::FillEventList);
    connect(m_runner, &TimerRunner::fired, this, [this](const TimerEvent& row) { tickItem(row); });
    connect(m_runner, &TimerRunner::firingChanged, this, &TTimerFrm::showFiring);

    // The runner has run its first query already.
    setWindowTitle(FilterLine(m_runner->queryDate()));
    FillEventList();
    showFiring();
}

QString TTimerFrm::FilterLine(QDate date) {
    // Fixed m/dd/yyyy, whatever the user's date settings.
    const QString text = QStringLiteral("%1/%2/%3")
                             .arg(date.month())
                             .arg(date.day(), 2, 10, QLatin1Char('0'))
                             .arg(date.year(), 4, 10, QLatin1Char('0'));
    // The line as the operator knows it, with the table's name; the store's own query names its table
    // differently and binds the date.
    return QStringLiteral("WHERE \"Timer.DB\".\"Date\" = \"") + text + QLatin1Char('"');
}

QString TTimerFrm::EventText(const QString& name, int task, QTime timeOfDay) {
    return name + QLatin1Char(' ') + TaskName(task) + QStringLiteral(" at ") +
           QLocale::c().toString(timeOfDay, QStringLiteral("hh:mm AP"));
}

void TTimerFrm::QueryToday() {
    m_runner->QueryToday();
    setWindowTitle(FilterLine(m_runner->queryDate()));
}

void TTimerFrm::FillEventList() {
    setWindowTitle(FilterLine(m_runner->queryDate()));
    EventDisplay->clear();
    m_listed.clear();
    // The names of every row in one pass, then found by a map lookup each.
    QList<quint16> indexes;
    indexes.reserve(m_runner->queryResult().size());
    for (const TimerEvent& row : m_runner->queryResult())
        indexes.append(row.Index);
    MasterTable.openKeys(indexes);
    for (const TimerEvent& row : m_runner->queryResult()) {
        const bool known = MasterTable.locate(QStringLiteral("Index"), row.Index);
        const QString name = known ? MasterTable.asString(QStringLiteral("Name")) : QString();

        auto* item = new QListWidgetItem(EventDisplay);
        if (known) {
            item->setText(EventText(name, row.Task, row.TimeOfDay));
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
        } else {
            // Deleting a device leaves its timers; such a row has nowhere to go and never fires.
            item->setText(EventText(QStringLiteral("(deleted item %1, skipped)").arg(row.Index), row.Task,
                                    row.TimeOfDay));
            item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
        }
        m_listed.append(row);
    }
    MasterTable.close();
}

void TTimerFrm::RefreshTimers() {
    EventDisplay->clear();
    m_listed.clear();
    m_runner->RefreshTimers();
    FillEventList();
}

void TTimerFrm::FormShow() {
    QueryToday();
    FillEventList();
}

void TTimerFrm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    FormShow();
}

void TTimerFrm::Button1Click() {
    hide();
}

void TTimerFrm::Timer1Timer() {
    m_runner->Timer1Timer();
}

void TTimerFrm::showClock(const QDateTime& now) {
    LCD->setText(QLocale::c().toString(now.time(), QStringLiteral("h:mm:ss ap")));
    // Another process fires the timers: it may change, and only this window's look tells.
    if (!m_runner->firing())
        showFiring();
}

void TTimerFrm::showFiring() {
    FiringLabel->setText(m_runner->firingText());
    FiringLabel->setVisible(!FiringLabel->text().isEmpty());
}

void TTimerFrm::tickItem(const TimerEvent& row) {
    const qsizetype at = m_listed.indexOf(row);
    if (at >= 0 && at < EventDisplay->count())
        EventDisplay->item(int(at))->setCheckState(Qt::Checked);
}

} // namespace kivro
