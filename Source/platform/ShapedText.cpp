/*
 * Keeps shaped glyph runs in a small cache keyed by font and text, which drawing and measuring
 * share. Both move the runs up by the line's ascent, because the layout counts from the line's top
 * and callers from the baseline.
 */
#include "platform/ShapedText.h"

#include <QPaintEngine>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

void ShapedText::draw(QPainter &painter, const QPointF &baseline, const QString &text)
{
    const QPaintEngine *engine = painter.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster) {
        painter.drawText(baseline, text);
        return;
    }
    // This reference points into the cache: it holds only until the next call of shaped(), which
    // may clear or grow the vector.
    const Shaped &glyphs = shaped(painter.font(), text);
    for (const QGlyphRun &run : glyphs.runs)
        painter.drawGlyphRun(baseline - QPointF(0, glyphs.ascent), run);
}

QRectF ShapedText::box(const QFont &font, const QString &text)
{
    const Shaped &glyphs = shaped(font, text);
    QRectF box;
    for (const QGlyphRun &run : glyphs.runs)
        box |= run.boundingRect();
    return box.translated(0, -glyphs.ascent);
}

const ShapedText::Shaped &ShapedText::shaped(const QFont &font, const QString &text)
{
    const auto found = std::find_if(cache.begin(), cache.end(), [&](const Shaped &entry) {
        return entry.text == text && entry.font == font;
    });
    if (found != cache.end())
        return *found;
    // Clearing before the new entry is added keeps the cache at 64 entries at most.
    if (cache.size() >= capacity)
        cache.clear();
    QTextLayout layout(text, font);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    cache.push_back({font, text, layout.glyphRuns(), line.ascent()});
    return cache.back();
}
