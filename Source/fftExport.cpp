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

// The file a save under that name writes.
QString imagePath(const QString &name)
{
    return name.endsWith(".pdf", Qt::CaseInsensitive) ? name : name + ".pdf";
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

void fft::copyToPasteboard(QClipboard *pasteboard)
{
    auto *data = new QMimeData;
    data->setData("application/pdf", capturePdf());
    pasteboard->setMimeData(data);
}

void fft::saveImage(QObject *)
{
    QFileDialog dialog(mainWindow, "Save Image");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter("PDF documents (*.pdf)");
    dialog.setDefaultSuffix("pdf");
    // The dialog would ask about the name typed ("plot.txt"), which is not
    // always the name written ("plot.txt.pdf"): the question is asked below,
    // about the file that would be replaced.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.selectFile("untitled");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = imagePath(dialog.selectedFiles().constFirst());
    if (QFileInfo::exists(path)
        && QMessageBox::question(mainWindow, "Save Image",
                                 QString("“%1” already exists. Do you want to replace it?")
                                     .arg(QFileInfo(path).fileName()),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            != QMessageBox::Yes)
        return;
    QString error;
    saveImageTo(path, &error);
    if (!error.isEmpty())
        QMessageBox::warning(mainWindow, "Save Image",
                             QString("The image could not be saved as “%1”: %2.").arg(path, error));
}

QString fft::saveImageTo(const QString &name, QString *error) const
{
    const QString path = imagePath(name);
    // Written to a temporary file that then replaces the target, so a
    // failed write leaves the target as it was.
    QSaveFile file(path);
    const QByteArray pdf = capturePdf();
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size() || !file.commit()) {
        *error = file.errorString();
        file.cancelWriting();
    }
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
