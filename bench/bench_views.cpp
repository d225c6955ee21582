// Cost of the GUI thread's work per spectrum line: one trace draw with grid,
// marker and labels, and one waterfall row with its blit, each rendered into
// an offscreen image as the paint event does it. And, once per Copy or Export
// Data, the CSV of the longest line and of the scope's block.

#include "Application.h"
#include "specView.h"
#include "waterFallView.h"
#include "../tests/support/TestAccess.h"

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
        TestAccess::isOk(view) = 1;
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
        TestAccess::isOk(view) = 1;
        view.render(&target);
    }
}
BENCHMARK(BM_waterfallRow)->Unit(benchmark::kMicrosecond);

// The CSV that Copy puts on the clipboard, of the tab given: 0, the spectrum
// line at span 1 (22050 rows); 1, the scope's block (22500 rows).
void BM_captureCsv(benchmark::State &state)
{
    Application program(nullptr, Application::Start::later);
    Ui::mainWindow &ui = program.ui;
    const std::vector<float> line = spectrumLine();
    ui.sView->pplot(44100, line.data(), 380);
    QImage target(ui.sView->size(), QImage::Format_RGB32);
    ui.sView->render(&target);
    std::vector<float> block(oscopeView::blockCapacity);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = float(0.8 * std::sin(i * 0.0713));
    ui.oScopeView->pplot(block.data(), 200, 2, 1);
    ui.oScopeView->render(&target);
    ui.tabV->setCurrentIndex(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(program.controller->captureCsv());
}
BENCHMARK(BM_captureCsv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
