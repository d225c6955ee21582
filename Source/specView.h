#pragma once

#include "CrossThreadUpdate.h"

#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>

// The spectrum plot of the "WaterFall" tab: the latest spectrum line as a
// trace, one bin per column from the offset on.
class specView : public QWidget {
    Q_OBJECT
public:
    static constexpr int lineCapacity = 45000;

    explicit specView(QWidget *parent = nullptr);

    // Takes a new line: count is the analysis length N, peak the peak bin.
    // Pass thread; copies the whole line before it returns.
    void pplot(unsigned count, const float *line, int peak);

    void markerState(int flag);
    void setgrid(int flag);
    void setOffset(int bin);
    void zoomFreq(int column);
    // The marker column (a getter, whatever its name says). Safe from the
    // pass thread: the column is one atomic word.
    int setMarkerFreq() const;

    // Repaint request from any thread.
    void setNeedsDisplay() noexcept { redrawRequest.request(); }

    std::atomic<signed char> markerMode{0};
    std::atomic<signed char> grid1{0};
    // Marker column. Written on the GUI thread, read by the pass's setMarker.
    std::atomic<int> markerFreq{250};
    int specOffSet = 0;

    // The line held. pplot (pass thread) and the draw (GUI thread) meet
    // here; lineLock keeps a hand-over from interleaving with a draw's reads.
    std::mutex lineLock;
    int sampleSize = 8000;
    std::unique_ptr<float[]> Xm;
    int maxLocation = 0;
    unsigned isOk = 0;

private:
    CrossThreadUpdate redrawRequest;
};
