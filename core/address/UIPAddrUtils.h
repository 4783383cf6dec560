#pragma once

#include <QString>

namespace kivro {

// Strict rules for the text form of an IPv4 address ("192.168.1.20") and the few text operations
// they rest on. The triplet text is the four numbers padded to three digits each ("192168001020").
// Length and dot-count faults raise AssertionFailure; faults in the pieces raise KivroError.

// The N-th piece (1-based) of S cut at every C; empty when S runs out first.
QString ExtractToken(const QString& s, int n, QChar c);
int CountChar(const QString& s, QChar c);
// S without any character that occurs in chars.
QString RemoveChars(const QString& s, const QString& chars);
// True when every character is 0..9; true for an empty text.
bool AllDigits(const QString& s);

QString IPStringToTriplets(const QString& s);
// S is only used in the messages.
void CheckTriplets(const QString& t, const QString& s);
void ValidateIPString(const QString& s);
// The value of number n (1..4) of a valid IP string; 0 for any other n.
int GetIPTriplet(const QString& s, int n);

} // namespace kivro
