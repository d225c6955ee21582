#include "CsvTable.h"
#include "ProgramRun.h"
#include "Skips.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <utility>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The real program, run as a user runs it: on an X display, against a real
// PulseAudio server, with its settings file in a folder of its own. Covers
// what only the whole process shows: the settings file it leaves, the picture
// it puts on screen, the window's layout, how it ends (a close request, a
// signal, the X server gone), a lock file left by a crash, the alert when the
// server has no sources, the start with a server late or not there, and the
// source it records from, by the servers' own account, on PulseAudio and on
// PipeWire.
class tst_application : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void startUpSavesSettings_data();
    void startUpSavesSettings();
    void screenShowsTone_data();
    void screenShowsTone();
    void windowHoldsItsContent();
    void numbersOut_data();
    void numbersOut();
    void closeSavesControlsAndExits_data();
    void closeSavesControlsAndExits();
    void endsKeepSettings_data();
    void endsKeepSettings();
    void staleLockBrokenAtOnce_data();
    void staleLockBrokenAtOnce();
    void liveLockHonoured_data();
    void liveLockHonoured();
    void noSourcesAlertQuitsWithoutSaving_data();
    void noSourcesAlertQuitsWithoutSaving();
    void recordsChosenSource_data();
    void recordsChosenSource();
    void serverLateAtStart_data();
    void serverLateAtStart();
};

namespace {

// The shared test server (PULSE_SERVER of ./test.sh), whose first source
// plays the tone.
QString testServer;

struct Geometry {
    QRect rect;
    bool valid = false;
};

Geometry windowGeometry(const QString &window)
{
    const ToolResult info = runTool("xwininfo", {"-id", window}, clientEnvironment(testServer));
    const QString text = QString::fromLatin1(info.out);
    const auto field = [&text](const char *name) {
        const QRegularExpressionMatch match =
            QRegularExpression(QString(name) + R"(:\s*(-?\d+))").match(text);
        return match.hasMatch() ? std::optional<int>(match.captured(1).toInt()) : std::nullopt;
    };
    const auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
    const auto width = field("Width"), height = field("Height");
    Geometry geometry;
    if (x && y && width && height) {
        geometry.rect = QRect(*x, *y, *width, *height);
        geometry.valid = true;
    }
    return geometry;
}

bool isColour(QRgb pixel, int red, int green, int blue)
{
    return qRed(pixel) == red && qGreen(pixel) == green && qBlue(pixel) == blue;
}

// The two plot areas in a screenshot of the window: the waterfall (1000 x
// 400) and, directly below it, the spectrum plot (1000 x 220). Found as the
// first row inside the window with 1000 black pixels in a row: the
// waterfall's top rows stay black until 400 lines have arrived.
class Plots {
public:
    Plots(const QImage &shot, const QRect &window) : image(shot)
    {
        const QRect area = window.intersected(shot.rect());
        for (int y = area.top(); y <= area.bottom() - 619 && !found; ++y) {
            int run = 0;
            for (int x = area.left(); x <= area.right(); ++x) {
                run = isColour(image.pixel(x, y), 0, 0, 0) ? run + 1 : 0;
                if (run == 1000) {
                    origin = QPoint(x - 999, y);
                    found = true;
                    break;
                }
            }
        }
    }

    bool found = false;
    QPoint origin;

    QRgb waterfall(int column, int row) const { return image.pixel(origin.x() + column, origin.y() + row); }
    QRgb spectrum(int column, int row) const { return image.pixel(origin.x() + column, origin.y() + 400 + row); }

    // `lines` lines have reached the waterfall: a line's row is never black,
    // even for silence (blue 2 at the lowest level).
    bool lineArrived(int lines = 1) const
    {
        for (int row = 400 - lines; row < 400; ++row) {
            bool drawn = false;
            for (int column = 0; column < 1000 && !drawn; ++column)
                drawn = qBlue(waterfall(column, row)) != 0;
            if (!drawn)
                return false;
        }
        return true;
    }

private:
    QImage image;
};

// Screenshots into `file` until `lines` spectrum lines have reached the
// waterfall (30 s at most, against a broken build); the last one taken, and
// the plots found in it.
std::optional<Plots> plotsWithLine(const QString &file, const QRect &window, QImage &shot, int lines = 1)
{
    std::optional<Plots> plots;
    QElapsedTimer timer;
    timer.start();
    do {
        shot = screenshot(file);
        if (shot.isNull())
            return std::nullopt;
        plots.emplace(shot, window);
        if (!plots->found || plots->lineArrived(lines))
            break;
        QTest::qWait(200);
    } while (timer.elapsed() < 30000);
    return plots;
}

// The number of the program's visible top-level windows, menus included.
int visibleWindows(const ProgramRun &run)
{
    return int(run.windows(".*").size());
}

// Empties the settings file, as if another instance's write had lost the
// keys: from then on, only the save on the way out can put the controls'
// values back (a save adds every key the file lacks).
bool writeDecoy(const QString &path)
{
    return writeBytes(path, iniText({}));
}

// Gives the file the time it had `seconds` ago.
bool makeOld(const QByteArray &path, int seconds)
{
    timespec times[2] = {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.constData(), times, 0) == 0;
}

} // namespace

void tst_application::initTestCase()
{
    SKIP_WITHOUT_DISPLAY();
    testServer = qEnvironmentVariable("PULSE_SERVER");
    const QString missing =
        programTools.find({"xdotool", "xwininfo", "xwd", "convert", "pactl", "pulseaudio", "xclip"});
    QVERIFY2(missing.isEmpty(), qPrintable(missing));

    QVERIFY2(runTool("pactl", {"info"}, clientEnvironment(testServer)).exitCode == 0,
             "the test PulseAudio server does not answer");
    QVERIFY2(sourceNames(testServer).value(0) == "tone.monitor",
             qPrintable("the test server should list tone.monitor first: " + sourceNames(testServer).join(' ')));
}

void tst_application::startUpSavesSettings_data()
{
    QTest::addColumn<bool>("haveFile");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<Store>("expected");

    // The default source of the test server, tone.monitor, is its first.
    QTest::newRow("first launch: the defaults")
        << false << QByteArray() << with(defaults, {{deviceNameKey, "tone.monitor"}});
    // Restored and saved back; any two keys mixed up show in one of them.
    for (const NamedStore &stored : distinctStores)
        QTest::addRow("stored values restored and saved back: %s", stored.name)
            << true << iniText(stored.store) << stored.store;
    QTest::newRow("only bandWidth stored: the rest read as 0")
        << true << QByteArray("[General]\nbandWidth=5\n") << with(zeros, {{"bandWidth", "5"}});
    // The list comes from the server: a stored device beyond it is its last.
    const QString lastDevice = QString::number(sourceNames(testServer).size() - 1);
    QTest::newRow("device beyond the server's sources: the last one")
        << true << iniText(with(defaults, {{"audioChannel", "99"}}))
        << with(defaults, {{"audioChannel", lastDevice.toUtf8()}});
    QTest::newRow("negative device: the first one")
        << true << iniText(with(defaults, {{"audioChannel", "-3"}})) << defaults;
}

void tst_application::startUpSavesSettings()
{
    QFETCH(bool, haveFile);
    QFETCH(QByteArray, stored);
    QFETCH(Store, expected);

    ProgramRun run(testServer);
    if (haveFile)
        QVERIFY(writeBytes(run.settingsPath(), stored));
    QVERIFY(run.start());
    // The settings are written once the input is configured (before the
    // window shows when the server answers at once).
    QVERIFY2(!run.mainWindow().isEmpty(), qPrintable(run.diagnostics()));
    QVERIFY2(run.inputConfigured(), qPrintable(run.diagnostics()));

    const Store saved = fileStore(run.settingsPath());
    const QString wrong = differences(saved, expected);
    QVERIFY2(wrong.isEmpty(), qPrintable("after start-up: " + wrong + "\nfile:\n" + fileBytes(run.settingsPath())));
}

void tst_application::screenShowsTone_data()
{
    QTest::addColumn<bool>("haveFile");
    QTest::addColumn<Store>("stored");
    QTest::addColumn<int>("toneColumn"); // -1: a silent source

    // 1000 Hz at 5, 10 and 2 Hz per column, from offset 0.
    QTest::newRow("first-launch") << false << Store() << 200;
    QTest::newRow("span-4") << true << with(defaults, {{"bandWidth", "4"}}) << 100;
    QTest::newRow("span-2") << true << with(defaults, {{"bandWidth", "2"}}) << 500;
    // The spectrum view reads centerFreq at its own start-up; the offset that
    // the controller sets afterwards (the slider's 0) is the one in force.
    QTest::newRow("stored-start-bin") << true << with(defaults, {{"centerFreq", "400"}}) << 200;
    // The stored device index chooses the source: second.monitor is silent.
    const QString second = QString::number(sourceNames(testServer).indexOf("second.monitor"));
    QTest::newRow("second-device") << true << with(defaults, {{"audioChannel", second.toUtf8()}}) << -1;
}

void tst_application::screenShowsTone()
{
    QFETCH(bool, haveFile);
    QFETCH(Store, stored);
    QFETCH(int, toneColumn);
    if (stored.value("audioChannel") == "-1")
        QFAIL("the test server has no second.monitor");

    ProgramRun run(testServer);
    if (haveFile)
        QVERIFY(writeBytes(run.settingsPath(), iniText(stored)));
    QVERIFY(run.start());
    const QString window = run.mainWindow();
    QVERIFY2(!window.isEmpty(), qPrintable(run.diagnostics()));
    // Nothing else on the shared display may cover it.
    runTool("xdotool", {"windowraise", window}, clientEnvironment(testServer));
    const Geometry geometry = windowGeometry(window);
    QVERIFY(geometry.valid);

    const QString file = QCoreApplication::applicationDirPath() + "/tst_application-" +
                         QTest::currentDataTag() + ".png";
    // The waterfall's newest three rows are read below.
    QImage shot;
    const std::optional<Plots> plots = plotsWithLine(file, geometry.rect, shot, 3);
    QVERIFY2(plots, "xwd | convert gave no image");
    QVERIFY2(plots->found, qPrintable("no 1000-pixel black plot area in the window, see " + file));
    QVERIFY2(plots->lineArrived(), qPrintable("no spectrum line reached the waterfall, see " + file + "\n" +
                                               run.diagnostics()));

    if (toneColumn < 0) {
        // Silence: the trace lies along the bottom row and every new
        // waterfall pixel has the lowest colour.
        int bottomGreen = 0;
        for (int row = 0; row < 220; ++row)
            for (int column = 0; column < 1000; ++column)
                if (isColour(plots->spectrum(column, row), 0, 255, 0)) {
                    QVERIFY2(row == 219, qPrintable(QString("trace above the bottom row at column %1, row %2, see %3")
                                                        .arg(column).arg(row).arg(file)));
                    ++bottomGreen;
                }
        QVERIFY2(bottomGreen >= 990, qPrintable(QString("%1 trace pixels in the bottom row").arg(bottomGreen)));
        for (int column = 0; column < 1000; ++column)
            QVERIFY2(isColour(plots->waterfall(column, 399), 0, 0, 2),
                     qPrintable(QString("waterfall column %1 is #%2, see %3")
                                    .arg(column).arg(plots->waterfall(column, 399) & 0xffffff, 6, 16, QChar('0'))
                                    .arg(file)));
        return;
    }

    // The trace's highest pixel: the tone's bin, at the 0 dB line (relative
    // levels put the strongest bin at 100, row 219 - 200).
    int topRow = -1, topColumn = -1;
    for (int row = 0; row < 220 && topRow < 0; ++row)
        for (int column = 0; column < 1000; ++column)
            if (isColour(plots->spectrum(column, row), 0, 255, 0)) {
                topRow = row;
                topColumn = column;
                break;
            }
    QVERIFY2(topRow >= 0, qPrintable("no green trace in the spectrum plot, see " + file));
    QVERIFY2(qAbs(topColumn - toneColumn) <= 2,
             qPrintable(QString("trace peaks at column %1, expected %2, see %3").arg(topColumn).arg(toneColumn).arg(file)));
    QCOMPARE(topRow, 19);

    // The waterfall's newest rows: the tone's column is the most magenta.
    int bestColumn = -1, bestRow = -1, best = -1;
    for (int row = 397; row < 400; ++row)
        for (int column = 0; column < 1000; ++column) {
            const QRgb pixel = plots->waterfall(column, row);
            const int magenta = qGreen(pixel) == 0 ? qMin(qRed(pixel), qBlue(pixel)) : 0;
            if (magenta > best) {
                best = magenta;
                bestColumn = column;
                bestRow = row;
            }
        }
    QVERIFY2(qAbs(bestColumn - toneColumn) <= 2,
             qPrintable(QString("waterfall brightest at column %1, expected %2, see %3")
                            .arg(bestColumn).arg(toneColumn).arg(file)));
    QVERIFY2(isColour(plots->waterfall(bestColumn, bestRow), 255, 0, 255),
             qPrintable(QString("the tone's waterfall pixel is #%1, not magenta")
                            .arg(plots->waterfall(bestColumn, bestRow) & 0xffffff, 6, 16, QChar('0'))));
}

// The window on screen is as wide as the plots and their margins; made as
// large as the screen (as a window manager maximises it, whatever size the
// window asks for), it shows the controls and the plots as before, in the
// same place.
void tst_application::windowHoldsItsContent()
{
    ProgramRun run(testServer);
    QVERIFY(run.start());
    const QString window = run.mainWindow();
    QVERIFY2(!window.isEmpty(), qPrintable(run.diagnostics()));
    runTool("xdotool", {"windowraise", window}, clientEnvironment(testServer));
    const QRect opened = windowGeometry(window).rect;
    // Active for both pictures: the controls may draw differently in an
    // inactive window.
    QCOMPARE(run.sendToWindow({"focus"}).exitCode, 0);
    const QString file = QCoreApplication::applicationDirPath() + "/tst_application-window.png";
    QImage shot = screenshot(file);
    const Plots plots(shot, opened);
    QVERIFY2(plots.found, qPrintable("no 1000-pixel black plot area in the window, see " + file));
    QCOMPARE(opened.right() - (plots.origin.x() + 999), plots.origin.x() - opened.left());
    // The controls: everything above the plots, once two pictures in a row
    // agree (the activation drawn).
    const QRect controlsArea(opened.topLeft(), QSize(opened.width(), plots.origin.y() - opened.top()));
    QImage controls;
    QVERIFY2(waitUntil([&] {
                 const QImage previous = std::exchange(controls, (shot = screenshot(file)).copy(controlsArea));
                 return previous == controls;
             }),
             qPrintable("the controls keep changing, see " + file));

    const QStringList screen = QString::fromLatin1(
        runTool("xdotool", {"getdisplaygeometry"}, clientEnvironment(testServer)).out).split(' ');
    QCOMPARE(screen.size(), 2);
    const QSize screenSize(screen[0].toInt(), screen[1].trimmed().toInt());
    QVERIFY2(screenSize.width() > opened.width() && screenSize.height() > opened.height(),
             "the test display is no larger than the window");
    QCOMPARE(runTool("xdotool", {"windowsize", window, QString::number(screenSize.width()),
                                 QString::number(screenSize.height())},
                     clientEnvironment(testServer)).exitCode, 0);
    QVERIFY2(waitUntil([&] { return windowGeometry(window).rect.size() == screenSize; }),
             "the window did not take the screen's size");
    QCOMPARE(run.sendToWindow({"focus"}).exitCode, 0);
    const QString larger = QCoreApplication::applicationDirPath() + "/tst_application-window-larger.png";
    // Until the larger window is drawn and active.
    waitUntil([&] { return (shot = screenshot(larger)).copy(controlsArea) == controls; });
    const Plots moved(shot, QRect(opened.topLeft(), screenSize));
    QVERIFY2(moved.found, qPrintable("no plot area in the larger window, see " + larger));
    QCOMPARE(moved.origin, plots.origin);
    QVERIFY2(shot.copy(controlsArea) == controls,
             qPrintable("the controls changed with the window's size, see " + file + " and " + larger));

    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
}

void tst_application::numbersOut_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<bool>("toFile"); // else to the clipboard
    QTest::newRow("Ctrl+C") << QStringList{"ctrl+c"} << false;
    QTest::newRow("Edit menu, Copy") << QStringList{"alt+e", "c"} << false;
    QTest::newRow("Ctrl+E") << QStringList{"ctrl+e"} << true;
    QTest::newRow("File menu, Export Data") << QStringList{"alt+f", "e"} << true;
}

// The numbers of the live 1 kHz tone out of the program, from the keyboard
// and from the menus: the clipboard holds them as "text/csv" beside the PDF,
// and Export Data writes them to the file the dialog proposes. At the first
// launch's 5 Hz per column (N = 8820) they are 4410 rows whose strongest
// level, 0 dB relative, is at 1000 Hz.
void tst_application::numbersOut()
{
    QFETCH(QStringList, keys);
    QFETCH(bool, toFile);
    ProgramRun run(testServer);
    // The save dialog opens in the program's working folder.
    QTemporaryDir folder;
    run.app.process.setWorkingDirectory(folder.path());
    QVERIFY(run.start());
    const QString window = run.mainWindow();
    QVERIFY2(!window.isEmpty(), qPrintable(run.diagnostics()));
    runTool("xdotool", {"windowraise", window}, clientEnvironment(testServer));
    const QString file = QCoreApplication::applicationDirPath() + "/tst_application-numbers-" +
                         QTest::currentDataTag() + ".png";
    QImage shot;
    const std::optional<Plots> plots = plotsWithLine(file, windowGeometry(window).rect, shot);
    QVERIFY2(plots && plots->lineArrived(),
             qPrintable("no spectrum line reached the waterfall, see " + file + "\n" + run.diagnostics()));

    // Shortcuts and menus act in the active window only; a menu once open
    // takes the keys, so a key after the first waits for its menu.
    QCOMPARE(run.sendToWindow({"focus"}).exitCode, 0);
    for (qsizetype k = 0; k < keys.size(); ++k) {
        const int before = visibleWindows(run);
        const ToolResult pressed = run.sendToWindow({"--topmost", "key", keys[k]});
        QVERIFY2(pressed.exitCode == 0, pressed.err.constData());
        if (k + 1 < keys.size())
            QVERIFY2(waitUntil([&] { return visibleWindows(run) > before; }), "no menu opened");
    }
    QByteArray csv;
    if (toFile) {
        QVERIFY2(!run.waitForWindow("^Export Data$", 30000).isEmpty(),
                 qPrintable("no Export Data dialog\n" + run.diagnostics()));
        QCOMPARE(run.sendToWindow({"focus"}, "Export Data").exitCode, 0);
        QCOMPARE(run.sendToWindow({"key", "Return"}, "Export Data").exitCode, 0);
        const QString written = folder.filePath("untitled.csv");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(written).size() > 0, 30000);
        csv = fileBytes(written);
    } else {
        const auto clipboard = [&](const char *type) {
            return runTool("xclip", {"-selection", "clipboard", "-t", type, "-o"}, clientEnvironment(testServer));
        };
        QVERIFY2(waitUntil([&] { return clipboard("TARGETS").out.contains("text/csv"); }),
                 "no text/csv on the clipboard");
        QVERIFY(clipboard("TARGETS").out.contains("application/pdf"));
        const ToolResult copied = clipboard("text/csv");
        QVERIFY2(copied.exitCode == 0, copied.err.constData());
        csv = copied.out;
    }
    const CsvTable table = readCsv(csv);
    QVERIFY2(table.error.isEmpty(), qPrintable(table.error));
    QCOMPARE(table.header, QStringList({"frequency_hz", "level_db"}));
    QCOMPARE(int(table.rows.size()), 8820 / 2);
    const int peak = table.largestRow(1);
    QCOMPARE(table.rows[peak][0], 1000.0);
    QCOMPARE(table.rows[peak][1], 0.0);

    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
}

void tst_application::closeSavesControlsAndExits_data()
{
    QTest::addColumn<bool>("haveFile");
    QTest::addColumn<Store>("expected");
    QTest::addColumn<QStringList>("keys"); // none: the window's close request

    QTest::newRow("first launch") << false << defaults << QStringList();
    for (const NamedStore &stored : distinctStores)
        QTest::addRow("stored values: %s", stored.name) << true << stored.store << QStringList();
    // File > Quit ends the program as the window's close does.
    QTest::newRow("stored values, Ctrl+Q") << true << distinctStores[0].store << QStringList{"ctrl+q"};
    QTest::newRow("stored values, File menu, Quit") << true << distinctStores[1].store << QStringList{"alt+f", "q"};
}

void tst_application::closeSavesControlsAndExits()
{
    QFETCH(bool, haveFile);
    QFETCH(Store, expected);
    QFETCH(QStringList, keys);

    ProgramRun run(testServer);
    if (haveFile)
        QVERIFY(writeBytes(run.settingsPath(), iniText(expected)));
    QVERIFY(run.start());
    QVERIFY2(!run.mainWindow().isEmpty(), qPrintable(run.diagnostics()));

    QVERIFY(writeDecoy(run.settingsPath()));

    QString closing;
    if (keys.isEmpty()) {
        closing = run.closeAndWait();
    } else {
        // Shortcuts act in the active window only.
        QCOMPARE(run.sendToWindow({"focus"}).exitCode, 0);
        for (const QString &key : keys) {
            const ToolResult pressed = run.sendToWindow({"key", key});
            QVERIFY2(pressed.exitCode == 0, pressed.err.constData());
        }
        closing = run.normalExit("after " + keys.join(", "));
    }
    QVERIFY2(closing.isEmpty(), qPrintable(closing));

    const QString wrong = differences(fileStore(run.settingsPath()), expected);
    QVERIFY2(wrong.isEmpty(), qPrintable("after close: " + wrong + "\nfile:\n" + fileBytes(run.settingsPath())));
}

void tst_application::endsKeepSettings_data()
{
    QTest::addColumn<int>("endSignal"); // 0: the X server killed
    QTest::addColumn<int>("status");
    QTest::addColumn<Store>("stored");

    QTest::newRow("SIGTERM") << int(SIGTERM) << 0 << distinctStores[0].store;
    QTest::newRow("SIGINT") << int(SIGINT) << 0 << distinctStores[1].store;
    QTest::newRow("SIGHUP") << int(SIGHUP) << 0 << distinctStores[2].store;
    // Qt's own status for a broken X connection.
    QTest::newRow("X connection lost") << 0 << 1 << distinctStores[1].store;
}

// Ends that are no close request save as the close does, then end normally
// (no crash, no sanitizer report) with their status: a session that ends, a
// kill or Ctrl+C, and the X server gone under the program (on a display of
// the test's own).
void tst_application::endsKeepSettings()
{
    QFETCH(int, endSignal);
    QFETCH(int, status);
    QFETCH(Store, stored);

    PrivateDisplay display;
    ProgramRun run(testServer);
    if (endSignal == 0) {
        run.display = display.start();
        QVERIFY2(!run.display.isEmpty(), "Xvfb -displayfd did not start");
    }
    QVERIFY(writeBytes(run.settingsPath(), iniText(stored)));
    QVERIFY(run.start());
    QVERIFY2(!run.mainWindow().isEmpty(), qPrintable(run.diagnostics()));

    QVERIFY(writeDecoy(run.settingsPath()));

    if (endSignal == 0)
        display.kill();
    else
        QCOMPARE(::kill(pid_t(run.app.process.processId()), endSignal), 0);
    const QString ending = run.normalExit(QString("after ") + QTest::currentDataTag(), 30000, status);
    QVERIFY2(ending.isEmpty(), qPrintable(ending));

    const QString wrong = differences(fileStore(run.settingsPath()), stored);
    QVERIFY2(wrong.isEmpty(), qPrintable("after the end: " + wrong + "\nfile:\n" + fileBytes(run.settingsPath())));
    const QStringList left = QDir(QFileInfo(run.settingsPath()).absolutePath()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(left, QStringList{"Tonvista.conf"});
}

void tst_application::staleLockBrokenAtOnce_data()
{
    // The lock file's lines, as QLockFile writes them: pid, program, host.
    // "PID" stands for a process that is gone, "HOST" for this host.
    QTest::addColumn<QByteArray>("contents");
    // Its age while the program runs, in seconds; -1: left as made, to age.
    QTest::addColumn<int>("age");
    QTest::addColumn<QString>("why"); // in the log line that says it was broken

    const QByteArray elsewhere = "4242\ntonvista\nnfs-neighbour.example.org\n";
    QTest::newRow("empty lock file") << QByteArray() << 0 << "it cannot be read";
    QTest::newRow("garbage") << QByteArray("\x01\xfe not a pid\n\n") << 0 << "it cannot be read";
    QTest::newRow("lock of a process that is gone") << QByteArray("PID\ntonvista\nHOST\n") << 0
                                                    << "process PID on HOST is gone";
    // Younger than QLockFile's own 30 s all along.
    QTest::newRow("another host's, 10 s old") << elsewhere << 10
                                              << "process 4242 on nfs-neighbour.example.org, made 1";
    QTest::newRow("another host's, just made") << elsewhere << -1 << "process 4242 on nfs-neighbour.example.org";
}

// A lock file that a crash left beside the settings file, here or on another
// host sharing the home folder, is broken without QLockFile's 30 s wait, and
// the log says which and why: the window comes, after a start-up that read
// the settings and wrote them back.
void tst_application::staleLockBrokenAtOnce()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, age);
    QFETCH(QString, why);
    ProgramRun run(testServer);
    const Store stored = distinctStores[2].store;
    QVERIFY(writeBytes(run.settingsPath(), iniText(stored)));
    if (contents.contains("PID")) {
        QProcess gone;
        gone.start("true");
        QVERIFY(gone.waitForStarted(10000));
        const QByteArray pid = QByteArray::number(gone.processId());
        QVERIFY(gone.waitForFinished(10000));
        contents.replace("PID", pid);
        why.replace("PID", pid);
    }
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    contents.replace("HOST", host);
    why.replace("HOST", host);
    QVERIFY(writeBytes(run.settingsLockPath(), contents));
    QVERIFY(run.start());

    const QByteArray lock = QFile::encodeName(run.settingsLockPath());
    QString window;
    waitUntil([&] {
        // Kept at its age, if it is still there; never made anew.
        if (age >= 0)
            makeOld(lock, age);
        window = run.windows("^Tonvista$").value(0);
        return !window.isEmpty() || !run.running();
    });
    QVERIFY2(!window.isEmpty(), qPrintable("no window while the lock file stays\n" + run.diagnostics()));
    QVERIFY2(!QFileInfo::exists(run.settingsLockPath()), "the lock file is still there");
    // The line was written before the window came, but may still be in the
    // pipe: the window is seen through the display, the line only once this
    // process reads it.
    QStringList said;
    waitUntil([&] {
        said = run.diagnostics().split('\n').filter("Broke the stale settings lock");
        return !said.isEmpty() || !run.running();
    });
    QVERIFY2(said.size() == 1, qPrintable("not one line on the lock broken\n" + run.diagnostics()));
    QVERIFY2(said[0].contains(run.settingsLockPath()) && said[0].contains(why),
             qPrintable("the log does not say which lock and why (" + why + "): " + said[0]));
    const QString wrong = differences(fileStore(run.settingsPath()), stored);
    QVERIFY2(wrong.isEmpty(), qPrintable("after start-up: " + wrong + "\nfile:\n" + fileBytes(run.settingsPath())));
    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
}

void tst_application::liveLockHonoured_data()
{
    QTest::addColumn<bool>("thisHost"); // this test's own process; else a process elsewhere, 10 s old
    QTest::newRow("this host, a live process") << true;
    QTest::newRow("another host, still held") << false;
}

// A lock whose owner holds it, as QLockFile's owner does with an flock (over
// NFS as well), is another writer at work: the program says that it waits
// and leaves the lock alone, and goes on once the owner lets go.
void tst_application::liveLockHonoured()
{
    QFETCH(bool, thisHost);
    ProgramRun run(testServer);
    const Store stored = distinctStores[1].store;
    QVERIFY(writeBytes(run.settingsPath(), iniText(stored)));
    const QByteArray contents = thisHost ? QByteArray::number(QCoreApplication::applicationPid()) + "\ntst_application\n"
                                               + QSysInfo::machineHostName().toUtf8() + "\n"
                                         : QByteArray("4242\ntonvista\nnfs-neighbour.example.org\n");
    QVERIFY(writeBytes(run.settingsLockPath(), contents));
    const QByteArray lock = QFile::encodeName(run.settingsLockPath());
    const int held = ::open(lock.constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(held >= 0);
    auto release = qScopeGuard([&] {
        ::unlink(lock.constData());
        ::close(held);
    });
    QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
    if (!thisHost)
        QVERIFY(makeOld(lock, 10));
    QVERIFY(run.start());

    QVERIFY2(waitUntil([&] { return run.diagnostics().contains("Waiting for the settings lock") || !run.running(); }),
             qPrintable("the program does not say it waits for the lock\n" + run.diagnostics()));
    QVERIFY2(run.windows("^Tonvista$").isEmpty(), "the window came while another writer held the lock");
    QCOMPARE(fileBytes(run.settingsLockPath()), contents);
    QVERIFY2(!run.diagnostics().contains("Broke the stale settings lock"), qPrintable(run.diagnostics()));

    release.dismiss();
    ::unlink(lock.constData());
    ::close(held);
    QVERIFY2(!run.mainWindow().isEmpty(), qPrintable("no window once the lock was let go\n" + run.diagnostics()));
    const QString wrong = differences(fileStore(run.settingsPath()), stored);
    QVERIFY2(wrong.isEmpty(), qPrintable("after start-up: " + wrong + "\nfile:\n" + fileBytes(run.settingsPath())));
    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
}

void tst_application::noSourcesAlertQuitsWithoutSaving_data()
{
    QTest::addColumn<bool>("haveFile");
    QTest::addColumn<bool>("late"); // stopped (SIGSTOP) until the main window shows
    QTest::addColumn<int>("endSignal"); // 0: the alert dismissed with Return

    QTest::newRow("settings file kept byte for byte") << true << false << 0;
    QTest::newRow("no settings file: none created") << false << false << 0;
    // The answer after the window has opened: the alert over it.
    QTest::newRow("late answer: file kept") << true << true << 0;
    QTest::newRow("late answer: none created") << false << true << 0;
    // A session that ends while the alert waits ends it as its dismissal does.
    QTest::newRow("SIGTERM during the alert: file kept") << true << false << int(SIGTERM);
    QTest::newRow("SIGHUP during the alert: none created") << false << false << int(SIGHUP);
    QTest::newRow("late answer, SIGTERM during the alert: file kept") << true << true << int(SIGTERM);
}

void tst_application::noSourcesAlertQuitsWithoutSaving()
{
    QFETCH(bool, haveFile);
    QFETCH(bool, late);
    QFETCH(int, endSignal);

    // Only the protocol module: no input device at all.
    PrivateServer server;
    QVERIFY2(server.start(), qPrintable("private PulseAudio did not start:\n" + server.log()));
    QVERIFY2(sourceNames(server.address()).isEmpty(), "the private server has sources");
    const auto resume = qScopeGuard([&] { ::kill(pid_t(server.daemon.process.processId()), SIGCONT); });
    if (late)
        QCOMPARE(::kill(pid_t(server.daemon.process.processId()), SIGSTOP), 0);

    ProgramRun run(server.address());
    // Hand-written, with a comment and an extra key: any rewrite shows.
    const QByteArray stored = "; kept as written\n" + iniText(with(distinctStores[0].store, {{"extra", "1"}}));
    if (haveFile)
        QVERIFY(writeBytes(run.settingsPath(), stored));
    QVERIFY(run.start());
    if (late) {
        QVERIFY2(!run.mainWindow().isEmpty(), qPrintable("no main window while the server is stopped\n" + run.diagnostics()));
        QCOMPARE(::kill(pid_t(server.daemon.process.processId()), SIGCONT), 0);
    }

    const QString alert = run.waitForWindow(R"(^There are no audio input devices\.$)");
    QVERIFY2(!alert.isEmpty(), qPrintable("no alert window\n" + run.diagnostics()));

    // Why, in the log: the alert's own texts cannot be read from outside the
    // process (tst_pulseAudio reads them in process).
    const QString why = "The sound server answered but has no input sources.";
    QVERIFY2(waitUntil([&] { return run.app.output().contains("There are no audio input devices. " + why + "\n"); }),
             qPrintable("no reason in the log\n" + run.diagnostics()));

    // The alert waits for the user: shown and logged, it is still there.
    QVERIFY2(run.app.running() && !run.windows(R"(^There are no audio input devices\.$)").isEmpty(),
             "the program ended before the alert was dismissed");
    QVERIFY(!QFileInfo::exists(run.settingsPath()) || haveFile);

    if (endSignal == 0) {
        const ToolResult pressed = run.sendToWindow({"key", "Return"}, "There are no audio input devices.");
        QVERIFY2(pressed.exitCode == 0, pressed.err.constData());
    } else {
        QCOMPARE(::kill(pid_t(run.app.process.processId()), endSignal), 0);
    }
    const QString ending = run.normalExit(endSignal == 0 ? "when the alert was dismissed" : "on the signal");
    QVERIFY2(ending.isEmpty(), qPrintable(ending));

    if (haveFile)
        QCOMPARE(fileBytes(run.settingsPath()), stored);
    else
        QVERIFY2(!QFileInfo::exists(run.settingsPath()), fileBytes(run.settingsPath()).constData());
}

void tst_application::recordsChosenSource_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArray>("stored"); // the device keys; empty: a first launch
    QTest::addColumn<bool>("secondIsDefault");
    for (const TestServer &server : testServers()) {
        const QByteArray second =
            QByteArray::number(sourceNames(server.address.isEmpty() ? testServer : server.address)
                                   .indexOf("second.monitor"));
        QTest::addRow("%s, first launch: the default source", server.name) << server.address << QByteArray() << true;
        QTest::addRow("%s, stored name wins over the index", server.name)
            << server.address << QByteArray("audioChannel=0\naudioDeviceName=second.monitor") << false;
        QTest::addRow("%s, stored name gone: the index", server.name)
            << server.address << "audioChannel=" + second + "\naudioDeviceName=gone.monitor" << false;
    }
}

// The program records from the source chosen (a stored name that exists,
// else the stored index; on a first launch the server's default source), as
// the server lists its recordings, and saves that source's position and
// name. The source's volume, set unbalanced by the user, is what it was
// through start-up and close.
void tst_application::recordsChosenSource()
{
    QFETCH(QString, server);
    QFETCH(QByteArray, stored);
    QFETCH(bool, secondIsDefault);
    if (server.isEmpty())
        QSKIP("needs the PipeWire server of ./test.sh (TONVISTA_PIPEWIRE_SERVER)");
    const QProcessEnvironment environment = clientEnvironment(server);
    const auto volume = [&] {
        return runTool("pactl", {"get-source-volume", "second.monitor"}, environment).out.split('\n').value(0);
    };
    const auto restore = qScopeGuard([&] {
        runTool("pactl", {"set-source-volume", "second.monitor", "100%"}, environment);
        runTool("pactl", {"set-default-source", "tone.monitor"}, environment);
    });
    QCOMPARE(runTool("pactl", {"set-source-volume", "second.monitor", "60%", "40%"}, environment).exitCode, 0);
    if (secondIsDefault)
        QCOMPARE(runTool("pactl", {"set-default-source", "second.monitor"}, environment).exitCode, 0);
    const QByteArray userVolume = volume();
    QVERIFY2(userVolume.contains("60%") && userVolume.contains("40%"), userVolume.constData());
    const QStringList sources = sourceNames(server);
    const uint second = runTool("pactl", {"list", "short", "sources"}, environment)
                            .out.split('\n')
                            .value(int(sources.indexOf("second.monitor")))
                            .split('\t')
                            .value(0)
                            .toUInt();

    ProgramRun run(server);
    if (!stored.isEmpty())
        QVERIFY(writeBytes(run.settingsPath(), "[General]\nbandWidth=3\n" + stored + "\n"));
    QVERIFY(run.start());
    QVERIFY2(!run.mainWindow().isEmpty(), qPrintable(run.diagnostics()));
    QVERIFY2(run.inputConfigured(), qPrintable(run.diagnostics()));
    QCOMPARE(recordedSources(server, run.app.process.processId()), QList<uint>({second}));
    QCOMPARE(volume(), userVolume);
    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
    QCOMPARE(volume(), userVolume);
    const Store saved = fileStore(run.settingsPath());
    QCOMPARE(saved.value("audioChannel"), QByteArray::number(sources.indexOf("second.monitor")));
    QCOMPARE(saved.value(deviceNameKey), QByteArray("second.monitor"));
}

void tst_application::serverLateAtStart_data()
{
    QTest::addColumn<bool>("stopped"); // else not running at all until the window shows
    QTest::addColumn<QByteArray>("stored"); // the device keys; empty: a first launch
    QTest::addColumn<bool>("closedWaiting"); // the window closed before the server answers
    const QByteArray second = "audioChannel=0\naudioDeviceName=late.monitor";
    QTest::newRow("server stopped (SIGSTOP), stored source") << true << second << false;
    QTest::newRow("server stopped (SIGSTOP), first launch") << true << QByteArray() << false;
    QTest::newRow("no server, stored source") << false << second << false;
    QTest::newRow("no server, closed while waiting: the choice saved") << false << second << true;
}

// A server that does not answer at start (stopped, or not started yet) does
// not stop the program: the window opens, and once the server answers, the
// remembered source (on a first launch, the server's default) is recorded
// with no click and saved. The times from the launch to the window and from
// the server's resumption to the recording are logged for
// docs/performance.md.
void tst_application::serverLateAtStart()
{
    QFETCH(bool, stopped);
    QFETCH(QByteArray, stored);
    QFETCH(bool, closedWaiting);
    PrivateServer server({nullSinkModule("first"), nullSinkModule("late")}, {"late.monitor"});
    QVERIFY2(server.start(), qPrintable(server.log()));
    QCOMPARE(server.pactl({"set-default-source", "late.monitor"}).exitCode, 0);
    const QStringList sources = server.sources();
    QVERIFY(sources.indexOf("late.monitor") > 0);
    // The configuration log's line of the source, as the layer describes it.
    const QString sourceLine = "\nlate.monitor (source ";
    if (stopped)
        QCOMPARE(::kill(pid_t(server.daemon.process.processId()), SIGSTOP), 0);
    else
        server.stop(SIGTERM);
    const auto resume = qScopeGuard([&] {
        if (server.daemon.running())
            ::kill(pid_t(server.daemon.process.processId()), SIGCONT);
    });

    ProgramRun run(server.address());
    if (!stored.isEmpty())
        QVERIFY(writeBytes(run.settingsPath(), "[General]\nbandWidth=3\n" + stored + "\n"));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(run.start());
    const QString alert = R"(^There are no audio input devices\.$)";
    QVERIFY(waitUntil([&] { return !run.windows("^Tonvista$|" + alert).isEmpty() || !run.running(); }));
    const qint64 toWindow = clock.elapsed();
    QVERIFY2(run.windows(alert).isEmpty(), qPrintable("the no-input alert is shown\n" + run.diagnostics()));
    QVERIFY2(!run.windows("^Tonvista$").isEmpty(), qPrintable("no main window\n" + run.diagnostics()));
    QVERIFY2(!run.app.output().contains(sourceLine), "recording before the server answered");
    if (closedWaiting) {
        const QString closing = run.closeAndWait();
        QVERIFY2(closing.isEmpty(), qPrintable(closing));
        const QString wrong = differences(fileStore(run.settingsPath()),
                                          with(zeros, {{"bandWidth", "3"}, {deviceNameKey, "late.monitor"}}));
        QVERIFY2(wrong.isEmpty(), qPrintable("after the close: " + wrong + "\nfile:\n" + fileBytes(run.settingsPath())));
        return;
    }

    clock.restart();
    if (stopped)
        QCOMPARE(::kill(pid_t(server.daemon.process.processId()), SIGCONT), 0);
    else
        QVERIFY2(server.start(), qPrintable(server.log()));
    QVERIFY2(waitUntil([&] { return run.app.output().contains(sourceLine); }),
             qPrintable("the remembered source is not configured\n" + run.diagnostics()));
    const qint64 toRecording = clock.elapsed();
    const uint late = runTool("pactl", {"list", "short", "sources"}, clientEnvironment(server.address()))
                          .out.split('\n')
                          .value(int(server.sources().indexOf("late.monitor")))
                          .split('\t')
                          .value(0)
                          .toUInt();
    QVERIFY2(waitUntil([&] { return recordedSources(server.address(), run.app.process.processId()) == QList<uint>{late}; }),
             "the server lists no recording of late.monitor");
    qInfo("launch to window %lld ms; server %s to the source configured %lld ms", toWindow,
          stopped ? "resumed" : "started", toRecording);

    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
    const Store saved = fileStore(run.settingsPath());
    QCOMPARE(saved.value(deviceNameKey), QByteArray("late.monitor"));
    QCOMPARE(saved.value("audioChannel"), QByteArray::number(sources.indexOf("late.monitor")));
}

QTEST_GUILESS_MAIN(tst_application)
#include "tst_application.moc"
