#include "HistoryWindow.h"

#include "HistoryModel.h"
#include "platform/Dialogs.h"
#include "platform/ScreenFit.h"
#include "platform/ShownText.h"
#include "store/Database.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace kivro {

namespace {
// The filter's edits: the user's date, the locale's time of day to the minute.
QString editFormat() {
    return ShownText::dateFormat() + QLatin1Char(' ') + QLocale().timeFormat(QLocale::ShortFormat);
}

QComboBox* wordBox(const QString& any, const QStringList& words, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->addItem(any, QString());
    for (const QString& word : words)
        box->addItem(word, word);
    return box;
}

// The edits show whole minutes: "to 10:15" takes in every row of that minute.
QDateTime lastMomentOfMinute(const QDateTime& shown) {
    const QTime time = shown.time();
    return QDateTime(shown.date(), QTime(time.hour(), time.minute(), 59, 999));
}
} // namespace

HistoryWindow::HistoryWindow(Context& ctx, QWidget* parent)
    : QWidget(parent, Qt::Window), m_ctx(ctx), m_model(new HistoryModel(ctx.db, this)) {
    setObjectName(QStringLiteral("HistoryWindow"));
    setWindowTitle(QStringLiteral("History"));
    resize(ScreenFit::scaled(this, QSize(900, 480)));
    buildBody();

    NewerCheck = new QTimer(this);
    NewerCheck->setInterval(NewerCheckMs);
    connect(NewerCheck, &QTimer::timeout, this, &HistoryWindow::NewerCheckTimer);
}

HistoryWindow::~HistoryWindow() {
    // The window hides while it is destroyed, which ends an edit's editing: its signal must not reach a
    // window that is half gone.
    NameEdit->disconnect(this);
    SinceEdit->disconnect(this);
    UntilEdit->disconnect(this);
}

void HistoryWindow::buildBody() {
    NameEdit = new QLineEdit(this);
    NameEdit->setPlaceholderText(QStringLiteral("every device"));
    NameEdit->setClearButtonEnabled(true);
    SourceBox = wordBox(QStringLiteral("any source"), HistorySources, this);
    OutcomeBox = wordBox(QStringLiteral("any outcome"), HistoryOutcomes, this);

    const QDateTime now = m_ctx.clock();
    const QDateTime minute(now.date(), QTime(now.time().hour(), now.time().minute()));
    SinceCheck = new QCheckBox(QStringLiteral("From"), this);
    SinceEdit = new QDateTimeEdit(minute.addDays(-1), this);
    UntilCheck = new QCheckBox(QStringLiteral("To"), this);
    UntilEdit = new QDateTimeEdit(minute, this);
    for (QDateTimeEdit* edit : {SinceEdit, UntilEdit}) {
        edit->setDisplayFormat(editFormat());
        edit->setCalendarPopup(true);
        edit->setEnabled(false);
    }
    EveryRequeryCheck = new QCheckBox(QStringLiteral("Every re-query"), this);
    EveryRequeryCheck->setToolTip(
        QStringLiteral("A device that cycles is asked again and again until it answers something else. "
                       "Unticked, such a run shows as its last row, with the count."));
    NameTyped = new QTimer(this);
    NameTyped->setSingleShot(true);
    NameTyped->setInterval(NameTypedMs);
    RefreshBTN = new QPushButton(QStringLiteral("Refresh"), this);
    ExportBTN = new QPushButton(QStringLiteral("Export…"), this);

    HistoryView = new QTableView(this);
    HistoryView->setObjectName(QStringLiteral("HistoryView"));
    HistoryView->setModel(m_model);
    HistoryView->setSelectionBehavior(QAbstractItemView::SelectRows);
    HistoryView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    HistoryView->setWordWrap(false);
    HistoryView->verticalHeader()->hide();
    // Fixed row heights: the view never measures rows it does not show.
    HistoryView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    HistoryView->horizontalHeader()->setStretchLastSection(true);
    // Sized from the font, so that a whole time and the longest word of each column fit.
    const QFontMetrics metrics = HistoryView->fontMetrics();
    HistoryView->verticalHeader()->setDefaultSectionSize(metrics.height() + 6);
    const QString samples[HistoryModel::ColumnCount] = {
        QDateTime(QDate(2026, 12, 28), QTime(23, 59, 59)).toString(HistoryModel::TimeFormat()),
        QStringLiteral("MMMMMMMMMMMM"),
        QStringLiteral("255.255.255.255:65535"),
        QStringLiteral("reboot"),
        QStringLiteral("requery ×9999"),
        QStringLiteral("kivroctl"),
        QStringLiteral("MMMMMMMM"),
        QStringLiteral("no-connection"),
        QStringLiteral("UNKNOWN"),
        QStringLiteral("MMMMMMMM"),
        QStringLiteral("MMMMMMMM"),
        QStringLiteral("kivro_operator"),
        QStringLiteral("MMMMMMMMMMMM")};
    int total = 0;
    for (int column = 0; column < HistoryModel::ColumnCount; ++column) {
        const int width = metrics.horizontalAdvance(samples[column]) + 16;
        HistoryView->setColumnWidth(column, width);
        total += width;
    }
    resize(std::max(width(), total + 40), height());
    Notice = new QLabel(this);

    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel(QStringLiteral("Device or group:"), this));
    filters->addWidget(NameEdit, 1);
    filters->addWidget(SourceBox);
    filters->addWidget(OutcomeBox);
    filters->addWidget(EveryRequeryCheck);
    auto* times = new QHBoxLayout;
    times->addWidget(SinceCheck);
    times->addWidget(SinceEdit);
    times->addWidget(UntilCheck);
    times->addWidget(UntilEdit);
    times->addStretch(1);
    times->addWidget(RefreshBTN);
    times->addWidget(ExportBTN);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addLayout(times);
    layout->addWidget(HistoryView, 1);
    layout->addWidget(Notice);

    // The name applies as it is typed, once the typing pauses; Enter applies it at once.
    connect(NameEdit, &QLineEdit::textEdited, NameTyped, qOverload<>(&QTimer::start));
    connect(NameTyped, &QTimer::timeout, this, &HistoryWindow::applyFilter);
    connect(NameEdit, &QLineEdit::editingFinished, this, &HistoryWindow::applyFilter);
    connect(EveryRequeryCheck, &QCheckBox::toggled, this, &HistoryWindow::applyFilter);
    connect(SourceBox, &QComboBox::currentIndexChanged, this, &HistoryWindow::applyFilter);
    connect(OutcomeBox, &QComboBox::currentIndexChanged, this, &HistoryWindow::applyFilter);
    connect(SinceCheck, &QCheckBox::toggled, SinceEdit, &QWidget::setEnabled);
    connect(UntilCheck, &QCheckBox::toggled, UntilEdit, &QWidget::setEnabled);
    connect(SinceCheck, &QCheckBox::toggled, this, &HistoryWindow::applyFilter);
    connect(UntilCheck, &QCheckBox::toggled, this, &HistoryWindow::applyFilter);
    connect(SinceEdit, &QDateTimeEdit::editingFinished, this, &HistoryWindow::applyFilter);
    connect(UntilEdit, &QDateTimeEdit::editingFinished, this, &HistoryWindow::applyFilter);
    connect(RefreshBTN, &QPushButton::clicked, this, &HistoryWindow::RefreshBTNClick);
    connect(ExportBTN, &QPushButton::clicked, this, &HistoryWindow::ExportBTNClick);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &HistoryWindow::showCount);
}

// One name field serves both: names are unique across devices and groups.
HistoryFilter HistoryWindow::filterFromWidgets() const {
    HistoryFilter filter;
    const QString name = NameEdit->text();
    if (!name.isEmpty()) {
        QSqlQuery query = m_ctx.db.prepare(
            QStringLiteral("SELECT \"Group\" FROM \"Master\" WHERE \"Name\" = ? ORDER BY \"Index\" LIMIT 1"));
        query.addBindValue(name);
        Database::exec(query);
        if (query.next() && query.value(0).toBool())
            filter.group = name;
        else
            filter.device = name;
    }
    if (SinceCheck->isChecked())
        filter.since = SinceEdit->dateTime();
    if (UntilCheck->isChecked())
        filter.until = lastMomentOfMinute(UntilEdit->dateTime());
    filter.source = SourceBox->currentData().toString();
    filter.outcome = OutcomeBox->currentData().toString();
    filter.everyRequery = EveryRequeryCheck->isChecked();
    return filter;
}

void HistoryWindow::applyFilter() {
    NameTyped->stop();
    RefreshBTN->setText(QStringLiteral("Refresh"));
    try {
        m_model->setFilter(filterFromWidgets());
    } catch (const HistoryFilterError& error) {
        ShownText::setLabel(Notice, error.message());
        return;
    }
    showCount();
}

void HistoryWindow::showCount() {
    const int rows = m_model->rowCount();
    const bool more = m_model->canFetchMore({});
    ShownText::setLabel(
        Notice,
        rows == 0
            ? QStringLiteral("No rows.")
            : QStringLiteral("%1 rows%2").arg(rows).arg(more ? QStringLiteral(", more below") : QString()));
}

void HistoryWindow::RefreshBTNClick() {
    applyFilter();
    HistoryView->scrollToTop();
}

// New rows come in at the top. While the operator looks at the top and has picked nothing, they are
// shown at once; otherwise the button says so and the view stays where it is.
void HistoryWindow::NewerCheckTimer() {
    if (HistoryQuery::newestId(m_ctx.db) <= m_model->newestIdSeen())
        return;
    const bool atTop = HistoryView->verticalScrollBar()->value() == 0;
    if (atTop && !HistoryView->selectionModel()->hasSelection())
        applyFilter();
    else
        RefreshBTN->setText(QStringLiteral("Refresh (new rows)"));
}

void HistoryWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    applyFilter();
    NewerCheck->start();
}

void HistoryWindow::hideEvent(QHideEvent* event) {
    NewerCheck->stop();
    QWidget::hideEvent(event);
}

// ---- Export ------------------------------------------------------------------------------------

void HistoryWindow::ExportBTNClick() {
    if (m_exportQuery)
        return;
    const QString suggested = QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
                                  .filePath(QStringLiteral("history.csv"));
    const QString path = m_ctx.dialogs.saveFileName(this, QStringLiteral("Export History"), suggested,
                                                    QStringLiteral("CSV files (*.csv);;All files (*)"));
    if (path.isEmpty())
        return;
    try {
        m_exportQuery = std::make_unique<HistoryQuery>(m_ctx.db, m_model->filter());
    } catch (const HistoryFilterError& error) {
        m_ctx.dialogs.error(this, error.message());
        return;
    }
    m_exportFile = std::make_unique<WholeFile>(path, false);
    if (!m_exportFile->open()) {
        m_ctx.dialogs.error(this, QStringLiteral("The history could not be written to %1: %2")
                                      .arg(path, m_exportFile->errorString()));
        m_exportQuery.reset();
        m_exportFile.reset();
        return;
    }
    m_exported = 0;
    m_exportFile->write(HistoryCsvHeader().toUtf8());
    ExportBTN->setEnabled(false);
    QTimer::singleShot(0, this, &HistoryWindow::exportPage);
}

void HistoryWindow::exportPage() {
    if (!m_exportQuery)
        return;
    try {
        QString text;
        const QList<HistoryRow> rows = m_exportQuery->next(ExportPageRows);
        for (const HistoryRow& row : rows)
            text += HistoryCsvLine(row);
        m_exportFile->write(text.toUtf8());
        m_exported += rows.size();
    } catch (const KivroError& error) {
        m_ctx.dialogs.error(this, error.message());
        endExport(false);
        return;
    }
    if (m_exportQuery->atEnd()) {
        endExport(true);
        return;
    }
    ShownText::setLabel(Notice, QStringLiteral("Exporting… %1 rows").arg(m_exported));
    QTimer::singleShot(0, this, &HistoryWindow::exportPage);
}

void HistoryWindow::endExport(bool ok) {
    const QString path = m_exportFile->fileName();
    if (ok && !m_exportFile->commit()) {
        ok = false;
        m_ctx.dialogs.error(this, QStringLiteral("The history could not be written to %1: %2")
                                      .arg(path, m_exportFile->errorString()));
    }
    m_exportQuery.reset();
    m_exportFile.reset();
    ExportBTN->setEnabled(true);
    ShownText::setLabel(Notice, ok ? QStringLiteral("%1 rows exported to %2").arg(m_exported).arg(path)
                                   : QStringLiteral("Nothing was exported."));
}

} // namespace kivro
