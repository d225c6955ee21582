#include "CsvTable.h"
#include "Harness.h"
#include "PeakEstimate.h"

#include "specView.h"
#include "waterFallView.h"
#include "TestAccess.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

// The spectrum pass: levels against an independent double-precision DFT, the
// peak search, zero-filling and analysis length per span, the windows over
// the captured points (two tones 40 dB apart, a full-scale sine in dBFS),
// the level unit as the user reads it, averaging and silence. Passes run on the test thread (the update-rate
// throttle is tested with the filter choice, in tst_filters).
class tst_spectrum : public QObject {
    Q_OBJECT
private slots:
    void init();

    void levels_data();
    void levels();
    void absoluteScale_data();
    void absoluteScale();
    void peakSearch_data();
    void peakSearch();
    void lengthAndZeroFill_data();
    void lengthAndZeroFill();
    void windowSamples_data();
    void windowSamples();
    void twoTones_data();
    void twoTones();
    void fullScale_data();
    void fullScale();
    void levelUnitShown_data();
    void levelUnitShown();
    void averaging_data();
    void averaging();
    void silence_data();
    void silence();
    void holdOfPasses_data();
    void holdOfPasses();
    void holdSkipsLineBegunBeforeClear();
    void holdAcrossSilence_data();
    void holdAcrossSilence();
    void levelsAsFullConversion_data();
    void levelsAsFullConversion();
    void levelsBeyondAShorterLine_data();
    void levelsBeyondAShorterLine();
    void findPeakAtTheEdges_data();
    void findPeakAtTheEdges();
    void peakOfEqualMagnitudes_data();
    void peakOfEqualMagnitudes();

private:
    TemporarySettings settings;
};

namespace {

constexpr double twoPi = 6.283185307179586;

const char *const windowNames[] = {"none", "Hann", "Blackman-Harris 3", "Blackman-Harris 4"};

const char *const plotTypeNames[] = {"relative", "absolute", "dBFS"};

// Analysis length, the xRe range the pass clears and the points before it
// (the captured ones, which the window covers), per span 1..6.
struct SpanCase {
    int n;
    int clearFrom, clearTo;
    int captured;
};
constexpr SpanCase spanCases[] = {
    {44100, 4410, 44100, 4410}, {22050, 4410, 22050, 4410}, {8820, 4410, 8820, 4410},
    {4410, 0, 0, 4410},         {2205, 0, 0, 2205},         {1102, 551, 2000, 551},
};

// The bin nearest the frequency at the span.
int binOf(int span, double hz)
{
    return int(std::lround(hz * spanCases[span - 1].n / 44100));
}

// A first launch, with every pass reaching the views, at the given span,
// window and level type (0 relative, 1 absolute, 2 dBFS).
void startForPass(Harness &h, int span, int window, int plotType)
{
    h.start();
    h.ui.updateSpeed->setChecked(true);
    h.ui.bandWidth->setValue(span);
    h.ui.plotType->setCurrentIndex(plotType);
    // The pass reads the controller's copy of the window, which follows the
    // pop-up's index whenever it changes; set directly, so that a row can
    // give a number the pop-up has no item for.
    h.controller->windowFunction = window;
}

// Deterministic noise in [-1, 1).
struct Noise {
    std::uint32_t state = 12345;
    double next()
    {
        state = state * 1664525u + 1013904223u;
        return double(state >> 8) / double(1u << 23) - 1.0;
    }
};

// Fills all of xRe with a cosine at bin `bin` of an n-point analysis plus
// noise, so any part the pass should clear would show if it did not.
void fillTone(float *x, int n, int bin, double amplitude, double noise = 0.01)
{
    Noise r;
    for (int i = 0; i < fft::capacity; ++i)
        x[i] = float(amplitude * std::cos(twoPi * bin * i / n + 0.3) + noise * r.next());
}

// Reference window weights, in double precision; for the Blackman-Harris
// windows the cosines are rounded to single precision first.
double weight(int window, int i, int n)
{
    const double phi = i * 6.283185307 / (n - 1);
    const auto c = [phi](int m) { return double(float(std::cos(m * phi))); };
    switch (window) {
    case 1:
        return 0.5 - 0.5 * std::cos(phi);
    case 2:
        return 0.42323 - 0.49755 * c(1) + 0.07922 * c(2);
    case 3:
        return 0.35875 - 0.48829 * c(1) + 0.14128 * c(2) - 0.01168 * c(3);
    default:
        return 1.0;
    }
}

// What the transform should see: the captured points windowed, in double
// precision, then the zeros of the span's cleared range.
std::vector<double> analysedBlock(const float *x, int span, int window)
{
    const SpanCase &s = spanCases[span - 1];
    std::vector<double> block(s.n, 0.0);
    for (int i = 0; i < s.captured; ++i)
        block[i] = double(x[i]) * weight(window, i, s.captured);
    return block;
}

// The window's sum over the captured points: the magnitude of a full-scale
// sine on a bin centre is half of it.
double windowSum(int span, int window)
{
    const int m = spanCases[span - 1].captured;
    double sum = 0;
    for (int i = 0; i < m; ++i)
        sum += weight(window, i, m);
    return sum;
}

// |X[k]| of the plain DFT, one bin at a time (O(n)): enough for the handful of
// bins checked, where a full O(n^2) DFT at 44100 points is not.
double dftMagnitude(const std::vector<double> &x, int k)
{
    const auto n = static_cast<long long>(x.size());
    double re = 0, im = 0;
    for (long long j = 0; j < n; ++j) {
        const double a = twoPi * double((j * k) % n) / double(n);
        re += x[j] * std::cos(a);
        im -= x[j] * std::sin(a);
    }
    return std::hypot(re, im);
}

// The transform runs in single precision: against the double DFT the levels
// measured here differ by at most 3e-5 dB within 60 dB of the peak, and below
// that by an absolute magnitude error of about 1e-8 of the peak. Allowed:
// 0.001 dB (1.2e-4 relative, far below what a wrong window, zero-fill or
// level formula does), plus an absolute magnitude error of 1e-7 of the peak,
// which only matters for bins deep in the noise floor.
double toleranceDb(double magnitude, double peak)
{
    return 0.001 + 20 * std::log10(1 + 1e-7 * peak / magnitude);
}

// The level as the spectrum line holds it; dBFS levels 100 up.
double level(double magnitude, double peak, int plotType, double windowSum = 0)
{
    switch (plotType) {
    case 0:
        return 20 * std::log10(magnitude / peak) + 100;
    case 2:
        return 20 * std::log10(2 * magnitude / windowSum) + 100;
    default:
        return 20 * std::log10(magnitude) + 30;
    }
}

// The line as every pass made it before levels came only where they are
// read: the magnitudes of the last transform (yRe, yIm), the peak search over
// them and all N/2 bins converted, by the formula the pass has always used
// (log10 through the natural logarithm). Beyond N/2 the engine's line as it
// stands, which is what the views are handed there.
std::vector<float> fullConversion(fft &c, int plotType, double windowSum)
{
    const int bins = c.N / 2;
    const float *re = TestAccess::yRe(c).get();
    const float *im = TestAccess::yIm(c).get();
    std::vector<float> line(TestAccess::spectrumLine(c).get(), TestAccess::spectrumLine(c).get() + fft::capacity);
    for (int i = 0; i < bins; ++i)
        line[i] = std::sqrt(re[i] * re[i] + im[i] * im[i]);
    float peak = -100;
    for (int i = 11; i < bins; ++i)
        peak = line[i] > peak ? line[i] : peak;
    constexpr double log10e = 0.434294481903251827651;
    const double offset = plotType == 2 ? 100 + 20 * std::log10(2 / windowSum) : 30;
    for (int i = 0; i < bins; ++i)
        line[i] = plotType == 0 ? float(20 * (std::log(std::fabs(double(line[i] / peak))) * log10e) + 100)
                                : float(20 * (std::log(double(line[i])) * log10e) + offset);
    return line;
}

// The first bin at which two runs of floats differ in their bits, or -1.
int firstDifference(const float *a, const float *b, int count)
{
    for (int i = 0; i < count; ++i)
        if (std::memcmp(a + i, b + i, sizeof(float)) != 0)
            return i;
    return -1;
}

// Two tones, one among the bins shown from `offset` and one at 1 kHz, over
// noise; pass k of a test gets its own amplitudes and noise.
void fillTwoTones(float *x, int span, int offset, int k)
{
    const int n = spanCases[span - 1].n;
    Noise r;
    r.state += unsigned(k);
    const double shown = offset + 400.3, tone = binOf(span, 1000) + 0.4;
    for (int i = 0; i < fft::capacity; ++i)
        x[i] = float(0.3 / (k + 1) * std::cos(twoPi * shown * i / n) + 0.5 * std::cos(twoPi * tone * i / n + 0.3)
                     + 0.001 * r.next());
}

} // namespace

// Every case starts as a first launch: a span left by an earlier case would
// change the block size.
void tst_spectrum::init()
{
    programSettings().clear();
}

void tst_spectrum::levels_data()
{
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("window");
    QTest::addColumn<int>("plotType");
    for (int span = 1; span <= 6; ++span)
        for (int window = 0; window <= 3; ++window)
            for (int plotType = 0; plotType <= 2; ++plotType)
                QTest::addRow("span %d, %s, %s", span, windowNames[window], plotTypeNames[plotType])
                    << span << window << plotType;
}

// A 0.5 tone at about 1 kHz (an exact bin of the span's analysis length) over
// noise of 0.01, against a double-precision DFT of the same block, windowed
// and cleared by hand.
void tst_spectrum::levels()
{
    QFETCH(int, span);
    QFETCH(int, window);
    QFETCH(int, plotType);
    Harness h;
    startForPass(h, span, window, plotType);
    fft &c = *h.controller;
    QCOMPARE(c.bandwidthValue.load(), span);
    const int n = spanCases[span - 1].n;
    const int tone = 1000 * n / 44100;
    fillTone(TestAccess::xRe(c).get(), n, tone, 0.5);
    const std::vector<double> block = analysedBlock(TestAccess::xRe(c).get(), span, window);

    c.wfft();

    QCOMPARE(c.N, n);
    QCOMPARE(int(c.maxLocation), tone);
    QCOMPARE(TestAccess::held(*h.ui.sView).maxLocation, tone);
    double peak = 0;
    for (int k = tone - 3; k <= tone + 3; ++k)
        peak = std::max(peak, dftMagnitude(block, k));
    QCOMPARE(dftMagnitude(block, tone), peak);
    if (plotType == 0)
        QCOMPARE(TestAccess::level(c, tone), 100.0f);

    const int bins[] = {1, 11, tone - 2, tone - 1, tone, tone + 1, tone + 2, tone + 37, 3 * tone + 5, n / 2 - 1};
    for (int k : bins) {
        const double m = dftMagnitude(block, k);
        const double expected = level(m, peak, plotType, windowSum(span, window));
        const double actual = TestAccess::heldLevel(*h.ui.sView, k);
        const double tolerance = toleranceDb(m, peak);
        if (std::fabs(actual - expected) > tolerance)
            QFAIL(qPrintable(QString::asprintf("bin %d: level %.6f, reference %.6f (tolerance %.4f dB)",
                                               k, actual, expected, tolerance)));
    }
}

void tst_spectrum::absoluteScale_data()
{
    QTest::addColumn<float>("impulse");
    QTest::addColumn<float>("level");
    QTest::newRow("magnitude 1: 30") << 1.0f << 30.0f;
    QTest::newRow("magnitude 10: 50") << 10.0f << 50.0f;
    QTest::newRow("magnitude 1000: 90") << 1000.0f << 90.0f;
}

// An impulse has the same magnitude in every bin, computed exactly in single
// precision: the absolute scale can be read off without a reference DFT.
void tst_spectrum::absoluteScale()
{
    QFETCH(float, impulse);
    QFETCH(float, level);
    Harness h;
    startForPass(h, 4, 0, 1);
    fft &c = *h.controller;
    TestAccess::xRe(c)[0] = impulse;

    c.wfft();

    for (int k = 0; k < 2205; ++k)
        QCOMPARE(TestAccess::level(c, k), level);
}

void tst_spectrum::peakSearch_data()
{
    // Components as (bin, amplitude) at span 4 (4410 points, no window), or an
    // impulse of amplitude 1 at sample 0 when `impulse` is set.
    QTest::addColumn<QList<QPointF>>("tones");
    QTest::addColumn<bool>("impulse");
    QTest::addColumn<int>("peak");
    QTest::addColumn<int>("strongLowBin");
    QTest::newRow("one tone") << QList<QPointF>{{300, 0.5}} << false << 300 << -1;
    QTest::newRow("tone at bin 11") << QList<QPointF>{{11, 0.5}, {400, 0.3}} << false << 11 << -1;
    QTest::newRow("stronger tone at bin 5") << QList<QPointF>{{5, 1.0}, {200, 0.1}} << false << 200 << 5;
    QTest::newRow("stronger tone at bin 10") << QList<QPointF>{{10, 1.0}, {40, 0.01}} << false << 40 << 10;
    QTest::newRow("large DC offset") << QList<QPointF>{{0, 2.0}, {150, 0.2}} << false << 150 << 0;
    // Every bin has exactly the same magnitude: the lowest bin allowed wins.
    QTest::newRow("equal peaks (impulse)") << QList<QPointF>{} << true << 11 << -1;
}

// maxLocation is the strongest bin above 10, the lower of equal ones; a
// stronger component in bins 0 to 10 reads above 100 on the relative scale.
void tst_spectrum::peakSearch()
{
    QFETCH(QList<QPointF>, tones);
    QFETCH(bool, impulse);
    QFETCH(int, peak);
    QFETCH(int, strongLowBin);
    Harness h;
    startForPass(h, 4, 0, 0);
    fft &c = *h.controller;
    c.maxLocation = 999;
    float *x = TestAccess::xRe(c).get();
    for (int i = 0; i < 4410; ++i) {
        double v = impulse && i == 0 ? 1.0 : 0.0;
        for (const QPointF &t : tones)
            v += t.y() * std::cos(twoPi * t.x() * i / 4410);
        x[i] = float(v);
    }

    c.wfft();

    QCOMPARE(c.maxLocation, float(peak));
    QCOMPARE(TestAccess::held(*h.ui.sView).maxLocation, peak);
    QCOMPARE(TestAccess::level(c, peak), 100.0f);
    if (strongLowBin >= 0)
        QVERIFY2(TestAccess::level(c, strongLowBin) > 110.0f,
                 qPrintable(QString::number(TestAccess::level(c, strongLowBin))));
}

void tst_spectrum::lengthAndZeroFill_data()
{
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("bins");
    QTest::newRow("span 1: 44100 points, 22050 bins") << 1 << 22050;
    QTest::newRow("span 2: 22050 points, 11025 bins") << 2 << 11025;
    QTest::newRow("span 3: 8820 points, 4410 bins") << 3 << 4410;
    QTest::newRow("span 4: 4410 points, 2205 bins") << 4 << 2205;
    QTest::newRow("span 5: 2205 points, 1102 bins") << 5 << 1102;
    QTest::newRow("span 6: 1102 points, 551 bins") << 6 << 551;
}

// The pass clears the span's part of xRe (without a window the rest stays as
// it was), writes N/2 levels and leaves the line above them alone, except at
// span 6, where 551..1999 become 0. Both views get the whole line.
void tst_spectrum::lengthAndZeroFill()
{
    QFETCH(int, span);
    QFETCH(int, bins);
    Harness h;
    startForPass(h, span, 0, 1);
    fft &c = *h.controller;
    const SpanCase &s = spanCases[span - 1];
    constexpr float older = 777.0f;
    std::fill(TestAccess::spectrumLine(c).get(), TestAccess::spectrumLine(c).get() + fft::capacity, older);
    fillTone(TestAccess::xRe(c).get(), s.n, 7, 0.5, 0.1);
    const std::vector<float> before(TestAccess::xRe(c).get(), TestAccess::xRe(c).get() + fft::capacity);

    c.wfft();

    QCOMPARE(c.N, s.n);
    QCOMPARE(TestAccess::held(*h.ui.sView).sampleSize, s.n);
    for (int i = 0; i < fft::capacity; ++i) {
        const bool cleared = i >= s.clearFrom && i < s.clearTo;
        if (TestAccess::xRe(c)[i] != (cleared ? 0.0f : before[i]))
            QFAIL(qPrintable(QString::asprintf("xRe[%d] = %g", i, TestAccess::xRe(c)[i])));
    }
    for (int i = 0; i < fft::capacity; ++i) {
        const float v = TestAccess::level(c, i);
        const bool ok = i < bins ? std::isfinite(v) && v != older
                                 : v == ((span == 6 && i < 2000) ? 0.0f : older);
        if (!ok)
            QFAIL(qPrintable(QString::asprintf("spectrumLine[%d] = %g", i, v)));
    }
    const float *line = TestAccess::spectrumLine(c).get();
    QVERIFY(std::memcmp(TestAccess::held(*h.ui.sView).Xm.get(), line, bins * sizeof(float)) == 0);
    QVERIFY(std::memcmp(TestAccess::held(*h.ui.waterFall).Xm.get(), line, bins * sizeof(float)) == 0);
}

void tst_spectrum::windowSamples_data()
{
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("window");
    QTest::addColumn<double>("edge");   // weight of the first and last captured sample
    QTest::addColumn<double>("middle"); // weight of the middle one, M odd; < 0: M even
    // 0.42323 - 0.49755 + 0.07922 and 0.35875 - 0.48829 + 0.14128 - 0.01168 at
    // the edges; with M odd the middle sample sits at phi = pi, where every
    // window's terms add up to 1.
    const double bh3Edge = 0.0049, bh4Edge = 0.00006;
    QTest::newRow("4410 points, none") << 4 << 0 << 1.0 << -1.0;
    QTest::newRow("4410 points, Hann") << 4 << 1 << 0.0 << -1.0;
    QTest::newRow("4410 points, Blackman-Harris 3") << 4 << 2 << bh3Edge << -1.0;
    QTest::newRow("4410 points, Blackman-Harris 4") << 4 << 3 << bh4Edge << -1.0;
    QTest::newRow("4410 points, window 7 is none") << 4 << 7 << 1.0 << -1.0;
    QTest::newRow("2205 points, none") << 5 << 0 << 1.0 << 1.0;
    QTest::newRow("2205 points, Hann") << 5 << 1 << 0.0 << 1.0;
    QTest::newRow("2205 points, Blackman-Harris 3") << 5 << 2 << bh3Edge << 1.0;
    QTest::newRow("2205 points, Blackman-Harris 4") << 5 << 3 << bh4Edge << 1.0;
    QTest::newRow("2205 points, window -1 is none") << 5 << -1 << 1.0 << 1.0;
    // Zero-filled spans: the window spans the captured points, not N.
    QTest::newRow("4410 of 44100 points, Blackman-Harris 4") << 1 << 3 << bh4Edge << -1.0;
    QTest::newRow("4410 of 22050 points, Blackman-Harris 3") << 2 << 2 << bh3Edge << -1.0;
    QTest::newRow("4410 of 8820 points, none") << 3 << 0 << 1.0 << -1.0;
    QTest::newRow("4410 of 8820 points, Hann") << 3 << 1 << 0.0 << -1.0;
    QTest::newRow("551 of 1102 points, none") << 6 << 0 << 1.0 << 1.0;
    QTest::newRow("551 of 1102 points, Hann") << 6 << 1 << 0.0 << 1.0;
    QTest::newRow("551 of 1102 points, Blackman-Harris 3") << 6 << 2 << bh3Edge << 1.0;
    QTest::newRow("551 of 1102 points, Blackman-Harris 4") << 6 << 3 << bh4Edge << 1.0;
}

// The pass windows xRe in place: the captured points M carry every weight,
// the span's cleared range stays zero, and what lies beyond is untouched.
void tst_spectrum::windowSamples()
{
    QFETCH(int, span);
    QFETCH(int, window);
    QFETCH(double, edge);
    QFETCH(double, middle);
    Harness h;
    startForPass(h, span, window, 0);
    fft &c = *h.controller;
    const SpanCase &s = spanCases[span - 1];
    const int m = s.captured;
    float *x = TestAccess::xRe(c).get();
    // Samples vary, so a weight applied one sample off shows.
    const auto input = [](int i) { return float(0.75 + 0.125 * (i % 5)); };
    for (int i = 0; i < fft::capacity; ++i)
        x[i] = input(i);

    c.wfft();

    QVERIFY(std::fabs(x[0] - input(0) * edge) <= 1e-6 * input(0));
    QVERIFY(std::fabs(x[m - 1] - input(m - 1) * edge) <= 1e-6 * input(m - 1));
    if (middle > 0)
        QCOMPARE(x[(m - 1) / 2], float(input((m - 1) / 2) * middle));
    const int w = window >= 1 && window <= 3 ? window : 0;
    for (int i = 0; i < m; ++i) {
        const float expected = float(double(input(i)) * weight(w, i, m));
        // Two units in the last place: room for the rounding of an equally
        // correct evaluation of the weight, far below a wrong coefficient.
        if (std::fabs(x[i] - expected) > 3e-7f)
            QFAIL(qPrintable(QString::asprintf("xRe[%d] = %.9g, expected %.9g", i, x[i], expected)));
    }
    for (int i = m; i < fft::capacity; ++i) {
        const float expected = i >= s.clearFrom && i < s.clearTo ? 0.0f : input(i);
        if (x[i] != expected)
            QFAIL(qPrintable(QString::asprintf("xRe[%d] = %.9g, expected %.9g", i, x[i], expected)));
    }
}

void tst_spectrum::twoTones_data()
{
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("window");
    QTest::addColumn<double>("tolerance"); // dB, of the 40 dB between the tones
    QTest::addColumn<double>("floor");     // dB below the strong tone halfway, Hann; 0: not checked
    for (int span = 1; span <= 6; ++span) {
        // At span 6 a 551-point Hann window has its sidelobes 1 kHz (12.5 of
        // its 80 Hz bins) from a tone at -73 to -76 dB: its own floor there.
        const double hannFloor = span == 6 ? -70 : -90;
        QTest::addRow("span %d, Hann", span) << span << 1 << 0.5 << hannFloor;
        QTest::addRow("span %d, Blackman-Harris 3", span) << span << 2 << 0.5 << 0.0;
        QTest::addRow("span %d, Blackman-Harris 4", span) << span << 3 << 0.1 << 0.0;
    }
}

// 1 kHz at -6 dBFS with a tone 40 dB weaker at 3 kHz, each on a bin centre:
// the weak one reads 40 dB down at every span, and with Hann the floor
// between them lies far below it. A window stretched over the zero-filled
// tail meets the captured samples with its rising part only, and that ramp
// leaks the strong tone over the weak one.
void tst_spectrum::twoTones()
{
    QFETCH(int, span);
    QFETCH(int, window);
    QFETCH(double, tolerance);
    QFETCH(double, floor);
    Harness h;
    startForPass(h, span, window, 0);
    fft &c = *h.controller;
    const int n = spanCases[span - 1].n;
    const int strong = binOf(span, 1000), weak = binOf(span, 3000);
    float *x = TestAccess::xRe(c).get();
    for (int i = 0; i < fft::capacity; ++i)
        x[i] = float(0.5 * std::cos(twoPi * strong * i / n + 0.3) + 0.005 * std::cos(twoPi * weak * i / n + 1.1));

    c.wfft();

    const auto line = [&](int bin) { return TestAccess::heldLevel(*h.ui.sView, bin); };
    QCOMPARE(int(c.maxLocation), strong);
    const double apart = double(line(strong)) - double(line(weak));
    QVERIFY2(std::fabs(apart - 40) <= tolerance, qPrintable(QString::asprintf("%.3f dB apart", apart)));
    if (floor == 0)
        return;
    const int halfway = (strong + weak) / 2;
    float highest = line(halfway - 2);
    for (int k = halfway - 1; k < halfway + 3; ++k)
        highest = std::max(highest, line(k));
    QVERIFY2(highest - 100 < floor, qPrintable(QString::asprintf("floor %.1f dB", highest - 100.0)));
}

void tst_spectrum::fullScale_data()
{
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("window");
    QTest::addColumn<double>("amplitude");
    QTest::addColumn<double>("dBFS");
    for (int span = 1; span <= 6; ++span)
        for (int window = 0; window <= 3; ++window)
            QTest::addRow("span %d, %s, full scale", span, windowNames[window]) << span << window << 1.0 << 0.0;
    QTest::newRow("span 3, Hann, -20 dBFS") << 3 << 1 << 0.1 << -20.0;
    QTest::newRow("span 6, Blackman-Harris 4, -6.02 dBFS") << 6 << 3 << 0.5 << 20 * std::log10(0.5);
}

// A sine on a bin centre reads its own level in dBFS, 0 at full scale,
// whatever the span and the window.
void tst_spectrum::fullScale()
{
    QFETCH(int, span);
    QFETCH(int, window);
    QFETCH(double, amplitude);
    QFETCH(double, dBFS);
    Harness h;
    startForPass(h, span, window, 2);
    fft &c = *h.controller;
    const int tone = binOf(span, 1000);
    fillTone(TestAccess::xRe(c).get(), spanCases[span - 1].n, tone, amplitude, 0.0);

    c.wfft();

    const double shown = TestAccess::heldLevel(*h.ui.sView, tone) - 100.0;
    QVERIFY2(std::fabs(shown - dBFS) <= 0.05, qPrintable(QString::asprintf("%.4f dBFS", shown)));
}

void tst_spectrum::levelUnitShown_data()
{
    QTest::addColumn<int>("plotType");
    QTest::addColumn<QString>("unit");   // of the grid labels and the read-out
    QTest::addColumn<QString>("column"); // the CSV's level column
    QTest::newRow("relative") << 0 << "db" << "level_db";
    QTest::newRow("absolute") << 1 << "db" << "level_db";
    QTest::newRow("dBFS") << 2 << "dBFS" << "level_dbfs";
}

// The pop-up's item through a pass to what the user reads: the plot's dB
// labels, the marker's read-out and the exported CSV name the unit, and in
// dBFS a full-scale tone reads 0 on each.
void tst_spectrum::levelUnitShown()
{
    QFETCH(int, plotType);
    QFETCH(QString, unit);
    QFETCH(QString, column);
    Harness h;
    startForPass(h, 6, 1, 0);
    h.ui.plotType->setCurrentIndex(plotType);
    QCOMPARE(h.controller->plotTypeIndex.load(), plotType);
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, 30000));
    fft &c = *h.controller;
    const int tone = 25;
    h.ui.offS->setValue(0);
    QCOMPARE(h.ui.sView->specOffSet, 0);
    h.ui.sView->setgrid(1);
    h.ui.sView->markerState(1);
    h.ui.sView->zoomFreq(tone);
    fillTone(TestAccess::xRe(c).get(), 1102, tone, 1.0, 0.0);

    c.wfft();
    h.ui.sView->repaint();

    QStringList levelLabels;
    QString readout;
    for (const specView::Label &label : h.ui.sView->lastPicture().labels) {
        if (label.text.contains("Hz") && label.at.y() == 100)
            readout = label.text;
        else if (!label.text.contains("Hz"))
            levelLabels << label.text;
    }
    QStringList expected;
    for (const char *db : {"-80", "-60", "-40", "-20", "0"})
        expected << db + unit;
    QCOMPARE(levelLabels, expected);
    char level[32];
    std::snprintf(level, sizeof level, "%3.0f", double(TestAccess::heldLevel(*h.ui.sView, tone) - 100.0f));
    QCOMPARE(readout, "  1.000kHz " + QString(level) + unit);

    const CsvTable table = readCsv(c.captureCsv());
    QVERIFY2(table.error.isEmpty(), qPrintable(table.error));
    QCOMPARE(table.header, QStringList({"frequency_hz", column}));
    QCOMPARE(int(table.rows.size()), 551);
    for (int bin = 0; bin < 551; ++bin)
        if (float(table.rows[bin][1]) != TestAccess::heldLevel(*h.ui.sView, bin) - 100.0f)
            QFAIL(qPrintable(QString::asprintf("row %d: %g", bin, table.rows[bin][1])));
    if (plotType == 2)
        QVERIFY2(std::fabs(table.rows[tone][1]) <= 0.05, qPrintable(QString::number(table.rows[tone][1])));
}

void tst_spectrum::averaging_data()
{
    QTest::addColumn<int>("average"); // index A of the pop-up: 2A passes
    QTest::newRow("2 spectra") << 1;
    QTest::newRow("4 spectra") << 2;
    QTest::newRow("8 spectra") << 4;
}

// Over 2A passes the views change on the last only, showing the mean of the
// levels (not of the magnitudes: the amplitude halves each pass, so the two
// differ by dBs). averageCount counts 2, 3, .. and returns to 1.
void tst_spectrum::averaging()
{
    QFETCH(int, average);
    Harness h;
    startForPass(h, 4, 1, 1);
    h.ui.averageSamples->setCurrentIndex(average);
    fft &c = *h.controller;
    QCOMPARE(TestAccess::averageCount(c), 1);

    const int passes = 2 * average;
    const int tone = 100;
    const int bins[] = {20, tone - 1, tone, tone + 1, 500, 2204};
    std::vector<double> sum(std::size(bins), 0.0), tolerance(std::size(bins), 0.0);
    for (int pass = 1; pass <= passes; ++pass) {
        fillTone(TestAccess::xRe(c).get(), 4410, tone, 0.8 / (1 << (pass - 1)), 0.01);
        const std::vector<double> block = analysedBlock(TestAccess::xRe(c).get(), 4, 1);
        const double peak = dftMagnitude(block, tone);
        for (std::size_t b = 0; b < std::size(bins); ++b) {
            const double m = dftMagnitude(block, bins[b]);
            sum[b] += level(m, peak, 1);
            tolerance[b] += toleranceDb(m, peak) / passes;
        }
        TestAccess::isOk(*h.ui.sView) = 0;
        TestAccess::isOk(*h.ui.waterFall) = 0;

        c.wfft();

        const bool last = pass == passes;
        QCOMPARE(TestAccess::averageCount(c), last ? 1 : pass + 1);
        QCOMPARE(TestAccess::isOk(*h.ui.sView), last ? 1u : 0u);
        QCOMPARE(TestAccess::isOk(*h.ui.waterFall), last ? 1 : 0);
    }
    for (std::size_t b = 0; b < std::size(bins); ++b) {
        const double expected = sum[b] / passes;
        const double actual = TestAccess::heldLevel(*h.ui.sView, bins[b]);
        if (std::fabs(actual - expected) > tolerance[b])
            QFAIL(qPrintable(QString::asprintf("bin %d: %.6f, mean of levels %.6f (tolerance %.4f dB)",
                                               bins[b], actual, expected, tolerance[b])));
        QCOMPARE(TestAccess::heldLevel(*h.ui.waterFall, bins[b]), TestAccess::heldLevel(*h.ui.sView, bins[b]));
    }
}

void tst_spectrum::silence_data()
{
    QTest::addColumn<int>("plotType");
    QTest::newRow("relative") << 0;
    QTest::newRow("absolute") << 1;
}

// An all-zero block has no defined level (log of 0; relative: 0 / 0). The
// pass must still finish and hand the line on; the peak search still sets
// maxLocation, to the first bin it may choose.
void tst_spectrum::silence()
{
    QFETCH(int, plotType);
    Harness h;
    startForPass(h, 4, 1, plotType);
    fft &c = *h.controller;
    c.maxLocation = 999;

    c.wfft();

    QCOMPARE(c.maxLocation, 11.0f);
    QCOMPARE(TestAccess::isOk(*h.ui.sView), 1u);
    for (int k = 0; k < 2205; ++k)
        QVERIFY2(!std::isfinite(TestAccess::level(c, k)), qPrintable(QString::number(k)));
}

void tst_spectrum::holdOfPasses_data()
{
    QTest::addColumn<int>("mode"); // the Hold pop-up's index
    QTest::addColumn<int>("plotType");
    QTest::newRow("peak, absolute") << 1 << 1;
    QTest::newRow("minimum, absolute") << 2 << 1;
    QTest::newRow("peak, dBFS") << 1 << 2;
    QTest::newRow("minimum, relative") << 2 << 0;
}

// Three passes, tones at other bins and levels: the hold drawn with the last
// line is, for every bin of the whole line, the highest (or lowest) level of
// the three lines the view drew, in their unit.
void tst_spectrum::holdOfPasses()
{
    QFETCH(int, mode);
    QFETCH(int, plotType);
    Harness h;
    startForPass(h, 4, 1, plotType);
    fft &c = *h.controller;
    h.ui.traceHold->setCurrentIndex(mode);
    c.traceHold(h.ui.traceHold);
    const int n = 4410;
    const bool peak = mode == 1;
    std::vector<float> expected;
    const struct {
        int bin;
        double amplitude;
    } tones[] = {{100, 0.5}, {300, 0.05}, {100, 0.1}};
    for (const auto &tone : tones) {
        fillTone(TestAccess::xRe(c).get(), n, tone.bin, tone.amplitude);
        c.wfft();
        h.ui.sView->grab();
        const auto line = [&](int bin) { return TestAccess::heldLevel(*h.ui.sView, bin); };
        for (int k = 0; k < n / 2; ++k) {
            if (int(expected.size()) == k)
                expected.push_back(line(k));
            expected[k] = peak ? std::max(expected[k], line(k)) : std::min(expected[k], line(k));
        }
    }
    const specView::DrawnLine &drawn = h.ui.sView->exportLine();
    QCOMPARE(drawn.unit, plotType == 2 ? LevelUnit::dBFS : LevelUnit::db);
    QCOMPARE(int(drawn.hold.size()), n / 2);
    for (int k = 0; k < n / 2; ++k)
        if (drawn.hold[k] != expected[k])
            QFAIL(qPrintable(QString("bin %1: held %2, expected %3").arg(k).arg(drawn.hold[k]).arg(expected[k])));
    // Not the last line: where an earlier tone stood, the hold keeps it.
    const int earlier = peak ? 300 : 100;
    QVERIFY2(peak ? drawn.hold[earlier] > drawn.levels[earlier] + 10 : drawn.hold[earlier] < drawn.levels[earlier] - 10,
             qPrintable(QString("%1 against %2").arg(drawn.hold[earlier]).arg(drawn.levels[earlier])));
}

void tst_spectrum::holdAcrossSilence_data()
{
    QTest::addColumn<int>("mode"); // the Hold pop-up's index
    QTest::addColumn<int>("plotType");
    QTest::addColumn<QString>("blocks"); // t: a tone, 0: exact zeros
    QTest::newRow("minimum, a pause between tones") << 2 << 2 << "t0t";
    QTest::newRow("minimum, relative, pauses") << 2 << 0 << "0t00t0";
    QTest::newRow("peak, silence first") << 1 << 1 << "0tt";
    QTest::newRow("minimum, silence only") << 2 << 2 << "00";
    QTest::newRow("off, silence last") << 0 << 2 << "t0";
}

// Blocks of exact zeros (a stopped source) are drawn but stay out of the
// hold: it is the extreme of the tones' lines alone, a finite level at every
// bin. The CSV of the silent line last drawn leaves its levels' cells, which
// have no value, empty, and never says "inf" or "nan".
void tst_spectrum::holdAcrossSilence()
{
    QFETCH(int, mode);
    QFETCH(int, plotType);
    QFETCH(QString, blocks);
    Harness h;
    startForPass(h, 4, 1, plotType);
    fft &c = *h.controller;
    h.ui.traceHold->setCurrentIndex(mode);
    c.traceHold(h.ui.traceHold);
    const int n = 4410;
    std::vector<float> expected;
    int tones = 0;
    for (const QChar block : blocks) {
        float *x = TestAccess::xRe(c).get();
        if (block == 't')
            fillTone(x, n, 100 + 50 * tones, 0.5 / (1 + tones));
        else
            std::fill(x, x + fft::capacity, 0.0f);
        c.wfft();
        h.ui.sView->grab();
        if (block != 't')
            continue;
        ++tones;
        for (int k = 0; k < n / 2; ++k) {
            const float level = TestAccess::heldLevel(*h.ui.sView, k);
            if (int(expected.size()) == k)
                expected.push_back(level);
            expected[k] = mode == 1 ? std::max(expected[k], level) : std::min(expected[k], level);
        }
    }
    const specView::DrawnLine &drawn = h.ui.sView->exportLine();
    QCOMPARE(int(drawn.hold.size()), mode == 0 || tones == 0 ? 0 : n / 2);
    for (int k = 0; k < int(drawn.hold.size()); ++k)
        if (drawn.hold[k] != expected[k])
            QFAIL(qPrintable(QString("bin %1: held %2, expected %3").arg(k).arg(drawn.hold[k]).arg(expected[k])));

    const QByteArray csv = c.captureCsv();
    QVERIFY2(!csv.contains("inf") && !csv.contains("nan"), csv.left(200).constData());
    const CsvTable table = readCsv(csv);
    QVERIFY2(table.error.isEmpty(), qPrintable(table.error));
    QCOMPARE(int(table.rows.size()), n / 2);
    const bool silentLast = blocks.endsWith('0');
    for (int k = 0; k < n / 2; ++k) {
        const std::vector<double> &row = table.rows[std::size_t(k)];
        if (std::isnan(row[1]) != silentLast || (row.size() > 2 && !std::isfinite(row[2])))
            QFAIL(qPrintable(QString("row %1: %2").arg(k).arg(QString::fromLatin1(csv.split('\n').value(k + 1)))));
    }
}

// With averaging, a line is the mean of passes: one whose first pass came
// before a clear is drawn but not held, as it was made partly with what the
// clear undid; the next line starts the hold.
void tst_spectrum::holdSkipsLineBegunBeforeClear()
{
    Harness h;
    startForPass(h, 4, 1, 1);
    fft &c = *h.controller;
    h.ui.traceHold->setCurrentIndex(1);
    c.traceHold(h.ui.traceHold);
    h.ui.averageSamples->setCurrentIndex(1); // two passes a line
    const auto pass = [&](double amplitude) {
        fillTone(TestAccess::xRe(c).get(), 4410, 100, amplitude);
        c.wfft();
        h.ui.sView->grab();
    };
    pass(0.5);
    h.ui.actionClearHold->trigger();
    pass(0.5);
    const specView::DrawnLine &drawn = h.ui.sView->exportLine();
    QCOMPARE(int(drawn.levels.size()), 2205);
    QVERIFY(drawn.hold.empty());
    pass(0.01);
    pass(0.01);
    QCOMPARE(drawn.hold, drawn.levels);
}

void tst_spectrum::levelsAsFullConversion_data()
{
    QTest::addColumn<int>("plotType");
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("average"); // the pop-up's index A: 2A passes a line
    QTest::addColumn<bool>("hold");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("movedTo"); // the offset between the last pass and the draw; -1: stays
    const int offsets[] = {5000, 0, 0, 300, 0, 20};
    const int moves[] = {12000, 0, 0, 1100, 0, 45};
    for (int plotType = 0; plotType <= 2; ++plotType)
        for (int span : {1, 4, 6}) {
            for (int average : {0, 1})
                for (bool hold : {false, true})
                    QTest::addRow("%s, span %d, %s, hold %s", plotTypeNames[plotType], span,
                                  average ? "averaged" : "single", hold ? "on" : "off")
                        << plotType << span << average << hold << offsets[span - 1] << -1;
            QTest::addRow("%s, span %d, offset moves before the draw", plotTypeNames[plotType], span)
                << plotType << span << 0 << false << offsets[span - 1] << moves[span - 1];
        }
}

// What a view draws and what the CSV lists are, bit for bit, the levels of
// converting every bin as passes always did: the trace's 1000 bins, the
// waterfall's row, the marker's read-out, the hold and every CSV row, with
// averaging and the hold on or off and with the offset moved after the
// pass, where the views meet bins the pass left as powers.
void tst_spectrum::levelsAsFullConversion()
{
    QFETCH(int, plotType);
    QFETCH(int, span);
    QFETCH(int, average);
    QFETCH(bool, hold);
    QFETCH(int, offset);
    QFETCH(int, movedTo);
    Harness h;
    startForPass(h, span, 1, plotType);
    fft &c = *h.controller;
    h.ui.offS->setValue(offset);
    QCOMPARE(h.ui.sView->specOffSet, offset);
    h.ui.averageSamples->setCurrentIndex(average);
    h.ui.traceHold->setCurrentIndex(hold ? 1 : 0);
    c.traceHold(h.ui.traceHold);
    h.ui.sView->markerState(1);
    const int marker = 137;
    h.ui.sView->zoomFreq(marker);
    const int bins = spanCases[span - 1].n / 2;
    const double sum = windowSum(span, 1);

    std::vector<float> expected, expectedHold;
    const int passes = average ? 2 * average : 1;
    for (int line = 0, k = 0; line < (hold ? 2 : 1); ++line) {
        std::vector<float> mean;
        for (int pass = 0; pass < passes; ++pass, ++k) {
            fillTwoTones(TestAccess::xRe(c).get(), span, offset, k);
            c.wfft();
            const std::vector<float> levels = fullConversion(c, plotType, sum);
            if (mean.empty())
                mean = levels;
            else
                for (int i = 0; i < bins; ++i)
                    mean[i] += levels[i];
        }
        if (average)
            for (int i = 0; i < bins; ++i)
                mean[i] /= float(passes);
        expected = mean;
        if (line == 0)
            expectedHold.assign(mean.begin(), mean.begin() + bins);
        for (int i = 0; i < bins; ++i)
            expectedHold[i] = std::max(expectedHold[i], mean[i]);
        if (movedTo >= 0) {
            h.ui.offS->setValue(movedTo);
            QCOMPARE(h.ui.sView->specOffSet, movedTo);
        }
        h.ui.sView->grab();
        h.ui.waterFall->grab();
    }

    const int shown = h.ui.sView->specOffSet;
    int at = firstDifference(TestAccess::traceBins(*h.ui.sView).data(), expected.data() + shown, specView::plotWidth);
    QVERIFY2(at < 0, qPrintable(QString("trace, bin %1: %2, expected %3").arg(shown + at)
                                    .arg(TestAccess::traceBins(*h.ui.sView)[std::max(at, 0)]).arg(expected[shown + std::max(at, 0)])));
    at = firstDifference(TestAccess::fallRow(*h.ui.waterFall).data(), expected.data() + shown, waterFallView::imageWidth);
    QVERIFY2(at < 0, qPrintable(QString("waterfall, bin %1").arg(shown + at)));
    QCOMPARE(h.ui.sView->markerAReading().level, double(expected[shown + marker] - 100.0f));

    const specView::DrawnLine &drawn = h.ui.sView->exportLine();
    QCOMPARE(int(drawn.levels.size()), bins);
    at = firstDifference(drawn.levels.data(), expected.data(), bins);
    QVERIFY2(at < 0, qPrintable(QString("exported line, bin %1").arg(at)));
    QCOMPARE(int(drawn.hold.size()), hold ? bins : 0);
    if (hold) {
        at = firstDifference(drawn.hold.data(), expectedHold.data(), bins);
        QVERIFY2(at < 0, qPrintable(QString("hold, bin %1").arg(at)));
    }
    const CsvTable table = readCsv(c.captureCsv());
    QVERIFY2(table.error.isEmpty(), qPrintable(table.error));
    QCOMPARE(int(table.rows.size()), bins);
    // Nine digits bring back the float.
    for (int bin = 0; bin < bins; ++bin) {
        if (float(table.rows[bin][1]) != expected[bin] - 100.0f)
            QFAIL(qPrintable(QString("CSV row %1: %2, expected %3").arg(bin).arg(table.rows[bin][1]).arg(expected[bin] - 100.0f)));
        if (hold && float(table.rows[bin][2]) != expectedHold[bin] - 100.0f)
            QFAIL(qPrintable(QString("CSV row %1, hold: %2").arg(bin).arg(table.rows[bin][2])));
    }
}

void tst_spectrum::levelsBeyondAShorterLine_data()
{
    QTest::addColumn<int>("plotType");
    QTest::addColumn<int>("shorter"); // the span of the second pass
    QTest::newRow("relative, span 1 then 4") << 0 << 4;
    QTest::newRow("absolute, span 1 then 5") << 1 << 5;
    QTest::newRow("dBFS, span 1 then 6") << 2 << 6;
}

// Beyond its N/2 a line keeps what the longer line before it left there,
// which a narrow window's views show: levels, as a full conversion made
// them, not the powers that line kept outside the bins shown (and at span 6
// the zeros of 551 to 1999).
void tst_spectrum::levelsBeyondAShorterLine()
{
    QFETCH(int, plotType);
    QFETCH(int, shorter);
    Harness h;
    startForPass(h, 1, 1, plotType);
    fft &c = *h.controller;
    h.ui.offS->setValue(3000);
    fillTwoTones(TestAccess::xRe(c).get(), 1, 3000, 0);
    c.wfft();
    const std::vector<float> longer = fullConversion(c, plotType, windowSum(1, 1));
    h.ui.bandWidth->setValue(shorter);
    fillTwoTones(TestAccess::xRe(c).get(), shorter, 0, 1);
    c.wfft();
    const int from = spanCases[shorter - 1].n / 2;
    std::vector<float> expected(longer.begin() + from, longer.begin() + 22050);
    if (shorter == 6)
        std::fill(expected.begin(), expected.begin() + (2000 - from), 0.0f);
    const int at = firstDifference(TestAccess::spectrumLine(c).get() + from, expected.data(), int(expected.size()));
    QVERIFY2(at < 0, qPrintable(QString("bin %1: %2, expected %3").arg(from + at)
                                    .arg(TestAccess::spectrumLine(c)[from + std::max(at, 0)]).arg(expected[std::max(at, 0)])));
}

void tst_spectrum::findPeakAtTheEdges_data()
{
    QTest::addColumn<int>("plotType");
    QTest::addColumn<int>("offset");   // at the pass
    QTest::addColumn<int>("shownFrom"); // at the draw and Find Peak
    QTest::addColumn<int>("tone");      // bin; the tone lies 0.3 bins above it
    QTest::addColumn<bool>("markerOn"); // on: Find Peak looks within 10 columns of it
    QTest::newRow("relative, first column") << 0 << 300 << 300 << 300 << false;
    QTest::newRow("absolute, last column") << 1 << 300 << 300 << 1299 << false;
    QTest::newRow("dBFS, last column, marker beside it") << 2 << 300 << 300 << 1299 << true;
    QTest::newRow("relative, lowest bin it may take") << 0 << 0 << 0 << 11 << false;
    QTest::newRow("absolute, offset moved: the pass made none of them") << 1 << 300 << 600 << 1599 << false;
    QTest::newRow("relative, offset moved, first column") << 0 << 300 << 1100 << 1100 << false;
}

// Find Peak near the edges of the columns shown, where the refined read-out
// reads the bins beside the columns: at span 4 the marker lands on the
// tone's bin and the next line's read-out is, exactly, the vertex through
// the three levels of the full conversion. The offset moved after the pass
// leaves the whole search among bins the pass kept as powers.
void tst_spectrum::findPeakAtTheEdges()
{
    QFETCH(int, plotType);
    QFETCH(int, offset);
    QFETCH(int, shownFrom);
    QFETCH(int, tone);
    QFETCH(bool, markerOn);
    Harness h;
    startForPass(h, 4, 1, plotType);
    fft &c = *h.controller;
    QCOMPARE(h.ui.sView->width(), specView::plotWidth);
    h.ui.offS->setValue(offset);
    h.ui.sView->markerState(markerOn);
    h.ui.sView->zoomFreq(std::clamp(tone - shownFrom - 6, 0, 999));
    const int n = 4410;
    const auto fill = [&] {
        Noise r;
        float *x = TestAccess::xRe(c).get();
        for (int i = 0; i < fft::capacity; ++i)
            x[i] = float(0.5 * std::cos(twoPi * (tone + 0.3) * i / n) + 0.001 * r.next());
    };
    fill();
    c.wfft();
    h.ui.offS->setValue(shownFrom);
    QCOMPARE(h.ui.sView->specOffSet, shownFrom);
    h.ui.sView->grab();
    QVERIFY(h.ui.sView->findPeak());
    QCOMPARE(h.ui.sView->setMarkerFreq() + shownFrom, tone);

    h.ui.sView->markerState(1);
    fill();
    c.wfft();
    const std::vector<float> v = fullConversion(c, plotType, windowSum(4, 1));
    h.ui.sView->grab();
    const std::optional<PeakEstimate> vertex = estimatePeak(v[tone - 1], v[tone], v[tone + 1]);
    QVERIFY(vertex);
    const specView::MarkerReading &reading = h.ui.sView->markerAReading();
    QVERIFY(reading.refined);
    QVERIFY2(reading.frequency == (tone + vertex->offset) * (44100.0 / n), qPrintable(QString::number(reading.frequency, 'g', 17)));
    QVERIFY2(reading.level == vertex->level - 100, qPrintable(QString::number(reading.level, 'g', 17)));
}

namespace {

// Two powers as re^2 + im^2 makes them, the second the next float above
// the first, whose single-precision square roots are equal: the magnitudes
// tie though the powers do not.
struct TiedPowers {
    float re = 0;   // the first: re^2 + 0^2
    float im = 0;   // the second: re^2 + im^2
    bool found = false;
};

TiedPowers tiedPowers()
{
    for (float re = 1.2f; re < 1.3f; re = std::nextafter(re, 2.0f)) {
        const float low = re * re;
        const float high = std::nextafter(low, 4.0f);
        for (float im = 2e-4f; im < 6e-4f; im += 1e-6f) {
            const float power = re * re + im * im;
            if (power == high)
                return {re, im, std::sqrt(low) == std::sqrt(high)};
            if (power > high)
                break;
        }
    }
    return {};
}

} // namespace

void tst_spectrum::peakOfEqualMagnitudes_data()
{
    // Bins 20 and 30 of a line at span 4, every other bin weaker: as the
    // pair of tied powers, low or high; "same" is low in both; "larger" a
    // magnitude clearly above. 0 leaves the bin weak.
    QTest::addColumn<QString>("bin20");
    QTest::addColumn<QString>("bin30");
    QTest::addColumn<QString>("bin5");
    QTest::addColumn<int>("peak");
    QTest::newRow("tied magnitudes, the higher power later") << "low" << "high" << "0" << 20;
    QTest::newRow("tied magnitudes, the higher power first") << "high" << "low" << "0" << 20;
    QTest::newRow("equal powers") << "low" << "low" << "0" << 20;
    QTest::newRow("a larger magnitude later") << "low" << "larger" << "0" << 30;
    QTest::newRow("a larger magnitude at bin 5 does not count") << "low" << "high" << "larger" << 20;
}

// The search compares powers: of magnitudes equal in single precision the
// lowest bin wins even where its power is the lower, and the peak's
// magnitude is the square root of the power at that bin, as the search over
// magnitudes gave them.
void tst_spectrum::peakOfEqualMagnitudes()
{
    QFETCH(QString, bin20);
    QFETCH(QString, bin30);
    QFETCH(QString, bin5);
    QFETCH(int, peak);
    const TiedPowers tied = tiedPowers();
    QVERIFY(tied.found);
    Harness h;
    startForPass(h, 4, 0, 0);
    fft &c = *h.controller;
    c.N = 4410;
    float *re = TestAccess::yRe(c).get();
    float *im = TestAccess::yIm(c).get();
    Noise r;
    for (int i = 0; i < 2205; ++i) {
        re[i] = float(0.5 * r.next());
        im[i] = float(0.5 * r.next());
    }
    const auto set = [&](int bin, const QString &kind) {
        if (kind == "0")
            return;
        re[bin] = kind == "larger" ? 1.5f : tied.re;
        im[bin] = kind == "high" ? tied.im : 0.0f;
    };
    set(20, bin20);
    set(30, bin30);
    set(5, bin5);
    const float magnitude = std::sqrt(re[peak] * re[peak] + im[peak] * im[peak]);

    const float found = TestAccess::powersAndPeak(c);
    QVERIFY2(std::memcmp(&found, &magnitude, sizeof found) == 0, qPrintable(QString::number(found, 'g', 9)));
    QCOMPARE(int(c.maxLocation), peak);
}

QTEST_MAIN(tst_spectrum)
#include "tst_spectrum.moc"
