#pragma once

#include "HandOver.h"
#include "platform/CrossThreadUpdate.h"

#include <QLineF>
#include <QWidget>

#include <memory>
#include <vector>

class QPainter;

// The two-channel oscilloscope of the "Oscilloscope" tab: the first channel
// centred on y = 350, the second on y = 150, 100 pixels per unit, 800
// columns at 1, 5 or 10 frames a column.
class oscopeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int blockCapacity = 45000;
    // Frames of each block the capture hands over: twenty buffers of 441.
    static constexpr int blockFrames = 8820;
    static constexpr int columns = 800;
    // The height the traces are laid out for; a shorter view (a short
    // screen's window) draws them squeezed to its height.
    static constexpr int designedHeight = 500;
    // The highest time base whose 800 columns stay inside the block.
    static constexpr int longestTimeBase = 28;

    // The Trigger pop-up's entries, in its order.
    enum class Trigger { Off, Rising, Falling };
    // A crossing counts only once the signal has been this far on the other
    // side of the level since the last one: two pixels of the trace, so that
    // noise riding on a slope cannot start the trace on the wrong slope.
    static constexpr float triggerHysteresis = 0.02f;

    explicit oscopeView(QWidget *parent = nullptr);

    QSize sizeHint() const override { return {columns, designedHeight}; }

    void awakeFromNib();

    // Takes a block of (first, last channel) pairs, the channel choice and
    // the time base; count is not used. Called on the I/O thread: it never
    // waits. Copies blockFrames frames, or the frames the 800 columns reach
    // where a long time base reaches further.
    void pplot(const float *block, int count, int channelChoice, int timeBase);

    void setNeedsDisplay() noexcept { redrawRequest.request(); }

    // GUI thread; the next block drawn starts where it says.
    void setTrigger(Trigger mode, float level);
    // The frame a block's traces start at: the first crossing of the level
    // in that channel of the pairs (0 first, 1 second) that still leaves the
    // 800 columns at msDiv frames a column inside the block's blockFrames
    // frames; 0, the block's start, when the mode is Off or no crossing
    // fits.
    static int triggerFrame(const float *pairs, int channel, int msDiv, Trigger mode, float level);

    // The segments of the traces on screen, in the view's bottom-up
    // coordinates; empty when the last redraw found no new block.
    const std::vector<QLineF> &shownTraces() const { return traceOnScreen ? traces : noTraces; }
    // While on, a paint (a print, a PDF) repaints the last traces drawn
    // instead of taking a waiting block: an export never catches an empty
    // scope between two blocks.
    void setExporting(bool on) { exporting = on; }
    // Paints the background and the last block's traces onto any device.
    void paintExport(QPainter &painter) const { paintTraces(painter, traces); }
    // The block those traces were drawn from, as pplot took it: (first,
    // last channel) pairs, blockFrames of them at least; empty until a
    // block is drawn. GUI thread only.
    const std::vector<float> &exportBlock() const { return drawnBlock; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    friend struct TestAccess;
    // The block held, as pplot (I/O thread) took it; the trace build (GUI
    // thread) copies it into its own and builds the traces after. pplot
    // only tries to copy in: while that copy holds the lock the block is
    // dropped, and the next one (200 ms later) is taken instead.
    struct BlockIn {
        std::unique_ptr<float[]> channels{new float[blockCapacity]()};
        int floats = blockCapacity; // of channels that hold the block
        int audioChannels = 0;
        int msDiv = 1;
        int waveGain = 100;
    };
    HandOver<BlockIn> blockIn;

    void drawRect(QPainter &painter);
    bool drawScope();
    void paintTraces(QPainter &painter, const std::vector<QLineF> &segments) const;

    // The last block's traces, kept for exports; on screen only until a
    // redraw finds no new block.
    std::vector<QLineF> traces;
    const std::vector<QLineF> noTraces;
    // Not `channels`: a block may be waiting there, not drawn yet.
    std::vector<float> drawnBlock;
    bool traceOnScreen = false;
    bool exporting = false;
    // Trigger: read by the trace build, GUI thread only.
    Trigger triggerMode = Trigger::Off;
    float triggerLevel = 0.0f;
    CrossThreadUpdate redrawRequest;
};
