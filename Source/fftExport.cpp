#include "fft.h"

#include "ui_tonvista.h"

#include <QBuffer>
#include <QClipboard>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <QSaveFile>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>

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

// What each format's save is called and writes.
struct SaveKind {
    const char *title; // of the dialog and its questions
    const char *filter;
    const char *suffix;
    const char *what; // what could not be saved
};

const SaveKind &saveKind(fft::SaveFormat format)
{
    static const SaveKind pdf{"Save Image", "PDF documents (*.pdf)", "pdf", "image"};
    static const SaveKind csv{"Export Data", "CSV files (*.csv)", "csv", "data"};
    return format == fft::SaveFormat::pdf ? pdf : csv;
}

// The file a save under that name writes.
QString savedPath(const QString &name, const SaveKind &kind)
{
    const QString extension = QString(".") + kind.suffix;
    return name.endsWith(extension, Qt::CaseInsensitive) ? name : name + extension;
}

// One field as "%.9g" writes it in the C locale, whatever the user's, with
// enough digits for a float to read back the same: to_chars's general format
// is printf's, at a quarter of the cost. A NaN is "nan" whatever its sign
// bit, where both would write "-nan".
void appendNumber(QByteArray &csv, double value)
{
    if (std::isnan(value)) {
        csv += "nan";
        return;
    }
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9).ptr;
    csv.append(text, end - text);
}

// A header line and one line per row, row(i) giving its fields; every line
// ends in CR LF, as RFC 4180 has it.
template <std::size_t columns, typename Row>
QByteArray csvTable(const char *header, int rows, Row row)
{
    QByteArray csv;
    csv.reserve(qsizetype(rows + 1) * qsizetype(columns) * 16);
    csv += header;
    csv += "\r\n";
    for (int i = 0; i < rows; ++i) {
        const std::array<double, columns> fields = row(i);
        for (std::size_t c = 0; c < columns; ++c) {
            if (c > 0)
                csv += ',';
            appendNumber(csv, fields[c]);
        }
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

} // namespace

QRect fft::captureRect() const
{
    const bool scope = oscilloscopeSelected(ui->tabV);
    const QWidget *view = scope ? static_cast<QWidget *>(ui->oScopeView) : ui->sView;
    // The view's frame in its parent, with the origin at the parent's
    // bottom-left corner and y upward, as the rectangle is defined.
    const int frameX = view->x();
    const int frameY = view->parentWidget()->height() - (view->y() + view->height());
    const int width = view->width();
    const int height = scope ? view->height() - 10 : view->height() + ui->waterFall->height() - 10;
    // In the window's own bottom-up coordinates, whose origin is the
    // bottom-left corner of its content: the window's own, unless a window
    // manager has made the window larger than its content. Qt's y runs down
    // from the top.
    const int x = frameX + 20;
    const int y = frameY + 30;
    const QWidget *content = mainWindow->centralWidget();
    return QRect(content->x() + x, content->geometry().bottom() + 1 - (y + height), width, height);
}

QByteArray fft::capturePdf() const
{
    const QRect region = captureRect();
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    {
        // One point per pixel: the page is the rectangle's size.
        QPdfWriter writer(&buffer);
        writer.setResolution(72);
        writer.setPageSize(QPageSize(QSizeF(region.size()), QPageSize::Point, QString(), QPageSize::ExactMatch));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        const ExportPaint exporting(ui);
        mainWindow->render(&painter, QPoint(), QRegion(region));
    }
    return pdf;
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
    const char *header = line.unit == LevelUnit::dBFS ? "frequency_hz,level_dbfs" : "frequency_hz,level_db";
    return csvTable<2>(header, int(line.levels.size()), [&](int bin) {
        return std::array{double(bin) * sampleRate / n, double(line.levels[bin] - 100.0f)};
    });
}

// One item, two views of the display: a document takes the picture, a
// spreadsheet or an editor the numbers.
void fft::copyToPasteboard(QClipboard *pasteboard)
{
    auto *data = new QMimeData;
    data->setData("application/pdf", capturePdf());
    const QByteArray csv = captureCsv();
    data->setData("text/csv", csv);
    data->setData("text/plain", csv);
    pasteboard->setMimeData(data);
}

void fft::saveImage(QObject *)
{
    saveWithDialog(SaveFormat::pdf);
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
    dialog.setNameFilter(kind.filter);
    dialog.setDefaultSuffix(kind.suffix);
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
    const QByteArray data = format == SaveFormat::pdf ? capturePdf() : captureCsv();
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
    QPrintDialog dialog(printer.get(), mainWindow);
    if (dialog.exec() != QDialog::Accepted)
        return;
    printTabView(*printer);
}

// The selected tab's views scaled onto one page, drawn by their own paint
// code so that grid, labels and read-out stay vectors (rendering the widget
// onto a printer would rasterise it).
void fft::printTabView(QPrinter &target) const
{
    QPainter painter(&target);
    const QRectF page = target.pageRect(QPrinter::DevicePixel);
    const QWidget *tab = ui->tabV->currentWidget();
    const qreal scale = std::min(page.width() / tab->width(), page.height() / tab->height());
    painter.scale(scale, scale);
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
