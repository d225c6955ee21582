#include "fft.h"

#include "ui_tonvista.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// I/O thread: the device layer's callback, once per buffer of bufferFrames
// frames, with the controller as its target.
std::int32_t fft::captureProc(void *target, const AudioBufferList *inputData, void *)
{
    return static_cast<fft *>(target)->ioCycleForDevice(inputData);
}

// A block ends with the buffer that takes the count past sampleSize - 100.
std::uint32_t fft::blockFrames() const
{
    const unsigned threshold = unsigned(std::max(0, sampleSize.load(std::memory_order_relaxed) - 100));
    return (threshold / bufferFrames + 1) * bufferFrames;
}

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
    const unsigned frames = floats / channels;
    constexpr unsigned full = capacity;
    for (unsigned frame = 0; frame < frames;) {
        // Only a buffer far longer than the device is asked for can fill a
        // buffer before the end-of-buffer tests; the block then ends early.
        if (count == full)
            endOfBlock();
        if (scopeCount + 2 > full) {
            doScope();
            scopeCount = 0;
        }
        const unsigned run = std::min({frames - frame, full - count, (full - scopeCount) / 2});
        const float *f = d + std::size_t(frame) * channels;
        for (unsigned k = 0; k < run; ++k, f += channels) {
            block[count + k] = f[analysed];
            imaginary[count + k] = 0;
            pairs[scopeCount + 2 * k] = f[0];
            pairs[scopeCount + 2 * k + 1] = f[channels - 1];
        }
        frame += run;
        count += run;
        scopeCount += 2 * run;
    }

    if (int(count) > sampleSize.load(std::memory_order_relaxed) - 100)
        endOfBlock();
    // The twentieth buffer of 441 frames takes the pairs past this.
    if (scopeCount > 2 * scopeFrames - 100) {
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

static_assert(fft::scopeFrames == unsigned(oscopeView::blockFrames), "the scope draws and exports whole blocks");

// I/O thread: the view copies the block under a try-lock that a redraw holds
// only for its own copy of it.
void fft::doScope()
{
    if (pausedOn.load(std::memory_order_relaxed) || !oscilloscopeShown.load(std::memory_order_relaxed))
        return;
    ui->oScopeView->pplot(bothChans.get(), 200, audioChannelIndex.load(std::memory_order_relaxed),
                          msDivIndex.load(std::memory_order_relaxed) + 1);
    ui->oScopeView->setNeedsDisplay();
}

void fft::trigger(QObject *)
{
    const float level = float(ui->triggerLevel->value()) / 100.0f;
    char shown[16];
    std::snprintf(shown, sizeof shown, "%.2f", double(level));
    ui->triggerLevelValue->setText(shown);
    ui->oScopeView->setTrigger(oscopeView::Trigger(std::clamp(ui->triggerMode->currentIndex(), 0, 2)), level);
}
