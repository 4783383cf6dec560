#include "InputRules.h"

#include <QList>

namespace kivro {

namespace {

bool undecodable(QChar c) {
    return c.isLowSurrogate() || c.isHighSurrogate();
}

// Characters that steer a terminal or a line instead of showing: the C0 and C1 controls and DEL, the line
// and paragraph separators, and the marks that reorder text (which can make a name look like another).
bool controlCharacter(QChar c) {
    const char16_t u = c.unicode();
    return c.category() == QChar::Other_Control || u == 0x2028 || u == 0x2029 ||
           (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069);
}

// Unpaired surrogates only: a pair is one character of valid UTF-8.
bool holdsUndecodable(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (undecodable(c))
            return true;
    }
    return false;
}

// Characters that show nothing, or only steer the direction of the text around them (Unicode's default
// ignorable code points): a name that holds one looks just like a name that does not. The reordering
// marks among them count as control characters already. Returns what the refusal calls the character, or
// nothing when it shows.
const char* invisibleName(char32_t u) {
    struct Named {
        char32_t first;
        char32_t last;
        const char* name;
    };
    static const Named table[] = {
        {0x00ad, 0x00ad, "soft hyphen"},
        {0x034f, 0x034f, "combining grapheme joiner"},
        {0x061c, 0x061c, "Arabic letter mark"},
        {0x115f, 0x1160, "Hangul filler"},
        {0x17b4, 0x17b5, "Khmer inherent vowel"},
        {0x180b, 0x180d, "Mongolian free variation selector"},
        {0x180e, 0x180e, "Mongolian vowel separator"},
        {0x180f, 0x180f, "Mongolian free variation selector"},
        {0x200b, 0x200b, "zero width space"},
        {0x200c, 0x200c, "zero width non-joiner"},
        {0x200d, 0x200d, "zero width joiner"},
        {0x200e, 0x200e, "left-to-right mark"},
        {0x200f, 0x200f, "right-to-left mark"},
        {0x2060, 0x2060, "word joiner"},
        {0x2061, 0x2064, "invisible operator"},
        {0x2065, 0x2065, "character that does not show"},
        {0x206a, 0x206f, "deprecated format character"},
        {0x3164, 0x3164, "Hangul filler"},
        {0xfe00, 0xfe0f, "variation selector"},
        {0xfeff, 0xfeff, "zero width no-break space, or byte order mark"},
        {0xffa0, 0xffa0, "halfwidth Hangul filler"},
        {0xfff0, 0xfff8, "character that does not show"},
        {0x1bca0, 0x1bca3, "shorthand format control"},
        {0x1d173, 0x1d17a, "musical symbol format control"},
        {0xe0001, 0xe0001, "language tag"},
        {0xe0020, 0xe007f, "tag character"},
        {0xe0100, 0xe01ef, "variation selector"},
        {0xe0000, 0xe0fff, "character that does not show"},
    };
    for (const Named& entry : table) {
        if (u >= entry.first && u <= entry.last)
            return entry.name;
    }
    return nullptr;
}

// The first character of the text that does not show, as "U+200B (zero width space)"; empty when none.
QString firstInvisible(const QString& text) {
    for (const char32_t u : text.toUcs4()) {
        if (const char* name = invisibleName(u))
            return QStringLiteral("U+%1 (%2)")
                .arg(QString::number(uint(u), 16).toUpper().rightJustified(4, QLatin1Char('0')),
                     QLatin1String(name));
    }
    return {};
}

bool holdsControl(const QString& text) {
    for (QChar c : text) {
        if (controlCharacter(c))
            return true;
    }
    return false;
}

} // namespace

QString NameFault(const QString& name, NameRole field) {
    const bool group = field == NameRole::Group;
    const QString what = group ? QStringLiteral("The group name") : QStringLiteral("The name");
    if (name.trimmed().isEmpty())
        return group ? QStringLiteral("You MUST enter a Group Name")
                     : QStringLiteral("You MUST enter a name");
    if (holdsUndecodable(name))
        return what + QStringLiteral(" is not valid UTF-8");
    if (holdsControl(name))
        return what + QStringLiteral(" must not hold control characters");
    // Two names that look the same must not name two rows.
    if (const QString invisible = firstInvisible(name); !invisible.isEmpty())
        return what + QStringLiteral(" must not hold the invisible character ") + invisible;
    if (name.front().isSpace() || name.back().isSpace())
        return what + QStringLiteral(" must not begin or end with a blank");
    if (name.size() > MaxNameLength)
        return QStringLiteral("Names are at most %1 characters long").arg(MaxNameLength);
    return {};
}

QString PasswordFault(const QString& password) {
    if (holdsUndecodable(password))
        return QStringLiteral("The password is not valid UTF-8");
    for (QChar c : password) {
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("The password must not hold control characters");
    }
    for (QChar c : password) {
        if (c.unicode() > 0xff)
            return QStringLiteral("The password may hold only Latin-1 characters");
    }
    if (password.size() > MaxPasswordLength)
        return QStringLiteral("Passwords are at most %1 characters long").arg(MaxPasswordLength);
    return {};
}

QString FoldedName(const QString& name) {
    return name.trimmed().toCaseFolded();
}

QString DecodeText(const QByteArray& bytes) {
    QString text;
    text.reserve(bytes.size());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const unsigned char lead = data[i];
        int length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            text += QChar(char16_t(lead));
            ++i;
            continue;
        }
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            code = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            code = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            code = lead & 0x07;
        }
        bool valid = length > 0 && i + length <= size;
        for (int k = 1; valid && k < length; ++k) {
            if ((data[i + k] & 0xc0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (data[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not valid UTF-8 either.
        if (valid && ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
                      (code >= 0xd800 && code <= 0xdfff)))
            valid = false;
        if (!valid) {
            text += QChar(char16_t(0xdc00 + lead));
            ++i;
            continue;
        }
        // By hand: a decoder of UTF-32 would take U+FEFF for a byte order mark and drop it.
        if (QChar::requiresSurrogates(code)) {
            text += QChar(QChar::highSurrogate(code));
            text += QChar(QChar::lowSurrogate(code));
        } else {
            text += QChar(char16_t(code));
        }
        i += length;
    }
    return text;
}

QString PlainText(const QString& text) {
    QString plain;
    plain.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            plain += c;
            plain += text.at(++i);
        } else if (c.unicode() >= 0xdc80 && c.unicode() <= 0xdcff) {
            plain += QStringLiteral("\\x%1").arg(c.unicode() - 0xdc00, 2, 16, QLatin1Char('0'));
        } else if (undecodable(c) || controlCharacter(c)) {
            plain += c.unicode() < 0x100 ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                                         : QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            plain += c;
        }
    }
    return plain;
}

} // namespace kivro
