#include "SetTimer.h"

#include "platform/Dialogs.h"
#include "platform/Errors.h"
#include "platform/ShownText.h"
#include "safety/SafetyRules.h"
#include "schedule/ScheduleRules.h"
#include "store/GlobalFunctions.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

namespace kivro {

// ---------------------------------------------------------------------------------------------------------
// SpinEdit

SpinEdit::SpinEdit(int minimum, int maximum, int notANumber, QWidget* parent)
    : QSpinBox(parent), m_notANumber(notANumber) {
    setRange(minimum, maximum);
    setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
}

QValidator::State SpinEdit::validate(QString& text, int&) const {
    static const QRegularExpression number(QStringLiteral("^[+-]?\\d*$"));
    const QString trimmed = text.trimmed();
    if (!number.match(trimmed).hasMatch())
        return QValidator::Invalid;
    bool ok = false;
    const qlonglong value = trimmed.toLongLong(&ok);
    return ok && value >= minimum() && value <= maximum() ? QValidator::Acceptable : QValidator::Intermediate;
}

int SpinEdit::clamped(const QString& text) const {
    const QString trimmed = text.trimmed();
    bool ok = false;
    const qlonglong value = trimmed.toLongLong(&ok);
    if (ok)
        return int(std::clamp<qlonglong>(value, minimum(), maximum()));
    // A long run of digits is still a number, only too large (or too small) for the box.
    static const QRegularExpression digits(QStringLiteral("^[+-]?\\d+$"));
    if (digits.match(trimmed).hasMatch())
        return trimmed.startsWith('-') ? minimum() : maximum();
    return m_notANumber;
}

void SpinEdit::fixup(QString& text) const {
    text = QString::number(clamped(text));
}

int SpinEdit::valueFromText(const QString& text) const {
    return clamped(text);
}

// ---------------------------------------------------------------------------------------------------------
// TSetTimerFRM

namespace {

const QString TimeFormat = QStringLiteral("hh:mm AP");

QTimeEdit* timePicker(QWidget* parent) {
    auto* picker = new QTimeEdit(parent);
    picker->setDisplayFormat(TimeFormat);
    return picker;
}

QDateEdit* datePicker(QWidget* parent) {
    auto* picker = new QDateEdit(parent);
    picker->setDisplayFormat(ShownText::dateFormat());
    picker->setCalendarPopup(true);
    return picker;
}

template <typename T> T* named(T* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QLabel* label(const char* text, QWidget* parent) {
    return new QLabel(QString::fromLatin1(text), parent);
}

} // namespace

TSetTimerFRM::TSetTimerFRM(Context& ctx, QWidget* parent)
    : QDialog(parent), m_ctx(ctx), TimerTable(ctx.db, Table::Timer) {
    setObjectName(QStringLiteral("SetTimerFRM"));
    setWindowTitle(QStringLiteral("Set Timer"));
    // Modal for the console's own windows only: a connection-failure notice stays within reach.
    setWindowModality(Qt::WindowModal);
    buildControls();
}

void TSetTimerFRM::buildControls() {
    // Task
    GroupBox1 = named(new QGroupBox(QStringLiteral(" Task "), this), "GroupBox1");
    PowerOnRB = named(new QRadioButton(QStringLiteral("Turn the Power ON"), GroupBox1), "PowerOnRB");
    PowerOff = named(new QRadioButton(QStringLiteral("Turn the Power OFF"), GroupBox1), "PowerOff");
    RebootRB = named(new QRadioButton(QStringLiteral("Reboot the Power"), GroupBox1), "RebootRB");
    PulseRB = named(new QRadioButton(QStringLiteral("Pulse the Power"), GroupBox1), "PulseRB");
    PowerCycle = named(new QRadioButton(QStringLiteral("Cycle the Power"), GroupBox1), "PowerCycle");
    m_tasks = new QButtonGroup(this);
    m_tasks->addButton(PowerOnRB, ActionPowerOn);
    m_tasks->addButton(PowerOff, ActionPowerOff);
    m_tasks->addButton(RebootRB, ActionReboot);
    m_tasks->addButton(PulseRB, ActionPulse);
    m_tasks->addButton(PowerCycle, ActionCycle);
    auto* taskLayout = new QGridLayout(GroupBox1);
    taskLayout->addWidget(PowerOnRB, 0, 0);
    taskLayout->addWidget(PowerOff, 0, 1);
    taskLayout->addWidget(RebootRB, 1, 0);
    taskLayout->addWidget(PulseRB, 1, 1);
    taskLayout->addWidget(PowerCycle, 1, 2);

    // Every
    GroupBox2 = named(new QGroupBox(QStringLiteral(" Every "), this), "GroupBox2");
    DayRB = named(new QRadioButton(QStringLiteral("Day"), GroupBox2), "DayRB");
    WeekRB = named(new QRadioButton(QStringLiteral("Week"), GroupBox2), "WeekRB");
    MonthRB = named(new QRadioButton(QStringLiteral("Month"), GroupBox2), "MonthRB");
    YearRB = named(new QRadioButton(QStringLiteral("Yeay"), GroupBox2), "YearRB");
    OnceRB = named(new QRadioButton(QStringLiteral("Once"), GroupBox2), "OnceRB");
    m_kinds = new QButtonGroup(this);
    m_kinds->addButton(DayRB, EveryDay);
    m_kinds->addButton(WeekRB, EveryWeek);
    m_kinds->addButton(MonthRB, EveryMonth);
    m_kinds->addButton(YearRB, EveryYear);
    m_kinds->addButton(OnceRB, EveryOnce);
    auto* kindLayout = new QHBoxLayout(GroupBox2);
    for (QRadioButton* radio : {DayRB, WeekRB, MonthRB, YearRB, OnceRB})
        kindLayout->addWidget(radio);

    // The pages, one per kind, with their tabs hidden
    GroupBox3 = named(new QGroupBox(this), "GroupBox3");
    PageControl1 = named(new QStackedWidget(GroupBox3), "PageControl1");
    auto* pageBox = new QVBoxLayout(GroupBox3);
    pageBox->addWidget(PageControl1);

    TabSheet1 = named(new QWidget(PageControl1), "TabSheet1");
    DaySpin = named(new SpinEdit(1, 365, 1, TabSheet1), "DaySpin");
    DayTime = named(timePicker(TabSheet1), "DayTime");
    {
        auto* grid = new QGridLayout(TabSheet1);
        grid->addWidget(label("Every ", TabSheet1), 0, 0);
        grid->addWidget(DaySpin, 0, 1);
        grid->addWidget(label("Day(s)", TabSheet1), 0, 2);
        grid->addWidget(label("At", TabSheet1), 1, 0);
        grid->addWidget(DayTime, 1, 1, 1, 2);
        grid->setRowStretch(2, 1);
        grid->setColumnStretch(3, 1);
    }

    TabSheet2 = named(new QWidget(PageControl1), "TabSheet2");
    WeekSpin = named(new SpinEdit(1, 52, 1, TabSheet2), "WeekSpin");
    SunCB = named(new QCheckBox(QStringLiteral("Sun"), TabSheet2), "SunCB");
    MonCB = named(new QCheckBox(QStringLiteral("Mon"), TabSheet2), "MonCB");
    TueCB = named(new QCheckBox(QStringLiteral("Tue"), TabSheet2), "TueCB");
    WedCB = named(new QCheckBox(QStringLiteral("Wed"), TabSheet2), "WedCB");
    TruCB = named(new QCheckBox(QStringLiteral("Tru"), TabSheet2), "TruCB");
    FriCB = named(new QCheckBox(QStringLiteral("Fri"), TabSheet2), "FriCB");
    SatCB = named(new QCheckBox(QStringLiteral("Sat"), TabSheet2), "SatCB");
    WeekTime = named(timePicker(TabSheet2), "WeekTime");
    {
        auto* grid = new QGridLayout(TabSheet2);
        grid->addWidget(label("Every ", TabSheet2), 0, 0);
        grid->addWidget(WeekSpin, 0, 1);
        grid->addWidget(label("Week(s)", TabSheet2), 0, 2);
        grid->addWidget(label("On", TabSheet2), 1, 0);
        auto* days = new QHBoxLayout;
        for (QCheckBox* box : weekdayBoxes())
            days->addWidget(box);
        grid->addLayout(days, 1, 1, 1, 3);
        grid->addWidget(label("At", TabSheet2), 2, 0);
        grid->addWidget(WeekTime, 2, 1, 1, 2);
        grid->setRowStretch(3, 1);
        grid->setColumnStretch(3, 1);
    }

    Month = named(new QWidget(PageControl1), "Month");
    // No bounds of its own: OK refuses a day outside 1 to 31 with a message instead.
    MonthSpin =
        named(new SpinEdit(std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 0, Month),
              "MonthSpin");
    MonthSpin->setMaximumWidth(2 * DaySpin->sizeHint().width()); // not as wide as the largest number
    JanCB = named(new QCheckBox(QStringLiteral("Jan"), Month), "JanCB");
    FebCB = named(new QCheckBox(QStringLiteral("Feb"), Month), "FebCB");
    MarCB = named(new QCheckBox(QStringLiteral("Mar"), Month), "MarCB");
    AprCB = named(new QCheckBox(QStringLiteral("Apr"), Month), "AprCB");
    MayCB = named(new QCheckBox(QStringLiteral("May"), Month), "MayCB");
    JuneCB = named(new QCheckBox(QStringLiteral("June"), Month), "JuneCB");
    JulyCB = named(new QCheckBox(QStringLiteral("July"), Month), "JulyCB");
    AugCB = named(new QCheckBox(QStringLiteral("Aug"), Month), "AugCB");
    SepCB = named(new QCheckBox(QStringLiteral("Sep"), Month), "SepCB");
    OctCB = named(new QCheckBox(QStringLiteral("Oct"), Month), "OctCB");
    NovCB = named(new QCheckBox(QStringLiteral("Nov"), Month), "NovCB");
    DecCB = named(new QCheckBox(QStringLiteral("Dec"), Month), "DecCB");
    MonthTime = named(timePicker(Month), "MonthTime");
    {
        auto* grid = new QGridLayout(Month);
        grid->addWidget(label("On the ", Month), 0, 0);
        grid->addWidget(MonthSpin, 0, 1);
        grid->addWidget(label("day", Month), 0, 2);
        grid->addWidget(label("Of", Month), 1, 0);
        auto* months = new QGridLayout;
        const QList<QCheckBox*> boxes = monthBoxes();
        for (int i = 0; i < boxes.size(); ++i)
            months->addWidget(boxes.at(i), i / 4, i % 4);
        grid->addLayout(months, 1, 1, 1, 3);
        grid->addWidget(label("At", Month), 2, 0);
        grid->addWidget(MonthTime, 2, 1, 1, 2);
        grid->setRowStretch(3, 1);
        grid->setColumnStretch(3, 1);
    }

    Year = named(new QWidget(PageControl1), "Year");
    YearDate = named(datePicker(Year), "YearDate");
    YearTime = named(timePicker(Year), "YearTime");
    {
        auto* grid = new QGridLayout(Year);
        grid->addWidget(label("Every ", Year), 0, 0);
        grid->addWidget(YearDate, 0, 1);
        grid->addWidget(label("At", Year), 1, 0);
        grid->addWidget(YearTime, 1, 1);
        grid->setRowStretch(2, 1);
        grid->setColumnStretch(2, 1);
    }

    Once = named(new QWidget(PageControl1), "Once");
    OnceDate = named(datePicker(Once), "OnceDate");
    OnceTime = named(timePicker(Once), "OnceTime");
    {
        auto* grid = new QGridLayout(Once);
        grid->addWidget(label("On", Once), 0, 0);
        grid->addWidget(OnceDate, 0, 1);
        grid->addWidget(label("At", Once), 1, 0);
        grid->addWidget(OnceTime, 1, 1);
        grid->setRowStretch(2, 1);
        grid->setColumnStretch(2, 1);
    }

    for (QWidget* page : {TabSheet1, TabSheet2, Month, Year, Once})
        PageControl1->addWidget(page); // page number = Every code

    Button1 = named(new QPushButton(QStringLiteral("OK"), this), "Button1");
    Button2 = named(new QPushButton(QStringLiteral("Cancel"), this), "Button2");
    Button1->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);

    ProtectedNote = new QLabel(this);
    ProtectedNote->setObjectName(QStringLiteral("ProtectedNote"));
    ProtectedNote->hide();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(ProtectedNote);
    layout->addWidget(GroupBox1);
    layout->addWidget(GroupBox2);
    layout->addWidget(GroupBox3, 1);
    layout->addLayout(buttons);

    setTabOrder(PowerOnRB, PowerOff);
    setTabOrder(PowerOff, PowerCycle);
    setTabOrder(PowerCycle, RebootRB);
    setTabOrder(RebootRB, PulseRB);

    PowerOnRB->setChecked(true);
    DayRB->setChecked(true);
    connect(m_tasks, &QButtonGroup::idToggled, this, [this](int, bool on) {
        if (on)
            PowerOnRBClick();
    });
    connect(m_kinds, &QButtonGroup::idToggled, this, [this](int, bool on) {
        if (on)
            DayRBClick();
    });
    connect(Button1, &QPushButton::clicked, this, &TSetTimerFRM::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TSetTimerFRM::Button2Click);
}

QList<QCheckBox*> TSetTimerFRM::weekdayBoxes() const {
    return {SunCB, MonCB, TueCB, WedCB, TruCB, FriCB, SatCB};
}

QList<QCheckBox*> TSetTimerFRM::monthBoxes() const {
    return {JanCB, FebCB, MarCB, AprCB, MayCB, JuneCB, JulyCB, AugCB, SepCB, OctCB, NovCB, DecCB};
}

void TSetTimerFRM::ShowTaskCaption() {
    if (QAbstractButton* chosen = m_tasks->checkedButton())
        GroupBox3->setTitle(QLatin1Char(' ') + chosen->text() + QLatin1Char(' '));
}

void TSetTimerFRM::ShowEveryPage() {
    const int every = SelectedEvery();
    if (every >= 0)
        PageControl1->setCurrentIndex(every);
}

void TSetTimerFRM::FormShow() {
    ShowTaskCaption();
    ShowEveryPage();
}

void TSetTimerFRM::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormShow();
}

void TSetTimerFRM::PowerOnRBClick() {
    ShowTaskCaption();
}

void TSetTimerFRM::DayRBClick() {
    ShowEveryPage();
}

int TSetTimerFRM::SelectedTask() const {
    return m_tasks->checkedId();
}

int TSetTimerFRM::SelectedEvery() const {
    return m_kinds->checkedId();
}

quint16 TSetTimerFRM::WeekdayMask() const {
    quint16 mask = 0;
    const QList<QCheckBox*> boxes = weekdayBoxes();
    for (int bit = 0; bit < boxes.size(); ++bit) {
        if (boxes.at(bit)->isChecked())
            mask |= quint16(1u << bit);
    }
    return mask;
}

quint16 TSetTimerFRM::MonthMask() const {
    quint16 mask = 0;
    const QList<QCheckBox*> boxes = monthBoxes();
    for (int bit = 0; bit < boxes.size(); ++bit) {
        if (boxes.at(bit)->isChecked())
            mask |= quint16(1u << bit);
    }
    return mask;
}

void TSetTimerFRM::ResetForNew() {
    const QDateTime now = m_ctx.clock();
    PowerOnRB->setChecked(true);
    DayRB->setChecked(true);
    ShowTaskCaption();
    ShowEveryPage();

    DaySpin->setValue(1);
    DayTime->setTime(now.time());

    WeekSpin->setValue(1);
    for (QCheckBox* box : weekdayBoxes())
        box->setChecked(false);
    WeekTime->setTime(now.time());

    MonthSpin->setValue(1);
    for (QCheckBox* box : monthBoxes())
        box->setChecked(false);
    MonthTime->setTime(now.time());

    YearDate->setDate(now.date());
    YearTime->setTime(now.time());
    OnceDate->setDate(now.date());
    OnceTime->setTime(now.time());

    NewTimer = true;
}

void TSetTimerFRM::LoadTimer(quint16 timerIndex) {
    OpenByTimerIndex(TimerTable, timerIndex);
    if (TimerTable.isEmpty()) {
        CloseFiltered(TimerTable);
        throw KivroError(QStringLiteral("The timer %1 no longer exists").arg(timerIndex));
    }
    ShowProtectedNote(quint16(TimerTable.asInt(QStringLiteral("Index"))));
    const int task = TimerTable.asInt(QStringLiteral("Task"));
    const int every = TimerTable.asInt(QStringLiteral("Every"));
    const int count = TimerTable.asInt(QStringLiteral("Count"));
    const QTime timeOfDay = TimerTable.field(QStringLiteral("TimeOfDay")).toTime();
    const QDate date = TimerTable.field(QStringLiteral("Date")).toDate();
    const int dayOfWeek = TimerTable.asInt(QStringLiteral("DayOfWeek"));
    const int month = TimerTable.asInt(QStringLiteral("Month"));

    if (QAbstractButton* radio = m_tasks->button(task))
        radio->setChecked(true);
    if (QAbstractButton* radio = m_kinds->button(every))
        radio->setChecked(true);
    ShowTaskCaption();
    ShowEveryPage();

    switch (every) {
    case EveryDay:
        DaySpin->setValue(count);
        DayTime->setTime(timeOfDay);
        break;
    case EveryWeek: {
        WeekSpin->setValue(count);
        WeekTime->setTime(timeOfDay);
        const QList<QCheckBox*> boxes = weekdayBoxes();
        for (int bit = 0; bit < boxes.size(); ++bit)
            boxes.at(bit)->setChecked((dayOfWeek >> bit) & 1);
        break;
    }
    case EveryMonth: {
        MonthSpin->setValue(count);
        MonthTime->setTime(timeOfDay);
        const QList<QCheckBox*> boxes = monthBoxes();
        for (int bit = 0; bit < boxes.size(); ++bit)
            boxes.at(bit)->setChecked((month >> bit) & 1);
        break;
    }
    case EveryYear:
        if (date.isValid())
            YearDate->setDate(date);
        YearTime->setTime(timeOfDay);
        break;
    case EveryOnce:
        if (date.isValid())
            OnceDate->setDate(date);
        OnceTime->setTime(timeOfDay);
        break;
    default:
        break;
    }

    CloseFiltered(TimerTable);
    EditTimerIndex = timerIndex;
    NewTimer = false;
}

// A timer set on a protected device itself fires; the operator setting it is told the device is protected.
void TSetTimerFRM::ShowProtectedNote(quint16 index) {
    const bool on = safety::IsProtected(m_ctx.db, index);
    ProtectedNote->setText(
        on ? QStringLiteral("This device is protected: a timer set on it switches it as set, "
                            "but a group's timer leaves it out.")
           : QString());
    ProtectedNote->setVisible(on);
}

int TSetTimerFRM::ShowForDevice(quint16 index) {
    DeviceIndex = index;
    ShowProtectedNote(index);
    return exec();
}

bool TSetTimerFRM::checkInput() {
    const int every = SelectedEvery();
    if (every == EveryWeek && WeekdayMask() == 0) {
        m_ctx.dialogs.refuse(this, QStringLiteral("Tick at least one day of the week for a weekly timer."));
        return false;
    }
    if (every == EveryMonth && MonthMask() == 0) {
        m_ctx.dialogs.refuse(this, QStringLiteral("Tick at least one month for a monthly timer."));
        return false;
    }
    if (every == EveryMonth && (MonthSpin->value() < 1 || MonthSpin->value() > 31)) {
        m_ctx.dialogs.refuse(this, QStringLiteral("The day of the month must be a number from 1 to 31."));
        return false;
    }
    return true;
}

void TSetTimerFRM::Button1Click() {
    // A value still being typed counts as it will when the box loses the focus.
    for (SpinEdit* spin : {DaySpin, WeekSpin, MonthSpin})
        spin->interpretText();
    if (!checkInput())
        return;

    const QDate today = m_ctx.clock().date();
    const int task = SelectedTask();
    switch (SelectedEvery()) {
    case EveryDay:
        SaveTimer(task, EveryDay, DaySpin->value(), DayTime->time(), 0, 0, today);
        break;
    case EveryWeek:
        SaveTimer(task, EveryWeek, WeekSpin->value(), WeekTime->time(), WeekdayMask(), 0, today);
        break;
    case EveryMonth:
        SaveTimer(task, EveryMonth, MonthSpin->value(), MonthTime->time(), 0, MonthMask(), today);
        break;
    case EveryYear:
        SaveTimer(task, EveryYear, 0, YearTime->time(), 0, 0, YearDate->date());
        break;
    case EveryOnce:
        SaveTimer(task, EveryOnce, 0, OnceTime->time(), 0, 0, OnceDate->date());
        break;
    default:
        return;
    }
    accept();
}

void TSetTimerFRM::Button2Click() {
    reject();
}

void TSetTimerFRM::SaveTimer(int task, int every, int count, QTime timeOfDay, quint16 dayOfWeek,
                             quint16 month, QDate date) {
    bool append = NewTimer;
    if (append) {
        // Only this device's rows are read in; appending does not need the rest of the table.
        OpenByIndex(TimerTable, DeviceIndex);
    } else {
        OpenByTimerIndex(TimerTable, EditTimerIndex);
        // Deleted elsewhere while the dialog was open: keep the operator's work as a new row.
        append = TimerTable.isEmpty();
    }
    if (append)
        TimerTable.append();
    else
        TimerTable.edit();
    TimerTable.setField(QStringLiteral("Index"), DeviceIndex);
    TimerTable.setField(QStringLiteral("Task"), task);
    TimerTable.setField(QStringLiteral("Every"), every);
    TimerTable.setField(QStringLiteral("Count"), count);
    TimerTable.setField(QStringLiteral("TimeOfDay"), timeOfDay);
    TimerTable.setField(QStringLiteral("DayOfWeek"), dayOfWeek);
    TimerTable.setField(QStringLiteral("Month"), month);
    TimerTable.setField(QStringLiteral("Date"), date);
    // A start day: the schedule pass works out the first due day from it.
    TimerTable.setField(QStringLiteral("NextDue"), QVariant());
    TimerTable.post();
    TimerTable.flush();
    CloseFiltered(TimerTable);
}

} // namespace kivro
