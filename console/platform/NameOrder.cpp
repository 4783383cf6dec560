#include "NameOrder.h"

#include <QLocale>

namespace kivro {

namespace {
// The bare C locale's collation is byte order, letter case included; English ordering is what users
// expect there.
QLocale collationLocale() {
    const QLocale locale;
    return locale.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : locale;
}
} // namespace

NameOrder::NameOrder() : m_collator(collationLocale()) {
    m_collator.setCaseSensitivity(Qt::CaseInsensitive);
}

} // namespace kivro
