#include "TestSupport.h"
#include "store/Database.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>

using namespace kivro;

namespace {

// A system tray as the freedesktop.org protocol has it, as small as it can be: it owns the tray
// selection of screen 0 and takes every icon that asks to dock into its own window in the top right
// corner of the screen. Enough for the toolkit's tray icon to appear and be clicked.
class TrayHost : public QObject {
public:
    ~TrayHost() override {
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    bool start(const QByteArray& display) {
        int screenNumber = 0;
        m_connection = xcb_connect(display.constData(), &screenNumber);
        if (!m_connection || xcb_connection_has_error(m_connection))
            return false;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_root = screen->root;
        m_place = QRect(screen->width_in_pixels - 80, 0, 80, 30);
        m_host = xcb_generate_id(m_connection);
        const uint32_t values[] = {screen->white_pixel, 1, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_host, m_root, int16_t(m_place.x()),
                          int16_t(m_place.y()), uint16_t(m_place.width()), uint16_t(m_place.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(m_connection, m_host);
        const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
        m_opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
        xcb_set_selection_owner(m_connection, m_host, selection, XCB_CURRENT_TIME);
        send(m_root, atom("MANAGER"), {XCB_CURRENT_TIME, selection, m_host, 0, 0},
             XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        xcb_flush(m_connection);
        m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &TrayHost::readEvents);
        return true;
    }

    // Where the icon sits on the screen; empty until one has docked.
    QRect iconPlace() const { return m_icon ? QRect(m_place.topLeft(), QSize(22, 22)) : QRect(); }
    xcb_window_t icon() const { return m_icon; }

    // What a window manager does on Alt+F4.
    void close(quint32 window) {
        send(window, atom("WM_PROTOCOLS"), {atom("WM_DELETE_WINDOW"), XCB_CURRENT_TIME, 0, 0, 0}, 0);
        xcb_flush(m_connection);
    }

private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    }
    void send(xcb_window_t to, xcb_atom_t type, std::initializer_list<uint32_t> data, uint32_t mask) {
        xcb_client_message_event_t event = {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = to;
        event.type = type;
        int i = 0;
        for (uint32_t value : data)
            event.data.data32[i++] = value;
        xcb_send_event(m_connection, 0, to, mask, reinterpret_cast<const char*>(&event));
    }
    void readEvents() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            switch (event->response_type & 0x7f) {
            case XCB_CLIENT_MESSAGE: {
                auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == m_opcode && message->data.data32[1] == 0)
                    dock(message->data.data32[2]);
                break;
            }
            // The icon is in the tray while it is mapped in it, and leaves it when its program hides it.
            case XCB_MAP_NOTIFY:
                if (reinterpret_cast<xcb_map_notify_event_t*>(event)->window == m_docked)
                    m_icon = m_docked;
                break;
            case XCB_UNMAP_NOTIFY:
                if (reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == m_icon)
                    m_icon = 0;
                break;
            case XCB_DESTROY_NOTIFY:
                if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == m_icon)
                    m_icon = 0;
                break;
            default:
                break;
            }
            free(event);
        }
    }
    void dock(xcb_window_t icon) {
        m_docked = icon;
        m_icon = icon;
        xcb_reparent_window(m_connection, icon, m_host, 0, 0);
        const uint32_t size[] = {22, 22};
        xcb_configure_window(m_connection, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_map_window(m_connection, icon);
        // XEMBED_EMBEDDED_NOTIFY
        send(icon, atom("_XEMBED"), {XCB_CURRENT_TIME, 0, 0, m_host, 0}, 0);
        xcb_flush(m_connection);
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_window_t m_host = 0;
    xcb_window_t m_icon = 0;   // the icon, while it is shown in the tray
    xcb_window_t m_docked = 0; // the last window that asked to dock
    xcb_atom_t m_opcode = 0;
    QRect m_place;
    QSocketNotifier* m_notifier = nullptr;
};

struct Window {
    quint32 id = 0;
    QRect geometry;
    QString name;
};

} // namespace

// The real console on a real X server with a system tray: the icon is clicked with the mouse as an
// operator clicks it. Skipped where Xvfb or xdotool is missing.
class TestTray : public QObject {
    Q_OBJECT

    QProcess server;
    QByteArray display;
    TrayHost tray;
    std::unique_ptr<test::TempHome> home;
    QTemporaryDir runtime;

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromLatin1(display));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("KIVRO_HOME", home->path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        // The toolkit's tray through the X11 protocol, not a session bus.
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.remove("WAYLAND_DISPLAY");
        return env;
    }
    QString xdotool(const QStringList& arguments) const {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromLatin1(display));
        process.setProcessEnvironment(env);
        process.start("xdotool", arguments);
        process.waitForFinished(10000);
        return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    }
    void click(const QPoint& at, int button) {
        xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
        xdotool({"click", QString::number(button)});
    }
    // The program's windows that are on the screen now.
    QList<Window> shownWindows(qint64 pid) const {
        QList<Window> windows;
        const QStringList ids = xdotool({"search", "--onlyvisible", "--pid", QString::number(pid)})
                                    .split('\n', Qt::SkipEmptyParts);
        for (const QString& id : ids) {
            Window window;
            window.id = id.toUInt();
            QHash<QString, int> shell;
            for (const QString& line : xdotool({"getwindowgeometry", "--shell", id}).split('\n'))
                shell.insert(line.section('=', 0, 0), line.section('=', 1).toInt());
            window.geometry =
                QRect(shell.value("X"), shell.value("Y"), shell.value("WIDTH"), shell.value("HEIGHT"));
            window.name = xdotool({"getwindowname", id});
            windows.append(window);
        }
        return windows;
    }
    std::optional<Window> shown(qint64 pid, const QString& name) const {
        for (const Window& window : shownWindows(pid)) {
            if (window.name == name)
                return window;
        }
        return std::nullopt;
    }
    std::unique_ptr<QProcess> startConsole() {
        auto console = std::make_unique<QProcess>();
        console->setProcessEnvironment(environment());
        console->start(test::builtProgram("console/KivroControlCenter"), {});
        return console;
    }
    static void stop(QProcess& console) {
        if (console.state() == QProcess::NotRunning)
            return;
        console.terminate();
        if (!console.waitForFinished(5000))
            console.kill();
    }
    // File > Minimize to Tray, with the mouse and the menu's keys.
    void minimizeToTray(qint64 pid) {
        const std::optional<Window> main = shown(pid, "Kivro Control Center");
        QVERIFY(main);
        click(main->geometry.topLeft() + QPoint(18, 10), 1);
        QTest::qWait(500);
        xdotool({"key", "Down", "Down", "Return"});
        QTRY_VERIFY_WITH_TIMEOUT(!shown(pid, "Kivro Control Center"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(tray.iconPlace().isValid(), 5000);
        QTest::qWait(300);
    }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() ||
            QStandardPaths::findExecutable("xdotool").isEmpty())
            QSKIP("needs Xvfb and xdotool");
        // A display number nobody uses.
        for (int number = 71; number < 140 && display.isEmpty(); ++number) {
            if (!QFile::exists(QString("/tmp/.X11-unix/X%1").arg(number)) &&
                !QFile::exists(QString("/tmp/.X%1-lock").arg(number)))
                display = ":" + QByteArray::number(number);
        }
        QVERIFY(!display.isEmpty());
        server.start("Xvfb",
                     {QString::fromLatin1(display), "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        QVERIFY(server.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists("/tmp/.X11-unix/X" + QString::fromLatin1(display.mid(1))),
                                 10000);
        QVERIFY(tray.start(display));
    }
    void cleanupTestCase() {
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            server.waitForFinished(5000);
        }
    }
    void init() { home = std::make_unique<test::TempHome>(); }

    // A right click on the icon opens its menu (and must not end the program); Restore brings the
    // window back, Close ends the program.
    void rightClickOpensTheMenu() {
        auto console = startConsole();
        QTRY_VERIFY_WITH_TIMEOUT(shown(console->processId(), "Kivro Control Center"), 15000);
        minimizeToTray(console->processId());

        click(tray.iconPlace().center(), 3);
        QTest::qWait(800);
        QCOMPARE(console->state(), QProcess::Running);
        std::optional<Window> menu;
        QTRY_VERIFY_WITH_TIMEOUT((menu = [&]() -> std::optional<Window> {
                                     for (const Window& window : shownWindows(console->processId())) {
                                         if (window.id != tray.icon() && window.geometry.height() > 30)
                                             return window;
                                     }
                                     return std::nullopt;
                                 }()),
                                 5000);
        // Restore, its first item: the window comes back and the icon goes.
        click(menu->geometry.topLeft() + QPoint(20, 14), 1);
        QTRY_VERIFY_WITH_TIMEOUT(shown(console->processId(), "Kivro Control Center"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!tray.iconPlace().isValid(), 5000);
        QCOMPARE(console->state(), QProcess::Running);

        // Close, its last item: no timers, so nothing is asked and the program ends.
        minimizeToTray(console->processId());
        click(tray.iconPlace().center(), 3);
        QTRY_VERIFY_WITH_TIMEOUT((menu = [&]() -> std::optional<Window> {
                                     for (const Window& window : shownWindows(console->processId())) {
                                         if (window.id != tray.icon() && window.geometry.height() > 30)
                                             return window;
                                     }
                                     return std::nullopt;
                                 }()),
                                 5000);
        click(menu->geometry.bottomLeft() + QPoint(20, -14), 1);
        QVERIFY(console->waitForFinished(10000));
        QCOMPARE(console->exitStatus(), QProcess::NormalExit);
        QCOMPARE(console->exitCode(), 0);
    }

    // Notices open while the window sits in the tray and are closed as a window manager closes them;
    // then the icon brings the window back, and a second start raises it rather than ending it.
    void windowComesBackAfterTheNoticesWereClosed() {
        {
            Database db(DataFolder::single(home->path()));
            // Nothing listens on port 9 of the loopback: every connect is refused at once.
            for (int i = 0; i < 12; ++i)
                test::addDevice(db, QString("Rack %1").arg(i + 1, 2, 10, QChar('0')), 9);
        }
        auto console = startConsole();
        const qint64 pid = console->processId();
        QTRY_VERIFY_WITH_TIMEOUT(shown(pid, "Kivro Control Center"), 15000);
        // The start-up poll: a notice per device, at most ten.
        QTRY_COMPARE_WITH_TIMEOUT(shownWindows(pid).size(), 11, 15000);
        minimizeToTray(pid);

        for (const Window& window : shownWindows(pid)) {
            if (window.id != tray.icon())
                tray.close(window.id);
        }
        QTRY_COMPARE_WITH_TIMEOUT(shownWindows(pid).size(), 1, 5000); // the icon alone
        QCOMPARE(console->state(), QProcess::Running);

        click(tray.iconPlace().center(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(shown(pid, "Kivro Control Center"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!tray.iconPlace().isValid(), 5000);

        // Back to the tray, and a second start brings the window back and ends alone.
        minimizeToTray(pid);
        QProcess second;
        second.setProcessEnvironment(environment());
        second.start(test::builtProgram("console/KivroControlCenter"), {});
        QVERIFY(second.waitForFinished(15000));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(QString::fromLocal8Bit(second.readAllStandardError()).contains("brought to the front"));
        QTRY_VERIFY_WITH_TIMEOUT(shown(pid, "Kivro Control Center"), 5000);
        // However the window came back, the icon does not stay behind in the tray.
        QTRY_VERIFY_WITH_TIMEOUT(!tray.iconPlace().isValid(), 5000);
        QTest::qWait(1000);
        QCOMPARE(console->state(), QProcess::Running);
        stop(*console);
    }
};

QTEST_GUILESS_MAIN(TestTray)
#include "test_tray.moc"
