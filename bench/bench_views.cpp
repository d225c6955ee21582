// Cost of the GUI thread's work per spectrum line: one trace draw with grid,
// marker and labels, and one waterfall row with its blit, each rendered into
// an offscreen image as the paint event does it. And, once per Copy, Save
// Image or Export Data, the CSV of the longest line and of the scope's block
// and the pictures of the display area. And the
// hand-offs: what the pass pays per line at each analysis length, what the
// I/O thread pays per scope block, and how long a hand-off takes while the
// GUI thread paints without pause.

#include "Application.h"
#include "oscopeView.h"
#include "specView.h"
#include "waterFallView.h"
#include "../tests/support/TestAccess.h"

#include <QImage>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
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

// One trace draw with grid and marker; with a hold, each draw also takes
// the line into it and draws the held trace, which a louder line drawn
// first keeps 12 dB above the trace. Live, both markers are shown and each
// draw takes a line of its own, whose levels move the read-outs' digits as
// live sound does; on a screen of the scale given.
void drawFFT(benchmark::State &state, HoldMode hold, bool live = false, int scale = 1)
{
    specView view;
    view.setFixedSize(specView::plotWidth, specView::plotHeight);
    view.setgrid(1);
    view.markerState(1);
    view.zoomFreq(250);
    view.setHoldMode(hold);
    if (live)
        view.setMarkerB(600);
    const std::vector<float> line = spectrumLine();
    QImage target(view.size() * scale, QImage::Format_RGB32);
    target.setDevicePixelRatio(scale);
    std::vector<float> louder = line;
    for (float &level : louder)
        level += 12;
    view.pplot(4410, louder.data(), 380);
    view.render(&target);
    view.pplot(4410, line.data(), 380);
    std::vector<std::vector<float>> lines(live ? 40 : 0, line);
    for (std::size_t k = 0; k < lines.size(); ++k)
        for (float &level : lines[k])
            level += float(k) * 0.7f;
    std::size_t next = 0;
    for (auto _ : state) {
        if (live) {
            view.pplot(4410, lines[next].data(), 380);
            next = (next + 1) % lines.size();
        } else {
            TestAccess::isOk(view) = 1;
        }
        view.render(&target);
    }
}

void BM_drawFFT(benchmark::State &state)
{
    drawFFT(state, HoldMode::off);
}
BENCHMARK(BM_drawFFT)->Unit(benchmark::kMicrosecond);

void BM_drawFFTHold(benchmark::State &state)
{
    drawFFT(state, HoldMode::peak);
}
BENCHMARK(BM_drawFFTHold)->Unit(benchmark::kMicrosecond);

void BM_drawFFTLive(benchmark::State &state)
{
    drawFFT(state, HoldMode::off, true, int(state.range(0)));
}
BENCHMARK(BM_drawFFTLive)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// One waterfall row and the paint of the whole view, on a screen of the
// scale given.
void BM_waterfallRow(benchmark::State &state)
{
    const int scale = int(state.range(0));
    waterFallView view;
    view.setFixedSize(waterFallView::imageWidth, waterFallView::imageHeight);
    const std::vector<float> line = spectrumLine();
    view.wF(line.data(), 250, 1);
    QImage target(view.size() * scale, QImage::Format_RGB32);
    target.setDevicePixelRatio(scale);
    for (auto _ : state) {
        TestAccess::isOk(view) = 1;
        view.render(&target);
    }
}
BENCHMARK(BM_waterfallRow)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The scope's trigger search over a whole block at each time base of the
// pop-up (frames a column), in its worst case: a sine that swings below the
// level (arming the search at every period) but never reaches it, so that
// every frame that leaves a full trace is looked at.
void BM_triggerSearch(benchmark::State &state)
{
    const int msDiv = int(state.range(0));
    std::vector<float> block(oscopeView::blockCapacity);
    for (int k = 0; k < oscopeView::blockCapacity / 2; ++k)
        block[2 * k] = block[2 * k + 1] = float(0.5 * std::sin(2 * M_PI * 443 * k / 44100.0));
    for (auto _ : state) {
        const int frame = oscopeView::triggerFrame(block.data(), 0, msDiv, oscopeView::Trigger::Rising, 0.9f);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_triggerSearch)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMicrosecond);

// The pass's hand-off of one line of analysis length N to both views, as
// fft::handOff makes it.
void BM_lineHandOff(benchmark::State &state)
{
    const int n = int(state.range(0));
    specView view;
    waterFallView fall;
    const std::vector<float> line = spectrumLine();
    for (auto _ : state) {
        fall.wF(line.data(), 250, 1, n / 2);
        view.pplot(unsigned(n), line.data(), 380);
    }
}
BENCHMARK(BM_lineHandOff)->Arg(1102)->Arg(4410)->Arg(44100)->Unit(benchmark::kMicrosecond);

// The I/O thread's hand-off of one block to the scope, at each time base.
void BM_scopeHandOff(benchmark::State &state)
{
    oscopeView scope;
    std::vector<float> block(oscopeView::blockCapacity, 0.5f);
    for (auto _ : state)
        scope.pplot(block.data(), 200, 2, int(state.range(0)));
}
BENCHMARK(BM_scopeHandOff)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

// A hand-off of N = 4410 every 200 us from another thread while this one, the
// GUI thread, repaints both views flat out: the longest and the mean time a
// hand-off took, in microseconds, and the lines drawn.
void BM_handOffWhilePainting(benchmark::State &state)
{
    specView view;
    view.setFixedSize(specView::plotWidth, specView::plotHeight);
    view.setgrid(1);
    view.markerState(1);
    waterFallView fall;
    fall.setFixedSize(waterFallView::imageWidth, waterFallView::imageHeight);
    QImage viewTarget(view.size(), QImage::Format_RGB32), fallTarget(fall.size(), QImage::Format_RGB32);
    const std::vector<float> line = spectrumLine();
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    double longest = 0, total = 0;
    long handOffs = 0;
    std::thread pass([&] {
        for (Clock::time_point next = Clock::now(); !stop.load(std::memory_order_relaxed);) {
            while (Clock::now() < next) {
            }
            const Clock::time_point start = Clock::now();
            fall.wF(line.data(), 250, 1, 2205);
            view.pplot(4410, line.data(), 380);
            const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            longest = std::max(longest, took);
            total += took;
            ++handOffs;
            next = start + std::chrono::microseconds(200);
        }
    });
    for (auto _ : state) {
        view.render(&viewTarget);
        fall.render(&fallTarget);
    }
    stop = true;
    pass.join();
    state.counters["handOffMaxUs"] = longest;
    state.counters["handOffMeanUs"] = handOffs ? total / double(handOffs) : 0;
    state.counters["handOffs"] = double(handOffs);
}
BENCHMARK(BM_handOffWhilePainting)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// Every view with something drawn: the spectrum line at span 1 (22050
// bins), a full waterfall of lines that differ, as a live floor does (a
// PNG of one colour costs nothing to pack), and a full scope block.
void showSomething(Ui::mainWindow &ui)
{
    const std::vector<float> line = spectrumLine();
    ui.sView->pplot(44100, line.data(), 380);
    QImage target(ui.sView->size(), QImage::Format_RGB32);
    ui.sView->render(&target);
    std::vector<float> row(line.size());
    QImage rows(waterFallView::imageWidth, waterFallView::imageHeight, QImage::Format_RGB32);
    for (int r = 0; r < waterFallView::imageHeight; ++r) {
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = line[i] + float(6 * std::sin(double(i) * 1.3 + r * 0.7));
        ui.waterFall->wF(row.data(), 250, 1);
        ui.waterFall->render(&rows);
    }
    std::vector<float> block(oscopeView::blockCapacity);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = float(0.8 * std::sin(i * 0.0713));
    ui.oScopeView->pplot(block.data(), 200, 2, 1);
    ui.oScopeView->render(&target);
}

// The CSV that Copy puts on the clipboard, of the tab given: 0, the spectrum
// line at span 1 (22050 rows); 1, the scope's block (22500 rows).
void BM_captureCsv(benchmark::State &state)
{
    Application program(nullptr, Application::Start::later);
    showSomething(program.ui);
    program.ui.tabV->setCurrentIndex(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(program.controller->captureCsv());
}
BENCHMARK(BM_captureCsv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A picture of the WaterFall tab's display area, as Copy (PDF and PNG) and
// Save Image make it: 0, PDF; 1, PNG; 2, SVG. All on the GUI thread.
void BM_capturePicture(benchmark::State &state)
{
    Application program(nullptr, Application::Start::later);
    showSomething(program.ui);
    const fft &controller = *program.controller;
    const auto picture = [&] {
        switch (state.range(0)) {
        case 0: return controller.capturePdf();
        case 1: return controller.capturePng();
        default: return controller.captureSvg();
        }
    };
    qsizetype bytes = 0;
    for (auto _ : state)
        bytes = picture().size();
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_capturePicture)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
