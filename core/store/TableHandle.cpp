#include "TableHandle.h"

#include "Database.h"
#include "platform/Errors.h"

#include <QDate>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTime>
#include <algorithm>

namespace kivro {

TableHandle::TableHandle(Database& db, Table table) : m_db(db), m_def(tableDef(table)) {}

TableHandle::TableHandle(Database& db, const QString& tableName) : TableHandle(db, tableByName(tableName)) {}

// On an open handle the new filter takes effect at the next read: a caller that changes the filter
// and closes (or changes it again) has read nothing.
void TableHandle::setFilter(const QString& filter) {
    m_filter = filter;
    m_filterField = -1;
    m_filterValue = {};
    if (m_open && m_filtered)
        m_stale = true;
}

void TableHandle::setFiltered(bool on) {
    m_filtered = on;
    if (m_open)
        m_stale = true;
}

namespace {

bool parseBoolean(const QString& text, bool& value) {
    if (text.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1")) {
        value = true;
        return true;
    }
    if (text.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0 || text == QLatin1String("0")) {
        value = false;
        return true;
    }
    return false;
}

QString unquote(const QString& text) {
    if (text.size() >= 2 &&
        ((text.startsWith('\'') && text.endsWith('\'')) || (text.startsWith('"') && text.endsWith('"'))))
        return text.mid(1, text.size() - 2);
    return text;
}

} // namespace

// Turns the filter text into a known field and a bound value; anything else is refused.
bool TableHandle::parseFilter() const {
    m_filterField = -1;
    m_filterValue = {};
    if (!m_filtered || m_filter.trimmed().isEmpty())
        return false;
    const int eq = m_filter.indexOf('=');
    const int field = eq > 0 ? fieldPosition(m_def, m_filter.left(eq)) : -1;
    if (field < 0)
        throw KivroError(QStringLiteral("Filter \"%1\" names no field of %2").arg(m_filter, m_def.name));
    const QString text = m_filter.mid(eq + 1).trimmed();
    const FieldKind kind = m_def.fields.at(field).kind;
    bool ok = false;
    QVariant value;
    if (kind == FieldKind::Key || kind == FieldKind::Integer) {
        value = text.toLongLong(&ok);
    } else if (kind == FieldKind::Boolean) {
        bool b = false;
        ok = parseBoolean(text, b);
        value = b;
    } else if (kind == FieldKind::Text) {
        value = unquote(text);
        ok = true;
    }
    if (!ok)
        throw KivroError(QStringLiteral("Filter \"%1\" has a value that field %2 cannot hold")
                             .arg(m_filter, m_def.fields.at(field).name));
    m_filterField = field;
    m_filterValue = value;
    return true;
}

QString TableHandle::whereSql() const {
    return m_filterField >= 0
               ? QStringLiteral(" WHERE %1 = ?").arg(quoted(m_def.fields.at(m_filterField).name))
               : QString();
}

void TableHandle::open() {
    open(QStringList());
}

void TableHandle::open(const QStringList& fields) {
    m_open = false;
    m_keyed = false;
    m_keys.clear();
    chooseColumns(fields);
    load();
    m_open = true;
}

void TableHandle::openKeys(const QList<quint16>& keys, const QStringList& fields) {
    if (m_def.keyField < 0 && !keys.isEmpty())
        throw KivroError(QStringLiteral("%1 has no key to open by").arg(m_def.name));
    m_open = false;
    m_keyed = true;
    m_keys = keys;
    chooseColumns(fields);
    load();
    m_open = true;
}

void TableHandle::chooseColumns(const QStringList& fields) {
    m_columns.clear();
    m_columnOf.clear();
    if (fields.isEmpty())
        return;
    QList<bool> wanted(m_def.fields.size(), false);
    if (m_def.keyField >= 0)
        wanted[m_def.keyField] = true;
    for (const QString& name : fields)
        wanted[requireField(name)] = true;
    m_columnOf = QList<int>(m_def.fields.size(), -1);
    for (int field = 0; field < m_def.fields.size(); ++field) {
        if (wanted.at(field)) {
            m_columnOf[field] = int(m_columns.size());
            m_columns.append(field);
        }
    }
}

int TableHandle::column(int field) const {
    if (m_columns.isEmpty())
        return field;
    const int place = m_columnOf.at(field);
    if (place < 0)
        throw KivroError(
            QStringLiteral("Field '%1' was not read from %2").arg(m_def.fields.at(field).name, m_def.name));
    return place;
}

void TableHandle::load() const {
    m_stale = false;
    m_rows.clear();
    forgetKeys();
    m_pos = 0;
    m_state = State::Browse;
    if (m_keyed) {
        loadKeys();
        return;
    }

    const bool useFilter = parseFilter();
    QSqlQuery& query = m_db.cached(selectSql() + whereSql() + orderSql());
    if (useFilter)
        query.bindValue(0, m_filterValue);
    readRows(query);
}


// Runs the bound statement and keeps every row it gives, as stored.
void TableHandle::readRows(QSqlQuery& query, const QList<bool>* wanted) const {
    Database::exec(query);
    const int columns = m_columns.isEmpty() ? int(m_def.fields.size()) : int(m_columns.size());
    qsizetype stepped = 0;
    while (query.next()) {
        ++stepped;
        Row row;
        row.rowId = query.value(0).toLongLong();
        if (wanted && (row.rowId < 0 || row.rowId >= wanted->size() || !wanted->at(row.rowId)))
            continue;
        row.values.reserve(columns);
        for (int i = 0; i < columns; ++i)
            row.values.append(query.value(i + 1));
        m_rows.append(std::move(row));
    }
    query.finish();
    m_db.countRowsRead(stepped);
}

void TableHandle::loadKeys() const {
    if (m_keys.isEmpty())
        return;
    // Keys are the rowid. For a batch that covers a good part of the table (Power ON for every device),
    // one pass in rowid order that keeps the rows asked for costs less than a tree search per key.
    if (m_keys.size() >= ScanFromKeys && m_keys.size() * 4 >= highestRowId()) {
        QList<bool> wanted(0x10000, false);
        for (quint16 key : m_keys)
            wanted[key] = true;
        QSqlQuery& query = m_db.cached(selectSql() + orderSql());
        readRows(query, &wanted);
        return;
    }
    QSqlQuery& query =
        m_db.cached(selectSql() + m_db.keyListCondition(m_def.fields.at(m_def.keyField).name) + orderSql());
    query.bindValue(0, m_db.keyList(m_keys));
    readRows(query);
}

qint64 TableHandle::highestRowId() const {
    QSqlQuery& query =
        m_db.cached(QStringLiteral("SELECT max(%1) FROM %2").arg(m_db.rowId(m_def.table), quoted(m_def.name)));
    Database::exec(query);
    const qint64 highest = query.next() ? query.value(0).toLongLong() : 0;
    query.finish();
    return highest;
}

QString TableHandle::orderSql() const {
    return QStringLiteral(" ORDER BY ") + m_db.rowId(m_def.table);
}

QString TableHandle::selectSql() const {
    QStringList columns{m_db.rowId(m_def.table)};
    if (m_columns.isEmpty()) {
        for (const FieldDef& field : m_def.fields)
            columns << quoted(field.name);
    } else {
        for (int field : m_columns)
            columns << quoted(m_def.fields.at(field).name);
    }
    return QStringLiteral("SELECT %1 FROM %2").arg(columns.join(", "), quoted(m_def.name));
}

void TableHandle::close() {
    m_open = false;
    m_stale = false;
    m_keyed = false;
    m_keys.clear();
    m_columns.clear();
    m_columnOf.clear();
    forgetKeys();
    m_rows.clear();
    m_pos = 0;
    m_state = State::Browse;
    m_dirty.clear();
}

void TableHandle::first() {
    requireOpen();
    fresh();
    m_pos = 0;
}

void TableHandle::next() {
    requireOpen();
    fresh();
    if (m_pos < m_rows.size())
        ++m_pos;
}

bool TableHandle::eof() const {
    if (!m_open)
        return true;
    fresh();
    return m_pos >= m_rows.size();
}
bool TableHandle::isEmpty() const {
    if (!m_open)
        return true;
    fresh();
    return m_rows.isEmpty();
}
int TableHandle::rowCount() const {
    if (!m_open)
        return 0;
    fresh();
    return int(m_rows.size());
}

int TableHandle::requireField(const QString& name) const {
    const int field = fieldPosition(m_def, name);
    if (field < 0)
        throw KivroError(QStringLiteral("Field '%1' not found").arg(name));
    return field;
}

void TableHandle::requireOpen() const {
    if (!m_open)
        throw KivroError(QStringLiteral("Cannot perform this operation on a closed dataset"));
}

void TableHandle::requireCurrent() const {
    requireOpen();
    fresh();
    if (m_pos >= m_rows.size())
        throw KivroError(QStringLiteral("There is no current row in %1").arg(m_def.name));
}

QVariant TableHandle::field(const QString& name) const {
    const int field = requireField(name);
    requireOpen();
    fresh();
    if (m_state != State::Browse && (m_dirty.contains(field) || m_state == State::Insert))
        return toCaller(field, m_buffer.at(field));
    const int place = column(field);
    if (m_pos >= m_rows.size())
        return {};
    return toCaller(field, m_rows.at(m_pos).values.at(place));
}

QString TableHandle::asString(const QString& name) const {
    const QVariant value = field(name);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    return value.toString();
}

int TableHandle::asInt(const QString& name) const {
    const QVariant value = field(name);
    if (!value.isValid())
        return 0;
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? 1 : 0;
    if (value.typeId() == QMetaType::Int)
        return value.toInt();
    bool ok = false;
    const int result = value.toString().trimmed().toInt(&ok);
    if (!ok)
        throw KivroError(QStringLiteral("'%1' is not a valid integer value").arg(value.toString()));
    return result;
}

bool TableHandle::asBool(const QString& name) const {
    return field(name).toBool();
}

QVariant TableHandle::toCaller(int field, const QVariant& stored) const {
    if (stored.isNull())
        return {};
    switch (m_def.fields.at(field).kind) {
    case FieldKind::Key:
    case FieldKind::Integer:
        return stored.toInt();
    case FieldKind::Text:
        return stored.toString();
    case FieldKind::Boolean:
        return stored.toInt() != 0;
    case FieldKind::Time:
        return QTime::fromMSecsSinceStartOfDay(stored.toInt());
    case FieldKind::Date:
        return QDate::fromString(stored.toString(), Qt::ISODate);
    case FieldKind::Password:
        return m_db.vault().open(stored.toByteArray());
    }
    return {};
}

QVariant TableHandle::toStored(int field, const QVariant& value) const {
    const FieldKind kind = m_def.fields.at(field).kind;
    if (!value.isValid() || (value.isNull() && kind != FieldKind::Password))
        return QVariant(QMetaType::fromType<QString>());
    switch (kind) {
    case FieldKind::Key:
    case FieldKind::Integer: {
        bool ok = false;
        const qlonglong number = value.typeId() == QMetaType::Bool
                                     ? (value.toBool() ? 1 : 0)
                                     : value.toString().trimmed().toLongLong(&ok);
        if (value.typeId() != QMetaType::Bool && !ok)
            throw KivroError(QStringLiteral("'%1' is not a valid integer value").arg(value.toString()));
        return number;
    }
    case FieldKind::Text:
        return value.toString();
    case FieldKind::Boolean:
        // Bound as a boolean: SQLite keeps 1 or 0, a server its boolean.
        return value.toBool();
    case FieldKind::Time: {
        const QTime time = value.toTime();
        if (!time.isValid())
            throw KivroError(QStringLiteral("'%1' is not a valid time").arg(value.toString()));
        return time.msecsSinceStartOfDay();
    }
    case FieldKind::Date: {
        const QDate date = value.toDate();
        if (!date.isValid())
            throw KivroError(QStringLiteral("'%1' is not a valid date").arg(value.toString()));
        return date.toString(Qt::ISODate);
    }
    case FieldKind::Password: {
        const QByteArray sealed = m_db.vault().seal(value.toString());
        return sealed.isEmpty() ? QVariant(QMetaType::fromType<QByteArray>()) : QVariant(sealed);
    }
    }
    return {};
}

void TableHandle::append() {
    requireOpen();
    fresh();
    m_state = State::Insert;
    m_buffer = QList<QVariant>(m_def.fields.size());
    m_dirty.clear();
}

void TableHandle::edit() {
    requireCurrent();
    m_state = State::Edit;
    if (m_columns.isEmpty()) {
        m_buffer = m_rows.at(m_pos).values;
    } else {
        m_buffer = QList<QVariant>(m_def.fields.size());
        for (int place = 0; place < m_columns.size(); ++place)
            m_buffer[m_columns.at(place)] = m_rows.at(m_pos).values.at(place);
    }
    m_dirty.clear();
}

void TableHandle::setField(const QString& name, const QVariant& value) {
    const int field = requireField(name);
    requireOpen();
    if (m_state == State::Browse)
        throw KivroError(QStringLiteral("Dataset not in edit or insert mode"));
    if (field == m_def.keyField)
        throw KivroError(
            QStringLiteral("Field '%1' is assigned by the database").arg(m_def.fields.at(field).name));
    m_buffer[field] = toStored(field, value);
    m_dirty.insert(field);
}

void TableHandle::post() {
    requireOpen();
    if (m_state == State::Browse)
        return;

    QList<int> fields(m_dirty.begin(), m_dirty.end());
    std::sort(fields.begin(), fields.end());

    if (m_state == State::Edit) {
        // Only the written fields: another handle may have changed the others meanwhile.
        if (!fields.isEmpty()) {
            QStringList sets;
            for (int f : fields)
                sets << quoted(m_def.fields.at(f).name) + QStringLiteral(" = ?");
            QSqlQuery& query = m_db.cached(
                QStringLiteral("UPDATE %1 SET %2 WHERE %3 = ?")
                    .arg(quoted(m_def.name), sets.join(", "), m_db.rowId(m_def.table)));
            int place = 0;
            for (int f : fields)
                query.bindValue(place++, m_buffer.at(f));
            query.bindValue(place, m_rows.at(m_pos).rowId);
            Database::exec(query);
            for (int f : fields) {
                const int place = m_columns.isEmpty() ? f : m_columnOf.at(f);
                if (place >= 0)
                    m_rows[m_pos].values[place] = m_buffer.at(f);
            }
        }
    } else {
        // The new row's key is chosen and taken in one write.
        Database::Transaction transaction(m_db);
        QStringList names;
        QList<QVariant> values;
        if (m_def.keyField >= 0) {
            names << quoted(m_def.fields.at(m_def.keyField).name);
            values << m_db.allocateKey(m_def.table);
        }
        for (int f : fields) {
            names << quoted(m_def.fields.at(f).name);
            values << m_buffer.at(f);
        }
        QSqlQuery query = m_db.prepare(
            names.isEmpty() ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(quoted(m_def.name))
                            : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                  .arg(quoted(m_def.name), names.join(", "),
                                       QStringList(names.size(), QStringLiteral("?")).join(", ")) +
                m_db.returning(m_db.rowId(m_def.table)));
        for (const QVariant& value : values)
            query.addBindValue(value);
        Database::exec(query);
        const qint64 rowId = m_db.insertedId(query);
        transaction.commit();
        m_rows.append(readRow(rowId));
        forgetKeys();
        m_pos = int(m_rows.size()) - 1;
    }
    m_state = State::Browse;
    m_dirty.clear();
}

TableHandle::Row TableHandle::readRow(qint64 rowId) const {
    QSqlQuery& query = m_db.cached(selectSql() + QStringLiteral(" WHERE %1 = ?").arg(m_db.rowId(m_def.table)));
    query.bindValue(0, rowId);
    Database::exec(query);
    Row row;
    row.rowId = rowId;
    if (query.next()) {
        const int columns = m_columns.isEmpty() ? int(m_def.fields.size()) : int(m_columns.size());
        for (int i = 0; i < columns; ++i)
            row.values.append(query.value(i + 1));
    }
    query.finish();
    m_db.countRowsRead(1);
    return row;
}

void TableHandle::cancel() {
    m_state = State::Browse;
    m_dirty.clear();
}

void TableHandle::deleteRow() {
    requireCurrent();
    QSqlQuery& query = m_db.cached(
        QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(quoted(m_def.name), m_db.rowId(m_def.table)));
    query.bindValue(0, m_rows.at(m_pos).rowId);
    Database::exec(query);
    m_rows.removeAt(m_pos);
    forgetKeys();
    m_state = State::Browse;
}

bool TableHandle::locate(const QString& name, const QVariant& value) {
    const int field = requireField(name);
    requireOpen();
    fresh();
    if (field == m_def.keyField)
        return locateKey(value);
    const FieldKind kind = m_def.fields.at(field).kind;
    const int place = column(field);
    for (int i = 0; i < m_rows.size(); ++i) {
        const QVariant current = toCaller(field, m_rows.at(i).values.at(place));
        if (!current.isValid())
            continue;
        const bool equal = kind == FieldKind::Boolean ? current.toBool() == value.toBool()
                                                      : current.toString() == value.toString();
        if (equal) {
            m_pos = i;
            return true;
        }
    }
    return false;
}

bool TableHandle::locateKey(const QVariant& value) {
    bool ok = false;
    const qint64 wanted = value.toLongLong(&ok);
    if (!ok)
        return false;
    if (!m_keysMapped)
        mapKeys();
    int at = -1;
    if (!m_keyDense.isEmpty())
        at = wanted >= 0 && wanted <= 0xFFFF ? m_keyDense.at(int(wanted)) : -1;
    else
        at = m_keyPos.value(wanted, -1);
    if (at < 0)
        return false;
    m_pos = at;
    return true;
}

// Made at the first keyed locate. From the end, so that the first of equal keys wins (keys are unique;
// this costs nothing).
void TableHandle::mapKeys() {
    m_keysMapped = true;
    const int place = column(m_def.keyField);
    if (m_rows.size() >= DenseKeysFrom) {
        // Many rows: a plain table over the 16-bit keys, one read per lookup.
        m_keyDense = QList<int>(0x10000, -1);
        for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
            const QVariant& key = m_rows.at(i).values.at(place);
            if (key.isNull())
                continue;
            const qint64 number = key.toLongLong();
            if (number < 0 || number > 0xFFFF) {
                m_keyDense.clear(); // a key no console wrote: the map below takes every key
                break;
            }
            m_keyDense[int(number)] = i;
        }
        if (!m_keyDense.isEmpty())
            return;
    }
    m_keyPos.reserve(m_rows.size());
    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        const QVariant& key = m_rows.at(i).values.at(place);
        if (!key.isNull())
            m_keyPos.insert(key.toLongLong(), i);
    }
}

void TableHandle::forgetKeys() const {
    m_keyPos.clear();
    m_keyDense.clear();
    m_keysMapped = false;
}

void TableHandle::flush() {}

void TableHandle::writeKeys(const QString& name, const QVariant& value, const QList<quint16>& keys) {
    const int field = requireField(name);
    if (field == m_def.keyField || m_def.keyField < 0)
        throw KivroError(
            QStringLiteral("Field '%1' cannot be written by key").arg(m_def.fields.at(field).name));
    const QVariant stored = toStored(field, value);
    QSqlQuery& query = m_db.cached(
        QStringLiteral("UPDATE %1 SET %2 = ?").arg(quoted(m_def.name), quoted(m_def.fields.at(field).name)) +
        m_db.keyListCondition(m_def.fields.at(m_def.keyField).name));
    query.bindValue(0, stored);
    query.bindValue(1, m_db.keyList(keys));
    Database::exec(query);
    if (m_open)
        m_stale = true;
}

bool TableHandle::exists(const QString& name, const QVariant& value) const {
    const int field = requireField(name);
    QSqlQuery& query = m_db.cached(QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ? LIMIT 1")
                                       .arg(quoted(m_def.name), quoted(m_def.fields.at(field).name)));
    query.bindValue(0, toStored(field, value));
    Database::exec(query);
    const bool found = query.next();
    query.finish();
    m_db.countRowsRead(found ? 1 : 0);
    return found;
}

void TableHandle::writeAll(const QString& name, const QVariant& value) {
    const int field = requireField(name);
    if (field == m_def.keyField)
        throw KivroError(
            QStringLiteral("Field '%1' is assigned by the database").arg(m_def.fields.at(field).name));
    const QVariant stored = toStored(field, value);
    const bool useFilter = parseFilter();
    QSqlQuery query = m_db.prepare(
        QStringLiteral("UPDATE %1 SET %2 = ?").arg(quoted(m_def.name), quoted(m_def.fields.at(field).name)) +
        whereSql());
    query.addBindValue(stored);
    if (useFilter)
        query.addBindValue(m_filterValue);
    Database::exec(query);
    if (m_open)
        m_stale = true;
}

void TableHandle::emptyTable() {
    QSqlQuery query = m_db.prepare(QStringLiteral("DELETE FROM %1").arg(quoted(m_def.name)));
    Database::exec(query);
    m_rows.clear();
    forgetKeys();
    m_pos = 0;
    m_stale = false;
    m_state = State::Browse;
}

} // namespace kivro
