#include "oscopeView.h"

#include <cstring>

oscopeView::oscopeView(QWidget *parent)
    : QWidget(parent), channels(new float[blockCapacity]()), redrawRequest(this)
{
}

void oscopeView::pplot(const float *block, int, int channelChoice, int timeBase)
{
    std::unique_lock guard(blockLock, std::try_to_lock);
    if (!guard.owns_lock() || !block)
        return;
    isOk = 1;
    waveGain = 100;
    std::memcpy(channels.get(), block, blockCapacity * sizeof(float));
    msDiv = timeBase == 2 ? 5 : timeBase == 3 ? 10 : timeBase;
    audioChannels = channelChoice;
}
