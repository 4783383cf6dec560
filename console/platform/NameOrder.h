#pragma once

#include <QCollator>
#include <QList>
#include <QString>
#include <algorithm>
#include <utility>

namespace kivro {

// The order in which the console lists names: alphabetical by the user's locale, letter case aside, so
// that "alpha, Beta, gamma, Lab" reads the same in the main list and in the dialogs.
class NameOrder {
public:
    NameOrder();

    bool less(const QString& a, const QString& b) const { return m_collator.compare(a, b) < 0; }

    // Sorts by the name nameOf(entry) gives; equal names keep their order. Sort keys keep large fleets
    // fast.
    template <typename T, typename NameOf> void sort(QList<T>& entries, NameOf nameOf) const {
        QList<std::pair<QCollatorSortKey, qsizetype>> keys;
        keys.reserve(entries.size());
        for (qsizetype i = 0; i < entries.size(); ++i)
            keys.append({m_collator.sortKey(nameOf(entries.at(i))), i});
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
        QList<T> sorted;
        sorted.reserve(entries.size());
        for (const auto& key : std::as_const(keys))
            sorted.append(std::move(entries[key.second]));
        entries = std::move(sorted);
    }

private:
    QCollator m_collator;
};

} // namespace kivro
