#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <QWidget>

class QToolButton;

namespace kivro {

// The row of group tabs above the main list. A fleet can hold thousands of groups, so the tabs are
// plain data: adding, clearing and switching cost the same whatever their number, and only the tabs in
// sight are painted (with the style's own tab look). When they do not fit, two arrow buttons and the
// mouse wheel scroll them.
class KivroTabBar : public QWidget {
    Q_OBJECT
public:
    explicit KivroTabBar(QWidget* parent = nullptr);

    int addTab(const QString& text);
    // Every tab goes; no currentChanged is reported, the caller sets the current tab afresh.
    void clearTabs();
    int count() const { return int(m_tabs.size()); }
    QString tabText(int index) const;
    QVariant tabData(int index) const;
    void setTabData(int index, const QVariant& data);
    QString tabToolTip(int index) const;
    void setTabToolTip(int index, const QString& tip);
    int currentIndex() const { return m_current; }
    void setCurrentIndex(int index);
    // The tab under a point of the widget, -1 for none.
    int tabAt(const QPoint& pos) const;
    QRect tabRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void currentChanged(int index);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Tab {
        QString text;
        QVariant data;
        QString toolTip;
    };

    void layoutTabs() const;
    int tabWidth(const QString& text) const;
    int viewWidth() const;
    void scrollBy(int pixels);
    void makeVisible(int index);
    void updateButtons();
    void scheduleButtons();

    QList<Tab> m_tabs;
    int m_current = -1;
    int m_offset = 0;          // pixels scrolled off at the left
    mutable QList<int> m_left; // left edge of each tab, and the end of the last one
    mutable bool m_dirty = true;
    bool m_buttonsPending = false;
    QToolButton* m_back;
    QToolButton* m_forward;
};

} // namespace kivro
