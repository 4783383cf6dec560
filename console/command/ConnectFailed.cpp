#include "ConnectFailed.h"

#include "platform/ScreenFit.h"
#include "platform/ShownText.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>
#include <optional>

namespace kivro {

namespace {
constexpr int LabelTop = 20;
constexpr int Margin = 12;
// Room left for the window manager's frame when the notice is as wide as the screen allows.
constexpr int FrameAllowance = 16;
const char* const OrderProperty = "cascadeOrder";

int orderOf(const QWidget* notice) {
    return notice->property(OrderProperty).toInt();
}

QRect availableArea(const QWidget* widget) {
    if (const QScreen* screen = widget->screen())
        return screen->availableGeometry();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry();
    return QRect(0, 0, 1024, 768);
}

QRect grown(const QRect& rect) {
    return rect.adjusted(-TConFail::Gap, -TConFail::Gap, TConFail::Gap, TConFail::Gap);
}

const QRect* firstOverlap(const QRect& rect, const QList<QRect>& obstacles) {
    for (const QRect& obstacle : obstacles) {
        if (rect.intersects(obstacle))
            return &obstacle;
    }
    return nullptr;
}

// Down a column from the top, or up it from the bottom, jumping past whatever is in the way. `inner`
// gets the edge towards the middle of the screen of everything met, where the next column starts.
std::optional<QPoint> freeInColumn(const QRect& area, int x, const QSize& size, bool fromBottom,
                                   bool fromRight, const QList<QRect>& obstacles, int& inner) {
    int y = fromBottom ? area.bottom() + 1 - size.height() : area.top();
    while (y >= area.top() && y + size.height() <= area.bottom() + 1) {
        const QRect rect(QPoint(x, y), size);
        const QRect* in = firstOverlap(rect, obstacles);
        if (!in)
            return rect.topLeft();
        inner = fromRight ? qMin(inner, in->left()) : qMax(inner, in->right() + 1);
        y = fromBottom ? in->top() - size.height() : in->bottom() + 1;
    }
    return std::nullopt;
}

std::optional<QPoint> freeFromCorners(const QRect& area, const QSize& size, const QList<QRect>& obstacles) {
    struct Corner {
        bool right;
        bool bottom;
    };
    static const Corner corners[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const Corner& corner : corners) {
        int x = corner.right ? area.right() + 1 - size.width() : area.left();
        while (x >= area.left() && x + size.width() <= area.right() + 1) {
            // Where nothing was met, the column was merely too short: the next one is a notice further in.
            int inner = corner.right ? x : x + size.width();
            if (const std::optional<QPoint> place =
                    freeInColumn(area, x, size, corner.bottom, corner.right, obstacles, inner))
                return place;
            const int next = corner.right ? qMin(inner, x) - size.width() : qMax(inner, x + size.width());
            x = next == x ? (corner.right ? x - size.width() : x + size.width()) : next;
        }
    }
    return std::nullopt;
}
} // namespace

QPoint FreePlace(const QRect& area, const QSize& size, const QList<QRect>& taken, const QList<QRect>& avoid) {
    QList<QRect> notices;
    for (const QRect& rect : taken)
        notices.append(grown(rect));
    QList<QRect> everything = notices;
    for (const QRect& rect : avoid)
        everything.append(grown(rect));
    if (const std::optional<QPoint> place = freeFromCorners(area, size, everything))
        return *place;
    // Nothing is free of the windows to avoid: at least the notices do not hide one another.
    if (const std::optional<QPoint> place = freeFromCorners(area, size, notices))
        return *place;
    return QPoint(qMax(area.left(), area.right() + 1 - size.width()),
                  qMax(area.top(), area.bottom() + 1 - size.height()));
}

TConFail::TConFail(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint),
      Label1(new QLabel(this)), MoreLabel(new QLabel(this)),
      Button1(new QPushButton(QStringLiteral("Close"), this)) {
    setObjectName(QStringLiteral("ConFail"));
    // A blank, not an empty text: for an empty title the toolkit would show the program's name.
    setWindowTitle(QStringLiteral(" "));
    setModal(false);
    // A notice appears while the operator may be typing elsewhere: it must not take the keyboard.
    setAttribute(Qt::WA_ShowWithoutActivating);

    QFont font = Label1->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.25);
    Label1->setFont(font);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setObjectName(QStringLiteral("Label1"));
    MoreLabel->setObjectName(QStringLiteral("MoreLabel"));
    MoreLabel->setWordWrap(true);
    MoreLabel->setAlignment(Qt::AlignCenter);
    MoreLabel->hide();
    Button1->setObjectName(QStringLiteral("Button1"));
    connect(Button1, &QPushButton::clicked, this, &TConFail::Button1Click);
}

void TConFail::Button1Click() {
    close();
}

// It stays until Close is pressed: Escape does not dismiss it.
void TConFail::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TConFail::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        FormShow();
        place();
    }
    QDialog::showEvent(event);
}

// However it goes (Close, the window manager's close), its count goes to the newest notice left: the
// count runs until the notices are all closed.
void TConFail::closeEvent(QCloseEvent* event) {
    QDialog::closeEvent(event);
    if (!event->isAccepted() || m_missed == 0)
        return;
    QList<TConFail*> others = openNotices();
    others.removeAll(this);
    if (!others.isEmpty())
        others.last()->setMissed(others.last()->missed() + m_missed);
    m_missed = 0;
}

void TConFail::FormShow() {
    const QString prefix = QStringLiteral("Could Not Connect to: ");
    // However long the name, the notice and its Close button stay on the screen: the name gives way in
    // the middle and shows in full as the tooltip.
    const QRect area = availableArea(this);
    const QFontMetrics metrics(Label1->font());
    const int room = area.width() - FrameAllowance - 100 - metrics.horizontalAdvance(prefix);
    const QString name = ShownText::elided(DeviceName, metrics, qMax(room, 0), Qt::ElideMiddle);
    ShownText::setLabel(Label1, prefix + name);
    Label1->setToolTip(name == DeviceName ? QString() : ShownText::forToolTip(DeviceName));
    Label1->adjustSize();
    layOut();
}

void TConFail::layOut() {
    const int labelWidth = Label1->width();
    const int width = labelWidth + 100;
    int height = LabelTop + Label1->height() + Margin;
    if (m_missed > 0) {
        const int moreWidth = width - 2 * Margin;
        MoreLabel->setGeometry(Margin, height, moreWidth, MoreLabel->heightForWidth(moreWidth));
        height += MoreLabel->height() + Margin;
    }
    MoreLabel->setVisible(m_missed > 0);
    height += Button1->sizeHint().height() + Margin;
    Label1->move((width - labelWidth) / 2, LabelTop);
    // A fixed dialog border: the operator does not resize the notice.
    setFixedSize(width, height);
    placeButton();
}

void TConFail::setMissed(int count) {
    m_missed = count;
    ShownText::setLabel(MoreLabel, count == 1
                                       ? QStringLiteral("1 more device could not be reached. Every one is "
                                                        "in Tools > History…, outcome no-connection.")
                                       : QStringLiteral("%1 more devices could not be reached. Every one "
                                                        "is in Tools > History…, outcome no-connection.")
                                             .arg(count));
    if (Label1->text().isEmpty())
        return;
    const QSize before = size();
    layOut();
    // Grown by its count, it finds a place afresh, so that it covers no other notice.
    if (isVisible() && size() != before)
        place();
}

void TConFail::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    placeButton();
}

// The button keeps to the bottom right corner whatever the width.
void TConFail::placeButton() {
    const QSize hint = Button1->sizeHint();
    Button1->setGeometry(width() - Margin - hint.width(), height() - Margin - hint.height(), hint.width(),
                         hint.height());
}

// Clear of the other notices, of every dialog on screen and of the window the operator works in.
void TConFail::place() {
    QList<QRect> taken;
    QMargins frame = ScreenFit::frameMargins(this);
    int order = 1;
    for (TConFail* other : openNotices()) {
        if (other == this)
            continue;
        taken.append(other->frameGeometry());
        // The frame the window manager gave the others is the one this notice gets.
        if (other->frameGeometry() != other->geometry())
            frame = ScreenFit::frameMargins(other);
        order = qMax(order, orderOf(other) + 1);
    }
    if (orderOf(this) == 0)
        setProperty(OrderProperty, order);

    QList<QRect> avoid;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible() || qobject_cast<TConFail*>(widget))
            continue;
        if (widget->isModal() || qobject_cast<QDialog*>(widget) || widget == QApplication::activeWindow())
            avoid.append(widget->frameGeometry());
    }
    const QSize outer = size().grownBy(frame);
    // move() places the frame's corner.
    move(FreePlace(availableArea(this), outer, taken, avoid));
}

QList<TConFail*> TConFail::openNotices() {
    QList<TConFail*> open;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* notice = qobject_cast<TConFail*>(widget); notice && notice->isVisible())
            open.append(notice);
    }
    std::sort(open.begin(), open.end(),
              [](const TConFail* a, const TConFail* b) { return orderOf(a) < orderOf(b); });
    return open;
}

bool ShowConnectFailed(const QString& name) {
    const QList<TConFail*> open = TConFail::openNotices();
    if (open.size() >= TConFail::MaxOpenNotices) {
        open.last()->setMissed(open.last()->missed() + 1);
        return false;
    }
    auto* notice = new TConFail();
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->DeviceName = name;
    // The count of failures beyond the open notices moves on to the newest one.
    int missed = 0;
    for (TConFail* other : open) {
        missed += other->missed();
        if (other->missed() > 0)
            other->setMissed(0);
    }
    if (missed > 0)
        notice->setMissed(missed);
    notice->show();
    return true;
}

} // namespace kivro
