#include "Harness.h"
#include "ScopeTraces.h"

#include "oscopeView.h"
#include "TestAccess.h"

#include <QtTest>

#include <algorithm>
#include <climits>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

// The oscilloscope view: where a sample is drawn in each band, the time base,
// the channel choice, a redraw without a new block, the hand-over that must
// not wait for a draw, and the trigger. The controller feeding it is in
// tst_capture; the trigger in the program itself in tst_scopeTrigger.
class tst_oscopeView : public QObject {
    Q_OBJECT
private slots:
    void sampleHeight_data();
    void sampleHeight();
    void timeBase_data();
    void timeBase();
    void channelChoice_data();
    void channelChoice();
    void noTraceWithoutNewBlock();
    void countIgnored_data();
    void countIgnored();
    void handOverDuringDraw();
    void triggerFrame_data();
    void triggerFrame();
    void triggeredTraces_data();
    void triggeredTraces();

private:
    TemporarySettings settings;
};

namespace {

constexpr int viewWidth = 800;
constexpr int viewHeight = 500;
constexpr int columns = oscopeView::columns;
constexpr int frames = oscopeView::blockCapacity / 2;
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// A view as the form makes it, set up.
struct View {
    View()
    {
        view.resize(viewWidth, viewHeight);
        view.awakeFromNib();
    }
    QImage redraw()
    {
        return view.grab().toImage().convertToFormat(QImage::Format_RGB888);
    }
    oscopeView view;
};

std::vector<float> constantBlock(float first, float second)
{
    std::vector<float> block(oscopeView::blockCapacity);
    for (int k = 0; k < frames; ++k) {
        block[2 * k] = first;
        block[2 * k + 1] = second;
    }
    return block;
}

// Frame k holds k / 25000 on the first channel and its negative on the
// second: neighbouring frames lie 0.004 pixels apart, and every frame a
// time base up to 28 reaches stays inside -1..1.
float rampSample(int frame)
{
    return float(frame / 25000.0);
}

std::vector<float> rampBlock()
{
    std::vector<float> block(oscopeView::blockCapacity);
    for (int k = 0; k < frames; ++k) {
        block[2 * k] = rampSample(k);
        block[2 * k + 1] = -rampSample(k);
    }
    return block;
}

bool lit(const QImage &image, int x, int row)
{
    const uchar *p = image.constScanLine(row) + 3 * x;
    return p[0] || p[1] || p[2];
}

// The rows of column x that are not black.
QList<int> litRows(const QImage &image, int x)
{
    QList<int> rows;
    for (int row = 0; row < image.height(); ++row)
        if (lit(image, x, row))
            rows << row;
    return rows;
}

// A horizontal 1.0-wide antialiased line at view y (bottom-up) lies on the
// boundary between two pixel rows and covers half of each.
QList<int> rowsOfLevelLine(double y)
{
    const int boundary = viewHeight - int(y);
    return {boundary - 1, boundary};
}

bool onlyGreenOrBlack(const QImage &image)
{
    for (int row = 0; row < image.height(); ++row) {
        const uchar *p = image.constScanLine(row);
        for (int x = 0; x < image.width(); ++x, p += 3)
            if (p[0] || p[2])
                return false;
    }
    return true;
}

bool allBlack(const QImage &image)
{
    for (int row = 0; row < image.height(); ++row)
        for (int x = 0; x < image.width(); ++x)
            if (lit(image, x, row))
                return false;
    return true;
}

} // namespace

void tst_oscopeView::sampleHeight_data()
{
    QTest::addColumn<float>("first");
    QTest::addColumn<float>("second");
    QTest::addColumn<double>("firstY");
    QTest::addColumn<double>("secondY");

    QTest::newRow("full scale: 1.0 up, -1.0 down") << 1.0f << -1.0f << 450.0 << 50.0;
    QTest::newRow("1.5 like 1.0, -1.5 like -1.0") << 1.5f << -1.5f << 450.0 << 50.0;
    QTest::newRow("-1.0 up, 1.0 down") << -1.0f << 1.0f << 250.0 << 250.0;
    QTest::newRow("half scale") << 0.5f << -0.25f << 400.0 << 125.0;
    QTest::newRow("silence on the centre lines") << 0.0f << 0.0f << 350.0 << 150.0;
    QTest::newRow("NaN on the centre lines") << notANumber << notANumber << 350.0 << 150.0;
    QTest::newRow("infinities held at full scale")
        << std::numeric_limits<float>::infinity() << -std::numeric_limits<float>::infinity() << 450.0
        << 50.0;
}

void tst_oscopeView::sampleHeight()
{
    QFETCH(float, first);
    QFETCH(float, second);
    QFETCH(double, firstY);
    QFETCH(double, secondY);
    View v;
    v.view.pplot(constantBlock(first, second).data(), 200, 2, 1);
    const QImage shown = v.redraw();

    const std::vector<QLineF> &traces = v.view.shownTraces();
    QCOMPARE(traces.size(), std::size_t(2 * (columns - 1)));
    for (int i = 1; i < columns; ++i) {
        QCOMPARE(traces[2 * (i - 1)], QLineF(i - 1, firstY, i, firstY));
        QCOMPARE(traces[2 * (i - 1) + 1], QLineF(i - 1, secondY, i, secondY));
    }

    QCOMPARE(shown.size(), QSize(viewWidth, viewHeight));
    QList<int> expected = rowsOfLevelLine(firstY) + rowsOfLevelLine(secondY);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    for (int x : {1, 200, 400, 798})
        QCOMPARE(litRows(shown, x), expected);
    QVERIFY(onlyGreenOrBlack(shown));
    // Green, not a dim leftover: a half-covered pixel is still about half on.
    const int row = rowsOfLevelLine(firstY).first();
    QVERIFY(shown.constScanLine(row)[3 * 400 + 1] >= 96);
}

void tst_oscopeView::timeBase_data()
{
    QTest::addColumn<int>("timeBase");
    QTest::addColumn<int>("framesPerColumn");

    QTest::newRow("pop-up index 0: every frame") << 1 << 1;
    QTest::newRow("pop-up index 1: 5 frames") << 2 << 5;
    QTest::newRow("pop-up index 2: 10 frames") << 3 << 10;
    QTest::newRow("4 as given") << 4 << 4;
    QTest::newRow("28: the longest") << 28 << 28;
    // Longer ones would read past the 45000 values of the block.
    QTest::newRow("29 held at 28") << 29 << 28;
    QTest::newRow("1000 held at 28") << 1000 << 28;
    QTest::newRow("INT_MAX held at 28") << INT_MAX << 28;
    QTest::newRow("0 held at 1") << 0 << 1;
    QTest::newRow("-5 held at 1") << -5 << 1;
}

void tst_oscopeView::timeBase()
{
    QFETCH(int, timeBase);
    QFETCH(int, framesPerColumn);
    View v;
    v.view.pplot(rampBlock().data(), 200, 2, timeBase);
    QCOMPARE(TestAccess::held(v.view).msDiv, framesPerColumn);
    v.redraw();

    const std::vector<QLineF> &traces = v.view.shownTraces();
    QCOMPARE(traces.size(), std::size_t(2 * (columns - 1)));
    const std::vector<QLineF> first = channelSegments(traces, 0, true);
    const std::vector<QLineF> second = channelSegments(traces, 1, true);
    for (int i = 1; i < columns; ++i) {
        const double from = rampSample((i - 1) * framesPerColumn);
        const double to = rampSample(i * framesPerColumn);
        const QLineF &a = first[i - 1];
        const QLineF &b = second[i - 1];
        QVERIFY2(std::abs(a.y1() - (350 + 100 * from)) < 1e-3 && std::abs(a.y2() - (350 + 100 * to)) < 1e-3,
                 qPrintable(QString("first channel, column %1: y %2 -> %3").arg(i).arg(a.y1()).arg(a.y2())));
        QVERIFY2(std::abs(b.y1() - (150 - 100 * from)) < 1e-3 && std::abs(b.y2() - (150 - 100 * to)) < 1e-3,
                 qPrintable(QString("second channel, column %1: y %2 -> %3").arg(i).arg(b.y1()).arg(b.y2())));
    }
}

void tst_oscopeView::channelChoice_data()
{
    QTest::addColumn<int>("choice");
    QTest::addColumn<bool>("upper");
    QTest::addColumn<bool>("lower");

    QTest::newRow("0: first channel only") << 0 << true << false;
    QTest::newRow("1: second channel only") << 1 << false << true;
    QTest::newRow("2: both") << 2 << true << true;
    QTest::newRow("3: nothing") << 3 << false << false;
    QTest::newRow("-1: nothing") << -1 << false << false;
    QTest::newRow("100: nothing") << 100 << false << false;
}

void tst_oscopeView::channelChoice()
{
    QFETCH(int, choice);
    QFETCH(bool, upper);
    QFETCH(bool, lower);
    // Each channel keeps its own band whether drawn alone or with the other.
    constexpr double upperY = 400, lowerY = 100;
    View v;
    v.view.pplot(constantBlock(0.5f, -0.5f).data(), 200, choice, 1);
    const QImage shown = v.redraw();

    const std::vector<QLineF> &traces = v.view.shownTraces();
    QCOMPARE(traces.size(), std::size_t((upper + lower) * (columns - 1)));
    if (upper)
        for (const QLineF &s : channelSegments(traces, 0, upper && lower))
            QCOMPARE(s.y1(), upperY);
    if (lower)
        for (const QLineF &s : channelSegments(traces, lower && upper ? 1 : 0, upper && lower))
            QCOMPARE(s.y1(), lowerY);

    QList<int> expected;
    if (upper)
        expected += rowsOfLevelLine(upperY);
    if (lower)
        expected += rowsOfLevelLine(lowerY);
    QCOMPARE(litRows(shown, 400), expected);
    if (expected.isEmpty())
        QVERIFY(allBlack(shown));
}

void tst_oscopeView::noTraceWithoutNewBlock()
{
    View v;
    QVERIFY(allBlack(v.redraw()));
    QVERIFY(v.view.shownTraces().empty());

    v.view.pplot(constantBlock(0.5f, -0.5f).data(), 200, 2, 1);
    QVERIFY(!allBlack(v.redraw()));
    QVERIFY(!v.view.shownTraces().empty());
    QCOMPARE(TestAccess::isOk(v.view), 0u);

    for (int redraw = 0; redraw < 2; ++redraw) {
        const QImage shown = v.redraw();
        QVERIFY(v.view.shownTraces().empty());
        QVERIFY(allBlack(shown));
    }
}

void tst_oscopeView::countIgnored_data()
{
    QTest::addColumn<int>("count");

    QTest::newRow("0") << 0;
    QTest::newRow("1") << 1;
    QTest::newRow("-1") << -1;
    QTest::newRow("45000") << 45000;
    QTest::newRow("INT_MAX") << INT_MAX;
    QTest::newRow("INT_MIN") << INT_MIN;
}

void tst_oscopeView::countIgnored()
{
    QFETCH(int, count);
    const std::vector<float> block = rampBlock();
    View v;
    v.view.pplot(block.data(), 200, 2, 2);
    const QImage reference = v.redraw();
    const std::vector<QLineF> referenceTraces = v.view.shownTraces();

    v.view.pplot(block.data(), count, 2, 2);
    QCOMPARE(v.redraw(), reference);
    QVERIFY(v.view.shownTraces() == referenceTraces);
}

// The I/O thread must never wait for a draw: while the block lock is held, a
// hand-over returns at once and drops its block.
void tst_oscopeView::handOverDuringDraw()
{
    const std::vector<float> held = constantBlock(0.25f, -0.25f);
    const std::vector<float> dropped = constantBlock(0.75f, -0.75f);
    View v;
    v.view.pplot(held.data(), 200, 0, 1);
    v.redraw();
    QCOMPARE(TestAccess::isOk(v.view), 0u);

    {
        std::unique_lock drawing(TestAccess::lock(v.view));
        std::promise<void> returned;
        std::future<void> done = returned.get_future();
        std::thread io([&] {
            v.view.pplot(dropped.data(), 200, 2, 3);
            returned.set_value();
        });
        // Not a timing check: a hand-over that waits for the lock never
        // returns while it is held here. The bound only keeps such a fault
        // from hanging the run.
        const bool returnedWhileHeld = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        drawing.unlock();
        io.join();
        QVERIFY(returnedWhileHeld);
    }

    QCOMPARE(TestAccess::isOk(v.view), 0u);
    QCOMPARE(TestAccess::held(v.view).audioChannels, 0);
    QCOMPARE(TestAccess::held(v.view).msDiv, 1);
    QVERIFY(std::equal(held.begin(), held.begin() + TestAccess::held(v.view).floats,
                       TestAccess::held(v.view).channels.get()));
    v.redraw();
    QVERIFY(v.view.shownTraces().empty());

    // With the lock free again the next block is taken.
    v.view.pplot(dropped.data(), 200, 2, 3);
    v.redraw();
    QCOMPARE(v.view.shownTraces().size(), std::size_t(2 * (columns - 1)));
    QCOMPARE(v.view.shownTraces().front().y1(), 425.0);
}

namespace {

using Trigger = oscopeView::Trigger;

// One channel of a block, frame by frame; the other channel silent.
template <typename Sample>
std::vector<float> channelBlock(int channel, Sample sample)
{
    std::vector<float> block(oscopeView::blockCapacity);
    for (int k = 0; k < frames; ++k)
        block[2 * k + channel] = float(sample(k));
    return block;
}

// Period 200 frames, rising through 0 half-way between frames 150 and 151.
double sine(int frame)
{
    return std::sin(2 * M_PI * (frame - 150.5) / 200);
}

// -0.5 up to frame `at`, 0.5 from it on.
auto stepAt(int at)
{
    return [at](int frame) { return frame < at ? -0.5 : 0.5; };
}

} // namespace

void tst_oscopeView::triggerFrame_data()
{
    QTest::addColumn<std::vector<float>>("block");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("msDiv");
    QTest::addColumn<Trigger>("mode");
    QTest::addColumn<float>("level");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("slack"); // frames either side of expected

    const std::vector<float> wave = channelBlock(0, sine);
    // The sine starts near its top: it falls through 0.5 at 33.8, through 0
    // at 50.5, rises through -0.5 at 133.8, 0 at 150.5 and 0.5 at 167.2.
    QTest::newRow("rising at 0") << wave << 0 << 1 << Trigger::Rising << 0.0f << 151 << 0;
    QTest::newRow("rising at 0.5") << wave << 0 << 1 << Trigger::Rising << 0.5f << 168 << 0;
    QTest::newRow("rising at -0.5") << wave << 0 << 1 << Trigger::Rising << -0.5f << 134 << 0;
    QTest::newRow("falling at 0") << wave << 0 << 1 << Trigger::Falling << 0.0f << 51 << 0;
    QTest::newRow("falling at 0.5") << wave << 0 << 1 << Trigger::Falling << 0.5f << 34 << 0;
    QTest::newRow("off: the block's start") << wave << 0 << 1 << Trigger::Off << 0.0f << 0 << 0;
    QTest::newRow("second channel") << channelBlock(1, sine) << 1 << 1 << Trigger::Rising << 0.0f << 151 << 0;
    QTest::newRow("the other channel's crossing does not count")
        << channelBlock(1, sine) << 0 << 1 << Trigger::Rising << 0.0f << 0 << 0;
    QTest::newRow("level above the signal: untriggered")
        << channelBlock(0, [](int k) { return 0.4 * sine(k); }) << 0 << 1 << Trigger::Rising << 0.5f << 0 << 0;
    QTest::newRow("silence: untriggered") << constantBlock(0, 0) << 0 << 1 << Trigger::Rising << 0.0f << 0 << 0;
    QTest::newRow("a signal that only rises is no falling crossing")
        << channelBlock(0, stepAt(300)) << 0 << 1 << Trigger::Falling << 0.0f << 0 << 0;

    // The latest start that leaves 800 columns inside the 8820 frames.
    for (const auto &[msDiv, latest] : {std::pair{1, 8020}, {5, 4824}, {10, 829}}) {
        QTest::addRow("%d frames a column: a crossing at %d is used", msDiv, latest)
            << channelBlock(0, stepAt(latest)) << 0 << msDiv << Trigger::Rising << 0.0f << latest << 0;
        QTest::addRow("%d frames a column: a crossing at %d is not", msDiv, latest + 1)
            << channelBlock(0, stepAt(latest + 1)) << 0 << msDiv << Trigger::Rising << 0.0f << 0 << 0;
    }
    QTest::newRow("28 frames a column: no room for any")
        << channelBlock(0, stepAt(10)) << 0 << 28 << Trigger::Rising << 0.0f << 0 << 0;

    // Falling at 1/256 a frame through 0 at frame 128, to -0.5 at 256, then
    // rising through 0 at 384; on the way down a sample at 130 jumps back
    // above 0. Without hysteresis that blip would be the rising crossing.
    QTest::newRow("a blip on the falling slope is no rising crossing")
        << channelBlock(0, [](int k) {
               if (k == 130)
                   return 1.0 / 256;
               return k <= 256 ? 0.5 - k / 256.0 : std::min(0.5, -0.5 + (k - 256) / 256.0);
           })
        << 0 << 1 << Trigger::Rising << 0.0f << 384 << 0;
    // Noise below the hysteresis (0.016 peak to peak) on a slow sine (period
    // 2000 frames, rising through 0 at 1500.5) moves the crossing by a few
    // frames, never onto the falling slope at 500.5, where the noise makes
    // blips like the one above.
    for (const unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> noise(-0.008, 0.008);
        QTest::addRow("noisy slow sine, seed %u", seed)
            << channelBlock(0, [&](int k) { return std::sin(2 * M_PI * (k - 1500.5) / 2000) + noise(random); }) << 0
            << 1 << Trigger::Rising << 0.0f << 1501 << 4;
    }
}

void tst_oscopeView::triggerFrame()
{
    QFETCH(std::vector<float>, block);
    QFETCH(int, channel);
    QFETCH(int, msDiv);
    QFETCH(Trigger, mode);
    QFETCH(float, level);
    QFETCH(int, expected);
    QFETCH(int, slack);
    const int frame = oscopeView::triggerFrame(block.data(), channel, msDiv, mode, level);
    QVERIFY2(std::abs(frame - expected) <= slack, qPrintable(QString("frame %1, expected %2").arg(frame).arg(expected)));
}

void tst_oscopeView::triggeredTraces_data()
{
    QTest::addColumn<Trigger>("mode");
    QTest::addColumn<int>("choice");
    QTest::addColumn<int>("timeBase");
    QTest::addColumn<int>("start");

    // The first channel rises through 0 at frame 300, the second at 100.
    QTest::newRow("off") << Trigger::Off << 2 << 1 << 0;
    QTest::newRow("first channel") << Trigger::Rising << 0 << 1 << 300;
    QTest::newRow("second channel") << Trigger::Rising << 1 << 1 << 100;
    QTest::newRow("both: the first triggers") << Trigger::Rising << 2 << 1 << 300;
    QTest::newRow("both, 10 frames a column") << Trigger::Rising << 2 << 3 << 300;
    QTest::newRow("both, falling: none, untriggered") << Trigger::Falling << 2 << 1 << 0;
}

// Both traces start at the trigger's frame: column i shows frame start + i
// times the time base. The channels also hold the frame's number, so that
// any other start shows.
void tst_oscopeView::triggeredTraces()
{
    QFETCH(Trigger, mode);
    QFETCH(int, choice);
    QFETCH(int, timeBase);
    QFETCH(int, start);
    const auto first = [](int k) { return (k < 300 ? -0.5 : 0.5) + k / 100000.0; };
    const auto second = [](int k) { return (k < 100 ? -0.5 : 0.5) - k / 100000.0; };
    std::vector<float> block(oscopeView::blockCapacity);
    for (int k = 0; k < frames; ++k) {
        block[2 * k] = float(first(k));
        block[2 * k + 1] = float(second(k));
    }
    View v;
    v.view.setTrigger(mode, 0.0f);
    v.view.pplot(block.data(), 200, choice, timeBase);
    v.redraw();

    const int m = timeBase == 3 ? 10 : timeBase;
    const std::vector<QLineF> &traces = v.view.shownTraces();
    QCOMPARE(traces.size(), std::size_t((choice == 2 ? 2 : 1) * (columns - 1)));
    const auto check = [&](int channel, int index, double centre, auto sample) {
        const std::vector<QLineF> segments = channelSegments(traces, index, choice == 2);
        for (int i = 1; i < columns; ++i) {
            const double y = centre + 100 * double(float(sample(start + i * m)));
            QVERIFY2(std::abs(segments[i - 1].y2() - y) < 1e-3,
                     qPrintable(QString("channel %1, column %2: y %3, expected %4")
                                    .arg(channel).arg(i).arg(segments[i - 1].y2()).arg(y)));
        }
    };
    if (choice != 1)
        check(0, 0, 350, first);
    if (choice != 0)
        check(1, choice == 2 ? 1 : 0, 150, second);
}

QTEST_MAIN(tst_oscopeView)
#include "tst_oscopeView.moc"
