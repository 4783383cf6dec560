#pragma once

#include "store/HistoryQuery.h"

#include <QAbstractTableModel>
#include <memory>

namespace kivro {

class Database;

// The history rows a filter selects, newest first, read from the store a page at a time as the view
// scrolls down to them.
class HistoryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        TimeColumn,
        DeviceColumn,
        AddressColumn,
        ActionColumn,
        SourceColumn,
        ProcessColumn,
        UserColumn,
        OutcomeColumn,
        StatusColumn,
        ReplyColumn,
        NoteColumn,
        // Who, beyond the account: added after the columns operators know, which keep their places.
        RoleColumn,
        HostColumn,
        ColumnCount
    };
    static constexpr int PageRows = 200;

    explicit HistoryModel(Database& db, QObject* parent = nullptr);

    // How a row's time is shown: the user's short date with the full year, and the locale's time of day
    // with seconds.
    static QString TimeFormat();
    ~HistoryModel() override;

    // Starts over from the newest row with this filter. A filter that cannot be used
    // (HistoryFilterError) leaves the model empty and is thrown on.
    void setFilter(const HistoryFilter& filter);
    // The same filter from the newest row again, with what was written since.
    void reload();
    const HistoryFilter& filter() const { return m_filter; }
    // The highest Id there was when the rows were last read from the top.
    qint64 newestIdSeen() const { return m_newestSeen; }
    const HistoryRow& historyRow(int row) const { return m_rows.at(row); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    QString text(const HistoryRow& row, int column) const;

    Database& m_db;
    HistoryFilter m_filter;
    std::unique_ptr<HistoryQuery> m_query;
    QList<HistoryRow> m_rows;
    qint64 m_newestSeen = 0;
};

} // namespace kivro
