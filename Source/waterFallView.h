#pragma once

#include "HandOver.h"
#include "LineLevels.h"
#include "platform/CrossThreadUpdate.h"

#include <QImage>
#include <QWidget>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

class QPainter;

// The waterfall of the "WaterFall" tab: one colour row per spectrum line,
// the newest at the bottom, the last 400 lines in all. Blue rises with the
// level over 0 to 100, red is added over 80 to 100.
class waterFallView : public QWidget {
    Q_OBJECT
public:
    static constexpr int lineCapacity = 45000;
    static constexpr int imageWidth = 1000;
    static constexpr int imageHeight = 400;

    explicit waterFallView(QWidget *parent = nullptr);

    // All 400 rows; a shorter view (a short screen's window) shows the
    // newest rows, at its bottom next to the plot.
    QSize sizeHint() const override { return {imageWidth, imageHeight}; }

    void awakeFromNib();

    // Takes a new line with the marker column and whether the marker is on;
    // bins is how many values the line holds (N/2), levels where `levels`
    // says so. Pass thread; copies, before it returns, those values and the
    // 1000 bins from the offset where they lie beyond.
    void wF(const float *line, unsigned column, int markerOn, int bins = lineCapacity, const LineLevels &levels = {});
    void setOffset(int offset);

    void setNeedsDisplay() noexcept { redrawRequest.request(); }

    // Paints the image as it stands onto any device (print, PDF).
    void paintExport(QPainter &painter) const;
    // While on, a paint (a print, a PDF) repaints the image as it stands
    // instead of adding a waiting line.
    void setExporting(bool on) { exporting = on; }

    int spectrumOffSet = 0;

    // The waterfall: 1000 x 400 RGB, 3000 bytes a row, row 0 at the top and
    // the newest line in row 399. GUI thread only.
    QImage fall;

private:
    friend struct TestAccess;
    // The line held, with its marker, as wF (pass thread) took it; the
    // redraw (GUI thread) copies the row's bins and the marker out of it
    // under the hand-over's lock and builds the row after.
    struct LineIn {
        std::unique_ptr<float[]> Xm{new float[lineCapacity]()};
        LineLevels levels;
        unsigned markerFreq = 0;
        int markerOut = 0;
    };
    HandOver<LineIn, int> lineIn;
    // spectrumOffSet for wF on the pass thread, which must not read the int.
    std::atomic<int> offsetShared{0};
    // What the row build reads, as the redraw took it, its powers made
    // levels. GUI thread.
    struct RowIn {
        std::array<float, imageWidth> levels{};
        unsigned markerFreq = 0;
        int markerOut = 0;
    };
    RowIn rowIn;

    // fall's pixel memory: a window of 400 rows that slides down a block
    // twice as tall, one row per line, so that a new line moves no rows;
    // only when the window reaches the end of the block are its rows copied
    // back to the start, once every 400 lines.
    static constexpr int fallMemoryRows = 2 * imageHeight;
    std::unique_ptr<uchar[]> fallMemory;
    int fallTop = 0;

    // The image in the screen's own pixel format, kept as a ring of rows so
    // that a new line converts one row and scrolls nothing: converting the
    // whole RGB888 image at every paint would cost more than the rest.
    QImage fallDisplay;
    int newestDisplayRow = imageHeight - 1;
    // The same ring at the screen's scale where that is a whole number of 2
    // or more (null elsewhere), for the screen only: exports draw
    // fallDisplay, the same at every scale.
    QImage screenFall;
    void paintRing(QPainter &painter, const QImage &ring) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void drawRect(QPainter &painter);
    void drawWaterFall();
    // The first bin of the row: the 1000 stay inside the line whatever the
    // offset.
    static int firstBin(int offset) { return std::clamp(offset, 0, lineCapacity - imageWidth); }

    bool exporting = false;

    CrossThreadUpdate redrawRequest;
};
