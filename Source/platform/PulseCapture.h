#pragma once

#include "platform/AudioDevice.h"
#include "platform/CrossThreadUpdate.h"
#include "platform/PulseControl.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;

// The capture part of the PulseAudio layer: one record stream, on a context
// and threaded main loop of its own (the I/O thread), so that nothing the
// control part does delays it. The stream asks for float32 at 44100 Hz with
// the source's own channels (the server resamples), a fragment at a time;
// the server's chunks, of any size, are cut into buffers of exactly the
// buffer size in preallocated memory and handed to the I/O procedure.
//
// Nothing waits for the server. start() asks for the stream and returns;
// the capture counts as running from then until stop(), or until the
// stream fails or ends, which the change procedure hears of. The stream is
// never moved to another source: it fails when its source goes. A source
// that the server suspends (and resumes) is told of the same way.
//
// Threads: the public calls on the GUI thread; the stream's and the
// context's callbacks on the I/O thread. They meet under the loop's lock,
// which the GUI thread takes only for work that never waits (so the I/O
// thread waits at most for that), and the I/O thread holds while a callback
// runs (so a GUI call waits at most for the callback under way). The I/O
// thread allocates nothing: a context that becomes ready, or a closed
// stream that the server has only now made, is handed to the GUI thread
// (`guiWork`), which makes the stream or ends the closed one.
class PulseCapture {
public:
    PulseCapture();
    ~PulseCapture();
    PulseCapture(const PulseCapture &) = delete;
    PulseCapture &operator=(const PulseCapture &) = delete;

    void setIOProc(AudioDeviceIOProc proc, void *target, void *clientData);
    void setChangeProc(AudioDeviceChangeProc proc, void *target);
    void setBufferSize(std::uint32_t frames);
    void setFragmentSize(std::uint32_t frames);
    void start(const PulseSource &source);
    // Returns only when no call of the I/O procedure can arrive any more.
    void stop();
    bool isRunning() const { return running; }
    // The server has suspended the running stream's source.
    bool isSuspended() const { return suspended; }
    std::uint32_t grantedFragmentSize();

    // The most frames the layer holds for the I/O procedure: two seconds.
    static constexpr std::uint32_t heldFrames = 2 * 44100;

    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> readCalls{0};

private:
    void connectContext();
    void closeContext();
    void onGuiThread();
    void openStream();
    void closeStream();
    void failed();
    static void contextStateChanged(pa_context *context, void *self);
    static void streamStateChanged(pa_stream *stream, void *self);
    void noteSuspension(pa_stream *stream);
    static void readCallback(pa_stream *stream, std::size_t bytes, void *self);
    void readFragment();
    void takeIn();
    void deliver(const float *samples, std::size_t floats);

    pa_threaded_mainloop *loop = nullptr;
    // Loop locked.
    pa_context *context = nullptr;
    pa_stream *stream = nullptr;
    PulseSource source; // what start() asked for
    // From start() to stop() or a failure. Written under the loop lock,
    // read anywhere.
    std::atomic<bool> running{false};
    // As the server last said of the stream; written under the loop lock,
    // read anywhere.
    std::atomic<bool> suspended{false};

    std::uint32_t bufferFrames = 441;
    std::uint32_t fragmentFrames = 441;
    AudioDeviceIOProc proc = nullptr;
    void *procTarget = nullptr;
    void *procClientData = nullptr;
    AudioDeviceChangeProc changeProc = nullptr;
    void *changeTarget = nullptr;

    // The buffer being filled for the I/O procedure: I/O thread only while a
    // stream exists; set up, with the loop locked, before it does.
    std::vector<float> chunk;
    std::size_t chunkFill = 0;
    AudioBufferList bufferList;
    // At most one fragment is handed on in a quarter of a fragment's time: a
    // server that sends two at once (a null sink's monitor renders ahead)
    // would otherwise end two analysis blocks within microseconds, and the
    // second would find the pass still busy and be lost. The rest follows
    // by `pacing`. The server's data not yet handed on (floats from
    // heldStart to heldEnd), and the bytes that may still be handed on
    // since `allowanceSince`. I/O thread, as `chunk`.
    std::vector<float> held;
    std::size_t heldStart = 0;
    std::size_t heldEnd = 0;
    std::size_t allowance = 0;
    std::uint64_t allowanceSince = 0;
    pa_time_event *pacing = nullptr;
    bool paced = false; // the timer is set

    // Streams closed before the server had made them: ended once it has
    // (until then there is nothing to disconnect). GUI thread, loop locked.
    std::vector<pa_stream *> closing;
    CrossThreadUpdate guiWork{nullptr, [this] { onGuiThread(); }};
};
