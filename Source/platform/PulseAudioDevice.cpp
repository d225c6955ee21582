#include "platform/PulseAudioDevice.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

struct PulseAudioDevice::SourceInfo {
    bool found = false;
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    pa_sample_spec spec{};
    pa_channel_map map{};
    pa_cvolume volume{};
};

namespace {

// The GUI thread's hold on the main loop: while it is held no callback runs.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop *loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop); }
    LoopLock(const LoopLock &) = delete;
    LoopLock &operator=(const LoopLock &) = delete;

private:
    pa_threaded_mainloop *loop;
};

void copySource(const pa_source_info *source, PulseAudioDevice::SourceInfo &info);

void sourceInfoCallback(pa_context *, const pa_source_info *source, int eol, void *userdata)
{
    if (eol || !source)
        return;
    copySource(source, *static_cast<PulseAudioDevice::SourceInfo *>(userdata));
}

void sourceListCallback(pa_context *, const pa_source_info *source, int eol, void *userdata)
{
    if (eol || !source)
        return;
    static_cast<std::vector<AudioDeviceID> *>(userdata)->push_back(source->index);
}

void copySource(const pa_source_info *source, PulseAudioDevice::SourceInfo &info)
{
    info.found = true;
    info.index = source->index;
    info.name = source->name ? source->name : "";
    info.description = source->description ? source->description : info.name;
    info.spec = source->sample_spec;
    info.map = source->channel_map;
    info.volume = source->volume;
}

pa_volume_t paVolume(float scalar)
{
    const float held = std::isnan(scalar) ? 0.0f : std::clamp(scalar, 0.0f, 1.0f);
    return pa_volume_t(std::lround(double(held) * PA_VOLUME_NORM));
}

} // namespace

PulseAudioDevice::PulseAudioDevice()
    : chunk(std::size_t(bufferFrames) * PA_CHANNELS_MAX)
{
    loop = pa_threaded_mainloop_new();
    if (!loop)
        return;
    pa_threaded_mainloop_set_name(loop, "tonvista-audio");
    if (pa_threaded_mainloop_start(loop) < 0) {
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
        return;
    }
    LoopLock lock(loop);
    connectContext();
}

PulseAudioDevice::~PulseAudioDevice()
{
    if (!loop)
        return;
    {
        LoopLock lock(loop);
        closeStream();
        disconnectContext();
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}

// With the loop locked: a ready context, connecting anew when there is none
// or the old one failed (the server went away).
bool PulseAudioDevice::connectContext()
{
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY)
        return !serverSilent;
    closeStream();
    disconnectContext();
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Tonvista");
    if (!context)
        return false;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        disconnectContext();
        return false;
    }
    const bool settled = answered([this] {
        const pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled || pa_context_get_state(context) != PA_CONTEXT_READY) {
        disconnectContext();
        return false;
    }
    // Sources that come and go. Other changes of a source (its volume, its
    // state whenever a stream starts or ends) would only rebuild the list
    // for nothing.
    pa_context_set_subscribe_callback(
        context,
        [](pa_context *, pa_subscription_event_type_t event, std::uint32_t, void *self) {
            const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE
                && (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE))
                static_cast<PulseAudioDevice *>(self)->report(AudioDeviceChange::devices);
        },
        this);
    if (pa_operation *subscribing = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
        pa_operation_unref(subscribing);
    return true;
}

void PulseAudioDevice::disconnectContext()
{
    serverSilent = false;
    if (probe) {
        pa_operation_cancel(probe);
        pa_operation_unref(probe);
        probe = nullptr;
    }
    if (!context)
        return;
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

// With the loop locked: waits until done() holds or the server timeout
// passes. A server that lets the time run out while its connection stands
// (stopped, say, rather than gone) is taken as silent: from then on every
// call gives up at once, instead of each waiting out the bound, until the
// server answers a probe sent now.
bool PulseAudioDevice::answered(const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(serverTimeout);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            markSilent();
            return false;
        }
        // The loop runs meanwhile.
        pa_threaded_mainloop_unlock(loop);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        pa_threaded_mainloop_lock(loop);
    }
    return true;
}

void PulseAudioDevice::markSilent()
{
    serverSilent = true;
    if (!probe && context && pa_context_get_state(context) == PA_CONTEXT_READY)
        probe = pa_context_get_server_info(context, probeAnswered, this);
}

void PulseAudioDevice::probeAnswered(pa_context *, const pa_server_info *, void *userdata)
{
    auto *self = static_cast<PulseAudioDevice *>(userdata);
    self->serverSilent = false;
    pa_operation_unref(self->probe);
    self->probe = nullptr;
}

// With the loop locked: waits for an operation, cancelling it (so that its
// callback never runs) when the server does not answer in time.
bool PulseAudioDevice::waitFor(pa_operation *operation)
{
    if (!operation)
        return false;
    const bool done = answered([operation] {
        return pa_operation_get_state(operation) != PA_OPERATION_RUNNING;
    });
    if (!done)
        pa_operation_cancel(operation);
    const bool completed = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return completed;
}

bool PulseAudioDevice::refreshSource(AudioDeviceID device, SourceInfo &info)
{
    if (!loop || !connectContext())
        return false;
    info = SourceInfo();
    waitFor(pa_context_get_source_info_by_index(context, device, sourceInfoCallback, &info));
    return info.found;
}

// What read(info) makes of the device's source as the server has it now, or
// `none` when the source cannot be had.
template <typename Value, typename Read>
Value PulseAudioDevice::readSource(AudioDeviceID device, Value none, Read read)
{
    SourceInfo info;
    if (!loop)
        return none;
    LoopLock lock(loop);
    return refreshSource(device, info) ? read(info) : none;
}

std::vector<AudioDeviceID> PulseAudioDevice::devices()
{
    std::vector<AudioDeviceID> list;
    listAnswered = false;
    if (!loop)
        return list;
    LoopLock lock(loop);
    if (!connectContext())
        return list;
    listAnswered = waitFor(pa_context_get_source_info_list(context, sourceListCallback, &list));
    if (!listAnswered)
        list.clear();
    return list;
}

std::uint32_t PulseAudioDevice::inputChannels(AudioDeviceID device)
{
    return readSource(device, std::uint32_t(0),
                      [](const SourceInfo &info) { return std::uint32_t(info.spec.channels); });
}

QString PulseAudioDevice::name(AudioDeviceID device)
{
    return readSource(device, QString(),
                      [](const SourceInfo &info) { return QString::fromStdString(info.description); });
}

QString PulseAudioDevice::uid(AudioDeviceID device)
{
    return readSource(device, QString(), [](const SourceInfo &info) { return QString::fromStdString(info.name); });
}

std::optional<AudioDeviceID> PulseAudioDevice::defaultInputDevice()
{
    if (!loop)
        return {};
    LoopLock lock(loop);
    if (!connectContext())
        return {};
    std::string name;
    const auto serverInfo = [](pa_context *, const pa_server_info *server, void *userdata) {
        if (server && server->default_source_name)
            *static_cast<std::string *>(userdata) = server->default_source_name;
    };
    if (!waitFor(pa_context_get_server_info(context, serverInfo, &name)) || name.empty())
        return {};
    SourceInfo info;
    waitFor(pa_context_get_source_info_by_name(context, name.c_str(), sourceInfoCallback, &info));
    return info.found ? std::optional<AudioDeviceID>(info.index) : std::nullopt;
}

std::vector<AudioStreamID> PulseAudioDevice::inputStreams(AudioDeviceID device)
{
    // A source records through one stream of its own.
    return {device};
}

AudioStreamFormat PulseAudioDevice::streamFormat(AudioStreamID stream)
{
    return readSource(stream, AudioStreamFormat(), [](const SourceInfo &info) {
        return AudioStreamFormat{double(info.spec.rate), info.spec.channels};
    });
}

// The record stream always asks the server for float32 at 44100 Hz: the
// server resamples whatever the source runs at.
void PulseAudioDevice::setStreamFormat(AudioDeviceID, const AudioStreamFormat &, std::uint32_t)
{
}

void PulseAudioDevice::setBufferSize(AudioDeviceID, std::uint32_t frames)
{
    if (!loop || frames == 0)
        return;
    LoopLock lock(loop);
    // The buffer in hand is only resized while no stream fills it.
    if (!stream)
        bufferFrames = std::min<std::uint32_t>(frames, 44100);
}

// Only the size is asked for; every other attribute is the server's choice.
pa_buffer_attr PulseAudioDevice::bufferAttributes(std::size_t frameBytes) const
{
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.fragsize = std::uint32_t(frameBytes * fragmentFrames);
    return attributes;
}

// A running stream is changed in place, not reconnected: delivery goes on
// without a gap. The server's answer is not awaited, since nothing depends
// on when it comes.
void PulseAudioDevice::setFragmentSize(AudioDeviceID, std::uint32_t frames)
{
    if (!loop || frames == 0)
        return;
    LoopLock lock(loop);
    fragmentFrames = std::min<std::uint32_t>(frames, 44100);
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY)
        return;
    const pa_buffer_attr attributes = bufferAttributes(pa_frame_size(pa_stream_get_sample_spec(stream)));
    if (pa_operation *changing = pa_stream_set_buffer_attr(stream, &attributes, nullptr, nullptr))
        pa_operation_unref(changing);
}

std::uint32_t PulseAudioDevice::grantedFragmentSize()
{
    return streamFrames(&pa_buffer_attr::fragsize);
}

void PulseAudioDevice::setVolume(AudioDeviceID device, float volume)
{
    SourceInfo info;
    if (!loop)
        return;
    LoopLock lock(loop);
    if (!refreshSource(device, info) || !pa_cvolume_valid(&info.volume))
        return;
    pa_cvolume levels = info.volume;
    pa_cvolume_scale(&levels, paVolume(volume));
    waitFor(pa_context_set_source_volume_by_index(context, device, &levels, nullptr, nullptr));
}

float PulseAudioDevice::volume(AudioDeviceID device)
{
    return readSource(device, 0.0f, [](const SourceInfo &info) {
        return pa_cvolume_valid(&info.volume) ? float(double(pa_cvolume_max(&info.volume)) / PA_VOLUME_NORM) : 0.0f;
    });
}

float PulseAudioDevice::volume(AudioDeviceID device, std::uint32_t channel)
{
    return readSource(device, 0.0f, [channel](const SourceInfo &info) {
        return channel >= 1 && channel <= info.volume.channels
                   ? float(double(info.volume.values[channel - 1]) / PA_VOLUME_NORM)
                   : 0.0f;
    });
}

float PulseAudioDevice::volumeInDecibels(AudioDeviceID, float volume, std::uint32_t)
{
    return float(pa_sw_volume_to_dB(paVolume(volume)));
}

void PulseAudioDevice::setIOProc(AudioDeviceID, AudioDeviceIOProc ioProc, void *target, void *clientData)
{
    if (!loop)
        return;
    LoopLock lock(loop);
    proc = ioProc;
    procTarget = target;
    procClientData = clientData;
}

void PulseAudioDevice::start(AudioDeviceID device)
{
    SourceInfo info;
    if (!loop)
        return;
    LoopLock lock(loop);
    if (stream && PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        return;
    closeStream();
    if (!proc || !refreshSource(device, info) || info.spec.channels == 0)
        return;

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 44100, info.spec.channels};
    stream = pa_stream_new(context, "Tonvista capture", &spec, &info.map);
    if (!stream)
        return;
    chunk.assign(std::size_t(bufferFrames) * spec.channels, 0.0f);
    chunkFill = 0;
    bufferList.mNumberBuffers = 1;
    bufferList.mBuffers[0] = {spec.channels, std::uint32_t(chunk.size() * sizeof(float)), chunk.data()};
    // Two seconds of the stream: a bursty source's whole burst.
    held.assign(std::size_t(2 * 44100) * spec.channels, 0.0f);
    heldStart = heldEnd = 0;
    pa_stream_set_read_callback(stream, readCallback, this);
    paced = false;
    pacing = pa_context_rttime_new(
        context, PA_USEC_INVALID,
        [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
            auto *self = static_cast<PulseAudioDevice *>(userdata);
            self->paced = false;
            self->readFragment();
        },
        this);

    const pa_buffer_attr attributes = bufferAttributes(pa_frame_size(&spec));
    // The server sets the source's latency to the fragment, so that it too
    // wakes only once a fragment. A stream that the server would otherwise
    // move silently to another source when this one goes away fails instead.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, info.name.c_str(), &attributes, flags) < 0) {
        closeStream();
        return;
    }
    const bool ready = answered([this] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!ready || pa_stream_get_state(stream) != PA_STREAM_READY) {
        closeStream();
        return;
    }
    pa_stream_set_state_callback(stream, streamStateCallback, this);
}

void PulseAudioDevice::stop(AudioDeviceID)
{
    if (!loop)
        return;
    // Holding the loop waits out a callback under way; once the stream is
    // gone none can follow.
    LoopLock lock(loop);
    closeStream();
}

bool PulseAudioDevice::isRunning(AudioDeviceID)
{
    if (!loop)
        return false;
    LoopLock lock(loop);
    return stream && pa_stream_get_state(stream) == PA_STREAM_READY;
}

void PulseAudioDevice::setChangeProc(AudioDeviceChangeProc proc, void *target)
{
    if (!loop)
        return;
    LoopLock lock(loop);
    changeProc = proc;
    changeTarget = target;
}

// Main loop thread, loop locked.
void PulseAudioDevice::report(AudioDeviceChange change) const
{
    if (changeProc)
        changeProc(changeTarget, change);
}

// Main loop thread, loop locked: the server ended the stream (its source
// went, or the server itself). A stream closed by stop() has no callback
// left to get here.
void PulseAudioDevice::streamStateCallback(pa_stream *stream, void *userdata)
{
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        static_cast<PulseAudioDevice *>(userdata)->report(AudioDeviceChange::stopped);
}

void PulseAudioDevice::closeStream()
{
    if (!stream)
        return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (pacing) {
        pa_threaded_mainloop_get_api(loop)->time_free(pacing);
        pacing = nullptr;
    }
    paced = false;
    heldStart = heldEnd = 0;
    allowance = 0;
    allowanceSince = 0;
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

std::uint32_t PulseAudioDevice::maxBufferSize(AudioDeviceID)
{
    return streamFrames(&pa_buffer_attr::maxlength);
}

// One of the running stream's buffer attributes, in frames; 0 while no
// stream runs.
std::uint32_t PulseAudioDevice::streamFrames(std::uint32_t pa_buffer_attr::*attribute)
{
    if (!loop)
        return 0;
    LoopLock lock(loop);
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY)
        return 0;
    const pa_buffer_attr *attributes = pa_stream_get_buffer_attr(stream);
    const std::size_t frame = pa_frame_size(pa_stream_get_sample_spec(stream));
    return attributes && frame ? std::uint32_t(attributes->*attribute / frame) : 0;
}

double PulseAudioDevice::nominalSampleRate(AudioDeviceID device)
{
    return readSource(device, 0.0, [](const SourceInfo &info) { return double(info.spec.rate); });
}

QString PulseAudioDevice::description(AudioDeviceID device)
{
    return readSource(device, QString("source %1 (not available)").arg(device), [](const SourceInfo &info) {
        char spec[PA_SAMPLE_SPEC_SNPRINT_MAX];
        pa_sample_spec_snprint(spec, sizeof spec, &info.spec);
        return QString("%1 (source %2, %3)").arg(QString::fromStdString(info.name)).arg(info.index).arg(spec);
    });
}

QString PulseAudioDevice::description(const AudioStreamFormat &format)
{
    return QString("%1 Hz, %2 channels, 32-bit float, interleaved")
        .arg(format.mSampleRate)
        .arg(format.mChannelsPerFrame);
}

// Main loop thread, loop locked: new data. While paced, the timer takes the
// data in turn.
void PulseAudioDevice::readCallback(pa_stream *, std::size_t, void *userdata)
{
    auto *self = static_cast<PulseAudioDevice *>(userdata);
    ++self->readCalls;
    if (!self->paced)
        self->readFragment();
}

// Main loop thread, loop locked: cuts the server's data into buffers of
// bufferFrames frames, one fragment's worth at most in a quarter of a
// fragment's time, whichever wake-up brings them; what is left waits in
// `held` for the pacing timer. Every chunk peeked is copied and dropped at
// once: a chunk still peeked when the connection dies makes libpulse wait
// on this thread, with the loop locked, for its release, for ever.
// Allocates nothing, takes no other lock, logs nothing.
void PulseAudioDevice::readFragment()
{
    // The timer may come after the stream has failed: nothing to read then.
    if (pa_stream_get_state(stream) != PA_STREAM_READY)
        return;
    const std::size_t frameBytes = pa_frame_size(pa_stream_get_sample_spec(stream));
    const pa_usec_t quarter = pa_usec_t(fragmentFrames) * PA_USEC_PER_SEC / 44100 / 4;
    const pa_usec_t now = pa_rtclock_now();
    if (now >= allowanceSince + quarter) {
        allowance = frameBytes * fragmentFrames;
        allowanceSince = now;
    }
    takeIn();
    const std::size_t take = std::min(heldEnd - heldStart, allowance / sizeof(float));
    deliver(held.data() + heldStart, take);
    allowance -= take * sizeof(float);
    heldStart += take;
    if (heldStart == heldEnd)
        heldStart = heldEnd = 0;
    else {
        pa_context_rttime_restart(context, pacing, allowanceSince + quarter);
        paced = true;
    }
}

// Main loop thread, as readFragment: moves what the server has into `held`
// while it fits; the rest stays with the server, unpeeked, for later.
void PulseAudioDevice::takeIn()
{
    for (;;) {
        const std::size_t readable = pa_stream_readable_size(stream);
        if (readable == 0 || readable == std::size_t(-1))
            return;
        if (heldStart > 0) {
            std::memmove(held.data(), held.data() + heldStart, (heldEnd - heldStart) * sizeof(float));
            heldEnd -= heldStart;
            heldStart = 0;
        }
        const std::size_t room = (held.size() - heldEnd) * sizeof(float);
        // A chunk never exceeds what is readable; with nothing held, one
        // larger than the buffer loses its tail rather than stall delivery.
        if (room < readable && heldEnd > 0)
            return;
        const void *data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        if (!data)
            ++dropped; // a hole in the stream
        else {
            const std::size_t kept = std::min(bytes, room) / sizeof(float);
            std::memcpy(held.data() + heldEnd, data, kept * sizeof(float));
            heldEnd += kept;
            if (kept * sizeof(float) < bytes)
                ++dropped;
        }
        pa_stream_drop(stream);
    }
}

void PulseAudioDevice::deliver(const float *samples, std::size_t floats)
{
    while (floats > 0) {
        const std::size_t take = std::min(floats, chunk.size() - chunkFill);
        std::memcpy(chunk.data() + chunkFill, samples, take * sizeof(float));
        chunkFill += take;
        samples += take;
        floats -= take;
        if (chunkFill == chunk.size()) {
            chunkFill = 0;
            if (proc)
                proc(procTarget, &bufferList, procClientData);
            ++delivered;
        }
    }
}
