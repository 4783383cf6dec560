// The IPHelper unit on its own: strict address and MAC text, the route answer we read the interface from,
// the echo request's bytes, and real echo requests on the loopback interface.
#include "resetutil/IPHelper.h"
#include "resetutil/NeighbourTable.h"

#include <QSignalSpy>
#include <QTest>

using namespace kivro::rst;

class TestIPHelper : public QObject {
    Q_OBJECT
private slots:
    void dottedAddress_data();
    void dottedAddress();
    void macText_data();
    void macText();
    void routeDevice_data();
    void routeDevice();
    void refusedBeforeAnyToolRuns_data();
    void refusedBeforeAnyToolRuns();
    void echoRequestBytes();
    void echoOnLoopback();
    void echoAddressNotUsable_data();
    void echoAddressNotUsable();
};

void TestIPHelper::dottedAddress_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("canonical"); // empty: refused
    QTest::newRow("plain") << "10.0.0.9"
                           << "10.0.0.9";
    QTest::newRow("edges") << "0.255.0.255"
                           << "0.255.0.255";
    QTest::newRow("leading zero is decimal") << "010.0.0.09"
                                             << "10.0.0.9";
    QTest::newRow("five numbers") << "1.2.3.4.5"
                                  << "";
    QTest::newRow("three numbers") << "1.2.3"
                                   << "";
    QTest::newRow("above 255") << "10.0.0.256"
                               << "";
    QTest::newRow("empty piece") << "1..2.3"
                                 << "";
    QTest::newRow("sign") << "-1.2.3.4"
                          << "";
    QTest::newRow("hexadecimal") << "0x1.2.3.4"
                                 << "";
    QTest::newRow("four digits") << "0010.2.3.4"
                                 << "";
    QTest::newRow("trailing blank") << "1.2.3.4 "
                                    << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestIPHelper::dottedAddress() {
    QFETCH(QString, text);
    QFETCH(QString, canonical);
    const std::optional<quint32> parsed = parseDottedAddress(text);
    QCOMPARE(parsed.has_value(), !canonical.isEmpty());
    if (parsed)
        QCOMPARE(dottedText(*parsed), canonical);
}

void TestIPHelper::macText_data() {
    QTest::addColumn<QString>("mac");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("six pairs") << "00:11:22:33:44:55" << true;
    QTest::newRow("single digits") << "0:1:2:3:A:f" << true;
    QTest::newRow("five fields") << "00:11:22:33:44" << false;
    QTest::newRow("seven fields") << "00:11:22:33:44:55:66" << false;
    QTest::newRow("not hex") << "00:11:22:33:44:5G" << false;
    QTest::newRow("three digits") << "000:11:22:33:44:55" << false;
    QTest::newRow("empty field") << "00::22:33:44:55" << false;
    QTest::newRow("option") << "-s:11:22:33:44:55" << false;
    QTest::newRow("more words") << "00:11:22:33:44:55 dev lo" << false;
    QTest::newRow("second line") << "00:11:22:33:44:55\n" << false;
}

void TestIPHelper::macText() {
    QFETCH(QString, mac);
    QFETCH(bool, accepted);
    QCOMPARE(IpNeighbourTable::isMacText(mac), accepted);
}

void TestIPHelper::routeDevice_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("device");
    QTest::newRow("on link") << "198.18.0.2 dev kva src 198.18.0.1 uid 0 \\    cache \n"
                             << "kva";
    QTest::newRow("through a gateway") << "10.1.2.3 via 10.0.0.1 dev eth0 src 10.0.0.5 uid 1000 \\    cache"
                                       << "eth0";
    QTest::newRow("local") << "local 127.0.0.1 dev lo table local src 127.0.0.1 uid 0 \\    cache <local>"
                           << "lo";
    QTest::newRow("name like an option") << "1.2.3.4 dev -batch src 1.2.3.5"
                                         << "";
    QTest::newRow("no name") << "1.2.3.4 dev"
                             << "";
    QTest::newRow("slash") << "1.2.3.4 dev a/b src 1.2.3.5"
                           << "";
    QTest::newRow("too long") << "1.2.3.4 dev abcdefghijklmnop src 1.2.3.5"
                              << "";
    QTest::newRow("error text") << "RTNETLINK answers: Network is unreachable"
                                << "";
    QTest::newRow("only the first line counts") << "unreachable 1.2.3.4\n1.2.3.4 dev eth0"
                                                << "";
}

void TestIPHelper::routeDevice() {
    QFETCH(QString, output);
    QFETCH(QString, device);
    QCOMPARE(IpNeighbourTable::routeDevice(output), device);
}

// Text that is not an address or a MAC address never reaches the ip tool: the refusal names it. An address
// that cannot have an entry has none to remove.
void TestIPHelper::refusedBeforeAnyToolRuns_data() {
    QTest::addColumn<bool>("add");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("mac");
    QTest::addColumn<QString>("named");
    QTest::newRow("five numbers") << true << "1.2.3.4.5"
                                  << "00:11:22:33:44:55"
                                  << "\"1.2.3.4.5\"";
    QTest::newRow("option as address") << true << "-batch"
                                       << "00:11:22:33:44:55"
                                       << "\"-batch\"";
    QTest::newRow("words in the MAC") << true << "10.0.0.9"
                                      << "00:11:22:33:44:55 dev lo"
                                      << "\"00:11:22:33:44:55 dev lo\"";
    QTest::newRow("removal, number above 255") << false << "10.0.0.300"
                                               << ""
                                               << "\"10.0.0.300\"";
}

void TestIPHelper::refusedBeforeAnyToolRuns() {
    QFETCH(bool, add);
    QFETCH(QString, address);
    QFETCH(QString, mac);
    QFETCH(QString, named);
    IpNeighbourTable table;
    QSignalSpy finished(&table, &NeighbourTable::finished);
    if (add)
        table.addEntry(address, mac);
    else
        table.removeEntry(address);
    QCOMPARE(finished.size(), 0); // reported from the event loop, never inside the call
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).value<NeighbourTable::Change>(),
             add ? NeighbourTable::Change::Added : NeighbourTable::Change::Removed);
    const QString problem = finished.at(0).at(2).toString();
    QCOMPARE(finished.at(0).at(1).toBool(), !add);
    QVERIFY2(add ? problem.contains(named) : problem.isEmpty(), qPrintable(problem));
}

void TestIPHelper::echoRequestBytes() {
    const QByteArray packet = IcmpEcho::buildRequest(0x1234, 7, 56);
    QCOMPARE(packet.size(), 8 + 56);
    QCOMPARE(quint8(packet.at(0)), quint8(8)); // echo request
    QCOMPARE(quint8(packet.at(1)), quint8(0));
    QCOMPARE(packet.mid(4, 4), QByteArray("\x12\x34\x00\x07", 4));
    // A correct checksum makes the whole packet sum to zero; a changed byte must show.
    QCOMPARE(IcmpEcho::checksum(packet), quint16(0));
    QByteArray damaged = packet;
    damaged[40] = char(damaged.at(40) ^ 0x01);
    QVERIFY(IcmpEcho::checksum(damaged) != 0);
    QCOMPARE(IcmpEcho::checksum(QByteArray("\x01", 1)),
             quint16(0xFEFF)); // an odd byte counts as the high one
}

void TestIPHelper::echoOnLoopback() {
    IcmpEcho echo;
    const QString why = echo.probe();
    if (!why.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no ICMP socket for this user: ") + why));
    QSignalSpy replies(&echo, &EchoFacility::echoReply);
    QSignalSpy unavailable(&echo, &EchoFacility::echoUnavailable);
    echo.setAddress(QStringLiteral("127.0.0.1"));
    for (int round = 1; round <= 2; ++round) { // the next request on the same facility works as well
        echo.sendEcho();
        QCOMPARE(replies.size(), round - 1);
        QVERIFY(replies.wait(6000));
        QCOMPARE(replies.last().at(0).toInt(), 1);
    }
    QTest::qWait(200);
    QCOMPARE(replies.size(), 2); // one outcome per request
    QCOMPARE(unavailable.size(), 0);
}

void TestIPHelper::echoAddressNotUsable_data() {
    QTest::addColumn<QString>("address");
    QTest::newRow("five numbers") << "127.0.0.1.5";
    QTest::newRow("above 255") << "127.0.0.300";
    QTest::newRow("empty") << "";
}

void TestIPHelper::echoAddressNotUsable() {
    QFETCH(QString, address);
    IcmpEcho echo;
    QSignalSpy replies(&echo, &EchoFacility::echoReply);
    QSignalSpy unavailable(&echo, &EchoFacility::echoUnavailable);
    echo.setAddress(address);
    echo.sendEcho();
    QCOMPARE(unavailable.size(), 0);
    QVERIFY(unavailable.wait(2000));
    QVERIFY(unavailable.at(0).at(0).toString().contains(QLatin1Char('"') + address + QLatin1Char('"')));
    QTest::qWait(100);
    QCOMPARE(replies.size(), 0);
    QCOMPARE(unavailable.size(), 1);
}

QTEST_MAIN(TestIPHelper)
#include "test_iphelper.moc"
