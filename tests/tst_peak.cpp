#include "CsvTable.h"
#include "Harness.h"
#include "SavedSettings.h"
#include "TestAccess.h"

#include "specView.h"

#include <QComboBox>
#include <QtTest>

#include <cmath>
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
    void draw(const Line &line, unsigned n = 4410, LevelUnit unit = LevelUnit::db)
    {
        view.pplot(n, line.data(), 0, unit);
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
    QTest::addColumn<int>("column"); // where the marker lands; -1: it stays, and Find Peak says no
    // The marker starts at column 250.
    QTest::newRow("peak inside the range") << true << 0 << 2205u << lineWith({{255, 60}, {600, 90}}) << 255;
    QTest::newRow("peak at the right edge") << true << 0 << 2205u << lineWith({{260, 60}, {600, 90}}) << 260;
    QTest::newRow("peak at the left edge") << true << 0 << 2205u << lineWith({{240, 60}, {600, 90}}) << 240;
    QTest::newRow("higher peak just outside") << true << 0 << 2205u << lineWith({{261, 90}, {245, 50}}) << 245;
    QTest::newRow("flat: the lowest bin") << true << 0 << 2205u << lineWith({}) << 240;
    QTest::newRow("the offset counts") << true << 100 << 2205u << lineWith({{353, 60}, {250, 90}}) << 253;
    QTest::newRow("marker off: whole line") << false << 0 << 2205u << lineWith({{255, 60}, {900, 90}, {5, 105}}) << 900;
    QTest::newRow("marker off: equal peaks, the lower") << false << 0 << 2205u << lineWith({{800, 90}, {300, 90}}) << 300;
    QTest::newRow("marker off: past the line's bins") << false << 0 << 1102u << lineWith({{500, 60}, {600, 90}}) << 500;
    QTest::newRow("bins below 11 never") << false << 0 << 2205u << lineWith({{3, 90}, {11, 30}}, 10) << 11;
    QTest::newRow("silence") << true << 0 << 2205u << Line(specView::lineCapacity, -std::numeric_limits<float>::infinity())
                             << -1;
    QTest::newRow("not a number") << true << 0 << 2205u << Line(specView::lineCapacity, std::nanf("")) << -1;
}

// On the line drawn last; at N = 1102 the line has 551 bins.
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
    QTest::newRow("the bin no longer a peak") << "off" << false;
    QTest::newRow("a peak again") << "off, back" << true;
    QTest::newRow("arrow key") << "arrow" << false;
    QTest::newRow("click elsewhere") << "click" << false;
    QTest::newRow("offset") << "offset" << false;
    QTest::newRow("span") << "span" << false;
}

// The refined read-out holds while the marker stays on the peak's bin in
// lines of the same length, whenever that bin is a peak of the line; once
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
    const Line off = lineWith({{299, 94}, {300, 100}, {301, 101}});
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
    QTest::newRow("menu") << "menu" << true;
    QTest::newRow("key P") << "key" << true;
    QTest::newRow("double-click") << "double-click" << true;
    QTest::newRow("key P, marker off") << "key" << false;
    QTest::newRow("double-click, marker off") << "double-click" << false;
}

// The command on the shown form: the marker lands on the peak (within 10
// columns of a double-click, of the marker for the menu and the key; on the
// whole line with the marker off, which Find Peak then shows and saves).
void tst_peak::command()
{
    QFETCH(QString, how);
    QFETCH(bool, markerShown);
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
    } else if (how == "key") {
        QTest::keyClick(view, Qt::Key_P);
        QCOMPARE(specView::bounce, std::uint8_t(1));
    } else {
        // Through the window, as the platform delivers one: press, release,
        // press, double-click, release.
        QTest::mouseDClick(h.window.windowHandle(), Qt::LeftButton, {}, view->mapTo(&h.window, QPoint(240, 100)));
    }

    const int expected = !markerShown ? 700 : how == "double-click" ? 246 : 255;
    QCOMPARE(view->setMarkerFreq(), expected);
    QVERIFY(h.ui.markerOut->isChecked());
    QCOMPARE(view->markerMode, 1);
    QVERIFY(h.controller->markerOutOn.load());
    h.controller->flushPrefs();
    QCOMPARE(fileStore(settings.filePath()).value("markerOut"), QByteArray("1"));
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
