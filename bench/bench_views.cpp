// Cost of the GUI thread's work per spectrum line: one trace draw with grid,
// marker and labels, and one waterfall row with its blit, each rendered into
// an offscreen image as the paint event does it.

#include "specView.h"
#include "waterFallView.h"

#include <QImage>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// A spectrum line of levels as a pass leaves it: a peak at 100 over a floor
// around 40, some bins noisy.
std::vector<float> spectrumLine()
{
    std::vector<float> line(specView::lineCapacity);
    for (std::size_t i = 0; i < line.size(); ++i)
        line[i] = float(40 + 10 * std::sin(i * 0.37) + 50 * std::exp(-std::abs(double(i) - 380) / 8));
    return line;
}

void BM_drawFFT(benchmark::State &state)
{
    specView view;
    view.setFixedSize(specView::plotWidth, specView::plotHeight);
    view.setgrid(1);
    view.markerState(1);
    view.zoomFreq(250);
    const std::vector<float> line = spectrumLine();
    view.pplot(4410, line.data(), 380);
    QImage target(view.size(), QImage::Format_RGB32);
    for (auto _ : state) {
        view.isOk = 1;
        view.render(&target);
    }
}
BENCHMARK(BM_drawFFT)->Unit(benchmark::kMicrosecond);

void BM_waterfallRow(benchmark::State &state)
{
    waterFallView view;
    view.setFixedSize(waterFallView::imageWidth, waterFallView::imageHeight);
    const std::vector<float> line = spectrumLine();
    view.wF(line.data(), 250, 1);
    QImage target(view.size(), QImage::Format_RGB32);
    for (auto _ : state) {
        view.isOk = 1;
        view.render(&target);
    }
}
BENCHMARK(BM_waterfallRow)->Unit(benchmark::kMicrosecond);

} // namespace
