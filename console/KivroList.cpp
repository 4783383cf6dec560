#include "KivroList.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace kivro {

int KivroListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant KivroListModel::data(const QModelIndex& index, int role) const {
    const TKivro* kivro = entry(index.row());
    if (!kivro || index.column() != 0)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return kivro->Name;
    case Qt::CheckStateRole:
        return kivro->Checked ? Qt::Checked : Qt::Unchecked;
    case IndexRole:
        return kivro->Index;
    default:
        return {};
    }
}

bool KivroListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !entry(index.row()))
        return false;
    setChecked(index.row(), value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags KivroListModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable
                           : Qt::NoItemFlags;
}

void KivroListModel::setEntries(QList<TKivro> entries) {
    beginResetModel();
    m_entries = std::move(entries);
    // A plain table over the 16-bit Index: a lookup is one read, whatever the size of the fleet.
    if (m_entries.isEmpty())
        m_first.clear();
    else
        m_first = QList<int>(0x10000, -1);
    m_next = QList<int>(m_entries.size(), -1);
    // From the bottom up, so that each Index ends up with its topmost row first.
    for (int row = int(m_entries.size()) - 1; row >= 0; --row) {
        const quint16 index = m_entries.at(row).Index;
        m_next[row] = m_first.at(index);
        m_first[index] = row;
    }
    endResetModel();
}

TKivro* KivroListModel::entry(int row) {
    return row >= 0 && row < m_entries.size() ? &m_entries[row] : nullptr;
}

const TKivro* KivroListModel::entry(int row) const {
    return row >= 0 && row < m_entries.size() ? &m_entries.at(row) : nullptr;
}

QList<int> KivroListModel::rowsOf(quint16 index) const {
    QList<int> rows;
    for (int row = rowOf(index); row >= 0; row = m_next.at(row))
        rows.append(row);
    return rows;
}

void KivroListModel::setChecked(int row, bool ticked) {
    TKivro* kivro = entry(row);
    if (!kivro || kivro->Checked == ticked)
        return;
    kivro->Checked = ticked;
    const QModelIndex at = index(row);
    emit dataChanged(at, at, {Qt::CheckStateRole});
}

void KivroListModel::setAllChecked(bool ticked) {
    if (m_entries.isEmpty())
        return;
    for (TKivro& kivro : m_entries)
        kivro.Checked = ticked;
    emit dataChanged(index(0), index(int(m_entries.size()) - 1), {Qt::CheckStateRole});
}

KivroCheckList::KivroCheckList(QWidget* parent) : QListView(parent), m_rows(new KivroListModel(this)) {
    setObjectName(QStringLiteral("KivroList"));
    setModel(m_rows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Rows are as wide as the list: a long name is shortened, so the clock stays at the visible edge.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setItemDelegate(new KivroListDelegate(this));
}

void KivroCheckList::setTick(int row, bool ticked) {
    m_rows->setChecked(row, ticked);
}

bool KivroCheckList::tick(int row) const {
    const TKivro* kivro = entry(row);
    return kivro && kivro->Checked;
}

void KivroCheckList::setCurrentRow(int row) {
    setCurrentIndex(m_rows->index(row));
}

int KivroCheckList::selectedRow() const {
    const QModelIndex current = currentIndex();
    return current.isValid() && selectionModel()->isSelected(current) ? current.row() : -1;
}

int KivroCheckList::rowAt(const QPoint& viewportPos) const {
    return indexAt(viewportPos).row();
}

QRect KivroCheckList::tickRect(int row) const {
    return KivroListDelegate::tickRectIn(visualRect(m_rows->index(row)));
}

int KivroCheckList::rowHeight() const {
    // The name is written 2 pixels below the row's top and must not lose the letters' lower parts.
    return qMax(int(RowHeight), fontMetrics().height() + 4);
}

void KivroCheckList::setEmptyText(const QString& text) {
    if (text == m_emptyText)
        return;
    m_emptyText = text;
    viewport()->update();
}

void KivroCheckList::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    if (count() > 0 || m_emptyText.isEmpty())
        return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    const QRect area = viewport()->rect().adjusted(12, 12, -12, -12);
    painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, m_emptyText);
}

void KivroCheckList::changeEvent(QEvent* event) {
    QListView::changeEvent(event);
    // Rows of one height are measured once; a new font measures them again.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        doItemsLayout();
}

void KivroCheckList::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        emit rightButtonPressed(event->position().toPoint());
        event->accept();
        return;
    }
    QListView::mousePressEvent(event);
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
    return QSize(KivroCheckList::TickWidth, m_list->rowHeight());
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

TKivro* FindItem(KivroListModel& items, quint16 n) {
    return items.entry(items.rowOf(n));
}

} // namespace kivro
