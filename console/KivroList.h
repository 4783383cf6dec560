#pragma once

#include "store/Kivro.h"

#include <QListWidget>
#include <QListWidgetItem>
#include <QStyledItemDelegate>
#include <functional>

namespace kivro {

// A list item that owns its TKivro; clearing the list releases them.
class KivroListItem : public QListWidgetItem {
public:
    explicit KivroListItem(const TKivro& kivro)
        : QListWidgetItem(kivro.Name, nullptr, UserType), m_kivro(kivro) {}
    TKivro& kivro() { return m_kivro; }
    const TKivro& kivro() const { return m_kivro; }

private:
    TKivro m_kivro;
};

// The entry of the first list item whose Index is n, or nullptr.
TKivro* FindItem(QListWidget* list, quint16 n);

// The owner-drawn check list: fixed 18-pixel rows, a tick box drawn by the list at the left of each
// row, and the rest of the row handed to the window's row painter.
class KivroCheckList : public QListWidget {
    Q_OBJECT
public:
    static constexpr int RowHeight = 18;
    static constexpr int TickWidth = 18;

    using RowPainter = std::function<void(QPainter& painter, int row, const QRect& rect, bool selected)>;

    explicit KivroCheckList(QWidget* parent = nullptr);
    void setRowPainter(RowPainter painter) { m_painter = std::move(painter); }
    const RowPainter& rowPainter() const { return m_painter; }

    // Sets a row's tick without reporting it as the operator's toggle.
    void setTick(int row, bool ticked);
    bool tick(int row) const;

    // The tick box of a row, in viewport coordinates.
    QRect tickRect(int row) const;

signals:
    // The operator toggled a row's tick box (mouse or space bar); the tick already shows the new state.
    void tickToggled(int row);
    // The right mouse button went down at this viewport position.
    void rightButtonPressed(const QPoint& viewportPos);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    RowPainter m_painter;
};

class KivroListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit KivroListDelegate(KivroCheckList* list);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    static QRect tickRectIn(const QRect& rowRect);

private:
    KivroCheckList* m_list;
};

} // namespace kivro
