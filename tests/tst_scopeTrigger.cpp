#include "ProgramRun.h"
#include "SavedSettings.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

// The triggered scope in the program itself: a steady tone from a sound
// server of its own, on a display of its own, draws the same trace frame
// after frame. The search and the view's use of it are in tst_oscopeView.
class tst_scopeTrigger : public QObject {
    Q_OBJECT
private slots:
    void steadyToneStandsStill_data();
    void steadyToneStandsStill();
};

namespace {

// The trace's height in each column of the display's screenshot: the
// centroid of its green, or NaN where a column has none.
std::vector<double> traceHeights(const QImage &shot)
{
    std::vector<double> heights(shot.width(), std::nan(""));
    for (int x = 0; x < shot.width(); ++x) {
        double weight = 0, sum = 0;
        for (int y = 0; y < shot.height(); ++y) {
            const QRgb pixel = shot.pixel(x, y);
            if (qGreen(pixel) > 40 && qRed(pixel) < 30 && qBlue(pixel) < 30) {
                weight += qGreen(pixel);
                sum += qGreen(pixel) * double(y);
            }
        }
        if (weight > 0)
            heights[x] = sum / weight;
    }
    return heights;
}

struct Crossing {
    double column; // interpolated between the two columns either side
    bool upward;
};

// Where the trace crosses the middle of its span, between its lowest and
// highest point.
std::vector<Crossing> crossings(const std::vector<double> &heights)
{
    double low = INFINITY, high = -INFINITY;
    for (double h : heights)
        if (!std::isnan(h)) {
            low = std::min(low, h);
            high = std::max(high, h);
        }
    const double middle = (low + high) / 2;
    std::vector<Crossing> found;
    for (std::size_t x = 1; x < heights.size(); ++x) {
        const double a = heights[x - 1] - middle, b = heights[x] - middle;
        if (std::isnan(a) || std::isnan(b) || (a < 0) == (b < 0))
            continue;
        // Screen rows grow downwards: a trace going up goes to smaller rows.
        found.push_back({double(x - 1) + a / (a - b), a > 0});
    }
    return found;
}

// Where a crossing of `later` lies more than a column from every crossing
// of `earlier` in the same direction; empty when none does. The ends are
// left out: a crossing may come in or go out there.
QString movedCrossing(const std::vector<Crossing> &earlier, const std::vector<Crossing> &later, double first,
                      double last)
{
    constexpr double oneColumn = 1.25; // and the interpolation's error
    for (const Crossing &c : later) {
        if (c.column < first + 2 || c.column > last - 2)
            continue;
        double nearest = INFINITY;
        for (const Crossing &e : earlier)
            if (e.upward == c.upward)
                nearest = std::min(nearest, std::abs(e.column - c.column));
        if (nearest > oneColumn)
            return QString("the crossing at screen column %1 moved by %2 columns").arg(c.column).arg(nearest);
    }
    return {};
}

} // namespace

void tst_scopeTrigger::steadyToneStandsStill_data()
{
    QTest::addColumn<int>("hz");
    // None a multiple of 5: a block (200 ms) holds no whole number of
    // periods, so an untriggered trace starts at another phase each frame.
    QTest::newRow("101 Hz") << 101;
    QTest::newRow("443 Hz") << 443;
    QTest::newRow("1003 Hz") << 1003;
    QTest::newRow("4993 Hz") << 4993;
}

void tst_scopeTrigger::steadyToneStandsStill()
{
    QFETCH(int, hz);
    const QString missing = programTools.find({"pulseaudio", "pactl", "parec", "Xvfb", "xwd", "convert"});
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    PrivateServer server({nullSinkModule("tone"), QString("module-sine sink=tone frequency=%1").arg(hz)},
                         {"tone.monitor"});
    QVERIFY2(server.start(), qPrintable("private PulseAudio did not start:\n" + server.log()));
    PrivateDisplay display;
    ProgramRun run(server.address());
    run.display = display.start();
    QVERIFY(!run.display.isEmpty());
    // Trigger Rising at level 0, the first channel at 18 ms.
    const QByteArray stored = iniText(with(defaults, {{"triggerMode", "1"}, {"triggerLevel", "0"}}));
    QDir().mkpath(QFileInfo(run.settingsPath()).path());
    QVERIFY(writeBytes(run.settingsPath(), stored));
    QVERIFY(run.start());
    QVERIFY2(!run.mainWindow().isEmpty(), qPrintable(run.diagnostics()));
    QCOMPARE(run.sendToWindow({"focus"}).exitCode, 0);
    QCOMPARE(run.sendToWindow({"key", "ctrl+Tab"}).exitCode, 0);

    const QString file = QCoreApplication::applicationDirPath() + "/tst_scopeTrigger-" + QString::number(hz) + ".png";
    const auto shoot = [&] {
        const ToolResult shot = runTool("sh", {"-c", R"(xwd -silent -root -display "$1" | convert xwd:- "$2")", "sh",
                                               run.display, file},
                                        QProcessEnvironment::systemEnvironment());
        return shot.exitCode == 0 ? QImage(file).convertToFormat(QImage::Format_RGB32) : QImage();
    };
    // Frames as they change: each new one against the one before.
    QImage previous;
    int changes = 0;
    QString moved;
    const bool seen = waitUntil(
        [&] {
            const QImage shot = shoot();
            if (shot.isNull() || shot == previous)
                return false;
            const std::vector<double> heights = traceHeights(shot);
            const auto columnOf = [&](auto it) { return double(it - heights.begin()); };
            const auto shown = [](double h) { return !std::isnan(h); };
            const double first = columnOf(std::find_if(heights.begin(), heights.end(), shown));
            const double last = columnOf(std::find_if(heights.rbegin(), heights.rend(), shown).base() - 1);
            if (std::count_if(heights.begin(), heights.end(), shown) < 700)
                return false;
            if (!previous.isNull()) {
                moved = movedCrossing(crossings(traceHeights(previous)), crossings(heights), first, last);
                if (!moved.isEmpty()) {
                    moved = QString("frame change %1: ").arg(changes + 1) + moved;
                    previous.save(file + "-before.png");
                    return true;
                }
                ++changes;
            }
            previous = shot;
            return changes >= 5;
        },
        120000);
    QVERIFY2(seen, qPrintable(QString("only %1 frame changes with a trace, see %2\n").arg(changes).arg(file) +
                              run.diagnostics()));
    QVERIFY2(moved.isEmpty(), qPrintable(moved + ", see " + file));

    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
    // And the close saved the trigger as it was read.
    const Store saved = fileStore(run.settingsPath());
    QCOMPARE(saved.value("triggerMode"), QByteArray("1"));
    QCOMPARE(saved.value("triggerLevel"), QByteArray("0"));
}

QTEST_MAIN(tst_scopeTrigger)
#include "tst_scopeTrigger.moc"
