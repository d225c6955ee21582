#pragma once

// The tests' one way into state the program keeps private: the engine's
// buffers, pacing counters and filter histories, and what each view holds of
// the last hand-over to it. Reads and writes here take no lock unless the
// test takes lock(view): use them while no other thread runs, or hold it.

#include "fft.h"
#include "oscopeView.h"
#include "specView.h"
#include "waterFallView.h"

#include <mutex>
#include <utility>
#include <type_traits>

struct TestAccess {
    static Mixfft::Buffer &xRe(fft &c) { return c.xRe; }
    static Mixfft::Buffer &txRe(fft &c) { return c.txRe; }
    static Mixfft::Buffer &bothChans(fft &c) { return c.bothChans; }
    static Mixfft::Buffer &xIm(fft &c) { return c.xIm; }
    static Mixfft::Buffer &spectrumLine(fft &c) { return c.spectrumLine; }
    // The level of a bin of the engine's line, or of a spectrum view's copy
    // of it: made from the power where the pass left one.
    static float level(fft &c, int bin) { return c.lineLevels.level(c.spectrumLine.get(), bin); }
    static const LineLevels &lineLevels(fft &c) { return c.lineLevels; }
    static Mixfft::Buffer &yRe(fft &c) { return c.yRe; }
    static Mixfft::Buffer &yIm(fft &c) { return c.yIm; }
    // The pass's step from the transform's output (yRe, yIm, N as set) to
    // the powers and the peak's magnitude (maxLocation its bin).
    static float powersAndPeak(fft &c) { return c.powersAndPeak(); }
    // The levels the last draw of each view drew: the trace's 1000 bins from
    // the offset, the waterfall row's.
    static const std::array<float, specView::plotWidth> &traceBins(const specView &view) { return view.traceBins; }
    static const std::array<float, waterFallView::imageWidth> &fallRow(const waterFallView &view)
    {
        return view.rowIn.levels;
    }
    template <typename View>
    static float heldLevel(View &view, int bin)
    {
        const auto &payload = held(view);
        return payload.levels.level(payload.Xm.get(), bin);
    }
    static unsigned &count(fft &c) { return c.count; }
    static unsigned &scopeCount(fft &c) { return c.scopeCount; }
    static int &slower(fft &c) { return c.slower; }
    static int &averageCount(fft &c) { return c.averageCount; }
    static fft::BiquadHistory &lowPassHistory(fft &c) { return c.lowPassHistory; }
    static fft::BiquadHistory &highPassHistory(fft &c) { return c.highPassHistory; }
    static fft::BiquadHistory &bandPassHistory(fft &c) { return c.bandPassHistory; }
    // The oscilloscope's trigger mode and level.
    static std::pair<oscopeView::Trigger, float> trigger(const oscopeView &view)
    {
        return {view.triggerMode, view.triggerLevel};
    }

    // The view's copy of the last line or block handed over (Xm, sampleSize,
    // maxLocation; Xm, markerFreq, markerOut; channels, audioChannels, msDiv,
    // waveGain), its new-data flag and the lock that guards both.
    template <typename View>
    static auto &held(View &view) { return in(view).payload; }
    template <typename View>
    static auto &isOk(View &view) { return in(view).isOk; }
    template <typename View>
    static auto &lock(View &view) { return in(view).lock; }
    // Run on the GUI thread after each take, lock free, where the draw
    // begins: a test holds the paint there.
    template <typename View>
    static auto &drawStarts(View &view) { return in(view).drawStarts; }

    // The spectrum view's picture as a paint lays it, but for its strokes
    // and labels: the trace and what lies around it.
    static void paintTrace(const specView &view, QPainter &painter)
    {
        view.paintPicture(painter, view.traceDisplay, {}, specView::Device::exportDevice);
    }
    // Changes whenever the spectrum view draws the image of its grid, marker
    // lines and steady labels anew.
    static qint64 steadyOverlayKey(const specView &view) { return view.steadyOverlay.image.cacheKey(); }

private:
    template <typename View>
    static auto &in(View &view)
    {
        if constexpr (std::is_same_v<std::remove_const_t<View>, oscopeView>)
            return view.blockIn;
        else
            return view.lineIn;
    }
};
