#pragma once

#include "HandOver.h"
#include "LineLevels.h"
#include "PeakSearch.h"
#include "platform/CrossThreadUpdate.h"
#include "platform/ShapedText.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLineF>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QKeyEvent;
class QMouseEvent;
class QFontMetricsF;
class QPainter;
class ViewCoordinates;

// What the levels of a spectrum line are in: dB (relative to the peak, or
// absolute) or dBFS. It travels with the line, so that the texts drawn and
// exported with a line name the unit it was computed in.
enum class LevelUnit : unsigned char { db, dBFS };

// What the trace hold keeps of the lines drawn since it began: nothing, or
// per bin the highest or the lowest level. The pop-up's item indices.
enum class HoldMode : unsigned char { off, peak, minimum };

// The spectrum plot of the "WaterFall" tab: the latest spectrum line as a
// green trace, one bin per column from the offset on, 2 pixels per dB, with
// an optional grid, a marker with its read-out and three frequency labels
// along the bottom.
class specView : public QWidget {
    Q_OBJECT
public:
    static constexpr int lineCapacity = 45000;
    static constexpr int plotWidth = 1000;
    static constexpr int plotHeight = 220;

    explicit specView(QWidget *parent = nullptr);

    // Reads the grid, marker and offset starting values from the settings.
    void awakeFromNib();

    // Takes a new line of levels: count is the analysis length N, peak the
    // peak bin, unit what its levels are in. Pass thread; copies, before it
    // returns, the part of the line a draw reads: its N/2 values, and the
    // 1000 bins from the offset and the marker's bin where those lie beyond.
    void pplot(unsigned count, const float *line, int peak, LevelUnit unit = LevelUnit::db);
    // The same for a line whose pass began at holdEpoch() `epoch` and whose
    // values are levels where `levels` says so: a line begun before the last
    // clear of the hold is drawn but not held, and so is a silent one.
    void pplot(unsigned count, const float *line, int peak, LevelUnit unit, unsigned epoch,
               const LineLevels &levels = {}, const LineTraits &traits = {});

    void markerState(int flag);
    void setgrid(int flag);
    void setOffset(int bin);
    void zoomFreq(int column);
    // The marker column (a getter, whatever its name says). Safe from the
    // pass thread: the column is one atomic word.
    int setMarkerFreq() const;
    // Nonzero: hold a snapshot of what the view shows now; zero: drop it.
    void handlePause(std::uint8_t flag);
    // Left and right arrows move the marker one column; see bounce.
    bool performKeyEquivalent(QKeyEvent *event);

    // Find Peak and Next Peak (PeakSearch's peaks; nearMarker searches the
    // whole view while the markers are hidden) on the line shown: the marker
    // onto the peak, where from then on the read-out gives the peak's
    // frequency and level between the bins, the marker following the peak
    // to a bin within 2 of it. False, with the marker left where it is and
    // its read-out saying "No peak", when there is none.
    bool findPeak(PeakMove move = PeakMove::highest, Marker marker = Marker::a);
    // Track Peak: marker A onto the view's highest peak at every line.
    void setTrackPeak(bool on) { trackingPeak = on; }
    // A marker as its read-out showed it at the last trace draw that drew
    // the markers.
    struct MarkerReading {
        double frequency = 0; // Hz
        double level = 0;     // in the line's unit: dB, or dBFS
        bool refined = false; // between the bins, on a peak found
    };
    const MarkerReading &markerAReading() const { return markerA; }
    const MarkerReading &markerBReading() const { return markerBRead; }

    // Trace hold. GUI thread, but for holdEpoch. A change of mode clears it.
    void setHoldMode(HoldMode mode);
    HoldMode holdMode() const { return traceHold; }
    // Empties the hold; the next line held starts it anew. What is on
    // screen changes with the next trace draw.
    void clearHold();
    // Counts the clears; the pass reads it where a line begins.
    unsigned holdEpoch() const { return holdEpochShared.load(std::memory_order_acquire); }
    // The hold is on, and takes every level of each line drawn: the pass
    // makes them all. Any thread.
    bool holdsLevels() const { return holdOn.load(std::memory_order_relaxed); }

    // Repaint request from any thread.
    void setNeedsDisplay() noexcept { redrawRequest.request(); }

    // What the last trace draw put on top of the trace bitmap, in the view's
    // bottom-up coordinates: kept, with the bitmap, so that the picture can
    // be painted again (print, PDF) and checked.
    struct Stroke {
        QLineF line;
        qreal width;
        QColor colour;
        bool operator==(const Stroke &) const = default;
    };
    struct Label {
        QPointF at; // bottom-left corner of the text box
        QString text;
        QColor colour;
        // A marker's read-out, whose level changes with nearly every line.
        bool readout = false;
        bool operator==(const Label &) const = default;
    };
    struct Picture {
        std::vector<Stroke> strokes;
        std::vector<Label> labels;
    };
    const Picture &lastPicture() const { return picture; }
    // Paints what the view shows on screen now onto any device.
    void paintShown(QPainter &painter) const;
    // Paints what an export shows: the held snapshot when it is on screen,
    // or else the last picture drawn.
    void paintExport(QPainter &painter) const;
    // While on, a paint (a print, a PDF) is paintExport instead of taking a
    // waiting line: an export never catches a blank plot between two lines.
    void setExporting(bool on) { exporting = on; }

    // A line as a trace draw took it: its analysis length N, its levels,
    // bins 0 to N/2 - 1, and their unit. GUI thread only.
    struct DrawnLine {
        int analysisLength = 0;
        // Those `pending` marks as powers are levels only once the line is
        // complete: exportLine's lines are.
        std::vector<float> levels;
        LineLevels pending;
        LevelUnit unit = LevelUnit::db;
        // The held levels drawn with it, as many as levels; none with the
        // hold off.
        std::vector<float> hold;
        // The window's main lobe, half its width in bins (LineTraits).
        int mainLobe = 2;
        float level(int bin) const { return pending.level(levels.data(), bin); }
        void complete() { pending.convertAll(levels.data(), int(levels.size())); }
    };
    // The line of the trace that paintExport paints, complete; no levels
    // when it paints none.
    const DrawnLine &exportLine();

    signed char markerMode = 0;
    signed char grid1 = 0;
    // Marker column. Written on the GUI thread, read by the pass's setMarker.
    std::atomic<int> markerFreq{250};
    int specOffSet = 0;

    // The trace bitmap: 1000 x 220 RGB, 3000 bytes a row, row 0 at the top.
    // Cleared and redrawn by every trace draw; between draws it holds the
    // trace on screen. Only the trace is ever drawn into it.
    QImage spectrumImage;
    // The snapshot held while paused, as it was drawn: the trace image and
    // heldPicture over it. Null when none is held.
    QImage spectrumImageRefresh;
    Picture heldPicture;
    // The same trace in the screen's own pixel format, which is what is
    // drawn (an RGB888 image would be converted whole at every paint), and
    // under it the held trace while the hold is on.
    QImage traceDisplay;
    // traceDisplay at the screen's scale where that is a whole number of 2
    // or more (null elsewhere), kept with it by every trace draw, for the
    // screen only: exports and the held snapshot draw traceDisplay.
    QImage screenTrace;

    // Key toggle shared by every instance: while it is 1 the next key
    // delivery is acted on.
    static std::uint8_t bounce;

    // Second marker (B): while the marker is shown, Shift+click and
    // Shift+arrows place and move it, and Shift+click on it removes it.
    // None until it is placed; a column 0-999 once it is.
    std::optional<int> markerB() const { return markerBColumn; }
    // Puts B at column, held within 0-999; none removes it.
    void setMarkerB(std::optional<int> column);
signals:
    // A double-click in the plot, which asks for a peak near the marker.
    void findPeakRequested(PeakMove move);
    // Marker B placed, moved or removed by the user or a peak command.
    void markerBMoved();

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool event(QEvent *event) override;

private:
    friend struct TestAccess;
    // The line held, as pplot (pass thread) took it; the trace draw (GUI
    // thread) copies what it reads into traceBins and pictureLine under the
    // lock, and makes levels of the powers among them and draws after.
    struct LineIn {
        int sampleSize = 8000;
        std::unique_ptr<float[]> Xm{new float[lineCapacity]()};
        LineLevels levels;
        int maxLocation = 0;
        LevelUnit unit = LevelUnit::db;
        unsigned holdEpoch = 0;
        LineTraits traits;
    };
    HandOver<LineIn> lineIn;
    // specOffSet for pplot on the pass thread, which must not read the int.
    std::atomic<int> offsetShared{0};
    // The 1000 bins from the offset of the line taken last. GUI thread.
    std::array<float, plotWidth> traceBins{};

    void drawRect(QPainter &painter);
    // Draws the line waiting; false, with nothing drawn, when none waits.
    bool drawFFT(QPainter &painter);
    void mouseUp(QMouseEvent *event);
    // The first and the last row a trace in the images covers, per
    // column; top > bottom for a column with no trace.
    struct TraceRows {
        std::array<short, plotWidth> top;
        std::array<short, plotWidth> bottom;
    };
    // Blackens what the last draw lit.
    void clearTrace();
    // Lights line[0 .. columns - 1] in `colour`, noting the rows in `rows`.
    void rasterise(const float *line, int columns, QRgb colour, TraceRows &rows);

    // Second marker (B).
    std::optional<int> markerBColumn;
    bool movesMarkerB(Qt::KeyboardModifiers modifiers) const;
    void clickMarkerB(int column);
    void stepMarkerB(int step);
    // Both markers' lines and read-outs; aLevel is the level at A's bin.
    void markersOverlay(float width, bool fullScale, float aLevel);
    void markerBOverlay(int aColumn, bool fullScale, bool fine);
    // From one read-out line's bottom to the next one's.
    static constexpr int readoutLineHeight = 14;
    // On screen the strokes and labels come from the overlay images; on any
    // other device (PDF, print, SVG, an export's image) they are drawn.
    enum class Device { screen, exportDevice };
    void paintPicture(QPainter &painter, const QImage &trace, const Picture &overlay, Device device) const;
    void paintShown(QPainter &painter, Device device) const;
    static QFont labelFont();
    void paintStroke(QPainter &painter, const ViewCoordinates &at, const Stroke &stroke) const;
    void paintLabel(QPainter &painter, const ViewCoordinates &at, const Label &label,
                    const QFontMetricsF &metrics) const;
    // The strokes, then the labels in labelFont().
    void paintVectors(QPainter &painter, const ViewCoordinates &at, const std::vector<Stroke> &strokes,
                      const std::vector<Label> &labels) const;

    // The picture's strokes and labels as the screen shows them, drawn once
    // in the screen's own pixels and laid over the trace at every paint;
    // drawn again only when what they show, the view's size or the screen's
    // scale changes. The read-outs have images of their own: a new level
    // leaves the grid's image as it is.
    struct ScreenPlacement {
        qreal scale = 0;
        QPointF fraction; // of the view's corner in device pixels
        QSize size;
        bool operator==(const ScreenPlacement &) const = default;
    };
    // The strokes and all labels but the read-outs, over the whole view.
    struct SteadyOverlay {
        ScreenPlacement placement;
        std::vector<Stroke> strokes;
        std::vector<Label> labels;
        QImage image;
    };
    struct ReadoutImage {
        ScreenPlacement placement;
        Label label;
        QImage image;
        QPoint corner; // from the view's corner, in device pixels
    };
    mutable SteadyOverlay steadyOverlay;
    mutable std::vector<ReadoutImage> readoutImages;
    // False, with nothing drawn, on a device this cannot serve.
    bool paintOverlay(QPainter &painter, const Picture &overlay) const;
    void drawSteadyOverlay(const ScreenPlacement &placement, const Picture &overlay) const;
    const ReadoutImage &readoutImage(const ScreenPlacement &placement, const Label &label) const;

    // Kept apart for the two traces: the rows between them stay black.
    TraceRows traceRows;
    TraceRows holdRows;
    Picture picture;
    // The lines behind picture and heldPicture. The numbers an export gives
    // are those of the trace it shows, which is not always the line in Xm:
    // one may be waiting there, not drawn yet.
    DrawnLine pictureLine;
    DrawnLine heldLine;
    // GUI thread, as every paint.
    mutable ShapedText labelText;
    // What the view shows now, for a repaint or an export.
    enum class Shown { nothing, picture, snapshot };
    Shown shown = Shown::nothing;
    // What paintExport paints: the held snapshot when it is on screen, or
    // else the last picture drawn, or else what is shown (nothing).
    Shown exportShows() const;
    bool exporting = false;
    bool pictureDrawn = false;
    CrossThreadUpdate redrawRequest;

    // A marker's peak: the bin a peak command (or the following since) put
    // it on, in lines of that analysis length; bin -1 once a draw finds the
    // marker elsewhere or the length changed. noneAt: the marker's bin when
    // a command found no peak, while it stays there.
    struct PeakLock {
        int bin = -1;
        int length = 0;
        int noneAt = -1;
        bool onPeak = false; // bin is a peak of the line drawn last
    };
    PeakLock peakA;
    PeakLock peakB;
    bool trackingPeak = false;
    // The release that ends a double-click leaves the marker where the peak
    // command put it.
    bool releaseEndsDoubleClick = false;
    MarkerReading markerA;
    MarkerReading markerBRead;
    // The line's levels around the view, for the draws' peak searches.
    std::vector<float> searchLevels;
    // The column a marker locked on a peak goes to in the line just drawn.
    int followPeak(PeakLock &lock, int column, bool track);
    // A marker's reading at the column, whose level in the line is `level`.
    MarkerReading readingAt(const PeakLock &lock, int column, float level) const;
    // The peaks of the view's bins of a line, whose levels come from
    // searchLevels.
    struct ViewPeaks {
        PeakSearch search;
        int from; // the view's first bin
        int to;   // past its last
    };
    ViewPeaks viewPeaks(const DrawnLine &line);
    // The bin of a marker's read-out: inside the line whatever the column
    // (held in range before the offset is added, which could otherwise
    // overflow).
    static int readoutBin(int column, int offset);

    // Trace hold: the per-bin extreme of the lines drawn since the last
    // clear, drawn into traceDisplay under the trace, over their N/2 levels; empty until a line is held. GUI thread,
    // as are the draw's updates of it; only holdEpochShared is read by the
    // pass.
    HoldMode traceHold = HoldMode::off;
    std::vector<float> holdLevels;
    int holdLength = 0; // the analysis length N of the lines held
    LevelUnit holdUnit = LevelUnit::db;
    std::atomic<unsigned> holdEpochShared{0};
    std::atomic<bool> holdOn{false};
    // Takes the line just copied into pictureLine into the hold, unless it
    // is silent, and the hold into pictureLine; lineEpoch is the line's
    // holdEpoch.
    void updateHold(unsigned lineEpoch, bool silent);
};
