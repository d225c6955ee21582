#include "waterFallView.h"
#include "TestAccess.h"

#include <QScreen>
#include <QtTest>

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

// The waterfall view: the level-to-colour rule, the marker pixel and its
// trail, one row per redraw that finds a new line, the held picture, the
// offset window into the line, and where the image lands in the view.
class tst_waterFallView : public QObject {
    Q_OBJECT
private slots:
    void colourOfLevel_data();
    void colourOfLevel();
    void markerTrail_data();
    void markerTrail();
    void twoLinesOneRedraw_data();
    void twoLinesOneRedraw();
    void redrawWithoutNewLine();
    void oldestLinePushedOut();
    void longHistory_data();
    void longHistory();
    void offsetWindow_data();
    void offsetWindow();
    void placementInView_data();
    void placementInView();
    void handOffOnScreen_data();
    void handOffOnScreen();
};

namespace {

using Rgb = std::array<int, 3>;

constexpr int width = waterFallView::imageWidth;
constexpr int height = waterFallView::imageHeight;
constexpr int newest = height - 1;
constexpr Rgb black{0, 0, 0};
constexpr Rgb markerColour{100, 0, 0};

constexpr float infinity = std::numeric_limits<float>::infinity();

// A few levels whose colours are known exactly, for lines that need
// distinguishable bins.
constexpr float knownLevels[] = {1.0f, 40.0f, 50.0f, 80.0f, 80.5f, 90.0f, 95.0f};
constexpr Rgb knownColours[] = {
    {0, 0, 2}, {0, 0, 102}, {0, 0, 127}, {0, 0, 204}, {6, 0, 205}, {127, 0, 229}, {191, 0, 242},
};
constexpr int knownCount = int(std::size(knownLevels));

// A view as the form makes it, set up, showing bins from 0 on.
struct View {
    explicit View(int viewHeight = height)
    {
        view.resize(width, viewHeight);
        view.awakeFromNib();
        view.setOffset(0);
    }
    // One line handed over, then one redraw.
    void addRow(const std::vector<float> &line, unsigned column = 0, int markerOn = 0,
                int bins = waterFallView::lineCapacity)
    {
        view.wF(line.data(), column, markerOn, bins);
        shown = view.grab().toImage().convertToFormat(QImage::Format_RGB888);
    }
    waterFallView view;
    QImage shown;
};

std::vector<float> constantLine(float level)
{
    return std::vector<float>(waterFallView::lineCapacity, level);
}

// Bin b holds knownLevels[b % 7]: a window shifted by any amount that is not a
// multiple of 7 shows.
std::vector<float> patternLine()
{
    std::vector<float> line(waterFallView::lineCapacity);
    for (int b = 0; b < waterFallView::lineCapacity; ++b)
        line[b] = knownLevels[b % knownCount];
    return line;
}

Rgb pixel(const QImage &image, int column, int row)
{
    const uchar *p = image.constScanLine(row) + 3 * column;
    return {p[0], p[1], p[2]};
}

// The first column of `row` whose pixel is not `expected` (ignoring column
// `except`), or -1.
int firstMismatch(const QImage &image, int row, const Rgb &expected, int except = -1)
{
    for (int c = 0; c < width; ++c)
        if (c != except && pixel(image, c, row) != expected)
            return c;
    return -1;
}

QByteArray imageBytes(const QImage &image)
{
    return QByteArray(reinterpret_cast<const char *>(image.constBits()), int(image.sizeInBytes()));
}

} // namespace

void tst_waterFallView::colourOfLevel_data()
{
    QTest::addColumn<float>("level");
    QTest::addColumn<int>("red");
    QTest::addColumn<int>("blue");

    QTest::newRow("minus infinity") << -infinity << 0 << 2;
    QTest::newRow("-30") << -30.0f << 0 << 2;
    QTest::newRow("0") << 0.0f << 0 << 2;
    QTest::newRow("0.99") << 0.99f << 0 << 2;
    QTest::newRow("NaN draws like silence") << std::numeric_limits<float>::quiet_NaN() << 0 << 2;
    QTest::newRow("40") << 40.0f << 0 << 102;
    QTest::newRow("50") << 50.0f << 0 << 127;
    QTest::newRow("80: no red yet") << 80.0f << 0 << 204;
    QTest::newRow("80.5") << 80.5f << 6 << 205;
    QTest::newRow("90") << 90.0f << 127 << 229;
    QTest::newRow("95") << 95.0f << 191 << 242;
    QTest::newRow("100") << 100.0f << 255 << 255;
    QTest::newRow("150 like 100") << 150.0f << 255 << 255;
    QTest::newRow("plus infinity like 100") << infinity << 255 << 255;
}

void tst_waterFallView::colourOfLevel()
{
    QFETCH(float, level);
    QFETCH(int, red);
    QFETCH(int, blue);
    const Rgb expected{red, 0, blue};
    View v;
    v.addRow(constantLine(level));

    QCOMPARE(firstMismatch(v.view.fall, newest, expected), -1);
    // Exactly one row was added: the rest of the image is still black.
    QCOMPARE(firstMismatch(v.view.fall, newest - 1, black), -1);
    QCOMPARE(firstMismatch(v.view.fall, 0, black), -1);
    QCOMPARE(pixel(v.shown, 0, newest), expected);
    QCOMPARE(pixel(v.shown, 999, newest), expected);
}

void tst_waterFallView::markerTrail_data()
{
    // One entry per line, oldest first.
    QTest::addColumn<QList<uint>>("columns");
    QTest::addColumn<QList<int>>("markerOn");

    QTest::newRow("on at column 0") << QList<uint>{0, 0, 0} << QList<int>{1, 1, 1};
    QTest::newRow("on, moving column") << QList<uint>{0, 500, 999} << QList<int>{1, 1, 1};
    QTest::newRow("off") << QList<uint>{0, 300} << QList<int>{0, 0};
    QTest::newRow("on, then off") << QList<uint>{250, 250} << QList<int>{1, 0};
    QTest::newRow("off, then on") << QList<uint>{250, 750} << QList<int>{0, 1};
    QTest::newRow("any nonzero is on") << QList<uint>{42} << QList<int>{-7};
    // No pixel of this row or of the next image row may be touched.
    QTest::newRow("column past the row") << QList<uint>{1000, 10} << QList<int>{1, 1};
    QTest::newRow("column far past the image") << QList<uint>{4294967295u, 10} << QList<int>{1, 1};
}

void tst_waterFallView::markerTrail()
{
    QFETCH(QList<uint>, columns);
    QFETCH(QList<int>, markerOn);
    const Rgb lineColour{127, 0, 229};
    const std::vector<float> line = constantLine(90.0f);
    View v;
    for (int k = 0; k < columns.size(); ++k)
        v.addRow(line, columns[k], markerOn[k]);

    const int lines = int(columns.size());
    for (int k = 0; k < lines; ++k) {
        const int row = newest - (lines - 1 - k);
        const bool marked = markerOn[k] != 0 && columns[k] < uint(width);
        const int column = marked ? int(columns[k]) : -1;
        QCOMPARE(firstMismatch(v.view.fall, row, lineColour, column), -1);
        if (marked) {
            QCOMPARE(pixel(v.view.fall, column, row), markerColour);
            QCOMPARE(pixel(v.shown, column, row), markerColour);
        }
    }
    QCOMPARE(firstMismatch(v.view.fall, newest - lines, black), -1);
}

void tst_waterFallView::twoLinesOneRedraw_data()
{
    QTest::addColumn<uint>("firstColumn");
    QTest::addColumn<int>("firstMarker");
    QTest::addColumn<uint>("secondColumn");
    QTest::addColumn<int>("secondMarker");

    QTest::newRow("second turns the marker off") << 10u << 1 << 20u << 0;
    QTest::newRow("second turns the marker on") << 10u << 0 << 20u << 1;
    QTest::newRow("both on, different columns") << 10u << 1 << 20u << 1;
}

void tst_waterFallView::twoLinesOneRedraw()
{
    QFETCH(uint, firstColumn);
    QFETCH(int, firstMarker);
    QFETCH(uint, secondColumn);
    QFETCH(int, secondMarker);
    const Rgb secondColour{191, 0, 242};
    View v;
    v.view.wF(constantLine(40.0f).data(), firstColumn, firstMarker);
    v.addRow(constantLine(95.0f), secondColumn, secondMarker);

    const int marked = secondMarker ? int(secondColumn) : -1;
    QCOMPARE(firstMismatch(v.view.fall, newest, secondColour, marked), -1);
    if (secondMarker)
        QCOMPARE(pixel(v.view.fall, marked, newest), markerColour);
    QCOMPARE(firstMismatch(v.view.fall, newest - 1, black), -1);
}

void tst_waterFallView::redrawWithoutNewLine()
{
    View v;
    v.addRow(constantLine(40.0f), 10, 1);
    v.addRow(constantLine(80.5f), 20, 1);
    v.addRow(patternLine(), 30, 1);
    const QByteArray before = imageBytes(v.view.fall);
    const QImage shownBefore = v.shown;
    QCOMPARE(TestAccess::isOk(v.view), 0);

    for (int redraw = 0; redraw < 2; ++redraw) {
        const QImage shownAgain = v.view.grab().toImage().convertToFormat(QImage::Format_RGB888);
        QCOMPARE(imageBytes(v.view.fall), before);
        QCOMPARE(shownAgain, shownBefore);
    }
}

void tst_waterFallView::oldestLinePushedOut()
{
    const Rgb firstColour{191, 0, 242};
    const Rgb laterColour{0, 0, 102};
    View v;
    v.addRow(constantLine(95.0f), 0, 1);
    const std::vector<float> later = constantLine(40.0f);
    for (int k = 1; k < height; ++k)
        v.addRow(later);

    // 400 lines: the first is the top row, with its marker.
    QCOMPARE(firstMismatch(v.view.fall, 0, firstColour, 0), -1);
    QCOMPARE(pixel(v.view.fall, 0, 0), markerColour);
    QCOMPARE(firstMismatch(v.view.fall, 1, laterColour), -1);

    v.addRow(later);
    for (int row = 0; row < height; ++row)
        QCOMPARE(firstMismatch(v.view.fall, row, laterColour), -1);
    QCOMPARE(pixel(v.shown, 0, 0), laterColour);
}

void tst_waterFallView::longHistory_data()
{
    QTest::addColumn<int>("lines");
    QTest::newRow("399") << 399;
    QTest::newRow("400") << 400;
    QTest::newRow("401") << 401;
    QTest::newRow("799") << 799;
    QTest::newRow("800") << 800;
    QTest::newRow("801") << 801;
    QTest::newRow("1234") << 1234;
}

// However many lines came, the image holds the last 400 in order, newest in
// row 399, in its fixed layout, and the view shows exactly that.
void tst_waterFallView::longHistory()
{
    QFETCH(int, lines);
    View v;
    for (int k = 0; k < lines; ++k)
        v.addRow(constantLine(knownLevels[k % knownCount]), unsigned(k % width), 1);

    QCOMPARE(v.view.fall.size(), QSize(width, height));
    QCOMPARE(v.view.fall.format(), QImage::Format_RGB888);
    QCOMPARE(v.view.fall.bytesPerLine(), 3 * width);
    for (int row = 0; row < height; ++row) {
        const int k = lines - height + row;
        if (k < 0) {
            QCOMPARE(firstMismatch(v.view.fall, row, black), -1);
            continue;
        }
        QCOMPARE(firstMismatch(v.view.fall, row, knownColours[k % knownCount], k % width), -1);
        QCOMPARE(pixel(v.view.fall, k % width, row), markerColour);
    }
    for (int row = 0; row < height; ++row)
        QVERIFY2(std::memcmp(v.shown.constScanLine(row), v.view.fall.constScanLine(row), 3 * width) == 0,
                 qPrintable(QString("row %1").arg(row)));
}

void tst_waterFallView::offsetWindow_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("firstBin");
    QTest::addColumn<int>("bins"); // levels the line holds, as the pass says

    constexpr int all = waterFallView::lineCapacity;
    QTest::newRow("0") << 0 << 0 << all;
    QTest::newRow("1000") << 1000 << 1000 << all;
    QTest::newRow("12345") << 12345 << 12345 << all;
    QTest::newRow("44000: the last full window") << 44000 << 44000 << all;
    // Offsets whose window would run past the 45000 values are held to the
    // last full window, below 0 to the first.
    QTest::newRow("44001") << 44001 << 44000 << all;
    QTest::newRow("45000") << 45000 << 44000 << all;
    QTest::newRow("INT_MAX") << INT_MAX << 44000 << all;
    QTest::newRow("-1") << -1 << 0 << all;
    QTest::newRow("INT_MIN") << INT_MIN << 0 << all;
    // A window beyond the line's levels still reaches the view whole.
    QTest::newRow("12345, 551 levels") << 12345 << 12345 << 551;
    QTest::newRow("INT_MAX, 2205 levels") << INT_MAX << 44000 << 2205;
    QTest::newRow("0, no levels") << 0 << 0 << 0;
}

void tst_waterFallView::offsetWindow()
{
    QFETCH(int, offset);
    QFETCH(int, firstBin);
    QFETCH(int, bins);
    const std::vector<float> line = patternLine();
    View v;
    v.addRow(line);
    v.view.setOffset(offset);
    // Not drawn, but left in the view's copy where the next line is not
    // copied: it must not show.
    v.view.wF(constantLine(1.0f).data(), 0, 0);
    v.addRow(line, 0, 0, bins);

    for (int c = 0; c < width; ++c) {
        QCOMPARE(pixel(v.view.fall, c, newest), knownColours[(firstBin + c) % knownCount]);
        // The row built before the change keeps the old bins.
        QCOMPARE(pixel(v.view.fall, c, newest - 1), knownColours[c % knownCount]);
    }
}

void tst_waterFallView::placementInView_data()
{
    QTest::addColumn<int>("viewHeight");

    QTest::newRow("as in the form") << 400;
    QTest::newRow("taller than the image") << 460;
    QTest::newRow("shorter: a short screen's window") << 142;
    QTest::newRow("the fewest rows") << 100;
}

// The image's bottom-left corner sits at the view's bottom-left corner: image
// row 0 at the top of the image, the newest line in the view's bottom row; a
// shorter view shows the newest rows.
void tst_waterFallView::placementInView()
{
    QFETCH(int, viewHeight);
    View v(viewHeight);
    QCOMPARE(v.view.size(), QSize(width, viewHeight));
    v.addRow(constantLine(95.0f), 0, 1);
    v.addRow(patternLine(), 500, 1);
    v.addRow(constantLine(40.0f), 999, 1);

    QCOMPARE(v.shown.size(), QSize(width, viewHeight));
    const int top = viewHeight - height;
    for (int row = std::max(0, -top); row < height; ++row)
        QVERIFY2(std::memcmp(v.shown.constScanLine(top + row), v.view.fall.constScanLine(row), 3 * width) == 0,
                 qPrintable(QString("image row %1").arg(row)));
    QCOMPARE(firstMismatch(v.shown, viewHeight - 1, Rgb{0, 0, 102}, 999), -1);
    QCOMPARE(pixel(v.shown, 999, viewHeight - 1), markerColour);
    QCOMPARE(pixel(v.shown, 0, viewHeight - 3), markerColour);
}

void tst_waterFallView::handOffOnScreen_data()
{
    QTest::addColumn<int>("viewHeight");
    QTest::addColumn<int>("linesShown");
    QTest::addColumn<int>("linesHidden"); // then shown again

    QTest::newRow("lines on screen") << 400 << 6 << 0;
    QTest::newRow("taller view") << 460 << 4 << 0;
    QTest::newRow("a line while hidden waits") << 400 << 3 << 1;
}

// Lines handed over as the pass does it (a copy, then a repaint request)
// while the view is on screen: what the window holds, row by row, is the
// image. A line that arrives while the view is hidden waits and is shown
// with the next whole paint.
void tst_waterFallView::handOffOnScreen()
{
    QFETCH(int, viewHeight);
    QFETCH(int, linesShown);
    QFETCH(int, linesHidden);
    View v(viewHeight);
    v.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&v.view, 30000));
    const auto onScreen = [&] {
        return v.view.screen()->grabWindow(v.view.winId()).toImage().convertToFormat(QImage::Format_RGB888);
    };
    const auto showsImage = [&] {
        const QImage shown = onScreen();
        const int top = viewHeight - height;
        for (int row = 0; row < height; ++row)
            if (std::memcmp(shown.constScanLine(top + row), v.view.fall.constScanLine(row), 3 * width) != 0)
                return false;
        return true;
    };
    const auto handOver = [&](int line) {
        std::vector<float> levels = patternLine();
        std::rotate(levels.begin(), levels.begin() + line, levels.end());
        v.view.wF(levels.data(), unsigned(100 * line), 1);
        v.view.setNeedsDisplay();
    };
    int line = 0;
    for (; line < linesShown; ++line) {
        handOver(line);
        QTRY_VERIFY_WITH_TIMEOUT(TestAccess::isOk(v.view) == 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(showsImage(), 30000);
    }
    QCOMPARE(firstMismatch(v.view.fall, newest - linesShown, black), -1);
    if (linesHidden) {
        v.view.hide();
        const QByteArray before = imageBytes(v.view.fall);
        for (int i = 0; i < linesHidden; ++i)
            handOver(line++);
        // A view on screen asked to redraw after those requests has drawn
        // only once the event loop has dealt with them too.
        View witness;
        witness.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&witness.view, 30000));
        witness.view.wF(constantLine(40.0f).data(), 0, 0);
        witness.view.setNeedsDisplay();
        QTRY_VERIFY_WITH_TIMEOUT(TestAccess::isOk(witness.view) == 0, 30000);
        QCOMPARE(imageBytes(v.view.fall), before);
        QCOMPARE(TestAccess::isOk(v.view), 1);
        v.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&v.view, 30000));
        QTRY_VERIFY_WITH_TIMEOUT(TestAccess::isOk(v.view) == 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(showsImage(), 30000);
        QCOMPARE(firstMismatch(v.view.fall, newest - linesShown - 1, black), -1);
    }
    for (int c = 0; c < width; ++c)
        if (c != 100 * (line - 1))
            QCOMPARE(pixel(v.view.fall, c, newest), knownColours[(c + line - 1) % knownCount]);
}

QTEST_MAIN(tst_waterFallView)
#include "tst_waterFallView.moc"
