#include "CsvTable.h"
#include "DecimalCommaLocale.h"
#include "FileDialog.h"
#include "Harness.h"
#include "Processes.h"
#include "ProgramRun.h"
#include "TestAccess.h"

#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QStandardPaths>
#include <QWindow>
#include <QtTest>

#include <QRegularExpression>
#include <QXmlStreamReader>

#include <cmath>
#include <limits>

Q_DECLARE_METATYPE(fft::SaveFormat)

// Print, copy, save and data export: the capture rectangle, the one-page PDF
// and what it shows, the numbers beside it, the files written, and the
// printed page.
class tst_export : public QObject {
    Q_OBJECT
private slots:
    void init();
    void captureCoversTheViews_data();
    void captureCoversTheViews();
    void copyShowsTheDisplay_data();
    void copyShowsTheDisplay();
    void pictureLinesUpWithTheViews_data();
    void pictureLinesUpWithTheViews();
    void copyFromTheKeyboard();
    void programCopiesAtTheScreensScale();
    void pictureSaysWhatItShows_data();
    void pictureSaysWhatItShows();
    void spectrumCsvFollowsTheTone_data();
    void spectrumCsvFollowsTheTone();
    void csvIsOfTheLineShown_data();
    void csvIsOfTheLineShown();
    void scopeCsvHoldsTheBlock();
    void holdInCsvAndPdf_data();
    void holdInCsvAndPdf();
    void csvKeepsPointsInACommaLocale_data();
    void csvKeepsPointsInACommaLocale();
    void saveWritesFile_data();
    void saveWritesFile();
    void saveReplacesAtomically_data();
    void saveReplacesAtomically();
    void saveDialogOffersEachType_data();
    void saveDialogOffersEachType();
    void saveAsksBeforeReplacing_data();
    void saveAsksBeforeReplacing();
    void saveFailureIsReported_data();
    void saveFailureIsReported();
    void fullDiskKeepsTheFile_data();
    void fullDiskKeepsTheFile();
    void printGivesOneLandscapePage();
    void printedPageSaysWhatItShows_data();
    void printedPageSaysWhatItShows();
    void printToFileProposesADatedName_data();
    void printToFileProposesADatedName();
    void printToFileOnWayland();
    void shortcutsOpenTheDialogs_data();
    void shortcutsOpenTheDialogs();

private:
    TemporarySettings settings;
};

namespace {

// The window started and on screen, its views not drawn yet.
struct ShownWindow {
    Harness h;

    ShownWindow()
    {
        h.start();
        h.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&h.window, 30000));
    }
};

// A window on screen whose spectrum view, waterfall and scope have each
// drawn something distinctive.
struct ShownDisplay : ShownWindow {
    ShownDisplay()
    {
        std::vector<float> line(fft::capacity, 0.0f);
        for (int i = 0; i < fft::capacity; ++i)
            line[i] = 50.0f + 50.0f * float(std::exp(-std::abs(i - 500) / 5.0));
        h.ui.sView->pplot(4410, line.data(), 500);
        h.ui.sView->repaint();
        for (int row = 0; row < 60; ++row) {
            h.ui.waterFall->wF(line.data(), 0, 0);
            h.ui.waterFall->repaint();
        }
        std::vector<float> block(fft::capacity, 0.5f);
        h.ui.oScopeView->pplot(block.data(), 200, 2, 1);
    }

    void showScope()
    {
        h.ui.tabV->setCurrentIndex(1);
        h.ui.oScopeView->repaint();
    }
};

QString pdfInfo(const QString &file, const QString &field)
{
    QProcess info;
    info.start("pdfinfo", {file});
    if (!info.waitForFinished(10000))
        return {};
    for (const QString &line : QString::fromUtf8(info.readAllStandardOutput()).split('\n'))
        if (line.startsWith(field + ":"))
            return line.mid(field.size() + 1).trimmed();
    return {};
}

// The first page, by default at 72 dpi: one pixel per point. The page's
// images may be smoothed, so colours are matched by which component
// dominates.
QImage renderPage(const QString &file, const QString &dir, int dpi = 72)
{
    QProcess render;
    render.start("pdftoppm", {"-r", QString::number(dpi), "-png", "-singlefile", file, dir + "/page"});
    if (!render.waitForFinished(20000))
        return {};
    return QImage(dir + "/page.png").convertToFormat(QImage::Format_RGB32);
}

// One row per tab.
void tabRows()
{
    QTest::addColumn<bool>("scope");
    QTest::newRow("WaterFall") << false;
    QTest::newRow("Oscilloscope") << true;
}

int countPixels(const QImage &image, const std::function<bool(QColor)> &match)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += match(image.pixelColor(x, y));
    return n;
}

bool isGreen(QColor c)
{
    return c.green() > 80 && c.green() > 3 * std::max(c.red(), c.blue());
}

bool isMagenta(QColor c)
{
    return c.red() > 150 && c.blue() > 150 && c.green() < c.red() / 3;
}

bool isWaterfallBlue(QColor c)
{
    return c.blue() > 80 && c.blue() > 3 * std::max(c.red(), c.green());
}

// Runs File ▸ Save Image or File ▸ Export Data, choosing the file type at
// `filterRow` of the dialog's list as a user would (down-arrow presses on
// it), typing `path` into the dialog and giving every question or alert
// that follows the answer given (a file dialog still open after that is
// cancelled); returns their texts.
QStringList saveThroughDialog(fft &controller, fft::SaveFormat format, const QString &path,
                              QMessageBox::StandardButton answer, int filterRow = 0)
{
    QStringList questions;
    bool named = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *files = qobject_cast<QFileDialog *>(modal); files && !named) {
            named = true;
            // Queued: a question asked from within the dialog's accept must
            // find this timer free to answer it.
            QMetaObject::invokeMethod(
                files,
                [files, &path, filterRow] {
                    auto *types = files->findChild<QComboBox *>("fileTypeCombo");
                    for (int row = 0; types && row < filterRow; ++row)
                        QTest::keyClick(types, Qt::Key_Down);
                    chooseFile(files, path);
                },
                Qt::QueuedConnection);
        } else if (files && !questions.isEmpty()) {
            files->reject();
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            questions << box->text();
            if (QAbstractButton *button = box->button(answer))
                button->click();
            else
                box->done(0);
        }
    });
    poll.start();
    if (format == fft::SaveFormat::image)
        controller.saveImage();
    else
        controller.exportData();
    return questions;
}

QByteArray clipboardData(const QString &type)
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    return data && data->hasFormat(type) ? data->data(type) : QByteArray();
}

QByteArray clipboardPdf()
{
    return clipboardData("application/pdf");
}

// The numbers Edit ▸ Copy puts on the clipboard, read back.
CsvTable copiedTable(fft &controller)
{
    controller.copy();
    return readCsv(clipboardData("text/csv"));
}

const QString extension[] = {".pdf", ".csv"};

QString extensionOf(fft::SaveFormat format)
{
    return extension[int(format)];
}

// The format a saved file's name says it is, and what the file starts
// with.
fft::SaveFormat formatOf(const QString &name)
{
    return name.endsWith(".csv") ? fft::SaveFormat::csv : fft::SaveFormat::image;
}

QByteArray fileStart(const QString &name)
{
    const QString suffix = QFileInfo(name).suffix().toLower();
    return suffix == "png"   ? "\x89PNG\r\n\x1a\n"
           : suffix == "svg" ? "<?xml"
           : suffix == "csv" ? "frequency_hz,level_db\r\n"
                             : "%PDF";
}

// What a save under that name writes.
QByteArray savedBytes(const fft &controller, const QString &name)
{
    const QString suffix = QFileInfo(name).suffix().toLower();
    return suffix == "png"   ? controller.capturePng()
           : suffix == "svg" ? controller.captureSvg()
           : suffix == "csv" ? controller.captureCsv()
                             : controller.capturePdf();
}

// A cosine exactly at `bin` of an n-point analysis, over the whole capture
// buffer, plus a little deterministic noise so that no two bins are equal.
void fillTone(float *x, int n, int bin)
{
    std::uint32_t state = 12345;
    for (int i = 0; i < fft::capacity; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = 0.01 * (double(state >> 8) / double(1u << 23) - 1.0);
        x[i] = float(0.5 * std::cos(6.283185307179586 * bin * i / n + 0.3) + noise);
    }
}

// |X[bin]| of the block as the pass sees it, the first `filled` of its n
// points Hann-windowed over those `filled` and the rest zero, by a plain DFT
// in double precision.
double hannMagnitude(const float *x, int n, int filled, int bin)
{
    double re = 0, im = 0;
    for (int j = 0; j < filled; ++j) {
        const double w = 0.5 - 0.5 * std::cos(j * 6.283185307 / (filled - 1));
        const double a = 6.283185307179586 * double((static_cast<long long>(j) * bin) % n) / n;
        re += x[j] * w * std::cos(a);
        im -= x[j] * w * std::sin(a);
    }
    return std::hypot(re, im);
}

// A line of levels with its peak at `bin`, as a pass hands it over.
std::vector<float> peakedLine(int bin)
{
    std::vector<float> line(fft::capacity);
    for (int i = 0; i < fft::capacity; ++i)
        line[i] = 40.0f + 60.0f * float(std::exp(-std::abs(i - bin) / 4.0));
    return line;
}

// A widget's rectangle in its window.
QRect inWindow(const QWidget *widget)
{
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// The views of the display area as they show on screen, each grabbed by a
// paint of its own and set where it is in the area.
struct ViewPicture {
    QImage image;
    QPoint at; // in the area
};

std::vector<ViewPicture> grabViews(Harness &h, bool scope)
{
    const QRect area = h.controller->captureRect();
    std::vector<ViewPicture> views;
    for (QWidget *view : scope ? std::vector<QWidget *>{h.ui.oScopeView}
                               : std::vector<QWidget *>{h.ui.waterFall, h.ui.sView})
        views.push_back({view->grab().toImage().convertToFormat(QImage::Format_RGB32),
                         inWindow(view).topLeft() - area.topLeft()});
    return views;
}

// Where a picture of the display area differs from the views: the pixels
// off by more than `tolerance` in a colour component, and the largest
// difference (256 for a pixel that the picture lacks).
struct Mismatch {
    int pixels = 0;
    int largest = 0;
    QPoint first{-1, -1}; // in the picture

    QString describe() const
    {
        return QString("%1 pixels differ, the first at (%2, %3); at most by %4")
            .arg(pixels).arg(first.x()).arg(first.y()).arg(largest);
    }
};

Mismatch compare(const QImage &picture, const std::vector<ViewPicture> &views, int tolerance)
{
    Mismatch mismatch;
    for (const ViewPicture &view : views)
        for (int y = 0; y < view.image.height(); ++y)
            for (int x = 0; x < view.image.width(); ++x) {
                const QPoint p = view.at + QPoint(x, y);
                int difference = 256;
                if (picture.valid(p)) {
                    const QRgb a = view.image.pixel(x, y);
                    const QRgb b = picture.pixel(p);
                    difference = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                           std::abs(qBlue(a) - qBlue(b))});
                }
                mismatch.largest = std::max(mismatch.largest, difference);
                if (difference > tolerance && mismatch.pixels++ == 0)
                    mismatch.first = p;
            }
    return mismatch;
}

} // namespace

void tst_export::init()
{
    programSettings().clear();
    QGuiApplication::clipboard()->clear();
}

void tst_export::captureCoversTheViews_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("scope");
    QTest::addColumn<bool>("larger");
    QTest::newRow("WaterFall") << "WaterFall" << false << false;
    QTest::newRow("Oscilloscope") << "Oscilloscope" << true << false;
    // Only the exact label selects the oscilloscope's area.
    QTest::newRow("oscilloscope, lower case") << "oscilloscope" << false << false;
    // A window manager made the window larger than its content, which
    // stays at the top left.
    QTest::newRow("WaterFall, larger window") << "WaterFall" << false << true;
    QTest::newRow("Oscilloscope, larger window") << "Oscilloscope" << true << true;
}

// The rectangle is the views' own area in the window: the spectrum view
// and the waterfall above it, or the scope.
void tst_export::captureCoversTheViews()
{
    QFETCH(QString, label);
    QFETCH(bool, scope);
    QFETCH(bool, larger);
    ShownWindow shown;
    Harness &h = shown.h;
    if (larger) {
        const QSize size = h.window.size() + QSize(600, 400);
        h.window.windowHandle()->resize(size);
        QTRY_COMPARE_WITH_TIMEOUT(h.window.size(), size, 30000);
    }
    h.ui.tabV->setCurrentIndex(1);
    h.ui.tabV->setTabText(1, label);
    if (!scope)
        h.ui.tabV->setCurrentIndex(label == "WaterFall" ? 0 : 1);

    const QRect rect = h.controller->captureRect();
    if (scope) {
        QCOMPARE(rect, inWindow(h.ui.oScopeView));
    } else {
        const QRect plot = inWindow(h.ui.sView);
        const QRect fall = inWindow(h.ui.waterFall);
        QCOMPARE(rect.left(), plot.left());
        QCOMPARE(rect.width(), plot.width());
        QCOMPARE(rect.bottom(), plot.bottom());
        QCOMPARE(rect.top(), fall.top());
        QCOMPARE(rect.height(), plot.height() + fall.height());
    }
}

void tst_export::copyShowsTheDisplay_data()
{
    tabRows();
}

void tst_export::copyShowsTheDisplay()
{
    QFETCH(bool, scope);
    ShownDisplay display;
    if (scope)
        display.showScope();
    // A redraw between two lines must not blank the export.
    display.h.window.repaint();
    display.h.controller->copy();
    const QByteArray pdf = clipboardPdf();
    QVERIFY(pdf.startsWith("%PDF"));
    // The numbers in the same item, for the tools that take text.
    const QByteArray csv = clipboardData("text/csv");
    QVERIFY(csv.startsWith(scope ? "time_s,first_channel,last_channel\r\n" : "frequency_hz,level_db\r\n"));
    QCOMPARE(clipboardData("text/plain"), csv);
    QCOMPARE(QGuiApplication::clipboard()->text().toUtf8(), csv);
    // The picture, for the programs that take an image: a PNG of the display
    // area with its title and description, and the same as an image for
    // the clipboard's other image types.
    const QImage png = QImage::fromData(clipboardData("image/png"), "PNG");
    QCOMPARE(png.size(), display.h.controller->captureRect().size());
    QCOMPARE(png.text("Title"), QString(scope ? "Tonvista oscilloscope" : "Tonvista spectrum"));
    QVERIFY(png.text("Description").startsWith("Device: "));
    QVERIFY(!png.text("Creation Time").isEmpty());
    QVERIFY(png.text("Software").startsWith("Tonvista "));
    const QMimeData *copied = QGuiApplication::clipboard()->mimeData();
    QVERIFY(copied->hasImage());
    QCOMPARE(qvariant_cast<QImage>(copied->imageData()).convertToFormat(QImage::Format_RGB32),
             png.convertToFormat(QImage::Format_RGB32));

    QTemporaryDir dir;
    const QString file = dir.path() + "/copy.pdf";
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(pdf);
    out.close();
    QCOMPARE(pdfInfo(file, "Pages"), QString("1"));
    const QRect rect = display.h.controller->captureRect();
    QCOMPARE(pdfInfo(file, "Page size").section(' ', 0, 2),
             QString("%1 x %2").arg(rect.width()).arg(rect.height()));

    const QImage page = renderPage(file, dir.path());
    QCOMPARE(page.size(), rect.size());
    QVERIFY(countPixels(page, isGreen) > 100);
    if (!scope) {
        QVERIFY(countPixels(page, isMagenta) > 100);
        QVERIFY(countPixels(page, isWaterfallBlue) > 1000);
    }
    // Vector text: the labels of the plot are in the PDF as text.
    if (!scope)
        QVERIFY(pdf.contains("/Font"));
}

void tst_export::pictureLinesUpWithTheViews_data()
{
    QTest::addColumn<bool>("scope");
    QTest::addColumn<QString>("format");
    for (const bool scope : {false, true})
        for (const char *format : {"application/pdf", "image/png", "image/svg+xml"})
            QTest::addRow("%s, %s", scope ? "Oscilloscope" : "WaterFall", format) << scope << QString(format);
}

// The copied PDF drawn at one pixel per point, the copied PNG, and the
// saved SVG drawn at one pixel per unit are the views as they show on
// screen: each where it is, every label whole. The PNG is their very
// pixels. Cairo and librsvg draw the images one to one, but antialias text
// and lines a little differently from Qt (a line on a pixel boundary fills
// one row where Qt half-fills two): by at most 224 in a colour component,
// and by more than 32 in fewer than one pixel in a hundred. A view or a
// label one pixel off puts full colour where the other has none, 255.
void tst_export::pictureLinesUpWithTheViews()
{
    QFETCH(bool, scope);
    QFETCH(QString, format);
    ShownDisplay display;
    Harness &h = display.h;
    if (scope)
        h.ui.tabV->setCurrentIndex(1);
    // The grab's paint is the one that draws the scope's block.
    const std::vector<ViewPicture> views = grabViews(h, scope);
    h.controller->copy();
    const QRect area = h.controller->captureRect();
    QTemporaryDir dir;
    QImage picture;
    if (format == "image/png") {
        picture = QImage::fromData(clipboardData(format), "PNG");
    } else {
        const bool pdf = format == "application/pdf";
        const QString file = dir.filePath(pdf ? "copy.pdf" : "saved.svg");
        QVERIFY(writeBytes(file, pdf ? clipboardPdf() : h.controller->captureSvg()));
        const QString page = dir.filePath("page.png");
        const ToolResult rendered =
            pdf ? runTool("pdftocairo", {"-r", "72", "-png", "-singlefile", file, dir.filePath("page")},
                          QProcessEnvironment::systemEnvironment(), 30000)
                : runTool("rsvg-convert", {"-w", QString::number(area.width()), "-h", QString::number(area.height()),
                                           "-o", page, file},
                          QProcessEnvironment::systemEnvironment(), 30000);
        QVERIFY2(rendered.exitCode == 0, rendered.err.constData());
        picture = QImage(page);
    }
    picture = picture.convertToFormat(QImage::Format_RGB32);
    QCOMPARE(picture.size(), area.size());
    int covered = 0;
    for (const ViewPicture &view : views)
        covered += view.image.width() * view.image.height();
    QCOMPARE(covered, area.width() * area.height());
    const bool exact = format == "image/png";
    const Mismatch far = compare(picture, views, exact ? 0 : 224);
    QVERIFY2(far.pixels == 0, qPrintable(far.describe()));
    const Mismatch near = compare(picture, views, 32);
    QVERIFY2(near.pixels < covered / 100, qPrintable(near.describe()));
}

void tst_export::copyFromTheKeyboard()
{
    ShownDisplay display;
    display.h.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&display.h.window, 30000));
    QTest::keySequence(&display.h.window, QKeySequence::Copy);
    QTRY_VERIFY_WITH_TIMEOUT(clipboardPdf().startsWith("%PDF"), 30000);
}

// The program itself on a screen at twice the scale (an X display of its
// own, a sound server of its own with one silent source): Ctrl+C offers
// the PDF, the PNG, the other image types and the numbers to every X
// program, and the PNG has the screen's pixels, twice the views' size.
void tst_export::programCopiesAtTheScreensScale()
{
    const QString missing = programTools.find({"xclip"});
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    PrivateServer server({"module-null-sink sink_name=silence"});
    QVERIFY2(server.start(), qPrintable("private PulseAudio did not start:\n" + server.log()));
    PrivateDisplay display;
    ProgramRun run(server.address());
    run.display = display.start();
    QVERIFY(!run.display.isEmpty());
    // The scale of the program's process, not of this one, which has
    // started already.
    qputenv("QT_SCALE_FACTOR", "2");
    const bool started = run.start();
    qunsetenv("QT_SCALE_FACTOR");
    QVERIFY(started);
    QVERIFY2(!run.mainWindow().isEmpty(), qPrintable(run.diagnostics()));
    QCOMPARE(run.sendToWindow({"focus"}).exitCode, 0);
    QCOMPARE(run.sendToWindow({"key", "ctrl+c"}).exitCode, 0);

    QProcessEnvironment environment = clientEnvironment(server.address());
    environment.insert("DISPLAY", run.display);
    const auto clipboard = [&](const char *type) {
        return runTool("xclip", {"-selection", "clipboard", "-t", type, "-o"}, environment);
    };
    QVERIFY2(waitUntil([&] { return clipboard("TARGETS").out.contains("image/png"); }),
             qPrintable("no image/png on the clipboard\n" + run.diagnostics()));
    const QList<QByteArray> targets = clipboard("TARGETS").out.split('\n');
    for (const char *type : {"application/pdf", "image/png", "image/bmp", "image/jpeg", "text/csv", "text/plain"})
        QVERIFY2(targets.contains(type), type);
    const QImage png = QImage::fromData(clipboard("image/png").out, "PNG");
    QCOMPARE(png.width(), 2 * 1000);
    QVERIFY(png.height() % 2 == 0 && png.height() > 2 * 220);
    QCOMPARE(png.text("Title"), QString("Tonvista spectrum"));
    QVERIFY2(png.text("Description").startsWith("Device: Monitor of Null Output, Channel 1; "),
             qPrintable(png.text("Description")));

    const QString closing = run.closeAndWait();
    QVERIFY2(closing.isEmpty(), qPrintable(closing));
}

void tst_export::pictureSaysWhatItShows_data()
{
    QTest::addColumn<bool>("scope");
    QTest::addColumn<QString>("suffix");
    for (const bool scope : {false, true})
        for (const char *suffix : {"pdf", "png", "svg"})
            QTest::addRow("%s, %s", scope ? "Oscilloscope" : "WaterFall", suffix) << scope << QString(suffix);
}

// Each picture names the program and what it shows, and says from which
// device, with which settings and when: a PDF in its title and its XMP
// description, a PNG in its text chunks, an SVG in its title and desc.
void tst_export::pictureSaysWhatItShows()
{
    QFETCH(bool, scope);
    QFETCH(QString, suffix);
    ShownDisplay display;
    Harness &h = display.h;
    h.ui.bandWidth->setValue(4);
    h.ui.offS->setValue(100);
    h.ui.windowF->setCurrentIndex(3);
    h.ui.plotType->setCurrentIndex(1);
    h.ui.averageSamples->setCurrentIndex(2);
    h.ui.filters->setChecked(true);
    h.ui.filterType->setCurrentIndex(2);
    h.ui.filterFc->setValue(1000);
    h.ui.filterBp->setValue(200);
    h.ui.audioChannel->setCurrentIndex(2);
    h.ui.msDiv->setCurrentIndex(1);
    if (scope)
        display.showScope();
    const QString device = h.ui.audioDevicePopUp->currentText();
    QVERIFY(!device.isEmpty());

    QTemporaryDir dir;
    const QString file = dir.filePath("picture." + suffix);
    QString error;
    h.controller->saveTo(fft::SaveFormat::image, file, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QString title, description, software, date;
    if (suffix == "pdf") {
        title = pdfInfo(file, "Title");
        software = pdfInfo(file, "Creator");
        QProcess meta;
        meta.start("pdfinfo", {"-meta", file});
        QVERIFY(meta.waitForFinished(10000));
        QXmlStreamReader xmp(meta.readAllStandardOutput());
        QString element;
        while (!xmp.atEnd()) {
            const QXmlStreamReader::TokenType token = xmp.readNext();
            const bool wrapper = xmp.name() == QStringLiteral("li") || xmp.name() == QStringLiteral("Alt");
            if (token == QXmlStreamReader::StartElement && !wrapper)
                element = xmp.name().toString();
            else if (token == QXmlStreamReader::Characters && !xmp.isWhitespace() && element == "description")
                description = xmp.text().toString();
            else if (token == QXmlStreamReader::Characters && !xmp.isWhitespace() && element == "CreateDate")
                date = xmp.text().toString();
        }
        QVERIFY2(!xmp.hasError(), qPrintable(xmp.errorString()));
    } else if (suffix == "png") {
        const QImage picture(file);
        title = picture.text("Title");
        description = picture.text("Description");
        software = picture.text("Software");
        date = picture.text("Creation Time");
    } else {
        QXmlStreamReader svg(fileBytes(file));
        while (!svg.atEnd())
            if (svg.readNext() == QXmlStreamReader::StartElement) {
                if (svg.name() == QStringLiteral("title"))
                    title = svg.readElementText();
                else if (svg.name() == QStringLiteral("desc"))
                    description = svg.readElementText();
            }
        QVERIFY2(!svg.hasError(), qPrintable(svg.errorString()));
        software = "Tonvista 0.0.0"; // an SVG has no field for it
        date = description.section("; Date: ", 1);
    }
    QCOMPARE(title, QString(scope ? "Tonvista oscilloscope" : "Tonvista spectrum"));
    QVERIFY2(QRegularExpression(R"(^Tonvista \d+\.\d+\.\d+$)").match(software).hasMatch(), qPrintable(software));
    // ISO 8601 with the offset of the time zone, and now.
    QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)").match(date).hasMatch(),
             qPrintable(date));
    QVERIFY2(std::abs(QDateTime::fromString(date, Qt::ISODate).secsTo(QDateTime::currentDateTime())) < 600,
             qPrintable(date));
    const QString expected = scope ? QString("Device: %1; Scope shows: Both; Time base: 91 ms; Date: %2")
                                         .arg(device, date)
                                   : QString("Device: %1, Channel 1; Span: 1000 to 11000 Hz, 10 Hz a column; "
                                             "Window: Blackman-Harris 4; Level: Absolute; Average: 4 spectra; "
                                             "Filter: Band-pass, Fc 1000 Hz, width 200 Hz; Date: %2").arg(device, date);
    QCOMPARE(description, expected);
}

void tst_export::spectrumCsvFollowsTheTone_data()
{
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("tone");     // its bin
    QTest::addColumn<int>("filled");   // points of the block before the span's zero-fill
    QTest::addColumn<int>("plotType"); // 0 relative, 1 absolute
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("marker"); // column
    // The marker on the tone, or beside it where the level is well below.
    QTest::newRow("span 1, relative, marker on the tone") << 1 << 44100 << 1000 << 4410 << 0 << 900 << 100;
    QTest::newRow("span 3, absolute, marker beside the tone") << 3 << 8820 << 200 << 4410 << 1 << 150 << 57;
    QTest::newRow("span 4, relative, marker beside the tone") << 4 << 4410 << 100 << 4410 << 0 << 0 << 131;
    // 44100 / 1102 Hz per bin: frequencies with fractions.
    QTest::newRow("span 6, absolute, marker on the tone") << 6 << 1102 << 25 << 551 << 1 << 0 << 25;
}

// A tone through the pass and the views' hand-off: the copied CSV has a row
// for every bin of the line, peaks at the tone's frequency, and gives the
// levels as the plot labels them: relative ones peak at 0 dB, absolute ones
// are the tone's own level, and at the marker's bin the level is the
// read-out's.
void tst_export::spectrumCsvFollowsTheTone()
{
    QFETCH(int, span);
    QFETCH(int, n);
    QFETCH(int, tone);
    QFETCH(int, filled);
    QFETCH(int, plotType);
    QFETCH(int, offset);
    QFETCH(int, marker);
    ShownWindow shown;
    Harness &h = shown.h;
    h.ui.updateSpeed->setChecked(true);
    h.ui.bandWidth->setValue(span);
    h.ui.plotType->setCurrentIndex(plotType);
    h.ui.offS->setValue(offset);
    QCOMPARE(h.ui.sView->specOffSet, offset);
    h.ui.sView->markerState(1);
    h.ui.sView->zoomFreq(marker);
    fillTone(TestAccess::xRe(*h.controller).get(), n, tone);
    const double toneMagnitude = hannMagnitude(TestAccess::xRe(*h.controller).get(), n, filled, tone);
    h.controller->wfft();
    h.ui.sView->repaint();

    const CsvTable table = copiedTable(*h.controller);
    QVERIFY2(table.error.isEmpty(), qPrintable(table.error));
    QCOMPARE(table.header, QStringList({"frequency_hz", "level_db"}));
    QCOMPARE(int(table.rows.size()), n / 2);
    for (int bin = 0; bin < n / 2; ++bin) {
        const double frequency = bin * 44100.0 / n;
        if (std::fabs(table.rows[bin][0] - frequency) > 1e-8 * std::max(frequency, 1.0))
            QFAIL(qPrintable(QString("row %1: %2 Hz, expected %3").arg(bin).arg(table.rows[bin][0]).arg(frequency)));
        // Nine digits bring back the float the view was handed.
        if (float(table.rows[bin][1]) != TestAccess::heldLevel(*h.ui.sView, bin) - 100.0f)
            QFAIL(qPrintable(QString("row %1: %2 dB, expected %3").arg(bin).arg(table.rows[bin][1])
                                 .arg(double(TestAccess::heldLevel(*h.ui.sView, bin) - 100.0f))));
    }
    QCOMPARE(table.largestRow(1), tone);
    if (plotType == 0)
        QCOMPARE(table.rows[tone][1], 0.0);
    else
        QVERIFY2(std::fabs(table.rows[tone][1] - (20 * std::log10(toneMagnitude) + 30 - 100)) < 0.001,
                 qPrintable(QString("the tone at %1 dB, its magnitude %2")
                                .arg(table.rows[tone][1])
                                .arg(toneMagnitude)));

    QString readout;
    for (const specView::Label &label : h.ui.sView->lastPicture().labels)
        if (label.text.endsWith("db") && label.text.contains("Hz"))
            readout = label.text;
    const QRegularExpressionMatch readAt = QRegularExpression(R"(^\s*(\S+?)(k?)Hz\s+(\S+)db$)").match(readout);
    QVERIFY2(readAt.hasMatch(), qPrintable("no marker read-out: " + readout));
    const std::vector<double> &row = table.rows[marker + offset];
    QCOMPARE(readAt.captured(3), cLibraryText("%.0f", row[1]));
    const bool kHz = !readAt.captured(2).isEmpty();
    QCOMPARE(readAt.captured(1), kHz ? cLibraryText("%.3f", row[0] / 1000) : cLibraryText("%.0f", row[0]));
}

void tst_export::csvIsOfTheLineShown_data()
{
    QTest::addColumn<bool>("pause");
    QTest::addColumn<bool>("drawSecond");
    QTest::addColumn<bool>("switchTabs");
    QTest::addColumn<int>("expectedPeak"); // -1: no line shown, no rows
    // The first line peaks at bin 300, the second at 700.
    QTest::newRow("a line waiting: the one drawn") << false << false << false << 300;
    QTest::newRow("the next line drawn") << false << true << false << 700;
    QTest::newRow("paused, a line waiting: the held one") << true << false << false << 300;
    QTest::newRow("paused, back from the other tab: the held one") << true << false << true << 300;
    QTest::newRow("paused, the next line drawn over it") << true << true << false << 700;
}

// The numbers are those of the trace the display, and the PDF beside them,
// show: the held one while paused, and never a line handed over that has
// not been drawn yet.
void tst_export::csvIsOfTheLineShown()
{
    QFETCH(bool, pause);
    QFETCH(bool, drawSecond);
    QFETCH(bool, switchTabs);
    QFETCH(int, expectedPeak);
    ShownWindow shown;
    Harness &h = shown.h;
    // Nothing drawn yet: a header and no rows.
    const CsvTable none = copiedTable(*h.controller);
    QVERIFY2(none.error.isEmpty(), qPrintable(none.error));
    QCOMPARE(none.header, QStringList({"frequency_hz", "level_db"}));
    QCOMPARE(int(none.rows.size()), 0);

    h.ui.sView->pplot(4410, peakedLine(300).data(), 300);
    h.ui.sView->repaint();
    if (pause) {
        h.ui.paused->click();
        QVERIFY(h.ui.paused->isChecked());
    }
    // As a pass under way when the pause came would hand it over.
    h.ui.sView->pplot(8820, peakedLine(700).data(), 700);
    if (drawSecond)
        h.ui.sView->repaint();
    if (switchTabs) {
        h.ui.tabV->setCurrentIndex(1);
        h.ui.tabV->setCurrentIndex(0);
    }
    const CsvTable table = copiedTable(*h.controller);
    QVERIFY2(table.error.isEmpty(), qPrintable(table.error));
    QCOMPARE(int(table.rows.size()), expectedPeak == 300 ? 2205 : 4410);
    QCOMPARE(table.largestRow(1), expectedPeak);
}

void tst_export::holdInCsvAndPdf_data()
{
    QTest::addColumn<int>("mode"); // the Hold pop-up's index
    QTest::addColumn<bool>("fullScale");
    QTest::addColumn<QStringList>("header");
    QTest::newRow("off") << 0 << false << QStringList({"frequency_hz", "level_db"});
    QTest::newRow("off, dBFS") << 0 << true << QStringList({"frequency_hz", "level_dbfs"});
    QTest::newRow("peak") << 1 << false << QStringList({"frequency_hz", "level_db", "hold_db"});
    QTest::newRow("minimum, dBFS") << 2 << true << QStringList({"frequency_hz", "level_dbfs", "hold_dbfs"});
}

// Two lines drawn: with the hold on the CSV has the held levels after the
// levels, in their unit, the PDF the held trace in magenta and the
// pictures' description the hold; with it off none has a trace of it.
void tst_export::holdInCsvAndPdf()
{
    QFETCH(int, mode);
    QFETCH(bool, fullScale);
    QFETCH(QStringList, header);
    ShownWindow shown;
    Harness &h = shown.h;
    h.ui.traceHold->setCurrentIndex(mode);
    emit h.ui.traceHold->activated(mode);
    const LevelUnit unit = fullScale ? LevelUnit::dBFS : LevelUnit::db;
    // The hold lies 15 dB away from the last line, so it shows beside it.
    const std::vector<float> first = peakedLine(300);
    std::vector<float> second = peakedLine(700);
    for (float &level : second)
        level += mode == 2 ? 15.0f : -15.0f;
    h.ui.sView->pplot(4410, first.data(), 300, unit);
    h.ui.sView->repaint();
    h.ui.sView->pplot(4410, second.data(), 700, unit);
    h.ui.sView->repaint();

    const CsvTable table = copiedTable(*h.controller);
    QVERIFY2(table.error.isEmpty(), qPrintable(table.error));
    QCOMPARE(table.header, header);
    QCOMPARE(int(table.rows.size()), 2205);
    for (int bin = 0; bin < 2205; ++bin) {
        QCOMPARE(float(table.rows[bin][1]), second[bin] - 100.0f);
        if (mode == 0)
            continue;
        const float held = mode == 1 ? std::max(first[bin], second[bin]) : std::min(first[bin], second[bin]);
        if (float(table.rows[bin][2]) != held - 100.0f)
            QFAIL(qPrintable(QString("bin %1: held %2, expected %3").arg(bin).arg(table.rows[bin][2]).arg(held - 100)));
    }

    // The pictures say so in their description.
    const QString description = h.controller->captureImage().text("Description");
    QCOMPARE(description.contains("; Hold: "), mode != 0);
    if (mode != 0)
        QVERIFY2(description.contains("; Hold: " + h.ui.traceHold->currentText() + "; Date: "), qPrintable(description));

    QTemporaryDir dir;
    const QString file = dir.filePath("hold.pdf");
    QString error;
    h.controller->saveTo(fft::SaveFormat::image, file, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QImage page = renderPage(file, dir.path());
    QVERIFY(!page.isNull());
    QVERIFY(countPixels(page, isGreen) > 900);
    const int magenta = countPixels(page, isMagenta);
    QVERIFY2(mode == 0 ? magenta == 0 : magenta > 500, qPrintable(QString::number(magenta)));
}

// The scope's numbers are the block last drawn, every frame the capture
// hands over and nothing of the view's buffer beyond, each sample exactly
// as the view was handed it, the ones that are not finite as empty cells,
// never "inf" or "nan"; a block handed over but not drawn yet is not in them.
void tst_export::scopeCsvHoldsTheBlock()
{
    ShownWindow shown;
    Harness &h = shown.h;
    h.ui.tabV->setCurrentIndex(1);
    std::vector<float> block(oscopeView::blockCapacity);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = float(0.7 * std::sin(0.0123 * double(i)) + 1e-7 * double(i));
    constexpr float infinity = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float special[] = {infinity, -infinity, nan, -nan, std::numeric_limits<float>::denorm_min(),
                             -0.0f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::min()};
    std::copy(std::begin(special), std::end(special), block.begin());
    h.ui.oScopeView->pplot(block.data(), 200, 2, 1);
    h.ui.oScopeView->repaint();
    const std::vector<float> waiting(oscopeView::blockCapacity, 0.25f);
    h.ui.oScopeView->pplot(waiting.data(), 200, 2, 1);

    h.controller->copy();
    const QByteArray csv = clipboardData("text/csv");
    // Every line as the C library's "%.9g" writes its numbers; a value that
    // is not finite leaves its cell empty.
    const QList<QByteArray> lines = csv.split('\n');
    constexpr int frames = int(fft::scopeFrames);
    QCOMPARE(lines.size(), 1 + frames + 1);
    QCOMPARE(lines.first(), QByteArray("time_s,first_channel,last_channel\r"));
    const auto field = [](double v) { return std::isfinite(v) ? cLibraryText("%.9g", v) : QString(); };
    for (int frame = 0; frame < frames; ++frame) {
        const QString expected = field(frame / 44100.0) + "," + field(block[2 * frame]) + "," +
                                 field(block[2 * frame + 1]) + "\r";
        if (QString::fromLatin1(lines[frame + 1]) != expected)
            QFAIL(qPrintable(QString("frame %1: %2, expected %3").arg(frame).arg(lines[frame + 1], expected)));
    }
    QCOMPARE(lines.value(1), QByteArray("0,,\r"));
    QVERIFY(lines.value(2).endsWith(",,\r"));
    QVERIFY(!csv.contains("inf") && !csv.contains("nan"));

    const CsvTable table = readCsv(csv);
    QVERIFY2(table.error.isEmpty(), qPrintable(table.error));
    QCOMPARE(table.header, QStringList({"time_s", "first_channel", "last_channel"}));
    QCOMPARE(int(table.rows.size()), frames);
    const auto same = [](double read, float handed) {
        return std::isfinite(handed) ? float(read) == handed : std::isnan(read);
    };
    for (int frame = 0; frame < int(table.rows.size()); ++frame) {
        const std::vector<double> &row = table.rows[frame];
        if (std::fabs(row[0] - frame / 44100.0) > 1e-8 * frame / 44100.0 || !same(row[1], block[2 * frame])
            || !same(row[2], block[2 * frame + 1]))
            QFAIL(qPrintable(QString("frame %1: %2, %3, %4; handed %5, %6").arg(frame).arg(row[0]).arg(row[1])
                                 .arg(row[2]).arg(double(block[2 * frame])).arg(double(block[2 * frame + 1]))));
    }
}

void tst_export::csvKeepsPointsInACommaLocale_data()
{
    tabRows();
}

// A user whose locale writes a decimal comma still gets points: a comma
// inside a number would split it into two fields.
void tst_export::csvKeepsPointsInACommaLocale()
{
    QFETCH(bool, scope);
    ShownDisplay display;
    if (scope)
        display.showScope();
    const DecimalCommaLocale german;
    if (german.missing())
        QSKIP(DecimalCommaLocale::unavailable);
    const QByteArray csv = display.h.controller->captureCsv();
    QVERIFY(csv.contains('.'));
    const CsvTable table = readCsv(csv);
    QVERIFY2(table.error.isEmpty(), qPrintable(table.error));
    QCOMPARE(int(table.rows.size()), scope ? int(fft::scopeFrames) : 4410 / 2);
    QCOMPARE(table.rows[1][scope ? 1 : 0], scope ? 0.5 : 10.0);
}

void tst_export::saveWritesFile_data()
{
    QTest::addColumn<fft::SaveFormat>("format");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("written");
    const auto row = [](fft::SaveFormat format, const char *what) -> QTestData & {
        return QTest::addRow("%s: %s", format == fft::SaveFormat::image ? "image" : "csv", what) << format;
    };
    const fft::SaveFormat image = fft::SaveFormat::image;
    row(image, "no extension: PDF") << "untitled" << "untitled.pdf";
    row(image, "PDF") << "plot.pdf" << "plot.pdf";
    row(image, "upper-case PDF") << "plot.PDF" << "plot.PDF";
    row(image, "PNG") << "plot.png" << "plot.png";
    row(image, "upper-case PNG") << "plot.PNG" << "plot.PNG";
    row(image, "SVG") << "plot.svg" << "plot.svg";
    row(image, "the data's extension") << "plot.csv" << "plot.csv.pdf";
    row(image, "another extension") << "plot.txt" << "plot.txt.pdf";
    row(image, "blanks and accents") << "spectre à 1 kHz" << "spectre à 1 kHz.pdf";
    const fft::SaveFormat csv = fft::SaveFormat::csv;
    row(csv, "no extension") << "untitled" << "untitled.csv";
    row(csv, "its extension") << "plot.csv" << "plot.csv";
    row(csv, "upper-case extension") << "plot.CSV" << "plot.CSV";
    row(csv, "an image's extension") << "plot.png" << "plot.png.csv";
    row(csv, "the PDF's extension") << "plot.pdf" << "plot.pdf.csv";
    row(csv, "blanks and accents") << "spectre à 1 kHz" << "spectre à 1 kHz.csv";
}

// The name decides what is written: each file is whole in its format, the
// picture of the display area or its numbers.
void tst_export::saveWritesFile()
{
    QFETCH(fft::SaveFormat, format);
    QFETCH(QString, name);
    QFETCH(QString, written);
    ShownDisplay display;
    QTemporaryDir dir;
    QString error;
    const QString path = display.h.controller->saveTo(format, dir.path() + "/" + name, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(path, dir.path() + "/" + written);
    const QByteArray bytes = fileBytes(path);
    QVERIFY(bytes.startsWith(fileStart(written)));
    const QSize area = display.h.controller->captureRect().size();
    const QString suffix = QFileInfo(written).suffix().toLower();
    if (suffix == "pdf") {
        QCOMPARE(pdfInfo(path, "Pages"), QString("1"));
    } else if (suffix == "png") {
        const QImage picture = QImage::fromData(bytes, "PNG");
        QCOMPARE(picture.size(), area);
    } else if (suffix == "svg") {
        QXmlStreamReader xml(bytes);
        QStringList elements;
        while (!xml.atEnd())
            if (xml.readNext() == QXmlStreamReader::StartElement)
                elements << xml.name().toString();
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QVERIFY(elements.contains("title"));
        QVERIFY(elements.contains("text"));
    } else {
        QCOMPARE(bytes, display.h.controller->captureCsv());
    }
}

void tst_export::saveReplacesAtomically_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"plot.pdf", "plot.png", "plot.svg", "plot.csv"})
        QTest::newRow(name) << QString(name);
}

void tst_export::saveReplacesAtomically()
{
    QFETCH(QString, name);
    ShownDisplay display;
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    QVERIFY(writeBytes(path, "an older file"));
    QString error;
    display.h.controller->saveTo(formatOf(name), path, &error);
    QVERIFY(error.isEmpty());
    QVERIFY(fileBytes(path).startsWith(fileStart(name)));
    // Nothing of the temporary file is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{name});
}

void tst_export::saveDialogOffersEachType_data()
{
    QTest::addColumn<int>("filterRow");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("written");
    QTest::newRow("PDF, no extension") << 0 << "plot" << "plot.pdf";
    QTest::newRow("PNG, no extension") << 1 << "plot" << "plot.png";
    QTest::newRow("SVG, no extension") << 2 << "plot" << "plot.svg";
    // The name typed decides over the type in the list.
    QTest::newRow("PNG, a PDF's name") << 1 << "plot.pdf" << "plot.pdf";
    QTest::newRow("PDF, an SVG's name") << 0 << "plot.svg" << "plot.svg";
}

// The dialog lists PDF, PNG and SVG; a name typed without an extension gets
// the one of the type chosen.
void tst_export::saveDialogOffersEachType()
{
    QFETCH(int, filterRow);
    QFETCH(QString, typed);
    QFETCH(QString, written);
    ShownDisplay display;
    QTemporaryDir dir;
    QStringList filters;
    QTimer look;
    look.setInterval(10);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (auto *files = qobject_cast<QFileDialog *>(QApplication::activeModalWidget()); files && filters.isEmpty())
            filters = files->nameFilters();
    });
    look.start();
    const QStringList questions =
        saveThroughDialog(*display.h.controller, fft::SaveFormat::image, dir.filePath(typed), QMessageBox::No,
                          filterRow);
    QCOMPARE(questions, QStringList());
    QCOMPARE(filters, QStringList({"PDF documents (*.pdf)", "PNG images (*.png)", "SVG drawings (*.svg)"}));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{written});
    QVERIFY(fileBytes(dir.filePath(written)).startsWith(fileStart(written)));
}

void tst_export::saveAsksBeforeReplacing_data()
{
    QTest::addColumn<fft::SaveFormat>("format");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<bool>("replace"); // the answer to a question
    QTest::addColumn<QString>("written");
    QTest::addColumn<QStringList>("askedAbout");

    const QStringList none;
    for (const fft::SaveFormat format : {fft::SaveFormat::image, fft::SaveFormat::csv}) {
        const QString e = extensionOf(format);
        const QString other =
            extensionOf(format == fft::SaveFormat::image ? fft::SaveFormat::csv : fft::SaveFormat::image);
        const auto row = [&](const char *what) -> QTestData & {
            return QTest::addRow("%s: %s", qPrintable(e), what) << format;
        };
        row("no extension over its file, Yes") << "plot" << QStringList{"plot" + e} << true << "plot" + e
                                               << QStringList{"plot" + e};
        row("no extension over its file, No") << "plot" << QStringList{"plot" + e} << false << ""
                                              << QStringList{"plot" + e};
        row("foo.txt over foo.txt with the extension, Yes")
            << "foo.txt" << QStringList{"foo.txt" + e} << true << "foo.txt" + e << QStringList{"foo.txt" + e};
        row("foo.txt over foo.txt with the extension, No")
            << "foo.txt" << QStringList{"foo.txt" + e} << false << "" << QStringList{"foo.txt" + e};
        // foo.txt is not what the save writes: nothing to ask about.
        row("foo.txt beside an existing foo.txt") << "foo.txt" << QStringList{"foo.txt"} << false << "foo.txt" + e
                                                  << none;
        row("beside the other format's file") << "plot" << QStringList{"plot" + other} << false << "plot" + e << none;
        row("fresh name") << "fresh" << none << false << "fresh" + e << none;
        row("existing name with the extension: one question")
            << "plot" + e << QStringList{"plot" + e} << true << "plot" + e << QStringList{"plot" + e};
    }
}

// An existing file is replaced only after a question that names it; No
// leaves every file as it was.
void tst_export::saveAsksBeforeReplacing()
{
    QFETCH(fft::SaveFormat, format);
    QFETCH(QString, typed);
    QFETCH(QStringList, existing);
    QFETCH(bool, replace);
    QFETCH(QString, written);
    QFETCH(QStringList, askedAbout);
    ShownDisplay display;
    QTemporaryDir dir;
    const QByteArray older = "an older file";
    for (const QString &name : existing)
        QVERIFY(writeBytes(dir.filePath(name), older));

    const QStringList questions = saveThroughDialog(*display.h.controller, format, dir.filePath(typed),
                                                    replace ? QMessageBox::Yes : QMessageBox::No);
    QCOMPARE(questions.size(), askedAbout.size());
    for (qsizetype i = 0; i < questions.size(); ++i)
        QVERIFY2(questions[i].contains(askedAbout[i]), qPrintable(questions[i]));

    QStringList expectedFiles = existing;
    if (!written.isEmpty() && !expectedFiles.contains(written))
        expectedFiles << written;
    expectedFiles.sort();
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files, QDir::Name), expectedFiles);
    for (const QString &name : existing)
        if (name != written)
            QCOMPARE(fileBytes(dir.filePath(name)), older);
    if (!written.isEmpty())
        QVERIFY(fileBytes(dir.filePath(written)).startsWith(fileStart(written)));
}

void tst_export::saveFailureIsReported_data()
{
    QTest::addColumn<fft::SaveFormat>("format");
    QTest::addColumn<QString>("what");
    QTest::newRow("pdf") << fft::SaveFormat::image << "image";
    QTest::newRow("csv") << fft::SaveFormat::csv << "data";
}

// A write that fails leaves no file, and the alert names the file and the
// reason.
void tst_export::saveFailureIsReported()
{
    QFETCH(fft::SaveFormat, format);
    QFETCH(QString, what);
    ShownDisplay display;
    QTemporaryDir dir;
    // A folder that does not exist fails to open even for root, for whom a
    // read-only folder is no obstacle.
    QString error;
    const QString path = display.h.controller->saveTo(format, dir.path() + "/missing/plot", &error);
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFile::exists(path));

    // Nor can a file replace a folder of its name: the write fails at the
    // end, when the finished file would take the folder's place. (Typed
    // without an extension, the name would lead the dialog into the folder.)
    const QString folder = dir.filePath("plot.txt" + extensionOf(format));
    QVERIFY(QDir().mkdir(folder));
    QString reason;
    QCOMPARE(display.h.controller->saveTo(format, folder, &reason), folder);
    QVERIFY(!reason.isEmpty());
    QVERIFY(QFileInfo(folder).isDir());
    const QStringList alerts =
        saveThroughDialog(*display.h.controller, format, dir.filePath("plot.txt"), QMessageBox::Yes);
    QCOMPARE(alerts.size(), 2); // the question whether to replace it, then the failure
    QCOMPARE(alerts.last(), QString("The %1 could not be saved as “%2”: %3.").arg(what, folder, reason));
}

void tst_export::fullDiskKeepsTheFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("left"); // bytes free
    for (const char *name : {"plot.pdf", "plot.png", "plot.svg", "plot.csv"}) {
        QTest::addRow("%s, full", name) << QString(name) << qint64(0);
        QTest::addRow("%s, one page free", name) << QString(name) << qint64(4096);
    }
}

// A save that the disk has no room for keeps the file it would replace and
// says why; nothing of it is left beside the file.
void tst_export::fullDiskKeepsTheFile()
{
    QFETCH(QString, name);
    QFETCH(qint64, left);
    SmallDisk disk;
    if (!disk.error.isEmpty())
        QSKIP(qPrintable(disk.error));
    ShownDisplay display;
    // Rows of noise, which no PNG packs into a page.
    std::uint32_t state = 1;
    std::vector<float> noise(fft::capacity);
    for (int row = 0; row < 100; ++row) {
        for (float &level : noise)
            level = float((state = state * 1664525u + 1013904223u) >> 25);
        display.h.ui.waterFall->wF(noise.data(), 0, 0);
        display.h.ui.waterFall->repaint();
    }
    const QString path = QDir(disk.path()).filePath(name);
    const QByteArray older = "an older file";
    QVERIFY(writeBytes(path, older));
    QVERIFY(disk.fill(left));
    // Larger than what is left, whatever the format.
    QVERIFY(savedBytes(*display.h.controller, name).size() > left);

    QString error;
    QCOMPARE(display.h.controller->saveTo(formatOf(name), path, &error), path);
    QCOMPARE(error, QString("No space left on device"));
    QCOMPARE(fileBytes(path), older);
    QCOMPARE(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             QStringList({disk.fillerName(), name}));
}

namespace {

// The tab shown, printed on a landscape page into a PDF file, as Print to
// File does it.
struct PdfPrint {
    explicit PdfPrint(const fft &controller)
    {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(file);
        printer.setPageOrientation(QPageLayout::Landscape);
        controller.printTabView(printer);
    }
    QTemporaryDir dir;
    const QString file = dir.path() + "/print.pdf";
    QPrinter printer{QPrinter::HighResolution};
};

} // namespace

void tst_export::printGivesOneLandscapePage()
{
    ShownDisplay display;
    const PdfPrint print(*display.h.controller);
    const QString &file = print.file;
    QVERIFY(QFile::exists(file));
    QCOMPARE(pdfInfo(file, "Pages"), QString("1"));
    const QStringList size = pdfInfo(file, "Page size").split(' ');
    QVERIFY(size.size() >= 3);
    QVERIFY(size[0].toDouble() > size[2].toDouble());
    // The display is scaled down onto the page: render it finer.
    const QImage page = renderPage(file, print.dir.path(), 200);
    QVERIFY(countPixels(page, isGreen) > 50);
    QVERIFY(countPixels(page, isMagenta) > 50);
}

namespace {

// The text of a PDF's pages, its lines joined and its runs of blanks made one.
QString pdfText(const QString &file)
{
    QProcess text;
    text.start("pdftotext", {file, "-"});
    if (!text.waitForFinished(20000))
        return {};
    return QString::fromUtf8(text.readAllStandardOutput()).simplified();
}

} // namespace

void tst_export::printedPageSaysWhatItShows_data()
{
    QTest::addColumn<bool>("scope");
    QTest::addColumn<int>("hold");
    QTest::newRow("WaterFall") << false << 0;
    QTest::newRow("WaterFall, hold on") << false << 1;
    QTest::newRow("Oscilloscope") << true << 0;
}

// Under the views, the page says what the PDF, PNG and SVG say of
// themselves: the title, the device, the settings and the date.
void tst_export::printedPageSaysWhatItShows()
{
    QFETCH(bool, scope);
    QFETCH(int, hold);
    ShownDisplay display;
    Harness &h = display.h;
    h.ui.bandWidth->setValue(4);
    h.ui.windowF->setCurrentIndex(3);
    h.ui.audioChannel->setCurrentIndex(2);
    h.ui.traceHold->setCurrentIndex(hold);
    emit h.ui.traceHold->activated(hold);
    if (scope)
        display.showScope();

    const PdfPrint print(*h.controller);
    const QString &file = print.file;
    QCOMPARE(pdfInfo(file, "Pages"), QString("1"));

    const QImage picture = h.controller->captureImage();
    const QString title = picture.text("Title");
    const QString described = picture.text("Description");
    QCOMPARE(title, QString(scope ? "Tonvista oscilloscope" : "Tonvista spectrum"));
    QVERIFY(described.contains(scope ? "Time base: " : "Window: Blackman-Harris 4"));
    QCOMPARE(described.contains("; Hold: "), hold > 0);
    // The date may have moved on by a second between the two.
    const QString settings = described.section("; Date: ", 0, 0);
    const QString text = pdfText(file);
    const QRegularExpression line(QRegularExpression::escape(title + " — " + settings)
                                  + R"(; Date: (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)))");
    const QRegularExpressionMatch found = line.match(text);
    QVERIFY2(found.hasMatch(), qPrintable("the page says: " + text + "\nexpected: " + line.pattern()));
    QVERIFY2(std::abs(QDateTime::fromString(found.captured(1), Qt::ISODate).secsTo(QDateTime::currentDateTime())) < 600,
             qPrintable(found.captured(1)));
    // The job is named as the picture: a printer's queue and a PDF's title
    // say what it is.
    QCOMPARE(print.printer.docName(), title);
    QCOMPARE(pdfInfo(file, "Title"), title);
    // Still the views, scaled onto the page as before.
    const QImage page = renderPage(file, print.dir.path(), 200);
    QVERIFY(countPixels(page, isGreen) > 50);
}

void tst_export::printToFileProposesADatedName_data()
{
    QTest::addColumn<bool>("scope");
    QTest::addColumn<bool>("documents"); // whether the home folder holds Documents
    QTest::newRow("WaterFall, Documents") << false << true;
    QTest::newRow("Oscilloscope, Documents") << true << true;
    QTest::newRow("WaterFall, no Documents") << false << false;
}

// The print dialog, accepted as it opens, prints to a file of the tab and
// the time in the documents folder (the home folder without one), on any
// platform: Qt proposes a name of its own only on X11, and elsewhere the
// home folder itself, which cannot be printed to.
void tst_export::printToFileProposesADatedName()
{
    QFETCH(bool, scope);
    QFETCH(bool, documents);
    ShownDisplay display;
    if (scope)
        display.showScope();
    QTemporaryDir home;
    QTemporaryDir elsewhere;
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    const auto restoreHome = qScopeGuard([&] { qputenv("HOME", savedHome); });
    QDir::setCurrent(elsewhere.path());
    const QString folder = documents ? home.path() + "/Documents" : home.path();
    QVERIFY(QDir().mkpath(folder));

    QString proposed;
    QString warning;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            warning = box->text();
            box->close();
        } else if (auto *print = qobject_cast<QPrintDialog *>(modal)) {
            if (!warning.isEmpty()) {
                print->reject();
            } else if (proposed.isEmpty()) {
                proposed = display.h.controller->printer->outputFileName();
                print->accept();
            }
        }
    });
    const QDateTime before = QDateTime::currentDateTime();
    poll.start();
    display.h.controller->print(nullptr);
    poll.stop();
    const QDateTime after = QDateTime::currentDateTime();

    QVERIFY2(warning.isEmpty(), qPrintable(warning));
    QCOMPARE(display.h.controller->printer->outputFileName(), proposed);
    const QRegularExpressionMatch name =
        QRegularExpression(QString(R"(^%1/Tonvista %2 (\d{4}-\d\d-\d\d \d\d-\d\d)\.pdf$)")
                               .arg(QRegularExpression::escape(folder), scope ? "oscilloscope" : "spectrum"))
            .match(proposed);
    QVERIFY2(name.hasMatch(), qPrintable(proposed));
    const QDateTime when = QDateTime::fromString(name.captured(1), "yyyy-MM-dd HH-mm");
    QVERIFY2(when.isValid() && when >= before.addSecs(-60) && when <= after, qPrintable(name.captured(1)));
    QCOMPARE(pdfInfo(proposed, "Pages"), QString("1"));
    QVERIFY(pdfText(proposed).contains(scope ? "Tonvista oscilloscope — Device: " : "Tonvista spectrum — Device: "));
}

// The same prints on Wayland, where the fault was seen: a private headless
// weston, and this program again on Qt's Wayland platform for the test
// above.
void tst_export::printToFileOnWayland()
{
    QVERIFY2(!QStandardPaths::findExecutable("weston").isEmpty(),
             "weston is not installed (scripts/install-deps.sh installs it)");
    QTemporaryDir runtime;
    QVERIFY(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ChildProcess weston;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    weston.process.setProcessEnvironment(environment);
    weston.process.start("weston", {"--backend=headless-backend.so", "--socket=wayland-print", "--idle-time=0"});
    const QString socket = runtime.path() + "/wayland-print";
    QVERIFY2(waitUntil([&] { return QFileInfo::exists(socket) || !weston.running(); }) && weston.running(),
             qPrintable("weston did not start:\n" + weston.output()));

    QProcessEnvironment onWayland = QProcessEnvironment::systemEnvironment();
    onWayland.insert("QT_QPA_PLATFORM", "wayland");
    onWayland.insert("WAYLAND_DISPLAY", socket);
    // Under AddressSanitizer: Qt's Wayland plugin leaves libwayland-client's
    // allocations behind at exit, from a library unloaded before the leak
    // check, so no suppression can name them. Nothing of ours runs only on
    // Wayland; the leak check stays on for every other run.
    if (onWayland.contains("ASAN_OPTIONS"))
        onWayland.insert("ASAN_OPTIONS", onWayland.value("ASAN_OPTIONS") + ":detect_leaks=0");
    const ToolResult child =
        runTool(QCoreApplication::applicationFilePath(), {"printToFileProposesADatedName"}, onWayland, 120000);
    // Its failures, without the log lines around them.
    QStringList failures;
    for (const QString &line : QString::fromUtf8(child.out + child.err).split('\n'))
        if (line.startsWith("FAIL!") || line.startsWith("   "))
            failures << line;
    QVERIFY2(child.exitCode == 0, qPrintable(failures.join('\n')));
    QVERIFY2(QRegularExpression(R"(Totals: [1-9]\d* passed, 0 failed, 0 skipped)").match(child.out).hasMatch(),
             child.out.constData());
}

void tst_export::shortcutsOpenTheDialogs_data()
{
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("proposed"); // the name a file dialog proposes
    QTest::newRow("Ctrl+S: save") << QKeySequence(QKeySequence::Save) << "QFileDialog" << "untitled.pdf";
    QTest::newRow("Ctrl+E: export data") << QKeySequence(Qt::CTRL | Qt::Key_E) << "QFileDialog" << "untitled.csv";
    QTest::newRow("Ctrl+P: print") << QKeySequence(QKeySequence::Print) << "QPrintDialog" << "";
}

// The commands work from the keyboard; cancelling a dialog does nothing, and
// the print settings turned landscape the first time stay so.
void tst_export::shortcutsOpenTheDialogs()
{
    QFETCH(QKeySequence, keys);
    QFETCH(QString, dialog);
    QFETCH(QString, proposed);
    ShownDisplay display;
    display.h.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&display.h.window, 30000));
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());

    QString seen;
    QString proposedName;
    // Polled until the dialog is up, however long it takes to come.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !seen.isEmpty())
            return;
        seen = modal->metaObject()->className();
        if (auto *files = qobject_cast<QFileDialog *>(modal)) {
            proposedName = files->selectedFiles().value(0).section('/', -1);
            files->reject();
        } else {
            modal->close();
        }
    });
    poll.start();
    QTest::keySequence(&display.h.window, keys);
    QTRY_COMPARE_WITH_TIMEOUT(seen, dialog, 30000);
    if (dialog == "QFileDialog")
        QCOMPARE(proposedName, proposed);
    else
        QCOMPARE(display.h.controller->printer->pageLayout().orientation(), QPageLayout::Landscape);
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

QTEST_MAIN(tst_export)
#include "tst_export.moc"
