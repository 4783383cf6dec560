#include "ConnectFailed.h"

#include "platform/ShownText.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

namespace kivro {

namespace {
constexpr int LabelTop = 20;
constexpr int Margin = 12;
// Room left for the window manager's frame when the notice is as wide as the screen allows.
constexpr int FrameAllowance = 16;
} // namespace

TConFail::TConFail(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint),
      Label1(new QLabel(this)), Button1(new QPushButton(QStringLiteral("Close"), this)) {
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
        cascade();
    }
    QDialog::showEvent(event);
}

void TConFail::FormShow() {
    const QString prefix = QStringLiteral("Could Not Connect to: ");
    // However long the name, the notice and its Close button stay on the screen: the name gives way in
    // the middle and shows in full as the tooltip.
    const QRect area = screen() ? screen()->availableGeometry() : QRect(0, 0, 1024, 768);
    const QFontMetrics metrics(Label1->font());
    const int room = area.width() - FrameAllowance - 100 - metrics.horizontalAdvance(prefix);
    const QString name = ShownText::elided(DeviceName, metrics, qMax(room, 0), Qt::ElideMiddle);
    ShownText::setLabel(Label1, prefix + name);
    Label1->setToolTip(name == DeviceName ? QString() : ShownText::forToolTip(DeviceName));
    Label1->adjustSize();
    const int labelWidth = Label1->width();
    const int width = labelWidth + 100;
    const int height = LabelTop + Label1->height() + Margin + Button1->sizeHint().height() + Margin;
    Label1->move((width - labelWidth) / 2, LabelTop);
    // A fixed dialog border: the operator does not resize the notice.
    setFixedSize(width, height);
    placeButton();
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

// Each new notice steps down and right from the newest one still open, so none hides another.
void TConFail::cascade() {
    const TConFail* previous = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* other = qobject_cast<TConFail*>(widget);
        if (other && other != this && other->isVisible() &&
            other->property("cascadeOrder").toInt() >
                (previous ? previous->property("cascadeOrder").toInt() : 0))
            previous = other;
    }
    const int order = previous ? previous->property("cascadeOrder").toInt() + 1 : 1;
    setProperty("cascadeOrder", order);

    const QRect area = screen() ? screen()->availableGeometry() : QRect(0, 0, 1024, 768);
    QPoint pos = previous ? previous->pos() + QPoint(CascadeStep, CascadeStep)
                          : area.center() - QPoint(width() / 2, height() / 2);
    if (pos.x() + width() > area.right() || pos.y() + height() > area.bottom())
        pos = area.topLeft() + QPoint(CascadeStep, CascadeStep);
    move(pos);
}

int TConFail::openNotices() {
    int open = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* notice = qobject_cast<TConFail*>(widget); notice && notice->isVisible())
            ++open;
    }
    return open;
}

bool ShowConnectFailed(const QString& name) {
    if (TConFail::openNotices() >= TConFail::MaxOpenNotices)
        return false;
    auto* notice = new TConFail();
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->DeviceName = name;
    notice->show();
    return true;
}

} // namespace kivro
