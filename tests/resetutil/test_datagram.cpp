// Set Factory Defaults against the device simulator's UDP side on 127.0.0.1: the datagram's bytes, the
// confirmation variants, the address the send cannot use, and a local port that is taken.
#include "FakeSeams.h"

#include "DeviceSimulator.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

using namespace kivro::rst;
using namespace kivro::rst::test;

namespace {

const QByteArray kResetDatagram("\x1B\x46\x41\x43\x54\x1B", 6);
const QStringList kMac{QStringLiteral("00"), QStringLiteral("11"), QStringLiteral("22"),
                       QStringLiteral("33"), QStringLiteral("44"), QStringLiteral("55")};

// A device on 127.0.0.1 at a free port; the window sends there and listens on a free port of its own.
struct Device {
    Device() {
        bound = responder.bind(QHostAddress::LocalHost, 0);
        rig = std::make_unique<Rig>(quint16(0), responder.port());
    }
    kivro::sim::ResetResponder responder;
    bool bound = false;
    std::unique_ptr<Rig> rig;
};

bool runFactoryDefaults(TForm1& form, const QString& ip) {
    form.IP->setText(ip);
    QSignalSpy finished(&form, &TForm1::operationFinished);
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    return finished.wait(10000);
}

void sendTo(TForm1& form, const QByteArray& bytes) {
    QUdpSocket sender;
    sender.writeDatagram(bytes, QHostAddress::LocalHost, form.udp1->localPort());
}

} // namespace

class TestResetDatagram : public QObject {
    Q_OBJECT
private slots:
    void confirmation_data();
    void confirmation();
    void addressTheSendCannotUse_data();
    void addressTheSendCannotUse();
    void confirmationBeforeTheOperationIsCleared();
    void confirmationDuringSetAddressAddsNoLine();
    void localPortTaken();
};

void TestResetDatagram::confirmation_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("FACT") << QByteArray("FACT") << 0 << "Passed";
    QTest::newRow("FACT after 1.5 s") << QByteArray("FACT") << 1500 << "Passed";
    QTest::newRow("fact") << QByteArray("fact") << 0 << "Failed";
    QTest::newRow("FACT and a blank") << QByteArray("FACT ") << 0 << "Failed";
    QTest::newRow("ESC FACT ESC") << kResetDatagram << 0 << "Failed";
    QTest::newRow("FACT, zero, more") << QByteArray("FACT\0more", 9) << 0 << "Passed";
    QTest::newRow("FAC") << QByteArray("FAC") << 0 << "Failed";
    QTest::newRow("FACT and 400 more bytes") << QByteArray("FACT") + QByteArray(400, 'x') << 0 << "Failed";
    QTest::newRow("silent device") << QByteArray() << 0 << "Failed";
}

void TestResetDatagram::confirmation() {
    QFETCH(QByteArray, reply);
    QFETCH(int, delayMs);
    QFETCH(QString, outcome);
    Device device;
    QVERIFY(device.bound);
    device.responder.setReply(reply, delayMs);
    TForm1& form = *device.rig->form;

    // The MAC fields play no part here: they stay empty.
    form.IP->setText(QStringLiteral("127.0.0.1"));
    QSignalSpy finished(&form, &TForm1::operationFinished);
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    QCOMPARE(form.logLines(), QStringList{QStringLiteral("Sent Reset Command")});
    QVERIFY(!form.Button1->isEnabled() && !form.Button2->isEnabled());
    QVERIFY(finished.wait(10000));

    QCOMPARE(device.responder.datagrams(), QList<QByteArray>{kResetDatagram});
    QCOMPARE(form.logLines(), (QStringList{QStringLiteral("Sent Reset Command"), outcome}));
    QVERIFY(device.rig->boxes.errors.isEmpty());
    QVERIFY(form.Button1->isEnabled() && form.Button2->isEnabled());
    QVERIFY(device.rig->journal.isEmpty()); // no neighbour entry, no echo
}

void TestResetDatagram::addressTheSendCannotUse_data() {
    // Each passes the address check; none is a dotted IPv4 address. Were one of them ever sent to, the
    // datagram would still stay on this machine.
    QTest::addColumn<QString>("ip");
    QTest::newRow("five numbers") << "127.0.0.1.5";
    QTest::newRow("number above 255") << "127.0.0.300";
    QTest::newRow("first number above 255") << "383.0.0.1";
}

void TestResetDatagram::addressTheSendCannotUse() {
    QFETCH(QString, ip);
    Device device;
    QVERIFY(device.bound);
    device.responder.setReply(QByteArrayLiteral("FACT"));
    TForm1& form = *device.rig->form;
    QVERIFY(runFactoryDefaults(form, QStringLiteral("127.0.0.1")));
    QCOMPARE(form.logLines().size(), 2);

    form.IP->setText(ip);
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    QCOMPARE(device.rig->boxes.errors, QStringList{QStringLiteral("Host Lookup Canceled")});
    QVERIFY(form.logLines().isEmpty()); // emptied before the send failed
    QVERIFY(!form.isBusy());
    QTest::qWait(200);
    QCOMPARE(device.responder.datagrams().size(), 1); // only the first operation's
}

void TestResetDatagram::confirmationBeforeTheOperationIsCleared() {
    Device device;
    QVERIFY(device.bound);
    TForm1& form = *device.rig->form;
    sendTo(form, QByteArrayLiteral("FACT"));
    QTest::qWait(200); // arrives while nothing waits: it only sets the flag
    QVERIFY(runFactoryDefaults(form, QStringLiteral("127.0.0.1")));
    QCOMPARE(form.logLines(), (QStringList{QStringLiteral("Sent Reset Command"), QStringLiteral("Failed")}));
}

// The old design shared one success flag between both operations and could log two outcomes.
void TestResetDatagram::confirmationDuringSetAddressAddsNoLine() {
    Rig rig;
    rig.echo.hold = true; // the test reports each echo itself
    TForm1& form = *rig.form;
    const QList<QLineEdit*> macFields{form.Mac1, form.Mac2, form.Mac3, form.Mac4, form.Mac5, form.Mac6};
    for (int i = 0; i < 6; ++i)
        QTest::keyClicks(macFields[i], kMac.at(i));
    form.IP->setText(QStringLiteral("127.0.0.1"));
    QSignalSpy finished(&form, &TForm1::operationFinished);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.echo.sent, attempt, 5000);
        if (attempt == 2) {
            sendTo(form, QByteArrayLiteral("FACT"));
            QTest::qWait(100);
        }
        emit rig.echo.echoReply(0);
    }
    QVERIFY(finished.wait(5000));
    QCOMPARE(form.logLines(), (QStringList{QStringLiteral("Changing IP Address to 127.0.0.1"),
                                           QStringLiteral("Could not Change IP")}));
}

void TestResetDatagram::localPortTaken() {
    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0, QUdpSocket::DontShareAddress));
    const quint16 taken = holder.localPort();
    kivro::sim::ResetResponder responder;
    QVERIFY(responder.bind(QHostAddress::LocalHost, 0));
    Rig rig(taken, responder.port());
    TForm1& form = *rig.form;

    const QString note =
        QStringLiteral("UDP port %1 is in use by another program, so confirmations of Set Factory "
                       "Defaults sent to that port cannot be received.")
            .arg(taken);
    QVERIFY(form.PortNote->isVisibleTo(&form));
    QCOMPARE(form.PortNote->text(), note);

    // The program still works, and says it once, not with every operation.
    for (int round = 1; round <= 2; ++round) {
        QVERIFY(runFactoryDefaults(form, QStringLiteral("127.0.0.1")));
        QCOMPARE(form.logLines(),
                 (QStringList{QStringLiteral("Sent Reset Command"), QStringLiteral("Failed")}));
        QCOMPARE(responder.datagrams().size(), round);
        QCOMPARE(responder.datagrams().last(), kResetDatagram);
    }
    QCOMPARE(form.PortNote->text(), note);
    QVERIFY(rig.boxes.errors.isEmpty());
}

QTEST_MAIN(TestResetDatagram)
#include "test_datagram.moc"
