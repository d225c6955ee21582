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
#include <thread>
#include <vector>

// The oscilloscope view: where a sample is drawn in each band, the time base,
// the channel choice, a redraw without a new block and the hand-over that
// must not wait for a draw. The controller feeding it is in tst_capture.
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

QTEST_MAIN(tst_oscopeView)
#include "tst_oscopeView.moc"
