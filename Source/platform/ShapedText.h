#pragma once

#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <vector>

class QPainter;

// Draws a line of text as QPainter::drawText does, pixel for pixel, but
// shapes each text only once: the views draw the same few labels at every
// frame, and shaping was most of what a label cost. On devices other than
// the screen and images (PDF, printers) the text goes to drawText as it is.
class ShapedText {
public:
    // The text's baseline starts at `baseline`, in the painter's font.
    void draw(QPainter &painter, const QPointF &baseline, const QString &text);
    // The box of the text's line, from the start of its baseline: where its
    // glyphs lie but for what reaches past their advance.
    QRectF box(const QFont &font, const QString &text);

private:
    struct Shaped {
        QFont font;
        QString text;
        QList<QGlyphRun> runs;
        qreal ascent;
    };
    const Shaped &shaped(const QFont &font, const QString &text);

    // A handful of labels, plus the marker read-outs seen lately: dropped
    // all at once when it grows past a bound.
    static constexpr std::size_t capacity = 64;
    std::vector<Shaped> cache;
};
