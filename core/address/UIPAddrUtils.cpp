#include "UIPAddrUtils.h"

#include "platform/Errors.h"

namespace kivro {

using namespace Qt::StringLiterals;

namespace {
constexpr const char* Unit = "UIPAddrUtils";
} // namespace

QString ExtractToken(const QString& s, int n, QChar c) {
    QString rest = s;
    for (int piece = 1; piece <= n; ++piece) {
        if (rest.isEmpty())
            return {};
        const qsizetype cut = rest.indexOf(c);
        const QString token = cut < 0 ? rest : rest.left(cut);
        rest = cut < 0 ? QString() : rest.mid(cut + 1);
        if (piece == n)
            return token;
    }
    return {};
}

int CountChar(const QString& s, QChar c) {
    return int(s.count(c));
}

QString RemoveChars(const QString& s, const QString& chars) {
    QString result;
    result.reserve(s.size());
    for (QChar ch : s) {
        if (!chars.contains(ch))
            result.append(ch);
    }
    return result;
}

bool AllDigits(const QString& s) {
    for (QChar ch : s) {
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9'))
            return false;
    }
    return true;
}

QString IPStringToTriplets(const QString& s) {
    // Each check stays on one line: every compiler then reports that line as the check's.
    // The texts are filled in one pass, so a '%' in S cannot be taken for a marker.
    const QString length = QString::number(s.size());
    KIVRO_ASSERT(s.size() <= 15, u"Illegal length for IPString![%1(%2)]"_s.arg(s, length), Unit);
    KIVRO_ASSERT(CountChar(s, u'.') == 3, u"Must include exactly 3 dots! [%1]"_s.arg(s), Unit);

    QString result;
    for (int n = 1; n <= 4; ++n) {
        QString piece = ExtractToken(s, n, QLatin1Char('.'));
        if (piece.size() < 1 || piece.size() > 3)
            throw KivroError(
                QStringLiteral("IPAddress must include 4 pieces of length 1..3. IPAddressString[%1]").arg(s));
        if (piece.size() > 1 && piece.at(0) == QLatin1Char('0'))
            throw KivroError(QStringLiteral("Leading zero not allowed. IPAddressString[%1]").arg(s));
        while (piece.size() < 3)
            piece.prepend(QLatin1Char('0'));
        result += piece;
    }
    return RemoveChars(result, QStringLiteral("."));
}

void CheckTriplets(const QString& t, const QString& s) {
    const QString length = QString::number(t.size());
    KIVRO_ASSERT(t.size() == 12, u"Illegal length for IPString![%1 (Length:%2) ]"_s.arg(s, length), Unit);
    for (int n = 1; n <= 4; ++n) {
        const QString triplet = t.mid(3 * (n - 1), 3);
        if (!AllDigits(triplet))
            throw KivroError(QStringLiteral("%1. IPAddressString[%2]")
                                 .arg(QStringLiteral("IP Address contains illegal symbols"), s));
        const int value = triplet.toInt();
        if (value < 0 || value > 255)
            throw KivroError(QStringLiteral("Triplets must be of range 0..255  IPAddressString[%1]").arg(s));
    }
}

void ValidateIPString(const QString& s) {
    CheckTriplets(IPStringToTriplets(s), s);
}

int GetIPTriplet(const QString& s, int n) {
    const QString triplets = IPStringToTriplets(s);
    CheckTriplets(triplets, s);
    if (n < 1 || n > 4)
        return 0;
    return triplets.mid(3 * (n - 1), 3).toInt();
}

} // namespace kivro
