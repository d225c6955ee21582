#include "waterFallView.h"

#include "platform/ScreenScale.h"
#include "platform/ViewCoordinates.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

waterFallView::waterFallView(QWidget *parent)
    : QWidget(parent),
      fallMemory(new uchar[std::size_t(fallMemoryRows) * 3 * imageWidth]()),
      fallDisplay(imageWidth, imageHeight, QImage::Format_RGB32),
      redrawRequest(this, [this] { update(); })
{
    fall = QImage(fallMemory.get(), imageWidth, imageHeight, 3 * imageWidth, QImage::Format_RGB888);
    fallDisplay.fill(Qt::black);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void waterFallView::awakeFromNib()
{
    lineIn.reset([](LineIn &) {});
}

void waterFallView::wF(const float *line, unsigned column, int markerOn, int bins, const LineLevels &levels)
{
    if (!line)
        return;
    // The offset may move before the row is built; in the program its range
    // keeps the row's 1000 bins inside the N/2 levels.
    const int rowEnd = firstBin(offsetShared.load(std::memory_order_relaxed)) + imageWidth;
    const int used = std::clamp(bins, rowEnd, int(lineCapacity));
    lineIn.copyIn([&](LineIn &held) {
        std::memcpy(held.Xm.get(), line, std::size_t(used) * sizeof(float));
        held.levels = levels;
        held.markerFreq = column;
        held.markerOut = markerOn;
    });
}

void waterFallView::setOffset(int offset)
{
    spectrumOffSet = offset;
    offsetShared = offset;
}

void waterFallView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (exporting)
        paintExport(painter);
    else
        drawRect(painter);
}

void waterFallView::drawRect(QPainter &painter)
{
    const int first = firstBin(spectrumOffSet);
    LineLevels levels;
    // Only copies under the lock: the pass waits for nothing longer.
    const bool taken = lineIn.takeFresh([&](const LineIn &held) {
        std::copy_n(held.Xm.get() + first, imageWidth, rowIn.levels.begin());
        levels = held.levels;
        rowIn.markerFreq = held.markerFreq;
        rowIn.markerOut = held.markerOut;
    });
    if (taken) {
        // Bins the pass left as powers: the offset moved since.
        levels.toLevels(rowIn.levels.data(), first, first + imageWidth);
        drawWaterFall();
    }
    const int k = ScreenScale::wholeFactor(painter);
    if (k != int(screenFall.devicePixelRatio()))
        screenFall = k > 1 ? ScreenScale::scaledImage(fallDisplay, k) : QImage();
    paintRing(painter, screenFall.isNull() ? fallDisplay : screenFall);
}

void waterFallView::paintExport(QPainter &painter) const
{
    paintRing(painter, fallDisplay);
}

// `ring` is fallDisplay, or its copy at the screen's scale.
void waterFallView::paintRing(QPainter &painter, const QImage &ring) const
{
    // A PDF would otherwise store the image as JPEG, blurring the rows.
    painter.setRenderHint(QPainter::LosslessImageRendering);
    const QPoint corner = ViewCoordinates(height()).image(0, 0, fall.size()).toPoint();
    fillAround(painter, rect(), QRect(corner, fall.size()), palette().window());
    // Oldest row first: the ring from the row after the newest one round.
    const int k = int(ring.devicePixelRatio());
    const int oldest = (newestDisplayRow + 1) % imageHeight;
    const int upper = imageHeight - oldest;
    painter.drawImage(corner, ring, QRect(0, oldest * k, imageWidth * k, upper * k));
    if (oldest > 0)
        painter.drawImage(corner + QPoint(0, upper), ring, QRect(0, 0, imageWidth * k, oldest * k));
}

// Moves the image up one row and builds the new bottom row from the bins
// taken.
void waterFallView::drawWaterFall()
{
    constexpr qsizetype rowBytes = 3 * imageWidth;
    if (fallTop + 1 + imageHeight > fallMemoryRows) {
        std::memmove(fallMemory.get(), fallMemory.get() + (fallTop + 1) * rowBytes, rowBytes * (imageHeight - 1));
        fallTop = 0;
    } else {
        ++fallTop;
    }
    uchar *bitFall = fallMemory.get() + fallTop * rowBytes;
    fall = QImage(bitFall, imageWidth, imageHeight, rowBytes, QImage::Format_RGB888);
    uchar *row = bitFall + rowBytes * (imageHeight - 1);

    for (int c = 0; c < imageWidth; ++c) {
        double v = rowIn.levels[c];
        if (v > 100)
            v = 100;
        const double above80 = v - 80;
        // A level that is not a number draws like silence.
        const float m = float(v >= 1 ? v : 1);
        row[3 * c] = above80 > 0 ? uchar(above80 * 12.75) : 0;
        row[3 * c + 1] = 0;
        row[3 * c + 2] = uchar(m * 2.55f);
    }
    if (rowIn.markerOut && rowIn.markerFreq < unsigned(imageWidth)) {
        row[3 * rowIn.markerFreq] = 100;
        row[3 * rowIn.markerFreq + 1] = 0;
        row[3 * rowIn.markerFreq + 2] = 0;
    }

    newestDisplayRow = (newestDisplayRow + 1) % imageHeight;
    auto *shownRow = reinterpret_cast<QRgb *>(fallDisplay.scanLine(newestDisplayRow));
    for (int c = 0; c < imageWidth; ++c)
        shownRow[c] = qRgb(row[3 * c], row[3 * c + 1], row[3 * c + 2]);
    if (!screenFall.isNull())
        ScreenScale::scaleRow(fallDisplay, newestDisplayRow, screenFall);
}
