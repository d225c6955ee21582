// What the saves of user actions cost the GUI thread, the settings store on
// the disk the benchmark runs on: setPrefs alone, and one step of the offset
// slider, whose action saves twice.

#include "Application.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// The window and a controller marked past its start-up, so that every save
// point saves. No device layer, and no start-up, which would read and write
// the settings store itself.
struct SavingController {
    Application program{nullptr, Application::Start::later};
    Ui::mainWindow &ui = program.ui;
    std::unique_ptr<fft> &controller = program.controller;

    SavingController() { controller->StartNow = 1; }
};

void BM_setPrefs(benchmark::State &state)
{
    SavingController saving;
    for (auto _ : state)
        saving.controller->setPrefs();
}
BENCHMARK(BM_setPrefs)->Unit(benchmark::kMicrosecond);

void BM_offsetSliderStep(benchmark::State &state)
{
    SavingController saving;
    int step = 0;
    for (auto _ : state)
        saving.ui.offS->setValue(++step % 2);
}
BENCHMARK(BM_offsetSliderStep)->Unit(benchmark::kMicrosecond);

} // namespace
