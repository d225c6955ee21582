/*
 * Picks a whole factor from a ratio or a painter's transform and builds a copy enlarged by it, row
 * by row; a factor of 1 yields a null image.
 */
#include "platform/ScreenScale.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace ScreenScale {

int wholeFactor(qreal ratio)
{
    // Beyond 4 the copy's memory outweighs what it saves.
    if (ratio < 2 || ratio > 4 || std::floor(ratio) != ratio)
        return 1;
    return int(ratio);
}

int wholeFactor(const QPainter &painter)
{
    const QTransform toDevice = painter.deviceTransform();
    // Qt orders transform types by complexity, so moving and scaling pass. A mirrored painter has
    // a negative factor, which ends as 1 too.
    if (toDevice.type() > QTransform::TxScale || toDevice.m11() != toDevice.m22())
        return 1;
    return wholeFactor(toDevice.m11());
}

QImage scaledImage(const QImage &source, int k)
{
    if (k <= 1)
        return {};
    QImage scaled(source.width() * k, source.height() * k, source.format());
    scaled.setDevicePixelRatio(k);
    for (int row = 0; row < source.height(); ++row)
        scaleRow(source, row, scaled);
    return scaled;
}

void scaleRow(const QImage &source, int row, QImage &scaled)
{
    const int k = int(scaled.devicePixelRatio());
    const auto *from = reinterpret_cast<const QRgb *>(source.constScanLine(row));
    auto *to = reinterpret_cast<QRgb *>(scaled.scanLine(row * k));
    for (int x = 0; x < source.width(); ++x)
        std::fill_n(to + x * k, k, from[x]);
    const qsizetype bytes = scaled.bytesPerLine();
    // Only the first row of a block is computed: with k = 3, source row 2 fills row 6, which is
    // copied to 7 and 8.
    for (int copy = 1; copy < k; ++copy)
        std::copy_n(scaled.constScanLine(row * k), bytes, scaled.scanLine(row * k + copy));
}

} // namespace ScreenScale
