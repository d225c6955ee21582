#include "BufferList.h"
#include "Harness.h"
#include "ScopeTraces.h"

#include "oscopeView.h"
#include "TestAccess.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

// The capture callback: which samples land in the capture block and the
// two-channel buffer, when a block ends and starts a pass, when it is dropped,
// when the oscilloscope gets its block, and that no buffer length writes past
// the 45000-value capacity.
class tst_capture : public QObject {
    Q_OBJECT
private slots:
    void init();

    void blockLength_data();
    void blockLength();
    void channelChoice_data();
    void channelChoice();
    void oneChannelStream_data();
    void oneChannelStream();
    void droppedBlocks_data();
    void droppedBlocks();
    void scopeHandOff_data();
    void scopeHandOff();
    void oversizedBuffer_data();
    void oversizedBuffer();

private:
    TemporarySettings settings;
};

namespace {

// Generous: only a broken build waits this long.
constexpr int deadline = 30000;

constexpr int bufferFrames = 441;

// Every sample tells its frame and channel: frame + 1 in the whole part (never
// 0, so a sample is told from an untouched buffer), channel / 4 in the fraction.
// Exact in single precision for all frames fed here.
float sample(long long frame, unsigned channel)
{
    return float(frame + 1) + 0.25f * float(channel);
}

// A started controller as the first launch leaves it (span 3, 4410-sample
// blocks, WaterFall tab), with the window off so that a pass leaves the copied
// block readable in xRe.
void startForCapture(Harness &h)
{
    h.start();
    h.controller->windowFunction = 0;
}

// Selects a pop-up item through the widget, so the controller's copy follows
// the real signal; -1 clears the selection.
void choose(QComboBox *popup, int index)
{
    popup->setCurrentIndex(index);
    QCOMPARE(popup->currentIndex(), index);
}

void feedRaw(fft &controller, const float *data, unsigned floats, unsigned channels)
{
    const AudioBufferList list = bufferList(data, floats, channels);
    QCOMPARE(controller.ioCycleForDevice(&list), 0);
}

// A buffer of the full capacity followed by a guard band of canaries: a
// write past the capacity shows in the normal build, not only under a
// sanitizer.
constexpr int guardFloats = 4096;
constexpr float canary = -4242.5f;

Mixfft::Buffer guardedBuffer()
{
    Mixfft::Buffer b = Mixfft::allocateBuffer(fft::capacity + guardFloats);
    std::fill(b.get(), b.get() + fft::capacity, 0.0f);
    std::fill(b.get() + fft::capacity, b.get() + fft::capacity + guardFloats, canary);
    return b;
}

int firstOverwrittenGuard(const Mixfft::Buffer &b)
{
    for (int i = 0; i < guardFloats; ++i)
        if (b[fft::capacity + i] != canary)
            return fft::capacity + i;
    return -1;
}

} // namespace

// Every case starts as a first launch: a span left by an earlier case would
// change the block size.
void tst_capture::init()
{
    programSettings().clear();
}

void tst_capture::blockLength_data()
{
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("sampleSize");
    QTest::addColumn<int>("buffers");
    QTest::addColumn<int>("blockLength");
    QTest::newRow("4410: ten buffers") << 4 << 4410 << 10 << 4410;
    QTest::newRow("2205: five buffers") << 5 << 2205 << 5 << 2205;
    // The test fires once count passes 1002, so the block overshoots.
    QTest::newRow("1102: three buffers, 1323 samples") << 6 << 1102 << 3 << 1323;
}

void tst_capture::blockLength()
{
    QFETCH(int, span);
    QFETCH(int, sampleSize);
    QFETCH(int, buffers);
    QFETCH(int, blockLength);
    Harness h;
    startForCapture(h);
    h.ui.bandWidth->setValue(span);
    fft &c = *h.controller;
    QCOMPARE(c.sampleSize.load(), sampleSize);

    for (int b = 1; b < buffers; ++b) {
        h.feedBuffers(1, bufferFrames, 2, sample);
        QCOMPARE(TestAccess::count(c), unsigned(b * bufferFrames));
    }
    QVERIFY(h.waitForPass(deadline));
    QCOMPARE(TestAccess::xRe(c)[0], 0.0f); // one buffer short: no pass yet

    h.feedBuffers(1, bufferFrames, 2, sample);
    QCOMPARE(TestAccess::count(c), 0u);
    QVERIFY(h.waitForPass(deadline));
    // The pass got the block (at span 6 it clears xRe from 551 on).
    for (int i = 0; i < std::min(blockLength, 551); ++i)
        QCOMPARE(TestAccess::xRe(c)[i], sample(i, 0));
    QCOMPARE(TestAccess::txRe(c)[blockLength - 1], sample(blockLength - 1, 0));
    QCOMPARE(TestAccess::txRe(c)[blockLength], 0.0f);

    // The next block starts at index 0 with the next frame.
    h.feedBuffers(1, bufferFrames, 2, sample);
    QCOMPARE(TestAccess::count(c), unsigned(bufferFrames));
    QCOMPARE(TestAccess::txRe(c)[0], sample(blockLength, 0));
}

void tst_capture::channelChoice_data()
{
    QTest::addColumn<unsigned>("channels");
    QTest::addColumn<int>("fftChann");
    QTest::addColumn<unsigned>("analysed");
    QTest::newRow("2 channels, index 0: first") << 2u << 0 << 0u;
    QTest::newRow("2 channels, index 1: second") << 2u << 1 << 1u;
    QTest::newRow("2 channels, no selection: first") << 2u << -1 << 0u;
    QTest::newRow("3 channels, index 0: first") << 3u << 0 << 0u;
    QTest::newRow("3 channels, index 1: second") << 3u << 1 << 1u;
    QTest::newRow("3 channels, no selection: first") << 3u << -1 << 0u;
}

void tst_capture::channelChoice()
{
    QFETCH(unsigned, channels);
    QFETCH(int, fftChann);
    QFETCH(unsigned, analysed);
    Harness h;
    startForCapture(h);
    choose(h.ui.fftChann, fftChann);
    fft &c = *h.controller;
    QCOMPARE(c.fftChannIndex.load(), fftChann);
    // The transform's imaginary input must be zero wherever a block was captured.
    std::fill(TestAccess::xIm(c).get(), TestAccess::xIm(c).get() + 2 * bufferFrames, 7.0f);

    h.feedBuffers(2, bufferFrames, channels, sample);

    for (int f = 0; f < 2 * bufferFrames; ++f) {
        QCOMPARE(TestAccess::txRe(c)[f], sample(f, analysed));
        QCOMPARE(TestAccess::xIm(c)[f], 0.0f);
        // The pair is the frame's first and last channel, whatever is analysed.
        QCOMPARE(TestAccess::bothChans(c)[2 * f], sample(f, 0));
        QCOMPARE(TestAccess::bothChans(c)[2 * f + 1], sample(f, channels - 1));
    }
    QCOMPARE(TestAccess::scopeCount(c), unsigned(4 * bufferFrames));
}

void tst_capture::oneChannelStream_data()
{
    QTest::addColumn<int>("fftChann");
    QTest::newRow("index 0") << 0;
    QTest::newRow("index 1") << 1;
    QTest::newRow("no selection") << -1;
}

// With one channel the second-channel choice has no sample of its own: the
// analysed channel is the only one, and nothing is read past the buffer. The
// float after the buffer is a canary, so a read past the end shows in the
// last sample even without a sanitizer.
void tst_capture::oneChannelStream()
{
    QFETCH(int, fftChann);
    Harness h;
    startForCapture(h);
    choose(h.ui.fftChann, fftChann);
    fft &c = *h.controller;

    std::vector<float> data(bufferFrames + 1, canary);
    for (int f = 0; f < bufferFrames; ++f)
        data[f] = sample(f, 0);
    feedRaw(c, data.data(), bufferFrames, 1);

    QCOMPARE(TestAccess::count(c), unsigned(bufferFrames));
    QCOMPARE(TestAccess::scopeCount(c), unsigned(2 * bufferFrames));
    for (int f = 0; f < bufferFrames; ++f) {
        QCOMPARE(TestAccess::txRe(c)[f], sample(f, 0));
        QCOMPARE(TestAccess::bothChans(c)[2 * f], sample(f, 0));
        QCOMPARE(TestAccess::bothChans(c)[2 * f + 1], sample(f, 0));
    }
}

void tst_capture::droppedBlocks_data()
{
    QTest::addColumn<QString>("condition");
    QTest::newRow("pass running") << "running";
    QTest::newRow("paused") << "paused";
    QTest::newRow("Oscilloscope tab") << "oscilloscope";
}

// A block that ends while a pass runs, while paused or on the Oscilloscope
// tab is lost: nothing reaches xRe, no pass is woken, the next block starts
// from index 0, and once the condition is gone the next block is analysed.
void tst_capture::droppedBlocks()
{
    QFETCH(QString, condition);
    Harness h;
    startForCapture(h);
    fft &c = *h.controller;
    constexpr float untouched = -3.5f;
    std::fill(TestAccess::xRe(c).get(), TestAccess::xRe(c).get() + fft::capacity, untouched);

    const auto apply = [&](bool on) {
        if (condition == "running") {
            c.fftRunning = on;
        } else if (condition == "paused") {
            h.ui.paused->setChecked(on);
            QCOMPARE(c.pausedOn.load(), on);
        } else {
            h.ui.tabV->setCurrentIndex(on ? 1 : 0);
            QCOMPARE(c.waterFallShown.load(), !on);
        }
    };

    apply(true);
    h.feedBuffers(10, bufferFrames, 2, sample);
    QCOMPARE(TestAccess::count(c), 0u);
    for (int i = 0; i < fft::capacity; ++i)
        QCOMPARE(TestAccess::xRe(c)[i], untouched);
    if (condition == "running")
        QVERIFY(c.fftRunning); // a woken pass would have cleared it

    apply(false);
    h.feedBuffers(10, bufferFrames, 2, sample);
    QCOMPARE(TestAccess::count(c), 0u);
    QVERIFY(h.waitForPass(deadline));
    QCOMPARE(TestAccess::xRe(c)[0], sample(4410, 0));
    QCOMPARE(TestAccess::xRe(c)[4409], sample(8819, 0));
    // The throttle moves on with every pass: 1 after exactly one pass.
    QCOMPARE(TestAccess::slower(c), 1);
}

void tst_capture::scopeHandOff_data()
{
    QTest::addColumn<int>("tab");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<int>("audioChannel");
    QTest::addColumn<int>("msDiv");
    QTest::addColumn<bool>("reached");
    QTest::addColumn<int>("timeBase");
    QTest::newRow("Oscilloscope, channel 1, 18 ms") << 1 << false << 0 << 0 << true << 1;
    QTest::newRow("Oscilloscope, channel 2, 91 ms") << 1 << false << 1 << 1 << true << 5;
    QTest::newRow("Oscilloscope, both, 181 ms") << 1 << false << 2 << 2 << true << 10;
    QTest::newRow("Oscilloscope, paused") << 1 << true << 0 << 0 << false << 0;
    QTest::newRow("WaterFall") << 0 << false << 0 << 0 << false << 0;
}

// Every 20 buffers (scopeCount past 17540) the two-channel buffer goes to the
// oscilloscope, with the channel choice and the time base, and a repaint is
// asked for, which must reach the view; but only on the Oscilloscope tab and
// not paused. Three channels per frame, so the pairs must hold the last
// channel.
void tst_capture::scopeHandOff()
{
    QFETCH(int, tab);
    QFETCH(bool, paused);
    QFETCH(int, audioChannel);
    QFETCH(int, msDiv);
    QFETCH(bool, reached);
    QFETCH(int, timeBase);
    Harness h;
    startForCapture(h);
    h.ui.tabV->setCurrentIndex(tab);
    h.ui.paused->setChecked(paused);
    choose(h.ui.audioChannel, audioChannel);
    choose(h.ui.msDiv, msDiv);
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, deadline));
    fft &c = *h.controller;
    oscopeView &scope = *h.ui.oScopeView;
    QCoreApplication::processEvents();
    QVERIFY(scope.shownTraces().empty());
    constexpr unsigned channels = 3;
    constexpr int framesPerHandOff = 20 * bufferFrames;
    // Inside -1..1, so that the view draws every sample where it lies, and
    // still one value per frame and channel.
    const auto scopeSample = [](long long frame, unsigned channel) {
        const float factors[] = {1.0f, -0.5f, -1.0f};
        return float(frame + 1) / 32768.0f * factors[channel];
    };

    for (int round = 0; round < 2; ++round) {
        TestAccess::isOk(scope) = 0;
        h.feedBuffers(19, bufferFrames, channels, scopeSample);
        QCOMPARE(TestAccess::isOk(scope), 0u);
        QCOMPARE(TestAccess::scopeCount(c), unsigned(19 * 2 * bufferFrames));
        h.feedBuffers(1, bufferFrames, channels, scopeSample);
        QCOMPARE(TestAccess::scopeCount(c), 0u);
        QCOMPARE(TestAccess::isOk(scope), reached ? 1u : 0u);
        if (!reached) {
            QCoreApplication::processEvents();
            QVERIFY(scope.shownTraces().empty());
            continue;
        }
        QCOMPARE(TestAccess::held(scope).audioChannels, audioChannel);
        QCOMPARE(TestAccess::held(scope).msDiv, timeBase);
        // Each hand-off holds the frames since the previous one.
        const int first = round * framesPerHandOff;
        for (int f = 0; f < framesPerHandOff; ++f) {
            QCOMPARE(TestAccess::held(scope).channels[2 * f], scopeSample(first + f, 0));
            QCOMPARE(TestAccess::held(scope).channels[2 * f + 1], scopeSample(first + f, channels - 1));
        }

        // The repaint takes the block.
        QTRY_COMPARE_WITH_TIMEOUT(TestAccess::isOk(scope), 0u, deadline);
        const bool both = audioChannel == 2;
        const std::vector<QLineF> &traces = scope.shownTraces();
        QCOMPARE(traces.size(), std::size_t((both ? 2 : 1) * (oscopeView::columns - 1)));
        const auto check = [&](int pairMember, double centre) {
            const unsigned channel = pairMember == 0 ? 0 : channels - 1;
            const std::vector<QLineF> segments = channelSegments(traces, both ? pairMember : 0, both);
            for (int i = 1; i < oscopeView::columns; ++i) {
                const double expected = centre + 100 * double(scopeSample(first + i * timeBase, channel));
                QVERIFY2(std::abs(segments[i - 1].y2() - expected) < 1e-3,
                         qPrintable(QString("round %1, channel %2, column %3: y %4, expected %5")
                                        .arg(round).arg(pairMember).arg(i).arg(segments[i - 1].y2()).arg(expected)));
            }
        };
        if (audioChannel != 1)
            check(0, 350);
        if (audioChannel != 0)
            check(1, 150);
    }
    QVERIFY(h.waitForPass(deadline));
}

void tst_capture::oversizedBuffer_data()
{
    QTest::addColumn<int>("tab");
    QTest::addColumn<unsigned>("channels");
    QTest::newRow("WaterFall, 2 channels") << 0 << 2u;
    QTest::newRow("Oscilloscope, 2 channels") << 1 << 2u;
    QTest::newRow("Oscilloscope, 3 channels") << 1 << 3u;
}

// One 50000-frame buffer would carry the block and the two-channel buffer
// past their capacity before the end-of-buffer tests; both must end at the
// capacity instead. The buffers the callback writes are swapped for ones with
// a guard band of canaries behind the capacity.
void tst_capture::oversizedBuffer()
{
    QFETCH(int, tab);
    QFETCH(unsigned, channels);
    Harness h;
    startForCapture(h);
    h.ui.tabV->setCurrentIndex(tab);
    fft &c = *h.controller;
    TestAccess::txRe(c) = guardedBuffer();
    TestAccess::xIm(c) = guardedBuffer();
    TestAccess::bothChans(c) = guardedBuffer();
    TestAccess::xRe(c) = guardedBuffer();
    TestAccess::isOk(*h.ui.oScopeView) = 0;

    constexpr int frames = 50000;
    std::vector<float> data(std::size_t(frames) * channels);
    for (int f = 0; f < frames; ++f)
        for (unsigned ch = 0; ch < channels; ++ch)
            data[std::size_t(f) * channels + ch] = sample(f, ch);
    feedRaw(c, data.data(), unsigned(data.size()), channels);
    QVERIFY(h.waitForPass(deadline));

    QVERIFY(TestAccess::count(c) <= unsigned(fft::capacity));
    QVERIFY(TestAccess::scopeCount(c) <= unsigned(fft::capacity));
    QCOMPARE(firstOverwrittenGuard(TestAccess::txRe(c)), -1);
    QCOMPARE(firstOverwrittenGuard(TestAccess::xIm(c)), -1);
    QCOMPARE(firstOverwrittenGuard(TestAccess::bothChans(c)), -1);
    QCOMPARE(firstOverwrittenGuard(TestAccess::xRe(c)), -1);

    if (tab == 1) {
        // The scope block that filled up was handed over, pairs intact, as
        // far as the view copies it.
        const oscopeView &scope = *h.ui.oScopeView;
        QCOMPARE(TestAccess::isOk(scope), 1u);
        QVERIFY(TestAccess::held(scope).floats >= 2 * int(fft::scopeFrames));
        for (int p = 0; p < TestAccess::held(scope).floats / 2; ++p) {
            const float first = TestAccess::held(scope).channels[2 * p];
            const long long frame = (long long)first - 1;
            QVERIFY(frame >= 0 && frame < frames);
            QCOMPARE(first, sample(frame, 0));
            QCOMPARE(TestAccess::held(scope).channels[2 * p + 1], sample(frame, channels - 1));
        }
    }
}

QTEST_MAIN(tst_capture)
#include "tst_capture.moc"
