#include "KivroList.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace kivro {

KivroCheckList::KivroCheckList(QWidget* parent) : QListWidget(parent) {
    setObjectName(QStringLiteral("KivroList"));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Rows are as wide as the list: a long name is shortened, so the clock stays at the visible edge.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setItemDelegate(new KivroListDelegate(this));
}

void KivroCheckList::setTick(int row, bool ticked) {
    if (QListWidgetItem* it = item(row))
        it->setData(Qt::CheckStateRole, ticked ? Qt::Checked : Qt::Unchecked);
}

bool KivroCheckList::tick(int row) const {
    const QListWidgetItem* it = item(row);
    return it && it->data(Qt::CheckStateRole).toInt() == Qt::Checked;
}

QRect KivroCheckList::tickRect(int row) const {
    return KivroListDelegate::tickRectIn(visualItemRect(item(row)));
}

void KivroCheckList::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        emit rightButtonPressed(event->position().toPoint());
        event->accept();
        return;
    }
    QListWidget::mousePressEvent(event);
}

KivroListDelegate::KivroListDelegate(KivroCheckList* list) : QStyledItemDelegate(list), m_list(list) {}

QRect KivroListDelegate::tickRectIn(const QRect& rowRect) {
    constexpr int box = 13;
    return QRect(rowRect.left() + (KivroCheckList::TickWidth - box) / 2,
                 rowRect.top() + (rowRect.height() - box) / 2, box, box);
}

void KivroListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    painter->save();
    // The tick box belongs to the list, left of the painter's area.
    const QRect tickArea(option.rect.left(), option.rect.top(), KivroCheckList::TickWidth,
                         option.rect.height());
    painter->fillRect(tickArea, option.palette.base());
    QStyleOptionButton box;
    box.rect = tickRectIn(option.rect);
    box.state =
        QStyle::State_Enabled |
        (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, widget);
    painter->restore();

    if (m_list->rowPainter()) {
        const QRect rowRect = option.rect.adjusted(KivroCheckList::TickWidth, 0, 0, 0);
        painter->save();
        painter->setClipRect(rowRect);
        m_list->rowPainter()(*painter, index.row(), rowRect, option.state.testFlag(QStyle::State_Selected));
        painter->restore();
    }
}

QSize KivroListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    Q_UNUSED(option);
    Q_UNUSED(index);
    // No width of its own: the row spans the list, whatever the name's length.
    return QSize(KivroCheckList::TickWidth, KivroCheckList::RowHeight);
}

bool KivroListDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                    const QStyleOptionViewItem& option, const QModelIndex& index) {
    bool toggle = false;
    switch (event->type()) {
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        toggle = mouse->button() == Qt::LeftButton &&
                 QRect(option.rect.left(), option.rect.top(), KivroCheckList::TickWidth, option.rect.height())
                     .contains(mouse->position().toPoint());
        break;
    }
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        toggle = key == Qt::Key_Space || key == Qt::Key_Select;
        break;
    }
    default:
        break;
    }
    if (!toggle)
        return false;
    const bool ticked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    model->setData(index, ticked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    emit m_list->tickToggled(index.row());
    return true;
}

} // namespace kivro
