#include "fft.h"

#include "ui_tonvista.h"

#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSvgGenerator>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

// While alive, the views repaint what they show instead of taking new data:
// an export shows the screen, not a blank plot between two lines.
class ExportPaint {
public:
    explicit ExportPaint(Ui::mainWindow *ui) : ui(ui) { set(true); }
    ~ExportPaint() { set(false); }
    ExportPaint(const ExportPaint &) = delete;
    ExportPaint &operator=(const ExportPaint &) = delete;

private:
    void set(bool on)
    {
        ui->sView->setExporting(on);
        ui->waterFall->setExporting(on);
        ui->oScopeView->setExporting(on);
    }
    Ui::mainWindow *ui;
};

// One file type a save offers: its filter in the dialog and its suffix.
struct SaveType {
    const char *filter;
    const char *suffix;
};

// What each format's save is called and writes.
struct SaveKind {
    const char *title; // of the dialog and its questions
    std::vector<SaveType> types; // the first is written when the name has none of their suffixes
    const char *what; // what could not be saved
};

const SaveKind &saveKind(fft::SaveFormat format)
{
    static const SaveKind image{"Save Image",
                                {{"PDF documents (*.pdf)", "pdf"}, {"PNG images (*.png)", "png"},
                                 {"SVG drawings (*.svg)", "svg"}},
                                "image"};
    static const SaveKind csv{"Export Data", {{"CSV files (*.csv)", "csv"}}, "data"};
    return format == fft::SaveFormat::image ? image : csv;
}

// The file a save under that name writes.
QString savedPath(const QString &name, const SaveKind &kind)
{
    for (const SaveType &type : kind.types)
        if (name.endsWith(QString(".") + type.suffix, Qt::CaseInsensitive))
            return name;
    return name + "." + kind.types.front().suffix;
}

// One field as "%.9g" writes it in the C locale, whatever the user's, with
// enough digits for a float to read back the same: to_chars's general format
// is printf's, at a quarter of the cost. A value that is not a finite number
// (the log of a bin of exact zeros, a broken sample) has none to give: an
// empty cell says so, where "inf" or "nan" would stop a spreadsheet's sums
// and a made-up floor would be a level nobody measured.
void appendNumber(QByteArray &csv, double value)
{
    if (!std::isfinite(value))
        return;
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9).ptr;
    csv.append(text, end - text);
}

// A header line and one line per row, row(i) giving its fields (an array or
// a tuple of them); every line ends in CR LF, as RFC 4180 has it.
template <std::size_t columns, typename Row>
QByteArray csvTable(const char *header, int rows, Row row)
{
    QByteArray csv;
    csv.reserve(qsizetype(rows + 1) * qsizetype(columns) * 16);
    csv += header;
    csv += "\r\n";
    for (int i = 0; i < rows; ++i) {
        std::apply(
            [&csv](const auto &first, const auto &...rest) {
                appendNumber(csv, first);
                ((csv += ',', appendNumber(csv, rest)), ...);
            },
            row(i));
        csv += "\r\n";
    }
    return csv;
}

// The whole of `data` written to `fd` and synced to disk: 0, or the error.
int writeAndSync(int fd, const QByteArray &data)
{
    for (qsizetype done = 0; done < data.size();) {
        const ssize_t written = ::write(fd, data.constData() + done, std::size_t(data.size() - done));
        if (written < 0 && errno != EINTR)
            return errno;
        done += std::max<ssize_t>(written, 0);
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

bool oscilloscopeSelected(const QTabWidget *tabs)
{
    return tabs->tabText(tabs->currentIndex()) == "Oscilloscope";
}

// What an exported picture is called and says of itself: what it shows,
// from which device, with which settings, and when.
struct PictureInfo {
    QString title;
    QString description;
    QString date; // ISO 8601, with the offset of the local time zone
    QString software;
};

QString filterText(const Ui::mainWindow *ui)
{
    if (!ui->filters->isChecked())
        return "off";
    const QString type = ui->filterType->currentText();
    const QString fc = QString("%1, Fc %2 Hz").arg(type).arg(ui->filterFc->value());
    // Only the band-pass (item 2) has a width.
    return ui->filterType->currentIndex() == 2 ? fc + QString(", width %1 Hz").arg(ui->filterBp->value()) : fc;
}

QString pictureTitle(const Ui::mainWindow *ui)
{
    return oscilloscopeSelected(ui->tabV) ? "Tonvista oscilloscope" : "Tonvista spectrum";
}

// The controls' texts as they are now: GUI thread.
PictureInfo pictureInfo(const fft &controller)
{
    const Ui::mainWindow *ui = controller.ui;
    const QDateTime now = QDateTime::currentDateTime();
    PictureInfo info;
    info.title = pictureTitle(ui);
    info.date = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate);
    info.software = QString("Tonvista ") + TONVISTA_VERSION;
    const QString device = ui->audioDevicePopUp->currentText().isEmpty() ? QString("none")
                                                                         : ui->audioDevicePopUp->currentText();
    QStringList parts;
    if (oscilloscopeSelected(ui->tabV)) {
        parts << "Device: " + device << "Scope shows: " + ui->audioChannel->currentText()
              << "Time base: " + ui->msDiv->currentText();
    } else {
        const int hzPerColumn = controller.realRate;
        const int first = controller.spectrumOffSet;
        parts << "Device: " + device + ", " + ui->fftChann->currentText()
              << QString("Span: %1 to %2 Hz, %3 Hz a column")
                     .arg(first * hzPerColumn)
                     .arg((first + ui->sView->width()) * hzPerColumn)
                     .arg(hzPerColumn)
              << "Window: " + ui->windowF->currentText() << "Level: " + ui->plotType->currentText()
              << "Average: " + ui->averageSamples->currentText() << "Filter: " + filterText(ui);
        // Only while on: with it off the description is as it always was.
        if (ui->traceHold->currentIndex() > 0)
            parts << "Hold: " + ui->traceHold->currentText();
    }
    parts << "Date: " + info.date;
    info.description = parts.join("; ");
    return info;
}

// The PDF's own metadata stream: its information dictionary, as QPdfWriter
// writes it, holds a title and a creator but no description.
QByteArray xmpMetadata(const PictureInfo &info)
{
    const auto text = [](const QString &value) { return value.toHtmlEscaped().toUtf8(); };
    const auto alternative = [](const QByteArray &value) {
        return "<rdf:Alt><rdf:li xml:lang=\"x-default\">" + value + "</rdf:li></rdf:Alt>";
    };
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
           "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
           " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n"
           "<dc:format>application/pdf</dc:format>\n"
           "<dc:title>" + alternative(text(info.title)) + "</dc:title>\n"
           "<dc:description>" + alternative(text(info.description)) + "</dc:description>\n"
           "<xmp:CreatorTool>" + text(info.software) + "</xmp:CreatorTool>\n"
           "<xmp:CreateDate>" + text(info.date) + "</xmp:CreateDate>\n"
           "<pdf:Producer>Qt " QT_VERSION_STR "</pdf:Producer>\n"
           "</rdf:Description>\n"
           "</rdf:RDF>\n"
           "</x:xmpmeta>\n"
           "<?xpacket end=\"w\"?>";
}

// Where Print to File writes unless the user picks another file: the
// documents folder (the home folder without one), under the tab's title and
// the time. Qt's print dialog proposes a name of its own on X11 only, and
// elsewhere the home folder itself, which cannot be written as a file.
QString printFileName(const QString &title)
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString folder = QFileInfo(documents).isDir() ? documents : QDir::homePath();
    return folder + "/" + title + QDateTime::currentDateTime().toString(" yyyy-MM-dd HH-mm") + ".pdf";
}

QByteArray pngOf(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

} // namespace

QRect fft::areaInWindow(const QWidget *view) const
{
    return QRect(view->mapTo(mainWindow, QPoint(0, 0)), view->size());
}

QRect fft::captureRect() const
{
    if (oscilloscopeSelected(ui->tabV))
        return areaInWindow(ui->oScopeView);
    return areaInWindow(ui->waterFall).united(areaInWindow(ui->sView));
}

void fft::paintCapture(QPainter &painter, const QRect &leftOut) const
{
    const QRect area = captureRect();
    const QRegion painted = QRegion(area).subtracted(leftOut);
    const ExportPaint exporting(ui);
    mainWindow->render(&painter, painted.boundingRect().topLeft() - area.topLeft(), painted);
}

QByteArray fft::capturePdf() const
{
    const QRect region = captureRect();
    const PictureInfo info = pictureInfo(*this);
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    {
        // One point per pixel: the page is the rectangle's size.
        QPdfWriter writer(&buffer);
        writer.setResolution(72);
        writer.setPageSize(QPageSize(QSizeF(region.size()), QPageSize::Point, QString(), QPageSize::ExactMatch));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        writer.setTitle(info.title);
        writer.setCreator(info.software);
        writer.setDocumentXmpMetadata(xmpMetadata(info));
        QPainter painter(&writer);
        paintCapture(painter);
    }
    return pdf;
}

QImage fft::captureImage() const
{
    const qreal ratio = mainWindow->devicePixelRatioF();
    QImage image(captureRect().size() * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    // The size the PDF prints at, in as many more pixels as the ratio gives.
    const int dotsPerMetre = qRound(ratio * 72 / 0.0254);
    image.setDotsPerMeterX(dotsPerMetre);
    image.setDotsPerMeterY(dotsPerMetre);
    {
        QPainter painter(&image);
        paintCapture(painter);
    }
    const PictureInfo info = pictureInfo(*this);
    image.setText("Title", info.title);
    image.setText("Description", info.description);
    image.setText("Creation Time", info.date);
    image.setText("Software", info.software);
    return image;
}

QByteArray fft::capturePng() const
{
    return pngOf(captureImage());
}

QByteArray fft::captureSvg() const
{
    const QRect region = captureRect();
    const PictureInfo info = pictureInfo(*this);
    QByteArray svg;
    QBuffer buffer(&svg);
    buffer.open(QIODevice::WriteOnly);
    {
        QSvgGenerator generator;
        generator.setOutputDevice(&buffer);
        // One px (a 96th of an inch) per pixel: a browser shows it at the size
        // of the screen's pixels.
        generator.setResolution(96);
        generator.setSize(region.size());
        generator.setViewBox(QRect(QPoint(), region.size()));
        generator.setTitle(info.title);
        generator.setDescription(info.description);
        QPainter painter(&generator);
        if (oscilloscopeSelected(ui->tabV)) {
            paintCapture(painter);
        } else {
            // Qt's SVG engine puts the whole of an image where a part of it
            // is drawn, and the waterfall draws its ring of rows in two
            // parts: it goes in as one image of what it shows.
            const QRect fallArea = areaInWindow(ui->waterFall);
            paintCapture(painter, fallArea);
            QImage fall(fallArea.size(), QImage::Format_RGB32);
            QPainter fallPainter(&fall);
            ui->waterFall->paintExport(fallPainter);
            fallPainter.end();
            painter.drawImage(fallArea.topLeft() - region.topLeft(), fall);
        }
    }
    return svg;
}

void fft::copy(QObject *)
{
    copyToPasteboard(QGuiApplication::clipboard());
}

// The numbers of what the selected tab shows: the spectrum line of the
// trace, in dB as the read-out gives them, or the scope's block.
QByteArray fft::captureCsv() const
{
    if (oscilloscopeSelected(ui->tabV)) {
        // The view's buffer is longer than the block: what lies beyond was
        // never captured.
        const std::vector<float> &block = ui->oScopeView->exportBlock();
        const int frames = int(std::min<std::size_t>(block.size() / 2, scopeFrames));
        return csvTable<3>("time_s,first_channel,last_channel", frames, [&](int frame) {
            return std::array{double(frame) / sampleRate, double(block[2 * frame]), double(block[2 * frame + 1])};
        });
    }
    const specView::DrawnLine &line = ui->sView->exportLine();
    const double n = line.analysisLength;
    const bool fullScale = line.unit == LevelUnit::dBFS;
    const auto frequency = [&](int bin) { return double(bin) * sampleRate / n; };
    const auto level = [](float v) { return double(v - 100.0f); };
    if (line.hold.empty())
        return csvTable<2>(fullScale ? "frequency_hz,level_dbfs" : "frequency_hz,level_db", int(line.levels.size()),
                           [&](int bin) { return std::tuple{frequency(bin), level(line.levels[bin])}; });
    // The held trace drawn with the line, in its unit.
    return csvTable<3>(fullScale ? "frequency_hz,level_dbfs,hold_dbfs" : "frequency_hz,level_db,hold_db",
                       int(std::min(line.levels.size(), line.hold.size())), [&](int bin) {
                           return std::tuple{frequency(bin), level(line.levels[bin]), level(line.hold[bin])};
                       });
}

// One item, three views of the display: a document takes the PDF, a chat or
// an image program the picture, a spreadsheet or an editor the numbers.
void fft::copyToPasteboard(QClipboard *pasteboard)
{
    auto *data = new QMimeData;
    data->setData("application/pdf", capturePdf());
    const QImage image = captureImage();
    data->setData("image/png", pngOf(image));
    // Lets the clipboard offer the picture in the other image types too
    // (BMP, JPEG, …) to a program that takes no PNG.
    data->setImageData(image);
    const QByteArray csv = captureCsv();
    data->setData("text/csv", csv);
    data->setData("text/plain", csv);
    pasteboard->setMimeData(data);
}

void fft::saveImage(QObject *)
{
    saveWithDialog(SaveFormat::image);
}

void fft::exportData(QObject *)
{
    saveWithDialog(SaveFormat::csv);
}

void fft::saveWithDialog(SaveFormat format)
{
    const SaveKind &kind = saveKind(format);
    QFileDialog dialog(mainWindow, kind.title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QStringList filters;
    for (const SaveType &type : kind.types)
        filters << type.filter;
    dialog.setNameFilters(filters);
    dialog.setDefaultSuffix(kind.types.front().suffix);
    // A name typed without a suffix gets the one of the type chosen.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&](const QString &filter) {
        for (const SaveType &type : kind.types)
            if (filter == type.filter)
                dialog.setDefaultSuffix(type.suffix);
    });
    // The dialog would ask about the name typed ("plot.txt"), which is not
    // always the name written ("plot.txt.pdf"): the question is asked below,
    // about the file that would be replaced.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.selectFile("untitled");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = savedPath(dialog.selectedFiles().constFirst(), kind);
    if (QFileInfo::exists(path)
        && QMessageBox::question(mainWindow, kind.title,
                                 QString("“%1” already exists. Do you want to replace it?")
                                     .arg(QFileInfo(path).fileName()),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            != QMessageBox::Yes)
        return;
    QString error;
    saveTo(format, path, &error);
    if (!error.isEmpty())
        QMessageBox::warning(mainWindow, kind.title,
                             QString("The %1 could not be saved as “%2”: %3.").arg(kind.what, path, error));
}

QString fft::saveTo(SaveFormat format, const QString &name, QString *error) const
{
    const QString path = savedPath(name, saveKind(format));
    // Written to a temporary file that then replaces the target, so a
    // failed write leaves the target as it was. The bytes go straight to the
    // file and are synced here: QSaveFile's commit renames even when its
    // buffered write fails on a full disk, ignores a failed sync, and loses
    // the reason of a short write.
    QSaveFile file(path);
    const QString suffix = QFileInfo(path).suffix().toLower();
    const QByteArray data = format == SaveFormat::csv ? captureCsv()
                            : suffix == "png"         ? capturePng()
                            : suffix == "svg"         ? captureSvg()
                                                      : capturePdf();
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return path;
    }
    const int failure = writeAndSync(file.handle(), data);
    if (failure != 0)
        *error = qt_error_string(failure);
    else if (!file.commit())
        *error = file.errorString();
    file.cancelWriting();
    return path;
}

void fft::print(QObject *)
{
    if (!printer) {
        printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
        printer->setPageOrientation(QPageLayout::Landscape);
    }
    // A PDF file's name turns the printer to PDF: a printer chosen before
    // stays chosen, with the file ready should the user pick Print to File.
    const QPrinter::OutputFormat format = printer->outputFormat();
    printer->setOutputFileName(printFileName(pictureTitle(ui)));
    printer->setOutputFormat(format);
    QPrintDialog dialog(printer.get(), mainWindow);
    if (dialog.exec() != QDialog::Accepted)
        return;
    printTabView(*printer);
}

// The selected tab's views scaled onto one page, drawn by their own paint
// code so that grid, labels and read-out stay vectors (rendering the widget
// onto a printer would rasterise it), and under them the line that says
// what they show, as the exported pictures say it of themselves.
void fft::printTabView(QPrinter &target) const
{
    const PictureInfo info = pictureInfo(*this);
    // The job's name in a printer's queue, and the title of a PDF printed
    // to file; it must be set before the painter begins.
    target.setDocName(info.title);
    QPainter painter(&target);
    const QRectF page = target.pageRect(QPrinter::DevicePixel);
    const QWidget *tab = ui->tabV->currentWidget();
    // In the views' pixels, as their own labels: a point size would follow
    // the printer's resolution.
    QFont small("Helvetica");
    small.setPixelSize(9);
    painter.setFont(small);
    constexpr int gap = 6;
    const QRect lineArea(0, tab->height() + gap, tab->width(), tab->height());
    const QString line = info.title + " — " + info.description;
    const int lineHeight = painter.boundingRect(lineArea, Qt::TextWordWrap, line).height();
    const qreal scale = std::min(page.width() / tab->width(), page.height() / (lineArea.top() + lineHeight));
    painter.scale(scale, scale);
    painter.drawText(lineArea, Qt::TextWordWrap, line);
    painter.setClipRect(tab->rect());
    painter.fillRect(tab->rect(), tab->palette().window());
    const auto place = [&](const auto *view) {
        painter.save();
        painter.translate(view->mapTo(tab, QPoint(0, 0)));
        painter.setClipRect(view->rect());
        view->paintExport(painter);
        painter.restore();
    };
    if (oscilloscopeSelected(ui->tabV)) {
        place(ui->oScopeView);
    } else {
        place(ui->waterFall);
        place(ui->sView);
    }
}
