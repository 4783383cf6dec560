// End to end in two network namespaces of our own, joined by a veth pair (addresses from 198.18.0.0/15):
// the utility's side runs the real window with the real IPHelper, so a real neighbour entry is added and
// removed there and real echo requests are answered by the device side's kernel. The device side answers
// no ARP, so its address can only be reached through the entry the window adds. Nothing here can reach the
// machine's own interfaces: the namespaces hold only their loopback and their end of the pair.
#include "FakeSeams.h"

#include "resetutil/IPHelper.h"
#include "resetutil/NeighbourTable.h"

#ifdef KIVRO_RST_HAVE_DEVSIM
#include "DeviceSimulator.h"
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kivro::rst;
using namespace kivro::rst::test;

namespace {

const QString kUtilityAddress = QStringLiteral("198.18.7.1");
const QString kDeviceAddress = QStringLiteral("198.18.7.2");
const QString kDeviceMac = QStringLiteral("02:6b:76:00:00:02");
const QString kUtilityLink = QStringLiteral("rstu0");
const QString kDeviceLink = QStringLiteral("rstd0");

struct Result {
    int code = -1;
    QString output;
};

Result runIp(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(IpNeighbourTable::ipProgram(), arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(1000);
        return {-1, QStringLiteral("ip did not finish: ") + arguments.join(u' ')};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

ino_t namespaceInode(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Puts this thread into a namespace for as long as it lives. Sockets and child processes made on this
// thread meanwhile belong to that namespace.
class InNamespace {
public:
    explicit InNamespace(const QString& name) {
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const QString path = QStringLiteral("/run/netns/") + name;
        const int target = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        m_entered = m_home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
        // Trust nothing: the thread's namespace must now be that very one.
        m_entered =
            m_entered && namespaceInode(QStringLiteral("/proc/thread-self/ns/net")) == namespaceInode(path);
    }
    ~InNamespace() {
        if (m_home >= 0) {
            if (::setns(m_home, CLONE_NEWNET) != 0)
                qFatal("could not return to the original network namespace");
            ::close(m_home);
        }
    }
    bool entered() const { return m_entered; }

private:
    int m_home = -1;
    bool m_entered = false;
};

const QString kNetnsFolder = QStringLiteral("/run/netns");

// Whether the folder is the root of a mount (iproute2 bind-mounts /run/netns onto itself when it first makes
// it, so the folder's device number says nothing, and /proc/self/mountinfo also lists mounts hidden under
// others).
bool isMountPoint(const QString& folder) {
    struct statx info {};
    if (::statx(AT_FDCWD, QFile::encodeName(folder).constData(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS,
                &info) != 0)
        return false;
    return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

bool writeProcFile(const QString& path, const QByteArray& value) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(value) == value.size();
}

} // namespace

class TestResetNetns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void setAddress_data();
    void setAddress();
    void factoryDefaultsAcrossNamespaces();

private:
    bool createLab(QString* why);
    void deleteLab();
    static bool othersInNetnsFolder();
    QString neighbourEntry() const;
    bool enterUtilitySide(InNamespace& inside) const;

    QString m_utility;
    QString m_device;
    bool m_created = false;
    // What ip(8) made for the namespaces besides them, and so is ours to take away again.
    bool m_madeFolder = false;
    bool m_madeMount = false;
};

void TestResetNetns::initTestCase() {
    if (::geteuid() != 0)
        QSKIP("creating network namespaces needs root; run this test as root to try the real neighbour table "
              "and echo requests");
    if (IpNeighbourTable::ipProgram().isEmpty())
        QSKIP("iproute2's ip is not installed");

    // Namespaces left behind by a run of this test that did not get to clean up.
    const QRegularExpression ours(QStringLiteral("^kvrst(\\d+)[ud]$"));
    for (const QString& line : runIp({QStringLiteral("netns"), QStringLiteral("list")}).output.split(u'\n')) {
        const QString name = line.section(u' ', 0, 0);
        const QRegularExpressionMatch match = ours.match(name);
        if (match.hasMatch() && !QDir(QStringLiteral("/proc/") + match.captured(1)).exists())
            runIp({QStringLiteral("netns"), QStringLiteral("del"), name});
    }

    m_madeFolder = !QFileInfo::exists(kNetnsFolder);
    m_madeMount = !isMountPoint(kNetnsFolder);
    m_utility = QStringLiteral("kvrst%1u").arg(::getpid());
    m_device = QStringLiteral("kvrst%1d").arg(::getpid());
    QString why;
    if (!createLab(&why)) {
        deleteLab();
        QSKIP(qPrintable(QStringLiteral("network namespaces cannot be set up here (") + why + u')'));
    }

    // The premise of everything below: without a static entry the device does not answer.
    InNamespace inside(m_utility);
    QVERIFY(enterUtilitySide(inside));
    IcmpEcho echo;
    QSignalSpy replies(&echo, &EchoFacility::echoReply);
    echo.setAddress(kDeviceAddress);
    echo.sendEcho();
    QVERIFY(replies.wait(echo.timeout() + 2000));
    QCOMPARE(replies.at(0).at(0).toInt(), 0);
}

bool TestResetNetns::createLab(QString* why) {
    const QString u = m_utility;
    const QString d = m_device;
    const QList<QStringList> steps{
        {"netns", "add", u},
        {"netns", "add", d},
        // Both ends are made inside the namespaces: the pair never appears among the machine's interfaces.
        {"-n", u, "link", "add", kUtilityLink, "type", "veth", "peer", "name", kDeviceLink, "netns", d},
        {"-n", d, "link", "set", kDeviceLink, "address", kDeviceMac},
        {"-n", u, "addr", "add", kUtilityAddress + "/24", "dev", kUtilityLink},
        {"-n", d, "addr", "add", kDeviceAddress + "/24", "dev", kDeviceLink},
        {"-n", u, "link", "set", "lo", "up"},
        {"-n", d, "link", "set", "lo", "up"},
        {"-n", u, "link", "set", kUtilityLink, "up"},
        {"-n", d, "link", "set", kDeviceLink, "up"},
    };
    for (const QStringList& step : steps) {
        if (step.first() == u"netns" && step.at(1) == u"add")
            m_created = true;
        const Result result = runIp(step);
        if (result.code != 0) {
            *why = QStringLiteral("ip %1: %2").arg(step.join(u' '), result.output.trimmed());
            return false;
        }
    }
    {
        // The device answers no ARP requests for its addresses: only a static entry can reach it.
        InNamespace inside(d);
        if (!inside.entered() ||
            !writeProcFile(QStringLiteral("/proc/sys/net/ipv4/conf/%1/arp_ignore").arg(kDeviceLink), "8\n")) {
            *why = QStringLiteral("could not make the device side ignore ARP");
            return false;
        }
    }
    return true;
}

void TestResetNetns::deleteLab() {
    if (!m_created)
        return;
    runIp({QStringLiteral("netns"), QStringLiteral("del"), m_utility});
    runIp({QStringLiteral("netns"), QStringLiteral("del"), m_device});
    m_created = false;
    // The mount and the folder go too when we brought them and no one else's namespace has come since: a
    // mount left on /run keeps a container's root from being taken down.
    if (othersInNetnsFolder())
        return;
    if (m_madeMount && isMountPoint(kNetnsFolder))
        ::umount2(QFile::encodeName(kNetnsFolder).constData(), MNT_DETACH);
    if (m_madeFolder && !isMountPoint(kNetnsFolder))
        QDir().rmdir(kNetnsFolder);
}

bool TestResetNetns::othersInNetnsFolder() {
    return !QDir(kNetnsFolder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
}

void TestResetNetns::cleanupTestCase() {
    deleteLab();
    if (othersInNetnsFolder())
        return;
    if (m_madeMount)
        QVERIFY2(!isMountPoint(kNetnsFolder), "the mount ip(8) made on /run/netns is still there");
    if (m_madeFolder)
        QVERIFY2(!QFileInfo::exists(kNetnsFolder), "the folder ip(8) made for the namespaces is still there");
}

QString TestResetNetns::neighbourEntry() const {
    return runIp({QStringLiteral("-n"), m_utility, QStringLiteral("-o"), QStringLiteral("neigh"),
                  QStringLiteral("show"), kDeviceAddress, QStringLiteral("dev"), kUtilityLink})
        .output.trimmed();
}

bool TestResetNetns::enterUtilitySide(InNamespace& inside) const {
    if (!inside.entered())
        return false;
    // Only our loopback and our end of the pair may be here.
    const Result links = runIp({QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show")});
    const QStringList lines = links.output.trimmed().split(u'\n');
    return links.code == 0 && lines.size() == 2 && lines.at(0).contains(QStringLiteral(": lo:")) &&
           lines.at(1).contains(QStringLiteral(": ") + kUtilityLink + u'@');
}

void TestResetNetns::setAddress_data() {
    QTest::addColumn<QByteArray>("pingGroups"); // net.ipv4.ping_group_range of the utility's side
    QTest::addColumn<QString>("mac");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("pingSocket");
    const QString deviceMac = kDeviceMac.toUpper();
    QTest::newRow("answered, raw socket")
        << QByteArray("1 0") << deviceMac << 1 << "IP Address Changed" << false;
    QTest::newRow("answered, ping socket")
        << QByteArray("0 2147483647") << deviceMac << 1 << "IP Address Changed" << true;
    // No such card on the link: every request goes to a MAC address nobody has.
    QTest::newRow("never answered") << QByteArray("1 0") << "02:6B:76:00:00:99" << 5 << "Could not Change IP"
                                    << false;
}

void TestResetNetns::setAddress() {
    QFETCH(QByteArray, pingGroups);
    QFETCH(QString, mac);
    QFETCH(int, requests);
    QFETCH(QString, outcome);
    QFETCH(bool, pingSocket);
    InNamespace inside(m_utility);
    QVERIFY(enterUtilitySide(inside));
    QVERIFY(writeProcFile(QStringLiteral("/proc/sys/net/ipv4/ping_group_range"), pingGroups + '\n'));
    // Nothing left from an earlier row: without the entry the device cannot be reached at all.
    runIp({QStringLiteral("neigh"), QStringLiteral("flush"), QStringLiteral("dev"), kUtilityLink});

    FakeBoxes boxes;
    IpNeighbourTable neighbours;
    IcmpEcho echo;
    TForm1 form(TForm1::Seams{&boxes, &neighbours, &echo, 9100, 9100});
    QVERIFY2(form.ProblemNote->text().isEmpty(), qPrintable(form.ProblemNote->text()));
    const QList<QLineEdit*> fields{form.Mac1, form.Mac2, form.Mac3, form.Mac4, form.Mac5, form.Mac6};
    const QStringList typed = mac.split(u':');
    for (int i = 0; i < 6; ++i)
        QTest::keyClicks(fields[i], typed.at(i));
    QTest::keyClicks(form.IP, kDeviceAddress);

    QSignalSpy replies(&echo, &EchoFacility::echoReply);
    QSignalSpy finished(&form, &TForm1::operationFinished);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    const QString entry = QStringLiteral("lladdr %1 PERMANENT").arg(mac.toLower());
    QTRY_VERIFY2_WITH_TIMEOUT(neighbourEntry().contains(entry), qPrintable(neighbourEntry()), 3000);

    QVERIFY(finished.wait(40000));
    QCOMPARE(form.logLines(),
             (QStringList{QStringLiteral("Changing IP Address to ") + kDeviceAddress, outcome}));
    QCOMPARE(replies.size(), requests);
    const bool answered = outcome == u"IP Address Changed";
    for (int i = 0; i < replies.size(); ++i)
        QCOMPARE(replies.at(i).at(0).toInt(), answered && i == replies.size() - 1 ? 1 : 0);
    QCOMPARE(echo.lastSocketKind(), pingSocket ? IcmpEcho::Kind::Datagram : IcmpEcho::Kind::Raw);
    QVERIFY2(!neighbourEntry().contains(QStringLiteral("PERMANENT")), qPrintable(neighbourEntry()));
    QVERIFY2(form.ProblemNote->text().isEmpty(), qPrintable(form.ProblemNote->text()));
    QVERIFY(boxes.errors.isEmpty());
}

void TestResetNetns::factoryDefaultsAcrossNamespaces() {
#ifndef KIVRO_RST_HAVE_DEVSIM
    QSKIP("the device simulator (kivrodevsim) is not built");
#else
    {
        // The datagram needs ordinary ARP: let the device answer it from now on.
        InNamespace device(m_device);
        QVERIFY(device.entered());
        QVERIFY(
            writeProcFile(QStringLiteral("/proc/sys/net/ipv4/conf/%1/arp_ignore").arg(kDeviceLink), "0\n"));
    }
    kivro::sim::ResetResponder responder;
    {
        InNamespace device(m_device);
        QVERIFY(device.entered());
        QVERIFY(
            responder.bind(QHostAddress(kDeviceAddress), 9100)); // its socket stays in the device's namespace
    }
    responder.setReply(QByteArrayLiteral("FACT"), 300);

    InNamespace inside(m_utility);
    QVERIFY(enterUtilitySide(inside));
    FakeBoxes boxes;
    IpNeighbourTable neighbours;
    IcmpEcho echo;
    TForm1 form(TForm1::Seams{&boxes, &neighbours, &echo, 9100, 9100});
    QVERIFY(form.PortNote->text().isEmpty());
    QTest::keyClicks(form.IP, kDeviceAddress);
    QSignalSpy finished(&form, &TForm1::operationFinished);
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    QVERIFY(finished.wait(10000));
    QCOMPARE(form.logLines(), (QStringList{QStringLiteral("Sent Reset Command"), QStringLiteral("Passed")}));
    QCOMPARE(responder.datagrams(), QList<QByteArray>{QByteArray("\x1B"
                                                                 "FACT"
                                                                 "\x1B",
                                                                 6)});
#endif
}

QTEST_MAIN(TestResetNetns)
#include "test_netns.moc"
