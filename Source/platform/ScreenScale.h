#pragma once

#include <QImage>
#include <QtGlobal>

class QPainter;

// Images kept in the screen's own pixels. On a screen scaled by a whole
// number k of 2 or more, an image drawn at every paint is cheaper kept k
// times as large, each pixel a k x k block, and drawn pixel for pixel, than
// scaled up by the painter each time; the blocks are the very pixels that
// the painter's scaling of the smaller image gives there. On other scales
// (1, or a fraction such as 1.5) the painter scales as before.
namespace ScreenScale {

// k for a device pixel ratio, or 1 where no copy is kept.
int wholeFactor(qreal ratio);
// k for what the painter paints onto, from its transform to device pixels
// (a widget rendered into an image paints at the image's ratio, not the
// screen's); 1 for a painter that rotates, shears or scales unevenly.
int wholeFactor(const QPainter &painter);

// An image of `source`'s size times k, with k as its device pixel ratio, so
// that it is drawn at the source's size; null for k = 1.
QImage scaledImage(const QImage &source, int k);

// Row `row` of `source` (32-bit pixels) into `scaled` as k rows of blocks.
void scaleRow(const QImage &source, int row, QImage &scaled);

} // namespace ScreenScale
