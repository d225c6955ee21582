#include "DecimalCommaLocale.h"
#include "Harness.h"
#include "platform/ShapedText.h"
#include "TestAccess.h"

#include <QPainter>
#include <QShortcut>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

// The spectrum plot: the trace bitmap, the grid, marker and bottom labels,
// the marker's click and key handling, and the pause snapshot, through the
// view itself and through the controller's check boxes and pause button.
class tst_specView : public QObject {
    Q_OBJECT
private slots:
    void init();

    void traceOfFlatLine_data();
    void traceOfFlatLine();
    void traceSpike_data();
    void traceSpike();
    void traceReplacesPrevious_data();
    void traceReplacesPrevious();
    void plotSitsAtBottomLeft_data();
    void plotSitsAtBottomLeft();
    void nullLineIsIgnored();

    void gridLabels_data();
    void gridLabels();
    void gridLinesAndDbLabels();
    void bottomLabels_data();
    void bottomLabels();
    void readout_data();
    void readout();
    void levelUnitTexts_data();
    void levelUnitTexts();
    void gridLabelHalves_data();
    void gridLabelHalves();
    void readoutHalves_data();
    void readoutHalves();
    void coloursOnScreen();
    void labelsAsDrawText_data();
    void labelsAsDrawText();

    void markerClick_data();
    void markerClick();
    void markerMovesOnReleaseOnly();
    void keyToggle_data();
    void keyToggle();
    void keyPressesThroughQt_data();
    void keyPressesThroughQt();
    void markerPulledInsideView_data();
    void markerPulledInsideView();

    void pauseScenarios_data();
    void pauseScenarios();
    void togglesWhilePaused_data();
    void togglesWhilePaused();

    void wakeUpReadsSettings_data();
    void wakeUpReadsSettings();

    void holdDrawnInItsColour_data();
    void holdDrawnInItsColour();
    void holdClears_data();
    void holdClears();
    void holdSkipsLineOfEarlierEpoch();
    void pauseFreezesHold();

private:
    TemporarySettings settings;
};

namespace {

constexpr int lineLength = specView::lineCapacity;
const float notANumber = std::numeric_limits<float>::quiet_NaN();
const float infinity = std::numeric_limits<float>::infinity();

using Line = std::vector<float>;
using Pixel = std::pair<int, int>; // row, column of the trace bitmap

Line flatLine(float v)
{
    return Line(lineLength, v);
}

// A standalone view as the form wakes it, sized freely (the form pins the
// plot at 1000 x 220).
struct Plot {
    specView view;
    explicit Plot(int width = 1000, int height = 220)
    {
        view.resize(width, height);
        view.awakeFromNib();
    }
    // One redraw after one line.
    QImage draw(const Line &line, unsigned n = 4410)
    {
        view.pplot(n, line.data(), 0);
        return redraw();
    }
    // A redraw with no new line.
    QImage redraw() { return view.grab().toImage(); }
};

// Green pixels of the trace bitmap, read from its bytes; fails the test if a
// byte is neither part of a green pixel nor black.
std::set<Pixel> greenPixels(const QImage &bitmap)
{
    std::set<Pixel> lit;
    if (bitmap.format() != QImage::Format_RGB888 || bitmap.size() != QSize(1000, 220) ||
        bitmap.bytesPerLine() != 3000) {
        qWarning("trace bitmap is not 1000 x 220 RGB, 3000 bytes a row");
        lit.insert({-1, -1});
        return lit;
    }
    const uchar *bytes = bitmap.constBits();
    for (int r = 0; r < 220; ++r)
        for (int c = 0; c < 1000; ++c) {
            const uchar *p = bytes + r * 3000 + c * 3;
            if (p[0] == 0 && p[1] == 255 && p[2] == 0)
                lit.insert({r, c});
            else if (p[0] || p[1] || p[2])
                lit.insert({-r - 1000, c}); // a stray colour: never expected
        }
    return lit;
}

std::set<Pixel> rowRun(int row, int first, int last)
{
    std::set<Pixel> run;
    for (int c = first; c <= last; ++c)
        run.insert({row, c});
    return run;
}

bool isGreen(QRgb p)
{
    return qRed(p) == 0 && qGreen(p) == 255 && qBlue(p) == 0;
}

std::set<Pixel> greenOnScreen(const QImage &shown)
{
    std::set<Pixel> lit;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (isGreen(shown.pixel(x, y)))
                lit.insert({y, x});
    return lit;
}

// What an empty view looks like when grabbed: one colour, no trace.
bool isEmptyView(const QImage &shown)
{
    const QRgb first = shown.pixel(0, 0);
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (shown.pixel(x, y) != first)
                return false;
    return !isGreen(first) && first != qRgb(0, 0, 0);
}

QString described(const specView::Label &label)
{
    return QString("%1@%2,%3").arg(label.text).arg(label.at.x()).arg(label.at.y());
}

QStringList labelsIn(const specView &view, const QColor &colour)
{
    QStringList out;
    for (const auto &label : view.lastPicture().labels)
        if (label.colour == colour)
            out << described(label);
    return out;
}

const QColor yellow(255, 255, 0);
const QColor orange(255, 128, 0);
const QColor white(255, 255, 255);
const QColor red(255, 0, 0);

// The yellow labels above the top grid line.
QStringList gridLabelsIn(const specView &view)
{
    QStringList out;
    for (const auto &label : view.lastPicture().labels)
        if (label.colour == yellow && label.at.y() == 200)
            out << described(label);
    return out;
}

std::vector<specView::Stroke> strokesIn(const specView &view, const QColor &colour)
{
    std::vector<specView::Stroke> out;
    for (const auto &stroke : view.lastPicture().strokes)
        if (stroke.colour == colour)
            out.push_back(stroke);
    return out;
}

QMouseEvent release(QPointF at)
{
    return QMouseEvent(QEvent::MouseButtonRelease, at, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
}

std::unique_ptr<QKeyEvent> delivery(QChar d)
{
    switch (d.unicode()) {
    case 'R':
        return std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    case 'L':
        return std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    case 'S':
        return std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Right, Qt::ShiftModifier);
    case 'a':
        return std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    default:
        return std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
    }
}

void writeSetting(const char *key, const QVariant &value)
{
    QSettings store = programSettings();
    store.setValue(key, value);
}

} // namespace

void tst_specView::init()
{
    settings.clear();
    specView::bounce = 1;
}

// --- Trace

void tst_specView::traceOfFlatLine_data()
{
    QTest::addColumn<float>("level");
    QTest::addColumn<int>("row"); // -1: nothing drawn
    QTest::newRow("zeros") << 0.0f << 219;
    QTest::newRow("nan") << notANumber << 219;
    QTest::newRow("-inf") << -infinity << 219;
    QTest::newRow("+inf") << infinity << 219;
    QTest::newRow("-0.5 truncates to 0") << -0.5f << 219;
    QTest::newRow("-1 below the plot") << -1.0f << -1;
    QTest::newRow("50.99 truncates to 50") << 50.99f << 119;
    QTest::newRow("109.9 in row 1") << 109.9f << 1;
    QTest::newRow("110 above the plot") << 110.0f << -1;
    QTest::newRow("huge") << 1e30f << -1;
    QTest::newRow("huge negative") << -1e30f << -1;
}

// A flat line lights one row from column 1 to 998: the first segment starts
// at x = 1, the last ends before column 999.
void tst_specView::traceOfFlatLine()
{
    QFETCH(float, level);
    QFETCH(int, row);
    Plot plot;
    const QImage shown = plot.draw(flatLine(level));

    const std::set<Pixel> expected = row < 0 ? std::set<Pixel>() : rowRun(row, 1, 998);
    QCOMPARE(greenPixels(plot.view.spectrumImage), expected);
    // Drawn unscaled at the origin of a view 220 high: same rows on screen.
    QCOMPARE(greenOnScreen(shown), expected);
    if (row >= 0) {
        QCOMPARE(shown.pixel(0, row), qRgb(0, 0, 0));
        QCOMPARE(shown.pixel(999, row), qRgb(0, 0, 0));
    }
}

void tst_specView::traceSpike_data()
{
    QTest::addColumn<int>("offset");
    QTest::newRow("offset 0") << 0;
    QTest::newRow("offset 66") << 66;
    QTest::newRow("offset 1234") << 1234;
    QTest::newRow("last offset") << 44000;
}

// Bin s+500 at 0 dB between zeros: a rise and a fall of one pixel per row,
// from the bottom row up to row 19 (the 0 dB line), in columns 499..501.
// Bins just outside s..s+999 must not show.
void tst_specView::traceSpike()
{
    QFETCH(int, offset);
    Plot plot;
    plot.view.setOffset(offset);
    Line line = flatLine(0);
    line[offset + 500] = 100;
    if (offset > 0)
        line[offset - 1] = 100;
    if (offset + 1000 < lineLength)
        line[offset + 1000] = 100;
    plot.draw(line);

    const std::set<Pixel> lit = greenPixels(plot.view.spectrumImage);
    std::set<Pixel> bottom, spike;
    for (const Pixel &p : lit)
        (p.first == 219 ? bottom : spike).insert(p);

    std::set<Pixel> expectedBottom = rowRun(219, 1, 998);
    expectedBottom.erase({219, 500});
    QCOMPARE(bottom, expectedBottom);

    // Every row from 218 up to 19 crossed, nothing above.
    std::set<int> rows, columns;
    for (const auto &[r, c] : spike) {
        rows.insert(r);
        columns.insert(c);
    }
    QCOMPARE(columns, (std::set<int>{499, 500, 501}));
    QCOMPARE(int(rows.size()), 200);
    QCOMPARE(*rows.begin(), 19);
    QCOMPARE(*rows.rbegin(), 218);
    QVERIFY(spike.count({19, 500}));
}

void tst_specView::traceReplacesPrevious_data()
{
    // Lines drawn one after the other; the last must stand alone.
    QTest::addColumn<QList<int>>("shapes");
    QTest::newRow("spike, then flat") << QList<int>{0, 1};
    QTest::newRow("saw, then spike") << QList<int>{2, 0};
    QTest::newRow("hostile, then saw") << QList<int>{3, 2};
    QTest::newRow("flat, hostile, spike, saw") << QList<int>{1, 3, 0, 2};
    QTest::newRow("hostile, then nothing on the plot") << QList<int>{3, 4};
}

// Each draw must leave exactly the pixels a fresh view would show for its
// line: nothing of an earlier trace may stay behind, in the bitmap or on
// screen.
void tst_specView::traceReplacesPrevious()
{
    QFETCH(QList<int>, shapes);
    const auto shape = [](int kind) {
        Line line = flatLine(0);
        for (int i = 0; i < lineLength; ++i) {
            switch (kind) {
            case 0:
                line[i] = i == 300 ? 105 : 3;
                break;
            case 1:
                line[i] = 42.5f;
                break;
            case 2:
                line[i] = float((i * 7) % 110);
                break;
            case 3:
                line[i] = i % 3 == 0 ? 1e30f : i % 3 == 1 ? -1e30f : notANumber;
                break;
            default:
                line[i] = -5;
                break;
            }
        }
        return line;
    };
    Plot plot;
    QImage shown;
    for (int kind : shapes)
        shown = plot.draw(shape(kind));
    Plot fresh;
    const QImage expected = fresh.draw(shape(shapes.last()));
    QCOMPARE(plot.view.spectrumImage, fresh.view.spectrumImage);
    QCOMPARE(plot.view.traceDisplay, fresh.view.traceDisplay);
    QCOMPARE(shown, expected);
}

void tst_specView::plotSitsAtBottomLeft_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("1000 x 220") << 1000 << 220;
    QTest::newRow("narrower") << 800 << 220;
    QTest::newRow("taller") << 1000 << 300;
    QTest::newRow("narrower and taller") << 640 << 260;
}

// The plot is 1000 x 220 from the view's bottom-left corner whatever the
// view's size: cut at the right edge, empty above.
void tst_specView::plotSitsAtBottomLeft()
{
    QFETCH(int, width);
    QFETCH(int, height);
    Plot plot(width, height);
    const QImage shown = plot.draw(flatLine(50));
    QCOMPARE(shown.size(), QSize(width, height));
    QCOMPARE(greenPixels(plot.view.spectrumImage), rowRun(119, 1, 998));
    QCOMPARE(greenOnScreen(shown), rowRun(119 + height - 220, 1, std::min(998, width - 1)));
    // Above the plot the view's own background shows, never the black bitmap.
    if (height > 220)
        QVERIFY(shown.pixel(width / 2, 0) != qRgb(0, 0, 0));
    QCOMPARE(shown.pixel(width / 2, height - 220), qRgb(0, 0, 0));
}

void tst_specView::nullLineIsIgnored()
{
    Plot plot;
    const QImage drawn = plot.draw(flatLine(50), 4410);
    plot.view.pplot(44100, nullptr, 7);
    QCOMPARE(TestAccess::isOk(plot.view), 0u);
    QCOMPARE(TestAccess::held(plot.view).sampleSize, 4410);
    QCOMPARE(plot.redraw(), drawn);
    // The previous line is still the one held.
    TestAccess::isOk(plot.view) = 1;
    plot.redraw();
    QCOMPARE(greenPixels(plot.view.spectrumImage), rowRun(119, 1, 998));
}

// --- Labels and read-out

void tst_specView::gridLabels_data()
{
    QTest::addColumn<unsigned>("n");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QStringList>("texts");
    QStringList hz, tenHz, forty, below1k, reaching1k, twoHz;
    for (int i = 0; i < 10; ++i) {
        hz << QString("%1Hz").arg(50 + 100 * i);
        tenHz << (i == 0 ? QString("500Hz") : QString("%1.5kHz").arg(i));
        forty << QString("%1.0kHz").arg(2 + 4 * i);
        below1k << QString("%1Hz").arg(99 + 100 * i);
        reaching1k << (i == 9 ? QString("1.0kHz") : QString("%1Hz").arg(100 + 100 * i));
        twoHz << (i < 5 ? QString("%1Hz").arg(100 + 200 * i) : QString("1.%1kHz").arg(2 * i - 9));
    }
    QTest::newRow("44100") << 44100u << 0 << hz;
    QTest::newRow("4410") << 4410u << 0 << tenHz;
    QTest::newRow("1102: 40.018 Hz a column") << 1102u << 0 << forty;
    QTest::newRow("22050") << 22050u << 0 << twoHz;
    QTest::newRow("product 999 stays Hz") << 44100u << 49 << below1k;
    QTest::newRow("product 1000 is kHz") << 44100u << 50 << reaching1k;
}

void tst_specView::gridLabels()
{
    QFETCH(unsigned, n);
    QFETCH(int, offset);
    QFETCH(QStringList, texts);
    Plot plot;
    plot.view.setgrid(1);
    plot.view.setOffset(offset);
    plot.draw(flatLine(0), n);
    QStringList expected;
    for (int i = 0; i < 10; ++i)
        expected << QString("%1@%2,200").arg(texts[i]).arg(40 + 100 * i);
    QCOMPARE(gridLabelsIn(plot.view), expected);
}

void tst_specView::gridLinesAndDbLabels()
{
    Plot plot;
    plot.draw(flatLine(0));
    QVERIFY(strokesIn(plot.view, white).empty());
    QVERIFY(labelsIn(plot.view, yellow).isEmpty());

    plot.view.setgrid(1);
    const QImage shown = plot.draw(flatLine(0));
    const QStringList db{"-80db@5,35", "-60db@5,75", "-40db@5,115", "-20db@5,155", "0db@13,195"};
    QStringList dbLabels;
    for (const auto &label : plot.view.lastPicture().labels)
        if (label.text.endsWith("db"))
            dbLabels << described(label);
    QCOMPARE(dbLabels, db); // none for the bottom line
    for (const auto &label : plot.view.lastPicture().labels)
        if (label.text.endsWith("db"))
            QCOMPARE(label.colour, yellow);

    std::vector<QLineF> expectedLines;
    for (int y = 0; y <= 200; y += 40)
        expectedLines.emplace_back(0, y, 1000, y);
    for (int x = 50; x <= 950; x += 100)
        expectedLines.emplace_back(x, 0, x, 200);
    const auto grid = strokesIn(plot.view, white);
    QCOMPARE(grid.size(), expectedLines.size());
    for (std::size_t i = 0; i < grid.size(); ++i) {
        QCOMPARE(grid[i].line, expectedLines[i]);
        QCOMPARE(grid[i].width, 0.25);
    }
    QCOMPARE(plot.view.lastPicture().strokes.size(), grid.size()); // marker off

    // A thin grey line on screen where the 20 dB lines run: view y = 120 is
    // Qt row 100 (the line straddles rows 99 and 100), x = 650 is column 649/650.
    const auto grey = [](QRgb p) { return qRed(p) > 0 && qRed(p) == qGreen(p) && qGreen(p) == qBlue(p); };
    QVERIFY(grey(shown.pixel(300, 99)) || grey(shown.pixel(300, 100)));
    QVERIFY(grey(shown.pixel(649, 70)) || grey(shown.pixel(650, 70)));
    QCOMPARE(shown.pixel(300, 70), qRgb(0, 0, 0));
}

void tst_specView::bottomLabels_data()
{
    QTest::addColumn<unsigned>("n");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("width");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("44100") << 44100u << 0 << 1000 << QStringList{"0Hz@5,0", "500Hz@500,0", "1000Hz@950,0"};
    QTest::newRow("4410") << 4410u << 0 << 1000 << QStringList{"0Hz@5,0", "5000Hz@500,0", "10000Hz@950,0"};
    // The right label uses the integer bin width, the others the exact one.
    QTest::newRow("1102") << 1102u << 0 << 1000 << QStringList{"0Hz@5,0", "20009Hz@500,0", "40000Hz@950,0"};
    QTest::newRow("1102 offset 50") << 1102u << 50 << 1000
                                    << QStringList{"2000Hz@5,0", "22009Hz@500,0", "42000Hz@950,0"};
    QTest::newRow("4410 offset 66") << 4410u << 66 << 1000
                                    << QStringList{"660Hz@5,0", "5660Hz@500,0", "10660Hz@950,0"};
    QTest::newRow("narrow 4410") << 4410u << 0 << 800 << QStringList{"0Hz@5,0", "4000Hz@400,0", "8000Hz@750,0"};
    QTest::newRow("narrow 1102") << 1102u << 0 << 800
                                 << QStringList{"0Hz@5,0", "16007Hz@400,0", "32000Hz@750,0"};
    QTest::newRow("odd width 2205") << 2205u << 10 << 999
                                    << QStringList{"200Hz@5,0", "10190Hz@499.5,0", "20180Hz@949,0"};
}

// Drawn whatever the grid switch says.
void tst_specView::bottomLabels()
{
    QFETCH(unsigned, n);
    QFETCH(int, offset);
    QFETCH(int, width);
    QFETCH(QStringList, expected);
    Plot plot(width);
    plot.view.setOffset(offset);
    plot.draw(flatLine(0), n);
    QCOMPARE(labelsIn(plot.view, orange), expected);
    plot.view.setgrid(1);
    plot.view.markerState(1);
    plot.draw(flatLine(0), n);
    QCOMPARE(labelsIn(plot.view, orange), expected);
}

void tst_specView::readout_data()
{
    QTest::addColumn<unsigned>("n");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("column");
    QTest::addColumn<float>("level");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("x");
    QTest::newRow("2.5 kHz at -20.4 dB") << 4410u << 0 << 250 << 79.6f << "  2.500kHz -20db" << 250;
    QTest::newRow("999 Hz stays Hz") << 44100u << 0 << 999 << 100.0f << "    999Hz   0db" << 899;
    QTest::newRow("1000 Hz is kHz") << 44100u << 1 << 999 << 100.0f << "  1.000kHz   0db" << 899;
    QTest::newRow("column 0") << 4410u << 0 << 0 << 0.0f << "      0Hz -100db" << 0;
    QTest::newRow("bin s+m") << 4410u << 66 << 250 << 90.0f << "  3.160kHz -10db" << 250;
    QTest::newRow("1102") << 1102u << 0 << 250 << 100.0f << " 10.005kHz   0db" << 250;
    QTest::newRow("above 0 dB") << 4410u << 0 << 250 << 109.6f << "  2.500kHz  10db" << 250;
    QTest::newRow("nan") << 4410u << 0 << 250 << notANumber << "  2.500kHz nandb" << 250;
    QTest::newRow("-inf") << 4410u << 0 << 250 << -infinity << "  2.500kHz -infdb" << 250;
    QTest::newRow("column 400 stays") << 44100u << 0 << 400 << 100.0f << "    400Hz   0db" << 400;
    QTest::newRow("column 401 moves left") << 44100u << 0 << 401 << 100.0f << "    401Hz   0db" << 301;
    QTest::newRow("column 450 moves left") << 44100u << 0 << 450 << 100.0f << "    450Hz   0db" << 350;
    // The read-out's bin lies beyond both the N/2 levels and the 1000 bins
    // from the offset: the hand-over must still carry it.
    QTest::newRow("column beyond the plot") << 4410u << 0 << 5000 << 100.0f << " 50.000kHz   0db" << 4900;
}

void tst_specView::readout()
{
    QFETCH(unsigned, n);
    QFETCH(int, offset);
    QFETCH(int, column);
    QFETCH(float, level);
    QFETCH(QString, text);
    QFETCH(int, x);
    Plot plot;
    plot.view.markerState(1);
    plot.view.setOffset(offset);
    plot.view.zoomFreq(column);
    Line line = flatLine(30);
    line[offset + column] = level;
    plot.draw(line, n);

    QCOMPARE(labelsIn(plot.view, yellow), QStringList{QString("%1@%2,100").arg(text).arg(x)});
    const auto marker = strokesIn(plot.view, red);
    QCOMPARE(marker.size(), std::size_t(1));
    QCOMPARE(marker[0].line, QLineF(column, 0, column, 222));
    QCOMPARE(marker[0].width, 0.5);

    plot.view.markerState(0);
    plot.draw(line, n);
    QVERIFY(labelsIn(plot.view, yellow).isEmpty());
    QVERIFY(strokesIn(plot.view, red).empty());
}

void tst_specView::levelUnitTexts_data()
{
    QTest::addColumn<bool>("dBFS");
    QTest::addColumn<unsigned>("n");
    QTest::addColumn<int>("column");
    QTest::addColumn<float>("level");
    QTest::addColumn<QString>("readout"); // text and place
    QTest::newRow("db, kHz") << false << 4410u << 250 << 79.6f << "  2.500kHz -20db@250,100";
    QTest::newRow("dBFS, kHz") << true << 4410u << 250 << 79.6f << "  2.500kHz -20dBFS@250,100";
    // Left of the marker, clear of its line.
    QTest::newRow("dBFS, Hz, moved left") << true << 44100u << 450 << 100.0f << "    450Hz   0dBFS@335,100";
    QTest::newRow("dBFS, column 401") << true << 44100u << 401 << -47.0f << "    401Hz -147dBFS@286,100";
    QTest::newRow("dBFS, column 400 stays") << true << 44100u << 400 << 100.0f << "    400Hz   0dBFS@400,100";
    QTest::newRow("dBFS, -inf") << true << 4410u << 250 << -infinity << "  2.500kHz -infdBFS@250,100";
}

// The dB labels and the read-out name the unit of the line they are drawn
// with: "db" as ever, "dBFS" for a dBFS line, at the same places. The next
// line's unit is its own.
void tst_specView::levelUnitTexts()
{
    QFETCH(bool, dBFS);
    QFETCH(unsigned, n);
    QFETCH(int, column);
    QFETCH(float, level);
    QFETCH(QString, readout);
    Plot plot;
    plot.view.setgrid(1);
    plot.view.markerState(1);
    plot.view.zoomFreq(column);
    Line line = flatLine(30);
    line[column] = level;
    const auto levelLabels = [&plot] {
        QStringList out;
        for (const auto &label : plot.view.lastPicture().labels)
            if (label.colour == yellow && label.at.y() != 200)
                out << described(label);
        return out;
    };
    const auto expected = [](const char *unit, const QString &readoutText) {
        QStringList out;
        for (const char *at : {"-80%1@5,35", "-60%1@5,75", "-40%1@5,115", "-20%1@5,155"})
            out << QString(at).arg(unit);
        // Clear of the first frequency label at (40, 200).
        return out << (QString(unit) == "db" ? "0db@13,195" : "0dBFS@5,185") << readoutText;
    };

    plot.view.pplot(n, line.data(), 0, dBFS ? LevelUnit::dBFS : LevelUnit::db);
    plot.redraw();
    QCOMPARE(levelLabels(), expected(dBFS ? "dBFS" : "db", readout));
    const QStringList frequencyLabels = gridLabelsIn(plot.view);

    plot.view.pplot(n, line.data(), 0, LevelUnit::db);
    plot.redraw();
    QString dbReadout = readout;
    dbReadout.replace("dBFS@", "db@");
    if (column > 400)
        dbReadout.replace(QRegularExpression("@\\d+,"), QString("@%1,").arg(column - 100));
    QCOMPARE(levelLabels(), expected("db", dbReadout));
    QCOMPARE(gridLabelsIn(plot.view), frequencyLabels);
}

// Exact halves in the kHz grid labels ("%3.1fkHz") round as the C library
// rounds them, the binary value to even (1.25 gives "1.2"), with a decimal
// point under a German locale too. The rows give the exact values shown.
void tst_specView::gridLabelHalves_data()
{
    QTest::addColumn<unsigned>("n");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QList<double>>("kHz");
    QTest::addColumn<bool>("decimalComma");
    const auto row = [](const char *name, unsigned n, int offset, const QList<double> &kHz) {
        QTest::newRow(name) << n << offset << kHz << false;
        QTest::addRow("%s, German locale", name) << n << offset << kHz << true;
    };
    // 5 Hz a column: every other label from 1.25 kHz on is a half.
    row("span 3, offset 0", 8820, 0, {1.25, 1.75, 2.25, 2.75, 3.25, 3.75, 4.25, 4.75});
    // 10 Hz a column: all ten labels are halves.
    row("span 4, offset 75", 4410, 75, {1.25, 2.25, 3.25, 4.25, 5.25, 6.25, 7.25, 8.25, 9.25, 10.25});
    row("span 4, offset 1175", 4410, 1175,
        {12.25, 13.25, 14.25, 15.25, 16.25, 17.25, 18.25, 19.25, 20.25, 21.25});
}

void tst_specView::gridLabelHalves()
{
    QFETCH(unsigned, n);
    QFETCH(int, offset);
    QFETCH(QList<double>, kHz);
    QFETCH(bool, decimalComma);
    QStringList expected;
    for (double value : kHz)
        expected << cLibraryText("%3.1fkHz", value);

    const DecimalCommaLocale german(decimalComma);
    if (german.missing())
        QSKIP(DecimalCommaLocale::unavailable);
    Plot plot;
    plot.view.setgrid(1);
    plot.view.setOffset(offset);
    plot.draw(flatLine(0), n);
    QStringList shown;
    for (const auto &label : plot.view.lastPicture().labels)
        if (label.text.endsWith("kHz"))
            shown << label.text;
    QCOMPARE(shown, expected);
}

// The same for the marker read-out's frequency and level. The rows give the
// figures it prints; the line holds the level + 100 at the marker's bin.
void tst_specView::readoutHalves_data()
{
    QTest::addColumn<unsigned>("n");
    QTest::addColumn<int>("column");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<double>("frequency");
    QTest::addColumn<double>("db");
    QTest::addColumn<bool>("decimalComma");
    const auto row = [](const char *name, unsigned n, int column, const char *format, double frequency,
                        double db) {
        QTest::newRow(name) << n << column << QByteArray(format) << frequency << db << false;
        QTest::addRow("%s, German locale", name) << n << column << QByteArray(format) << frequency << db << true;
    };
    const char *kHz = "%7.3fkHz %3.0fdb";
    const char *hz = "%7.0fHz %3.0fdb";
    row("-20.5 dB", 4410, 250, kHz, 2.5, -20.5);
    row("0.5 dB", 4410, 250, kHz, 2.5, 0.5);
    row("2.5 dB", 4410, 250, kHz, 2.5, 2.5);
    row("-0.5 dB", 4410, 250, kHz, 2.5, -0.5);
    // Views of 2.5 and 0.5 Hz a column.
    row("1062.5 Hz", 17640, 425, kHz, 1.0625, 0);
    row("2.5 Hz", 17640, 1, hz, 2.5, 0);
    row("0.5 Hz at -100.5 dB", 88200, 1, hz, 0.5, -100.5);
}

void tst_specView::readoutHalves()
{
    QFETCH(unsigned, n);
    QFETCH(int, column);
    QFETCH(QByteArray, format);
    QFETCH(double, frequency);
    QFETCH(double, db);
    QFETCH(bool, decimalComma);
    const QString expected = cLibraryText(format.constData(), frequency, db);

    const DecimalCommaLocale german(decimalComma);
    if (german.missing())
        QSKIP(DecimalCommaLocale::unavailable);
    Plot plot;
    plot.view.markerState(1);
    plot.view.zoomFreq(column);
    Line line = flatLine(30);
    line[column] = float(db + 100);
    plot.draw(line, n);
    QStringList shown;
    for (const auto &label : plot.view.lastPicture().labels)
        if (label.colour == yellow)
            shown << label.text;
    QCOMPARE(shown, QStringList{expected});
}

// The labels and lines land on screen in their colours and at their
// bottom-up places.
void tst_specView::coloursOnScreen()
{
    Plot plot;
    plot.view.markerState(1);
    plot.view.zoomFreq(600);
    const QImage shown = plot.draw(flatLine(30));

    const auto inBox = [&](QRect box, auto colourTest) {
        int hits = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                if (colourTest(shown.pixel(x, y)) && !box.contains(x, y))
                    return -1;
                else if (colourTest(shown.pixel(x, y)))
                    ++hits;
        return hits;
    };
    const auto isYellow = [](QRgb p) { return qRed(p) > 60 && qRed(p) == qGreen(p) && qBlue(p) == 0; };
    const auto isOrange = [](QRgb p) {
        return qRed(p) > 60 && qBlue(p) == 0 && std::abs(2 * qGreen(p) - qRed(p)) <= 4;
    };
    const auto isRed = [](QRgb p) { return qRed(p) > 30 && qGreen(p) == 0 && qBlue(p) == 0; };
    // Read-out box from (500, 100) up; Qt rows 220 - 100 - 14 .. 220 - 100.
    QVERIFY(inBox(QRect(QPoint(500, 104), QPoint(620, 120)), isYellow) > 20);
    // Bottom labels along the bottom edge only.
    QVERIFY(inBox(QRect(QPoint(0, 204), QPoint(999, 219)), isOrange) > 20);
    // The marker line: column 600 from the bottom to the top of the view.
    QVERIFY(inBox(QRect(QPoint(599, 0), QPoint(600, 219)), isRed) > 100);
}

// --- Marker

void tst_specView::labelsAsDrawText_data()
{
    QTest::addColumn<qreal>("scale");
    QTest::addColumn<QPointF>("at");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("under"); // what the text is drawn over
    const QColor black(0, 0, 0), green(0, 255, 0), window(239, 239, 239);
    for (const qreal scale : {1.0, 1.5, 2.0}) {
        QTest::addRow("x%g, bottom label", scale) << scale << QPointF(5, 217) << "0Hz" << black;
        QTest::addRow("x%g, middle label", scale) << scale << QPointF(500, 217) << "11025Hz" << black;
        QTest::addRow("x%g, grid label on trace", scale) << scale << QPointF(40.5, 60) << "1.3kHz" << green;
        QTest::addRow("x%g, read-out", scale) << scale << QPointF(612.25, 122.5) << "  1.000kHz -12db" << black;
        QTest::addRow("x%g, over the window", scale) << scale << QPointF(950, 10) << "-20db" << window;
    }
}

// A label drawn from its kept glyphs is what drawText makes of it, pixel for
// pixel, on screens of every scale; drawn again from the cache, too.
void tst_specView::labelsAsDrawText()
{
    QFETCH(qreal, scale);
    QFETCH(QPointF, at);
    QFETCH(QString, text);
    QFETCH(QColor, under);
    const auto image = [&] {
        QImage target(int(1000 * scale), int(222 * scale), QImage::Format_RGB32);
        target.setDevicePixelRatio(scale);
        target.fill(under);
        return target;
    };
    QFont font("Helvetica");
    font.setPixelSize(11);
    const QColor yellow(255, 255, 0);
    QImage expected = image();
    {
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setFont(font);
        painter.setPen(yellow);
        painter.drawText(at, text);
    }
    ShapedText labels;
    for (int round = 0; round < 2; ++round) {
        QImage drawn = image();
        QPainter painter(&drawn);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setFont(font);
        painter.setPen(yellow);
        labels.draw(painter, at, text);
        painter.end();
        QVERIFY(drawn != image());
        QCOMPARE(drawn, expected);
    }
}

void tst_specView::markerClick_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QPointF>("at");
    QTest::addColumn<int>("column");
    QTest::newRow("beyond 999 in a wide view") << 1500 << QPointF(1200, 100) << 999;
    QTest::newRow("0.7") << 1000 << QPointF(0.7, 100) << 0;
    QTest::newRow("123.9 truncates") << 1000 << QPointF(123.9, 50) << 123;
    QTest::newRow("999.9") << 1000 << QPointF(999.9, 10) << 999;
    QTest::newRow("left of the view") << 1000 << QPointF(-3.5, 100) << 0;
    QTest::newRow("y ignored") << 1000 << QPointF(640, -40) << 640;
}

// With the marker hidden too: the column follows clicks all the same.
void tst_specView::markerClick()
{
    QFETCH(int, width);
    QFETCH(QPointF, at);
    QFETCH(int, column);
    Plot plot(width);
    QCOMPARE(plot.view.markerMode, 0);
    QMouseEvent event = release(at);
    QApplication::sendEvent(&plot.view, &event);
    QCOMPARE(plot.view.setMarkerFreq(), column);
}

void tst_specView::markerMovesOnReleaseOnly()
{
    Harness h;
    h.start();
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, 30000));
    specView *view = h.ui.sView;
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(600, 100));
    QTest::mouseMove(view, QPoint(700, 120));
    QCOMPARE(view->setMarkerFreq(), 250);
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(700, 120));
    QCOMPARE(view->setMarkerFreq(), 700);
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(321, 5));
    QCOMPARE(view->setMarkerFreq(), 321);
}

void tst_specView::keyToggle_data()
{
    // One letter per delivery: R/L arrows, S shift+right, a letter 'a',
    // '-' a key with no characters (shift alone).
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("deliveries");
    QTest::addColumn<QString>("answers");
    QTest::addColumn<QList<int>>("columns");
    QTest::newRow("act, pass, act") << 250 << "RRR" << "yny" << QList<int>{251, 251, 252};
    QTest::newRow("left") << 250 << "LLL" << "yny" << QList<int>{249, 249, 248};
    QTest::newRow("right at 999") << 999 << "RRR" << "yny" << QList<int>{999, 999, 999};
    QTest::newRow("left at 0") << 0 << "L" << "y" << QList<int>{0};
    QTest::newRow("letter while ready") << 250 << "aR" << "ny" << QList<int>{250, 251};
    QTest::newRow("letter after an acted arrow") << 250 << "RaR" << "yny" << QList<int>{251, 251, 252};
    QTest::newRow("no characters while ready") << 250 << "-R" << "ny" << QList<int>{250, 251};
    QTest::newRow("no characters keep the toggle") << 250 << "R-RR" << "ynny" << QList<int>{251, 251, 251, 252};
    QTest::newRow("modifiers ignored") << 250 << "SRS" << "yny" << QList<int>{251, 251, 252};
}

void tst_specView::keyToggle()
{
    QFETCH(int, start);
    QFETCH(QString, deliveries);
    QFETCH(QString, answers);
    QFETCH(QList<int>, columns);
    Plot plot;
    plot.view.zoomFreq(start);
    for (int i = 0; i < deliveries.size(); ++i) {
        const std::unique_ptr<QKeyEvent> event = delivery(deliveries[i]);
        const bool handled = plot.view.performKeyEquivalent(event.get());
        QVERIFY2(handled == (answers[i] == 'y'), qPrintable(QString("delivery %1").arg(i)));
        QVERIFY2(plot.view.setMarkerFreq() == columns[i],
                 qPrintable(QString("delivery %1: column %2").arg(i).arg(plot.view.setMarkerFreq())));
    }
}

void tst_specView::keyPressesThroughQt_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("presses");
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("taken"); // the view answered yes: no window shortcut fires
    QTest::newRow("right once") << 250 << int(Qt::Key_Right) << 0 << 1 << 251 << true;
    QTest::newRow("right three times") << 250 << int(Qt::Key_Right) << 0 << 3 << 253 << true;
    QTest::newRow("left twice") << 250 << int(Qt::Key_Left) << 0 << 2 << 248 << true;
    QTest::newRow("right at 999") << 999 << int(Qt::Key_Right) << 0 << 2 << 999 << true;
    QTest::newRow("left at 0") << 0 << int(Qt::Key_Left) << 0 << 2 << 0 << true;
    QTest::newRow("shift+right") << 250 << int(Qt::Key_Right) << int(Qt::ShiftModifier) << 2 << 252 << true;
    QTest::newRow("letter") << 250 << int(Qt::Key_A) << 0 << 2 << 250 << false;
}

// Real presses on the shown form: Qt delivers a ShortcutOverride and then the
// KeyPress for each; the first acts, the second is passed on.
void tst_specView::keyPressesThroughQt()
{
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, presses);
    QFETCH(int, column);
    QFETCH(bool, taken);
    Harness h;
    h.start();
    specView *view = h.ui.sView;
    // A window shortcut on the same key fires only if the view leaves the
    // key alone.
    QShortcut shortcut(QKeySequence(key | modifiers), &h.window);
    int fired = 0;
    connect(&shortcut, &QShortcut::activated, this, [&fired] { ++fired; });

    struct Deliveries : QObject {
        QList<QEvent::Type> types;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::ShortcutOverride || e->type() == QEvent::KeyPress) {
                const int k = static_cast<QKeyEvent *>(e)->key();
                if (k != Qt::Key_Shift)
                    types << e->type();
            }
            return false;
        }
    } deliveries;
    view->installEventFilter(&deliveries);

    h.window.show();
    QVERIFY(QTest::qWaitForWindowActive(&h.window, 30000));
    view->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(view->hasFocus(), 30000);
    view->zoomFreq(start);

    for (int i = 0; i < presses; ++i)
        QTest::keyClick(view, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    QCOMPARE(view->setMarkerFreq(), column);
    QCOMPARE(fired, taken ? 0 : presses);
    QCOMPARE(specView::bounce, std::uint8_t(1));
    if (taken) {
        QList<QEvent::Type> expected;
        for (int i = 0; i < presses; ++i)
            expected << QEvent::ShortcutOverride << QEvent::KeyPress;
        QCOMPARE(deliveries.types, expected);
    }
}

void tst_specView::markerPulledInsideView_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("after");
    QTest::newRow("900 in 800") << 800 << true << 900 << 790;
    QTest::newRow("801 in 800") << 800 << true << 801 << 790;
    QTest::newRow("800 in 800 stays") << 800 << true << 800 << 800;
    QTest::newRow("hidden marker too") << 800 << false << 900 << 790;
    QTest::newRow("tiny view gives 0") << 5 << true << 999 << 0;
}

// The draw that finds the marker beyond the view still uses it; the column is
// then pulled back 10 pixels inside the right edge.
void tst_specView::markerPulledInsideView()
{
    QFETCH(int, width);
    QFETCH(bool, shown);
    QFETCH(int, column);
    QFETCH(int, after);
    Plot plot;
    plot.view.markerState(shown);
    QMouseEvent click = release(QPointF(column, 100));
    QApplication::sendEvent(&plot.view, &click);
    QCOMPARE(plot.view.setMarkerFreq(), column);
    plot.view.resize(width, 220);

    Line line = flatLine(0);
    line[column] = 75;
    line[after] = 85;
    plot.draw(line, 44100);
    QCOMPARE(plot.view.setMarkerFreq(), after);
    if (shown) {
        QCOMPARE(strokesIn(plot.view, red).at(0).line.x1(), qreal(column));
        QVERIFY(labelsIn(plot.view, yellow).at(0).contains(column == after ? "-15db" : "-25db"));
        plot.draw(line, 44100);
        QCOMPARE(strokesIn(plot.view, red).at(0).line.x1(), qreal(after));
        QVERIFY(labelsIn(plot.view, yellow).at(0).contains("-15db"));
    }
    QCOMPARE(plot.view.setMarkerFreq(), after);
}

// --- Pause

void tst_specView::pauseScenarios_data()
{
    // A script of words, run in order on the shown form. Actions:
    //   line:L     a flat line at level L arrives (not drawn yet)
    //   pause      a click on Pause          scope, waterfall  that tab shown
    //   away       the other tab and back    marker, grid      switched on
    //   focusPlot  the window active and the plot focused by a click
    //   focusPause the focus to Pause by a click
    // Redraws, each checking the picture it gets:
    //   redraw      any picture              keep:name   kept under that name
    //   shows:name  the picture kept so      empty       nothing shown
    // Checks of the last redraw or of the state, without a redraw:
    //   trace:R     its green is the whole trace row R (of 1..998)
    //   differs:name  it is not the picture of that name
    //   bitmap:R    the trace bitmap's green is row R
    //   held, notHeld  a snapshot is held or not   waiting  a line waits
    //   paused, running  the Pause button's state
    QTest::addColumn<QString>("script");
    // Paused on "WaterFall", resumed on "Oscilloscope" and back: the view
    // shows the snapshot of the moment of pausing.
    const QString resumedOnScope =
        "line:50 keep:atPause trace:119 pause scope pause running waterfall shows:atPause ";
    QTest::newRow("pause holds the snapshot until resumed")
        << "marker line:50 keep:drawn pause paused held shows:drawn shows:drawn shows:drawn away shows:drawn "
           "pause notHeld shows:drawn away empty";
    // A click in the plot gives it the keyboard focus and a click on Pause
    // takes it away again; Qt repaints the plot at each change. Neither
    // repaint may blank the plot or bring back an older snapshot, and the
    // pause then holds the trace last drawn.
    const QString focusChanges =
        "line:30 keep:drawn trace:159 focusPlot shows:drawn focusPause shows:drawn pause shows:drawn "
        "away shows:drawn";
    QTest::newRow("focus changes keep the picture") << focusChanges;
    QTest::newRow("focus changes keep the picture, older snapshot held") << resumedOnScope + focusChanges;
    QTest::newRow("pause on the oscilloscope takes no snapshot")
        << "line:50 redraw scope pause waterfall empty empty empty pause empty line:50 redraw trace:119";
    // Until the next pause or resume on "WaterFall" the snapshot shows
    // whenever the view comes back from the other tab, also between lines.
    QTest::newRow("resume on the oscilloscope keeps the snapshot")
        << resumedOnScope
               + "line:20 keep:drawn trace:179 shows:drawn away shows:atPause pause pause notHeld away empty";
    // The first redraw traces the line; the next repaints that picture, as
    // the screen would have kept it. Back from the other tab the view shows
    // the snapshot held, or nothing.
    QTest::newRow("two redraws after one line")
        << "line:80 keep:held line:20 keep:first trace:179 shows:first away empty";
    QTest::newRow("two redraws after one line, snapshot held")
        << "line:80 keep:held pause line:20 keep:first trace:179 shows:first away shows:held";
    // The snapshot is taken from what is on screen; a line that has arrived
    // but not been drawn stays waiting for the next redraw.
    QTest::newRow("snapshot is what is shown")
        << "grid line:70 keep:shown line:25 pause waiting keep:traced differs:shown bitmap:169 shows:traced "
           "away shows:shown";
    // The old snapshot is what the view shows, so pausing again must hold
    // that same picture.
    QTest::newRow("pause while the snapshot shows") << resumedOnScope + "pause paused shows:atPause";
}

void tst_specView::pauseScenarios()
{
    QFETCH(QString, script);
    Harness h;
    h.start();
    specView *view = h.ui.sView;
    h.window.show();
    QMap<QString, QImage> kept;
    QImage last;
    const QStringList words = script.split(' ', Qt::SkipEmptyParts);
    for (int i = 0; i < words.size(); ++i) {
        const QString word = words[i].section(':', 0, 0);
        const QString argument = words[i].section(':', 1);
        const QByteArray where = QString("word %1, %2").arg(i + 1).arg(words[i]).toUtf8();
        const auto redraw = [&] { last = view->grab().toImage(); };
        if (word == "line") {
            view->pplot(4410, flatLine(argument.toFloat()).data(), 0);
        } else if (word == "pause") {
            h.ui.paused->click();
        } else if (word == "scope" || word == "waterfall") {
            h.ui.tabV->setCurrentIndex(word == "scope" ? 1 : 0);
        } else if (word == "away") {
            h.ui.tabV->setCurrentIndex(1);
            h.ui.tabV->setCurrentIndex(0);
        } else if (word == "marker") {
            view->markerState(1);
        } else if (word == "grid") {
            view->setgrid(1);
        } else if (word == "focusPlot") {
            h.window.activateWindow();
            view->setFocus(Qt::MouseFocusReason);
        } else if (word == "focusPause") {
            h.ui.paused->setFocus(Qt::MouseFocusReason);
        } else if (word == "redraw") {
            redraw();
        } else if (word == "keep") {
            redraw();
            kept[argument] = last;
        } else if (word == "shows") {
            redraw();
            QVERIFY2(kept.contains(argument), where.constData());
            QVERIFY2(last == kept[argument], where.constData());
        } else if (word == "empty") {
            redraw();
            QVERIFY2(isEmptyView(last), where.constData());
        } else if (word == "trace") {
            QVERIFY2(greenOnScreen(last) == rowRun(argument.toInt(), 1, 998), where.constData());
        } else if (word == "differs") {
            QVERIFY2(last != kept.value(argument), where.constData());
        } else if (word == "bitmap") {
            QVERIFY2(greenPixels(view->spectrumImage) == rowRun(argument.toInt(), 1, 998), where.constData());
        } else if (word == "held" || word == "notHeld") {
            QVERIFY2(view->spectrumImageRefresh.isNull() == (word == "notHeld"), where.constData());
        } else if (word == "waiting") {
            QVERIFY2(TestAccess::isOk(*view) == 1u, where.constData());
        } else if (word == "paused" || word == "running") {
            QVERIFY2(h.ui.paused->isChecked() == (word == "paused"), where.constData());
        } else {
            QFAIL(qPrintable("no such word: " + words[i]));
        }
    }
}

void tst_specView::togglesWhilePaused_data()
{
    QTest::addColumn<bool>("gridBox");
    QTest::addColumn<bool>("markerBox");
    QTest::newRow("grid") << true << false;
    QTest::newRow("marker") << false << true;
    QTest::newRow("both") << true << true;
}

// The check boxes only change what the next trace draw does; while paused
// no line comes, so the picture stays. The settings are written at once.
void tst_specView::togglesWhilePaused()
{
    QFETCH(bool, gridBox);
    QFETCH(bool, markerBox);
    Harness h;
    h.start();
    specView *view = h.ui.sView;
    view->pplot(4410, flatLine(50).data(), 0);
    const QImage before = view->grab().toImage();
    QCOMPARE(programSettings().value("gridSwitch").toInt(), 0);
    QCOMPARE(programSettings().value("markerOut").toInt(), 0);

    h.ui.paused->click();
    if (gridBox)
        h.ui.gridSwitch->click();
    if (markerBox)
        h.ui.markerOut->click();
    h.controller->flushPrefs();
    QCOMPARE(programSettings().value("gridSwitch").toInt(), int(gridBox));
    QCOMPARE(programSettings().value("markerOut").toInt(), int(markerBox));
    QCOMPARE(view->grab().toImage(), before);
    QCOMPARE(view->grab().toImage(), before);

    h.ui.paused->click();
    view->pplot(4410, flatLine(50).data(), 0);
    QVERIFY(view->grab().toImage() != before);
    QCOMPARE(strokesIn(*view, white).empty(), !gridBox);
    QCOMPARE(strokesIn(*view, red).size(), std::size_t(markerBox));
}

// --- Wake-up

void tst_specView::wakeUpReadsSettings_data()
{
    QTest::addColumn<QVariant>("gridSwitch");
    QTest::addColumn<QVariant>("markerOut");
    QTest::addColumn<QVariant>("centerFreq");
    QTest::addColumn<bool>("grid");
    QTest::addColumn<bool>("marker");
    // Held to 0 .. 44000, the offsets whose 1000 bins stay inside the line,
    // before the float becomes an integer.
    QTest::addColumn<int>("offset");
    QTest::newRow("missing keys") << QVariant() << QVariant() << QVariant() << false << false << 0;
    QTest::newRow("grid on, 123.7") << QVariant(1) << QVariant(0) << QVariant(123.7) << true << false << 123;
    QTest::newRow("marker on, 66") << QVariant(0) << QVariant(1) << QVariant(66.0) << false << true << 66;
    QTest::newRow("both on") << QVariant(1) << QVariant(1) << QVariant(4000.0) << true << true << 4000;
    QTest::newRow("text") << QVariant("x") << QVariant("y") << QVariant("abc") << false << false << 0;
    QTest::newRow("1e9") << QVariant(1) << QVariant(1) << QVariant("1e9") << true << true << 44000;
    QTest::newRow("1e10") << QVariant(1) << QVariant(1) << QVariant("1e10") << true << true << 44000;
    QTest::newRow("-5") << QVariant(1) << QVariant(1) << QVariant("-5") << true << true << 0;
    QTest::newRow("nan") << QVariant(0) << QVariant(0) << QVariant("nan") << false << false << 0;
    QTest::newRow("inf") << QVariant(0) << QVariant(0) << QVariant("inf") << false << false << 44000;
    QTest::newRow("-inf") << QVariant(0) << QVariant(0) << QVariant("-inf") << false << false << 0;
    QTest::newRow("44999.5") << QVariant(0) << QVariant(0) << QVariant(44999.5) << false << false << 44000;
    // Beyond int at either end.
    QTest::newRow("3e9") << QVariant(0) << QVariant(0) << QVariant("3e9") << false << false << 44000;
    QTest::newRow("-3e9") << QVariant(0) << QVariant(0) << QVariant("-3e9") << false << false << 0;
    QTest::newRow("1e30") << QVariant(0) << QVariant(0) << QVariant(1e30) << false << false << 44000;
    QTest::newRow("-1e30") << QVariant(0) << QVariant(0) << QVariant(-1e30) << false << false << 0;
}

void tst_specView::wakeUpReadsSettings()
{
    QFETCH(QVariant, gridSwitch);
    QFETCH(QVariant, markerOut);
    QFETCH(QVariant, centerFreq);
    QFETCH(bool, grid);
    QFETCH(bool, marker);
    QFETCH(int, offset);
    if (gridSwitch.isValid())
        writeSetting("gridSwitch", gridSwitch);
    if (markerOut.isValid())
        writeSetting("markerOut", markerOut);
    if (centerFreq.isValid())
        writeSetting("centerFreq", centerFreq);

    specView view;
    view.resize(1000, 220);
    view.zoomFreq(17);
    view.pplot(1102, flatLine(0).data(), 0);
    view.awakeFromNib();
    QCOMPARE(view.grid1 != 0, grid);
    QCOMPARE(view.markerMode != 0, marker);
    QCOMPARE(view.setMarkerFreq(), 250);
    QCOMPARE(TestAccess::held(view).sampleSize, 8000);
    QCOMPARE(TestAccess::isOk(view), 0u);
    QCOMPARE(view.specOffSet, offset);

    // The trace then reads the 1000 bins from the offset held.
    Line line = flatLine(0);
    line[view.specOffSet + 500] = 100;
    view.pplot(4410, line.data(), 0);
    view.grab();
    QVERIFY(greenPixels(view.spectrumImage).count({19, 500}));
}

// --- Trace hold

namespace {

// Pixels of the trace bitmap in one colour.
std::set<Pixel> pixelsOf(const QImage &bitmap, QRgb colour)
{
    std::set<Pixel> lit;
    for (int r = 0; r < bitmap.height(); ++r)
        for (int c = 0; c < bitmap.width(); ++c)
            if (bitmap.pixel(c, r) == colour)
                lit.insert({r, c});
    return lit;
}

const QRgb magenta = qRgb(255, 0, 255);

void chooseHold(Harness &h, int index)
{
    h.ui.traceHold->setCurrentIndex(index);
    emit h.ui.traceHold->activated(index);
}

} // namespace

void tst_specView::holdDrawnInItsColour_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("peak") << int(HoldMode::peak);
    QTest::newRow("minimum") << int(HoldMode::minimum);
}

// Three lines, each with bins of its own above or below the others: the
// picture shows the last line in green and, under it, the per-bin extreme of
// the three in magenta, each exactly where a plain trace of it would lie;
// the trace bitmap holds the trace alone. Off again, the next draw leaves no
// magenta behind.
void tst_specView::holdDrawnInItsColour()
{
    QFETCH(int, mode);
    const bool peak = mode == int(HoldMode::peak);
    Line first = flatLine(30), second = flatLine(60), third = flatLine(45);
    first[500] = 90;
    third[600] = 10;
    second[700] = 100;
    first[701] = 5;
    Line held(lineLength);
    for (int i = 0; i < lineLength; ++i)
        held[i] = peak ? std::max({first[i], second[i], third[i]}) : std::min({first[i], second[i], third[i]});

    Plot plot;
    plot.view.setHoldMode(HoldMode(mode));
    plot.draw(first);
    plot.draw(second);
    const QImage shown = plot.draw(third);

    // The references: plain traces of the held line and of the last.
    Plot reference;
    reference.draw(held);
    const std::set<Pixel> heldTrace = greenPixels(reference.view.spectrumImage);
    reference.draw(third);
    const std::set<Pixel> lastTrace = greenPixels(reference.view.spectrumImage);

    QCOMPARE(plot.view.spectrumImage, reference.view.spectrumImage);
    std::set<Pixel> heldOnly;
    std::set_difference(heldTrace.begin(), heldTrace.end(), lastTrace.begin(), lastTrace.end(),
                        std::inserter(heldOnly, heldOnly.end()));
    QVERIFY(heldOnly.size() > 900);
    const QImage &picture = plot.view.traceDisplay;
    QCOMPARE(pixelsOf(picture, qRgb(0, 255, 0)), lastTrace);
    QCOMPARE(pixelsOf(picture, magenta), heldOnly);
    QCOMPARE(pixelsOf(picture, qRgb(0, 0, 0)).size() + heldOnly.size() + lastTrace.size(), std::size_t(220 * 1000));
    // The view is as high as the plot: image rows are screen rows.
    QCOMPARE(pixelsOf(shown.convertToFormat(QImage::Format_RGB32), magenta), heldOnly);
    QCOMPARE(plot.view.exportLine().hold, Line(held.begin(), held.begin() + 2205));

    plot.view.setHoldMode(HoldMode::off);
    plot.draw(first);
    reference.draw(first);
    QCOMPARE(plot.view.traceDisplay, reference.view.traceDisplay);
    QVERIFY(plot.view.exportLine().hold.empty());
}

void tst_specView::holdClears_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("clears");
    for (const char *change : {"span", "offset", "window", "level", "averaging", "filter", "filter type",
                               "filter frequency", "band width", "device", "channel", "Clear Hold", "Esc"})
        QTest::newRow(change) << QString(change) << true;
    // What leaves the bins as they are keeps the hold.
    for (const char *change : {"resize", "marker", "grid", "other key", "same mode"})
        QTest::newRow(change) << QString(change) << false;
}

// A hold of 80 everywhere, a change, a line of 40: the hold is 40 when the
// change cleared it, else still 80.
void tst_specView::holdClears()
{
    QFETCH(QString, change);
    QFETCH(bool, clears);
    Harness h;
    h.start();
    specView *view = h.ui.sView;
    QVERIFY(h.controller->isRunning);
    chooseHold(h, 1);
    const auto draw = [&](float v) {
        view->pplot(4410, flatLine(v).data(), 0);
        view->grab();
    };
    draw(80);
    QCOMPARE(view->exportLine().hold.at(10), 80.0f);

    if (change == "span")
        h.ui.bandWidth->setValue(5);
    else if (change == "offset")
        h.ui.offS->setValue(100);
    else if (change == "window")
        h.ui.windowF->setCurrentIndex(2);
    else if (change == "level")
        h.ui.plotType->setCurrentIndex(1);
    else if (change == "averaging")
        h.ui.averageSamples->setCurrentIndex(1);
    else if (change == "filter")
        h.ui.filters->click();
    else if (change == "filter type")
        h.ui.filterType->setCurrentIndex(1);
    else if (change == "filter frequency")
        h.ui.filterFc->setValue(1000);
    else if (change == "band width")
        h.ui.filterBp->setValue(h.ui.filterBp->value() + 10);
    else if (change == "device") {
        h.ui.audioDevicePopUp->setCurrentIndex(1);
        emit h.ui.audioDevicePopUp->activated(1);
        QVERIFY(h.controller->isRunning);
    } else if (change == "channel")
        h.ui.fftChann->setCurrentIndex(1);
    else if (change == "Clear Hold")
        h.ui.actionClearHold->trigger();
    else if (change == "Esc")
        QTest::keyClick(view, Qt::Key_Escape);
    else if (change == "resize")
        h.controller->windowDidResize();
    else if (change == "marker")
        h.ui.markerOut->click();
    else if (change == "grid")
        h.ui.gridSwitch->click();
    else if (change == "other key")
        QTest::keyClick(view, Qt::Key_A);
    else if (change == "same mode")
        chooseHold(h, 1);

    draw(40);
    QCOMPARE(view->exportLine().hold.at(10), clears ? 40.0f : 80.0f);
}

// A line whose pass began before the last clear is drawn, but the hold
// neither takes it nor goes; a line begun after is held.
void tst_specView::holdSkipsLineOfEarlierEpoch()
{
    Plot plot;
    specView &view = plot.view;
    view.setHoldMode(HoldMode::peak);
    plot.draw(flatLine(50));
    const unsigned before = view.holdEpoch();
    view.clearHold();
    QVERIFY(view.holdEpoch() != before);
    view.pplot(4410, flatLine(90).data(), 0, LevelUnit::db, before);
    plot.redraw();
    QCOMPARE(view.exportLine().levels.at(10), 90.0f);
    QVERIFY(view.exportLine().hold.empty());
    plot.draw(flatLine(20));
    QCOMPARE(view.exportLine().hold.at(10), 20.0f);
    view.pplot(4410, flatLine(90).data(), 0, LevelUnit::db, before);
    plot.redraw();
    QCOMPARE(view.exportLine().hold.at(10), 20.0f);
}

// Paused, the picture and its numbers keep the hold as it was, a clear
// included; it shows after resuming, when the next line starts the hold anew.
void tst_specView::pauseFreezesHold()
{
    Harness h;
    h.start();
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, 30000));
    specView *view = h.ui.sView;
    chooseHold(h, 1);
    view->pplot(4410, flatLine(70).data(), 0);
    view->grab();
    view->pplot(4410, flatLine(40).data(), 0);
    const QImage drawn = view->grab().toImage();
    QVERIFY(pixelsOf(drawn.convertToFormat(QImage::Format_RGB32), magenta).size() > 900);

    h.ui.paused->click();
    QTest::keyClick(view, Qt::Key_Escape);
    QCOMPARE(view->grab().toImage(), drawn);
    QVERIFY(h.controller->captureCsv().startsWith("frequency_hz,level_db,hold_db\r\n0,-60,-30\r\n"));

    h.ui.paused->click();
    view->pplot(4410, flatLine(40).data(), 0);
    view->grab();
    QCOMPARE(view->exportLine().hold.at(10), 40.0f);
}

QTEST_MAIN(tst_specView)
#include "tst_specView.moc"
