#pragma once

#include "platform/AudioDevice.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct pa_buffer_attr;
struct pa_context;
struct pa_operation;
struct pa_server_info;
struct pa_stream;
struct pa_time_event;
struct pa_threaded_mainloop;

// The device layer over a PulseAudio (or PipeWire) server. A device is a
// source, monitors of outputs included, named by its description. Capture is
// a float32 record stream at 44100 Hz with the source's own channels (the
// server resamples). The server sends a fragment at a time, as long as asked
// (and sets the source's pace by it); its chunks, of any size, are cut into
// buffers of exactly the requested number of frames in preallocated memory
// and handed to the I/O procedure on the threaded main loop's thread.
//
// Every wait on the server is bounded, and once one has run out the calls
// that follow give up at once until the server answers again. When the
// server goes away or the source disappears, delivery stops (the stream is
// never moved to another source) and the change procedure hears of it; a
// later start tries again. Sources that come or go are reported to it as
// well, from the server's subscription events.
class PulseAudioDevice : public AudioDevice {
public:
    // milliseconds any single wait on the server may take
    static constexpr int serverTimeout = 2000;

    PulseAudioDevice();
    ~PulseAudioDevice() override;

    std::vector<AudioDeviceID> devices() override;
    bool serverAnswered() override { return listAnswered; }
    std::uint32_t inputChannels(AudioDeviceID device) override;
    QString name(AudioDeviceID device) override;
    QString uid(AudioDeviceID device) override;
    std::optional<AudioDeviceID> defaultInputDevice() override;
    std::vector<AudioStreamID> inputStreams(AudioDeviceID device) override;
    AudioStreamFormat streamFormat(AudioStreamID stream) override;
    void setStreamFormat(AudioDeviceID device, const AudioStreamFormat &format,
                         std::uint32_t channel) override;
    void setBufferSize(AudioDeviceID device, std::uint32_t frames) override;
    void setFragmentSize(AudioDeviceID device, std::uint32_t frames) override;
    void setVolume(AudioDeviceID device, float volume) override;
    float volume(AudioDeviceID device) override;
    float volume(AudioDeviceID device, std::uint32_t channel) override;
    float volumeInDecibels(AudioDeviceID device, float volume, std::uint32_t channel) override;
    void setIOProc(AudioDeviceID device, AudioDeviceIOProc proc, void *target, void *clientData) override;
    void start(AudioDeviceID device) override;
    void stop(AudioDeviceID device) override;
    bool isRunning(AudioDeviceID device) override;
    void setChangeProc(AudioDeviceChangeProc proc, void *target) override;
    std::uint32_t maxBufferSize(AudioDeviceID device) override;
    double nominalSampleRate(AudioDeviceID device) override;
    QString description(AudioDeviceID device) override;
    QString description(const AudioStreamFormat &format) override;

    // Buffers handed to the I/O procedure, and server chunks lost (holes in
    // the record stream), since the layer was made. Any thread.
    std::uint64_t deliveredBuffers() const { return delivered; }
    std::uint64_t droppedChunks() const { return dropped; }
    // Times the server woke the layer with data. Any thread.
    std::uint64_t wakeUps() const { return readCalls; }
    // The fragment the server grants the running stream, in frames; 0 while
    // none runs.
    std::uint32_t grantedFragmentSize();

    // What the layer knows of one source, refreshed from the server.
    struct SourceInfo;

private:
    bool connectContext();
    void disconnectContext();
    bool answered(const std::function<bool()> &done);
    void markSilent();
    bool waitFor(pa_operation *operation);
    bool refreshSource(AudioDeviceID device, SourceInfo &info);
    template <typename Value, typename Read>
    Value readSource(AudioDeviceID device, Value none, Read read);
    void closeStream();
    pa_buffer_attr bufferAttributes(std::size_t frameBytes) const;
    std::uint32_t streamFrames(std::uint32_t pa_buffer_attr::*attribute);
    void deliver(const float *samples, std::size_t floats);

    void report(AudioDeviceChange change) const;

    static void readCallback(pa_stream *stream, std::size_t bytes, void *self);
    void readFragment();
    void takeIn();
    static void streamStateCallback(pa_stream *stream, void *self);
    static void probeAnswered(pa_context *context, const pa_server_info *info, void *self);

    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    pa_stream *stream = nullptr;
    // The server let a wait run out; cleared by the answer to `probe`, or
    // by a new connection. Loop locked.
    bool serverSilent = false;
    pa_operation *probe = nullptr;
    // The server sent the last device list. GUI thread, as devices().
    bool listAnswered = false;

    std::uint32_t bufferFrames = 441;
    // Loop locked.
    std::uint32_t fragmentFrames = 441;
    AudioDeviceIOProc proc = nullptr;
    void *procTarget = nullptr;
    void *procClientData = nullptr;
    // Loop locked.
    AudioDeviceChangeProc changeProc = nullptr;
    void *changeTarget = nullptr;

    // The buffer being filled for the I/O procedure: main loop thread only
    // while a stream exists; set up, with the loop locked, before it does.
    std::vector<float> chunk;
    std::size_t chunkFill = 0;
    AudioBufferList bufferList;
    // At most one fragment is handed on in a quarter of a fragment's time: a
    // server that sends two at once (a null sink's monitor renders ahead)
    // would otherwise end two analysis blocks within microseconds, and the
    // second would find the pass still busy and be lost. The rest follows
    // by `pacing`. The server's data not yet handed on (floats from
    // heldStart to heldEnd), and the bytes that may still be handed on
    // since `allowanceSince`. Main loop thread, as `chunk`.
    std::vector<float> held;
    std::size_t heldStart = 0;
    std::size_t heldEnd = 0;
    std::size_t allowance = 0;
    std::uint64_t allowanceSince = 0;
    pa_time_event *pacing = nullptr;
    bool paced = false; // the timer is set

    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> readCalls{0};
};
