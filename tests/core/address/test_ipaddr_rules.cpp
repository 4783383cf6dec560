#include "AssertionLine.h"
#include "address/UIPAddrUtils.h"
#include "platform/Errors.h"

#include <QTest>

using namespace kivro;

namespace {

enum class Fault { None, General, Assertion };

// The literal each assertion of the unit is written with, to find its line.
const QString LengthCheck = QStringLiteral("Illegal length for IPString![%1(%2)]");
const QString DotsCheck = QStringLiteral("Must include exactly 3 dots! [%1]");
const QString TripletLengthCheck = QStringLiteral("Illegal length for IPString![%1 (Length:%2) ]");

QString assertionText(const QString& text, const QString& check) {
    const int line = test::assertionLine("UIPAddrUtils.cpp", check);
    return QStringLiteral("%1 (UIPAddrUtils, line %2)").arg(text, QString::number(line));
}

// Runs the call and reports what it raised.
template <typename Call> std::pair<Fault, QString> outcome(Call call) {
    try {
        call();
    } catch (const AssertionFailure& failure) {
        return {Fault::Assertion, failure.message()};
    } catch (const KivroError& error) {
        return {Fault::General, error.message()};
    }
    return {Fault::None, QString()};
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestIPAddrRules : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        for (const QString& check : {LengthCheck, DotsCheck, TripletLengthCheck})
            QVERIFY2(test::assertionLine("UIPAddrUtils.cpp", check) > 0, qPrintable(check));
    }

    // Every IP string case: the triplet text (empty when IPStringToTriplets itself raises), and
    // the fault ValidateIPString raises, in the order the checks run.
    void ipStrings_data() {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("triplets");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("message");

        const auto general = Fault::General;
        QTest::newRow("usual") << "192.168.1.20"
                               << "192168001020" << Fault::None << QString();
        QTest::newRow("zeros") << "0.0.0.0"
                               << "000000000000" << Fault::None << QString();
        QTest::newRow("top") << "1.2.3.255"
                             << "001002003255" << Fault::None << QString();
        QTest::newRow("longest") << "255.255.255.255"
                                 << "255255255255" << Fault::None << QString();
        QTest::newRow("leading zero first")
            << "01.2.3.4" << QString() << general << "Leading zero not allowed. IPAddressString[01.2.3.4]";
        QTest::newRow("leading zero last")
            << "1.2.3.00" << QString() << general << "Leading zero not allowed. IPAddressString[1.2.3.00]";
        QTest::newRow("zero before range") << "1.02.300.4" << QString() << general
                                           << "Leading zero not allowed. IPAddressString[1.02.300.4]";
        QTest::newRow("above 255") << "1.2.3.256"
                                   << "001002003256" << general
                                   << "Triplets must be of range 0..255  IPAddressString[1.2.3.256]";
        QTest::newRow("two dots") << "1.2.3" << QString() << Fault::Assertion
                                  << assertionText("Must include exactly 3 dots! [1.2.3]", DotsCheck);
        QTest::newRow("four dots") << "1.2.3.4.5" << QString() << Fault::Assertion
                                   << assertionText("Must include exactly 3 dots! [1.2.3.4.5]", DotsCheck);
        QTest::newRow("empty piece")
            << "1.2..4" << QString() << general
            << "IPAddress must include 4 pieces of length 1..3. IPAddressString[1.2..4]";
        QTest::newRow("long piece")
            << "1234.1.1.1" << QString() << general
            << "IPAddress must include 4 pieces of length 1..3. IPAddressString[1234.1.1.1]";
        QTest::newRow("trailing dot")
            << "1.2.3." << QString() << general
            << "IPAddress must include 4 pieces of length 1..3. IPAddressString[1.2.3.]";
        QTest::newRow("letter") << "1.2.3.a"
                                << "00100200300a" << general
                                << "IP Address contains illegal symbols. IPAddressString[1.2.3.a]";
        QTest::newRow("minus") << "1.2.3.-1"
                               << "0010020030-1" << general
                               << "IP Address contains illegal symbols. IPAddressString[1.2.3.-1]";
        QTest::newRow("16 characters, dots not counted")
            << "1234.5678.90.123" << QString() << Fault::Assertion
            << assertionText("Illegal length for IPString![1234.5678.90.123(16)]", LengthCheck);
        QTest::newRow("16 characters, no dots")
            << "1234567890123456" << QString() << Fault::Assertion
            << assertionText("Illegal length for IPString![1234567890123456(16)]", LengthCheck);
    }

    void ipStrings() {
        QFETCH(QString, ip);
        QFETCH(QString, triplets);
        QFETCH(Fault, fault);
        QFETCH(QString, message);

        if (!triplets.isEmpty())
            QCOMPARE(IPStringToTriplets(ip), triplets);
        else
            QCOMPARE(outcome([&] { IPStringToTriplets(ip); }), std::make_pair(fault, message));

        QCOMPARE(outcome([&] { ValidateIPString(ip); }), std::make_pair(fault, message));
        // GetIPTriplet checks first, whatever the number asked for.
        QCOMPARE(outcome([&] { GetIPTriplet(ip, 9); }), std::make_pair(fault, message));
    }

    void percentSignsReachTheMessageUnchanged() {
        const auto result = outcome([] { ValidateIPString(QStringLiteral("%1.%2.3")); });
        QCOMPARE(result.first, Fault::Assertion);
        QCOMPARE(result.second, assertionText("Must include exactly 3 dots! [%1.%2.3]", DotsCheck));
    }

    void checkTriplets_data() {
        QTest::addColumn<QString>("triplets");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("message");

        QTest::newRow("valid") << "010200000255" << Fault::None << QString();
        QTest::newRow("short") << "01020000025" << Fault::Assertion
                               << assertionText("Illegal length for IPString![S (Length:11) ]",
                                                TripletLengthCheck);
        QTest::newRow("long") << "0102000002551" << Fault::Assertion
                              << assertionText("Illegal length for IPString![S (Length:13) ]",
                                               TripletLengthCheck);
        QTest::newRow("range before later symbols")
            << "300a00000000" << Fault::General << "Triplets must be of range 0..255  IPAddressString[S]";
        QTest::newRow("symbols before later range")
            << "00a300000000" << Fault::General << "IP Address contains illegal symbols. IPAddressString[S]";
        QTest::newRow("blank") << "001 02003004" << Fault::General
                               << "IP Address contains illegal symbols. IPAddressString[S]";
    }

    void checkTriplets() {
        QFETCH(QString, triplets);
        QFETCH(Fault, fault);
        QFETCH(QString, message);
        QCOMPARE(outcome([&] { CheckTriplets(triplets, QStringLiteral("S")); }),
                 std::make_pair(fault, message));
    }

    void numbersOfAnAddress() {
        const QString ip = QStringLiteral("192.168.1.20");
        QCOMPARE(GetIPTriplet(ip, 1), 192);
        QCOMPARE(GetIPTriplet(ip, 2), 168);
        QCOMPARE(GetIPTriplet(ip, 3), 1);
        QCOMPARE(GetIPTriplet(ip, 4), 20);
        QCOMPARE(GetIPTriplet(ip, 5), 0);
        QCOMPARE(GetIPTriplet(ip, 0), 0);
    }

    void textOperations() {
        QCOMPARE(ExtractToken("a.b", 1, '.'), QString("a"));
        QCOMPARE(ExtractToken("a.b", 2, '.'), QString("b"));
        QCOMPARE(ExtractToken("a.b", 3, '.'), QString());
        QCOMPARE(ExtractToken("a..b", 2, '.'), QString());
        QCOMPARE(ExtractToken("a..b", 3, '.'), QString("b"));
        QCOMPARE(ExtractToken("ab", 1, '.'), QString("ab"));
        QCOMPARE(CountChar("1.2.3.4.", '.'), 4);
        QCOMPARE(CountChar("", '.'), 0);
        QCOMPARE(RemoveChars("1.2-3.4", ".-"), QString("1234"));
        QVERIFY(AllDigits(""));
        QVERIFY(AllDigits("0123456789"));
        QVERIFY(!AllDigits("12 "));
        QVERIFY(!AllDigits(QStringLiteral("1\u0663"))); // an Arabic-Indic three is no 0..9
    }
};

QTEST_GUILESS_MAIN(TestIPAddrRules)
#include "test_ipaddr_rules.moc"
