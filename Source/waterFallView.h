#pragma once

#include "CrossThreadUpdate.h"

#include <QWidget>

#include <memory>
#include <mutex>

// The waterfall of the "WaterFall" tab: one colour row per spectrum line,
// the newest at the bottom.
class waterFallView : public QWidget {
    Q_OBJECT
public:
    static constexpr int lineCapacity = 45000;

    explicit waterFallView(QWidget *parent = nullptr);

    // Takes a new line with the marker column and whether the marker is on.
    // Pass thread; copies the whole line before it returns.
    void wF(const float *line, unsigned column, int markerOn);
    void setOffset(int offset);

    void setNeedsDisplay() noexcept { redrawRequest.request(); }

    int spectrumOffSet = 0;

    // The line held. wF (pass thread) and the row build (GUI thread) meet
    // here; lineLock keeps the copy and the reads apart.
    std::mutex lineLock;
    std::unique_ptr<float[]> Xm;
    unsigned markerFreq = 0;
    int markerOut = 0;
    int isOk = 0;

private:
    CrossThreadUpdate redrawRequest;
};
