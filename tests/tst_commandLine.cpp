#include "ProgramRun.h"

#include <QLocalServer>
#include <QRegularExpression>
#include <QtTest>

// The program's command line, as a shell gives it, with no display and no
// sound server to be had (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM):
// --help and --version answer at once on the standard output and open no
// window; an option or argument the program does not know is refused on the
// standard error with status 2, before a window system is loaded, while
// Qt's own options still pass.
class tst_commandLine : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void answersWithoutDisplayOrServer_data();
    void answersWithoutDisplayOrServer();
    void refusesWhatItDoesNotKnow_data();
    void refusesWhatItDoesNotKnow();
};

namespace {

// A home of its own, no display, and a sound server's address that leads to
// a socket of the test's own, which sees whether the program calls it.
struct Surroundings {
    QTemporaryDir home;
    QLocalServer soundServer;
    QProcessEnvironment environment;

    Surroundings()
    {
        soundServer.listen(home.path() + "/pulse-native");
        environment.insert("HOME", home.path());
        environment.insert("XDG_CONFIG_HOME", home.path() + "/config");
        environment.insert("XDG_RUNTIME_DIR", home.path());
        environment.insert("PULSE_SERVER", "unix:" + soundServer.fullServerName());
    }

    bool serverCalled() { return soundServer.waitForNewConnection(0); }
    bool settingsSaved() const { return QFileInfo::exists(home.path() + "/config"); }
};

} // namespace

void tst_commandLine::initTestCase()
{
    QVERIFY2(QFileInfo(programBinary()).isExecutable(), qPrintable("the program is not built: " + programBinary()));
}

void tst_commandLine::answersWithoutDisplayOrServer_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("output"); // a pattern for the whole standard output

    const QString usage = R"(Usage: \S*tonvista \[options\]\n(.*\n)*.*--help.*\n(.*\n)*.*--version.*\n(.*\n)*)";
    QTest::newRow("--help") << "--help" << usage;
    QTest::newRow("-h") << "-h" << usage;
    // The version CMake gives the project.
    const QString version = QRegularExpression::escape("tonvista " TONVISTA_VERSION "\n");
    QTest::newRow("--version") << "--version" << version;
    QTest::newRow("-v") << "-v" << version;
    QTest::newRow("after Qt options") << "-style=fusion -reverse -display :9 --version" << version;
}

void tst_commandLine::answersWithoutDisplayOrServer()
{
    QFETCH(QString, option);
    QFETCH(QString, output);
    // No DISPLAY: a program that loaded a window system would fail.
    Surroundings around;
    QVERIFY(around.soundServer.isListening());

    const ToolResult answer = runTool(programBinary(), option.split(' '), around.environment, 30000);
    QVERIFY2(answer.finished, "no answer within 30 seconds");
    QVERIFY2(answer.exitCode == 0, answer.err.constData());
    QVERIFY2(QRegularExpression("\\A(" + output + ")\\z").match(QString::fromUtf8(answer.out)).hasMatch(),
             answer.out.constData());
    QVERIFY2(answer.err.isEmpty(), answer.err.constData());
    QVERIFY2(!around.serverCalled(), "the program called the sound server");
    QVERIFY2(!around.settingsSaved(), "the program saved settings");
}

void tst_commandLine::refusesWhatItDoesNotKnow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("named"); // what the message names

    QTest::newRow("--bogus") << QStringList{"--bogus"} << "bogus";
    QTest::newRow("unknown long option") << QStringList{"--no-such-option"} << "no-such-option";
    QTest::newRow("unknown short option") << QStringList{"-x"} << "x";
    QTest::newRow("an argument") << QStringList{"notes.wav"} << "notes.wav";
    // Qt's own options are Qt's, those of X11 too, and then the unknown
    // option refused.
    QTest::newRow("after a Qt option") << QStringList{"-platform", "offscreen", "--frobnicate"} << "frobnicate";
    QTest::newRow("after X11 options") << QStringList{"-display", ":9", "-geometry", "10x10", "--frobnicate"}
                                       << "frobnicate";
    QTest::newRow("before --help") << QStringList{"--frobnicate", "--help"} << "frobnicate";
    // A Qt option without its value.
    QTest::newRow("-platform without a value") << QStringList{"-platform"} << "-platform";
    // One option, not the letters r, e, v(ersion), e, r, s, e.
    QTest::newRow("after -reverse") << QStringList{"-reverse", "--frobnicate"} << "frobnicate";
}

void tst_commandLine::refusesWhatItDoesNotKnow()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);
    // No window system: a program that loaded one would abort in it.
    Surroundings around;
    QVERIFY(around.soundServer.isListening());

    const ToolResult refusal = runTool(programBinary(), arguments, around.environment, 30000);
    QVERIFY2(refusal.finished, "no answer within 30 seconds");
    QCOMPARE(refusal.exitCode, 2);
    QVERIFY(refusal.out.isEmpty());
    // One complaint, about that one thing, and where to look.
    const QStringList message = QString::fromUtf8(refusal.err).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(message.size() == 2 && message[0].startsWith("tonvista: ") && message[0].endsWith("'" + named + "'.")
                 && message[1].contains("tonvista --help"),
             refusal.err.constData());
    QVERIFY2(!around.serverCalled(), "the program called the sound server");
    QVERIFY2(!around.settingsSaved(), "the program saved settings");
}

QTEST_GUILESS_MAIN(tst_commandLine)
#include "tst_commandLine.moc"
