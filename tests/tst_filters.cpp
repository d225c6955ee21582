#include "Harness.h"
#include "TestAccess.h"

#include <QtTest>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

// The three biquads over the analysis buffer: their gains on settled tones,
// the history each carries from run to run (to the bit, and never a NaN or
// infinite one past the run that met a bad sample), the choice of filter in
// a pass and the passes of each update rate that reach the views, and the
// controls that set Fc, Bp and filtering on or off.
class tst_filters : public QObject {
    Q_OBJECT
private slots:
    void settledGain_data();
    void settledGain();
    void noTransientInLaterRuns_data();
    void noTransientInLaterRuns();
    void historyKeptPerFilter_data();
    void historyKeptPerFilter();
    void runsMatchReference_data();
    void runsMatchReference();
    void badSampleDoesNotPoison_data();
    void badSampleDoesNotPoison();
    void passRunsSelectedFilter_data();
    void passRunsSelectedFilter();
    void parameterControls_data();
    void parameterControls();
    void filtersCheckBox();
    void startValues();
};

namespace {

enum Kind { lowPass, highPass, bandPass };

constexpr int runLength = 44100;
constexpr double pi = 3.14159265358979323846;

struct Coefficients {
    double a, b, g;
};

// alpha, beta and gamma written out from the filter definitions in double
// precision.
Coefficients referenceCoefficients(Kind kind, double fc, double bp)
{
    const double theta = 6.283185307 * fc / 44100;
    double a, b, g;
    if (kind == bandPass) {
        const double q = fc / bp;
        b = 0.5 * (1 + std::tan(-theta / (2 * q))) / (1 + std::tan(theta / (2 * q)));
        g = (0.5 + b) * std::cos(theta);
        a = (0.5 - b) * 0.5;
    } else {
        b = 0.5 * (1 - 0.2 * std::sin(theta)) / (1 + 0.2 * std::sin(theta));
        g = (0.5 + b) * std::cos(theta);
        a = (0.5 + b + (kind == highPass ? g : -g)) * 0.25;
    }
    return {a, b, g};
}

// |H(e^jw)| of y0 = 2(a S + g y1 - b y2): an independent check on what the
// runs measure.
double referenceGain(Kind kind, double fc, double bp, double f)
{
    const auto [a, b, g] = referenceCoefficients(kind, fc, bp);
    const std::complex<double> z1 = std::polar(1.0, -2 * pi * f / 44100);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> numerator = kind == lowPass    ? 1.0 + 2.0 * z1 + z2
                                           : kind == highPass ? 1.0 - 2.0 * z1 + z2
                                                              : 1.0 - z2;
    return std::abs(2 * a * numerator / (1.0 - 2 * g * z1 + 2 * b * z2));
}

// The recurrence itself, sample by sample as defined: y0 = 2(a S + g y1 -
// b y2) in double precision, stored in single precision, and the stored
// value carried on as y1. Runs in place over `x`, from and into `h`.
void referenceRun(Kind kind, double fc, double bp, float *x, fft::BiquadHistory &h)
{
    const auto [a, b, g] = referenceCoefficients(kind, fc, bp);
    for (int i = 0; i < 44100; ++i) {
        const double x0 = x[i];
        const double s = kind == lowPass    ? x0 + 2 * h.x1 + h.x2
                         : kind == highPass ? x0 - 2 * h.x1 + h.x2
                                            : x0 - h.x2;
        x[i] = float(2 * (a * s + g * h.y1 - b * h.y2));
        h = {x0, h.x1, double(x[i]), h.y1};
    }
}

// A controller whose filters run on tones written straight into xRe.
struct FilterRig {
    FilterRig(double fc = 2500, double bp = 100)
    {
        h.controller->Fc = fc;
        h.controller->Bp = bp;
    }
    float *x() { return TestAccess::xRe(*h.controller).get(); }
    // Run `run` (from 0) of a continuous tone of f Hz; 0 Hz is the constant
    // `amplitude`. One run is one second, so runs of the same tone join up.
    void fillTone(int run, double f, double amplitude)
    {
        for (int i = 0; i < runLength; ++i) {
            const double t = (double(run) * runLength + i) / 44100;
            x()[i] = float(f == 0 ? amplitude : amplitude * std::sin(2 * pi * f * t));
        }
    }
    void run(Kind kind)
    {
        switch (kind) {
        case lowPass:
            h.controller->lowPass();
            break;
        case highPass:
            h.controller->highPass();
            break;
        case bandPass:
            h.controller->bandPass();
            break;
        }
    }
    std::vector<float> output(int count) { return {x(), x() + count}; }
    fft::BiquadHistory &history(Kind kind)
    {
        return kind == lowPass    ? TestAccess::lowPassHistory(*h.controller)
               : kind == highPass ? TestAccess::highPassHistory(*h.controller)
                                  : TestAccess::bandPassHistory(*h.controller);
    }

    TemporarySettings settings;
    Harness h;
};

// Amplitude of the f Hz component over the last 4410 samples (whole periods
// of every tone used here), by projection; for 0 Hz the mean.
double amplitudeAtEnd(const float *y, double f)
{
    const int n = 4410;
    const int first = runLength - n;
    double s = 0, c = 0;
    for (int i = first; i < runLength; ++i) {
        const double phase = 2 * pi * f * double(i) / 44100;
        s += y[i] * std::sin(phase);
        c += y[i] * std::cos(phase);
    }
    if (f == 0)
        return c / n;
    return 2 * std::hypot(s, c) / n;
}

double maxDifference(const std::vector<float> &a, const std::vector<float> &b)
{
    double d = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::fabs(double(a[i]) - double(b[i])));
    return d;
}

bool operator==(const fft::BiquadHistory &a, const fft::BiquadHistory &b)
{
    return a.x1 == b.x1 && a.x2 == b.x2 && a.y1 == b.y1 && a.y2 == b.y2;
}

// Equal to the bit, signed zeros and all.
bool sameBits(const fft::BiquadHistory &a, const fft::BiquadHistory &b)
{
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    return bits(a.x1) == bits(b.x1) && bits(a.x2) == bits(b.x2) && bits(a.y1) == bits(b.y1)
           && bits(a.y2) == bits(b.y2);
}

QString describe(const fft::BiquadHistory &h)
{
    return QString("x1 %1, x2 %2, y1 %3, y2 %4")
        .arg(h.x1, 0, 'g', 17).arg(h.x2, 0, 'g', 17).arg(h.y1, 0, 'g', 17).arg(h.y2, 0, 'g', 17);
}

} // namespace

Q_DECLARE_METATYPE(Kind)

void tst_filters::settledGain_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<double>("fc");
    QTest::addColumn<double>("bp");
    QTest::addColumn<double>("frequency");
    QTest::addColumn<double>("gain");
    QTest::addColumn<double>("tolerance");

    QTest::newRow("low-pass, constant") << lowPass << 2500.0 << 100.0 << 0.0 << 1.0 << 1e-4;
    QTest::newRow("low-pass, at Fc") << lowPass << 2500.0 << 100.0 << 2500.0 << 2.5 << 1e-3;
    QTest::newRow("low-pass, 20 kHz") << lowPass << 2500.0 << 100.0 << 20000.0 << 0.0007 << 0.00005;
    QTest::newRow("low-pass, Fc 1000 at Fc") << lowPass << 1000.0 << 100.0 << 1000.0 << 2.5 << 1e-3;
    QTest::newRow("high-pass, constant") << highPass << 2500.0 << 100.0 << 0.0 << 0.0 << 1e-6;
    QTest::newRow("high-pass, at Fc") << highPass << 2500.0 << 100.0 << 2500.0 << 2.5 << 1e-3;
    QTest::newRow("high-pass, 20 kHz") << highPass << 2500.0 << 100.0 << 20000.0 << 1.0 << 2e-3;
    QTest::newRow("band-pass, at Fc") << bandPass << 2500.0 << 100.0 << 2500.0 << 1.0 << 1e-3;
    QTest::newRow("band-pass, 2450 Hz") << bandPass << 2500.0 << 100.0 << 2450.0 << 0.70 << 0.006;
    QTest::newRow("band-pass, 2550 Hz") << bandPass << 2500.0 << 100.0 << 2550.0 << 0.71 << 0.006;
    QTest::newRow("band-pass, constant") << bandPass << 2500.0 << 100.0 << 0.0 << 0.0 << 1e-6;
    QTest::newRow("band-pass, Fc 5000 Bp 500 at Fc") << bandPass << 5000.0 << 500.0 << 5000.0 << 1.0 << 1e-3;
}

void tst_filters::settledGain()
{
    QFETCH(Kind, kind);
    QFETCH(double, fc);
    QFETCH(double, bp);
    QFETCH(double, frequency);
    QFETCH(double, gain);
    QFETCH(double, tolerance);

    const double amplitude = 0.5;
    FilterRig rig(fc, bp);
    for (int run = 0; run < 3; ++run) {
        rig.fillTone(run, frequency, amplitude);
        rig.run(kind);
    }
    const double measured = amplitudeAtEnd(rig.x(), frequency) / amplitude;
    const double reference = referenceGain(kind, fc, bp, frequency);
    QVERIFY2(std::fabs(measured - gain) <= tolerance,
             qPrintable(QString("measured %1, expected about %2").arg(measured, 0, 'g', 8).arg(gain)));
    QVERIFY2(std::fabs(measured - reference) <= 1e-4 * reference + 2e-6,
             qPrintable(QString("measured %1, |H| %2").arg(measured, 0, 'g', 8).arg(reference, 0, 'g', 8)));
}

void tst_filters::noTransientInLaterRuns_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<double>("frequency");
    QTest::newRow("low-pass, constant") << lowPass << 0.0;
    QTest::newRow("low-pass, 2500 Hz") << lowPass << 2500.0;
    QTest::newRow("high-pass, 2500 Hz") << highPass << 2500.0;
    QTest::newRow("high-pass, 1000 Hz") << highPass << 1000.0;
    QTest::newRow("band-pass, 2500 Hz") << bandPass << 2500.0;
    QTest::newRow("band-pass, 2450 Hz") << bandPass << 2450.0;
}

// A tone that continues from run to run must come out as one continuous
// tone: every later run starts settled. All the tones here repeat every
// 0.05 s, so a settled output at sample i equals the one half a second on.
void tst_filters::noTransientInLaterRuns()
{
    QFETCH(Kind, kind);
    QFETCH(double, frequency);

    const int head = 2000;
    const int settled = 22050;
    FilterRig rig;
    for (int run = 0; run < 3; ++run) {
        rig.fillTone(run, frequency, 0.5);
        rig.run(kind);
        const std::vector<float> start = rig.output(head);
        const std::vector<float> later(rig.x() + settled, rig.x() + settled + head);
        const double difference = maxDifference(start, later);
        if (run == 0)
            QVERIFY2(difference > 1e-2, "the first run, from rest, shows no transient");
        else
            QVERIFY2(difference < 1e-5,
                     qPrintable(QString("run %1 starts off by %2").arg(run + 1).arg(difference)));
    }
}

void tst_filters::historyKeptPerFilter_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("low-pass") << lowPass;
    QTest::newRow("high-pass") << highPass;
    QTest::newRow("band-pass") << bandPass;
}

// A filter interrupted by runs of the other two resumes as if they had not
// run: compared with a controller that ran only this filter.
void tst_filters::historyKeptPerFilter()
{
    QFETCH(Kind, kind);

    // 2450 Hz through the 2500/100 band-pass and a 1 kHz tone through the
    // others leave a history far from any other filter's.
    const double tone = kind == bandPass ? 2450 : 1000;
    FilterRig alone, interrupted;
    for (FilterRig *rig : {&alone, &interrupted}) {
        rig->fillTone(0, tone, 0.5);
        rig->run(kind);
    }
    // The history is the last two inputs and the last two outputs as
    // stored, in single precision.
    FilterRig input;
    input.fillTone(0, tone, 0.5);
    const float *in = input.x();
    const float *out = interrupted.x();
    QVERIFY(interrupted.history(kind).x1 == double(in[runLength - 1]));
    QVERIFY(interrupted.history(kind).x2 == double(in[runLength - 2]));
    QVERIFY(interrupted.history(kind).y1 == double(out[runLength - 1]));
    QVERIFY(interrupted.history(kind).y2 == double(out[runLength - 2]));
    const fft::BiquadHistory kept = interrupted.history(kind);
    for (Kind other : {lowPass, highPass, bandPass}) {
        if (other == kind)
            continue;
        interrupted.fillTone(0, 7000, 0.9);
        interrupted.run(other);
    }
    QVERIFY(interrupted.history(kind) == kept);

    for (FilterRig *rig : {&alone, &interrupted}) {
        rig->fillTone(1, tone, 0.5);
        rig->run(kind);
    }
    QCOMPARE(interrupted.output(runLength), alone.output(runLength));
}

void tst_filters::runsMatchReference_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<double>("amplitude");
    QTest::addColumn<int>("silentTail"); // samples of silence that end each run

    for (Kind kind : {lowPass, highPass, bandPass}) {
        const char *name = kind == lowPass ? "low-pass" : kind == highPass ? "high-pass" : "band-pass";
        QTest::addRow("%s, noise", name) << kind << 1.0 << 0;
        QTest::addRow("%s, noise at 1e30", name) << kind << 1e30 << 0;
        // The history decays into single precision's subnormal numbers.
        QTest::addRow("%s, noise then silence", name) << kind << 1.0 << 4100;
    }
}

// Three runs in a row against the recurrence computed here: every output
// and the history carried between runs agree to the bit, however large or
// small the history is.
void tst_filters::runsMatchReference()
{
    QFETCH(Kind, kind);
    QFETCH(double, amplitude);
    QFETCH(int, silentTail);

    const double fc = 1800, bp = 300;
    FilterRig rig(fc, bp);
    fft::BiquadHistory reference;
    std::vector<float> expected(runLength);
    quint32 state = 7;
    for (int run = 0; run < 3; ++run) {
        for (int i = 0; i < runLength; ++i) {
            state = state * 1664525u + 1013904223u;
            const double noise = double(state) / 4294967296.0 * 2 - 1;
            rig.x()[i] = i < runLength - silentTail ? float(amplitude * noise) : 0.0f;
        }
        std::copy(rig.x(), rig.x() + runLength, expected.begin());
        referenceRun(kind, fc, bp, expected.data(), reference);
        rig.run(kind);

        const fft::BiquadHistory &carried = rig.history(kind);
        QVERIFY2(std::isfinite(reference.y1) && reference.y1 != 0, qPrintable(describe(reference)));
        if (silentTail > 0)
            QVERIFY2(std::fabs(reference.y1) < std::numeric_limits<float>::min(), qPrintable(describe(reference)));
        QVERIFY2(sameBits(carried, reference), qPrintable(QString("run %1: %2, reference %3")
                                                              .arg(run + 1)
                                                              .arg(describe(carried), describe(reference))));
        const auto sameFloat = [](float a, float b) {
            return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
        };
        QVERIFY2(std::equal(expected.begin(), expected.end(), rig.x(), sameFloat),
                 qPrintable(QString("run %1 differs from the recurrence").arg(run + 1)));
    }
}

void tst_filters::badSampleDoesNotPoison_data()
{
    QTest::addColumn<int>("filterType");
    QTest::addColumn<float>("bad");
    QTest::addColumn<int>("at"); // index of the bad sample in the run

    const float infinity = std::numeric_limits<float>::infinity();
    const struct {
        const char *name;
        float value;
    } badValues[] = {{"NaN", std::numeric_limits<float>::quiet_NaN()}, {"+inf", infinity}, {"-inf", -infinity}};
    for (int type : {0, 1, 2}) {
        const char *kind = type == 0 ? "low-pass" : type == 1 ? "high-pass" : "band-pass";
        for (const auto &bad : badValues) {
            QTest::addRow("%s, %s in the block", kind, bad.name) << type << bad.value << 1000;
            // Past the analysed block, but still in the history carried on.
            QTest::addRow("%s, %s as the run's last sample", kind, bad.name) << type << bad.value << runLength - 1;
        }
    }
}

// One NaN or infinite sample through a filter in a pass: from the next pass
// on, clean input gives a clean spectrum again, as from a filter at rest.
void tst_filters::badSampleDoesNotPoison()
{
    QFETCH(int, filterType);
    QFETCH(float, bad);
    QFETCH(int, at);

    // Span 3 (5 Hz bins, 4410 samples analysed): 2500 Hz, at Fc of all
    // three filters, is bin 500.
    const double tone = 2500;
    const int toneBin = 500;
    FilterRig poisoned, fresh;
    for (FilterRig *rig : {&poisoned, &fresh}) {
        rig->h.start();
        rig->h.ui.filterType->setCurrentIndex(filterType);
        rig->h.ui.filters->click();
        rig->h.ui.updateSpeed->setChecked(true);
        QCOMPARE(rig->h.controller->bandwidthValue.load(), 3);
    }
    const Kind kind = Kind(filterType);

    poisoned.fillTone(0, tone, 0.5);
    poisoned.x()[at] = bad;
    poisoned.h.controller->wfft();
    QVERIFY2(sameBits(poisoned.history(kind), fft::BiquadHistory{}),
             qPrintable("history after the bad run: " + describe(poisoned.history(kind))));

    for (FilterRig *rig : {&poisoned, &fresh}) {
        rig->fillTone(1, tone, 0.5);
        rig->h.controller->wfft();
    }
    fft &c = *poisoned.h.controller;
    QCOMPARE(int(c.maxLocation), toneBin);
    // Relative levels: the peak bin is at 100 (0 dB).
    QCOMPARE(TestAccess::level(c, toneBin), 100.0f);
    for (int i = 0; i < 8820 / 2; ++i)
        QVERIFY2(std::isfinite(TestAccess::level(c, i)), qPrintable(QString("bin %1 is %2").arg(i).arg(TestAccess::level(c, i))));
    for (int i = 0; i < 8820 / 2; ++i)
        QCOMPARE(TestAccess::level(c, i), TestAccess::level(*fresh.h.controller, i));
    QVERIFY(sameBits(poisoned.history(kind), fresh.history(kind)));
}

void tst_filters::passRunsSelectedFilter_data()
{
    QTest::addColumn<int>("filterType");
    QTest::addColumn<bool>("filterOn");
    QTest::addColumn<int>("expected"); // the filter whose history moves, -1 none
    QTest::addColumn<bool>("updateSpeed");
    QTest::addColumn<QString>("shown"); // per pass: y reaches the views, n not
    const QString normalRate = "ynnynny", fastRate = "yyyyyyy";
    QTest::newRow("low-pass") << 0 << true << int(lowPass) << false << normalRate;
    QTest::newRow("high-pass") << 1 << true << int(highPass) << false << normalRate;
    QTest::newRow("band-pass") << 2 << true << int(bandPass) << false << normalRate;
    QTest::newRow("index 3 is band-pass too") << 3 << true << int(bandPass) << false << normalRate;
    QTest::newRow("filter off") << 2 << false << -1 << false << normalRate;
    QTest::newRow("high-pass, fast updates") << 1 << true << int(highPass) << true << fastRate;
    QTest::newRow("filter off, fast updates") << 0 << false << -1 << true << fastRate;
}

// Seven passes in a row: with the normal update rate only the first of every
// three reaches the views, and the filter must still run in each of them.
void tst_filters::passRunsSelectedFilter()
{
    QFETCH(int, filterType);
    QFETCH(bool, filterOn);
    QFETCH(int, expected);
    QFETCH(bool, updateSpeed);
    QFETCH(QString, shown);

    FilterRig rig;
    rig.h.start();
    if (rig.h.ui.filterType->count() <= filterType)
        rig.h.ui.filterType->addItem("Band-pass (extra)");
    rig.h.ui.filterType->setCurrentIndex(filterType);
    if (filterOn)
        rig.h.ui.filters->click();
    rig.h.ui.updateSpeed->setChecked(updateSpeed);
    QCOMPARE(rig.h.controller->doFilter.load(), filterOn);

    const float levels[] = {0.25f, -0.5f, 0.75f, 0.125f, -0.25f, 0.5f, -0.75f};
    for (int pass = 0; pass < 7; ++pass) {
        const QByteArray where = QString("pass %1").arg(pass + 1).toUtf8();
        std::fill(rig.x(), rig.x() + runLength, levels[pass]);
        TestAccess::isOk(*rig.h.ui.sView) = 0;
        TestAccess::isOk(*rig.h.ui.waterFall) = 0;
        rig.h.controller->wfft();
        const bool reached = shown[pass] == 'y';
        QVERIFY2(TestAccess::isOk(*rig.h.ui.sView) == (reached ? 1u : 0u), where.constData());
        QVERIFY2(TestAccess::isOk(*rig.h.ui.waterFall) == (reached ? 1 : 0), where.constData());
        for (Kind kind : {lowPass, highPass, bandPass}) {
            const fft::BiquadHistory &h = rig.history(kind);
            if (int(kind) == expected) {
                // The last input of this pass's buffer is in the history.
                QVERIFY2(h.x1 == double(levels[pass]) && h.x2 == double(levels[pass]),
                         qPrintable(where + ": " + describe(h)));
            } else {
                QVERIFY2(h == fft::BiquadHistory{}, qPrintable(QString("%1: filter %2 ran").arg(where).arg(int(kind))));
            }
        }
    }
}

void tst_filters::parameterControls_data()
{
    QTest::addColumn<bool>("corner"); // Fc, else Bp
    QTest::addColumn<bool>("bySlider");
    QTest::addColumn<int>("value");
    QTest::newRow("Fc slider") << true << true << 4000;
    QTest::newRow("Fc field") << true << false << 1234;
    QTest::newRow("Fc field at its minimum") << true << false << 20;
    QTest::newRow("Bp slider") << false << true << 250;
    QTest::newRow("Bp field") << false << false << 777;
    QTest::newRow("Bp slider at its maximum") << false << true << 5000;
}

void tst_filters::parameterControls()
{
    QFETCH(bool, corner);
    QFETCH(bool, bySlider);
    QFETCH(int, value);

    FilterRig rig;
    rig.h.start();
    QSlider *slider = corner ? rig.h.ui.slideFc : rig.h.ui.slideBp;
    QSpinBox *field = corner ? rig.h.ui.filterFc : rig.h.ui.filterBp;
    const double otherBefore = corner ? rig.h.controller->Bp.load() : rig.h.controller->Fc.load();

    if (bySlider)
        slider->setValue(value);
    else
        field->setValue(value);

    QCOMPARE(field->value(), value);
    QCOMPARE(slider->value(), value);
    QCOMPARE(corner ? rig.h.controller->Fc.load() : rig.h.controller->Bp.load(), double(value));
    QCOMPARE(corner ? rig.h.controller->Bp.load() : rig.h.controller->Fc.load(), otherBefore);
}

void tst_filters::filtersCheckBox()
{
    FilterRig rig;
    rig.h.start();
    QVERIFY(!rig.h.controller->doFilter);
    rig.h.ui.filters->click();
    QVERIFY(rig.h.controller->doFilter);
    rig.h.ui.filters->click();
    QVERIFY(!rig.h.controller->doFilter);
}

// Start-up takes the parameters from the sliders and filtering from the
// check box, as the form left them.
void tst_filters::startValues()
{
    FilterRig rig(0, 0);
    {
        const QSignalBlocker fc(rig.h.ui.slideFc), bp(rig.h.ui.slideBp), box(rig.h.ui.filters);
        rig.h.ui.slideFc->setValue(4000);
        rig.h.ui.slideBp->setValue(300);
        rig.h.ui.filters->setChecked(true);
    }
    rig.h.start();
    QCOMPARE(rig.h.controller->Fc.load(), 4000.0);
    QCOMPARE(rig.h.controller->Bp.load(), 300.0);
    QCOMPARE(rig.h.ui.filterFc->value(), 2500);
    QCOMPARE(rig.h.ui.filterBp->value(), 300);
    QVERIFY(rig.h.controller->doFilter);
}

QTEST_MAIN(tst_filters)
#include "tst_filters.moc"
