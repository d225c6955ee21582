#include "BufferList.h"
#include "Harness.h"
#include "ProgramRun.h"
#include "Skips.h"
#include "WatchedDevice.h"
#include "oscopeView.h"
#include "specView.h"
#include "waterFallView.h"
#include "TestAccess.h"

#include <QtTest>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/types.h>

// Faults from outside and input nobody should send: the sound server killed
// and its source taken away under the running program, sources of unusual
// shapes and rates, samples that are not numbers or far beyond full scale,
// a settings file that is broken in every way, and the program killed just
// after a setting was made. The real program runs on the test display; the
// in-process cases use the form and controller.
//
// Every PulseAudio server here is the test's own, in a runtime folder of its
// own: the shared server of ./test.sh is only a sign that services exist.
class tst_faults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void serverLostAndBack();
    void chosenSourceBackWhileStopped();
    void pauseAfterClickInPlotHoldsTrace();
    void shiftClickPlacesSecondMarker();
    void settingSurvivesEnd_data();
    void settingSurvivesEnd();
    void twoInstancesKeepEachOthersChanges_data();
    void twoInstancesKeepEachOthersChanges();
    void hostileSettingsFile_data();
    void hostileSettingsFile();
    void sourceShapes_data();
    void sourceShapes();
    void hostileLevelsInSpectrumViews_data();
    void hostileLevelsInSpectrumViews();
    void hostileSamplesInScope_data();
    void hostileSamplesInScope();
};

namespace {

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// What is wrong with a settings file that should hold the nine keys, each a
// plain number equal to its expected value, and the device's name, and
// nothing else; empty when nothing is.
QString uncleanSettings(const QString &path, const Store &expected)
{
    const QByteArray bytes = fileBytes(path);
    QStringList wrong;
    Store found;
    QString section;
    int strayLines = 0;
    for (const QByteArray &raw : bytes.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith('[')) {
            section = QString::fromUtf8(line);
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        const QString key = QString::fromUtf8(line.left(equals).trimmed());
        if (section != "[General]" || equals < 0 || !(savedKeys.contains(key) || key == deviceNameKey)
            || found.contains(key)) {
            ++strayLines;
            continue;
        }
        found[key] = line.mid(equals + 1).trimmed();
    }
    if (strayLines > 0)
        wrong << QString("%1 lines besides the ten keys").arg(strayLines);
    // The name is compared even where none is expected: then there must be none.
    const QString differing = differences(found, with(expected, {{deviceNameKey, expected.value(deviceNameKey)}}));
    if (!differing.isEmpty())
        wrong << differing;
    if (!wrong.isEmpty())
        wrong << QString("file of %1 bytes").arg(bytes.size());
    return wrong.join(", ");
}

// A server with sources of every shape the capture must take: a mono, a
// six-channel and a 48 kHz sink, each playing 1 kHz, and a sine source that
// delivers in bursts of about 2 s. Started once, for the in-process cases
// and the settings runs.
std::unique_ptr<PrivateServer> sourcesServer;

PrivateServer *shapedSources()
{
    if (!sourcesServer) {
        auto server = std::make_unique<PrivateServer>(
            QStringList{"module-null-sink sink_name=mono format=float32le rate=44100 channels=1",
                        "module-null-sink sink_name=six format=float32le rate=44100 channels=6",
                        "module-null-sink sink_name=rate48k format=float32le rate=48000 channels=2",
                        "module-sine sink=mono frequency=1000",
                        "module-sine sink=six frequency=1000",
                        "module-sine sink=rate48k frequency=1000",
                        "module-sine-source source_name=bursts rate=44100 frequency=1000"},
            QStringList{"mono.monitor", "six.monitor", "rate48k.monitor"});
        if (!server->start())
            return nullptr;
        sourcesServer = std::move(server);
    }
    return sourcesServer.get();
}

// ---- The real program on the test display.

QSize windowSize(const QString &window)
{
    const QString text = QString::fromLatin1(runTool("xwininfo", {"-id", window}, clientEnvironment({})).out);
    const auto field = [&text](const char *name) {
        const QRegularExpressionMatch m = QRegularExpression(QString(name) + R"(:\s*(\d+))").match(text);
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    };
    return {field("Width"), field("Height")};
}

// Where the controls lie in a window of that size: the form laid out here,
// offscreen, exactly as the program lays it out on the display (same form,
// fonts, style and logical DPI). Points and rectangles in window
// coordinates.
struct FormLayout {
    QRect devicePopUp;
    QPoint runSwitch; // on its check mark, as the two below
    QPoint gridSwitch;
    QPoint markerOut;
    QPoint paused;
    QRect waterFall;
    QRect spectrum; // the plot area, 1000 x 220
};

FormLayout formLayout(QSize size)
{
    Harness h;
    h.window.resize(size);
    h.window.show();
    QCoreApplication::processEvents();
    FormLayout layout;
    const auto checkMark = [&h](QWidget *box) { return box->mapTo(&h.window, QPoint(8, box->height() / 2)); };
    layout.devicePopUp = QRect(h.ui.audioDevicePopUp->mapTo(&h.window, QPoint(0, 0)), h.ui.audioDevicePopUp->size());
    layout.runSwitch = checkMark(h.ui.runSwitch);
    layout.gridSwitch = checkMark(h.ui.gridSwitch);
    layout.markerOut = checkMark(h.ui.markerOut);
    layout.paused = h.ui.paused->mapTo(&h.window, h.ui.paused->rect().center());
    layout.waterFall = QRect(h.ui.waterFall->mapTo(&h.window, QPoint(0, 0)),
                             QSize(waterFallView::imageWidth, waterFallView::imageHeight));
    const QRect view(h.ui.sView->mapTo(&h.window, QPoint(0, 0)), h.ui.sView->size());
    layout.spectrum = QRect(view.left(), view.bottom() + 1 - specView::plotHeight, specView::plotWidth,
                            specView::plotHeight);
    return layout;
}

// The window on screen, through screenshots of the shared display: raised
// first, and taken again should another program's window have come on top
// meanwhile. With no window manager the window sits at the root's origin.
class Screen {
public:
    Screen(ProgramRun &run, QString directory) : run(run), directory(std::move(directory)) {}

    QImage shot(const QRect &area)
    {
        const QString file = directory + "/screen.ppm";
        for (int tries = 0; tries < 5; ++tries) {
            if (xinput({"raise"}) != 0)
                continue;
            const QImage taken = screenshot(file);
            if (!taken.isNull() && xinput({"ontop"}) == 0)
                return taken.copy(area);
        }
        return {};
    }

    int click(const QPoint &at, Qt::KeyboardModifiers modifiers = {})
    {
        QStringList arguments{"click", QString::number(at.x()), QString::number(at.y())};
        if (modifiers.testFlag(Qt::ShiftModifier))
            arguments.prepend("--shift");
        return xinput(arguments);
    }

    // Clicks and waits for the area to look different; that is, for the
    // program to take the click and repaint. The bound only keeps a program
    // that never answers from hanging the test.
    bool clickChanges(const QPoint &at, const QRect &area, int timeout = 10000)
    {
        const QImage before = shot(area);
        if (before.isNull() || click(at) != 0)
            return false;
        return changesWithin(before, area, timeout);
    }

    bool changesWithin(const QImage &before, const QRect &area, int timeout)
    {
        QElapsedTimer timer;
        timer.start();
        do {
            const QImage now = shot(area);
            if (!now.isNull() && now != before)
                return true;
        } while (timer.elapsed() < timeout);
        return false;
    }

private:
    int xinput(QStringList arguments)
    {
        arguments = QStringList{programTools.xinput, "--display", programTools.display, "--pid", run.pid()} + arguments;
        return runTool(programTools.python, arguments, clientEnvironment({})).exitCode;
    }

    ProgramRun &run;
    QString directory;
};

// The real program started against a server with its window on the display:
// where its controls lie, and screenshots of it.
struct ProgramOnScreen {
    explicit ProgramOnScreen(const QString &server) : run(server), screen(run, shots.path()) {}

    // What went wrong, or nothing once the window shows.
    QString start()
    {
        if (!run.start())
            return "the program did not start";
        const QString window = run.mainWindow();
        if (window.isEmpty())
            return "no window\n" + run.diagnostics();
        layout = formLayout(windowSize(window));
        return {};
    }

    ProgramRun run;
    FormLayout layout;
    QTemporaryDir shots;
    Screen screen;
};

// Pixels of the trace's green in a picture.
int greenPixels(const QImage &picture)
{
    int green = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            green += picture.pixel(x, y) == qRgb(0, 255, 0);
    return green;
}

// ---- The live device layer in-process.

// The watched layer that also notes the capture's own counters just after
// each buffer (the callback's thread is the only one that may read them) and
// how far the sound handed over ran ahead of the clock (a burst).
class BurstWatch : public WatchedDevice {
public:
    std::atomic<unsigned> largestCount{0};
    std::atomic<unsigned> largestScopeCount{0};
    // Seconds of sound handed over beyond the seconds passed since the first
    // buffer, at most. A steady source stays within a fragment; a burst's
    // backlog, handed on at a fragment every quarter of a fragment's time,
    // runs ahead by most of the burst. A slow machine only lowers it.
    std::atomic<double> longestLead{0};

private:
    std::int32_t handOn(const AudioBufferList *list, void *clientData) override
    {
        const std::int32_t result = WatchedDevice::handOn(list, clientData);
        largestCount = std::max(largestCount.load(), TestAccess::count(*controller()));
        largestScopeCount = std::max(largestScopeCount.load(), TestAccess::scopeCount(*controller()));
        const auto now = std::chrono::steady_clock::now();
        if (frames == 0)
            firstBuffer = now;
        frames += 441;
        const double lead = double(frames) / 44100 - std::chrono::duration<double>(now - firstBuffer).count();
        longestLead = std::max(longestLead.load(), lead);
        return result;
    }

    // I/O thread only.
    std::chrono::steady_clock::time_point firstBuffer;
    long long frames = 0;
};

// ---- Synthetic buffers from a thread of their own, standing in for the
// device layer's I/O thread.

class Feeder {
public:
    using Sample = std::function<float(long long frame, unsigned channel)>;

    Feeder(fft &controller, unsigned channels, Sample sample)
        : thread([this, &controller, channels, sample] {
              std::vector<float> samples(441 * std::size_t(channels));
              const AudioBufferList list = bufferList(samples.data(), samples.size(), channels);
              for (long long frame = 0; !stopping; frame += 441) {
                  for (unsigned f = 0; f < 441; ++f)
                      for (unsigned c = 0; c < channels; ++c)
                          samples[f * channels + c] = sample(frame + f, c);
                  controller.ioCycleForDevice(&list);
                  ++buffers;
                  std::this_thread::sleep_for(std::chrono::microseconds(500));
              }
          })
    {
    }
    ~Feeder() { stop(); }

    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }

    std::atomic<long long> buffers{0};

private:
    std::atomic<bool> stopping{false};
    std::thread thread;
};

QString describe(float v)
{
    return std::isnan(v) ? "nan" : QString::number(double(v));
}

} // namespace

void tst_faults::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("TONVISTA_TEST_DISPLAY") || qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        return; // the cases that need them skip
    const QString missing = programTools.find({"xdotool", "xwininfo", "xwd", "convert", "pactl", "parec", "pulseaudio"});
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
}

void tst_faults::cleanupTestCase()
{
    sourcesServer.reset();
}

// A click in the plot (which takes the keyboard focus) and then on Pause
// (which takes it away): the paused plot keeps the live trace, seconds
// later as at once.
void tst_faults::pauseAfterClickInPlotHoldsTrace()
{
    SKIP_WITHOUT_DISPLAY();
    ProgramOnScreen shown(qEnvironmentVariable("PULSE_SERVER"));
    const QString started = shown.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    ProgramRun &run = shown.run;
    Screen &screen = shown.screen;
    const QRect plot = shown.layout.spectrum;
    // A trace spans columns 1 to 998 at least once.
    const auto traced = [&] { return greenPixels(screen.shot(plot)) >= 998; };
    QTRY_VERIFY2_WITH_TIMEOUT(traced(), qPrintable("no trace in the plot\n" + run.diagnostics()), 10000);

    QCOMPARE(screen.click(plot.center()), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(traced(), "the plot is blank after a click in it", 10000);
    // Seen ticked on screen: the program has taken the pause.
    const QRect pauseBox(shown.layout.paused - QPoint(30, 8), QSize(60, 16));
    QVERIFY2(screen.clickChanges(shown.layout.paused, pauseBox), "Pause does not answer");
    const QImage paused = screen.shot(plot);
    QVERIFY2(greenPixels(paused) >= 998, "the plot is blank once paused");
    QTest::qWait(2000);
    QCOMPARE(screen.shot(plot), paused);
    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
}

// Shift+click in the plot with the marker shown: marker B's cyan line down
// the clicked column, its read-out line in cyan and the difference in yellow
// below marker A's; Shift+click on it removes it, and the one placed is
// saved a moment later, the one placed last on close.
void tst_faults::shiftClickPlacesSecondMarker()
{
    SKIP_WITHOUT_DISPLAY();
    ProgramOnScreen shown(qEnvironmentVariable("PULSE_SERVER"));
    ProgramRun &run = shown.run;
    QVERIFY(writeBytes(run.settingsPath(), "[General]\nbandWidth=4\nmarkerOut=1\n"));
    const QString started = shown.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    Screen &screen = shown.screen;
    const QRect plot = shown.layout.spectrum;
    const auto count = [](const QImage &picture, const QRect &area, auto colourTest) {
        int hits = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                hits += colourTest(picture.pixel(x, y));
        return hits;
    };
    const auto isCyan = [](QRgb p) { return qRed(p) < 30 && qGreen(p) > 30 && std::abs(qGreen(p) - qBlue(p)) <= 2; };
    const auto isYellow = [](QRgb p) { return qRed(p) > 60 && qRed(p) == qGreen(p) && qBlue(p) == 0; };
    // Marker A stands at column 250, its read-out from (250, 100) up; the
    // lines below it 14 pixels apart. Rows of the plot, from its top.
    const QRect bLine(QPoint(600, 0), QPoint(601, 219));
    const QRect bText(QPoint(252, 220 - 86 - 12), QPoint(360, 220 - 86));
    const QRect difference(QPoint(252, 220 - 72 - 12), QPoint(370, 220 - 72));
    const auto markerB = [&] {
        const QImage now = screen.shot(plot);
        return !now.isNull() && greenPixels(now) > 0 && count(now, bLine, isCyan) > 150 &&
            count(now, bText, isCyan) > 20 && count(now, difference, isYellow) > 20;
    };
    // A trace on screen (the test tone's peak at least) proves a live plot.
    const auto noCyan = [&] {
        const QImage now = screen.shot(plot);
        return !now.isNull() && greenPixels(now) > 0 && count(now, now.rect(), isCyan) == 0;
    };
    QVERIFY2(waitUntil(noCyan, 10000), qPrintable("no trace, or cyan before marker B\n" + run.diagnostics()));

    const QPoint column600 = plot.topLeft() + QPoint(600, 110);
    QCOMPARE(screen.click(column600, Qt::ShiftModifier), 0);
    QVERIFY2(waitUntil(markerB, 10000), "no marker B after a Shift+click");
    // Saved a moment later, as every setting is, not only at the close.
    QVERIFY2(waitUntil([&] { return fileStore(run.settingsPath()).value("markerB") == "600"; }, 10000),
             qPrintable("marker B's column not saved while the program runs:\n" + fileBytes(run.settingsPath())));
    QVERIFY(run.running());
    QCOMPARE(screen.click(column600 + QPoint(1, 0), Qt::ShiftModifier), 0);
    QVERIFY2(waitUntil(noCyan, 10000), "marker B stays after a Shift+click on it");
    QCOMPARE(screen.click(column600, Qt::ShiftModifier), 0);
    QVERIFY2(waitUntil(markerB, 10000), "no marker B after a second Shift+click");

    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
    QCOMPARE(fileStore(run.settingsPath()).value("markerB"), QByteArray("600"));
}

void tst_faults::settingSurvivesEnd_data()
{
    QTest::addColumn<bool>("killed");       // else closed at once
    QTest::addColumn<QByteArray>("gridSwitch"); // as saved in the end
    QTest::addColumn<QByteArray>("markerOut");
    // Saves are written a moment after they are made, off the GUI thread:
    // a crash once that moment has passed finds the setting on disk.
    QTest::newRow("killed once the grid box is saved") << true << QByteArray("1") << QByteArray("0");
    // The marker box's save is written at once; the grid box's, just after
    // it, waits for the next write: only the close can have written it.
    QTest::newRow("closed at once after the marker and grid boxes") << false << QByteArray("0") << QByteArray("1");
}

// A setting made on screen is in the file when the program ends soon after,
// by SIGKILL or by its own close.
void tst_faults::settingSurvivesEnd()
{
    SKIP_WITHOUT_DISPLAY();
    QFETCH(bool, killed);
    QFETCH(QByteArray, gridSwitch);
    QFETCH(QByteArray, markerOut);
    ProgramOnScreen shown(qEnvironmentVariable("PULSE_SERVER"));
    const QString started = shown.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    ProgramRun &run = shown.run;
    const FormLayout &layout = shown.layout;
    Screen &screen = shown.screen;

    // Seen taken on screen: the program answers clicks.
    const QRect gridBox(layout.gridSwitch - QPoint(8, 8), QSize(16, 16));
    QVERIFY2(screen.clickChanges(layout.gridSwitch, gridBox), "the grid box does not answer");
    if (killed) {
        QTRY_VERIFY_WITH_TIMEOUT(fileBytes(run.settingsPath()).contains("gridSwitch=1"), 10000);
        run.app.stop(SIGKILL);
        QCOMPARE(run.app.process.exitStatus(), QProcess::CrashExit);
    } else {
        // Past the writer's interval: the next save is written at once.
        QTest::qWait(2 * SettingsWriter::interval.count());
        QCOMPARE(screen.click(layout.markerOut), 0);
        QCOMPARE(screen.click(layout.gridSwitch), 0);
        const QString closing = run.closeAndWait();
        QVERIFY2(closing.isEmpty(), qPrintable(closing));
    }
    const Store expected =
        with(defaults, {{"gridSwitch", gridSwitch}, {"markerOut", markerOut}, {deviceNameKey, "tone.monitor"}});
    const QString unclean = uncleanSettings(run.settingsPath(), expected);
    QVERIFY2(unclean.isEmpty(), qPrintable(unclean + "\n" + fileBytes(run.settingsPath())));
}

void tst_faults::twoInstancesKeepEachOthersChanges_data()
{
    QTest::addColumn<bool>("secondClosesFirst");
    QTest::addColumn<int>("secondGridClicks"); // after its marker box
    QTest::addColumn<QByteArray>("gridSwitch"); // as saved in the end

    QTest::newRow("closed in the order they started") << false << 0 << QByteArray("1");
    QTest::newRow("closed in the other order") << true << 0 << QByteArray("1");
    // The second window's grid box ticked and unticked, back to the value it
    // read: its user chose that last, and that is what the file keeps.
    QTest::newRow("grid box set by both, the second last") << false << 2 << QByteArray("0");
    QTest::newRow("grid box set by both, the second last, closed first") << true << 2 << QByteArray("0");
}

// Two windows on the same settings file, each changing a setting of its own:
// each save writes the changes of its window into the file as it finds it,
// so neither the saves a moment later nor the closes, in either order, lose
// the other's change. A setting both change keeps the last change made.
void tst_faults::twoInstancesKeepEachOthersChanges()
{
    SKIP_WITHOUT_DISPLAY();
    QFETCH(bool, secondClosesFirst);
    QFETCH(int, secondGridClicks);
    QFETCH(QByteArray, gridSwitch);
    const QString server = qEnvironmentVariable("PULSE_SERVER");
    ProgramOnScreen first(server), second(server);
    const QString path = first.run.settingsPath();
    second.run.addedEnvironment.insert("XDG_CONFIG_HOME", QDir::cleanPath(path + "/../.."));
    const auto saved = [&path](const char *key) { return fileStore(path).value(key); };
    QString started = first.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QCOMPARE(saved("gridSwitch"), QByteArray("0"));
    started = second.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));

    // Each seen taken on screen, and in the file a moment later.
    const auto box = [](const QPoint &checkMark) { return QRect(checkMark - QPoint(8, 8), QSize(16, 16)); };
    QVERIFY2(first.screen.clickChanges(first.layout.gridSwitch, box(first.layout.gridSwitch)),
             "the first window's grid box does not answer");
    QVERIFY2(waitUntil([&] { return saved("gridSwitch") == "1"; }), "the grid box is not saved");
    QVERIFY2(second.screen.clickChanges(second.layout.markerOut, box(second.layout.markerOut)),
             "the second window's marker box does not answer");
    QVERIFY2(waitUntil([&] { return saved("markerOut") == "1"; }), "the marker box is not saved");
    for (int click = 0; click < secondGridClicks; ++click)
        QVERIFY2(second.screen.clickChanges(second.layout.gridSwitch, box(second.layout.gridSwitch)),
                 "the second window's grid box does not answer");
    QVERIFY2(waitUntil([&] { return saved("gridSwitch") == gridSwitch; }),
             qPrintable("the second window's save did not leave gridSwitch=" + gridSwitch + "\n" + fileBytes(path)));

    for (ProgramRun *run : secondClosesFirst ? std::array{&second.run, &first.run} : std::array{&first.run, &second.run}) {
        const QString closing = run->closeAndWait();
        QVERIFY2(closing.isEmpty(), qPrintable(closing));
    }
    const Store expected =
        with(defaults, {{"gridSwitch", gridSwitch}, {"markerOut", "1"}, {deviceNameKey, "tone.monitor"}});
    const QString unclean = uncleanSettings(path, expected);
    QVERIFY2(unclean.isEmpty(), qPrintable(unclean + "\n" + fileBytes(path)));
}

// The program keeps running and answering while its server is killed, while
// its source is unloaded, and while the server restarts. Each time the
// input stops, the run switch unticks by itself, and a click on it with
// nothing to record from leaves it unticked; once the server or the source
// is back, the input comes back by itself, with no click. The close still
// saves and ends the process with 0.
void tst_faults::serverLostAndBack()
{
    SKIP_WITHOUT_DISPLAY();
    PrivateServer server({"module-null-sink sink_name=faults format=float32le rate=44100 channels=2",
                          "module-sine sink=faults frequency=1000"});
    QVERIFY2(server.start(), qPrintable(server.log()));

    ProgramOnScreen shown(server.address());
    const QString started = shown.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    ProgramRun &run = shown.run;
    const FormLayout &layout = shown.layout;
    Screen &screen = shown.screen;
    // The areas that show each answer: the waterfall, and a box round each
    // control clicked.
    const QRect fall = layout.waterFall;
    const QRect runBox(layout.runSwitch - QPoint(12, 12), QSize(24, 24));
    const QRect pauseBox(layout.paused - QPoint(30, 8), QSize(60, 16));

    // The layout found here is the one on screen: the waterfall's top rows
    // are black until 400 lines have come.
    const QImage first = screen.shot(fall);
    QVERIFY2(!first.isNull(), "no screenshot of the window");
    for (int x = 0; x < fall.width(); ++x)
        QVERIFY2(first.pixel(x, 0) == qRgb(0, 0, 0), qPrintable(QString("waterfall top row not black at %1").arg(x)));

    const auto scrolls = [&](int timeout) { return screen.changesWithin(screen.shot(fall), fall, timeout); };
    const auto stillAnswers = [&](const char *when) {
        QVERIFY2(run.running(), qPrintable(QString("the program ended %1\n%2").arg(when, run.diagnostics())));
        QVERIFY2(screen.clickChanges(layout.paused, pauseBox),
                 qPrintable(QString("Pause: no answer %1").arg(when)));
        QVERIFY2(screen.clickChanges(layout.paused, pauseBox),
                 qPrintable(QString("Pause: no answer to the second click %1").arg(when)));
    };
    const QImage ticked = screen.shot(runBox);
    // The input stops: Run unticks by itself, the waterfall then stands
    // still for half a second and more (five lines' worth), the window
    // answers, and Run clicked stays unticked.
    QImage unticked;
    const auto inputStops = [&](const char *when) {
        QVERIFY2(screen.changesWithin(ticked, runBox, 10000), qPrintable(QString("Run still ticked %1").arg(when)));
        unticked = screen.shot(runBox);
        QVERIFY2(!scrolls(1500), qPrintable(QString("the waterfall scrolls %1").arg(when)));
        stillAnswers(when);
        QCOMPARE(screen.click(layout.runSwitch), 0);
        stillAnswers(when);
        QVERIFY2(screen.shot(runBox) == unticked, qPrintable(QString("Run ticked with nothing to record %1").arg(when)));
    };
    // The input comes back by itself: Run ticks and the waterfall scrolls.
    const auto inputResumes = [&](const char *when) {
        QVERIFY2(screen.changesWithin(unticked, runBox, 30000), qPrintable(QString("Run not ticked %1").arg(when)));
        QVERIFY2(screen.shot(runBox) == ticked, qPrintable(QString("Run not ticked %1").arg(when)));
        QVERIFY2(scrolls(10000), qPrintable(QString("the waterfall does not scroll %1\n%2").arg(when, run.diagnostics())));
    };

    // A freshly loaded null sink may take up to 2 s for its first data.
    QVERIFY2(scrolls(10000), qPrintable("the waterfall does not scroll at start\n" + run.diagnostics()));

    server.stop(SIGKILL);
    inputStops("with the server dead");
    QVERIFY2(server.start(), qPrintable(server.log()));
    inputResumes("with the server back");

    const QString sink = server.moduleId("module-null-sink");
    QVERIFY(!sink.isEmpty());
    QCOMPARE(server.pactl({"unload-module", sink}).exitCode, 0);
    inputStops("with the source gone");

    server.stop(SIGTERM);
    QVERIFY2(server.start(), qPrintable(server.log()));
    inputResumes("after the server restarted");
    stillAnswers("after the server restarted");

    // A file emptied meanwhile gets the controls' values back.
    QVERIFY(writeBytes(run.settingsPath(), "[General]\n"));
    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
    const QString unclean = uncleanSettings(run.settingsPath(), with(defaults, {{deviceNameKey, "faults.monitor"}}));
    QVERIFY2(unclean.isEmpty(), qPrintable(unclean + "\n" + fileBytes(run.settingsPath()).left(2000)));
}

// The real program with Run off while its chosen source goes and comes back
// (a USB microphone unplugged and plugged in again, on a server of the
// test's own): nothing records meanwhile, the pop-up changes and then looks
// as it did before, the next Run records that source and the close saves it.
void tst_faults::chosenSourceBackWhileStopped()
{
    SKIP_WITHOUT_DISPLAY();
    // Described apart: a stand-in must look different in the pop-up.
    PrivateServer server({"module-null-sink sink_name=other format=float32le rate=44100 channels=2 "
                          "sink_properties=device.description=Other"});
    QVERIFY2(server.start(), qPrintable(server.log()));
    const QStringList chosenSink{"load-module", "module-null-sink", "sink_name=chosen", "format=float32le",
                                 "rate=44100", "channels=2", "sink_properties=device.description=Chosen"};
    const auto load = [&] { return QString::fromUtf8(server.pactl(chosenSink).out).trimmed(); };
    QString module = load();
    QVERIFY(!module.isEmpty());
    // Its index on the server, new each time it is loaded.
    const auto chosenIndex = [&server] {
        for (const QString &line : QString::fromUtf8(server.pactl({"list", "short", "sources"}).out).split('\n'))
            if (line.section('\t', 1, 1) == "chosen.monitor")
                return line.section('\t', 0, 0).toUInt();
        return uint(-1);
    };

    ProgramOnScreen shown(server.address());
    ProgramRun &run = shown.run;
    QVERIFY(writeBytes(run.settingsPath(), "[General]\nbandWidth=3\naudioDeviceName=chosen.monitor\n"));
    const QString started = shown.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const FormLayout &layout = shown.layout;
    Screen &screen = shown.screen;
    const auto recorded = [&] { return recordedSources(server.address(), run.app.process.processId()); };
    QVERIFY(waitUntil([&] { return recorded() == QList<uint>({chosenIndex()}); }));
    const QRect runBox(layout.runSwitch - QPoint(12, 12), QSize(24, 24));
    QVERIFY(screen.clickChanges(layout.runSwitch, runBox));
    QVERIFY(waitUntil([&] { return recorded().isEmpty(); }));
    const QImage chosen = screen.shot(layout.devicePopUp);
    QVERIFY2(!chosen.isNull(), "no screenshot of the window");

    QCOMPARE(server.pactl({"unload-module", module}).exitCode, 0);
    QVERIFY2(screen.changesWithin(chosen, layout.devicePopUp, 10000), "the pop-up does not show the source gone");
    QCOMPARE(recorded(), QList<uint>());
    module = load();
    QVERIFY(!module.isEmpty());
    QVERIFY2(waitUntil([&] { return screen.shot(layout.devicePopUp) == chosen; }),
             "the pop-up does not show the source back");
    QCOMPARE(recorded(), QList<uint>());

    QVERIFY(screen.clickChanges(layout.runSwitch, runBox));
    QVERIFY(waitUntil([&] { return recorded() == QList<uint>({chosenIndex()}); }));
    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
    const Store saved = fileStore(run.settingsPath());
    QCOMPARE(saved.value(deviceNameKey), QByteArray("chosen.monitor"));
    QCOMPARE(saved.value("audioChannel"), QByteArray("1"));
}

void tst_faults::hostileSettingsFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Store>("expected"); // the nine keys saved on close

    // The server of shaped sources lists four; a device index beyond them is
    // the last, below them the first. Its default source, which a first
    // launch records from, is the one that is not a monitor: "bursts".
    QTest::newRow("every key out of range")
        << QByteArray("[General]\nbandWidth=99\ncenterFreq=1e9\naudioChannel=-5\nupdateSpeed=7\n"
                      "gridSwitch=-1\nmarkerOut=2\nfftChann=42\nplotType=-9\nwindowF=1000\n")
        << Store{{"bandWidth", "6"}, {"centerFreq", "22050"}, {"audioChannel", "0"}, {"updateSpeed", "1"},
                 {"gridSwitch", "1"}, {"markerOut", "1"}, {"fftChann", "1"}, {"plotType", "0"}, {"windowF", "3"},
                 {deviceNameKey, "mono.monitor"}};
    QTest::newRow("wrong types")
        << QByteArray("[General]\nbandWidth=abc\ncenterFreq=@Point(1 2)\naudioChannel=xyz\n"
                      "updateSpeed=true\ngridSwitch=@Rect(0 0 1 1)\nmarkerOut=\"x\"\nfftChann=1.5\n"
                      "plotType=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x1)\nwindowF=1, 2, 3\n")
        << with(zeros, {{"bandWidth", "1"}, {deviceNameKey, "mono.monitor"}});

    // A start bin beyond int at either end or no number at all, the other
    // keys as a first launch saves them (the device stored by its index, the
    // first): the spectrum view reads it at its own wake-up, the control
    // holds it to 0 .. 22050.
    const struct {
        const char *text;
        const char *saved;
    } startBins[] = {{"1e30", "22050"}, {"3e9", "22050"}, {"-3e9", "0"},
                     {"inf", "22050"},  {"-inf", "0"},    {"nan", "0"}};
    for (const auto &bin : startBins) {
        Store expected = with(defaults, {{"centerFreq", bin.saved}, {deviceNameKey, "mono.monitor"}});
        QTest::addRow("centerFreq %s", bin.text)
            << "[General]\nbandWidth=3\ncenterFreq=" + QByteArray(bin.text)
                   + "\naudioChannel=0\nupdateSpeed=0\ngridSwitch=0\nmarkerOut=0\nfftChann=0\nplotType=0\nwindowF=1\n"
            << expected;
    }

    QByteArray noise;
    quint32 state = 20240611;
    for (int i = 0; i < 65536; ++i) {
        state = state * 1664525u + 1013904223u;
        noise += char(state >> 24);
    }
    // Nothing readable in it: a first launch.
    QTest::newRow("garbage bytes") << noise << with(defaults, {{"audioChannel", "3"}, {deviceNameKey, "bursts"}});

    // Several megabytes: one readable key among thousands of others, and a
    // value of a megabyte; the keys missing read as 0.
    QByteArray huge = "[General]\nbandWidth=2\ncenterFreq=" + QByteArray(1 << 20, '7') + "\n";
    for (int i = 0; huge.size() < 6 * 1024 * 1024; ++i)
        huge += "padding" + QByteArray::number(i) + '=' + QByteArray(200, 'x') + '\n';
    QTest::newRow("huge file")
        << huge
        << with(zeros, {{"bandWidth", "2"}, {deviceNameKey, "mono.monitor"}});
}

// The real program on a hostile settings file: it starts, shows its window,
// and the save on close leaves the nine keys, clean and in range, and
// nothing else.
void tst_faults::hostileSettingsFile()
{
    SKIP_WITHOUT_DISPLAY();
    QFETCH(QByteArray, bytes);
    QFETCH(Store, expected);
    PrivateServer *server = shapedSources();
    QVERIFY(server);

    ProgramRun run(server->address());
    QVERIFY(writeBytes(run.settingsPath(), bytes));
    QVERIFY(run.start());
    QVERIFY2(!run.mainWindow().isEmpty(), qPrintable("no window\n" + run.diagnostics()));
    QVERIFY2(run.inputConfigured(), qPrintable("no input configured\n" + run.diagnostics()));
    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
    const QString unclean = uncleanSettings(run.settingsPath(), expected);
    QVERIFY2(unclean.isEmpty(), qPrintable(unclean + "\n" + fileBytes(run.settingsPath()).left(1000)));
}

void tst_faults::sourceShapes_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("bursts");

    QTest::newRow("mono") << "mono.monitor" << 1 << false;
    QTest::newRow("six channels") << "six.monitor" << 6 << false;
    // The server resamples 48000 Hz to the 44100 Hz asked for: the tone
    // stays at 1000 Hz (read at 48000 Hz it would show at 919 Hz).
    QTest::newRow("48000 Hz source") << "rate48k.monitor" << 2 << false;
    QTest::newRow("bursts of 2 s") << "bursts" << 1 << true;
}

// Sources of other shapes, live: buffers of 441 frames of the source's
// channels, the capture inside its buffers however the data come, and the
// 1 kHz tone at its bin (span 3: 5 Hz bins, bin 200).
void tst_faults::sourceShapes()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, source);
    QFETCH(int, channels);
    QFETCH(bool, bursts);
    PrivateServer *server = shapedSources();
    QVERIFY(server);
    const int position = int(server->sources().indexOf(source));
    QVERIFY2(position >= 0, qPrintable(server->sources().join(' ')));

    TemporarySettings settings;
    storeSettings(3, position);
    const EnvironmentOverride environment("PULSE_SERVER", server->address().toLocal8Bit());
    BurstWatch device;
    {
        Harness h(&device);
        h.start();
        QCOMPARE(h.ui.audioDevicePopUp->currentIndex(), position);
        QVERIFY(h.controller->isRunning);
        const auto viewPeak = [&h] {
            std::lock_guard guard(TestAccess::lock(*h.ui.sView));
            return TestAccess::held(*h.ui.sView).maxLocation;
        };
        // A burst source gives nothing for its first 2 s, then 2 s at once.
        QTRY_VERIFY_WITH_TIMEOUT(device.calls >= 200, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(viewPeak(), 200, 10000);
        device.stop(0);
        const std::uint64_t calls = device.calls;
        // Once the server has ended the stream, nothing of it can be on its way.
        QTRY_COMPARE_WITH_TIMEOUT(recordedSources(server->address(), QCoreApplication::applicationPid()), QList<uint>(),
                                  10000);
        QCOMPARE(device.calls.load(), calls);
        QCOMPARE(device.callsAfterStop.load(), 0u);
        QVERIFY2(TestAccess::count(*h.controller) <= unsigned(fft::capacity),
                 qPrintable(QString::number(TestAccess::count(*h.controller))));
        QVERIFY2(TestAccess::scopeCount(*h.controller) <= unsigned(fft::capacity),
                 qPrintable(QString::number(TestAccess::scopeCount(*h.controller))));
    }
    QCOMPARE(device.oddBuffers.load(), 0u);
    QCOMPARE(device.channels.load(), std::uint32_t(channels));
    QVERIFY2(device.largestCount <= unsigned(fft::capacity), qPrintable(QString::number(device.largestCount)));
    QVERIFY2(device.largestScopeCount <= unsigned(fft::capacity),
             qPrintable(QString::number(device.largestScopeCount)));
    if (bursts)
        QVERIFY2(device.longestLead >= 0.5,
                 qPrintable(QString("the source did not burst: %1 s ahead at most").arg(device.longestLead)));
}

void tst_faults::hostileLevelsInSpectrumViews_data()
{
    QTest::addColumn<float>("level");
    QTest::addColumn<bool>("tone");     // level times a 1 kHz sine, else a constant
    QTest::addColumn<int>("nanEvery");  // a NaN every so many frames; 0: none
    QTest::addColumn<int>("plotType");  // 0 relative, 1 absolute levels
    QTest::addColumn<QStringList>("kinds"); // of the levels that must be among those shown

    QTest::newRow("NaN, relative") << notANumber << false << 0 << 0 << QStringList{"nan"};
    QTest::newRow("NaN, absolute") << notANumber << false << 0 << 1 << QStringList{"nan"};
    QTest::newRow("+inf, relative") << infinity << false << 0 << 0 << QStringList{"nan"};
    QTest::newRow("-inf, absolute") << -infinity << false << 0 << 1 << QStringList{"nan"};
    QTest::newRow("1e30 tone, relative") << 1e30f << true << 0 << 0 << QStringList{"nan"};
    QTest::newRow("1e30 tone, absolute") << 1e30f << true << 0 << 1 << QStringList{"+inf"};
    QTest::newRow("1e30 constant, absolute") << 1e30f << false << 0 << 1 << QStringList{"+inf"};
    // Squares of the bins near the tone overflow, the others do not.
    QTest::newRow("1e19 tone, absolute") << 1e19f << true << 0 << 1 << QStringList{"+inf", "finite"};
    // Not hostile, but bins of exactly 0: the logarithm gives -inf.
    QTest::newRow("digital silence, absolute") << 0.0f << false << 0 << 1 << QStringList{"-inf"};
    QTest::newRow("quiet tone with a NaN now and then") << 0.1f << true << 1000 << 1 << QStringList{"nan"};
}

// Hostile samples through the capture and the pass into the shown views:
// nothing crashes, and the views draw the levels they get as the program
// has it: the trace puts a level that is not a finite number at 0 (the
// bottom row), the waterfall draws NaN and -inf like silence and +inf like
// 100. Checked against the same views fed the line with those substitutions
// made, pixel for pixel.
void tst_faults::hostileLevelsInSpectrumViews()
{
    QFETCH(float, level);
    QFETCH(bool, tone);
    QFETCH(int, nanEvery);
    QFETCH(int, plotType);
    QFETCH(QStringList, kinds);

    TemporarySettings settings;
    Harness h;
    h.start();
    h.ui.updateSpeed->setChecked(true); // every block analysed
    h.ui.plotType->setCurrentIndex(plotType);
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window));

    {
        Feeder feeder(*h.controller, 2, [=](long long frame, unsigned) {
            if (nanEvery > 0 && frame % nanEvery == 0)
                return notANumber;
            return tone ? level * float(std::sin(2 * M_PI * 1000.0 * double(frame) / 44100.0)) : level;
        });
        // Several lines through the views while the feeding goes on.
        QTRY_VERIFY_WITH_TIMEOUT(feeder.buffers > 400, 30000);
        feeder.stop();
    }
    // The pass hands its line to both views before it ends.
    QVERIFY(h.waitForPass());
    h.ui.waterFall->repaint();
    h.ui.sView->repaint();

    waterFallView &fall = *h.ui.waterFall;
    specView &trace = *h.ui.sView;
    std::vector<float> fallLine(waterFallView::lineCapacity), traceLine(specView::lineCapacity);
    int traceLength = 0, tracePeak = 0;
    {
        std::lock_guard guard(TestAccess::lock(fall));
        QCOMPARE(TestAccess::isOk(fall), 0); // the line held is the one drawn
        std::copy_n(TestAccess::held(fall).Xm.get(), fallLine.size(), fallLine.begin());
        TestAccess::held(fall).levels.toLevels(fallLine.data(), 0, int(fallLine.size()));
    }
    {
        std::lock_guard guard(TestAccess::lock(trace));
        QCOMPARE(TestAccess::isOk(trace), 0u);
        std::copy_n(TestAccess::held(trace).Xm.get(), traceLine.size(), traceLine.begin());
        TestAccess::held(trace).levels.toLevels(traceLine.data(), 0, int(traceLine.size()));
        traceLength = TestAccess::held(trace).sampleSize;
        tracePeak = TestAccess::held(trace).maxLocation;
    }
    const int fallOffset = std::clamp(fall.spectrumOffSet, 0, waterFallView::lineCapacity - waterFallView::imageWidth);
    const int traceOffset = trace.specOffSet;

    // The levels shown are of the kinds the case is about.
    QMap<QString, int> shownKinds;
    for (int c = 0; c < waterFallView::imageWidth; ++c) {
        const float v = fallLine[std::size_t(fallOffset + c)];
        ++shownKinds[std::isnan(v) ? "nan" : v == infinity ? "+inf" : v == -infinity ? "-inf" : "finite"];
    }
    QStringList found;
    for (auto it = shownKinds.cbegin(); it != shownKinds.cend(); ++it)
        found << QString("%1 %2").arg(it.value()).arg(it.key());
    for (const QString &kind : kinds)
        QVERIFY2(shownKinds.contains(kind), qPrintable("no " + kind + " level shown: " + found.join(", ")));
    const int nonFinite = waterFallView::imageWidth - shownKinds.value("finite");

    // The waterfall's newest row: the colours for the non-finite levels, and
    // pixel for pixel what the line with the substitutions gives.
    const uchar *row = fall.fall.constScanLine(waterFallView::imageHeight - 1);
    for (int c = 0; c < waterFallView::imageWidth; ++c) {
        const float v = fallLine[std::size_t(fallOffset + c)];
        if (std::isfinite(v) || (TestAccess::held(fall).markerOut && unsigned(c) == TestAccess::held(fall).markerFreq))
            continue;
        const QRgb expected = v == infinity ? qRgb(255, 0, 255) : qRgb(0, 0, 2);
        const QRgb actual = qRgb(row[3 * c], row[3 * c + 1], row[3 * c + 2]);
        QVERIFY2(actual == expected, qPrintable(QString("column %1, level %2: #%3")
                                                    .arg(c).arg(describe(v)).arg(actual & 0xffffff, 6, 16, QChar('0'))));
    }
    std::vector<float> substituted = fallLine;
    for (float &v : substituted)
        v = std::isnan(v) || v == -infinity ? 0.0f : v == infinity ? 100.0f : v;
    waterFallView fallReference;
    fallReference.resize(waterFallView::imageWidth, waterFallView::imageHeight);
    fallReference.setOffset(fall.spectrumOffSet);
    fallReference.wF(substituted.data(), TestAccess::held(fall).markerFreq, TestAccess::held(fall).markerOut);
    QImage scratch(fallReference.size(), QImage::Format_RGB888);
    fallReference.render(&scratch);
    QVERIFY(std::equal(row, row + 3 * waterFallView::imageWidth,
                       fallReference.fall.constScanLine(waterFallView::imageHeight - 1)));

    // The trace: as the line with every non-finite level set to 0.
    for (float &v : traceLine)
        v = std::isfinite(v) ? v : 0.0f;
    specView traceReference;
    traceReference.resize(trace.size());
    traceReference.setOffset(traceOffset);
    traceReference.pplot(unsigned(traceLength), traceLine.data(), tracePeak);
    QImage traceScratch(traceReference.size(), QImage::Format_RGB888);
    traceReference.render(&traceScratch);
    QCOMPARE(trace.spectrumImage, traceReference.spectrumImage);

    // With every shown level non-finite the trace is the bottom row alone
    // (its segments join the columns' centres: columns 1 to 998).
    if (nonFinite == waterFallView::imageWidth && traceOffset == fallOffset) {
        for (int y = 0; y < specView::plotHeight; ++y)
            for (int x = 0; x < specView::plotWidth; ++x)
                QVERIFY2((trace.spectrumImage.pixel(x, y) == qRgb(0, 255, 0))
                             == (y == specView::plotHeight - 1 && x >= 1 && x <= specView::plotWidth - 2),
                         qPrintable(QString("trace pixel (%1, %2)").arg(x).arg(y)));
    }
}

void tst_faults::hostileSamplesInScope_data()
{
    QTest::addColumn<QList<float>>("pattern"); // the first channel's samples, frame after frame; the second gets their negatives
    QTest::addColumn<QList<double>>("shown");  // where each sits, in units of the view's gain

    QTest::newRow("NaN") << QList<float>{notANumber} << QList<double>{0};
    QTest::newRow("+inf") << QList<float>{infinity} << QList<double>{1};
    QTest::newRow("-inf") << QList<float>{-infinity} << QList<double>{-1};
    QTest::newRow("1e30") << QList<float>{1e30f} << QList<double>{1};
    QTest::newRow("-1e30") << QList<float>{-1e30f} << QList<double>{-1};
    QTest::newRow("mixed with a sane sample")
        << QList<float>{notANumber, infinity, -1e30f, 0.25f} << QList<double>{0, 1, -1, 0.25};
}

// Hostile samples on the oscilloscope, shown: limited to -1 .. 1, NaN on
// the centre line, for both channels.
void tst_faults::hostileSamplesInScope()
{
    QFETCH(QList<float>, pattern);
    QFETCH(QList<double>, shown);

    TemporarySettings settings;
    Harness h;
    h.start();
    h.ui.tabV->setCurrentIndex(h.ui.tabV->indexOf(h.ui.oscilloscopeTab));
    QVERIFY(h.controller->oscilloscopeShown);
    h.ui.audioChannel->setCurrentIndex(2); // both channels
    h.ui.msDiv->setCurrentIndex(0);        // one frame a column
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window));

    oscopeView &scope = *h.ui.oScopeView;
    const qsizetype period = pattern.size();
    std::vector<QLineF> traces;
    {
        Feeder feeder(*h.controller, 2, [pattern, period](long long frame, unsigned channel) {
            const float v = pattern[qsizetype(frame % period)];
            return channel == 0 ? v : -v;
        });
        // Every block starts at a multiple of the pattern's period (8820
        // frames a block), so any block shows the same.
        QTRY_VERIFY_WITH_TIMEOUT(!scope.shownTraces().empty(), 10000);
        traces = scope.shownTraces();
    }

    QCOMPARE(int(traces.size()), 2 * (oscopeView::columns - 1));
    const auto at = [&](int column, double centre, double sign) {
        return centre + 100 * sign * shown[column % period];
    };
    for (int i = 1; i < oscopeView::columns; ++i) {
        const QLineF expectedFirst(i - 1, at(i - 1, 350, 1), i, at(i, 350, 1));
        const QLineF expectedSecond(i - 1, at(i - 1, 150, -1), i, at(i, 150, -1));
        QVERIFY2(traces[2 * std::size_t(i - 1)] == expectedFirst, qPrintable(QString("first channel, column %1").arg(i)));
        QVERIFY2(traces[2 * std::size_t(i - 1) + 1] == expectedSecond,
                 qPrintable(QString("second channel, column %1").arg(i)));
    }

    // Drawn: with a constant sample every green pixel lies on one of the two
    // lines, whatever the sample.
    if (period == 1) {
        QImage image(scope.size(), QImage::Format_RGB888);
        QPainter painter(&image);
        scope.paintExport(painter);
        painter.end();
        const double rows[] = {scope.height() - at(0, 350, 1), scope.height() - at(0, 150, -1)};
        int green = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGreen(image.pixel(x, y)) > 0) {
                    ++green;
                    QVERIFY2(std::abs(y + 0.5 - rows[0]) <= 1.5 || std::abs(y + 0.5 - rows[1]) <= 1.5,
                             qPrintable(QString("green at (%1, %2)").arg(x).arg(y)));
                }
        QVERIFY(green >= oscopeView::columns);
    }
}

QTEST_MAIN(tst_faults)
#include "tst_faults.moc"
