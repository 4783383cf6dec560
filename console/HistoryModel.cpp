#include "HistoryModel.h"

#include "platform/ShownText.h"
#include "platform/TimeFormat.h"

namespace kivro {

HistoryModel::HistoryModel(Database& db, QObject* parent) : QAbstractTableModel(parent), m_db(db) {}

QString HistoryModel::TimeFormat() {
    return ShownText::dateFormat() + QLatin1Char(' ') + TimeFormatWithSeconds(QLocale());
}

HistoryModel::~HistoryModel() = default;

void HistoryModel::setFilter(const HistoryFilter& filter) {
    beginResetModel();
    m_rows.clear();
    m_query.reset();
    m_filter = filter;
    try {
        m_newestSeen = HistoryQuery::newestId(m_db);
        m_query = std::make_unique<HistoryQuery>(m_db, filter);
        m_rows = m_query->next(PageRows);
    } catch (...) {
        m_query.reset();
        endResetModel();
        throw;
    }
    endResetModel();
}

void HistoryModel::reload() {
    setFilter(m_filter);
}

int HistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QString HistoryModel::text(const HistoryRow& row, int column) const {
    switch (column) {
    case TimeColumn:
        return row.utcTime().toLocalTime().toString(TimeFormat());
    case DeviceColumn:
        return row.name;
    case AddressColumn:
        return row.address.isEmpty() && row.port.isEmpty() ? QString()
                                                           : row.address + QLatin1Char(':') + row.port;
    case ActionColumn:
        return row.action;
    case SourceColumn:
        return row.runCount > 1 ? QStringLiteral("%1 ×%2").arg(row.source).arg(row.runCount) : row.source;
    case ProcessColumn:
        return row.process;
    case UserColumn:
        return row.user;
    case OutcomeColumn:
        return row.outcome;
    case StatusColumn:
        return row.status ? StatusName(*row.status) : QString();
    case ReplyColumn:
        return row.reply;
    case NoteColumn:
        return row.note;
    case RoleColumn:
        return row.role;
    case HostColumn:
        return row.host;
    default:
        return {};
    }
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const HistoryRow& row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return ShownText::oneLine(text(row, index.column()));
    case Qt::ToolTipRole:
        // The stored time itself, and the whole of a name or reply that the column cuts short.
        if (index.column() == TimeColumn)
            return ShownText::forToolTip(row.utcTime().toString(Qt::ISODateWithMs));
        if (index.column() == SourceColumn && row.runCount > 1)
            return QStringLiteral("%1 re-queries while the device cycled, from %2 to %3")
                .arg(row.runCount)
                .arg(row.utcRunFirst().toLocalTime().toString(TimeFormat()),
                     row.utcTime().toLocalTime().toString(TimeFormat()));
        return ShownText::forToolTip(text(row, index.column()));
    default:
        return {};
    }
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    static const char* const titles[ColumnCount] = {"Time",    "Device", "Address", "Action", "Source",
                                                    "Process", "User",   "Outcome", "Status", "Reply",
                                                    "Note",    "Role",   "Host"};
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    return QString::fromLatin1(titles[section]);
}

bool HistoryModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && m_query && !m_query->atEnd();
}

void HistoryModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent))
        return;
    const QList<HistoryRow> rows = m_query->next(PageRows);
    if (rows.isEmpty())
        return;
    beginInsertRows({}, int(m_rows.size()), int(m_rows.size() + rows.size() - 1));
    m_rows.append(rows);
    endInsertRows();
}

} // namespace kivro
