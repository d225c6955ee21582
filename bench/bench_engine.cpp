// Speed of the analysis engine: the spectrum pass at each span as it runs in
// the program (hand-off to the views included), the bare transform, the
// capture callback and one run of each filter.

#include "Application.h"
#include "../tests/support/TestAccess.h"

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// The window and controller as the program builds them, made once. No
// device layer and no start-up: the benchmarks set the state a pass sees
// and feed the controller themselves.
struct Engine {
    Application program{nullptr, Application::Start::later};
    Ui::mainWindow &ui = program.ui;
    std::unique_ptr<fft> &controller = program.controller;
    std::vector<float> block; // one capture block: a tone in noise

    Engine()
    {
        std::mt19937 random(7);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        block.resize(fft::capacity);
        for (int i = 0; i < 4410; ++i)
            block[i] = 0.5f * float(std::sin(2 * M_PI * 1000.0 * i / 44100)) + noise(random);
    }

    // The state a pass sees with the given span and the usual choices: Hann,
    // levels relative to the peak, every pass shown, no averaging.
    void configure(int span, bool bandPass)
    {
        ui.bandWidth->setValue(span);
        controller->specOffSet(nullptr);
        controller->windowFunction = 1;
        ui.plotType->setCurrentIndex(0);
        ui.averageSamples->setCurrentIndex(0);
        ui.updateSpeed->setChecked(true);
        ui.filterType->setCurrentIndex(2);
        controller->doFilter = bandPass;
    }

    void refill() { std::memcpy(TestAccess::xRe(*controller).get(), block.data(), block.size() * sizeof(float)); }
};

// Made on first use and destroyed in main(), while the application exists.
std::unique_ptr<Engine> theEngine;

Engine &engine()
{
    if (!theEngine)
        theEngine = std::make_unique<Engine>();
    return *theEngine;
}

void runPasses(benchmark::State &state, bool bandPass)
{
    Engine &e = engine();
    e.configure(int(state.range(0)), bandPass);
    for (auto _ : state) {
        state.PauseTiming();
        e.refill();
        state.ResumeTiming();
        e.controller->wfft();
    }
    state.counters["N"] = double(e.controller->N);
}

void BM_wfft(benchmark::State &state)
{
    runPasses(state, false);
}
BENCHMARK(BM_wfft)->DenseRange(1, 6)->Unit(benchmark::kMicrosecond);

void BM_wfftBandPass(benchmark::State &state)
{
    runPasses(state, true);
}
BENCHMARK(BM_wfftBandPass)->Arg(1)->Unit(benchmark::kMicrosecond);

// FFTW's real-input transform alone, planned as the program plans it.
void BM_transform(benchmark::State &state)
{
    const int n = int(state.range(0));
    Mixfft::Buffer in = Mixfft::allocateBuffer(n);
    Mixfft::Buffer out = Mixfft::allocateBuffer(2 * (n / 2 + 1));
    auto *spectrum = reinterpret_cast<fftwf_complex *>(out.get());
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.get(), spectrum, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    std::memcpy(in.get(), engine().block.data(), std::min(n, 4410) * sizeof(float));
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out.get());
    }
    fftwf_destroy_plan(plan);
}
BENCHMARK(BM_transform)->Arg(44100)->Arg(22050)->Arg(8820)->Arg(4410)->Arg(2205)->Arg(1102)
    ->Unit(benchmark::kMicrosecond);

// One 441-frame stereo buffer through the capture callback on the
// "WaterFall" tab at span 1, averaged over whole blocks: every tenth buffer
// copies the block and wakes the pass. Each iteration times the ten buffers
// of one block and counts a tenth of that per buffer; as in the program, the
// pass is done before the next block is full (the wait for it is not timed).
void BM_ioCycleForDevice(benchmark::State &state)
{
    Engine &e = engine();
    e.configure(1, false);
    e.ui.tabV->setCurrentIndex(0);
    e.ui.paused->setChecked(false);
    std::vector<float> frames(441 * 2);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = e.block[i / 2];
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {2, std::uint32_t(frames.size() * sizeof(float)), frames.data()};
    TestAccess::count(*e.controller) = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int buffer = 0; buffer < 10; ++buffer)
            e.controller->ioCycleForDevice(&list);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count() / 10);
        while (e.controller->fftRunning)
            QThread::yieldCurrentThread();
    }
}
// The untimed waits for the passes dominate the run: a fixed count of blocks.
BENCHMARK(BM_ioCycleForDevice)->UseManualTime()->Iterations(2000)->Unit(benchmark::kNanosecond);

template <void (fft::*filter)()>
void runFilter(benchmark::State &state)
{
    Engine &e = engine();
    e.controller->Fc = 2500;
    e.controller->Bp = 100;
    for (auto _ : state) {
        state.PauseTiming();
        e.refill();
        state.ResumeTiming();
        (e.controller.get()->*filter)();
    }
}

void BM_lowPass(benchmark::State &state)
{
    runFilter<&fft::lowPass>(state);
}
void BM_highPass(benchmark::State &state)
{
    runFilter<&fft::highPass>(state);
}
void BM_bandPass(benchmark::State &state)
{
    runFilter<&fft::bandPass>(state);
}
BENCHMARK(BM_lowPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_highPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bandPass)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The settings benchmarks save: into a store of their own, in a folder
    // beside the user's (where /tmp may be in memory, a sync would cost
    // nothing).
    const QString configFolder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QDir().mkpath(configFolder);
    QTemporaryDir settingsDir(configFolder + "/tonvista-bench-XXXXXX");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    theEngine.reset();
    return 0;
}
