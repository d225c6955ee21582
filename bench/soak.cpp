// The soak run: the program on the PulseAudio device layer, built and shown
// as main() does (the same Application), measured from inside
// for a given time. Run by bench/soak.sh, which provides the services and
// the settings.
//
//   tonvista-soak SECONDS [SAMPLES_FILE]
//
// Every second it samples the resident memory and the device layer's
// counters (one line per second to SAMPLES_FILE); a 10 ms timer on the GUI
// thread measures how late it fires, which is the longest the GUI thread was
// kept from its event loop. At the end it prints one summary line per figure
// and exits 0 when every goal is met, 1 when one is missed, 2 when the run
// itself failed.

#include "Application.h"
#include "platform/PulseAudioDevice.h"
#include "PaintCounter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int tickMs = 10;
// The start-up (window mapped, device started, first data) is not the
// steady state the stall goal is about.
constexpr int settleMs = 3000;
constexpr double stallGoalMs = 50;
constexpr double growthGoalKB = 1024;

long residentKB()
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    std::fclose(status);
    return kb;
}

struct Sample {
    double seconds;
    long rssKB;
    std::uint64_t delivered;
    std::uint64_t dropped;
    long paints;
};

} // namespace

int main(int argc, char *argv[])
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    std::FILE *samplesFile = argc > 2 ? std::fopen(argv[2], "w") : nullptr;
    if (seconds < 10) {
        std::fprintf(stderr, "tonvista-soak: give at least 10 seconds\n");
        return 2;
    }

    QApplication app(argc, argv);
    Application program;
    PulseAudioDevice &audioDevices = program.devices<PulseAudioDevice>();
    PaintCounter waterFallPaints;
    program.ui.waterFall->installEventFilter(&waterFallPaints);
    program.window.show();

    QElapsedTimer clock;
    clock.start();
    std::vector<Sample> samples;
    samples.reserve(std::size_t(seconds) + 2);

    double longestStallMs = 0;
    double longestStallAt = 0;
    long stallsOver20 = 0;
    qint64 lastTickNs = clock.nsecsElapsed();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 nowNs = clock.nsecsElapsed();
        const double lateMs = (nowNs - lastTickNs) / 1e6 - tickMs;
        lastTickNs = nowNs;
        if (nowNs / 1000000 < settleMs)
            return;
        if (lateMs > 20)
            ++stallsOver20;
        if (lateMs > longestStallMs) {
            longestStallMs = lateMs;
            longestStallAt = nowNs / 1e9;
        }
    });
    tick.start(tickMs);

    const auto sample = [&] {
        samples.push_back({clock.nsecsElapsed() / 1e9, residentKB(), audioDevices.deliveredBuffers(),
                           audioDevices.droppedChunks(), waterFallPaints.paints});
        const Sample &s = samples.back();
        if (samplesFile)
            std::fprintf(samplesFile, "%.3f %ld %llu %llu %ld\n", s.seconds, s.rssKB,
                         static_cast<unsigned long long>(s.delivered),
                         static_cast<unsigned long long>(s.dropped), s.paints);
    };
    sample();
    QTimer perSecond;
    perSecond.setTimerType(Qt::PreciseTimer);
    QObject::connect(&perSecond, &QTimer::timeout, [&] {
        sample();
        if (samples.size() > std::size_t(seconds))
            app.exit(0);
    });
    perSecond.start(1000);

    app.exec();
    if (samplesFile)
        std::fclose(samplesFile);

    // Growth is measured from the end of the first minute; a run shorter
    // than two minutes measures it over its second half instead.
    const std::size_t baseline = seconds >= 120 ? 60 : std::size_t(seconds) / 2;
    const Sample &first = samples[baseline];
    const Sample &last = samples.back();
    long peakAfter = first.rssKB;
    // Delivery that stops for a whole second after the start-up is a gap.
    long gaps = 0;
    for (std::size_t i = baseline; i < samples.size(); ++i)
        peakAfter = std::max(peakAfter, samples[i].rssKB);
    for (std::size_t i = std::size_t(settleMs / 1000) + 1; i < samples.size(); ++i)
        if (samples[i].delivered == samples[i - 1].delivered)
            ++gaps;
    const double growthKB = double(last.rssKB - first.rssKB);
    const double span = last.seconds - samples[3].seconds;

    std::printf("duration            %.0f s\n", last.seconds);
    std::printf("rss at %3.0f s        %.1f MB\n", first.seconds, first.rssKB / 1024.0);
    std::printf("rss at end          %.1f MB (peak after %.0f s: %.1f MB)\n", last.rssKB / 1024.0,
                first.seconds, peakAfter / 1024.0);
    std::printf("rss growth          %+.0f KB from %.0f s to the end (goal < %.0f KB)\n", growthKB,
                first.seconds, growthGoalKB);
    std::printf("buffers delivered   %llu (%.1f a second after the start-up)\n",
                static_cast<unsigned long long>(last.delivered),
                double(last.delivered - samples[3].delivered) / span);
    std::printf("chunks dropped      %llu (goal 0)\n", static_cast<unsigned long long>(last.dropped));
    std::printf("delivery gaps       %ld whole seconds without a buffer (goal 0)\n", gaps);
    std::printf("waterfall paints    %.1f a second\n", double(last.paints - samples[3].paints) / span);
    std::printf("longest GUI stall   %.1f ms at %.1f s, %ld over 20 ms (goal < %.0f ms)\n", longestStallMs,
                longestStallAt, stallsOver20, stallGoalMs);

    int status = 0;
    const auto missed = [&status](const char *what) {
        std::printf("GOAL MISSED: %s\n", what);
        status = 1;
    };
    if (growthKB >= growthGoalKB)
        missed("resident memory grew");
    if (last.dropped > 0)
        missed("the record stream lost chunks");
    if (gaps > 0 || last.delivered == samples[3].delivered)
        missed("delivery stopped");
    if (longestStallMs >= stallGoalMs)
        missed("the GUI thread stalled");
    if (status == 0)
        std::printf("all goals met\n");
    // Ends as the program does on closing: no teardown racing the audio and
    // pass threads.
    std::fflush(nullptr);
    std::_Exit(status);
}
