#include "InputRules.h"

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
        text += QString::fromUcs4(&code, 1);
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
