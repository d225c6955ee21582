#include "Harness.h"
#include "SavedSettings.h"

#include "platform/ViewCoordinates.h"
#include "specView.h"

#include <QPainter>
#include <QSettings>
#include <QtTest>

#include <QRegularExpression>

#include <limits>
#include <optional>
#include <vector>

// Marker B: placed and moved with Shift while the marker is shown, drawn in
// cyan with a read-out line of its own and the difference B - A below
// marker A's, kept on its frequency over span changes, and saved.
class tst_secondMarker : public QObject {
    Q_OBJECT
private slots:
    void init();

    void readoutLines_data();
    void readoutLines();
    void differenceOfShownNumbers_data();
    void differenceOfShownNumbers();
    void nothingNewUntilPlaced();
    void onScreenInItsColour();
    void shiftClicks_data();
    void shiftClicks();
    void quickShiftClicks();
    void shiftArrows_data();
    void shiftArrows();
    void shiftArrowsThroughQt();
    void pulledInsideView();
    void keepsFrequencyOverSpans_data();
    void keepsFrequencyOverSpans();
    void savedAndRestored();
    void wakeUpReadsStoredColumn_data();
    void wakeUpReadsStoredColumn();

private:
    // Lives as long as the test object, so it outlasts the Harness objects of savedAndRestored,
    // which hand marker B on to each other through it.
    TemporarySettings settings;
};

// Lets addColumn and QFETCH carry an optional column, where nullopt stands for a marker B that is
// not placed. The macro has to stand at global scope, ahead of the first use of the type as a test
// column.
Q_DECLARE_METATYPE(std::optional<int>)

namespace {

using Line = std::vector<float>;

// Compared for equality with the recorded colours, so a shade that only looks the same would find
// no labels or strokes.
const QColor yellow(255, 255, 0);
const QColor cyan(0, 255, 255);

// The same level in every bin, over the full capacity, so that offset + column stays an index into
// the line for the rows used here. The read-out shows the level less 100: 30 reads as -70db.
Line flatLine(float v)
{
    return Line(specView::lineCapacity, v);
}

// The view alone, without form or controller. At the default width of 1000 each of the columns 0
// to 999 has a pixel of its own, so columns and x positions are the same number.
struct Plot {
    specView view;
    explicit Plot(int width = 1000)
    {
        // The height is the one onScreenInItsColour gives to ViewCoordinates; the two must change
        // together.
        view.resize(width, 220);
        // Waking up reads the stored marker B, so a test that wants another column sets it after
        // the Plot is made.
        view.awakeFromNib();
        view.markerState(1);
    }
    // The analysis length n sets the width of a bin, 44100 / n in Hz: the default 4410 gives 10
    // Hz, so bin 250 is 2.500kHz.
    QImage draw(const Line &line, unsigned n = 4410, LevelUnit unit = LevelUnit::db)
    {
        view.pplot(n, line.data(), 0, unit);
        // grab() paints at once, without a shown window. When draw() returns, lastPicture() and
        // the marker columns are those of this line.
        return view.grab().toImage();
    }
};

// One string per label, text@x,y, in the order drawn. The padding spaces stay in the text, so the
// tests check the alignment of the read-out too.
QStringList labelsIn(const specView &view, const QColor &colour)
{
    QStringList out;
    for (const auto &label : view.lastPicture().labels)
        if (label.colour == colour)
            out << QString("%1@%2,%3").arg(label.text).arg(label.at.x()).arg(label.at.y());
    return out;
}

// Only strokes 0.5 wide count as marker lines, which keeps out others of the same colour. The
// exact comparison holds because 0.5 has an exact binary value.
std::vector<QLineF> strokesIn(const specView &view, const QColor &colour)
{
    std::vector<QLineF> out;
    for (const auto &stroke : view.lastPicture().strokes)
        if (stroke.colour == colour && stroke.width == 0.5)
            out.push_back(stroke.line);
    return out;
}

// Has to match the font the view paints with, as onScreenInItsColour compares pixels. The size is
// in pixels, so the screen's dots per inch do not change it.
QFont viewFont()
{
    QFont font("Helvetica");
    font.setPixelSize(11);
    return font;
}

// A read-out line's two numbers, in Hz and in its level unit, and how many
// decimals each was printed with.
struct ShownNumbers {
    double frequency = std::numeric_limits<double>::quiet_NaN();
    double level = std::numeric_limits<double>::quiet_NaN();
    int frequencyDecimals = -1;
    int levelDecimals = -1;
};

ShownNumbers shownNumbers(const QString &text)
{
    static const QRegularExpression form(R"(^Δ?\s*(-?\d+(?:\.(\d+))?)(kHz|Hz)\s+(-?\d+(?:\.(\d+))?)(dBFS|db)$)");
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return {};
    return {match.captured(1).toDouble() * (match.captured(3) == "kHz" ? 1000 : 1), match.captured(4).toDouble(),
            int(match.captured(2).size()), int(match.captured(5).size())};
}

QString labelAt(const specView &view, qreal y)
{
    for (const auto &label : view.lastPicture().labels)
        if (label.readout && label.at.y() == y)
            return label.text;
    return {};
}

void writeSetting(const char *key, const QVariant &value)
{
    // The local store writes its changes out when it is destroyed at the end of the function, so a
    // view made afterwards finds the value.
    QSettings store = programSettings();
    store.setValue(key, value);
}

} // namespace

void tst_secondMarker::init()
{
    settings.clear();
    // A static member keeps its value from one row to the next, so each row starts from the same
    // one.
    specView::bounce = 1;
}

// The rows give the levels + 100 at A's and B's bins and what the three
// read-out lines say: A's as always, B's in the same form, the difference
// with one decimal, in db whatever the unit of the line.
void tst_secondMarker::readoutLines_data()
{
    QTest::addColumn<unsigned>("n");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("a");
    QTest::addColumn<float>("aLevel");
    QTest::addColumn<int>("b");
    QTest::addColumn<float>("bLevel");
    QTest::addColumn<bool>("dBFS");
    QTest::addColumn<QStringList>("yellowLabels");
    QTest::addColumn<QStringList>("cyanLabels");

    QTest::newRow("B right of A")
        << 4410u << 0 << 250 << 79.6f << 325 << 67.3f << false
        << QStringList{"  2.500kHz -20db@250,100", "Δ 750.0Hz -13.0db@250,72"}
        << QStringList{"  3.250kHz -33db@250,86"};
    QTest::newRow("B left of A")
        << 4410u << 0 << 250 << 79.6f << 175 << 90.0f << false
        << QStringList{"  2.500kHz -20db@250,100", "Δ-750.0Hz  10.0db@250,72"}
        << QStringList{"  1.750kHz -10db@250,86"};
    QTest::newRow("B on A")
        << 4410u << 0 << 250 << 79.6f << 250 << 79.6f << false
        << QStringList{"  2.500kHz -20db@250,100", "Δ   0.0Hz   0.0db@250,72"}
        << QStringList{"  2.500kHz -20db@250,86"};
    QTest::newRow("dBFS: the difference stays db")
        << 4410u << 0 << 250 << 79.6f << 325 << 67.3f << true
        << QStringList{"  2.500kHz -20dBFS@250,100", "Δ 750.0Hz -13.0db@250,72"}
        << QStringList{"  3.250kHz -33dBFS@250,86"};
    QTest::newRow("dBFS, B left, A beyond 400")
        << 44100u << 0 << 450 << 100.0f << 100 << 50.0f << true
        << QStringList{"    450Hz   0dBFS@335,100", "Δ-350.0Hz -50.0db@335,72"}
        << QStringList{"    100Hz -50dBFS@335,86"};
    QTest::newRow("A beyond 400, lines under it")
        << 44100u << 0 << 450 << 100.0f << 700 << 70.0f << false
        << QStringList{"    450Hz   0db@350,100", "Δ 250.0Hz -30.0db@350,72"}
        << QStringList{"    700Hz -30db@350,86"};
    QTest::newRow("999 Hz apart stays Hz")
        << 44100u << 0 << 0 << 100.0f << 999 << 100.0f << false
        << QStringList{"      0Hz   0db@0,100", "Δ 999.0Hz   0.0db@0,72"}
        << QStringList{"    999Hz   0db@0,86"};
    QTest::newRow("1000 Hz apart is kHz")
        << 22050u << 0 << 500 << 100.0f << 0 << 100.0f << false
        << QStringList{"  1.000kHz   0db@400,100", "Δ-1.000kHz   0.0db@400,72"}
        << QStringList{"      0Hz   0db@400,86"};
    QTest::newRow("8 kHz apart")
        << 4410u << 0 << 100 << 70.0f << 900 << 70.0f << false
        << QStringList{"  1.000kHz -30db@100,100", "Δ 8.000kHz   0.0db@100,72"}
        << QStringList{"  9.000kHz -30db@100,86"};
    QTest::newRow("B left by kHz")
        << 4410u << 0 << 900 << 70.0f << 100 << 60.0f << false
        << QStringList{"  9.000kHz -30db@800,100", "Δ-8.000kHz -10.0db@800,72"}
        << QStringList{"  1.000kHz -40db@800,86"};
    // 40.018 Hz a column; bins s+a and s+b.
    QTest::newRow("span 6, offset 30")
        << 1102u << 30 << 250 << 80.0f << 251 << 75.0f << false
        << QStringList{" 11.205kHz -20db@250,100", "Δ  40.0Hz  -5.0db@250,72"}
        << QStringList{" 11.245kHz -25db@250,86"};
    QTest::newRow("nan at B")
        << 4410u << 0 << 250 << 80.0f << 300 << std::numeric_limits<float>::quiet_NaN() << false
        << QStringList{"  2.500kHz -20db@250,100", "Δ 500.0Hz   nandb@250,72"}
        << QStringList{"  3.000kHz nandb@250,86"};
}

void tst_secondMarker::readoutLines()
{
    QFETCH(unsigned, n);
    QFETCH(int, offset);
    QFETCH(int, a);
    QFETCH(float, aLevel);
    QFETCH(int, b);
    QFETCH(float, bLevel);
    QFETCH(bool, dBFS);
    QFETCH(QStringList, yellowLabels);
    QFETCH(QStringList, cyanLabels);
    Plot plot;
    plot.view.setOffset(offset);
    plot.view.zoomFreq(a);
    plot.view.setMarkerB(b);
    Line line = flatLine(30);
    // Column 0 shows the bin at the offset, so a marker's level lies at offset + column. In the
    // span 6 row, column 250 reads bin 280.
    line[std::size_t(offset + a)] = aLevel;
    line[std::size_t(offset + b)] = bLevel;
    plot.draw(line, n, dBFS ? LevelUnit::dBFS : LevelUnit::db);

    QCOMPARE(labelsIn(plot.view, yellow), yellowLabels);
    QCOMPARE(labelsIn(plot.view, cyan), cyanLabels);
    // Exactly one stroke, at B's column and not at its bin: x is 251 in the span 6 row, although
    // the level comes from bin 281.
    QCOMPARE(strokesIn(plot.view, cyan), std::vector<QLineF>{QLineF(b, 0, b, 222)});

    // Marker off hides both; B stays placed.
    plot.view.markerState(0);
    plot.draw(line, n);
    QVERIFY(labelsIn(plot.view, yellow).isEmpty());
    QVERIFY(labelsIn(plot.view, cyan).isEmpty());
    QVERIFY(strokesIn(plot.view, cyan).empty());
    // Hiding must not clear the column, or ticking the marker box again would not bring B back.
    QCOMPARE(plot.view.markerB(), std::optional<int>(b));
}

// Before B is placed, and once it is removed, the picture is what it was.
void tst_secondMarker::differenceOfShownNumbers_data()
{
    QTest::addColumn<unsigned>("n");
    QTest::addColumn<bool>("dBFS");
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<QString>("onPeaks"); // the markers a peak command puts on their peak
    QTest::addColumn<QString>("difference");
    // A's peak: levels 88, 94.01, 92 round its bin; B's: 50, 54, 53.2 (on
    // the floor at 30 both, their bins left as they are when not put there).
    QTest::newRow("A on its peak, B on a bin") << 4410u << true << 300 << 400 << "A" << "Δ 997.5Hz -40.26db";
    QTest::newRow("neither on a peak") << 4410u << false << 300 << 400 << "" << "Δ 1.000kHz -40.0db";
    QTest::newRow("B on its peak, A on a bin") << 4410u << false << 300 << 400 << "B" << "Δ 1.0033kHz -39.74db";
    QTest::newRow("both, Hz apart") << 44100u << false << 300 << 400 << "AB" << "Δ 100.1Hz -39.99db";
    QTest::newRow("both, B below A") << 4410u << true << 700 << 100 << "AB" << "Δ-5.9992kHz -39.99db";
}

// The difference line gives what a user subtracting the two read-outs gets:
// B is printed as finely as A, or A as B, whenever either is on a peak, and
// the difference comes from the numbers as printed.
void tst_secondMarker::differenceOfShownNumbers()
{
    QFETCH(unsigned, n);
    QFETCH(bool, dBFS);
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(QString, onPeaks);
    QFETCH(QString, difference);
    const LevelUnit unit = dBFS ? LevelUnit::dBFS : LevelUnit::db;
    Plot plot;
    Line line = flatLine(30);
    for (const auto &[bin, levels] : {std::pair{a, std::array{88.0f, 94.01f, 92.0f}}, std::pair{b, std::array{50.0f, 54.0f, 53.2f}}})
        std::copy(levels.begin(), levels.end(), line.begin() + bin - 1);
    plot.view.zoomFreq(a);
    plot.view.setMarkerB(b);
    plot.draw(line, n, unit);
    // Each command finds the highest peak, A's: B's goes to B with A's
    // peak left out of the line, which has it back after.
    if (onPeaks.contains('B')) {
        Line withoutA = line;
        std::fill_n(withoutA.begin() + a - 1, 3, 30.0f);
        plot.draw(withoutA, n, unit);
        QVERIFY(plot.view.findPeak(PeakMove::highest, Marker::b));
        plot.draw(line, n, unit);
    }
    if (onPeaks.contains('A'))
        QVERIFY(plot.view.findPeak());
    QCOMPARE(plot.view.setMarkerFreq(), a);
    QCOMPARE(plot.view.markerB(), std::optional<int>(b));
    plot.draw(line, n, unit);

    const ShownNumbers shownA = shownNumbers(labelAt(plot.view, 100));
    const ShownNumbers shownB = shownNumbers(labelAt(plot.view, 86));
    const QString differenceText = labelAt(plot.view, 72);
    const ShownNumbers delta = shownNumbers(differenceText);
    const QString texts = labelAt(plot.view, 100) + " | " + labelAt(plot.view, 86) + " | " + differenceText;
    QVERIFY2(shownA.levelDecimals >= 0 && shownB.levelDecimals >= 0 && delta.levelDecimals >= 0, qPrintable(texts));
    QVERIFY2(shownA.levelDecimals == shownB.levelDecimals, qPrintable(texts));
    QVERIFY2(shownA.frequencyDecimals + (shownA.frequency > 999 ? -3 : 0)
                 == shownB.frequencyDecimals + (shownB.frequency > 999 ? -3 : 0),
             qPrintable(texts));
    QCOMPARE(QString::number(delta.frequency, 'f', 1), QString::number(shownB.frequency - shownA.frequency, 'f', 1));
    QCOMPARE(QString::number(delta.level, 'f', 2), QString::number(shownB.level - shownA.level, 'f', 2));
    QCOMPARE(differenceText, difference);
}

// Before B is placed, and once it is removed, the picture is what it was.
void tst_secondMarker::nothingNewUntilPlaced()
{
    Plot plot;
    plot.view.setgrid(1);
    const Line line = flatLine(30);
    plot.draw(line);
    const std::size_t strokes = plot.view.lastPicture().strokes.size();
    const QStringList yellowLabels = labelsIn(plot.view, yellow);
    // A stands at column 250 without being set. filter() keeps the labels that contain the text,
    // so other yellow labels do not disturb the count.
    QCOMPARE(yellowLabels.filter("kHz -70db@250,100").size(), 1);

    plot.view.setMarkerB(600);
    plot.draw(line);
    // One stroke more is B's line; its two texts are labels and do not count here.
    QCOMPARE(plot.view.lastPicture().strokes.size(), strokes + 1);

    plot.view.setMarkerB(std::nullopt);
    const QImage unset = plot.draw(line);
    QCOMPARE(plot.view.lastPicture().strokes.size(), strokes);
    QCOMPARE(labelsIn(plot.view, yellow), yellowLabels);
    QVERIFY(labelsIn(plot.view, cyan).isEmpty());
    // A view that never had a marker B must give the same pixels as one that had it removed, which
    // also catches leftovers that lastPicture() does not record.
    Plot fresh;
    fresh.view.setgrid(1);
    QCOMPARE(fresh.draw(line), unset);
}

// On screen: B's line in cyan down its column, B's line of text in cyan and
// the difference in yellow, each the text the view's font makes of it.
void tst_secondMarker::onScreenInItsColour()
{
    Plot plot;
    plot.view.zoomFreq(250);
    plot.view.setMarkerB(100);
    Line line = flatLine(30);
    line[250] = 79.6f;
    line[100] = 90.0f;
    const QImage shown = plot.draw(line).convertToFormat(QImage::Format_RGB32);

    const QFont font = viewFont();
    const QFontMetricsF metrics(font);
    const ViewCoordinates at(220);
    const auto textAlone = [&](const QString &text, const QColor &colour, qreal y) {
        QImage expected(shown.size(), QImage::Format_RGB32);
        expected.fill(Qt::black);
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setFont(font);
        painter.setPen(colour);
        const QPointF baseline = at.text(250, y, metrics);
        painter.drawText(baseline, text);
        painter.end();
        // Right of marker A's line, which the lines start on.
        QRect box = metrics.tightBoundingRect(text).translated(baseline).toAlignedRect().adjusted(-1, -1, 1, 1);
        box.setLeft(std::max(box.left(), 252));
        return std::pair{expected.copy(box), box};
    };
    const auto [bExpected, bBox] = textAlone("  1.000kHz -10db", cyan, 86);
    QCOMPARE(shown.copy(bBox), bExpected);
    const auto [dExpected, dBox] = textAlone("Δ-1.500kHz  10.0db", yellow, 72);
    QCOMPARE(shown.copy(dBox), dExpected);
    QVERIFY(!dBox.intersects(bBox));

    int cyanInColumn = 0;
    for (int y = 0; y < shown.height(); ++y) {
        const QRgb p = shown.pixel(100, y);
        cyanInColumn += qRed(p) == 0 && qGreen(p) > 30 && qGreen(p) == qBlue(p);
    }
    QVERIFY2(cyanInColumn > 150, qPrintable(QString::number(cyanInColumn)));
}

// Clicks with and without Shift: the columns of A and B after each.
void tst_secondMarker::shiftClicks_data()
{
    QTest::addColumn<bool>("markerOn");
    QTest::addColumn<QList<int>>("xs");
    QTest::addColumn<QList<bool>>("shift");
    QTest::addColumn<QList<int>>("aColumns");
    QTest::addColumn<QList<int>>("bColumns"); // -1: not placed

    QTest::newRow("shift places B, plain moves A")
        << true << QList<int>{600, 700} << QList<bool>{true, false} << QList<int>{250, 700}
        << QList<int>{600, 600};
    QTest::newRow("shift moves B")
        << true << QList<int>{600, 40} << QList<bool>{true, true} << QList<int>{250, 250} << QList<int>{600, 40};
    // 602 is two columns from B and removes it. With no B left, 598 then places a new one, though
    // it is just as close to the old spot.
    QTest::newRow("shift on B removes it")
        << true << QList<int>{600, 602, 598} << QList<bool>{true, true, true} << QList<int>{250, 250, 250}
        << QList<int>{600, -1, 598};
    QTest::newRow("three columns off moves it")
        << true << QList<int>{600, 603} << QList<bool>{true, true} << QList<int>{250, 250} << QList<int>{600, 603};
    // In a view 1500 wide, 1400 is a real spot beyond the last column, 999. -20 lies left of the
    // view. Both are held to the nearest end.
    QTest::newRow("held within the plot")
        << true << QList<int>{1400, -20} << QList<bool>{true, true} << QList<int>{250, 250} << QList<int>{999, 0};
    // Hidden markers: Shift is a click as any, on A.
    QTest::newRow("marker off: A")
        << false << QList<int>{600, 700} << QList<bool>{true, false} << QList<int>{600, 700}
        << QList<int>{-1, -1};
}

void tst_secondMarker::shiftClicks()
{
    QFETCH(bool, markerOn);
    QFETCH(QList<int>, xs);
    QFETCH(QList<bool>, shift);
    QFETCH(QList<int>, aColumns);
    QFETCH(QList<int>, bColumns);
    Plot plot(1500);
    plot.view.markerState(markerOn);
    plot.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot.view));
    for (int i = 0; i < xs.size(); ++i) {
        QTest::mouseClick(&plot.view, Qt::LeftButton, shift[i] ? Qt::ShiftModifier : Qt::NoModifier,
                          QPoint(xs[i], 100));
        // Called without an argument, setMarkerFreq() gives marker A's column, despite its name.
        QCOMPARE(plot.view.setMarkerFreq(), aColumns[i]);
        QCOMPARE(plot.view.markerB().value_or(-1), bColumns[i]);
    }
}

// Two quick Shift+clicks on one spot are two clicks on marker B, placing and
// removing it, not the double-click that asks for Find Peak.
void tst_secondMarker::quickShiftClicks()
{
    Plot plot(1500);
    plot.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot.view));
    QSignalSpy findPeak(&plot.view, &specView::findPeakRequested);
    // The simulated double-click contains two presses: the first places B at 600, the second
    // removes it, hence -1 afterwards.
    QTest::mouseDClick(&plot.view, Qt::LeftButton, Qt::ShiftModifier, QPoint(600, 100));
    QCOMPARE(findPeak.count(), 0);
    QCOMPARE(plot.view.markerB().value_or(-1), -1);
    QCOMPARE(plot.view.setMarkerFreq(), 250);
    QTest::mouseDClick(&plot.view, Qt::LeftButton, Qt::NoModifier, QPoint(600, 100));
    // The same gesture without Shift does ask for Find Peak, which shows that the zero above is
    // not a signal that never comes.
    QCOMPARE(findPeak.count(), 1);
}

// Deliveries as the key toggle takes them: "R"/"L" plain arrows, "r"/"l"
// with Shift, "a" a letter; B starts from A when not placed.
void tst_secondMarker::shiftArrows_data()
{
    QTest::addColumn<int>("a");
    QTest::addColumn<std::optional<int>>("b");
    QTest::addColumn<QString>("deliveries");
    QTest::addColumn<QList<int>>("aColumns");
    QTest::addColumn<QList<int>>("bColumns");
    // The first delivery places B one column right of A, at 251; "-" changes nothing; the next one
    // moves B to 252.
    QTest::newRow("B placed right of A") << 250 << std::optional<int>() << "r-r" << QList<int>{250, 250, 250}
                                         << QList<int>{251, 251, 252};
    QTest::newRow("B placed left of A") << 250 << std::optional<int>() << "l" << QList<int>{250} << QList<int>{249};
    // B goes 700, 699, 698; the plain arrow then takes A to 251 and leaves B; the last Shift+arrow
    // brings B back to 699.
    QTest::newRow("B moves, A stays") << 250 << std::optional<int>(700) << "l-l-R-r"
                                      << QList<int>{250, 250, 250, 250, 251, 251, 251}
                                      << QList<int>{699, 699, 698, 698, 698, 698, 699};
    // At either end B stays put, but the key still counts as handled.
    QTest::newRow("B at 999") << 250 << std::optional<int>(999) << "r" << QList<int>{250} << QList<int>{999};
    QTest::newRow("B at 0") << 250 << std::optional<int>(0) << "l" << QList<int>{250} << QList<int>{0};
    // The letter is not handled and does not use up a turn of the toggle: the arrow right after it
    // is taken as a first delivery.
    QTest::newRow("letter leaves the toggle ready") << 250 << std::optional<int>(500) << "ar"
                                                    << QList<int>{250, 250} << QList<int>{500, 501};
}

void tst_secondMarker::shiftArrows()
{
    QFETCH(int, a);
    QFETCH(std::optional<int>, b);
    QFETCH(QString, deliveries);
    QFETCH(QList<int>, aColumns);
    QFETCH(QList<int>, bColumns);
    Plot plot;
    plot.view.zoomFreq(a);
    plot.view.setMarkerB(b);
    for (int i = 0; i < deliveries.size(); ++i) {
        const QChar d = deliveries[i];
        const Qt::Key key = d.toLower() == 'r' ? Qt::Key_Right : d.toLower() == 'l' ? Qt::Key_Left : Qt::Key_A;
        const Qt::KeyboardModifiers modifiers = d.isLower() && key != Qt::Key_A ? Qt::ShiftModifier : Qt::NoModifier;
        // "-" is the second delivery of a press, which the toggle passes on.
        QKeyEvent event(QEvent::KeyPress, d == '-' ? Qt::Key_Right : key,
                              d == '-' ? Qt::ShiftModifier : modifiers, key == Qt::Key_A && d != '-' ? "a" : "");
        // Called directly, so neither a shown window nor the focus plays a part;
        // shiftArrowsThroughQt covers the way through Qt's events.
        const bool handled = plot.view.performKeyEquivalent(&event);
        QCOMPARE(handled, d != '-' && d != 'a');
        QCOMPARE(plot.view.setMarkerFreq(), aColumns[i]);
        QCOMPARE(plot.view.markerB().value_or(-1), bColumns[i]);
    }
}

// Real Shift+arrow presses on the shown form, with the marker box ticked.
void tst_secondMarker::shiftArrowsThroughQt()
{
    Harness h;
    h.start();
    h.ui.markerOut->click();
    h.window.show();
    QVERIFY(QTest::qWaitForWindowActive(&h.window, 30000));
    specView *view = h.ui.sView;
    view->setFocus();
    // Key presses are only sent once the view has the focus; the long timeout allows for slow
    // window systems.
    QTRY_VERIFY_WITH_TIMEOUT(view->hasFocus(), 30000);
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_Left, Qt::ShiftModifier);
    // Three steps right and one left from A's 250 give 252: each real press moves B by exactly one
    // column.
    QCOMPARE(view->markerB(), std::optional<int>(252));
    QCOMPARE(view->setMarkerFreq(), 250);
    QTest::keyClick(view, Qt::Key_Left);
    QCOMPARE(view->setMarkerFreq(), 249);
    QCOMPARE(view->markerB(), std::optional<int>(252));
}

// As marker A: beyond the view's width, 10 pixels inside it from the next
// draw on, shown or not.
void tst_secondMarker::pulledInsideView()
{
    for (const bool shown : {true, false}) {
        Plot plot(800);
        plot.view.markerState(shown);
        plot.view.setMarkerB(900);
        plot.draw(flatLine(30));
        QCOMPARE(plot.view.markerB(), std::optional<int>(790));
        // 800 equals the width and is not beyond it, so this column stays, while 900 went to 800 -
        // 10 = 790.
        plot.view.setMarkerB(800);
        plot.draw(flatLine(30));
        QCOMPARE(plot.view.markerB(), std::optional<int>(800));
    }
}

// A span change with the marker shown keeps B on its frequency beside A's
// new offset: the column moves, the read-out's frequency stays. Outside the
// new plot, B stands at its nearest edge.
void tst_secondMarker::keepsFrequencyOverSpans_data()
{
    QTest::addColumn<int>("fromSpan");
    QTest::addColumn<int>("fromOffset");
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<bool>("markerOn");
    QTest::addColumn<int>("toSpan");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("readout"); // B's, after the change; empty: not drawn

    // A at 13000 Hz, B at 14000 Hz. At 2 Hz the view starts at bin 6250.
    QTest::newRow("4 to 2") << 4 << 1000 << 300 << 400 << true << 2 << 750 << " 14.000kHz -70db";
    // At 40 Hz: B at bin 350, the slider holds at offset 50.
    QTest::newRow("4 to 6, slider holds 50") << 4 << 1000 << 300 << 400 << true << 6 << 300 << QString();
    // At 20 Hz the slider holds at 102 (1102 - 1000).
    QTest::newRow("4 to 5") << 4 << 1000 << 300 << 400 << true << 5 << 598 << " 14.000kHz -70db";
    // B at 11000 Hz, below the 2 Hz view from 12500 Hz: at its left edge.
    QTest::newRow("4 to 2, B off the left") << 4 << 1000 << 300 << 100 << true << 2 << 0 << " 12.500kHz -70db";
    // At 1 Hz a bin, A's 13000 Hz stands at column 250, so the view runs from 12750 to 13749 Hz.
    // B's 14000 Hz lies outside and goes to column 999, and the read-out gives the edge's
    // frequency.
    QTest::newRow("4 to 1, B off the right") << 4 << 1000 << 300 << 400 << true << 1 << 999 << " 13.749kHz -70db";
    // A low: no offset; B at 1500 Hz is bin 300 at 5 Hz.
    QTest::newRow("4 to 3, low A") << 4 << 0 << 100 << 150 << true << 3 << 300 << "  1.500kHz -70db";
    // At 5 Hz a bin, B's column 300 is 1500 Hz, which is bin 150 at 10 Hz.
    QTest::newRow("3 to 4") << 3 << 0 << 100 << 300 << true << 4 << 150 << "  1.500kHz -70db";
    // With the markers hidden the column is kept instead of the frequency: 400 before and after.
    QTest::newRow("marker off keeps the column") << 4 << 1000 << 300 << 400 << false << 2 << 400 << QString();
}

void tst_secondMarker::keepsFrequencyOverSpans()
{
    QFETCH(int, fromSpan);
    QFETCH(int, fromOffset);
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(bool, markerOn);
    QFETCH(int, toSpan);
    QFETCH(int, column);
    QFETCH(QString, readout);
    Harness h;
    // In a narrower view a draw would pull columns near 999 inside the width, and the edge rows
    // would fail.
    h.ui.sView->setFixedWidth(1000);
    h.start();
    h.ui.bandWidth->setValue(fromSpan);
    h.ui.offS->setValue(fromOffset);
    h.controller->zommMarker(a);
    if (markerOn)
        h.ui.markerOut->click();
    // Placed last, so that setting up the span, the offset and marker A cannot shift B's column.
    h.ui.sView->setMarkerB(b);

    h.ui.bandWidth->setValue(toSpan);
    // Checked before anything is painted: the span change itself has to move the column.
    QCOMPARE(h.ui.sView->markerB(), std::optional<int>(column));

    // Indexed by span - 1, for spans 1 to 6. The length must fit the new span, as the read-out
    // works out its frequency from it.
    const unsigned analysisLength[] = {44100, 22050, 8820, 4410, 2205, 1102};
    h.ui.sView->pplot(analysisLength[toSpan - 1], flatLine(30).data(), 0);
    h.ui.sView->grab();
    if (!readout.isEmpty())
        QCOMPARE(labelsIn(*h.ui.sView, cyan).value(0).section('@', 0, 0), readout);
}

// Saved with the other settings once placed, and only then; read back at
// the next start-up.
void tst_secondMarker::savedAndRestored()
{
    {
        // Each Harness is gone before the next one starts, so the file is the only way the column
        // can get from one to the other.
        Harness h;
        h.start();
        h.ui.markerOut->click();
        h.controller->flushPrefs();
        QVERIFY(!fileStore(settings.filePath()).contains("markerB"));
        h.ui.sView->setMarkerB(640);
        // setPrefs() comes before flushPrefs(): the view's new column has to be among the settings
        // before they are written to the file that the check reads.
        h.controller->setPrefs();
        h.controller->flushPrefs();
        QCOMPARE(fileStore(settings.filePath()).value("markerB"), QByteArray("640"));
    }
    {
        Harness h;
        h.start();
        QCOMPARE(h.ui.sView->markerB(), std::optional<int>(640));
        QVERIFY(h.ui.markerOut->isChecked());
        h.ui.sView->setMarkerB(std::nullopt);
        h.controller->setPrefs();
        h.controller->flushPrefs();
        // Removing B has to delete the key; an old 640 left in the file would bring the marker
        // back at the next start-up.
        QVERIFY(!fileStore(settings.filePath()).contains("markerB"));
    }
    Harness h;
    h.start();
    QCOMPARE(h.ui.sView->markerB(), std::optional<int>());
}

void tst_secondMarker::wakeUpReadsStoredColumn_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<std::optional<int>>("column");
    // An invalid variant means that no key is written at all, unlike the "empty" row, which stores
    // an empty text.
    QTest::newRow("missing") << QVariant() << std::optional<int>();
    QTest::newRow("0") << QVariant(0) << std::optional<int>(0);
    QTest::newRow("999") << QVariant(999) << std::optional<int>(999);
    QTest::newRow("640 as text") << QVariant("640") << std::optional<int>(640);
    QTest::newRow("-1") << QVariant(-1) << std::optional<int>();
    QTest::newRow("1000") << QVariant(1000) << std::optional<int>();
    // Too large for an int: it must count as not placed and not wrap round to some column.
    QTest::newRow("beyond int") << QVariant("99999999999") << std::optional<int>();
    // Not a whole number, so it is refused and not rounded to 12 or 13.
    QTest::newRow("12.5") << QVariant("12.5") << std::optional<int>();
    QTest::newRow("text") << QVariant("abc") << std::optional<int>();
    QTest::newRow("empty") << QVariant("") << std::optional<int>();
    QTest::newRow("a rectangle") << QVariant(QRect(1, 2, 3, 4)) << std::optional<int>();
}

void tst_secondMarker::wakeUpReadsStoredColumn()
{
    QFETCH(QVariant, stored);
    QFETCH(std::optional<int>, column);
    if (stored.isValid())
        writeSetting("markerB", stored);
    specView view;
    // A column from before the wake-up must not survive it: with a missing or refused value the
    // result is no marker, not 5.
    view.setMarkerB(5);
    view.awakeFromNib();
    QCOMPARE(view.markerB(), column);
}

// The test class is declared in a .cpp file, so its generated meta-object code has to be included
// at the end, after the class.
QTEST_MAIN(tst_secondMarker)
#include "tst_secondMarker.moc"
