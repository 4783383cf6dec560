// The programs on a terminal: --help and --version answer without a display and without a data folder,
// and the desktop programs say in one line when there is no display, instead of aborting.

#include "TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString Console = QStringLiteral("console/KivroControlCenter");
const QString Reset = QStringLiteral("resetutil/KivroRst");
const QString Simulator = QStringLiteral("tools/devsim/kivro-devsim");

// A user's environment on a machine without a desktop, with an empty home of its own.
QProcessEnvironment withoutDisplay(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KIVRO_HOME", "XDG_DATA_HOME",
                             "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), home);
    return env;
}

// A display number that no X server on this machine has taken: neither its socket file nor the abstract
// socket of that name exists.
QString displayWithoutServer() {
    QFile sockets(QStringLiteral("/proc/net/unix"));
    const QByteArray listening = sockets.open(QIODevice::ReadOnly) ? sockets.readAll() : QByteArray();
    for (int number = 4711;; ++number) {
        const QString path = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
        if (!QFile::exists(path) && !listening.contains(QByteArray(path.toUtf8() + '\n')))
            return QStringLiteral(":%1").arg(number);
    }
}

QStringList everythingIn(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

} // namespace

class TestPrograms : public QObject {
    Q_OBJECT

private slots:
    void answersWithoutDisplayOrData_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");     // whole stdout, as a pattern
        QTest::addColumn<QString>("err");     // whole stderr, as a pattern
        QTest::addColumn<QString>("display"); // DISPLAY, unset when empty

        const QString version = QRegularExpression::escape(QStringLiteral(" " KIVRO_VERSION "\n"));
        const QString noDisplay = QStringLiteral(": no display: [^\n]*DISPLAY[^\n]*\n");
        QTest::newRow("console version") << Console << QStringList{"--version"} << 0
                                         << "KivroControlCenter" + version << QString() << QString();
        QTest::newRow("console help")
            << Console << QStringList{"--help"} << 0 << "Usage: KivroControlCenter [^\n]*\n(.*\n)*"
            << QString() << QString();
        QTest::newRow("console -h among others")
            << Console << QStringList{"--bogus", "-h", "file.txt"} << 0
            << "Usage: KivroControlCenter [^\n]*\n(.*\n)*" << QString() << QString();
        QTest::newRow("reset version")
            << Reset << QStringList{"--version"} << 0 << "KivroRst" + version << QString() << QString();
        QTest::newRow("reset help") << Reset << QStringList{"--help"} << 0
                                    << "Usage: KivroRst [^\n]*\n(.*\n)*" << QString() << QString();
        QTest::newRow("simulator version") << Simulator << QStringList{"--version"} << 0
                                           << "kivro-devsim" + version << QString() << QString();
        QTest::newRow("simulator help") << Simulator << QStringList{"--help"} << 0
                                        << "Usage: kivro-devsim [^\n]*\n(.*\n)*" << QString() << QString();
        QTest::newRow("console without display")
            << Console << QStringList{} << 1 << QString() << "KivroControlCenter" + noDisplay << QString();
        QTest::newRow("console, other arguments, without display")
            << Console << QStringList{"--bogus", "file.txt"} << 1 << QString()
            << "KivroControlCenter" + noDisplay << QString();
        QTest::newRow("reset without display")
            << Reset << QStringList{} << 1 << QString() << "KivroRst" + noDisplay << QString();
        // Qt would abort here (status 134) on the X server it cannot reach.
        const QString noServer = displayWithoutServer();
        QTest::newRow("console, DISPLAY names no X server")
            << Console << QStringList{} << 1 << QString()
            << "KivroControlCenter: no display: no X server at DISPLAY=" +
                   QRegularExpression::escape(noServer) + "[^\n]*\n"
            << noServer;
        QTest::newRow("reset, DISPLAY names no X server")
            << Reset << QStringList{} << 1 << QString()
            << "KivroRst: no display: no X server at DISPLAY=" + QRegularExpression::escape(noServer) +
                   "[^\n]*\n"
            << noServer;
        QTest::newRow("console, DISPLAY names nothing")
            << Console << QStringList{} << 1 << QString()
            << "KivroControlCenter: no display: DISPLAY=nowhere is not the name of a display[^\n]*\n"
            << "nowhere";
    }

    void answersWithoutDisplayOrData() {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QString, display);

        QTemporaryDir home;
        QProcess process;
        QProcessEnvironment env = withoutDisplay(home.path());
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        process.setProcessEnvironment(env);
        process.start(kivro::test::builtProgram(program), arguments);
        QVERIFY2(process.waitForFinished(10000), qPrintable(process.errorString()));
        const QString stdoutText = QString::fromUtf8(process.readAllStandardOutput());
        const QString stderrText = QString::fromUtf8(process.readAllStandardError());

        QCOMPARE(process.exitStatus(), QProcess::NormalExit); // Qt's abort would end in a signal
        QCOMPARE(process.exitCode(), exitCode);
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(out)).match(stdoutText).hasMatch(),
                 qPrintable(stdoutText));
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(err)).match(stderrText).hasMatch(),
                 qPrintable(stderrText));
        // Neither the data folder nor the settings were created.
        QCOMPARE(everythingIn(home.path()), QStringList());
    }

    // Arguments the console does not know are ignored: it starts and opens its database as usual.
    void consoleIgnoresOtherArguments() {
        QTemporaryDir home;
        QTemporaryDir data;
        QProcessEnvironment env = withoutDisplay(home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("KIVRO_HOME"), data.path());
        const kivro::test::ProgramScratch scratch;
        scratch.addTo(env);
        QProcess console;
        console.setProcessEnvironment(env);
        console.start(kivro::test::builtProgram(Console), {"--bogus", "-x", "file.txt"});
        QVERIFY2(console.waitForStarted(), qPrintable(console.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(data.filePath(QStringLiteral("KivroCC.sqlite"))), 10000);
        QCOMPARE(console.state(), QProcess::Running);
        console.terminate();
        if (!console.waitForFinished(5000))
            console.kill();
    }
};

QTEST_GUILESS_MAIN(TestPrograms)
#include "test_programs.moc"
