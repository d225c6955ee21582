#include "specView.h"

#include "platform/ViewCoordinates.h"

#include <QPaintEngine>
#include <QPainter>

#include <algorithm>
#include <cmath>

// The overlay is drawn into images in the device pixels of the screen, with
// the view's corner at the same fraction of a pixel as on screen, and so
// with the very coverage a stroke or a glyph gets when drawn there. Laid
// over the trace, a pixel may differ from drawing directly only by the
// rounding of blending in two steps instead of one: by at most 1 in a
// colour component, and not at all over black.

namespace {

// The device pixels that something drawn within `area` (view coordinates
// as Qt has them) may touch, antialiasing included.
QRect touched(const QTransform &toImage, const QRectF &area)
{
    return toImage.mapRect(area).toAlignedRect().adjusted(-1, -1, 1, 1);
}

QRectF labelArea(const ViewCoordinates &at, const specView::Label &label, const QFont &font,
                 const QFontMetricsF &metrics, ShapedText &shapes)
{
    const QPointF baseline = at.text(label.at.x(), label.at.y(), metrics);
    // Glyphs may reach a little past their advance.
    return shapes.box(font, label.text).translated(baseline).adjusted(-2, -1, 2, 1);
}

// View coordinates into the image of a placement, whose pixel (0, 0) is
// the device pixel the view's corner lies in.
QTransform toImageOf(qreal scale, const QPointF &fraction)
{
    return QTransform(scale, 0, 0, scale, fraction.x(), fraction.y());
}

constexpr std::size_t readoutImagesKept = 16;

// Whether `kept` holds the labels of `labels` but the read-outs, in order.
bool sameSteadyLabels(const std::vector<specView::Label> &kept, const std::vector<specView::Label> &labels)
{
    auto next = kept.begin();
    for (const specView::Label &label : labels) {
        if (label.readout)
            continue;
        if (next == kept.end() || !(*next == label))
            return false;
        ++next;
    }
    return next == kept.end();
}

} // namespace

bool specView::paintOverlay(QPainter &painter, const Picture &overlay) const
{
    const QPaintEngine *engine = painter.paintEngine();
    const QTransform toDevice = painter.deviceTransform();
    if (!engine || engine->type() != QPaintEngine::Raster || toDevice.type() > QTransform::TxScale
        || toDevice.m11() != toDevice.m22() || toDevice.m11() <= 0)
        return false;
    const QPoint corner(int(std::floor(toDevice.dx())), int(std::floor(toDevice.dy())));
    const ScreenPlacement placement{toDevice.m11(), QPointF(toDevice.dx(), toDevice.dy()) - corner, size()};
    if (!(steadyOverlay.placement == placement) || steadyOverlay.strokes != overlay.strokes
        || !sameSteadyLabels(steadyOverlay.labels, overlay.labels))
        drawSteadyOverlay(placement, overlay);

    painter.save();
    // One device pixel a unit: the images go on as they are.
    painter.setWorldTransform(toDevice.inverted() * painter.worldTransform());
    painter.drawImage(corner, steadyOverlay.image);
    for (const Label &label : overlay.labels)
        if (label.readout) {
            const ReadoutImage &shown = readoutImage(placement, label);
            painter.drawImage(corner + shown.corner, shown.image);
        }
    painter.restore();
    return true;
}

void specView::drawSteadyOverlay(const ScreenPlacement &placement, const Picture &overlay) const
{
    SteadyOverlay &layer = steadyOverlay;
    layer.placement = placement;
    layer.strokes = overlay.strokes;
    layer.labels.clear();
    std::copy_if(overlay.labels.begin(), overlay.labels.end(), std::back_inserter(layer.labels),
                 [](const Label &label) { return !label.readout; });
    const QTransform toImage = toImageOf(placement.scale, placement.fraction);
    const QSize pixels(int(std::ceil(placement.fraction.x() + placement.size.width() * placement.scale)),
                       int(std::ceil(placement.fraction.y() + placement.size.height() * placement.scale)));
    if (layer.image.size() != pixels)
        layer.image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    layer.image.fill(Qt::transparent);
    // Unclipped: under a painter's clip Qt blends a stroke by other rules,
    // 1 or 2 levels off what the window's paint gives.
    QPainter painter(&layer.image);
    painter.setTransform(toImage);
    painter.setRenderHint(QPainter::Antialiasing);
    paintVectors(painter, ViewCoordinates(placement.size.height()), layer.strokes, layer.labels);
}

const specView::ReadoutImage &specView::readoutImage(const ScreenPlacement &placement, const Label &label) const
{
    const auto kept = std::find_if(readoutImages.begin(), readoutImages.end(), [&](const ReadoutImage &image) {
        return image.placement == placement && image.label == label;
    });
    if (kept != readoutImages.end())
        return *kept;
    // The levels seen lately come back often: a handful is kept, dropped
    // all at once when it grows past that.
    if (readoutImages.size() >= readoutImagesKept)
        readoutImages.clear();
    const QFont font = labelFont();
    const QFontMetricsF metrics(font);
    const ViewCoordinates at(placement.size.height());
    const QTransform toImage = toImageOf(placement.scale, placement.fraction);
    const QRect box = touched(toImage, labelArea(at, label, font, metrics, labelText));
    ReadoutImage made;
    made.placement = placement;
    made.label = label;
    made.corner = box.topLeft();
    made.image = QImage(box.size(), QImage::Format_ARGB32_Premultiplied);
    made.image.fill(Qt::transparent);
    QPainter painter(&made.image);
    painter.setTransform(toImage * QTransform::fromTranslate(-box.left(), -box.top()));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(font);
    paintLabel(painter, at, label, metrics);
    painter.end();
    readoutImages.push_back(std::move(made));
    return readoutImages.back();
}
