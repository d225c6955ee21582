// The sound-to-screen delay: from a tone's onset at the source to the first
// painted spectrum line that shows it. Run by bench/live-delay.sh, which
// provides the sound server (without a keeper recorder), a display, and the
// settings (the silent sink's monitor recorded, absolute levels, Hann
// window, every spectrum shown).
//
//   tonvista-delay METHOD SINK TRIALS SPAN...
//
// The window, views, controller and PulseAudio device layer are built and
// shown as main() builds them. For each span the span control is set, the
// tone's steady level is read once, and then, TRIALS times: the tone starts
// on SINK, the first paint of the spectrum view whose line shows it ends the
// trial, the tone stops, and the next onset waits until a painted line is
// quiet again plus a random 0-200 ms, so that onsets fall at every phase of
// the capture block. METHOD is how the tone starts, through a connection of
// the probe's own:
//   module-sine  module-sine loaded on the sink (PulseAudio only); the onset
//                is the moment the request is sent, the round trip to the
//                reply its uncertainty
//   playback     a playback stream of the probe's own, silent until the tone;
//                the onset is the time the server takes the tone's first
//                frame, by the stream's reported (and interpolated) timing
//
// Besides the delay it reports what the device layer asked of the server
// (the fragment size given to pa_stream_connect_record and
// pa_stream_set_buffer_attr, seen by wrapping those two calls), how often
// the server actually delivered (bursts of buffers at the I/O procedure),
// and when the first sound of the tone reached the I/O procedure, which
// splits the delay into the server's share and the program's (from the
// first sound to the paint: the rest of the block, the pass, the paint).
// The server's share owes more to the test sink than to the program: a null
// sink's monitor has the sound as soon as the sink renders it, ahead of its
// time, where a microphone's server waits up to a fragment of real time,
// and PulseAudio sends a just loaded module-sine's sound at once. Trials go
// to stderr, one line each.
//
// Exits 0 when every delay lies within one block + one fragment + one frame
// at 60 Hz, 1 when one does not, 2 when the measurement failed.

#include "Application.h"
#include "platform/PulseAudioDevice.h"
#include "specView.h"
#include "../tests/support/TestAccess.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <pulse/pulseaudio.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double frameMs = 1000.0 / 60;
constexpr double rate = 44100;
constexpr double toneHz = 1000;
// A line shows the tone when its bin is no more than this below the tone's
// steady level; silence, exact zeros from an idle null sink, lies far below.
constexpr float belowSteadyDb = 60;
constexpr float clearOfSilenceDb = 20;
constexpr int waitMs = 3000;

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double ms(std::int64_t ns)
{
    return double(ns) / 1e6;
}

// The capture block per span, in frames: buffers of 441 frames are gathered
// until the block holds more than the analysis length less 100.
constexpr std::array<int, 6> blockFrames = {4410, 4410, 4410, 4410, 2205, 1323};

// The fragment the device layer last asked for, in ms.
std::atomic<double> askedFragmentMs{0};

void noteFragment(pa_stream *stream, const pa_buffer_attr *attributes)
{
    if (!attributes || attributes->fragsize == std::uint32_t(-1))
        return;
    const pa_sample_spec *spec = pa_stream_get_sample_spec(stream);
    if (spec && pa_frame_size(spec) > 0)
        askedFragmentMs = 1000.0 * attributes->fragsize / double(pa_frame_size(spec)) / spec->rate;
}

template <typename Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

// The device layer, linked into this program, calls these instead of
// libpulse's own, which they call on.
extern "C" int pa_stream_connect_record(pa_stream *stream, const char *device, const pa_buffer_attr *attributes,
                                        pa_stream_flags_t flags)
{
    static const auto library = next<decltype(&pa_stream_connect_record)>("pa_stream_connect_record");
    noteFragment(stream, attributes);
    return library(stream, device, attributes, flags);
}

extern "C" pa_operation *pa_stream_set_buffer_attr(pa_stream *stream, const pa_buffer_attr *attributes,
                                                   pa_stream_success_cb_t callback, void *userdata)
{
    static const auto library = next<decltype(&pa_stream_set_buffer_attr)>("pa_stream_set_buffer_attr");
    noteFragment(stream, attributes);
    return library(stream, attributes, callback, userdata);
}

namespace {

// The PulseAudio device layer with a stop-watch on its I/O procedure: the
// time of every buffer handed over, and of the first that carries sound
// once armed.
class TimedDevice : public PulseAudioDevice {
public:
    void setIOProc(AudioDeviceID device, AudioDeviceIOProc ioProc, void *target, void *clientData) override
    {
        realProc = ioProc;
        realTarget = target;
        realClientData = clientData;
        PulseAudioDevice::setIOProc(device, ioProc ? &TimedDevice::timed : nullptr, this, nullptr);
    }

    void arm()
    {
        soundNs = 0;
        armed = true;
    }
    std::int64_t firstSoundNs() const { return soundNs; }

    std::size_t buffersSoFar() const { return written; }
    // Server deliveries from buffer `from` on: a run of buffers handed over
    // back to back (less than 2 ms apart) is one wake-up.
    int wakeUps(std::size_t from, std::int64_t &firstNs, std::int64_t &lastNs) const
    {
        const std::size_t to = written;
        int bursts = 0;
        std::int64_t previous = 0;
        for (std::size_t i = std::max(from, to > times.size() ? to - times.size() : 0); i < to; ++i) {
            const std::int64_t t = times[i % times.size()];
            if (bursts == 0 || t - previous > 2000000) {
                if (bursts == 0)
                    firstNs = t;
                lastNs = t;
                ++bursts;
            }
            previous = t;
        }
        return bursts;
    }

private:
    // I/O thread: stores atomics only.
    static std::int32_t timed(void *self, const AudioBufferList *data, void *)
    {
        auto *device = static_cast<TimedDevice *>(self);
        const std::int64_t t = nowNs();
        const std::size_t i = device->written.load(std::memory_order_relaxed);
        device->times[i % device->times.size()].store(t, std::memory_order_relaxed);
        device->written.store(i + 1, std::memory_order_release);
        if (device->armed.load(std::memory_order_relaxed) && data && data->mNumberBuffers > 0) {
            const AudioBuffer &buffer = data->mBuffers[0];
            const auto *samples = static_cast<const float *>(buffer.mData);
            for (std::size_t k = 0; k < buffer.mDataByteSize / sizeof(float); ++k)
                if (std::fabs(samples[k]) > 1e-6f) {
                    device->soundNs = t;
                    device->armed = false;
                    break;
                }
        }
        return device->realProc.load()(device->realTarget, data, device->realClientData);
    }

    std::atomic<AudioDeviceIOProc> realProc{nullptr};
    std::atomic<void *> realTarget{nullptr};
    std::atomic<void *> realClientData{nullptr};
    std::array<std::atomic<std::int64_t>, 1 << 15> times{};
    std::atomic<std::size_t> written{0};
    std::atomic<bool> armed{false};
    std::atomic<std::int64_t> soundNs{0};
};

// The probe's own connection to the server, on which the tone is made.
class Connection {
public:
    ~Connection()
    {
        if (loop)
            pa_threaded_mainloop_stop(loop);
        if (context)
            pa_context_unref(context);
        if (loop)
            pa_threaded_mainloop_free(loop);
    }

    bool connect()
    {
        loop = pa_threaded_mainloop_new();
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Tonvista delay probe");
        if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0
            || pa_threaded_mainloop_start(loop) < 0)
            return false;
        if (!waitLocked([this] {
                const pa_context_state_t state = pa_context_get_state(context);
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            }))
            return false;
        pa_threaded_mainloop_lock(loop);
        const bool ready = pa_context_get_state(context) == PA_CONTEXT_READY;
        if (ready)
            pa_operation_unref(pa_context_get_server_info(context, &Connection::serverInfo, this));
        pa_threaded_mainloop_unlock(loop);
        return ready && waitLocked([this] { return !name.empty(); });
    }

    // Polls `done` with the loop locked, for 2 s at most.
    bool waitLocked(const std::function<bool()> &done)
    {
        const std::int64_t deadline = nowNs() + 2000000000;
        for (;;) {
            pa_threaded_mainloop_lock(loop);
            const bool ok = done();
            pa_threaded_mainloop_unlock(loop);
            if (ok)
                return true;
            if (nowNs() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    std::string name;

private:
    // Main loop thread, loop locked.
    static void serverInfo(pa_context *, const pa_server_info *info, void *self)
    {
        auto *connection = static_cast<Connection *>(self);
        connection->name = info ? std::string(info->server_name) + " " + info->server_version : "?";
    }
};

// How a tone is started and stopped on the recorded sink, and when it starts.
class ToneSource {
public:
    virtual ~ToneSource() = default;
    virtual const char *method() const = 0;
    virtual const char *uncertainty() const = 0;
    virtual bool prepare() { return true; }
    // Starts the tone; returns the onset, 0 on failure.
    virtual std::int64_t on() = 0;
    // The onset's uncertainty in ms; asked after the tone was seen.
    virtual double uncertaintyMs() = 0;
    virtual bool off() = 0;
};

// module-sine loaded on the sink: the onset is the moment the request is
// sent, the module starting to play before its reply comes.
class ModuleSine : public ToneSource {
public:
    ModuleSine(Connection &connection, const std::string &sink)
        : connection(connection), arguments("sink=" + sink + " frequency=" + std::to_string(int(toneHz)))
    {
    }
    const char *method() const override { return "module-sine"; }
    const char *uncertainty() const override { return "load request's round trip"; }

    std::int64_t on() override
    {
        pa_threaded_mainloop_lock(connection.loop);
        loaded = false;
        sentNs = nowNs();
        pa_operation *operation = pa_context_load_module(connection.context, "module-sine", arguments.c_str(),
                                                         &ModuleSine::moduleLoaded, this);
        if (operation)
            pa_operation_unref(operation);
        pa_threaded_mainloop_unlock(connection.loop);
        return operation ? sentNs : 0;
    }
    double uncertaintyMs() override
    {
        if (!connection.waitLocked([this] { return loaded.load(); }) || module == PA_INVALID_INDEX)
            return NAN;
        return ms(replyNs - sentNs);
    }
    bool off() override
    {
        if (std::isnan(uncertaintyMs()))
            return false;
        pa_threaded_mainloop_lock(connection.loop);
        unloaded = false;
        pa_operation *operation = pa_context_unload_module(connection.context, module, &ModuleSine::moduleUnloaded, this);
        if (operation)
            pa_operation_unref(operation);
        pa_threaded_mainloop_unlock(connection.loop);
        return operation && connection.waitLocked([this] { return unloaded.load(); });
    }

private:
    // Main loop thread, loop locked.
    static void moduleLoaded(pa_context *, std::uint32_t index, void *self)
    {
        auto *sine = static_cast<ModuleSine *>(self);
        sine->replyNs = nowNs();
        sine->module = index;
        sine->loaded = true;
    }
    static void moduleUnloaded(pa_context *, int, void *self)
    {
        static_cast<ModuleSine *>(self)->unloaded = true;
    }

    Connection &connection;
    const std::string arguments;
    std::int64_t sentNs = 0;
    std::int64_t replyNs = 0;
    std::uint32_t module = PA_INVALID_INDEX;
    std::atomic<bool> loaded{false};
    std::atomic<bool> unloaded{false};
};

// A playback stream of the probe's own into the sink, silent until the tone
// is switched on. Its buffer is long (the stream must not set the sink's
// pace, which is the recorder's to set), so the tone's first frame plays
// well after it is written: the onset is the write position's time less the
// playback position's, reported by the server and interpolated, added to
// now. The sink takes its data ahead, a block at a time, and the estimate
// moves the playback position forward by the sink's latency at the last
// timing update: its uncertainty is that latency.
class Playback : public ToneSource {
public:
    Playback(Connection &connection, const std::string &sink) : connection(connection), sink(sink) {}
    ~Playback() override
    {
        if (!stream)
            return;
        pa_threaded_mainloop_lock(connection.loop);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        pa_threaded_mainloop_unlock(connection.loop);
    }
    const char *method() const override { return "playback"; }
    const char *uncertainty() const override
    {
        return "sink's reported latency (the estimate can be off by one delivery period)";
    }

    bool prepare() override
    {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, std::uint32_t(rate), 2};
        pa_buffer_attr attributes;
        std::memset(&attributes, 0xff, sizeof attributes);
        attributes.tlength = std::uint32_t(pa_usec_to_bytes(400000, &spec));
        attributes.minreq = std::uint32_t(pa_usec_to_bytes(100000, &spec));
        pa_threaded_mainloop_lock(connection.loop);
        stream = pa_stream_new(connection.context, "Tonvista delay probe tone", &spec, nullptr);
        bool ok = stream != nullptr;
        if (ok) {
            pa_stream_set_write_callback(stream, &Playback::writable, this);
            ok = pa_stream_connect_playback(stream, sink.c_str(), &attributes,
                                            pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING
                                                              | PA_STREAM_AUTO_TIMING_UPDATE),
                                            nullptr, nullptr)
                 >= 0;
        }
        pa_threaded_mainloop_unlock(connection.loop);
        return ok && connection.waitLocked([this] {
            pa_usec_t played;
            return pa_stream_get_state(stream) == PA_STREAM_READY && pa_stream_get_time(stream, &played) == 0;
        });
    }

    std::int64_t on() override
    {
        // The sink takes the stream's data in large chunks, whose edges are
        // locked to the server's cycle: a tone starting with a chunk would
        // fall at the same phase of the capture block every time.
        const auto lead = std::uint64_t(phase(random));
        pa_threaded_mainloop_lock(connection.loop);
        toneFrom = written + lead;
        sinePhase = 0;
        const std::int64_t onset = estimate();
        pa_threaded_mainloop_unlock(connection.loop);
        return onset;
    }
    double uncertaintyMs() override { return sinkLatencyMs; }
    bool off() override
    {
        pa_threaded_mainloop_lock(connection.loop);
        toneFrom = silent;
        pa_threaded_mainloop_unlock(connection.loop);
        return true;
    }

private:
    static constexpr std::uint64_t silent = ~std::uint64_t(0);

    // Loop locked: when the server takes the frame `toneFrom` from the
    // stream, by the stream's clock. The playback position lags that by the
    // sink's own latency, but a null sink's monitor has the sound as soon as
    // the sink takes it.
    std::int64_t estimate()
    {
        pa_usec_t played = 0;
        const std::int64_t t = nowNs();
        const pa_timing_info *timing = pa_stream_get_timing_info(stream);
        if (!timing || pa_stream_get_time(stream, &played) != 0)
            return 0;
        sinkLatencyMs = double(timing->sink_usec) / 1000;
        const double toneAtUs = double(toneFrom) * 1e6 / rate;
        return t + std::int64_t((toneAtUs - double(played) - double(timing->sink_usec)) * 1000);
    }

    // Main loop thread, loop locked.
    static void writable(pa_stream *stream, std::size_t bytes, void *self)
    {
        auto *playback = static_cast<Playback *>(self);
        while (bytes >= 2 * sizeof(float)) {
            void *data = nullptr;
            std::size_t size = bytes;
            if (pa_stream_begin_write(stream, &data, &size) < 0 || !data)
                return;
            const std::size_t frames = size / (2 * sizeof(float));
            auto *out = static_cast<float *>(data);
            for (std::size_t i = 0; i < frames; ++i, ++playback->written) {
                float v = 0;
                if (playback->written >= playback->toneFrom)
                    v = toneAmplitude * float(std::sin(2 * M_PI * toneHz * double(playback->sinePhase++) / rate));
                out[2 * i] = out[2 * i + 1] = v;
            }
            pa_stream_write(stream, data, frames * 2 * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
            bytes -= frames * 2 * sizeof(float);
        }
    }

    static constexpr float toneAmplitude = 0.5f; // module-sine's

    Connection &connection;
    const std::string sink;
    pa_stream *stream = nullptr;
    // Main loop thread, or loop locked.
    std::uint64_t written = 0;
    std::uint64_t toneFrom = silent;
    std::uint64_t sinePhase = 0;
    double sinkLatencyMs = NAN;
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> phase{0, int(0.2 * rate)};
};

// Watches the spectrum view's paints; at each one that takes a new line it
// reads, under the view's lock, the tone's bin (the highest of the five
// nearest) from the line about to be painted.
class PaintWatcher : public QObject {
public:
    explicit PaintWatcher(specView *view) : view(view) { view->installEventFilter(this); }

    struct Line {
        std::int64_t ns = 0;
        float level = -INFINITY;
    };
    Line last;
    long lines = 0;

    // Runs the event loop until `done` holds after a line is painted, or
    // `timeoutMs` has passed; returns whether it held.
    bool waitFor(const std::function<bool()> &done, int timeoutMs)
    {
        QEventLoop loop;
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        condition = [&] {
            if (done())
                loop.quit();
        };
        loop.exec();
        condition = nullptr;
        return done();
    }
    void pause(int milliseconds)
    {
        waitFor([] { return false; }, milliseconds);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == view && event->type() == QEvent::Paint) {
            const std::int64_t t = nowNs();
            bool fresh = false;
            float level = -INFINITY;
            {
                std::lock_guard guard(TestAccess::lock(*view));
                if (TestAccess::isOk(*view)) {
                    fresh = true;
                    const int n = std::max(TestAccess::held(*view).sampleSize, 2);
                    const int bin = int(std::lround(toneHz * n / rate));
                    for (int k = std::max(bin - 2, 0); k <= std::min(bin + 2, n / 2 - 1); ++k)
                        level = std::max(level, TestAccess::heldLevel(*view, k));
                }
            }
            if (fresh) {
                last = {t, level};
                ++lines;
                if (condition)
                    condition();
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    specView *view;
    std::function<void()> condition;
};

struct Trial {
    double delayMs;
    double uncertaintyMs;
    // onset to the first sound at the I/O procedure, and from there to the
    // paint: the server's share and the program's
    double arrivalMs;
    double programMs;
};

struct Row {
    int span;
    double blockMs;
    double askedMs;
    double deliveredMs;
    double lineMs;
    float steady;
    float threshold;
    std::vector<Trial> trials;
};

// Figures that could not be taken (NaN) are left out.
std::vector<double> sorted(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    std::sort(v.begin(), v.end());
    if (v.empty())
        v.push_back(NAN);
    return v;
}

double highest(const std::vector<double> &v)
{
    return sorted(v).back();
}

double median(std::vector<double> v)
{
    v = sorted(std::move(v));
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank.
double percentile(std::vector<double> v, double p)
{
    v = sorted(std::move(v));
    const std::size_t rank = std::size_t(std::ceil(p / 100 * double(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

template <typename Field>
std::vector<double> column(const std::vector<Trial> &trials, Field field)
{
    std::vector<double> values;
    for (const Trial &trial : trials)
        values.push_back(trial.*field);
    return values;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "tonvista-delay: %s\n", what);
    std::fflush(nullptr);
    std::_Exit(2);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 5)
        fail("usage: tonvista-delay METHOD SINK TRIALS SPAN...");
    const std::string method = argv[1];
    const std::string sink = argv[2];
    const int trials = std::atoi(argv[3]);
    std::vector<int> spans;
    for (int i = 4; i < argc; ++i)
        spans.push_back(std::clamp(std::atoi(argv[i]), 1, 6));
    if (trials < 1)
        fail("give at least one trial");

    QApplication app(argc, argv);
    Application program([] { return std::make_unique<TimedDevice>(); });
    TimedDevice &audioDevices = program.devices<TimedDevice>();
    PaintWatcher watcher(program.ui.sView);
    program.window.show();

    Connection connection;
    if (!connection.connect())
        fail("no connection to the sound server");
    std::unique_ptr<ToneSource> tone;
    if (method == "module-sine")
        tone = std::make_unique<ModuleSine>(connection, sink);
    else if (method == "playback")
        tone = std::make_unique<Playback>(connection, sink);
    else
        fail("the method is module-sine or playback");
    if (!tone->prepare())
        fail("no tone could be prepared on the sink");
    // The first data from an idle null sink's monitor can take 2 s.
    if (!watcher.waitFor([&] { return watcher.lines >= 3; }, 10000))
        fail("no spectrum line was painted");

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> phase(0, 200);
    const auto lineAfter = [&](std::int64_t t) { return watcher.last.ns > t; };
    const auto nextLine = [&](const char *what) {
        const std::int64_t t = nowNs();
        if (!watcher.waitFor([&] { return lineAfter(t); }, waitMs))
            fail(what);
        return watcher.last.level;
    };

    std::vector<Row> rows;
    for (const int span : spans) {
        Row row{span, 1000.0 * blockFrames[span - 1] / rate, 0, 0, 0, 0, 0, {}};
        program.ui.bandWidth->setValue(span);
        watcher.pause(1000);

        // Silence, then the steady tone, each over a second of lines.
        float quiet = -INFINITY;
        for (const std::int64_t from = nowNs(); nowNs() - from < 1000000000;)
            quiet = std::max(quiet, nextLine("no spectrum line in silence"));
        const std::int64_t calibration = tone->on();
        if (!calibration)
            fail("the tone could not be started");
        watcher.pause(int(std::max<std::int64_t>(0, calibration - nowNs()) / 1000000) + 1000);
        std::vector<double> levels;
        for (int i = 0; i < 5; ++i)
            levels.push_back(nextLine("no spectrum line with the tone"));
        if (!tone->off())
            fail("the tone could not be stopped");
        row.steady = float(median(levels));
        row.threshold = row.steady - belowSteadyDb;
        if (!(quiet < row.threshold - clearOfSilenceDb))
            fail("the tone does not stand clear of silence");

        const std::size_t firstBuffer = audioDevices.buffersSoFar();
        const long firstLine = watcher.lines;
        const std::int64_t firstLineNs = watcher.last.ns;
        for (int k = 0; k < trials; ++k) {
            const std::int64_t quietAfter = nowNs();
            if (!watcher.waitFor([&] { return lineAfter(quietAfter) && watcher.last.level < row.threshold; }, waitMs))
                fail("the plot did not fall quiet after the tone");
            watcher.pause(phase(random));

            audioDevices.arm();
            const std::int64_t onset = tone->on();
            if (!onset)
                fail("the tone could not be started");
            if (!watcher.waitFor([&] { return lineAfter(onset) && watcher.last.level >= row.threshold; }, waitMs))
                fail("no painted line showed the tone");
            const std::int64_t shown = watcher.last.ns;
            const double uncertainty = tone->uncertaintyMs();
            if (std::isnan(uncertainty) || !tone->off())
                fail("the tone could not be started and stopped");
            const std::int64_t sound = audioDevices.firstSoundNs();
            row.trials.push_back({ms(shown - onset), uncertainty, sound ? ms(sound - onset) : NAN,
                                  sound ? ms(shown - sound) : NAN});
            std::fprintf(stderr, "%s span %d trial %d: delay %.1f ms, uncertainty %.2f ms, first sound at the I/O procedure %.1f ms\n",
                         tone->method(), span, k + 1, row.trials.back().delayMs, uncertainty, row.trials.back().arrivalMs);
        }
        row.askedMs = askedFragmentMs;
        std::int64_t firstNs = 0, lastNs = 0;
        const int bursts = audioDevices.wakeUps(firstBuffer, firstNs, lastNs);
        row.deliveredMs = bursts > 1 ? ms(lastNs - firstNs) / (bursts - 1) : NAN;
        row.lineMs = watcher.lines > firstLine + 1 ? ms(watcher.last.ns - firstLineNs) / double(watcher.lines - firstLine) : NAN;
        rows.push_back(row);
    }

    std::printf("%s, sink %s, %.0f Hz tone by %s; %d trials a span; uncertainty: the %s\n", connection.name.c_str(),
                sink.c_str(), toneHz, tone->method(), trials, tone->uncertainty());
    std::printf("%4s %6s %6s %9s %6s | %7s %7s %7s %7s | %13s | %13s | %14s | %s\n", "span", "block", "frag",
                "delivered", "lines", "median", "p90", "max", "bound", "sound med/max", "paint med/max", "uncert med/max",
                "steady/threshold dB");
    int status = 0;
    for (const Row &row : rows) {
        const std::vector<double> delays = column(row.trials, &Trial::delayMs);
        const std::vector<double> arrivals = column(row.trials, &Trial::arrivalMs);
        const std::vector<double> programShares = column(row.trials, &Trial::programMs);
        const std::vector<double> uncertainties = column(row.trials, &Trial::uncertaintyMs);
        const double fragment = row.askedMs > 0 ? row.askedMs : row.deliveredMs;
        const double bound = row.blockMs + fragment + frameMs;
        const double worst = highest(delays);
        std::printf("%4d %6.1f %6.1f %9.1f %6.1f | %7.1f %7.1f %7.1f %7.1f | %6.1f/%6.1f | %6.1f/%6.1f | %6.2f/%6.2f | "
                    "%.1f/%.1f\n",
                    row.span, row.blockMs, row.askedMs, row.deliveredMs, row.lineMs, median(delays),
                    percentile(delays, 90), worst, bound, median(arrivals), highest(arrivals), median(programShares),
                    highest(programShares), median(uncertainties), highest(uncertainties), double(row.steady),
                    double(row.threshold));
        if (worst > bound) {
            std::printf("GOAL MISSED: %s span %d: the longest delay, %.1f ms, is above the bound of %.1f ms\n",
                        tone->method(), row.span, worst, bound);
            status = 1;
        }
    }
    // Ends as the program does on closing: no teardown racing the audio and
    // pass threads.
    std::fflush(nullptr);
    std::_Exit(status);
}
