#include "fft.h"

#include "ui_tonvista.h"

#include <cstring>

std::int32_t fft::ioCycleForDevice(const AudioBufferList *inputData)
{
    if (!inputData || inputData->mNumberBuffers == 0)
        return 0;
    const AudioBuffer &buffer = inputData->mBuffers[0];
    const unsigned channels = buffer.mNumberChannels;
    const unsigned floats = buffer.mDataByteSize / sizeof(float);
    const float *d = static_cast<const float *>(buffer.mData);
    if (channels == 0 || !d)
        return 0;
    // A one-channel stream has no second channel to analyse.
    const unsigned analysed = channels > 1 && fftChannIndex.load(std::memory_order_relaxed) == 1;
    float *block = txRe.get();
    float *imaginary = xIm.get();
    float *pairs = bothChans.get();

    // Whole frames only: a trailing partial frame has no last channel.
    for (unsigned i = 0; i + channels <= floats; i += channels) {
        // Only a buffer far longer than the device is asked for can fill a
        // buffer before the end-of-buffer tests; the block then ends early.
        if (count == capacity)
            endOfBlock();
        if (scopeCount + 2 > capacity) {
            doScope();
            scopeCount = 0;
        }
        block[count] = d[i + analysed];
        imaginary[count] = 0;
        ++count;
        pairs[scopeCount] = d[i];
        pairs[scopeCount + 1] = d[i + channels - 1];
        scopeCount += 2;
    }

    if (int(count) > sampleSize.load(std::memory_order_relaxed) - 100)
        endOfBlock();
    if (scopeCount > 17540) {
        doScope();
        scopeCount = 0;
    }
    return 0;
}

void fft::endOfBlock()
{
    count = 0;
    if (!waterFallShown.load(std::memory_order_relaxed) || pausedOn.load(std::memory_order_relaxed)
        || fftRunning.load(std::memory_order_acquire))
        return;
    std::memcpy(xRe.get(), txRe.get(), capacity * sizeof(float));
    fftRunning.store(true, std::memory_order_relaxed);
    // The release hands xRe over to the pass thread.
    passWake.release();
}

void fft::doScope()
{
    if (pausedOn.load(std::memory_order_relaxed) || !oscilloscopeShown.load(std::memory_order_relaxed))
        return;
    ui->oScopeView->pplot(bothChans.get(), 200, audioChannelIndex.load(std::memory_order_relaxed),
                          msDivIndex.load(std::memory_order_relaxed) + 1);
    ui->oScopeView->setNeedsDisplay();
}

void fft::passThreadLoop()
{
    for (;;) {
        passWake.acquire();
        if (passThreadStopping)
            return;
        wfft();
    }
}
