#pragma once

#include <QString>
#include <stdexcept>

namespace kivro {

// A fault raised by one of our units; the text is what the operator reads.
class KivroError : public std::runtime_error {
public:
    explicit KivroError(const QString& message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const noexcept { return m_message; }

private:
    QString m_message;
};

// An internal check that failed. The message names the unit and the source line of the check,
// so a report from the field points straight at it.
class AssertionFailure : public KivroError {
public:
    AssertionFailure(const QString& message, const char* unit, int line)
        : KivroError(
              QStringLiteral("%1 (%2, line %3)").arg(message, QLatin1String(unit), QString::number(line))) {}
};

} // namespace kivro

// Active in every build: these checks guard stored data, not just development.
#define KIVRO_ASSERT(condition, message, unit)                                                               \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            throw ::kivro::AssertionFailure((message), (unit), __LINE__);                                    \
    } while (false)
