#include "platform/PulseCapture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>

PulseCapture::PulseCapture() : chunk(std::size_t(bufferFrames) * PA_CHANNELS_MAX)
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
    // Connected before the first start, which then finds the context ready.
    LoopLock lock(loop);
    connectContext();
}

PulseCapture::~PulseCapture()
{
    if (!loop)
        return;
    {
        LoopLock lock(loop);
        closeStream();
        for (pa_stream *closed : closing) {
            pa_stream_set_state_callback(closed, nullptr, nullptr);
            pa_stream_unref(closed);
        }
        closeContext();
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}

// Loop locked.
void PulseCapture::connectContext()
{
    closeContext();
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Tonvista capture");
    if (!context)
        return;
    pa_context_set_state_callback(context, contextStateChanged, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        closeContext();
}

void PulseCapture::closeContext()
{
    if (!context)
        return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

// I/O thread, loop locked.
void PulseCapture::contextStateChanged(pa_context *context, void *userdata)
{
    auto *self = static_cast<PulseCapture *>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY)
        self->guiWork.request();
    else if (!PA_CONTEXT_IS_GOOD(state))
        self->failed();
}

// Loop locked, either thread: the capture has stopped without being asked
// to; told once.
void PulseCapture::failed()
{
    if (running.exchange(false) && changeProc)
        changeProc(changeTarget, AudioDeviceChange::stopped);
}

void PulseCapture::setIOProc(AudioDeviceIOProc ioProc, void *target, void *clientData)
{
    if (!loop)
        return;
    LoopLock lock(loop);
    proc = ioProc;
    procTarget = target;
    procClientData = clientData;
}

void PulseCapture::setChangeProc(AudioDeviceChangeProc proc, void *target)
{
    if (!loop)
        return;
    LoopLock lock(loop);
    changeProc = proc;
    changeTarget = target;
}

void PulseCapture::setBufferSize(std::uint32_t frames)
{
    if (!loop || frames == 0)
        return;
    LoopLock lock(loop);
    // The buffer in hand is only resized while no stream fills it.
    if (!stream)
        bufferFrames = std::min<std::uint32_t>(frames, 44100);
}

// Only the size is asked for; every other attribute is the server's choice.
static pa_buffer_attr bufferAttributes(std::size_t frameBytes, std::uint32_t fragmentFrames)
{
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.fragsize = std::uint32_t(frameBytes * fragmentFrames);
    return attributes;
}

// A running stream is changed in place, not reconnected: delivery goes on
// without a gap. The server's answer is not awaited, since nothing depends
// on when it comes.
void PulseCapture::setFragmentSize(std::uint32_t frames)
{
    if (!loop || frames == 0)
        return;
    LoopLock lock(loop);
    fragmentFrames = std::min<std::uint32_t>(frames, 44100);
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY)
        return;
    const pa_buffer_attr attributes = bufferAttributes(pa_frame_size(pa_stream_get_sample_spec(stream)), fragmentFrames);
    if (pa_operation *changing = pa_stream_set_buffer_attr(stream, &attributes, nullptr, nullptr))
        pa_operation_unref(changing);
}

std::uint32_t PulseCapture::grantedFragmentSize()
{
    if (!loop)
        return 0;
    LoopLock lock(loop);
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY)
        return 0;
    const pa_buffer_attr *attributes = pa_stream_get_buffer_attr(stream);
    const std::size_t frame = pa_frame_size(pa_stream_get_sample_spec(stream));
    return attributes && frame ? std::uint32_t(attributes->fragsize / frame) : 0;
}

void PulseCapture::start(const PulseSource &wanted)
{
    if (!loop || wanted.spec.channels == 0)
        return;
    LoopLock lock(loop);
    if (running)
        return;
    closeStream();
    source = wanted;
    const std::size_t channels = wanted.spec.channels;
    chunk.assign(std::size_t(bufferFrames) * channels, 0.0f);
    chunkFill = 0;
    bufferList.mNumberBuffers = 1;
    bufferList.mBuffers[0] = {std::uint32_t(channels), std::uint32_t(chunk.size() * sizeof(float)), chunk.data()};
    held.assign(std::size_t(heldFrames) * channels, 0.0f);
    running = true;
    // A context that failed (the server went) is replaced; the stream
    // follows once the new one is ready.
    if (!context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
        connectContext();
    else if (pa_context_get_state(context) == PA_CONTEXT_READY)
        openStream();
    if (!context)
        failed();
}

// GUI thread: a start that waited for the context goes on; closed streams
// that the server has made since are ended, and those it has ended let go.
void PulseCapture::onGuiThread()
{
    LoopLock lock(loop);
    if (running && !stream && context && pa_context_get_state(context) == PA_CONTEXT_READY)
        openStream();
    std::erase_if(closing, [](pa_stream *closed) {
        const pa_stream_state_t state = pa_stream_get_state(closed);
        if (state == PA_STREAM_READY)
            pa_stream_disconnect(closed);
        if (PA_STREAM_IS_GOOD(state))
            return false;
        pa_stream_set_state_callback(closed, nullptr, nullptr);
        pa_stream_unref(closed);
        return true;
    });
}

// GUI thread, loop locked, the context ready.
void PulseCapture::openStream()
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 44100, source.spec.channels};
    stream = pa_stream_new(context, "Tonvista capture", &spec, &source.map);
    if (!stream) {
        failed();
        return;
    }
    heldStart = heldEnd = 0;
    allowance = 0;
    allowanceSince = 0;
    paced = false;
    pa_stream_set_read_callback(stream, readCallback, this);
    pa_stream_set_state_callback(stream, streamStateChanged, this);
    pa_stream_set_suspended_callback(
        stream, [](pa_stream *stream, void *self) { static_cast<PulseCapture *>(self)->noteSuspension(stream); }, this);
    pacing = pa_context_rttime_new(
        context, PA_USEC_INVALID,
        [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
            auto *self = static_cast<PulseCapture *>(userdata);
            self->paced = false;
            self->readFragment();
        },
        this);
    const pa_buffer_attr attributes = bufferAttributes(pa_frame_size(&spec), fragmentFrames);
    // The server sets the source's latency to the fragment, so that it too
    // wakes only once a fragment. A stream that the server would otherwise
    // move silently to another source when this one goes away fails instead.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, source.name.c_str(), &attributes, flags) < 0) {
        closeStream();
        failed();
    }
}

// I/O thread, loop locked: the stream is ready, its source perhaps
// suspended already, or the server ended it (its source went, or the server
// itself). A stream closed by stop() has no callback left to get here.
void PulseCapture::streamStateChanged(pa_stream *stream, void *userdata)
{
    auto *self = static_cast<PulseCapture *>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY)
        self->noteSuspension(stream);
    else if (!PA_STREAM_IS_GOOD(state))
        self->failed();
}

// I/O thread, loop locked: told only when it changes.
void PulseCapture::noteSuspension(pa_stream *stream)
{
    const bool now = pa_stream_is_suspended(stream) > 0;
    if (suspended.exchange(now) != now && changeProc)
        changeProc(changeTarget, AudioDeviceChange::suspended);
}

void PulseCapture::stop()
{
    if (!loop)
        return;
    // Holding the loop waits out a callback under way; once the stream is
    // gone none can follow.
    LoopLock lock(loop);
    closeStream();
    running = false;
}

void PulseCapture::closeStream()
{
    if (!stream)
        return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream, nullptr, nullptr);
    suspended = false;
    if (pacing) {
        pa_threaded_mainloop_get_api(loop)->time_free(pacing);
        pacing = nullptr;
    }
    paced = false;
    heldStart = heldEnd = 0;
    if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        pa_stream_set_state_callback(
            stream, [](pa_stream *, void *self) { static_cast<PulseCapture *>(self)->guiWork.request(); }, this);
        closing.push_back(stream);
    } else {
        if (pa_stream_get_state(stream) == PA_STREAM_READY)
            pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    stream = nullptr;
}

// I/O thread, loop locked: new data. While paced, the timer takes the data
// in turn.
void PulseCapture::readCallback(pa_stream *, std::size_t, void *userdata)
{
    auto *self = static_cast<PulseCapture *>(userdata);
    ++self->readCalls;
    if (!self->paced)
        self->readFragment();
}

// I/O thread, loop locked: cuts the server's data into buffers of
// bufferFrames frames, one fragment's worth at most in a quarter of a
// fragment's time, whichever wake-up brings them; what is left waits in
// `held` for the pacing timer. Every chunk peeked is copied and dropped at
// once: a chunk still peeked when the connection dies makes libpulse wait
// on this thread, with the loop locked, for its release, for ever.
// Allocates nothing, takes no other lock, logs nothing.
void PulseCapture::readFragment()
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

// I/O thread, as readFragment: moves what the server has into `held` while
// it fits; the rest stays with the server, unpeeked, for later.
void PulseCapture::takeIn()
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

void PulseCapture::deliver(const float *samples, std::size_t floats)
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
