#include "ProgramRun.h"
#include "SavedSettings.h"
#include "Skips.h"
#include "TestAccess.h"

#include <QPainter>
#include <QScreen>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

// The spectrum plot's grid, marker lines and labels on screen come from
// images drawn once at the screen's scale and laid over the trace. Against
// the same picture drawn directly (as the exports draw it), on screens of
// scale 1, 1.5 and 2, rendered into images of that scale and painted into
// a window's backing store: a pixel differs by at most 1 in a colour
// component, and not at all where the overlay shows nothing or lies over
// black; and the images follow every change of what they show.
class tst_overlay : public QObject {
    Q_OBJECT
private slots:
    void asDrawnDirectly_data();
    void asDrawnDirectly();
    void followsThePicture_data();
    void followsThePicture();
    void readoutLeavesTheGridImage();
    void onTheWindowsBackingStore_data();
    void onTheWindowsBackingStore();

private:
    TemporarySettings settings;
};

namespace {

// Wanders across the grid lines and under every label: the dB labels at
// the left, the read-outs, the frequency labels along the top grid line
// (peaks above 100) and the bottom labels (dips below 7).
std::vector<float> liveLine(float shift = 0)
{
    std::vector<float> line(specView::lineCapacity);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const double x = double(i);
        line[i] = float(45 + 14 * std::sin(x * 0.045) + 7 * std::sin(x * 1.7 + 0.3) + shift);
    }
    for (const std::size_t peak : {40, 145, 260, 450, 655, 948})
        for (int d = -3; d <= 3; ++d)
            line[peak + d] = float(104 - 3 * std::abs(d) + shift);
    for (const std::size_t dip : {30, 510, 975})
        for (int d = -2; d <= 2; ++d)
            line[dip + d] = float(3 + std::abs(d));
    return line;
}

struct Plot {
    specView view;
    Plot()
    {
        view.resize(1000, 240); // the window's colour above the plot
        view.awakeFromNib();
        view.setgrid(1);
        view.markerState(1);
        view.zoomFreq(450);
        view.setMarkerB(120);
    }
    void hand(const std::vector<float> &line, LevelUnit unit = LevelUnit::db)
    {
        view.pplot(4410, line.data(), 450, unit);
    }
    QImage target(qreal scale, QPoint at) const
    {
        QImage image((view.size() + QSize(at.x(), at.y())) * scale, QImage::Format_RGB32);
        image.setDevicePixelRatio(scale);
        image.fill(Qt::blue);
        return image;
    }
    // As a paint event paints it on a screen of that scale, with the view at
    // `at` in the window.
    QImage onScreen(qreal scale, QPoint at = {})
    {
        QImage image = target(scale, at);
        view.render(&image, at);
        return image;
    }
    // The same paint with strokes and glyphs drawn directly, as an export
    // paints them.
    QImage drawn(qreal scale, QPoint at = {})
    {
        QImage image = target(scale, at);
        view.setExporting(true);
        view.render(&image, at);
        view.setExporting(false);
        return image;
    }
    // The trace and what lies around it, without strokes and labels.
    QImage bare(qreal scale, QPoint at = {}) const
    {
        QImage image = target(scale, at);
        QPainter painter(&image);
        painter.translate(at);
        TestAccess::paintTrace(view, painter);
        return image;
    }
};

int largestDifference(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// Where the screen's picture differs from the picture drawn directly.
struct Comparison {
    int largest = 0;
    int differing = 0;
    int overlayPixels = 0; // where the overlay shows
    int overBlack = 0; // of those, over black
    int offWhereExact = 0; // differing where nothing shows or over black
    QPoint first{-1, -1};
    QString describe() const
    {
        return QString("%1 of %2 overlay pixels differ, by at most %3; %4 of them where the overlay shows "
                       "nothing or lies over black (%5 pixels), the first at (%6, %7)")
            .arg(differing).arg(overlayPixels).arg(largest).arg(offWhereExact).arg(overBlack)
            .arg(first.x()).arg(first.y());
    }
};

Comparison compare(const QImage &screen, const QImage &drawn, const QImage &bare)
{
    Comparison c;
    for (int y = 0; y < screen.height(); ++y)
        for (int x = 0; x < screen.width(); ++x) {
            const QRgb under = bare.pixel(x, y);
            const bool shows = drawn.pixel(x, y) != under;
            const bool black = (under & 0xffffff) == 0;
            c.overlayPixels += shows;
            c.overBlack += shows && black;
            const int difference = largestDifference(screen.pixel(x, y), drawn.pixel(x, y));
            if (difference == 0)
                continue;
            c.largest = std::max(c.largest, difference);
            ++c.differing;
            if ((!shows || black) && c.offWhereExact++ == 0)
                c.first = {x, y};
        }
    return c;
}

// A paint on screen, and whether it shows the picture as drawn directly;
// what the screen showed.
QImage verifyAsDrawn(Plot &plot, qreal scale, QPoint at = {})
{
    const QImage screen = plot.onScreen(scale, at);
    const Comparison c = compare(screen, plot.drawn(scale, at), plot.bare(scale, at));
    qInfo("%s", qPrintable(c.describe()));
    [&] {
        QVERIFY(c.overlayPixels > 1000 * scale * scale);
        QVERIFY2(c.largest <= 1 && c.offWhereExact == 0, qPrintable(c.describe()));
    }();
    return screen;
}

} // namespace

void tst_overlay::asDrawnDirectly_data()
{
    QTest::addColumn<qreal>("scale");
    QTest::addColumn<QPoint>("at"); // the view's corner in the window
    QTest::addColumn<LevelUnit>("unit");
    // Alone, and inside a window, where the window clips it; at 1.5 the odd
    // position puts the view's corner half-way into a pixel.
    for (const qreal scale : {1.0, 1.5, 2.0})
        for (const LevelUnit unit : {LevelUnit::db, LevelUnit::dBFS})
            for (const QPoint at : {QPoint(), QPoint(11, 7)})
                QTest::addRow("x%g, %s, at %d,%d", scale, unit == LevelUnit::db ? "db" : "dBFS", at.x(), at.y())
                    << scale << at << unit;
}

// Live, and repainted with no new line: the screen's picture is the picture
// drawn directly, but for rounding where the overlay lies over colours.
void tst_overlay::asDrawnDirectly()
{
    QFETCH(qreal, scale);
    QFETCH(QPoint, at);
    QFETCH(LevelUnit, unit);
    Plot plot;
    plot.hand(liveLine(), unit);
    verifyAsDrawn(plot, scale, at);
    verifyAsDrawn(plot, scale, at);
}

void tst_overlay::followsThePicture_data()
{
    QTest::addColumn<qreal>("scale");
    QTest::addColumn<std::function<void(Plot &)>>("change");
    QTest::addColumn<qreal>("scaleAfter");
    const auto same = [](Plot &plot) { plot.hand(liveLine()); };
    for (const qreal scale : {1.0, 1.5, 2.0}) {
        const auto row = [&](const char *what, std::function<void(Plot &)> change, qreal after) {
            QTest::addRow("x%g, %s", scale, what) << scale << change << after;
        };
        row("offset", [](Plot &plot) { plot.view.setOffset(300); plot.hand(liveLine()); }, scale);
        row("unit", [](Plot &plot) { plot.hand(liveLine(), LevelUnit::dBFS); }, scale);
        row("marker A", [](Plot &plot) { plot.view.zoomFreq(655); plot.hand(liveLine()); }, scale);
        row("marker B", [](Plot &plot) { plot.view.setMarkerB(std::nullopt); plot.hand(liveLine()); }, scale);
        row("marker hidden", [](Plot &plot) { plot.view.markerState(0); plot.hand(liveLine()); }, scale);
        row("grid off", [](Plot &plot) { plot.view.setgrid(0); plot.hand(liveLine()); }, scale);
        row("size", [](Plot &plot) { plot.view.resize(700, 230); plot.hand(liveLine()); }, scale);
        row("scale", same, scale == 2.0 ? 1.0 : 2.0);
    }
}

// After one picture on screen, a change of what the overlay shows, of the
// view's size or of the screen's scale: the next picture is the new one.
// An image kept from before would show the old labels and lines.
void tst_overlay::followsThePicture()
{
    QFETCH(qreal, scale);
    QFETCH(std::function<void(Plot &)>, change);
    QFETCH(qreal, scaleAfter);
    Plot plot;
    plot.hand(liveLine());
    const QImage before = plot.onScreen(scale);
    change(plot);
    const QImage after = verifyAsDrawn(plot, scaleAfter);
    QVERIFY(after != before);
}

// A new level at the markers changes the read-outs' digits alone: the image
// of the grid stays as it was, and the read-outs show the new level.
void tst_overlay::readoutLeavesTheGridImage()
{
    Plot plot;
    plot.hand(liveLine());
    plot.onScreen(1.5);
    const qint64 grid = TestAccess::steadyOverlayKey(plot.view);
    const std::vector<specView::Label> before = plot.view.lastPicture().labels;
    plot.hand(liveLine(2));
    verifyAsDrawn(plot, 1.5);
    QCOMPARE(TestAccess::steadyOverlayKey(plot.view), grid);
    const std::vector<specView::Label> &after = plot.view.lastPicture().labels;
    QCOMPARE(after.size(), before.size());
    int readouts = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        QCOMPARE(after[i].readout, before[i].readout);
        if (after[i].readout && after[i].text != before[i].text)
            ++readouts;
    }
    QCOMPARE(readouts, 2); // A and B; the difference stays
}

void tst_overlay::onTheWindowsBackingStore_data()
{
    QTest::addColumn<double>("factor"); // QT_SCALE_FACTOR
    QTest::newRow("1") << 1.0;
    QTest::newRow("1.5") << 1.5;
    QTest::newRow("2") << 2.0;
}

// Where the program paints it: into the backing store of a window on an X
// display, at the view's place in it (at 1.5 half-way into a pixel). The
// platform and scale of a process are fixed when it starts: each row runs
// in a child process (this program again, asked for the one row) on an X
// display of its own.
void tst_overlay::onTheWindowsBackingStore()
{
    QFETCH(double, factor);
    if (QGuiApplication::platformName() != "xcb") {
        const QString missing = programTools.find({"Xvfb"});
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        PrivateDisplay display;
        const QString name = display.start({2600, 2000});
        QVERIFY(!name.isEmpty());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("DISPLAY", name);
        environment.insert("QT_SCALE_FACTOR", QString::number(factor));
        const QString row = QString("%1:%2").arg(QTest::currentTestFunction(), QTest::currentDataTag());
        const ToolResult child = runTool(QCoreApplication::applicationFilePath(), {row}, environment, 60000);
        QVERIFY2(child.exitCode == 0, (child.out + child.err).constData());
        return;
    }
    QCOMPARE(QGuiApplication::primaryScreen()->devicePixelRatio(), factor);
    QWidget window;
    window.resize(1040, 954);
    Plot plot;
    plot.view.setParent(&window);
    plot.view.setGeometry(20, 701, 1000, 240);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, 30000));
    const auto shown = [&](bool direct) {
        plot.view.setExporting(direct);
        plot.view.repaint();
        plot.view.setExporting(false);
        return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    plot.hand(liveLine());
    const QImage screen = shown(false);
    const QImage drawn = shown(true);
    QCOMPARE(screen.size(), window.size() * factor);
    int differing = 0, largest = 0;
    for (int y = 0; y < screen.height(); ++y)
        for (int x = 0; x < screen.width(); ++x)
            if (const int difference = largestDifference(screen.pixel(x, y), drawn.pixel(x, y))) {
                ++differing;
                largest = std::max(largest, difference);
            }
    qInfo("%d pixels differ, by at most %d", differing, largest);
    QVERIFY(largest <= 1);
    // The picture on screen, not a blank one.
    QVERIFY(screen.pixel(QPoint(20 + 400, 701 + 100) * factor) != drawn.pixel(0, 0));
    QCOMPARE(shown(false), screen);
}

QTEST_MAIN(tst_overlay)
#include "tst_overlay.moc"
