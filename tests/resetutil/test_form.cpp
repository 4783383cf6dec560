// The reset utility's window with its network facilities replaced: input checks, key filters, what goes
// to the neighbour table, the echo sequence, the guards around a running operation, the About box.
#include "FakeSeams.h"

#include "resetutil/About.h"
#include "resetutil/PictureButton.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <unistd.h>

using namespace kivro::rst;
using namespace kivro::rst::test;

namespace {

const QStringList kMac{QStringLiteral("00"), QStringLiteral("11"), QStringLiteral("22"),
                       QStringLiteral("33"), QStringLiteral("44"), QStringLiteral("55")};

// Types as a user would: each character is one key press; "\b" is the Backspace key.
void typeInto(QWidget* field, const QString& keys) {
    for (const QChar c : keys) {
        if (c == u'\b')
            QTest::keyClick(field, Qt::Key_Backspace);
        else
            QTest::keyClick(field, char(c.toLatin1()));
    }
}

void fillMac(TForm1& form, const QStringList& fields) {
    const QList<QLineEdit*> edits{form.Mac1, form.Mac2, form.Mac3, form.Mac4, form.Mac5, form.Mac6};
    for (int i = 0; i < 6; ++i) {
        edits[i]->clear();
        typeInto(edits[i], fields.value(i));
    }
}

QLineEdit* fieldNamed(TForm1& form, const QString& name) {
    const QList<QLineEdit*> edits{form.Mac1, form.Mac2, form.Mac3, form.Mac4, form.Mac5, form.Mac6, form.IP};
    const QStringList names{QStringLiteral("Mac1"), QStringLiteral("Mac2"), QStringLiteral("Mac3"),
                            QStringLiteral("Mac4"), QStringLiteral("Mac5"), QStringLiteral("Mac6"),
                            QStringLiteral("IP")};
    return edits.value(names.indexOf(name));
}

// Clicks and waits until the operation is over (the neighbour entry removed, the buttons back).
bool runOperation(TForm1& form, QPushButton* button) {
    QSignalSpy finished(&form, &TForm1::operationFinished);
    QTest::mouseClick(button, Qt::LeftButton);
    return finished.wait(30000);
}

} // namespace

class TestResetForm : public QObject {
    Q_OBJECT
private slots:
    void addressCheck_data();
    void addressCheck();
    void keyFilters_data();
    void keyFilters();
    void pastedTextIsChecked_data();
    void pastedTextIsChecked();
    void refusedBeforeStarting_data();
    void refusedBeforeStarting();
    void macTextForNeighbourTool_data();
    void macTextForNeighbourTool();
    void echoSequence_data();
    void echoSequence();
    void secondOperationCannotStart();
    void closingMidwayStillRemovesEntry();
    void eachOperationStartsWithEmptyLog();
    void aboutBoxIsModeless();
    void withoutPrivileges();
};

void TestResetForm::addressCheck_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("number");
    QTest::addColumn<bool>("accepted");
    // The first number ends in the lowest byte; each counts with its lowest 8 bits only.
    QTest::newRow("10.0.0.9") << "10.0.0.9" << 0x0900000Au << true;
    QTest::newRow("0.0.1.1") << "0.0.1.1" << 0x01010000u << false;
    QTest::newRow("1.0.0.0") << "1.0.0.0" << 0x00000001u << true;
    QTest::newRow("0.1.0.0") << "0.1.0.0" << 0x00000100u << true;
    QTest::newRow("256.0.5.5") << "256.0.5.5" << 0x05050000u << false;
    QTest::newRow("1.2.3") << "1.2.3" << 0u << false;
    QTest::newRow("1..2.3") << "1..2.3" << 0u << false;
    QTest::newRow("1.2.3.4.5") << "1.2.3.4.5" << 0x04030201u << true;
    QTest::newRow("300.1.2.3") << "300.1.2.3" << 0x0302012Cu << true;
    QTest::newRow("empty") << "" << 0u << false;
    QTest::newRow("trailing dot") << "1.2.3." << 0u << false;
}

void TestResetForm::addressCheck() {
    QFETCH(QString, text);
    QFETCH(uint, number);
    QFETCH(bool, accepted);
    QCOMPARE(IPTextToAddress(text), quint32(number));

    Rig rig;
    rig.echo.answerAt = 1;
    fillMac(*rig.form, kMac);
    rig.form->IP->setText(text);
    QSignalSpy finished(rig.form.get(), &TForm1::operationFinished);
    QTest::mouseClick(rig.form->Button1, Qt::LeftButton);
    if (accepted) {
        QVERIFY(rig.boxes.errors.isEmpty());
        // Later steps use the text as typed, not the number.
        QCOMPARE(rig.journal.value(0), QStringLiteral("add %1 00:11:22:33:44:55").arg(text));
        QVERIFY(finished.wait(10000));
    } else {
        QCOMPARE(rig.boxes.errors, QStringList{QStringLiteral("Invalid IP Address")});
        QVERIFY(rig.journal.isEmpty());
        QVERIFY(rig.form->Button1->isEnabled());
    }
}

void TestResetForm::keyFilters_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("beeps");
    QTest::newRow("mac lower case shown upper") << "Mac1"
                                                << "a"
                                                << "A" << 0;
    QTest::newRow("mac hex digits") << "Mac2"
                                    << "0f"
                                    << "0F" << 0;
    QTest::newRow("mac two characters at most") << "Mac3"
                                                << "abc"
                                                << "AB" << 0;
    QTest::newRow("mac letter beyond f") << "Mac4"
                                         << "g"
                                         << "" << 1;
    QTest::newRow("mac minus") << "Mac5"
                               << "1-2"
                               << "12" << 1;
    QTest::newRow("mac dot and blank") << "Mac6"
                                       << ". 9"
                                       << "9" << 2;
    QTest::newRow("mac backspace") << "Mac1"
                                   << "A\b7"
                                   << "7" << 0;
    QTest::newRow("ip address") << "IP"
                                << "10.0.0.9"
                                << "10.0.0.9" << 0;
    QTest::newRow("ip letter") << "IP"
                               << "1a2"
                               << "12" << 1;
    QTest::newRow("ip minus cannot start an option") << "IP"
                                                     << "-5"
                                                     << "5" << 1;
    QTest::newRow("ip separators") << "IP"
                                   << "1,2;3 4"
                                   << "1234" << 3;
    QTest::newRow("ip fifteen characters at most") << "IP"
                                                   << "192.168.100.2001"
                                                   << "192.168.100.200" << 0;
    QTest::newRow("ip backspace") << "IP"
                                  << "10.\b1"
                                  << "101" << 0;
}

void TestResetForm::keyFilters() {
    QFETCH(QString, field);
    QFETCH(QString, keys);
    QFETCH(QString, text);
    QFETCH(int, beeps);
    Rig rig;
    QLineEdit* edit = fieldNamed(*rig.form, field);
    QVERIFY(edit);
    typeInto(edit, keys);
    QCOMPARE(edit->text(), text);
    QCOMPARE(rig.boxes.beeps, beeps);
}

void TestResetForm::pastedTextIsChecked_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("text");
    QTest::newRow("mac hex") << "Mac1"
                             << "c1"
                             << "C1";
    QTest::newRow("mac not hex") << "Mac2"
                                 << "g1"
                                 << "";
    QTest::newRow("mac option") << "Mac3"
                                << "-s"
                                << "";
    QTest::newRow("ip digits") << "IP"
                               << "10.0.0.9"
                               << "10.0.0.9";
    QTest::newRow("ip second command") << "IP"
                                       << "1.2.3.4;reboot"
                                       << "";
    QTest::newRow("ip option") << "IP"
                               << "-batch"
                               << "";
}

void TestResetForm::pastedTextIsChecked() {
    QFETCH(QString, field);
    QFETCH(QString, pasted);
    QFETCH(QString, text);
    Rig rig;
    QLineEdit* edit = fieldNamed(*rig.form, field);
    edit->insert(pasted); // what a paste or a drop does
    QCOMPARE(edit->text(), text);
}

void TestResetForm::refusedBeforeStarting_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<QStringList>("mac");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("message");
    const QString macMissing = QStringLiteral("All MAC Address fields must be filled out");
    const QString invalid = QStringLiteral("Invalid IP Address");
    QStringList gap = kMac;
    gap[3].clear();
    QTest::newRow("one MAC field empty") << 1 << gap << "10.0.0.9" << macMissing;
    QTest::newRow("MAC checked before the address") << 1 << QStringList() << "0.0.1.1" << macMissing;
    QTest::newRow("address refused") << 1 << kMac << "0.0.1.1" << invalid;
    QTest::newRow("address empty") << 1 << kMac << "" << invalid;
    QTest::newRow("factory defaults, address refused") << 2 << QStringList() << "256.0.5.5" << invalid;
}

void TestResetForm::refusedBeforeStarting() {
    QFETCH(int, button);
    QFETCH(QStringList, mac);
    QFETCH(QString, ip);
    QFETCH(QString, message);
    Rig rig;
    rig.echo.answerAt = 1;
    fillMac(*rig.form, kMac);
    rig.form->IP->setText(QStringLiteral("10.0.0.9"));
    QVERIFY(runOperation(*rig.form, rig.form->Button1));
    const QStringList previousLog = rig.form->logLines();
    const QStringList previousJournal = rig.journal;

    fillMac(*rig.form, mac);
    rig.form->IP->setText(ip);
    QTest::mouseClick(button == 1 ? rig.form->Button1 : rig.form->Button2, Qt::LeftButton);
    QCOMPARE(rig.boxes.errors, QStringList{message});
    QTest::qWait(50);
    QCOMPARE(rig.form->logLines(), previousLog); // the previous operation's lines stay
    QCOMPARE(rig.journal, previousJournal);
    QVERIFY(!rig.form->isBusy());
    QVERIFY(rig.form->Button1->isEnabled() && rig.form->Button2->isEnabled());
}

void TestResetForm::macTextForNeighbourTool_data() {
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<QString>("mac");
    QTest::newRow("digits") << kMac << "00:11:22:33:44:55";
    QTest::newRow("letters typed in lower case")
        << QStringList{"0a", "bc", "de", "f0", "12", "34"} << "0A:BC:DE:F0:12:34";
    QTest::newRow("one letter goes as typed")
        << QStringList{"00", "11", "22", "33", "44", "a"} << "00:11:22:33:44:A";
}

void TestResetForm::macTextForNeighbourTool() {
    QFETCH(QStringList, typed);
    QFETCH(QString, mac);
    Rig rig;
    rig.echo.answerAt = 1;
    fillMac(*rig.form, typed);
    typeInto(rig.form->IP, QStringLiteral("10.0.0.9"));
    QVERIFY(runOperation(*rig.form, rig.form->Button1));
    QCOMPARE(rig.journal.value(0), QStringLiteral("add 10.0.0.9 ") + mac);
}

void TestResetForm::echoSequence_data() {
    QTest::addColumn<int>("answerAt");
    QTest::addColumn<QString>("unavailable");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("answered at once") << 1 << "" << 1 << "IP Address Changed";
    QTest::newRow("answered at the third") << 3 << "" << 3 << "IP Address Changed";
    QTest::newRow("never answered") << 0 << "" << 5 << "Could not Change IP";
    QTest::newRow("address the echo cannot use")
        << 0 << "Echo requests cannot be sent to \"10.0.0.9\": not usable." << 1 << "Could not Change IP";
}

void TestResetForm::echoSequence() {
    QFETCH(int, answerAt);
    QFETCH(QString, unavailable);
    QFETCH(int, requests);
    QFETCH(QString, outcome);
    Rig rig;
    rig.echo.answerAt = answerAt;
    rig.echo.unavailable = unavailable;
    fillMac(*rig.form, kMac);
    typeInto(rig.form->IP, QStringLiteral("10.0.0.9"));

    QSignalSpy finished(rig.form.get(), &TForm1::operationFinished);
    QTest::mouseClick(rig.form->Button1, Qt::LeftButton);
    // Started: the entry is asked for, the log is empty, and neither button can start another operation.
    QCOMPARE(rig.journal, QStringList{QStringLiteral("add 10.0.0.9 00:11:22:33:44:55")});
    QVERIFY(rig.form->logLines().isEmpty());
    QVERIFY(!rig.form->Button1->isEnabled());
    QVERIFY(!rig.form->Button2->isEnabled());
    QVERIFY(finished.wait(10000));

    QStringList expected{QStringLiteral("add 10.0.0.9 00:11:22:33:44:55")};
    for (int i = 0; i < requests; ++i)
        expected.append(QStringLiteral("echo 10.0.0.9"));
    expected.append(QStringLiteral("remove 10.0.0.9"));
    QCOMPARE(rig.journal, expected);
    QCOMPARE(rig.form->logLines(), (QStringList{QStringLiteral("Changing IP Address to 10.0.0.9"), outcome}));
    // The entry gets its full second before the first echo.
    QVERIFY2(rig.echo.firstSentAtMs - rig.neighbours.addedAtMs >= 995,
             qPrintable(QString::number(rig.echo.firstSentAtMs - rig.neighbours.addedAtMs)));
    QVERIFY(rig.form->Button1->isEnabled() && rig.form->Button2->isEnabled());
    if (!unavailable.isEmpty()) {
        QVERIFY(rig.form->ProblemNote->isVisibleTo(rig.form.get()));
        QVERIFY(rig.form->ProblemNote->text().contains(unavailable));
    } else {
        QVERIFY(rig.form->ProblemNote->text().isEmpty());
    }
}

void TestResetForm::secondOperationCannotStart() {
    Rig rig;
    rig.echo.answerAt = 2;
    fillMac(*rig.form, kMac);
    typeInto(rig.form->IP, QStringLiteral("10.0.0.9"));
    QSignalSpy finished(rig.form.get(), &TForm1::operationFinished);
    QTest::mouseClick(rig.form->Button1, Qt::LeftButton);

    // Within the second before the first echo. Should a datagram ever go out, it stays on this machine.
    rig.form->IP->setText(QStringLiteral("127.0.0.10")); // edited meanwhile: the operation keeps its address
    QTest::mouseClick(rig.form->Button2, Qt::LeftButton);
    QTest::mouseClick(rig.form->Button1, Qt::LeftButton);
    rig.form->Button1Click(); // even past the disabled button
    rig.form->Button2Click();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(rig.journal,
             (QStringList{QStringLiteral("add 10.0.0.9 00:11:22:33:44:55"), QStringLiteral("echo 10.0.0.9"),
                          QStringLiteral("echo 10.0.0.9"), QStringLiteral("remove 10.0.0.9")}));
    QCOMPARE(rig.form->logLines(), (QStringList{QStringLiteral("Changing IP Address to 10.0.0.9"),
                                                QStringLiteral("IP Address Changed")}));
}

void TestResetForm::closingMidwayStillRemovesEntry() {
    Rig rig;
    rig.echo.hold = true; // an echo still in flight
    rig.form->show();
    fillMac(*rig.form, kMac);
    typeInto(rig.form->IP, QStringLiteral("10.0.0.9"));
    QTest::mouseClick(rig.form->Button1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(rig.echo.sent, 1, 5000);

    QVERIFY(!rig.form->close()); // not before the entry is gone
    QCOMPARE(rig.journal.last(), QStringLiteral("remove 10.0.0.9"));
    QCOMPARE(rig.form->logLines(), (QStringList{QStringLiteral("Changing IP Address to 10.0.0.9"),
                                                QStringLiteral("Could not Change IP")}));
    QTRY_VERIFY_WITH_TIMEOUT(!rig.form->isVisible(), 5000);
}

void TestResetForm::eachOperationStartsWithEmptyLog() {
    Rig rig;
    fillMac(*rig.form, kMac);
    typeInto(rig.form->IP, QStringLiteral("10.0.0.9"));
    rig.echo.answerAt = 1;
    QVERIFY(runOperation(*rig.form, rig.form->Button1));
    QCOMPARE(rig.form->logLines().size(), 2);

    rig.form->IP->setText(QStringLiteral("10.0.0.10"));
    rig.echo.answerAt = rig.echo.sent + 6; // never, this time
    QVERIFY(runOperation(*rig.form, rig.form->Button1));
    QCOMPARE(rig.form->logLines(), (QStringList{QStringLiteral("Changing IP Address to 10.0.0.10"),
                                                QStringLiteral("Could not Change IP")}));
    // The counter starts again from zero: five more requests, not the rest of the first operation's.
    QCOMPARE(rig.echo.sent, 1 + 5);
}

void TestResetForm::aboutBoxIsModeless() {
    Rig rig;
    rig.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.form.get()));
    TAboutBox* about = rig.form->AboutBox;
    QVERIFY(!about->isVisible());

    QTest::mouseClick(rig.form->NoShape1, Qt::LeftButton);
    QVERIFY(about->isVisible());
    QVERIFY(!about->isModal());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(about->windowTitle(), QStringLiteral("About"));
    QCOMPARE(about->ProductName->text(), QStringLiteral("Kivro Reset Utility"));
    QCOMPARE(about->Version->text(), QStringLiteral("Version: 1.4a"));
    QCOMPARE(about->Comments->text(),
             QStringLiteral("Comments:  This version is only for use with verison 1.4 "
                            "Kivros.  Please contact tech support for more information"));
    QVERIFY(about->OKButton->isDefault());

    // The main window stays usable while the box is open.
    typeInto(rig.form->Mac1, QStringLiteral("ab"));
    QCOMPARE(rig.form->Mac1->text(), QStringLiteral("AB"));

    QTest::mouseClick(about->OKButton, Qt::LeftButton);
    QVERIFY(!about->isVisible());
    QTest::mouseClick(rig.form->NoShape1, Qt::LeftButton);
    QVERIFY(about->isVisible());
}

// Without the privilege to open an ICMP socket, the window says so, still ends with "Could not Change IP"
// and still removes the entry. As root, the check runs in a copy of this test with the capability dropped.
void TestResetForm::withoutPrivileges() {
    if (IcmpEcho().probe().isEmpty()) {
        if (qEnvironmentVariableIsSet("KIVRO_RST_WITHOUT_PRIVILEGES"))
            QSKIP("echo requests are allowed even without cap_net_raw here (net.ipv4.ping_group_range)");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (::geteuid() != 0 || setpriv.isEmpty())
            QSKIP("this process may send echo requests, and cannot drop that privilege (needs root and "
                  "setpriv)");
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KIVRO_RST_WITHOUT_PRIVILEGES"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(setpriv, {QStringLiteral("--bounding-set"), QStringLiteral("-net_raw,-net_admin"),
                              QCoreApplication::applicationFilePath(), QStringLiteral("withoutPrivileges")});
        QVERIFY(child.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(child.readAll());
        if (output.contains(QStringLiteral("SKIP   : TestResetForm::withoutPrivileges()")))
            QSKIP("echo requests are allowed even without cap_net_raw here (net.ipv4.ping_group_range)");
        QVERIFY2(child.exitCode() == 0 &&
                     output.contains(QStringLiteral("PASS   : TestResetForm::withoutPrivileges()")),
                 qPrintable(output));
        return;
    }

    QStringList journal;
    FakeBoxes boxes;
    FakeNeighbours neighbours(&journal);
    IcmpEcho echo;
    TForm1 form(TForm1::Seams{&boxes, &neighbours, &echo, 0, 9100});
    // Said at start-up, before anyone presses a button.
    QVERIFY2(form.ProblemNote->text().contains(QStringLiteral("cap_net_raw")),
             qPrintable(form.ProblemNote->text()));

    fillMac(form, kMac);
    typeInto(form.IP, QStringLiteral("127.0.0.1"));
    QVERIFY(runOperation(form, form.Button1));
    QCOMPARE(form.logLines(), (QStringList{QStringLiteral("Changing IP Address to 127.0.0.1"),
                                           QStringLiteral("Could not Change IP")}));
    QCOMPARE(journal.last(), QStringLiteral("remove 127.0.0.1"));
    QVERIFY(form.ProblemNote->text().contains(QStringLiteral("not allowed to open an ICMP socket")));
}

QTEST_MAIN(TestResetForm)
#include "test_form.moc"
