#include "Harness.h"
#include "ProgramRun.h"
#include "Skips.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <optional>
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
//
// The real program on screens of a laptop's size and larger, at scales 1
// and 2 (and 0.75, which is drawn at 1): the whole window shows.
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
    void windowFitsTheScreen_data();
    void windowFitsTheScreen();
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
    // On a screen scaled by a whole number, a view pixel is a block of that
    // many device pixels a side: the first view pixel in `area` whose block
    // holds `colour` in some device pixels but not in all, or none.
    std::optional<Pixel> partBlock(const QRect &area, QRgb colour) const
    {
        const int k = int(factor);
        if (k != factor)
            return std::nullopt;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                int lit = 0;
                for (int dy = 0; dy < k; ++dy)
                    for (int dx = 0; dx < k; ++dx)
                        lit += picture.pixel(x * k + dx, y * k + dy) == colour;
                if (lit != 0 && lit != k * k)
                    return Pixel{x, y};
            }
        return std::nullopt;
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

    const Scaled liveScreen = shown.screen();
    const std::set<Pixel> live = liveScreen.green(plot);
    QVERIFY2(live == expected, qPrintable("live: " + describe(live, expected)));
    const std::optional<Pixel> part = liveScreen.partBlock(plot, qRgb(0, 255, 0));
    QVERIFY2(!part, qPrintable(QString("a trace pixel only partly lit at %1, %2").arg(part ? part->first : 0).arg(part ? part->second : 0)));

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
    // The marker's trail, whose colour no level gives, one device pixel wide
    // would pass the check at the centres.
    const std::optional<Pixel> part = screen.partBlock(area, qRgb(100, 0, 0));
    QVERIFY2(!part, qPrintable(QString("a marker pixel only partly drawn at %1, %2").arg(part ? part->first : 0).arg(part ? part->second : 0)));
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

void tst_scaling::windowFitsTheScreen_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<double>("factor"); // QT_SCALE_FACTOR
    QTest::addColumn<double>("scale");  // as drawn
    QTest::newRow("1366x768") << QSize(1366, 768) << 1.0 << 1.0;
    QTest::newRow("1280x800") << QSize(1280, 800) << 1.0 << 1.0;
    QTest::newRow("1920x1080") << QSize(1920, 1080) << 1.0 << 1.0;
    QTest::newRow("2560x1600 at scale 2") << QSize(2560, 1600) << 2.0 << 2.0;
    QTest::newRow("1920x1080 at scale 0.75, drawn at 1") << QSize(1920, 1080) << 0.75 << 1.0;
    QTest::newRow("1024x768") << QSize(1024, 768) << 1.0 << 1.0;
    QTest::newRow("1024x600") << QSize(1024, 600) << 1.0 << 1.0;
}

namespace {

// The size hints a window gives the window manager, as xprop prints them.
QSize sizeHint(const QString &hints, const char *which)
{
    const QRegularExpressionMatch match =
        QRegularExpression(QString("program specified %1 size: (\\d+) by (\\d+)").arg(which)).match(hints);
    return match.hasMatch() ? QSize(match.captured(1).toInt(), match.captured(2).toInt()) : QSize();
}

// Writes the settings the program starts with.
bool writeSettings(const QString &path, const Store &store)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(iniText(store)) == iniText(store).size();
}

} // namespace

// The program on a screen of its own, a 32-pixel panel along the top
// (announced as the desktop's work area): the window lies in the area left,
// with room for a title bar where it is shorter than its content with all
// the waterfall's rows; on a tall screen it has that full size. The plot's
// bottom labels and the marker's read-out show inside the area.
void tst_scaling::windowFitsTheScreen()
{
    QFETCH(QSize, screen);
    QFETCH(double, factor);
    QFETCH(double, scale);
    SKIP_WITHOUT_SERVER();
    const QString missing = programTools.find({"Xvfb", "xdotool", "xwininfo", "xprop", "xwd", "convert"});
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
    PrivateDisplay display;
    const QString name = display.start(screen);
    QVERIFY2(!name.isEmpty(), "Xvfb did not start");
    const auto onDisplay = [&](const QString &tool, const QStringList &arguments) {
        return runTool(tool, QStringList{"-display", name} + arguments, QProcessEnvironment::systemEnvironment());
    };
    constexpr int panel = 32;
    const QRect available(0, panel, screen.width(), screen.height() - panel);
    QCOMPARE(onDisplay("xprop", {"-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                        QString("0, %1, %2, %3").arg(panel).arg(available.width()).arg(available.height())})
                 .exitCode,
             0);

    ProgramRun run(qEnvironmentVariable("PULSE_SERVER"));
    run.display = name;
    run.addedEnvironment.insert("QT_SCALE_FACTOR", QString::number(factor));
    QVERIFY(writeSettings(run.settingsPath(), with(defaults, {{"markerOut", "1"}})));
    QVERIFY(run.start());
    const QString window = run.mainWindow();
    QVERIFY2(!window.isEmpty(), qPrintable(run.diagnostics()));

    const QString info = QString::fromLatin1(onDisplay("xwininfo", {"-id", window}).out);
    const auto field = [&](const char *label) {
        return QRegularExpression(QString(label) + R"(:\s*(-?\d+))").match(info).captured(1).toInt();
    };
    const QRect opened(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
    const QString hints = QString::fromLatin1(onDisplay("xprop", {"-id", window, "WM_NORMAL_HINTS"}).out);
    const QSize least = sizeHint(hints, "minimum"), most = sizeHint(hints, "maximum");
    const int titleBar = int(40 * scale);
    // Shorter than the window's least height (a netbook's 600 pixels): the
    // window takes the area's width from its top, as short as it goes.
    const bool tooShort = least.height() + titleBar > available.height();
    const QRect reachable = tooShort ? QRect(available.topLeft(), QSize(available.width(), opened.height())) : available;
    QVERIFY2(reachable.contains(opened), qPrintable(QString("the window opened at %1,%2 %3x%4")
                                                        .arg(opened.x()).arg(opened.y())
                                                        .arg(opened.width()).arg(opened.height())));
    QCOMPARE(least.width(), opened.width());
    QCOMPARE(most.width(), opened.width());
    QVERIFY(least.height() < most.height());
    if (most.height() + titleBar <= available.height())
        QCOMPARE(opened.height(), most.height());
    else if (tooShort)
        QCOMPARE(opened.height(), least.height());
    else
        QVERIFY2(std::abs(opened.height() + titleBar - available.height()) <= 1,
                 qPrintable(QString("the window is %1 high in an area %2 high").arg(opened.height()).arg(available.height())));

    // The labels (orange) and the read-out (yellow) once a line is drawn.
    const QString file = QCoreApplication::applicationDirPath() + "/tst_scaling-" +
                         QString(QTest::currentDataTag()).replace(' ', '-') + ".png";
    QRect labels, readOut;
    waitUntil([&] {
        if (runTool("sh", {"-c", R"(xwd -silent -root -display "$1" | convert xwd:- "$2")", "sh", name, file},
                    QProcessEnvironment::systemEnvironment()).exitCode != 0)
            return false;
        const QImage shot = QImage(file).convertToFormat(QImage::Format_RGB32);
        labels = readOut = QRect();
        for (int y = opened.top(); y <= std::min(opened.bottom(), shot.height() - 1); ++y)
            for (int x = opened.left(); x <= opened.right(); ++x) {
                // Text is smoothed: its strongest pixels.
                const QRgb pixel = shot.pixel(x, y);
                if (qRed(pixel) > 200 && qBlue(pixel) < 60 && std::abs(qGreen(pixel) - 128) < 40)
                    labels |= QRect(x, y, 1, 1);
                else if (qRed(pixel) > 200 && qGreen(pixel) > 200 && qBlue(pixel) < 60)
                    readOut |= QRect(x, y, 1, 1);
            }
        return (tooShort || !labels.isEmpty()) && !readOut.isEmpty();
    });
    // Below the screen's edge there is nothing to see.
    if (tooShort) {
        QVERIFY2(!readOut.isEmpty(), qPrintable("no read-out, see " + file));
        QCOMPARE(run.closeAndWait(), QString());
        return;
    }
    QVERIFY2(!labels.isEmpty() && !readOut.isEmpty(), qPrintable("no bottom labels or read-out, see " + file));
    // Three labels along the plot's width, below the read-out, with the
    // window's margin under them.
    QVERIFY2(labels.width() > 900 * scale,
             qPrintable(QString("the bottom labels are %1 pixels wide, see %2").arg(labels.width()).arg(file)));
    QVERIFY(readOut.bottom() < labels.top());
    QVERIFY2(labels.bottom() + 10 * scale < opened.bottom(), qPrintable("the plot is cut off, see " + file));

    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
}

QTEST_MAIN(tst_scaling)
#include "tst_scaling.moc"
