#include "KivroTabBar.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleOptionTab>
#include <QStylePainter>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>

namespace kivro {

namespace {
// The style's own tab size for a text: like a tab bar's, the label's room includes the style's
// spacing around it before the style adds the tab's frame.
QSize tabSize(const QWidget* bar, const QStyleOptionTab& option) {
    const QStyle* style = bar->style();
    const QFontMetrics metrics = bar->fontMetrics();
    const QSize content(
        metrics.horizontalAdvance(option.text) + style->pixelMetric(QStyle::PM_TabBarTabHSpace, &option, bar),
        metrics.height() + style->pixelMetric(QStyle::PM_TabBarTabVSpace, &option, bar));
    return style->sizeFromContents(QStyle::CT_TabBarTab, &option, content, bar);
}

QStyleOptionTab tabOption(const QWidget* bar, const QString& text) {
    QStyleOptionTab option;
    option.initFrom(bar);
    option.shape = QTabBar::RoundedNorth;
    option.text = text;
    option.state &= ~QStyle::State_HasFocus;
    return option;
}
} // namespace

KivroTabBar::KivroTabBar(QWidget* parent)
    : QWidget(parent), m_back(new QToolButton(this)), m_forward(new QToolButton(this)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    for (QToolButton* button : {m_back, m_forward}) {
        button->setAutoRepeat(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->hide();
    }
    m_back->setArrowType(Qt::LeftArrow);
    m_forward->setArrowType(Qt::RightArrow);
    connect(m_back, &QToolButton::clicked, this, [this] { scrollBy(-viewWidth() / 2); });
    connect(m_forward, &QToolButton::clicked, this, [this] { scrollBy(viewWidth() / 2); });
}

int KivroTabBar::addTab(const QString& text) {
    m_tabs.append({text, {}, {}});
    m_dirty = true;
    if (m_current < 0) {
        m_current = 0;
        emit currentChanged(0);
    }
    scheduleButtons();
    update();
    return count() - 1;
}

void KivroTabBar::clearTabs() {
    m_tabs.clear();
    m_current = -1;
    m_offset = 0;
    m_dirty = true;
    scheduleButtons();
    update();
}

// Once after a batch of changes, not once per tab: measuring every tab is the one cost that grows.
void KivroTabBar::scheduleButtons() {
    if (m_buttonsPending)
        return;
    m_buttonsPending = true;
    QTimer::singleShot(0, this, [this] {
        m_buttonsPending = false;
        updateButtons();
        if (m_current >= 0)
            makeVisible(m_current);
    });
}

QString KivroTabBar::tabText(int index) const {
    return index >= 0 && index < count() ? m_tabs.at(index).text : QString();
}

QVariant KivroTabBar::tabData(int index) const {
    return index >= 0 && index < count() ? m_tabs.at(index).data : QVariant();
}

void KivroTabBar::setTabData(int index, const QVariant& data) {
    if (index >= 0 && index < count())
        m_tabs[index].data = data;
}

QString KivroTabBar::tabToolTip(int index) const {
    return index >= 0 && index < count() ? m_tabs.at(index).toolTip : QString();
}

void KivroTabBar::setTabToolTip(int index, const QString& tip) {
    if (index >= 0 && index < count())
        m_tabs[index].toolTip = tip;
}

bool KivroTabBar::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QString tip = tabToolTip(tabAt(help->pos()));
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, this);
        return true;
    }
    return QWidget::event(event);
}

void KivroTabBar::setCurrentIndex(int index) {
    if (index < 0 || index >= count() || index == m_current)
        return;
    m_current = index;
    makeVisible(index);
    update();
    emit currentChanged(index);
}

int KivroTabBar::tabWidth(const QString& text) const {
    return tabSize(this, tabOption(this, text)).width();
}

void KivroTabBar::layoutTabs() const {
    if (!m_dirty)
        return;
    m_left.resize(m_tabs.size() + 1);
    int x = 0;
    for (int i = 0; i < m_tabs.size(); ++i) {
        m_left[i] = x;
        x += tabWidth(m_tabs.at(i).text);
    }
    m_left[m_tabs.size()] = x;
    m_dirty = false;
}

int KivroTabBar::viewWidth() const {
    return m_back->isVisible() ? width() - m_back->width() - m_forward->width() : width();
}

QRect KivroTabBar::tabRect(int index) const {
    if (index < 0 || index >= count())
        return {};
    layoutTabs();
    return QRect(m_left.at(index) - m_offset, 0, m_left.at(index + 1) - m_left.at(index), height());
}

int KivroTabBar::tabAt(const QPoint& pos) const {
    if (pos.x() >= viewWidth() || pos.y() < 0 || pos.y() >= height())
        return -1;
    layoutTabs();
    const int x = pos.x() + m_offset;
    // The last left edge at or before x.
    const auto it = std::upper_bound(m_left.cbegin(), m_left.cend(), x);
    const int index = int(it - m_left.cbegin()) - 1;
    return index >= 0 && index < count() ? index : -1;
}

void KivroTabBar::scrollBy(int pixels) {
    layoutTabs();
    const int total = m_left.isEmpty() ? 0 : m_left.constLast();
    m_offset = std::clamp(m_offset + pixels, 0, std::max(0, total - viewWidth()));
    update();
}

void KivroTabBar::makeVisible(int index) {
    const QRect rect = tabRect(index);
    if (rect.left() < 0)
        scrollBy(rect.left());
    else if (rect.right() >= viewWidth())
        scrollBy(rect.right() + 1 - viewWidth());
}

void KivroTabBar::updateButtons() {
    layoutTabs();
    const bool overflow = !m_left.isEmpty() && m_left.constLast() > width();
    const int side = height();
    m_forward->setGeometry(width() - side, 0, side, side);
    m_back->setGeometry(width() - 2 * side, 0, side, side);
    m_back->setVisible(overflow);
    m_forward->setVisible(overflow);
    if (!overflow)
        m_offset = 0;
}

QSize KivroTabBar::sizeHint() const {
    return tabSize(this, tabOption(this, QStringLiteral("All")));
}

QSize KivroTabBar::minimumSizeHint() const {
    return QSize(0, sizeHint().height());
}

void KivroTabBar::paintEvent(QPaintEvent*) {
    layoutTabs();
    QStylePainter painter(this);
    painter.setClipRect(0, 0, viewWidth(), height());
    QStyleOptionTabBarBase base;
    base.initFrom(this);
    base.shape = QTabBar::RoundedNorth;
    base.rect = QRect(0, height() - 2, width(), 2);
    painter.drawPrimitive(QStyle::PE_FrameTabBarBase, base);
    const int first = std::max(0, tabAt(QPoint(0, 0)));
    for (int i = first; i < count(); ++i) {
        const QRect rect = tabRect(i);
        if (rect.left() >= viewWidth())
            break;
        QStyleOptionTab option = tabOption(this, m_tabs.at(i).text);
        option.rect = rect;
        option.position = count() == 1       ? QStyleOptionTab::OnlyOneTab
                          : i == 0           ? QStyleOptionTab::Beginning
                          : i == count() - 1 ? QStyleOptionTab::End
                                             : QStyleOptionTab::Middle;
        if (i == m_current)
            option.state |= QStyle::State_Selected;
        painter.drawControl(QStyle::CE_TabBarTab, option);
    }
}

void KivroTabBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const int index = tabAt(event->position().toPoint());
    if (index >= 0)
        setCurrentIndex(index);
}

void KivroTabBar::wheelEvent(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    scrollBy(-(delta.y() != 0 ? delta.y() : delta.x()) / 2);
    event->accept();
}

void KivroTabBar::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Left && m_current > 0)
        setCurrentIndex(m_current - 1);
    else if (event->key() == Qt::Key_Right && m_current + 1 < count())
        setCurrentIndex(m_current + 1);
    else
        QWidget::keyPressEvent(event);
}

void KivroTabBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateButtons();
    if (m_current >= 0)
        makeVisible(m_current);
}

void KivroTabBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        m_dirty = true;
        updateGeometry();
        updateButtons();
    }
}

} // namespace kivro
