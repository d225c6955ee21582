#include "CsvTable.h"
#include "Harness.h"
#include "SavedSettings.h"
#include "TestAccess.h"

#include "PeakSearch.h"
#include "specView.h"

#include <QComboBox>
#include <QtTest>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

// Find Peak: the frequency and level it reads between the bins, for tones
// off the bin centres through the real pass at each window and span; where
// it puts the marker; its read-out and how long that holds; and the command
// from the menu, key P and a double-click.
class tst_peak : public QObject {
    Q_OBJECT
private slots:
    void init();

    void toneBetweenBins_data();
    void toneBetweenBins();
    void markerLands_data();
    void markerLands();
    void noPeakLasts_data();
    void noPeakLasts();
    void peakTest_data();
    void peakTest();
    void mainLobe_data();
    void mainLobe();
    void peakOfTheView_data();
    void peakOfTheView();
    void nextPeak_data();
    void nextPeak();
    void followsInNoise_data();
    void followsInNoise();
    void refinedReadout_data();
    void refinedReadout();
    void readoutHolds_data();
    void readoutHolds();
    void command_data();
    void command();
    void keyOutsidePlot();
    void differenceFromRefinedA();

private:
    TemporarySettings settings;
};

namespace {

constexpr double twoPi = 6.283185307179586;

const char *const windowNames[] = {"none", "Hann", "Blackman-Harris 3", "Blackman-Harris 4"};

// Analysis length per span 1..6.
constexpr int lengths[] = {44100, 22050, 8820, 4410, 2205, 1102};

using Line = std::vector<float>;

// A line of `floor` with the given bins set.
Line lineWith(std::initializer_list<std::pair<int, float>> bins, float floor = 20)
{
    Line line(specView::lineCapacity, floor);
    for (const auto &[bin, level] : bins)
        line[std::size_t(bin)] = level;
    return line;
}

// A standalone view as the form wakes it, 1000 x 220.
struct Plot {
    specView view;
    Plot()
    {
        view.resize(1000, 220);
        view.awakeFromNib();
    }
    void draw(const Line &line, unsigned n = 4410, LevelUnit unit = LevelUnit::db, int lobe = 2)
    {
        view.pplot(n, line.data(), 0, unit, view.holdEpoch(), {}, {lobe, false});
        view.grab();
    }
    QString readout() const
    {
        for (const specView::Label &label : view.lastPicture().labels)
            if (label.at.y() == 100)
                return label.text;
        return {};
    }
    QPointF readoutAt() const
    {
        for (const specView::Label &label : view.lastPicture().labels)
            if (label.at.y() == 100)
                return label.at;
        return {-1, -1};
    }
};

// The program at the span and window, every pass reaching the views, levels
// in dBFS, the plot from bin 0.
void startForPass(Harness &h, int span, int window)
{
    h.start();
    h.ui.updateSpeed->setChecked(true);
    h.ui.bandWidth->setValue(span);
    h.ui.plotType->setCurrentIndex(2);
    h.controller->windowFunction = window;
    h.ui.offS->setValue(0);
}

// One pass over a sine of the given amplitude at `bin` bins of the span's
// analysis length (a fraction: between two bins), and one draw of its line.
void passTone(Harness &h, double bin, double amplitude)
{
    fft &c = *h.controller;
    const int n = lengths[c.bandwidthValue.load() - 1];
    float *x = TestAccess::xRe(c).get();
    for (int i = 0; i < fft::capacity; ++i)
        x[i] = float(amplitude * std::sin(twoPi * bin * i / n + 0.7));
    c.wfft();
    h.ui.sView->grab();
}

} // namespace

void tst_peak::init()
{
    programSettings().clear();
}

void tst_peak::toneBetweenBins_data()
{
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("window");
    QTest::addColumn<double>("offset");
    for (int span = 1; span <= 6; ++span)
        for (int window = 0; window <= 3; ++window)
            for (double offset : {0.0, 0.1, 0.25, 0.5})
                QTest::addRow("span %d, %s, +%g bin", span, windowNames[window], offset) << span << window << offset;
}

// A 0.5 sine (-6.02 dBFS) at bin 300 plus the offset, through the pass, the
// marker a few columns away: Find Peak, then the read-out of the next line.
// The frequency comes within 0.05 bin with a window, within 0.5 bin with
// none; the level within 0.1 dB of the tone's with the Blackman-Harris
// windows. At every span: the unpadded transforms of spans 4 and 5 are the
// hardest case (measured there: 0.017 bin and 0.08 dB at worst).
void tst_peak::toneBetweenBins()
{
    QFETCH(int, span);
    QFETCH(int, window);
    QFETCH(double, offset);
    Harness h;
    startForPass(h, span, window);
    specView &view = *h.ui.sView;
    view.markerState(1);
    view.zoomFreq(296);
    const double tone = 300 + offset;
    const double amplitude = 0.5;
    passTone(h, tone, amplitude);

    QVERIFY(view.findPeak());
    QVERIFY2(std::abs(view.setMarkerFreq() - tone) <= 0.5, qPrintable(QString::number(view.setMarkerFreq())));
    passTone(h, tone, amplitude);

    const specView::MarkerReading a = view.markerAReading();
    QVERIFY(a.refined);
    const double binWidth = 44100.0 / lengths[span - 1];
    // The data exported stays on the bin centres (to the 9 digits of the
    // CSV's numbers); read back by a child process, so for a quarter of the
    // rows.
    if (offset == 0.25) {
        const CsvTable table = readCsv(h.controller->captureCsv());
        QVERIFY2(table.error.isEmpty(), qPrintable(table.error));
        const int bin = view.setMarkerFreq();
        QVERIFY(std::fabs(table.rows[std::size_t(bin)][0] - bin * binWidth) <= 1e-4);
    }
    const double binError = a.frequency / binWidth - tone;
    const double levelError = a.level - 20 * std::log10(amplitude);
    const QString found = QString::asprintf("%+.4f bin, %+.4f dB", binError, levelError);
    QVERIFY2(std::fabs(binError) <= (window == 0 ? 0.5 : 0.05), qPrintable(found));
    if (window >= 2)
        QVERIFY2(std::fabs(levelError) <= 0.1, qPrintable(found));
}

void tst_peak::markerLands_data()
{
    QTest::addColumn<bool>("markerShown");
    QTest::addColumn<int>("offset");
    QTest::addColumn<unsigned>("n");
    QTest::addColumn<Line>("line");
    QTest::addColumn<int>("column"); // where the marker lands; -1: it stays, and the read-out says "No peak"
    // The marker starts at column 250, the main lobe 2 bins wide each side.
    QTest::newRow("the view's highest, far from the marker") << true << 0 << 2205u << lineWith({{255, 60}, {600, 90}}) << 600;
    QTest::newRow("a higher one beside the marker") << true << 0 << 2205u << lineWith({{261, 90}, {245, 50}}) << 261;
    QTest::newRow("flat: none") << true << 0 << 2205u << lineWith({}) << -1;
    QTest::newRow("the offset counts") << true << 100 << 2205u << lineWith({{353, 60}, {250, 90}, {50, 95}}) << 150;
    QTest::newRow("marker off: whole line") << false << 0 << 2205u << lineWith({{255, 60}, {900, 90}, {5, 105}}) << 900;
    QTest::newRow("marker off: equal peaks, the lower") << false << 0 << 2205u << lineWith({{800, 90}, {300, 90}}) << 300;
    QTest::newRow("marker off: past the line's bins") << false << 0 << 1102u << lineWith({{500, 60}, {600, 90}}) << 500;
    QTest::newRow("bins below 11 never") << false << 0 << 2205u << lineWith({{3, 90}, {11, 30}}, 10) << 11;
    // A tone below bin 11: its skirt falls from bin 10 on, and no bin of it
    // is a peak.
    QTest::newRow("a skirt is not a peak")
        << true << 0 << 2205u << lineWith({{9, 100}, {10, 90}, {11, 80}, {12, 70}, {13, 60}, {14, 50}}) << -1;
    QTest::newRow("of a flat top, the lowest bin") << true << 0 << 2205u << lineWith({{300, 90}, {301, 90}}) << 300;
    QTest::newRow("less than 3 dB over its lobe")
        << true << 0 << 2205u
        << lineWith({{297, 88}, {298, 88}, {299, 88}, {300, 90.9f}, {301, 88}, {302, 88}, {303, 88}}) << -1;
    QTest::newRow("3 dB over its lobe")
        << true << 0 << 2205u
        << lineWith({{297, 88}, {298, 88}, {299, 88}, {300, 91}, {301, 88}, {302, 88}, {303, 88}}) << 300;
    QTest::newRow("silence") << true << 0 << 2205u << Line(specView::lineCapacity, -std::numeric_limits<float>::infinity())
                             << -1;
    QTest::newRow("not a number") << true << 0 << 2205u << Line(specView::lineCapacity, std::nanf("")) << -1;
}

// Find Peak on the line drawn last, over the whole view whatever the marker's
// column; at N = 1102 the line has 551 bins. Where there is none, the marker
// stays and its read-out says so until it moves.
void tst_peak::markerLands()
{
    QFETCH(bool, markerShown);
    QFETCH(int, offset);
    QFETCH(unsigned, n);
    QFETCH(Line, line);
    QFETCH(int, column);
    Plot plot;
    plot.view.markerState(markerShown);
    plot.view.setOffset(offset);
    plot.draw(line, n);
    QCOMPARE(plot.view.findPeak(), column >= 0);
    QCOMPARE(plot.view.setMarkerFreq(), column >= 0 ? column : 250);
    plot.view.markerState(1);
    plot.draw(line, n);
    QCOMPARE(plot.readout() == "No peak", column < 0);
    plot.view.zoomFreq(251);
    plot.draw(line, n);
    QVERIFY(plot.readout() != "No peak");
}

void tst_peak::noPeakLasts_data()
{
    QTest::addColumn<bool>("forB"); // the command for marker B, else for A
    QTest::newRow("A") << false;
    QTest::newRow("B") << true;
}

// A marker whose command found no peak says "No peak" while the view has
// none, with no difference line (there is no number to take it from); the
// first line that brings a peak gives the marker's own reading back, the
// difference with it, and leaves the marker where it was.
void tst_peak::noPeakLasts()
{
    QFETCH(bool, forB);
    Plot plot;
    plot.view.markerState(1);
    plot.view.setMarkerB(300);
    const Line silent(specView::lineCapacity, -std::numeric_limits<float>::infinity());
    plot.draw(silent);
    QVERIFY(!plot.view.findPeak(PeakMove::highest, forB ? Marker::b : Marker::a));
    const auto texts = [&] {
        QStringList shown;
        for (const specView::Label &label : plot.view.lastPicture().labels)
            shown << label.text;
        return shown;
    };
    for (int k = 0; k < 3; ++k) {
        plot.draw(silent);
        QVERIFY2(texts().filter("No peak").size() == 1, qPrintable(texts().join(" | ")));
        QVERIFY2(texts().filter("Δ").isEmpty(), qPrintable(texts().join(" | ")));
    }
    plot.draw(lineWith({{600, 90}}));
    QVERIFY2(texts().filter("No peak").isEmpty(), qPrintable(texts().join(" | ")));
    QCOMPARE(texts().filter("Δ").size(), 1);
    QCOMPARE(plot.view.setMarkerFreq(), 250);
    QCOMPARE(plot.view.markerB().value_or(-1), 300);
}

void tst_peak::peakTest_data()
{
    QTest::addColumn<Line>("levels"); // bins 0, 1, ...
    QTest::addColumn<int>("lobe");
    QTest::addColumn<QList<int>>("peaks");
    const float inf = std::numeric_limits<float>::infinity();
    const auto bins = [](std::initializer_list<std::pair<int, float>> set) {
        Line line(40, 0);
        for (const auto &[bin, level] : set)
            line[std::size_t(bin)] = level;
        return line;
    };
    QTest::newRow("one bin, lobe 1") << bins({{20, 3}}) << 1 << QList<int>{20};
    QTest::newRow("2.9 dB: none") << bins({{20, 2.9f}}) << 1 << QList<int>{};
    // A tone half a bin off: its two bins equal, the drop a bin further.
    QTest::newRow("half a bin off, lobe 1") << bins({{20, 10}, {21, 10}}) << 1 << QList<int>{20};
    QTest::newRow("a neighbour within the lobe higher") << bins({{20, 10}, {23, 12}}) << 3 << QList<int>{23};
    QTest::newRow("the same beyond the lobe") << bins({{20, 10}, {23, 12}}) << 2 << QList<int>{20, 23};
    QTest::newRow("drop beyond lobe + 1 only")
        << bins({{16, 9}, {17, 9}, {18, 9}, {19, 9}, {20, 10}, {21, 9}, {22, 9}, {23, 9}, {24, 9}, {25, -5}}) << 2
        << QList<int>{};
    QTest::newRow("over -inf") << bins({{20, -90}, {19, -inf}, {21, -inf}}) << 1 << QList<int>{20};
    QTest::newRow("a NaN beside it") << bins({{20, 10}, {21, std::nanf("")}}) << 2 << QList<int>{};
    QTest::newRow("at the line's ends") << bins({{11, 10}, {39, 10}, {0, 20}}) << 2 << QList<int>{11};
}

// Which bins count as peaks: a line of 40 levels.
void tst_peak::peakTest()
{
    QFETCH(Line, levels);
    QFETCH(int, lobe);
    QFETCH(QList<int>, peaks);
    const PeakSearch search(levels.data(), 0, int(levels.size()), lobe);
    QList<int> found;
    for (int bin = 0; bin < int(levels.size()); ++bin)
        if (search.isPeak(bin))
            found << bin;
    QCOMPARE(found, peaks);
}

void tst_peak::mainLobe_data()
{
    QTest::addColumn<int>("window");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("captured");
    QTest::addColumn<int>("bins");
    QTest::newRow("none, unpadded") << 0 << 4410 << 4410 << 1;
    QTest::newRow("Hann, unpadded") << 1 << 2205 << 2205 << 2;
    QTest::newRow("Blackman-Harris 3") << 2 << 4410 << 4410 << 3;
    QTest::newRow("Blackman-Harris 4, span 1: padded 10 times") << 3 << 44100 << 4410 << 40;
    QTest::newRow("Hann, span 3: twice") << 1 << 8820 << 4410 << 4;
    QTest::newRow("none, span 6: 551 of 1102") << 0 << 1102 << 551 << 2;
    QTest::newRow("Hann, 1102 of 551, rounded up") << 1 << 1103 << 551 << 5;
}

void tst_peak::mainLobe()
{
    QFETCH(int, window);
    QFETCH(int, n);
    QFETCH(int, captured);
    QFETCH(int, bins);
    QCOMPARE(mainLobeHalfWidth(window, n, captured), bins);
}

void tst_peak::peakOfTheView_data()
{
    QTest::addColumn<int>("marker");
    QTest::addColumn<double>("tone");
    QTest::addColumn<double>("second"); // a weaker tone, -20 dBFS; 0 for none
    QTest::addColumn<int>("bin");       // where Find Peak puts the marker
    QTest::newRow("default marker, the tone far from it") << 250 << 600.3 << 0.0 << 600;
    QTest::newRow("the tone below bin 11, the marker by its skirt") << 12 << 8.3 << 400.3 << 400;
    QTest::newRow("two tones, the stronger") << 250 << 700.0 << 255.0 << 700;
}

// A -6 dBFS tone with noise at -120 dBFS through the pass at span 4 with
// Hann, the plot from bin 0: Find Peak lands on the tone however far the
// marker is from it, and never on a skirt below bin 11.
void tst_peak::peakOfTheView()
{
    QFETCH(int, marker);
    QFETCH(double, tone);
    QFETCH(double, second);
    QFETCH(int, bin);
    Harness h;
    startForPass(h, 4, 1);
    specView &view = *h.ui.sView;
    view.markerState(1);
    view.zoomFreq(marker);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 1e-6);
    float *x = TestAccess::xRe(*h.controller).get();
    for (int i = 0; i < fft::capacity; ++i)
        x[i] = float(0.5 * std::sin(twoPi * tone * i / 4410) + (second > 0 ? 0.1 * std::sin(twoPi * second * i / 4410) : 0)
                     + noise(random));
    h.controller->wfft();
    view.grab();
    QVERIFY(view.findPeak());
    QCOMPARE(view.setMarkerFreq(), bin);
}

void tst_peak::nextPeak_data()
{
    QTest::addColumn<int>("from");       // marker A's column
    QTest::addColumn<QString>("keys");   // P, N: marker A; p, n: marker B
    QTest::addColumn<QList<int>>("a");   // A's column after each
    QTest::addColumn<QList<int>>("b");   // B's; -1 unplaced
    // Peaks 300 (90), 500 and 700 (80, the lower bin first), 200 (70), and
    // one below the plot's bottom edge, which no command visits.
    QTest::newRow("P, then N down and round") << 250 << "PNNNN" << QList<int>{300, 500, 700, 200, 300}
                                               << QList<int>{-1, -1, -1, -1, -1};
    QTest::newRow("N from a bin that is no peak: the highest") << 400 << "N" << QList<int>{300} << QList<int>{-1};
    QTest::newRow("N from a peak the marker is put on") << 700 << "N" << QList<int>{200} << QList<int>{-1};
    QTest::newRow("B: Shift+P places it, Shift+N moves it; A stays") << 250 << "pnn" << QList<int>{250, 250, 250}
                                                                       << QList<int>{300, 500, 700};
    QTest::newRow("each its own") << 250 << "PpnN" << QList<int>{300, 300, 300, 500} << QList<int>{-1, 300, 500, 500};
}

// Find Peak and Next Peak for both markers on one line; each marker's read-out
// is between the bins on its peak.
void tst_peak::nextPeak()
{
    QFETCH(int, from);
    QFETCH(QString, keys);
    QFETCH(QList<int>, a);
    QFETCH(QList<int>, b);
    Plot plot;
    plot.view.markerState(1);
    plot.view.zoomFreq(from);
    Line line = lineWith({{300, 90}, {500, 80}, {700, 80}, {200, 70}});
    for (int peak : {300, 500, 700, 200}) {
        line[std::size_t(peak - 1)] = line[std::size_t(peak)] - 6;
        line[std::size_t(peak + 1)] = line[std::size_t(peak)] - 2;
    }
    std::fill(line.begin() + 850, line.begin() + 871, -40.0f);
    line[860] = -30;
    plot.draw(line);
    for (int k = 0; k < keys.size(); ++k) {
        const QChar key = keys[k];
        QVERIFY(plot.view.findPeak(key.toLower() == 'p' ? PeakMove::highest : PeakMove::next,
                                   key.isUpper() ? Marker::a : Marker::b));
        QCOMPARE(plot.view.setMarkerFreq(), a[k]);
        QCOMPARE(plot.view.markerB().value_or(-1), b[k]);
        plot.draw(line);
        const bool aMoved = keys.left(k + 1).contains(QRegularExpression("[PN]"));
        QCOMPARE(plot.view.markerAReading().refined, aMoved);
        if (b[k] >= 0) {
            QVERIFY(plot.view.markerBReading().refined);
            QCOMPARE(plot.view.markerBReading().frequency, (b[k] + 0.25) * 10);
        }
    }
}

void tst_peak::followsInNoise_data()
{
    QTest::addColumn<bool>("tracking");
    QTest::newRow("Track Peak") << true;
    QTest::newRow("after Find Peak") << false;
}

// 300.3 Hz at -20 dBFS in white noise at -3 dBFS rms (a full-scale sine's
// rms being 0 dBFS, as the level scale has it), through the pass at the
// default span and window, on the shown window: with Track Peak (key T), or
// after Find Peak (key P) with it off, the read-out stays between the bins
// for 100 lines in a row, the marker on the tone's bin or within 2 of it.
void tst_peak::followsInNoise()
{
    QFETCH(bool, tracking);
    Harness h;
    h.start();
    h.ui.updateSpeed->setChecked(true);
    h.ui.plotType->setCurrentIndex(2);
    h.ui.offS->setValue(0);
    h.window.show();
    QVERIFY(QTest::qWaitForWindowActive(&h.window, 30000));
    specView *view = h.ui.sView;
    view->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(view->hasFocus(), 30000);
    fft &c = *h.controller;
    const int n = 8820; // span 3: 4410 samples, zero-filled to twice that
    QCOMPARE(c.bandwidthValue.load(), 3);
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, std::pow(10.0, -3.0 / 20) / std::sqrt(2.0));
    const double amplitude = std::pow(10.0, -20.0 / 20);
    long long t = 0;
    const auto pass = [&] {
        float *x = TestAccess::xRe(c).get();
        for (int i = 0; i < 4410; ++i, ++t)
            x[i] = float(amplitude * std::sin(twoPi * 300.3 * double(t) / 44100) + noise(random));
        c.wfft();
        view->repaint();
    };
    pass();
    QTest::keyClick(view, tracking ? Qt::Key_T : Qt::Key_P);
    QVERIFY(h.ui.markerOut->isChecked());
    const double toneBin = 300.3 * n / 44100;
    for (int line = 0; line < 100; ++line) {
        pass();
        const specView::MarkerReading reading = view->markerAReading();
        QVERIFY2(reading.refined, qPrintable(QString("line %1: %2 Hz, %3 dBFS").arg(line).arg(reading.frequency).arg(reading.level)));
        QVERIFY2(std::fabs(view->setMarkerFreq() - toneBin) <= 2.5, qPrintable(QString::number(view->setMarkerFreq())));
    }
}

void tst_peak::refinedReadout_data()
{
    QTest::addColumn<unsigned>("n");
    QTest::addColumn<int>("bin");
    QTest::addColumn<bool>("fullScale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("x");
    // Levels 94, 100, 98 round the bin: the vertex lies 0.25 bin up, at 100.25.
    QTest::newRow("kHz") << 4410u << 300 << false << "  3.0025kHz   0.25db" << 300;
    QTest::newRow("kHz, dBFS") << 4410u << 300 << true << "  3.0025kHz   0.25dBFS" << 300;
    QTest::newRow("Hz") << 44100u << 300 << false << "  300.2Hz   0.25db" << 300;
    QTest::newRow("left of the marker past 400") << 4410u << 450 << false << "  4.5025kHz   0.25db" << 328;
    QTest::newRow("dBFS, left of the marker") << 4410u << 450 << true << "  4.5025kHz   0.25dBFS" << 313;
    QTest::newRow("40 Hz bins") << 1102u << 300 << false << " 12.0154kHz   0.25db" << 300;
}

// The vertex of the parabola through the three levels, in the read-out's
// longer format, and through markerAReading.
void tst_peak::refinedReadout()
{
    QFETCH(unsigned, n);
    QFETCH(int, bin);
    QFETCH(bool, fullScale);
    QFETCH(QString, text);
    QFETCH(int, x);
    Plot plot;
    plot.view.markerState(1);
    plot.view.zoomFreq(bin + 5);
    const Line line = lineWith({{bin - 1, 94}, {bin, 100}, {bin + 1, 98}});
    const LevelUnit unit = fullScale ? LevelUnit::dBFS : LevelUnit::db;
    plot.draw(line, n, unit);
    QVERIFY(!plot.view.markerAReading().refined);
    QVERIFY(plot.view.findPeak());
    QCOMPARE(plot.view.setMarkerFreq(), bin);
    plot.draw(line, n, unit);
    QCOMPARE(plot.readout(), text);
    QCOMPARE(plot.readoutAt(), QPointF(x, 100));
    const specView::MarkerReading a = plot.view.markerAReading();
    QVERIFY(a.refined);
    QCOMPARE(a.frequency, (bin + 0.25) * 44100.0 / n);
    QCOMPARE(a.level, 0.25);
}

void tst_peak::readoutHolds_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<bool>("refined");
    QTest::newRow("next line") << "line" << true;
    QTest::newRow("no peak within 2 bins") << "off" << false;
    QTest::newRow("a peak again") << "off, back" << true;
    QTest::newRow("arrow key") << "arrow" << false;
    QTest::newRow("click elsewhere") << "click" << false;
    QTest::newRow("offset") << "offset" << false;
    QTest::newRow("span") << "span" << false;
}

// The refined read-out holds while the marker stays on the peak's bin in
// lines of the same length, whenever a peak is within 2 bins of it; once
// the marker moves, the bin's own read-out is back, and stays back when the
// marker returns.
void tst_peak::readoutHolds()
{
    QFETCH(QString, then);
    QFETCH(bool, refined);
    Plot plot;
    plot.view.markerState(1);
    plot.view.zoomFreq(295);
    const Line line = lineWith({{299, 94}, {300, 100}, {301, 98}});
    plot.draw(line);
    QVERIFY(plot.view.findPeak());
    plot.draw(line);
    QVERIFY(plot.view.markerAReading().refined);

    unsigned n = 4410;
    // A flat top wider than the lobe: no peak within 2 bins of 300.
    const Line off = lineWith({{298, 100}, {299, 100}, {300, 100}, {301, 100}, {302, 100}});
    if (then == "off") {
        n = 0;
        plot.draw(off);
    } else if (then == "off, back") {
        plot.draw(off);
    } else if (then == "arrow") {
        QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
        QVERIFY(plot.view.performKeyEquivalent(&right));
        plot.draw(line);
        plot.view.zoomFreq(300);
    } else if (then == "click") {
        QTest::mouseClick(&plot.view, Qt::LeftButton, {}, QPoint(500, 50));
        plot.draw(line);
        plot.view.zoomFreq(300);
    } else if (then == "offset") {
        plot.view.setOffset(10);
        plot.draw(line);
        plot.view.setOffset(0);
    } else if (then == "span") {
        n = 8820;
    }
    if (n > 0)
        plot.draw(line, n);
    QCOMPARE(plot.view.setMarkerFreq(), 300);
    QCOMPARE(plot.view.markerAReading().refined, refined);
    const QString plain = n == 8820 ? "  1.500kHz   0db" : "  3.000kHz   0db";
    QCOMPARE(plot.readout() == plain, !refined);
}

void tst_peak::command_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("markerShown");
    QTest::addColumn<int>("a"); // marker A's column after it
    QTest::addColumn<int>("b"); // B's; -1 unplaced
    // Peaks 700 (90), 255 (80), 246 (70); the marker at 250.
    QTest::newRow("menu") << "menu" << true << 700 << -1;
    QTest::newRow("key P") << "P" << true << 700 << -1;
    QTest::newRow("keys P, N") << "PN" << true << 255 << -1;
    QTest::newRow("menu Next Peak, twice") << "menu next" << true << 255 << -1;
    QTest::newRow("double-click: near it") << "double-click" << true << 246 << -1;
    QTest::newRow("key P, marker off") << "P" << false << 700 << -1;
    QTest::newRow("double-click, marker off") << "double-click" << false << 700 << -1;
    QTest::newRow("Shift+P: marker B") << "p" << true << 250 << 700;
    QTest::newRow("Shift+P, Shift+N") << "pn" << true << 250 << 255;
    QTest::newRow("Shift+P, marker off") << "p" << false << 250 << 700;
}

// The commands on the shown form: the marker lands on the peak (the view's
// highest, the next lower, or for a double-click the highest within 10
// columns of it while the marker is shown), and the markers show and are
// saved so.
void tst_peak::command()
{
    QFETCH(QString, how);
    QFETCH(bool, markerShown);
    QFETCH(int, a);
    QFETCH(int, b);
    Harness h;
    h.start();
    h.ui.offS->setValue(0);
    h.ui.markerOut->setChecked(markerShown);
    h.controller->markerMode(h.ui.markerOut);
    h.window.show();
    QVERIFY(QTest::qWaitForWindowActive(&h.window, 30000));
    specView *view = h.ui.sView;
    view->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(view->hasFocus(), 30000);
    const Line line = lineWith({{246, 70}, {255, 80}, {700, 90}});
    view->pplot(4410, line.data(), 0);
    view->repaint();

    if (how == "menu") {
        h.ui.actionFindPeak->trigger();
    } else if (how == "menu next") {
        h.ui.actionNextPeak->trigger();
        h.ui.actionNextPeak->trigger();
    } else if (how == "double-click") {
        // Through the window, as the platform delivers one: press, release,
        // press, double-click, release.
        QTest::mouseDClick(h.window.windowHandle(), Qt::LeftButton, {}, view->mapTo(&h.window, QPoint(240, 100)));
    } else {
        for (const QChar key : how) {
            QTest::keyClick(view, key.toUpper().toLatin1(), key.isUpper() ? Qt::NoModifier : Qt::ShiftModifier);
            QCOMPARE(specView::bounce, std::uint8_t(1));
        }
    }

    QCOMPARE(view->setMarkerFreq(), a);
    QCOMPARE(view->markerB().value_or(-1), b);
    QVERIFY(h.ui.markerOut->isChecked());
    QCOMPARE(view->markerMode, 1);
    QVERIFY(h.controller->markerOutOn.load());
    h.controller->flushPrefs();
    const Store saved = fileStore(settings.filePath());
    QCOMPARE(saved.value("markerOut"), QByteArray("1"));
    QCOMPARE(saved.value("markerB"), b >= 0 ? QByteArray::number(b) : QByteArray());
    // The click after it moves the marker as ever.
    QTest::mouseClick(h.window.windowHandle(), Qt::LeftButton, {}, view->mapTo(&h.window, QPoint(500, 100)));
    QCOMPARE(view->setMarkerFreq(), 500);
}

// Key P in another control is a letter typed there: the marker stays.
void tst_peak::keyOutsidePlot()
{
    Harness h;
    h.start();
    h.window.show();
    QVERIFY(QTest::qWaitForWindowActive(&h.window, 30000));
    specView *view = h.ui.sView;
    const Line line = lineWith({{700, 90}});
    view->pplot(4410, line.data(), 0);
    view->repaint();
    h.ui.plotType->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(h.ui.plotType->hasFocus(), 30000);
    QTest::keyClick(h.ui.plotType, Qt::Key_P);
    QCOMPARE(view->setMarkerFreq(), 250);
    // Live: the same key in the plot acts.
    view->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(view->hasFocus(), 30000);
    QTest::keyClick(view, Qt::Key_P);
    QCOMPARE(view->setMarkerFreq(), 700);
}

// With marker B placed, the difference is taken from A as its read-out shows
// it: between the bins once Find Peak has refined it.
void tst_peak::differenceFromRefinedA()
{
    Plot plot;
    plot.view.markerState(1);
    plot.view.zoomFreq(305);
    plot.view.setMarkerB(400);
    const Line line = lineWith({{299, 94}, {300, 100}, {301, 98}});
    const auto difference = [&] {
        for (const specView::Label &label : plot.view.lastPicture().labels)
            if (label.at.y() == 72)
                return label.text;
        return QString();
    };
    plot.draw(line);
    // A on column 305, the floor.
    QVERIFY2(difference().startsWith("Δ 950.0Hz"), qPrintable(difference()));
    QVERIFY(plot.view.findPeak());
    plot.draw(line);
    // B at 4000 Hz, A refined to 3002.5 Hz.
    QVERIFY2(difference().startsWith("Δ 997.5Hz"), qPrintable(difference()));
}

QTEST_MAIN(tst_peak)
#include "tst_peak.moc"
