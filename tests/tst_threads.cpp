#include "BufferList.h"
#include "Harness.h"

#include "oscopeView.h"
#include "specView.h"
#include "waterFallView.h"
#include "TestAccess.h"

#include <QtTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

// The three threads meeting at the views: audio fed from another thread while
// the GUI thread keeps redrawing, and lines and blocks handed to the views
// directly from other threads. Every picture drawn meanwhile must come from
// one whole hand-over, and at the end each view holds the last one. Meant to
// be run under ThreadSanitizer as well; nothing here measures time: each
// loop runs until it has seen enough, and its deadline only keeps a broken
// build from hanging.
class tst_threads : public QObject {
    Q_OBJECT
private slots:
    void capturePipeline();
    void directHandOvers();
    void handOffDuringPaint_data();
    void handOffDuringPaint();

private:
    TemporarySettings settings;
};

namespace {

constexpr int bufferFrames = 441;
constexpr int blockFrames = 20 * bufferFrames; // one hand-off to the scope
constexpr int columns = oscopeView::columns;
constexpr int imageWidth = waterFallView::imageWidth;
constexpr int newestRow = waterFallView::imageHeight - 1;

// Threads that are stopped and joined however the test function is left, so
// that a failed check never leaves one running.
struct Workers {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;

    template <typename Body>
    void run(Body body)
    {
        threads.emplace_back(std::move(body));
    }
    void finish()
    {
        stop = true;
        for (std::thread &t : threads)
            if (t.joinable())
                t.join();
    }
    ~Workers() { finish(); }
};

// 1500 Hz, bin 300 at span 3 (5 Hz bins), 0.5 full scale. Its period is 147
// frames, so frame n and n % 44100 give the same sample.
float toneSample(long long frame)
{
    return float(0.5 * std::sin(2 * M_PI * 1500.0 * double(frame % 44100) / 44100.0));
}
constexpr int toneBin = 300;

// The second channel tells which buffer a frame came from: buffer b holds
// (b % 1000 + 1) / 1000 throughout.
float bufferCode(long long buffer)
{
    return float(double(buffer % 1000 + 1) / 1000.0);
}

// Nearest buffer number (mod 1000) for a second-channel value.
int decodeBuffer(double value)
{
    return (int(std::lround(value * 1000.0)) + 999) % 1000;
}

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb &) const = default;
};

Rgb pixel(const QImage &image, int column, int row)
{
    const uchar *p = image.constScanLine(row) + 3 * column;
    return {p[0], p[1], p[2]};
}

void redrawAll(const std::initializer_list<QWidget *> &views)
{
    QCoreApplication::processEvents();
    for (QWidget *view : views)
        view->grab();
}

// A block the scope shows must be one hand-off: 20 consecutive buffers, the
// second channel of frame k from buffer b0 + k / 441 and the first the tone
// sample of that same frame. Returns the first frame that breaks this, or -1.
int firstTornFrame(const float *block, int frames)
{
    const int b0 = decodeBuffer(block[1]);
    for (int k = 0; k < frames; ++k) {
        const long long buffer = b0 + k / bufferFrames;
        const long long frame = (b0 % 100) * bufferFrames + k;
        if (block[2 * k + 1] != bufferCode(buffer) || block[2 * k] != toneSample(frame))
            return k;
    }
    return -1;
}

// The same test on the traces drawn with both channels at one frame a column.
bool tracesFromOneBlock(const std::vector<QLineF> &traces)
{
    if (traces.size() != std::size_t(2 * (columns - 1)))
        return false;
    const int b0 = decodeBuffer((traces[1].y1() - 150) / 100);
    for (int i = 1; i < columns; ++i) {
        const double first = 350 + 100 * double(toneSample((b0 % 100) * bufferFrames + i));
        const double second = 150 + 100 * double(bufferCode(b0 + i / bufferFrames));
        if (std::abs(traces[2 * (i - 1)].y2() - first) > 1e-3
            || std::abs(traces[2 * (i - 1) + 1].y2() - second) > 1e-3)
            return false;
    }
    return true;
}

} // namespace

// Audio arrives from an I/O thread much faster than real time: on the
// WaterFall tab (every pass shown, marker on, the offset moving) and then,
// switched while the audio keeps coming, on the Oscilloscope tab.
void tst_threads::capturePipeline()
{
    settings.clear();
    Harness h;
    h.start();
    h.ui.updateSpeed->setChecked(true);
    h.ui.markerOut->setChecked(true);
    h.ui.audioChannel->setCurrentIndex(2);
    h.ui.msDiv->setCurrentIndex(0);
    h.ui.offS->setValue(0);
    QCOMPARE(h.ui.tabV->tabText(h.ui.tabV->currentIndex()), QString("WaterFall"));
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, 30000));
    fft &c = *h.controller;
    waterFallView &fall = *h.ui.waterFall;
    specView &spectrum = *h.ui.sView;
    oscopeView &scope = *h.ui.oScopeView;

    Workers workers;
    workers.run([&] {
        std::vector<float> samples(2 * bufferFrames);
        const AudioBufferList list = bufferList(samples.data(), samples.size(), 2);
        for (long long b = 0; !workers.stop.load(std::memory_order_relaxed); ++b) {
            for (int f = 0; f < bufferFrames; ++f) {
                samples[2 * f] = toneSample(b * bufferFrames + f);
                samples[2 * f + 1] = bufferCode(b);
            }
            c.ioCycleForDevice(&list);
        }
    });

    // WaterFall tab: each row built while the audio comes in has the tone's
    // bin magenta, wherever the offset puts it, and the marker of the spectrum
    // view's column (250 after set-up), which the offsets keep clear of the
    // columns checked.
    int rowsChecked = 0;
    const QDeadlineTimer rowsDeadline(30000);
    for (int round = 0; round < 150 || (rowsChecked < 5 && !rowsDeadline.hasExpired()); ++round) {
        QCoreApplication::processEvents();
        h.ui.offS->setValue(round % 40);
        bool lineWaiting;
        {
            std::lock_guard guard(TestAccess::lock(fall));
            lineWaiting = TestAccess::isOk(fall) != 0;
        }
        fall.grab();
        spectrum.grab();
        if (lineWaiting) {
            const int column = toneBin - fall.spectrumOffSet;
            QCOMPARE(pixel(fall.fall, column, newestRow), (Rgb{255, 0, 255}));
            QCOMPARE(pixel(fall.fall, column + 40, newestRow).r, 0);
            QCOMPARE(pixel(fall.fall, 250, newestRow), (Rgb{100, 0, 0}));
            ++rowsChecked;
        }
    }
    QVERIFY(rowsChecked >= 5);

    // Oscilloscope tab, switched under way: every trace drawn is one block.
    h.ui.tabV->setCurrentIndex(1);
    QCOMPARE(h.ui.tabV->tabText(1), QString("Oscilloscope"));
    int tracesChecked = 0;
    const QDeadlineTimer tracesDeadline(30000);
    for (int round = 0; round < 150 || (tracesChecked < 5 && !tracesDeadline.hasExpired()); ++round) {
        QCoreApplication::processEvents();
        scope.grab();
        if (!scope.shownTraces().empty()) {
            QVERIFY2(tracesFromOneBlock(scope.shownTraces()), qPrintable(QString("round %1").arg(round)));
            ++tracesChecked;
        }
    }
    QVERIFY(tracesChecked >= 5);

    workers.finish();
    QVERIFY(h.waitForPass());

    // The spectrum views hold the levels of the last pass, whole.
    const float *line = TestAccess::spectrumLine(c).get();
    const int levels = c.N / 2;
    QVERIFY(levels > toneBin);
    {
        std::lock_guard guard(TestAccess::lock(fall));
        QVERIFY(std::equal(line, line + levels, TestAccess::held(fall).Xm.get()));
    }
    {
        std::lock_guard guard(TestAccess::lock(spectrum));
        QVERIFY(std::equal(line, line + levels, TestAccess::held(spectrum).Xm.get()));
    }
    // The scope holds one whole hand-off; the two-channel buffer never
    // reaches beyond it.
    {
        std::lock_guard guard(TestAccess::lock(scope));
        const float *channels = TestAccess::held(scope).channels.get();
        QCOMPARE(firstTornFrame(channels, blockFrames), -1);
        QVERIFY(std::all_of(channels + 2 * blockFrames, channels + oscopeView::blockCapacity,
                            [](float v) { return v == 0; }));
    }
}

namespace {

// Lines and blocks of one value each, so that a copy torn between two of
// them shows as a mix. The waterfall's lines come with a marker column of
// their own, which must land in the row of the same line.
constexpr std::array<float, 5> fallLevels{40.0f, 50.0f, 80.0f, 90.0f, 95.0f};
constexpr std::array<Rgb, 5> fallColours{{{0, 0, 102}, {0, 0, 127}, {0, 0, 204}, {127, 0, 229}, {191, 0, 242}}};
constexpr std::array<unsigned, 5> fallMarkers{100, 200, 300, 400, 500};
constexpr float lastFallLevel = 80.5f;
constexpr Rgb lastFallColour{6, 0, 205};
constexpr unsigned lastFallMarker = 999;

constexpr std::array<float, 4> spectrumLevels{10.0f, 30.0f, 50.0f, 70.0f};
constexpr float lastSpectrumLevel = 90.0f;

constexpr std::array<float, 5> scopeValues{0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
constexpr float lastScopeValue = 0.75f;

// The waterfall's newest row as one line: its colour index among
// `fallColours` (-1 none, -2 not yet drawn), the marker of that line included.
int newestFallLine(const QImage &image)
{
    const Rgb first = pixel(image, 0, newestRow);
    if (first == Rgb{0, 0, 0})
        return -2;
    const auto at = std::find(fallColours.begin(), fallColours.end(), first);
    if (at == fallColours.end())
        return -1;
    const int index = int(at - fallColours.begin());
    for (int c = 0; c < imageWidth; ++c) {
        const Rgb expected = unsigned(c) == fallMarkers[index] ? Rgb{100, 0, 0} : first;
        if (pixel(image, c, newestRow) != expected)
            return -1;
    }
    return index;
}

// The row of the trace bitmap where a constant line at `level` is drawn, and
// whether every inner column has its pixel there.
int spectrumRowOf(float level)
{
    return 219 - 2 * int(level);
}

bool flatTraceAt(const QImage &image, int row)
{
    for (int c = 1; c < specView::plotWidth - 1; ++c)
        if (pixel(image, c, row) != Rgb{0, 255, 0})
            return false;
    return true;
}

// Which of `levels` the trace bitmap shows as one flat line: its index, -1
// for none or a mix, -2 for an empty bitmap.
template <std::size_t n>
int flatSpectrumLine(const QImage &image, const std::array<float, n> &levels)
{
    for (std::size_t k = 0; k < n; ++k)
        if (flatTraceAt(image, spectrumRowOf(levels[k])))
            return int(k);
    for (int row = 0; row < specView::plotHeight; ++row)
        if (pixel(image, 500, row) != Rgb{0, 0, 0})
            return -1;
    return -2;
}

// Whether the traces show one block of constant value v: the first channel
// at 350 + 100 v and the second at 150 - 100 v.
bool tracesOfValue(const std::vector<QLineF> &traces, float value)
{
    if (traces.size() != std::size_t(2 * (columns - 1)))
        return false;
    const double first = 350 + 100 * double(value), second = 150 - 100 * double(value);
    for (std::size_t k = 0; k < traces.size(); ++k) {
        const double y = k % 2 == 0 ? first : second;
        if (traces[k].y1() != y || traces[k].y2() != y)
            return false;
    }
    return true;
}

std::vector<float> constantLine(float value)
{
    return std::vector<float>(fft::capacity, value);
}

std::vector<float> scopeBlock(float value)
{
    std::vector<float> block(oscopeView::blockCapacity);
    for (std::size_t k = 0; k < block.size(); k += 2) {
        block[k] = value;
        block[k + 1] = -value;
    }
    return block;
}

} // namespace

// A pass thread handing lines to the two spectrum views and an I/O thread
// handing blocks to the scope, all without pause, while the GUI thread
// redraws all three and repaint requests arrive from both.
void tst_threads::directHandOvers()
{
    settings.clear();
    Harness h;
    h.start();
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, 30000));
    waterFallView &fall = *h.ui.waterFall;
    specView &spectrum = *h.ui.sView;
    oscopeView &scope = *h.ui.oScopeView;
    spectrum.setOffset(0);
    fall.setOffset(0);

    std::vector<std::vector<float>> fallLines, spectrumLines, scopeBlocks;
    for (float v : fallLevels)
        fallLines.push_back(constantLine(v));
    for (float v : spectrumLevels)
        spectrumLines.push_back(constantLine(v));
    for (float v : scopeValues)
        scopeBlocks.push_back(scopeBlock(v));
    const std::vector<float> lastFallLine = constantLine(lastFallLevel);
    const std::vector<float> lastSpectrumLine = constantLine(lastSpectrumLevel);
    const std::vector<float> lastScopeBlock = scopeBlock(lastScopeValue);

    // Each writer hands over without end until told to stop, then hands over
    // its last one, when the GUI thread no longer draws. The short rest after
    // each hand-over lets a waiting draw take the view's lock: flat out, the
    // writer would take it again before the GUI thread wakes.
    Workers workers;
    const auto runPaced = [&](auto handOver, auto last) {
        workers.run([&workers, handOver, last] {
            for (std::size_t k = 0; !workers.stop.load(std::memory_order_relaxed); ++k) {
                handOver(k);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            last();
        });
    };
    runPaced(
        [&](std::size_t k) {
            fall.wF(fallLines[k % fallLines.size()].data(), fallMarkers[k % fallMarkers.size()], 1);
            fall.setNeedsDisplay();
        },
        [&] {
            fall.wF(lastFallLine.data(), lastFallMarker, 1);
            fall.setNeedsDisplay();
        });
    runPaced(
        [&](std::size_t k) {
            spectrum.pplot(8820, spectrumLines[k % spectrumLines.size()].data(), 300);
            spectrum.setNeedsDisplay();
        },
        [&] {
            spectrum.pplot(8820, lastSpectrumLine.data(), 300);
            spectrum.setNeedsDisplay();
        });
    runPaced(
        [&](std::size_t k) {
            scope.pplot(scopeBlocks[k % scopeBlocks.size()].data(), 200, 2, 1);
            scope.setNeedsDisplay();
        },
        [&] {
            scope.pplot(lastScopeBlock.data(), 200, 2, 1);
            scope.setNeedsDisplay();
        });

    int fallRows = 0, spectrumTraces = 0, scopeTraces = 0;
    const QDeadlineTimer deadline(30000);
    for (int round = 0;
         round < 150 || ((fallRows < 5 || spectrumTraces < 5 || scopeTraces < 5) && !deadline.hasExpired());
         ++round) {
        redrawAll({&fall, &spectrum, &scope});

        const int line = newestFallLine(fall.fall);
        QVERIFY2(line != -1, qPrintable(QString("waterfall row mixed, round %1").arg(round)));
        fallRows += line >= 0;

        const int trace = flatSpectrumLine(spectrum.spectrumImage, spectrumLevels);
        QVERIFY2(trace != -1, qPrintable(QString("spectrum trace mixed, round %1").arg(round)));
        spectrumTraces += trace >= 0;

        const std::vector<QLineF> &traces = scope.shownTraces();
        if (!traces.empty()) {
            QVERIFY2(std::any_of(scopeValues.begin(), scopeValues.end(),
                                 [&](float v) { return tracesOfValue(traces, v); }),
                     qPrintable(QString("scope traces mixed, round %1").arg(round)));
            ++scopeTraces;
        }
    }
    QVERIFY(fallRows >= 5);
    QVERIFY(spectrumTraces >= 5);
    QVERIFY(scopeTraces >= 5);

    workers.finish();

    // Each view holds the last hand-over, whole, and draws it.
    {
        std::lock_guard guard(TestAccess::lock(fall));
        QVERIFY(std::all_of(TestAccess::held(fall).Xm.get(), TestAccess::held(fall).Xm.get() + fft::capacity,
                            [](float v) { return v == lastFallLevel; }));
    }
    {
        // The levels of N = 8820; the trace's 1000 bins lie inside them.
        std::lock_guard guard(TestAccess::lock(spectrum));
        QVERIFY(std::all_of(TestAccess::held(spectrum).Xm.get(), TestAccess::held(spectrum).Xm.get() + 4410,
                            [](float v) { return v == lastSpectrumLevel; }));
    }
    {
        std::lock_guard guard(TestAccess::lock(scope));
        QCOMPARE(TestAccess::held(scope).floats, 2 * blockFrames);
        QVERIFY(std::equal(lastScopeBlock.begin(), lastScopeBlock.begin() + 2 * blockFrames,
                           TestAccess::held(scope).channels.get()));
    }
    fall.grab();
    spectrum.grab();
    scope.grab();
    for (int c = 0; c < imageWidth; ++c)
        QCOMPARE(pixel(fall.fall, c, newestRow), (unsigned(c) == lastFallMarker ? Rgb{100, 0, 0} : lastFallColour));
    QVERIFY(flatTraceAt(spectrum.spectrumImage, spectrumRowOf(lastSpectrumLevel)));
    QVERIFY(tracesOfValue(scope.shownTraces(), lastScopeValue));
}

namespace {

// What a view is handed in handOffDuringPaint, and how its picture shows
// that one: a line or block of one value.
struct Spectrum {
    specView view;
    Spectrum() { view.resize(specView::plotWidth, specView::plotHeight); }
    void handOff(std::size_t k) { view.pplot(8820, constantLine(spectrumLevels[k]).data(), 300); }
    bool shows(std::size_t k) const { return flatTraceAt(view.spectrumImage, spectrumRowOf(spectrumLevels[k])); }
};

struct WaterFall {
    waterFallView view;
    WaterFall() { view.resize(waterFallView::imageWidth, waterFallView::imageHeight); }
    void handOff(std::size_t k) { view.wF(constantLine(fallLevels[k]).data(), 0, 0, 4410); }
    bool shows(std::size_t k) const { return pixel(view.fall, 500, newestRow) == fallColours[k]; }
};

struct Scope {
    oscopeView view;
    Scope() { view.resize(columns, 500); }
    void handOff(std::size_t k) { view.pplot(scopeBlock(scopeValues[k]).data(), 200, 2, 1); }
    bool shows(std::size_t k) const { return tracesOfValue(view.shownTraces(), scopeValues[k]); }
};

// Holds a paint of the view between its take and its draw while another
// thread hands the view the next one; returns whether that hand-off returned
// during the paint.
template <typename Rig>
bool handOffReturnsDuringPaint(Rig &rig)
{
    std::promise<void> paintHeld, handedOff;
    std::future<void> held = paintHeld.get_future(), returned = handedOff.get_future();
    bool returnedDuringPaint = false;
    TestAccess::drawStarts(rig.view) = [&] {
        paintHeld.set_value();
        // Not a timing check: a hand-off that waits for the paint never
        // returns while it is held here. The bound only keeps such a fault
        // from hanging the run.
        returnedDuringPaint = returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    };
    std::thread producer([&] {
        held.wait();
        rig.handOff(1);
        handedOff.set_value();
    });
    rig.view.grab();
    producer.join();
    TestAccess::drawStarts(rig.view) = nullptr;
    return returnedDuringPaint;
}

template <typename Rig>
void checkHandOffDuringPaint()
{
    Rig rig;
    rig.handOff(0);
    QVERIFY(handOffReturnsDuringPaint(rig));
    QVERIFY(rig.shows(0));
    // The one handed over meanwhile was kept, and the next paint draws it.
    {
        std::lock_guard guard(TestAccess::lock(rig.view));
        QVERIFY(TestAccess::isOk(rig.view) != 0);
    }
    rig.view.grab();
    QVERIFY(rig.shows(1));
}

} // namespace

void tst_threads::handOffDuringPaint_data()
{
    QTest::addColumn<int>("view");
    QTest::newRow("spectrum trace, pass thread") << 0;
    QTest::newRow("waterfall row, pass thread") << 1;
    QTest::newRow("scope block, I/O thread") << 2;
}

// A paint held on the GUI thread, after it took what waited and before its
// draw, stands for a slow draw: the producer's hand-off meanwhile neither
// waits for it nor is dropped.
void tst_threads::handOffDuringPaint()
{
    QFETCH(int, view);
    switch (view) {
    case 0:
        checkHandOffDuringPaint<Spectrum>();
        break;
    case 1:
        checkHandOffDuringPaint<WaterFall>();
        break;
    default:
        checkHandOffDuringPaint<Scope>();
        break;
    }
}

QTEST_MAIN(tst_threads)
#include "tst_threads.moc"
