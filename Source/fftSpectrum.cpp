#include "fft.h"

#include "ui_tonvista.h"

#include "PeakSearch.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <pthread.h>

namespace {

// w(i) of window 1 (Hann), 2 and 3 (Blackman-Harris, 3 and 4 terms). For the
// Blackman-Harris windows each cosine is rounded to single precision before
// it is weighted.
double windowValue(int window, int i, int n)
{
    const double phi = i * 6.283185307 / (n - 1);
    switch (window) {
    case 1:
        return 0.5 - 0.5 * std::cos(phi);
    case 2:
        return 0.42323 - 0.49755 * double(float(std::cos(phi)))
               + 0.07922 * double(float(std::cos(2 * phi)));
    default:
        return 0.35875 - 0.48829 * double(float(std::cos(phi)))
               + 0.14128 * double(float(std::cos(2 * phi)))
               - 0.01168 * double(float(std::cos(3 * phi)));
    }
}

} // namespace

// Index of m in windowLengths, or -1 for any other length.
int fft::windowLengthIndex(int m)
{
    for (std::size_t k = 0; k < std::size(windowLengths); ++k)
        if (windowLengths[k] == m)
            return int(k);
    return -1;
}

void fft::prepareWindowTables()
{
    for (std::size_t k = 0; k < std::size(windowLengths); ++k) {
        const int m = windowLengths[k];
        windowSums[0][k] = m;
        for (int window = 1; window <= 3; ++window) {
            std::vector<double> &table = windowTables[window - 1][k];
            table.resize(m);
            double sum = 0;
            for (int i = 0; i < m; ++i) {
                table[i] = windowValue(window, i, m);
                sum += table[i];
            }
            windowSums[window][k] = sum;
        }
    }
}

// Windows the points the block put in, the window spread over just those:
// run over the zero-filled tail too, it would meet the samples with its
// rising part only, a ramp that leaks worse than no window. The tail stays
// zero. Returns the window's sum over the captured points; the window used
// goes to `applied`.
double fft::applyWindow(int captured, int &applied)
{
    const int chosen = windowFunction.load(std::memory_order_relaxed);
    const int window = chosen >= 1 && chosen <= 3 ? chosen : 0;
    const int k = windowLengthIndex(captured);
    applied = 0;
    // The span table gives no other length; should one come, it stays
    // unwindowed.
    if (k < 0)
        return captured;
    applied = window;
    if (window > 0) {
        const double *w = windowTables[window - 1][k].data();
        float *x = xRe.get();
        for (int i = 0; i < captured; ++i)
            x[i] = float(double(x[i]) * w[i]);
    }
    return windowSums[window][k];
}

void fft::startPassThread()
{
    passThread = std::thread(&fft::passThreadLoop, this);
}

// GUI thread, at shutdown: the pass under way, if any, ends first.
void fft::stopPassThread()
{
    passThreadStopping = true;
    passWake.release();
    passThread.join();
}

// Pass thread: one pass per wake-up from endOfBlock.
void fft::passThreadLoop()
{
    // Named, so that profilers and the live measurements tell it apart.
    pthread_setname_np(pthread_self(), "tonvista-pass");
    for (;;) {
        passWake.acquire();
        if (passThreadStopping)
            return;
        wfft();
    }
}

void fft::wfft()
{
    {
        const std::lock_guard guard(fftLock);
        runPass();
    }
    fftRunning.store(false, std::memory_order_release);
}

// Zero-fills the block for the span. Returns the analysis length and, in
// `filled`, how many of its points lie before the zero-filled part.
int fft::prepareBlock(int &filled)
{
    const int n = sampleSize.load(std::memory_order_relaxed);
    const int span = bandwidthValue.load(std::memory_order_relaxed);
    const int length = span == 1 ? 44100 : span == 2 ? 22050 : span == 3 ? 8820 : n;
    keepLevelsBeyond(length / 2);
    const auto zeroFill = [this](int from, int to, int length, int &filled) {
        std::fill(xRe.get() + from, xRe.get() + to, 0.0f);
        filled = to >= length ? std::min(from, length) : length;
        return length;
    };
    switch (span) {
    case 1:
    case 2:
    case 3:
        return zeroFill(4410, length, length, filled);
    case 6:
        std::fill(spectrumLine.get() + 551, spectrumLine.get() + 2000, 0.0f);
        return zeroFill(551, 2000, length, filled);
    default:
        filled = length;
        return length;
    }
}

// The bins from `bins` on keep what the line before left there, which the
// views show at span 6 or in a narrow window: those still powers become
// levels of that line first. Once after a change to a shorter line.
void fft::keepLevelsBeyond(int bins)
{
    if (lineLevels.bins <= bins)
        return;
    lineLevels.toLevels(spectrumLine.get() + bins, bins, lineLevels.bins);
    lineLevels.bins = bins;
    lineLevels.last = std::min(lineLevels.last, bins);
    lineLevels.first = std::min(lineLevels.first, lineLevels.last);
}

void fft::runPass()
{
    // Read before any control the pass reads: a line whose count is that of
    // the hold's last clear was made with the controls as they are since.
    unsigned holdEpoch = ui->sView->holdEpoch();
    // Before the filters, whose state may ring on after the source stops.
    lineTraits.silent = blockSilent();
    filterBlock();
    if (!throttle())
        return;
    const std::optional<double> windowSum = windowAndTransform();
    if (!windowSum)
        return;
    // Read once: the levels made and the sum must agree.
    const int average = averageSamplesIndex.load(std::memory_order_relaxed);
    const LevelUnit unit = levels(powersAndPeak(), *windowSum, average >= 1);
    if (this->average(average, holdEpoch))
        handOff(unit, holdEpoch);
}

// Exact zeros throughout: a source that stopped, or a paused player.
bool fft::blockSilent() const
{
    const float *x = xRe.get();
    const int n = std::clamp(sampleSize.load(std::memory_order_relaxed), 0, capacity);
    return std::all_of(x, x + n, [](float v) { return v == 0.0f; });
}

void fft::filterBlock()
{
    if (!doFilter.load(std::memory_order_relaxed))
        return;
    switch (filterTypeIndex.load(std::memory_order_relaxed)) {
    case 0:
        lowPass();
        break;
    case 1:
        highPass();
        break;
    default:
        bandPass();
        break;
    }
}

// With the update speed off, one pass in three goes on: the first, then
// every third.
bool fft::throttle()
{
    if (updateSpeedOn.load(std::memory_order_relaxed))
        return true;
    if (slower != 3) {
        ++slower;
        return false;
    }
    slower = 1;
    return true;
}

// Sets N and returns the window's sum over the captured points; nothing,
// with the pass to end, for a length without a plan.
std::optional<double> fft::windowAndTransform()
{
    int filled = 0;
    N = prepareBlock(filled);
    int window = 0;
    const double windowSum = applyWindow(filled, window);
    lineTraits.mainLobe = mainLobeHalfWidth(window, N, filled);
    if (!transform.transform(N, xRe.get(), yRe.get(), yIm.get()))
        return std::nullopt;
    return windowSum;
}

// The powers (squared magnitudes) of bins 0 to N/2 - 1 into spectrumLine,
// and the peak's magnitude. Bins 0 to 10 never count as the peak; of equal
// magnitudes the lowest bin wins. The search compares powers and takes a
// square root only where the power exceeds the highest so far: a higher
// power may still have the same single-precision magnitude (the square root
// maps about two floats onto one), and then the lower bin stays the peak.
float fft::powersAndPeak()
{
    const int bins = N / 2;
    float *line = spectrumLine.get();
    const float *re = yRe.get();
    const float *im = yIm.get();
    for (int i = 0; i < bins; ++i)
        line[i] = re[i] * re[i] + im[i] * im[i];
    float peak = -100;
    float peakPower = -1;
    int peakBin = -1;
    for (int i = 11; i < bins; ++i)
        if (line[i] > peakPower) {
            peakPower = line[i];
            const float m = std::sqrt(peakPower);
            if (m > peak) {
                peak = m;
                peakBin = i;
            }
        }
    if (peakBin >= 0)
        maxLocation = float(peakBin);
    return peak;
}

// The powers as levels in dB: relative to the peak, absolute, or dBFS,
// where a full-scale sine on a bin centre has the magnitude windowSum / 2.
// dBFS levels are kept 100 up, as the relative ones are: 0 dBFS lies on the
// plot's 0 dB line and is the waterfall's brightest colour, and the views'
// v - 100 gives dBFS. Only the bins the displays read become levels: the
// 1000 from the offset and one on each side (Find Peak's neighbours), the
// marker's and Find Peak's among them; all of them when the average sums
// them or the trace hold keeps them. The rest stay powers, for a reader to
// convert (lineLevels).
LevelUnit fft::levels(float peak, double windowSum, bool averaging)
{
    const int bins = N / 2;
    const int type = plotTypeIndex.load(std::memory_order_relaxed);
    const bool fullScale = type == 2;
    lineLevels.relative = type == 0;
    lineLevels.peak = peak;
    lineLevels.offset = fullScale ? 100 + 20 * std::log10(2 / windowSum) : 30;
    lineLevels.bins = bins;
    if (averaging || ui->sView->holdsLevels()) {
        lineLevels.first = 0;
        lineLevels.last = bins;
    } else {
        const int offset = spectrumOffSet.load(std::memory_order_relaxed);
        lineLevels.first = std::clamp(offset - 1, 0, bins);
        lineLevels.last = std::clamp(offset + specView::plotWidth + 1, lineLevels.first, bins);
    }
    lineLevels.convert(spectrumLine.get() + lineLevels.first, lineLevels.last - lineLevels.first);
    return fullScale ? LevelUnit::dBFS : LevelUnit::db;
}

// Averaging over 2 x A lines: false while the sum is still short, else the
// mean replaces the line, and holdEpoch becomes that of the sum's first line;
// the mean is silent when every line of it is.
bool fft::average(int a, unsigned &holdEpoch)
{
    if (a < 1)
        return true;
    const int bins = N / 2;
    float *line = spectrumLine.get();
    float *sum = avergaeSpectrumLine.get();
    if (averageCount == 1) {
        std::copy(line, line + bins, sum);
        sumHoldEpoch = holdEpoch;
        sumSilent = lineTraits.silent;
        averageCount = 2;
    } else {
        for (int i = 0; i < bins; ++i)
            sum[i] += line[i];
        sumSilent = sumSilent && lineTraits.silent;
        ++averageCount;
    }
    if (2 * a >= averageCount)
        return false;
    const float passes = float(2 * a);
    for (int i = 0; i < bins; ++i)
        line[i] = sum[i] / passes;
    averageCount = 1;
    holdEpoch = sumHoldEpoch;
    lineTraits.silent = sumSilent;
    return true;
}

// The only step that reaches the views: each copies the part of the line it
// draws, its N/2 values and what makes them levels, before it returns, and
// waits for no paint. The spectrum view's trace hold is updated by its draw,
// on the GUI thread, from the line it takes; the pass gives only the line's
// hold epoch, read at the pass's start (an atomic the GUI thread counts up at
// each clear), so that the two threads share no hold data and no lock beyond
// the hand-over's.
void fft::handOff(LevelUnit unit, unsigned holdEpoch)
{
    setMarker();
    const float *line = spectrumLine.get();
    ui->waterFall->wF(line, markerFreq, markerOutOn.load(std::memory_order_relaxed), N / 2, lineLevels);
    ui->sView->pplot(unsigned(N), line, int(maxLocation), unit, holdEpoch, lineLevels, lineTraits);
    spectrumViewsUpdate.request();
}
