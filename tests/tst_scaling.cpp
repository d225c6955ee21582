#include "Harness.h"
#include "Processes.h"

#include <QBuffer>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <set>
#include <utility>

// The displays on scaled screens (QT_SCALE_FACTOR, or a HiDPI desktop): at
// 1.5 and 2 the live plot, the paused plot, the waterfall, the scope and the
// PDF export show the same picture as at 1, only at the higher resolution.
//
// The scale of a process is fixed when it starts, so each row runs in a
// child process of its own at that scale (this program again, asked for the
// one row). Pictures are compared at the centre of each of the view's own
// pixels: a picture defined pixel by pixel (the trace, the waterfall) must
// come out the same there at every scale.
class tst_scaling : public QObject {
    Q_OBJECT
private slots:
    void spectrumPlot_data();
    void spectrumPlot();
    void waterfall_data();
    void waterfall();
    void scope_data();
    void scope();
    void pdfExport_data();
    void pdfExport();
};

namespace {

using Pixel = std::pair<int, int>; // x, y in the view's own pixels

void scaleRows()
{
    QTest::addColumn<double>("factor");
    QTest::newRow("1") << 1.0;
    QTest::newRow("1.5") << 1.5;
    QTest::newRow("2") << 2.0;
}

double processScale()
{
    return QGuiApplication::primaryScreen()->devicePixelRatio();
}

// True when this process runs at the row's scale, and the test goes on
// here; otherwise runs the row in a child at that scale, fails with its
// output if the child fails, and returns false.
bool runsHere(double factor)
{
    if (qFuzzyCompare(processScale(), factor))
        return true;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_SCALE_FACTOR", QString::number(factor));
    const QString row = QString("%1:%2").arg(QTest::currentTestFunction(), QTest::currentDataTag());
    const ToolResult child = runTool(QCoreApplication::applicationFilePath(), {row}, environment, 60000);
    if (child.exitCode != 0)
        qWarning("%s", (child.out + child.err).constData());
    [&] { QVERIFY2(child.exitCode == 0, qPrintable(QString("the row failed at scale %1").arg(factor))); }();
    return false;
}

// A picture in device pixels read at the centre of the view pixel (x, y).
class Scaled {
public:
    Scaled(QImage picture, double factor) : picture(std::move(picture)), factor(factor) {}
    Scaled(const QPixmap &grabbed) : Scaled(grabbed.toImage(), grabbed.devicePixelRatio()) {}

    QRgb at(int x, int y) const
    {
        return picture.pixel(int((x + 0.5) * factor), int((y + 0.5) * factor));
    }
    // Where the view's pixels are pure trace green, within an area.
    std::set<Pixel> green(const QRect &area) const
    {
        std::set<Pixel> lit;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (at(x, y) == qRgb(0, 255, 0))
                    lit.insert({x - area.left(), y - area.top()});
        return lit;
    }

private:
    QImage picture;
    double factor;
};

// The green pixels of the trace bitmap within an area of it, from the
// area's corner.
std::set<Pixel> bitmapGreen(const QImage &bitmap, const QRect &area)
{
    std::set<Pixel> lit;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (bitmap.pixel(x, y) == qRgb(0, 255, 0))
                lit.insert({x - area.left(), y - area.top()});
    return lit;
}

// A trace that wanders over most rows without reaching the bottom labels'
// rows, with a spike to the 0 dB line.
std::vector<float> wanderingLine()
{
    std::vector<float> line(fft::capacity);
    for (int i = 0; i < fft::capacity; ++i)
        line[i] = 60.0f + 25.0f * float(std::sin(i / 37.0)) + 8.0f * float(std::sin(i / 5.0));
    line[500] = 100.0f;
    return line;
}

// The window shown, and a line in the spectrum view and the waterfall.
struct ShownWindow {
    Harness h;
    ShownWindow()
    {
        h.start();
        h.window.show();
        [&] { QVERIFY(QTest::qWaitForWindowExposed(&h.window, 30000)); }();
        const std::vector<float> line = wanderingLine();
        h.ui.sView->pplot(4410, line.data(), 500);
        h.ui.sView->repaint();
        for (int row = 0; row < 50; ++row) {
            std::vector<float> shifted(line.begin() + row, line.end());
            shifted.resize(line.size(), 0.0f);
            h.ui.waterFall->wF(shifted.data(), 300, row % 2);
            h.ui.waterFall->repaint();
        }
    }
    // The plot area in window coordinates: 1000 x 220 at the view's
    // bottom-left corner.
    QRect plotArea() const
    {
        const QWidget *view = h.ui.sView;
        const QPoint bottomLeft = view->mapTo(&h.window, QPoint(0, view->height()));
        return QRect(bottomLeft.x(), bottomLeft.y() - specView::plotHeight, specView::plotWidth,
                     specView::plotHeight);
    }
    QRect waterfallArea() const
    {
        const QWidget *view = h.ui.waterFall;
        const QPoint bottomLeft = view->mapTo(&h.window, QPoint(0, view->height()));
        return QRect(bottomLeft.x(), bottomLeft.y() - waterFallView::imageHeight, waterFallView::imageWidth,
                     waterFallView::imageHeight);
    }
    Scaled screen() { return Scaled(h.window.grab()); }
};

QString describe(const std::set<Pixel> &shown, const std::set<Pixel> &expected)
{
    int missing = 0, extra = 0;
    for (const Pixel &p : expected)
        missing += !shown.count(p);
    for (const Pixel &p : shown)
        extra += !expected.count(p);
    return QString("%1 trace pixels missing, %2 stray, of %3").arg(missing).arg(extra).arg(expected.size());
}

} // namespace

void tst_scaling::spectrumPlot_data()
{
    scaleRows();
}

// Live, paused, and paused after a visit to the other tab (where the held
// snapshot is painted): the trace on screen is the trace bitmap, pixel for
// pixel, in the plot area at the view's bottom-left corner.
void tst_scaling::spectrumPlot()
{
    QFETCH(double, factor);
    if (!runsHere(factor))
        return;
    ShownWindow shown;
    Harness &h = shown.h;
    const QImage &bitmap = h.ui.sView->spectrumImage;
    const std::set<Pixel> expected = bitmapGreen(bitmap, bitmap.rect());
    QVERIFY(expected.size() > 1000);
    const QRect plot = shown.plotArea();

    const std::set<Pixel> live = shown.screen().green(plot);
    QVERIFY2(live == expected, qPrintable("live: " + describe(live, expected)));

    h.ui.paused->click();
    h.ui.sView->repaint();
    const std::set<Pixel> paused = shown.screen().green(plot);
    QVERIFY2(paused == expected, qPrintable("paused: " + describe(paused, expected)));

    h.ui.tabV->setCurrentIndex(1);
    h.ui.tabV->setCurrentIndex(0);
    const std::set<Pixel> back = shown.screen().green(plot);
    QVERIFY2(back == expected, qPrintable("paused, back from the other tab: " + describe(back, expected)));
}

void tst_scaling::waterfall_data()
{
    scaleRows();
}

void tst_scaling::waterfall()
{
    QFETCH(double, factor);
    if (!runsHere(factor))
        return;
    ShownWindow shown;
    const QImage &fall = shown.h.ui.waterFall->fall;
    const QRect area = shown.waterfallArea();
    const Scaled screen = shown.screen();
    int wrong = 0;
    QString first;
    for (int y = 0; y < fall.height(); ++y)
        for (int x = 0; x < fall.width(); ++x)
            if (screen.at(area.left() + x, area.top() + y) != fall.pixel(x, y) && wrong++ == 0)
                first = QString("first at column %1, row %2").arg(x).arg(y);
    QVERIFY2(wrong == 0, qPrintable(QString("%1 waterfall pixels differ, %2").arg(wrong).arg(first)));
}

void tst_scaling::scope_data()
{
    scaleRows();
}

// Both channels' traces: in every column the greenest pixel lies on the
// sample's height, within a pixel (the lines are smoothed).
void tst_scaling::scope()
{
    QFETCH(double, factor);
    if (!runsHere(factor))
        return;
    ShownWindow shown;
    Harness &h = shown.h;
    h.ui.tabV->setCurrentIndex(1);
    std::vector<float> block(fft::capacity);
    for (int frame = 0; frame < fft::capacity / 2; ++frame) {
        block[2 * frame] = 0.9f * float(std::sin(frame / 150.0));
        block[2 * frame + 1] = 0.6f * float(std::cos(frame / 240.0));
    }
    oscopeView *view = h.ui.oScopeView;
    view->pplot(block.data(), 200, 2, 1);
    const Scaled screen = shown.screen();
    const QPoint origin = view->mapTo(&h.window, QPoint(0, 0));
    for (int channel = 0; channel < 2; ++channel) {
        const double centre = channel == 0 ? 350 : 150;
        for (int column = 2; column < oscopeView::columns - 2; ++column) {
            const double height = centre + 100 * double(block[2 * column + channel]);
            const double expectedY = view->height() - height;
            int bestY = -1, best = -1;
            for (int y = int(expectedY) - 20; y <= int(expectedY) + 20; ++y) {
                const QRgb pixel = screen.at(origin.x() + column, origin.y() + y);
                if (qGreen(pixel) > best) {
                    best = qGreen(pixel);
                    bestY = y;
                }
            }
            QVERIFY2(best > 100 && std::abs(bestY + 0.5 - expectedY) <= 1.5,
                     qPrintable(QString("channel %1, column %2: trace at y %3 (green %4), expected %5")
                                    .arg(channel).arg(column).arg(bestY).arg(best).arg(expectedY)));
        }
    }
}

void tst_scaling::pdfExport_data()
{
    scaleRows();
}

// The copied PDF is the same at every scale: rendered at one pixel per
// point it holds the trace bitmap and the waterfall pixel for pixel, live
// and paused.
void tst_scaling::pdfExport()
{
    QFETCH(double, factor);
    if (!runsHere(factor))
        return;
    ShownWindow shown;
    Harness &h = shown.h;
    const QRect region = h.controller->captureRect();
    const QRect plotArea = shown.plotArea();
    const QRect plot = plotArea.intersected(region);
    const QRect fallArea = shown.waterfallArea();
    const QRect fall = fallArea.intersected(region);
    QVERIFY(plot.height() > 100 && fall.height() > 100);
    const QImage &bitmap = h.ui.sView->spectrumImage;
    const std::set<Pixel> expected = bitmapGreen(bitmap, plot.translated(-plotArea.topLeft()));
    QVERIFY(expected.size() > 1000);
    QTemporaryDir dir;

    for (const bool paused : {false, true}) {
        if (paused)
            h.ui.paused->click();
        const QString file = dir.path() + "/export.pdf";
        QFile pdf(file);
        QVERIFY(pdf.open(QIODevice::WriteOnly));
        pdf.write(h.controller->capturePdf());
        pdf.close();
        // Cairo draws an image placed one to one without smoothing it.
        const ToolResult rendered = runTool("pdftocairo", {"-r", "72", "-png", "-singlefile", file, dir.path() + "/page"},
                                            QProcessEnvironment::systemEnvironment(), 30000);
        QCOMPARE(rendered.exitCode, 0);
        const Scaled page(QImage(dir.path() + "/page.png").convertToFormat(QImage::Format_RGB32), 1.0);

        const QString when = paused ? "paused" : "live";
        const std::set<Pixel> inPdf = page.green(plot.translated(-region.topLeft()));
        QVERIFY2(inPdf == expected, qPrintable(when + ": " + describe(inPdf, expected)));
        const QImage &image = h.ui.waterFall->fall;
        int wrong = 0;
        for (int y = fall.top(); y <= fall.bottom(); ++y)
            for (int x = fall.left(); x <= fall.right(); ++x)
                wrong += page.at(x - region.left(), y - region.top()) !=
                         image.pixel(x - fallArea.left(), y - fallArea.top());
        QVERIFY2(wrong == 0, qPrintable(QString("%1: %2 waterfall pixels differ").arg(when).arg(wrong)));
    }
}

QTEST_MAIN(tst_scaling)
#include "tst_scaling.moc"
