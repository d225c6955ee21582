#pragma once

#include "CrossThreadUpdate.h"

#include <QWidget>

#include <memory>
#include <mutex>

// The two-channel oscilloscope of the "Oscilloscope" tab.
class oscopeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int blockCapacity = 45000;

    explicit oscopeView(QWidget *parent = nullptr);

    // Takes a block of (first, last channel) pairs, the channel choice and
    // the time base. Called on the I/O thread: it never waits.
    void pplot(const float *block, int count, int channelChoice, int timeBase);

    void setNeedsDisplay() noexcept { redrawRequest.request(); }

    // The block held. pplot (I/O thread) and the draw (GUI thread) meet
    // here. pplot only try-locks: while a draw holds the lock, the block is
    // dropped and the next one (200 ms later) is taken instead.
    std::mutex blockLock;
    std::unique_ptr<float[]> channels;
    int audioChannels = 0;
    int msDiv = 1;
    int waveGain = 100;
    unsigned isOk = 0;

private:
    CrossThreadUpdate redrawRequest;
};
