#include "About.h"
#include "Console.h"
#include "HistoryWindow.h"
#include "KivroList.h"
#include "TestSupport.h"
#include "command/CommandProcessor.h"
#include "command/ConnectFailed.h"
#include "editors/GroupProperties.h"
#include "editors/ItemProperties.h"
#include "scheduler/SetTimer.h"
#include "scheduler/Timer.h"
#include "scheduler/viewtimer.h"
#include "store/Database.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace kivro;

namespace {
// The screen of this run, as WIDTHxHEIGHT (KIVRO_TEST_SCREEN), and the desktop's font in points.
QSize screenSize;
constexpr int LargeFontPoints = 16;

// What the operator cannot read: a control squeezed below what its text needs.
QStringList cutControls(QWidget* window) {
    QStringList cut;
    const auto name = [](const QWidget* widget) {
        return QString("%1 \"%2\"").arg(widget->metaObject()->className(), widget->objectName());
    };
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        // The toolkit's own parts (a spin box's editor) are the spin box's to size.
        if (!widget->isVisibleTo(window) || widget->isWindow() || widget->objectName().startsWith("qt_"))
            continue;
        const bool text = qobject_cast<QLabel*>(widget) || qobject_cast<QAbstractButton*>(widget) ||
                          qobject_cast<QComboBox*>(widget) || qobject_cast<QLineEdit*>(widget);
        if (!text)
            continue;
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->wordWrap()) {
            if (label->height() < label->heightForWidth(label->width()))
                cut << name(widget) + QString(" %1 high of %2")
                                          .arg(label->height())
                                          .arg(label->heightForWidth(label->width()));
            continue;
        }
        const QSize needs = widget->minimumSizeHint();
        if (widget->width() < needs.width() || widget->height() < needs.height())
            cut << name(widget) + QString(" %1x%2 of %3x%4")
                                      .arg(widget->width())
                                      .arg(widget->height())
                                      .arg(needs.width())
                                      .arg(needs.height());
    }
    return cut;
}
} // namespace

// Every window of the console on a small screen with the desktop's font larger than usual: each opens
// within the screen and shows its controls whole.
class TestScreens : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<Database> db;
    test::RecordingDialogs dialogs;
    test::RecordingShell shell;
    std::unique_ptr<Context> ctx;
    std::unique_ptr<Console> console;

    QWidget* windowNamed(const QString& name) {
        const ConsoleWindows& windows = console->windows();
        if (name == "main")
            return &console->main();
        if (name == "Properties")
            return &windows.itemProp;
        if (name == "Group Properties")
            return &windows.groupProp;
        if (name == "Set Timer")
            return &windows.setTimer;
        if (name == "timer list")
            return &windows.viewTimer;
        if (name == "command log")
            return &windows.cmndProc;
        if (name == "timer runner")
            return &windows.timerFrm;
        if (name == "About")
            return &windows.aboutBox;
        if (name == "History")
            return &windows.history;
        return nullptr;
    }

private slots:
    void initTestCase() {
        QFont font = QApplication::font();
        font.setPointSize(LargeFontPoints);
        QApplication::setFont(font);
        QCOMPARE(QGuiApplication::primaryScreen()->size(), screenSize);
    }
    void init() {
        home = std::make_unique<test::TempHome>();
        db = std::make_unique<Database>(DataFolder::single(home->path()));
        const quint16 device = test::addDevice(*db, "Rack 1 with a longer name", 9);
        test::addGroup(*db, "Lab", {device});
        ctx = std::make_unique<Context>(
            Context{*db, dialogs, shell, systemClock(), DataFolder::single(home->path())});
        console = std::make_unique<Console>(*ctx);
        console->windows().cmndProc.Timer2->stop();
    }
    void cleanup() {
        for (TConFail* notice : TConFail::openNotices())
            notice->Button1Click();
        console.reset();
        ctx.reset();
        db.reset();
        home.reset();
    }

    void everyWindowWithinTheScreenAndWhole_data() {
        QTest::addColumn<QString>("window");
        for (const char* name : {"main", "Properties", "Group Properties", "Set Timer", "timer list",
                                 "command log", "timer runner", "About", "History"})
            QTest::newRow(name) << QString(name);
    }
    void everyWindowWithinTheScreenAndWhole() {
        QFETCH(QString, window);
        QWidget* shown = windowNamed(window);
        QVERIFY(shown);
        if (window == "timer list")
            console->windows().viewTimer.ShowForDevice(1);
        else
            shown->show();
        QVERIFY(QTest::qWaitForWindowExposed(shown));
        const QRect area = shown->screen()->availableGeometry();
        QVERIFY2(area.contains(shown->frameGeometry()), qPrintable(QString("%1x%2 at %3,%4 on %5x%6")
                                                                       .arg(shown->frameGeometry().width())
                                                                       .arg(shown->frameGeometry().height())
                                                                       .arg(shown->frameGeometry().x())
                                                                       .arg(shown->frameGeometry().y())
                                                                       .arg(area.width())
                                                                       .arg(area.height())));
        const QStringList cut = cutControls(shown);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join("; ")));
        shown->hide();
    }

    // The notice and a message box, the windows that are not the console's own.
    void noticeAndMessageBoxWithinTheScreen() {
        ShowConnectFailed(QString(32, 'W'));
        TConFail* notice = TConFail::openNotices().value(0);
        QVERIFY(notice);
        QVERIFY(QGuiApplication::primaryScreen()->availableGeometry().contains(notice->frameGeometry()));
        QVERIFY2(cutControls(notice).isEmpty(), qPrintable(cutControls(notice).join("; ")));

        QMessageBox box(QMessageBox::Critical, "Error", QString("Could not locate the Kivro. ").repeated(12),
                        QMessageBox::Ok, &console->main());
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QVERIFY(QGuiApplication::primaryScreen()->availableGeometry().contains(box.frameGeometry()));
    }

    // The list's rows are as high as the large font's letters.
    void listRowsFitTheFont() {
        console->main().show();
        QVERIFY(QTest::qWaitForWindowExposed(&console->main()));
        KivroCheckList* list = console->main().KivroList;
        QVERIFY(list->count() > 0);
        const QRect row = list->visualRect(list->rows().index(0));
        QVERIFY2(row.height() >= list->fontMetrics().height() + 2, qPrintable(QString::number(row.height())));
    }
};

// The screen is the platform's, set before the application exists.
int main(int argc, char** argv) {
    const QByteArray wanted = qgetenv("KIVRO_TEST_SCREEN");
    const QList<QByteArray> sides = (wanted.isEmpty() ? QByteArray("1024x768") : wanted).split('x');
    screenSize = QSize(sides.value(0).toInt(), sides.value(1).toInt());
    QTemporaryDir folder;
    const QString config = folder.filePath("screen.json");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return 2;
    file.write(QString(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": %1, "height": %2,
                         "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                   .arg(screenSize.width())
                   .arg(screenSize.height())
                   .toUtf8());
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    QApplication app(argc, argv);
    TestScreens test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_screens.moc"
