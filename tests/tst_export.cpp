#include "FileDialog.h"
#include "Harness.h"
#include "Processes.h"

#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QPrinter>
#include <QProcess>
#include <QWindow>
#include <QtTest>

#include <cmath>

// Print, copy and save: the capture rectangle, the one-page PDF and what it
// shows, the file written, and the printed page.
class tst_export : public QObject {
    Q_OBJECT
private slots:
    void init();
    void captureCoversTheViews_data();
    void captureCoversTheViews();
    void copiedPdfShowsTheDisplay_data();
    void copiedPdfShowsTheDisplay();
    void copyFromTheKeyboard();
    void saveWritesPdf_data();
    void saveWritesPdf();
    void saveReplacesAtomically();
    void saveAsksBeforeReplacing_data();
    void saveAsksBeforeReplacing();
    void saveFailureIsReported();
    void printGivesOneLandscapePage();
    void shortcutsOpenTheDialogs_data();
    void shortcutsOpenTheDialogs();

private:
    TemporarySettings settings;
};

namespace {

// A window on screen whose spectrum view, waterfall and scope have each
// drawn something distinctive.
struct ShownDisplay {
    Harness h;

    ShownDisplay()
    {
        h.start();
        h.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&h.window));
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

// Runs File ▸ Save Image, typing `path` into the dialog and giving every
// question that follows the answer given (a file dialog still open after
// that is cancelled); returns the questions' texts.
QStringList saveThroughDialog(fft &controller, const QString &path, QMessageBox::StandardButton answer)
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
            QMetaObject::invokeMethod(files, [files, &path] { chooseFile(files, path); }, Qt::QueuedConnection);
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
    controller.saveImage();
    return questions;
}

QByteArray clipboardPdf()
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    return data && data->hasFormat("application/pdf") ? data->data("application/pdf") : QByteArray();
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

// The rectangle starts at the bottom of the spectrum view (or the scope) and
// reaches up over the views it names, 10 pixels short of their top.
void tst_export::captureCoversTheViews()
{
    QFETCH(QString, label);
    QFETCH(bool, scope);
    QFETCH(bool, larger);
    Harness h;
    h.start();
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window));
    if (larger) {
        const QSize size = h.window.size() + QSize(600, 400);
        h.window.windowHandle()->resize(size);
        QTRY_COMPARE(h.window.size(), size);
    }
    h.ui.tabV->setCurrentIndex(1);
    h.ui.tabV->setTabText(1, label);
    if (!scope)
        h.ui.tabV->setCurrentIndex(label == "WaterFall" ? 0 : 1);

    const auto inWindow = [&](const QWidget *w) { return QRect(w->mapTo(&h.window, QPoint(0, 0)), w->size()); };
    const QRect rect = h.controller->captureRect();
    if (scope) {
        const QRect view = inWindow(h.ui.oScopeView);
        QCOMPARE(rect, view.adjusted(0, 10, 0, 0));
    } else {
        const QRect plot = inWindow(h.ui.sView);
        const QRect fall = inWindow(h.ui.waterFall);
        QCOMPARE(rect.left(), plot.left());
        QCOMPARE(rect.width(), plot.width());
        QCOMPARE(rect.bottom(), plot.bottom());
        QCOMPARE(rect.top(), fall.top() + 10);
        QCOMPARE(rect.height(), plot.height() + fall.height() - 10);
    }
}

void tst_export::copiedPdfShowsTheDisplay_data()
{
    QTest::addColumn<bool>("scope");
    QTest::newRow("WaterFall") << false;
    QTest::newRow("Oscilloscope") << true;
}

void tst_export::copiedPdfShowsTheDisplay()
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

void tst_export::copyFromTheKeyboard()
{
    ShownDisplay display;
    display.h.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&display.h.window));
    QTest::keySequence(&display.h.window, QKeySequence::Copy);
    QTRY_VERIFY(clipboardPdf().startsWith("%PDF"));
}

void tst_export::saveWritesPdf_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("written");
    QTest::newRow("no extension") << "untitled" << "untitled.pdf";
    QTest::newRow("pdf extension") << "plot.pdf" << "plot.pdf";
    QTest::newRow("upper-case extension") << "plot.PDF" << "plot.PDF";
    QTest::newRow("another extension") << "plot.png" << "plot.png.pdf";
    QTest::newRow("blanks and accents") << "spectre à 1 kHz" << "spectre à 1 kHz.pdf";
}

void tst_export::saveWritesPdf()
{
    QFETCH(QString, name);
    QFETCH(QString, written);
    ShownDisplay display;
    QTemporaryDir dir;
    QString error;
    const QString path = display.h.controller->saveImageTo(dir.path() + "/" + name, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(path, dir.path() + "/" + written);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().startsWith("%PDF"));
    QCOMPARE(pdfInfo(path, "Pages"), QString("1"));
}

void tst_export::saveReplacesAtomically()
{
    ShownDisplay display;
    QTemporaryDir dir;
    const QString path = dir.path() + "/plot.pdf";
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an older file");
    old.close();
    QString error;
    display.h.controller->saveImageTo(path, &error);
    QVERIFY(error.isEmpty());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().startsWith("%PDF"));
    // Nothing of the temporary file is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"plot.pdf"});
}

void tst_export::saveAsksBeforeReplacing_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<bool>("replace"); // the answer to a question
    QTest::addColumn<QString>("written");
    QTest::addColumn<QStringList>("askedAbout");

    const QStringList none;
    QTest::newRow("no extension over its .pdf, Yes")
        << "plot" << QStringList{"plot.pdf"} << true << "plot.pdf" << QStringList{"plot.pdf"};
    QTest::newRow("no extension over its .pdf, No")
        << "plot" << QStringList{"plot.pdf"} << false << "" << QStringList{"plot.pdf"};
    QTest::newRow("foo.txt over foo.txt.pdf, Yes")
        << "foo.txt" << QStringList{"foo.txt.pdf"} << true << "foo.txt.pdf" << QStringList{"foo.txt.pdf"};
    QTest::newRow("foo.txt over foo.txt.pdf, No")
        << "foo.txt" << QStringList{"foo.txt.pdf"} << false << "" << QStringList{"foo.txt.pdf"};
    // foo.txt is not what the save writes: nothing to ask about.
    QTest::newRow("foo.txt beside an existing foo.txt")
        << "foo.txt" << QStringList{"foo.txt"} << false << "foo.txt.pdf" << none;
    QTest::newRow("fresh name") << "fresh" << none << false << "fresh.pdf" << none;
    QTest::newRow("existing name ending in .pdf: one question")
        << "plot.pdf" << QStringList{"plot.pdf"} << true << "plot.pdf" << QStringList{"plot.pdf"};
}

// An existing file is replaced only after a question that names it; No
// leaves every file as it was.
void tst_export::saveAsksBeforeReplacing()
{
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

    const QStringList questions = saveThroughDialog(*display.h.controller, dir.filePath(typed),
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
        QVERIFY(fileBytes(dir.filePath(written)).startsWith("%PDF"));
}

void tst_export::saveFailureIsReported()
{
    ShownDisplay display;
    QTemporaryDir dir;
    // A folder that does not exist fails to open even for root, for whom a
    // read-only folder is no obstacle.
    QString error;
    const QString path = display.h.controller->saveImageTo(dir.path() + "/missing/plot", &error);
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFile::exists(path));
}

void tst_export::printGivesOneLandscapePage()
{
    ShownDisplay display;
    QTemporaryDir dir;
    const QString file = dir.path() + "/print.pdf";
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(file);
    printer.setPageOrientation(QPageLayout::Landscape);
    display.h.controller->printTabView(printer);
    QVERIFY(QFile::exists(file));
    QCOMPARE(pdfInfo(file, "Pages"), QString("1"));
    const QStringList size = pdfInfo(file, "Page size").split(' ');
    QVERIFY(size.size() >= 3);
    QVERIFY(size[0].toDouble() > size[2].toDouble());
    // The display is scaled down onto the page: render it finer.
    const QImage page = renderPage(file, dir.path(), 200);
    QVERIFY(countPixels(page, isGreen) > 50);
    QVERIFY(countPixels(page, isMagenta) > 50);
}

void tst_export::shortcutsOpenTheDialogs_data()
{
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<QString>("dialog");
    QTest::newRow("Ctrl+S: save") << QKeySequence(QKeySequence::Save) << "QFileDialog";
    QTest::newRow("Ctrl+P: print") << QKeySequence(QKeySequence::Print) << "QPrintDialog";
}

// The commands work from the keyboard; cancelling a dialog does nothing, and
// the print settings turned landscape the first time stay so.
void tst_export::shortcutsOpenTheDialogs()
{
    QFETCH(QKeySequence, keys);
    QFETCH(QString, dialog);
    ShownDisplay display;
    display.h.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&display.h.window));
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());

    QString seen;
    QString proposedName;
    QTimer::singleShot(200, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        seen = modal->metaObject()->className();
        if (auto *files = qobject_cast<QFileDialog *>(modal)) {
            proposedName = files->selectedFiles().value(0).section('/', -1);
            files->reject();
        } else {
            modal->close();
        }
    });
    QTest::keySequence(&display.h.window, keys);
    QTRY_COMPARE(seen, dialog);
    if (dialog == "QFileDialog")
        QCOMPARE(proposedName, QString("untitled.pdf"));
    else
        QCOMPARE(display.h.controller->printer->pageLayout().orientation(), QPageLayout::Landscape);
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

QTEST_MAIN(tst_export)
#include "tst_export.moc"
