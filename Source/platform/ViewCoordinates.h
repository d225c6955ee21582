#pragma once

#include <QBrush>
#include <QFontMetricsF>
#include <QLineF>
#include <QPainter>
#include <QPointF>
#include <QRegion>
#include <QSize>

// The views are drawn in coordinates with the origin at the view's
// bottom-left corner and y upward, one unit per pixel; Qt's origin is the
// top-left corner with y downward. A point (x, y) of a view H high is
// (x, H - y) in Qt.
class ViewCoordinates {
public:
    explicit ViewCoordinates(qreal height) : height(height) {}

    QPointF point(qreal x, qreal y) const { return {x, height - y}; }
    QLineF line(qreal x1, qreal y1, qreal x2, qreal y2) const { return {point(x1, y1), point(x2, y2)}; }
    // Where Qt wants the baseline of text whose box has its bottom-left
    // corner at (x, y).
    QPointF text(qreal x, qreal y, const QFontMetricsF &metrics) const
    {
        return {x, height - y - metrics.descent()};
    }
    // Where Qt wants the top-left corner of an image whose bottom-left
    // corner is at (x, y).
    QPointF image(qreal x, qreal y, const QSize &size) const { return {x, height - y - size.height()}; }

private:
    qreal height;
};

// Views paint opaquely (Qt draws nothing beneath them, which saves a repaint
// of the tab page per frame), so they fill what their pictures leave
// uncovered themselves.
inline void fillAround(QPainter &painter, const QRect &area, const QRect &covered, const QBrush &brush)
{
    for (const QRect &part : QRegion(area).subtracted(QRegion(covered)))
        painter.fillRect(part, brush);
}
