#pragma once

#include "store/Kivro.h"

#include <QAbstractListModel>
#include <QHash>
#include <QListView>
#include <QStyledItemDelegate>
#include <functional>

namespace kivro {

// The rows of the main list in memory, one TKivro per row, found by their Index through a map.
// A rebuild replaces them all at once; a tick changes one row.
class KivroListModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int IndexRole = Qt::UserRole;

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    void setEntries(QList<TKivro> entries);
    void clear() { setEntries({}); }
    TKivro* entry(int row);
    const TKivro* entry(int row) const;
    // The first row whose entry has this Index, -1 when none has.
    int rowOf(quint16 index) const { return m_first.isEmpty() ? -1 : m_first.at(index); }
    // Every row whose entry has this Index, top to bottom.
    QList<int> rowsOf(quint16 index) const;
    void setChecked(int row, bool ticked);
    // Every row at once, with one notice to the view.
    void setAllChecked(bool ticked);

private:
    QList<TKivro> m_entries;
    QList<int> m_first; // Index -> its topmost row, -1 for none: a place for every 16-bit Index
    QList<int> m_next;  // the next row with the same Index, -1 for none
};

// The entry of the first list item whose Index is n, or nullptr; a map lookup, not a walk.
TKivro* FindItem(KivroListModel& items, quint16 n);

// The owner-drawn check list: rows of one height (18 pixels, more when the font needs it), a tick box
// drawn by the list at the left of each row, and the rest of the row handed to the window's row painter.
class KivroCheckList : public QListView {
    Q_OBJECT
public:
    // The height of a row at the usual font sizes; a larger font gets rows as high as its lines.
    static constexpr int RowHeight = 18;
    static constexpr int TickWidth = 18;

    using RowPainter = std::function<void(QPainter& painter, int row, const QRect& rect, bool selected)>;

    explicit KivroCheckList(QWidget* parent = nullptr);
    void setRowPainter(RowPainter painter) { m_painter = std::move(painter); }
    const RowPainter& rowPainter() const { return m_painter; }

    KivroListModel& rows() { return *m_rows; }
    int count() const { return m_rows->rowCount(); }
    TKivro* entry(int row) { return m_rows->entry(row); }
    const TKivro* entry(int row) const { return m_rows->entry(row); }

    // Sets a row's tick without reporting it as the operator's toggle.
    void setTick(int row, bool ticked);
    bool tick(int row) const;

    void setCurrentRow(int row);
    // The selected row, -1 when none is selected.
    int selectedRow() const;
    // The row at a viewport position, -1 below the last row.
    int rowAt(const QPoint& viewportPos) const;

    // The tick box of a row, in viewport coordinates.
    QRect tickRect(int row) const;

    // The height of every row: RowHeight, or the font's line and a little room when that is more.
    int rowHeight() const;
    // Shown in the middle of the list while it has no rows; empty for nothing.
    void setEmptyText(const QString& text);
    const QString& emptyText() const { return m_emptyText; }

signals:
    // The operator toggled a row's tick box (mouse or space bar); the tick already shows the new state.
    void tickToggled(int row);
    // The right mouse button went down at this viewport position.
    void rightButtonPressed(const QPoint& viewportPos);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    KivroListModel* m_rows;
    RowPainter m_painter;
    QString m_emptyText;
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
