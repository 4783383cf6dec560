#include "StoreFaults.h"

#include "Main.h"
#include "StoreFaultNotice.h"
#include "store/Database.h"

#include <QLabel>
#include <QPainter>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>

namespace kivro {

namespace {

// A line that gives way to the window's width: a long reason must not widen the window.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
        style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(), shown,
                              foregroundRole());
    }
};

// libpq's first line says what happened; the rest is advice on another line.
QString firstLine(const QString& reason) {
    const QString line = reason.section(QLatin1Char('\n'), 0, 0).trimmed();
    return line.isEmpty() ? QStringLiteral("no reason given") : line;
}

} // namespace

StoreFaults::StoreFaults(Database& db, TKivroCCMain& window)
    : QObject(&window), m_db(db), m_window(window), m_look(new QTimer(this)) {
    m_look->setInterval(LookMs);
    connect(m_look, &QTimer::timeout, this, &StoreFaults::look);
}

QString StoreFaults::awayText() const {
    return QStringLiteral("the database server of %1 cannot be reached").arg(m_db.fileName());
}

void StoreFaults::show(const StoreFault& fault) {
    if (!serverAway(fault))
        ShowStoreFault(fault.message());
}

bool StoreFaults::serverAway(const StoreFault& fault) {
    if (!m_db.onServer() || fault.kind() != StoreFault::Kind::Unreachable)
        return false;
    return confirm();
}

bool StoreFaults::serverAway() {
    return m_db.onServer() && confirm();
}

// A statement tells: a server that answers it had another fault (or is back already), which is shown as
// any other. The first statement on a connection the server dropped only finds it dropped; the second
// tries a new one, and has libpq's reason why that cannot be made.
bool StoreFaults::confirm() {
    if (m_down)
        return true;
    QString reason;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            m_db.execute(QStringLiteral("SELECT 1"));
            return false;
        } catch (const StoreFault& fault) {
            if (fault.kind() != StoreFault::Kind::Unreachable)
                return false;
            reason = fault.reason();
        }
    }
    goDown(reason);
    return true;
}

void StoreFaults::goDown(const QString& reason) {
    m_down = true;
    const QString text = QStringLiteral("The database server of %1 cannot be reached (%2); trying again")
                             .arg(m_db.fileName(), firstLine(reason));
    qWarning("%s", qPrintable(text));
    if (!OutageLabel) {
        OutageLabel = new ElidedLabel(&m_window);
        OutageLabel->setObjectName(QStringLiteral("OutageLabel"));
        OutageLabel->setTextFormat(Qt::PlainText);
        // It takes the room the window has, and never asks for more.
        OutageLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // A normal item of the bar: a short message (a command not sent) shows over it for a while.
        m_window.statusBar()->addWidget(OutageLabel, 1);
    }
    OutageLabel->setText(text);
    OutageLabel->setToolTip(text);
    OutageLabel->show();
    m_look->start();
}

void StoreFaults::look() {
    try {
        m_db.execute(QStringLiteral("SELECT 1"));
    } catch (const KivroError&) {
        return; // still away: said already
    }
    m_down = false;
    m_look->stop();
    OutageLabel->hide();
    const QString text = QStringLiteral("The database server of %1 is back").arg(m_db.fileName());
    qInfo("%s", qPrintable(text));
    m_window.showStatus(text);
    emit serverBack();
}

} // namespace kivro
