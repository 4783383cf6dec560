#include "EditorsSupport.h"
#include "TestSupport.h"
#include "editors/UEditIPAddr.h"
#include "platform/Errors.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

using namespace kivro;

namespace {

const QString RangeText =
    QStringLiteral(" is not a valid entry. Please specify a value between 0 and 255 for this field.");

// One key of a typed sequence: "7", ".", " ", "a", "Left", "Right", "Bksp", "Del", "KP5" (keypad
// digit), "KP." (keypad decimal), "S+1" (Shift), "C+v" (Ctrl).
void pressKey(const QString& token) {
    QWidget* target = QApplication::focusWidget();
    QVERIFY(target);
    Qt::KeyboardModifiers modifiers;
    QString key = token;
    if (key.startsWith("S+") || key.startsWith("C+")) {
        modifiers = key.startsWith('S') ? Qt::ShiftModifier : Qt::ControlModifier;
        key = key.mid(2);
    } else if (key.startsWith("KP") && key.size() == 3) {
        modifiers = Qt::KeypadModifier;
        key = key.mid(2);
    }
    if (key == "Left")
        QTest::keyClick(target, Qt::Key_Left, modifiers);
    else if (key == "Right")
        QTest::keyClick(target, Qt::Key_Right, modifiers);
    else if (key == "Bksp")
        QTest::keyClick(target, Qt::Key_Backspace, modifiers);
    else if (key == "Del")
        QTest::keyClick(target, Qt::Key_Delete, modifiers);
    else if (key == "Sp")
        QTest::keyClick(target, Qt::Key_Space, modifiers);
    else
        QTest::keyClick(target, key.at(0).toLatin1(), modifiers);
}

} // namespace

class TestEditIPAddr : public QObject {
    Q_OBJECT

    std::unique_ptr<test::RecordingDialogs> dialogs;
    std::unique_ptr<QWidget> window;
    CEditIPAddr* ip = nullptr;
    QLineEdit* outside = nullptr;

    QStringList fields() const {
        QStringList texts;
        for (int n = 1; n <= 4; ++n)
            texts << ip->field(n)->text();
        return texts;
    }
    void setFields(const QStringList& texts) {
        for (int n = 1; n <= 4; ++n)
            ip->field(n)->setText(texts.at(n - 1));
    }
    // Which field has the focus, 0 for none of them.
    int focusedField() const {
        for (int n = 1; n <= 4; ++n) {
            if (QApplication::focusWidget() == ip->field(n))
                return n;
        }
        return 0;
    }
    int badTextLine() const {
        return test::assertionLine("UEditIPAddr.cpp", "Bad IP address string given to component");
    }

private slots:
    void init() {
        dialogs = std::make_unique<test::RecordingDialogs>();
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        ip = new CEditIPAddr(*dialogs, window.get());
        ip->setFixedWidth(ip->sizeHint().width() + 80); // room in the box right of field 4
        outside = new QLineEdit(window.get());
        layout->addWidget(ip);
        layout->addWidget(outside);
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
    }
    void cleanup() {
        window.reset();
        dialogs.reset();
    }

    void freshControlIsEmptyAndReadingFillsTheRest() {
        QCOMPARE(ip->Text(), QString());
        QCOMPARE(fields(), QStringList({"", "", "", ""}));
        ip->field(1)->setFocus();
        pressKey("1");
        pressKey("0");
        QCOMPARE(ip->Text(), QString("10.0.0.0"));
        QCOMPARE(fields(), QStringList({"10", "0", "0", "0"}));
    }

    // Keys typed into a field, from a given start: the fields, the focus and caret afterwards.
    void typing_data() {
        QTest::addColumn<QStringList>("start");
        QTest::addColumn<int>("field");
        QTest::addColumn<int>("caret"); // -1: at the end
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QStringList>("result");
        QTest::addColumn<int>("focus");
        QTest::addColumn<int>("resultCaret");
        QTest::addColumn<QString>("selected");

        const QStringList empty{"", "", "", ""};
        QTest::newRow("third digit moves on")
            << empty << 1 << 0 << "1 9 2" << QStringList{"192", "", "", ""} << 2 << 0 << "";
        QTest::newRow("typing runs through") << empty << 1 << 0 << "1 9 2 1 6 8 1 . 2 0"
                                             << QStringList{"192", "168", "1", "20"} << 4 << 2 << "";
        QTest::newRow("period moves and selects") << QStringList{"", "5", "", ""} << 1 << 0 << "1 0 ."
                                                  << QStringList{"10", "5", "", ""} << 2 << 1 << "5";
        QTest::newRow("space moves like period") << QStringList{"", "5", "", ""} << 1 << 0 << "1 Sp"
                                                 << QStringList{"1", "5", "", ""} << 2 << 1 << "5";
        QTest::newRow("keypad digits and decimal") << QStringList{"", "5", "", ""} << 1 << 0 << "KP4 KP2 KP."
                                                   << QStringList{"42", "5", "", ""} << 2 << 1 << "5";
        QTest::newRow("period in empty field") << empty << 1 << 0 << "." << empty << 1 << 0 << "";
        QTest::newRow("period in field 4") << QStringList{"1", "2", "3", "4"} << 4 << -1 << "."
                                           << QStringList{"1", "2", "3", "4"} << 4 << 1 << "";
        QTest::newRow("backspace into previous field")
            << QStringList{"192", "168", "1", ""} << 3 << 0 << "Bksp" << QStringList{"192", "16", "1", ""}
            << 2 << 2 << "";
        QTest::newRow("backspace into empty previous field")
            << QStringList{"1", "", "3", ""} << 3 << 0 << "Bksp" << QStringList{"1", "", "3", ""} << 2 << 0
            << "";
        QTest::newRow("backspace at start of field 1") << QStringList{"12", "", "", ""} << 1 << 0 << "Bksp"
                                                       << QStringList{"12", "", "", ""} << 1 << 0 << "";
        QTest::newRow("backspace and delete edit") << QStringList{"123", "", "", ""} << 1 << 2 << "Bksp Del"
                                                   << QStringList{"1", "", "", ""} << 1 << 1 << "";
        QTest::newRow("right at the end") << QStringList{"12", "34", "", ""} << 1 << -1 << "Right"
                                          << QStringList{"12", "34", "", ""} << 2 << 0 << "";
        QTest::newRow("right inside moves the caret") << QStringList{"12", "34", "", ""} << 1 << 0 << "Right"
                                                      << QStringList{"12", "34", "", ""} << 1 << 1 << "";
        QTest::newRow("right at the end of field 4") << QStringList{"1", "2", "3", "45"} << 4 << -1 << "Right"
                                                     << QStringList{"1", "2", "3", "45"} << 4 << 2 << "";
        QTest::newRow("left at the start") << QStringList{"12", "34", "", ""} << 2 << 0 << "Left"
                                           << QStringList{"12", "34", "", ""} << 1 << 2 << "";
        QTest::newRow("left at the start of field 1") << QStringList{"12", "", "", ""} << 1 << 0 << "Left"
                                                      << QStringList{"12", "", "", ""} << 1 << 0 << "";
        QTest::newRow("letters change nothing") << QStringList{"1", "", "", ""} << 1 << -1 << "a x -"
                                                << QStringList{"1", "", "", ""} << 1 << 1 << "";
        QTest::newRow("shift digit changes nothing") << QStringList{"1", "", "", ""} << 1 << -1 << "S+2"
                                                     << QStringList{"1", "", "", ""} << 1 << 1 << "";
        QTest::newRow("ctrl keys change nothing")
            << QStringList{"12", "", "", ""} << 1 << -1 << "C+v C+x Bksp" << QStringList{"1", "", "", ""} << 1
            << 1 << "";
        QTest::newRow("shift arrows still select")
            << QStringList{"123", "", "", ""} << 1 << -1 << "S+Left S+Left" << QStringList{"123", "", "", ""}
            << 1 << 1 << "23";
    }

    void typing() {
        QFETCH(QStringList, start);
        QFETCH(int, field);
        QFETCH(int, caret);
        QFETCH(QString, keys);
        QFETCH(QStringList, result);
        QFETCH(int, focus);
        QFETCH(int, resultCaret);
        QFETCH(QString, selected);

        QApplication::clipboard()->setText("99");
        setFields(start);
        QLineEdit* first = ip->field(field);
        first->setFocus();
        first->setCursorPosition(caret < 0 ? int(first->text().size()) : caret);
        QCOMPARE(focusedField(), field);

        for (const QString& key : keys.split(' '))
            pressKey(key);

        QCOMPARE(fields(), result);
        QCOMPARE(focusedField(), focus);
        QCOMPARE(ip->field(focus)->cursorPosition(), resultCaret);
        QCOMPARE(ip->field(focus)->selectedText(), selected);
        QCOMPARE(dialogs->shown.size(), 0);
    }

    void numberAbove255BecomesSelected255() {
        ip->field(2)->setFocus();
        pressKey("3");
        pressKey("0");
        pressKey("0");
        QCOMPARE(fields(), QStringList({"", "255", "", ""}));
        QCOMPARE(focusedField(), 2);
        QCOMPARE(ip->field(2)->selectedText(), QString("255"));
        QCOMPARE(dialogs->shown.size(), 1);
        QCOMPARE(dialogs->lastText(), QString("300" + RangeText));

        // Typing over the selection goes on as usual.
        pressKey("7");
        QCOMPARE(fields(), QStringList({"", "7", "", ""}));
        QCOMPARE(dialogs->shown.size(), 1);
    }

    void numberAbove255InField4() {
        setFields({"1", "2", "3", ""});
        ip->field(4)->setFocus();
        for (const char* key : {"9", "9", "9"})
            pressKey(key);
        QCOMPARE(fields(), QStringList({"1", "2", "3", "255"}));
        QCOMPARE(dialogs->lastText(), QString("999" + RangeText));
    }

    void readingText_data() {
        QTest::addColumn<QStringList>("start");
        QTest::addColumn<bool>("acceptOctal");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("shown");

        QTest::newRow("leading zeros dropped") << QStringList{"010", "001", "000", "7"} << false << "10.1.0.7"
                                               << QStringList{"10", "1", "0", "7"};
        QTest::newRow("octal kept as typed") << QStringList{"010", "001", "000", "7"} << true
                                             << "010.001.000.7" << QStringList{"010", "001", "000", "7"};
        QTest::newRow("empty fields become 0")
            << QStringList{"", "02", "", ""} << true << "0.02.0.0" << QStringList{"0", "02", "0", "0"};
        QTest::newRow("all empty") << QStringList{"", "", "", ""} << false << ""
                                   << QStringList{"", "", "", ""};
    }

    void readingText() {
        QFETCH(QStringList, start);
        QFETCH(bool, acceptOctal);
        QFETCH(QString, text);
        QFETCH(QStringList, shown);

        setFields(start);
        ip->SetAcceptOctal(acceptOctal);
        QCOMPARE(ip->Text(), text);
        QCOMPARE(fields(), shown);
    }

    void writingText_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("shown"); // empty list: the write raises

        QTest::newRow("address") << "192.168.1.20" << QStringList{"192", "168", "1", "20"};
        QTest::newRow("empty") << "" << QStringList{"", "", "", ""};
        QTest::newRow("leading zero") << "192.168.01.20" << QStringList();
        QTest::newRow("three pieces") << "1.2.3" << QStringList();
        QTest::newRow("above 255") << "1.2.3.256" << QStringList();
        QTest::newRow("letters") << "a.b.c.d" << QStringList();
        QTest::newRow("too long") << "1234.5678.90.123" << QStringList();
    }

    void writingText() {
        QFETCH(QString, value);
        QFETCH(QStringList, shown);

        const QStringList before{"10", "20", "30", "40"};
        setFields(before);
        outside->setFocus();
        if (shown.isEmpty()) {
            QVERIFY(badTextLine() > 0);
            QVERIFY_THROWS_EXCEPTION(AssertionFailure, ip->SetText(value));
            try {
                ip->SetText(value);
            } catch (const AssertionFailure& failure) {
                QCOMPARE(failure.message(),
                         QString("Bad IP address string given to component (UEditIPAddr, line %1)")
                             .arg(badTextLine()));
            }
            QCOMPARE(fields(), before);
        } else {
            ip->SetText(value);
            QCOMPARE(fields(), shown);
            QCOMPARE(ip->field(1)->selectedText(), shown.at(0));
            // A write is no typing: the focus stays where it was.
            QCOMPARE(QApplication::focusWidget(), outside);
        }
        QCOMPARE(dialogs->shown.size(), 0);
    }

    // Only digits reach a field, whatever the way in, so Text can always be read.
    void pastedTextIsFilteredLikeTyping_data() {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QString>("result");

        QTest::newRow("letters around digits") << "1a2"
                                               << "12";
        QTest::newRow("no digits") << "abc"
                                   << "";
        QTest::newRow("an address") << "1.2"
                                    << "12";
        QTest::newRow("cut at three characters") << "1.23"
                                                 << "12";
        QTest::newRow("other scripts' digits") << QStringLiteral("\u0661\u0662") << "";
    }

    void pastedTextIsFilteredLikeTyping() {
        QFETCH(QString, clipboard);
        QFETCH(QString, result);

        QApplication::clipboard()->setText(clipboard);
        ip->field(2)->setFocus();
        ip->field(2)->paste(); // what the field's context menu does
        QCOMPARE(ip->field(2)->text(), result);
        QCOMPARE(ip->Text(), result.isEmpty() ? QString() : QString("0." + result + ".0.0"));
    }

    void pastedNumberIsRangeChecked() {
        QApplication::clipboard()->setText("999");
        ip->field(1)->setFocus();
        ip->field(1)->paste();
        QCOMPARE(ip->field(1)->text(), QString("255"));
        QCOMPARE(dialogs->lastText(), QString("999" + RangeText));
    }

    void mouseClicks() {
        setFields({"1", "22", "333", "4"});
        outside->setFocus();
        QTest::mouseClick(ip->dot(2), Qt::LeftButton);
        QCOMPARE(focusedField(), 2);
        QCOMPARE(ip->field(2)->cursorPosition(), 2);

        QTest::mouseClick(ip->dot(3), Qt::LeftButton);
        QCOMPARE(focusedField(), 3);
        QCOMPARE(ip->field(3)->cursorPosition(), 3);

        // Right of field 4, inside the box.
        const QPoint pastField4(ip->box()->width() - 10, ip->box()->height() / 2);
        QVERIFY(ip->box()->childAt(pastField4) == nullptr);
        ip->field(1)->setFocus();
        QTest::mouseClick(ip->box(), Qt::LeftButton, {}, pastField4);
        QCOMPARE(focusedField(), 4);
        QCOMPARE(ip->field(4)->cursorPosition(), 1);
    }

    void focusEntersAtField1AndLeavesItSelected() {
        setFields({"12", "34", "56", "78"});
        outside->setFocus();
        ip->setFocus();
        QCOMPARE(focusedField(), 1);
        QCOMPARE(ip->field(1)->selectedText(), QString("12"));

        ip->field(3)->setFocus();
        ip->field(1)->deselect();
        outside->setFocus();
        QCOMPARE(QApplication::focusWidget(), outside);
        QCOMPARE(ip->field(1)->selectedText(), QString("12"));
    }

    // The control can go while one of its fields has the focus, as a dialog does when the program
    // ends. The focus leaving the dying fields must not reach the control any more: its own part is
    // destroyed by then, and so may be the fields it would touch (the sanitizer build sees it).
    void destroyedWhileAFieldHasTheFocus_data() {
        QTest::addColumn<int>("focused");
        for (int n = 1; n <= 4; ++n)
            QTest::addRow("field %d", n) << n;
    }
    void destroyedWhileAFieldHasTheFocus() {
        QFETCH(int, focused);
        setFields({"12", "34", "56", "78"});
        ip->field(focused)->setFocus();
        QCOMPARE(focusedField(), focused);
        QPointer<QLineEdit> first = ip->field(1);
        delete ip;
        ip = nullptr;
        QVERIFY(first.isNull());
        QWidget* now = QApplication::focusWidget();
        QVERIFY(!now || now == outside || now == window.get());
    }

    void onlyField1IsATabStop() {
        outside->setFocus();
        QTest::keyClick(outside, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focusedField(), 1);
        QTest::keyClick(ip->field(1), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), outside);
    }
};

QTEST_MAIN(TestEditIPAddr)
#include "test_edit_ipaddr.moc"
