#pragma once

#include "platform/AudioDevice.h"

#include <pulse/channelmap.h>
#include <pulse/def.h>
#include <pulse/sample.h>
#include <pulse/volume.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pa_context;
struct pa_source_info;
struct pa_server_info;
struct pa_threaded_mainloop;
struct pa_time_event;

// What the layer knows of one source, as the server last described it.
struct PulseSource {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    pa_sample_spec spec{};
    pa_channel_map map{};
    pa_cvolume volume{};
};

// A scalar volume, 0 to 1 (anything else held to it), as the server's.
pa_volume_t paVolume(float scalar);

// A threaded main loop's lock for the length of one call from another
// thread: while it is held, none of the loop's callbacks runs.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop *loop);
    ~LoopLock();
    LoopLock(const LoopLock &) = delete;
    LoopLock &operator=(const LoopLock &) = delete;

private:
    pa_threaded_mainloop *loop;
};

// Where the layer stands with the server.
enum class ServerState {
    connecting, // no answer yet
    answered,   // connected, the source list complete
    listFailed, // connected, but the server could not list its sources
    gone,       // no server; retrying
};

// The control part of the PulseAudio layer: a context of its own, on a
// threaded main loop of its own, that keeps a model of the server's sources
// current from the server's callbacks alone (a full list on connecting, then
// the subscription's events for sources and the server). Readers copy from
// the model and never wait for the server. When the connection goes, the
// model empties and a new connection is tried after 0.25, 0.5, 1 and 2 s,
// then every 2 s.
//
// Threads: the public calls run on the GUI thread; the callbacks on the
// control loop's thread, which may allocate (it is not the I/O thread). They
// meet in the model, guarded by `modelMutex`, held only to copy values, never
// while talking to the server; and in the loop's own lock, which the GUI
// thread takes only to send a request.
class PulseControl {
public:
    PulseControl();
    ~PulseControl();
    PulseControl(const PulseControl &) = delete;
    PulseControl &operator=(const PulseControl &) = delete;

    // Waits, once at start-up and at most `bound`, for the server's first
    // answer: connected and listed, or known to be gone.
    void awaitFirstAnswer(std::chrono::milliseconds bound);

    ServerState state() const;
    std::vector<AudioDeviceID> sources() const;
    std::optional<PulseSource> source(AudioDeviceID index) const;
    std::optional<AudioDeviceID> defaultSource() const;
    // Scales every channel of the source to `volume` at its loudest. The
    // model takes the value at once; the request goes out without waiting,
    // one at a time, and a newer value replaces one not yet sent.
    void setVolume(AudioDeviceID index, float volume);
    // Told (on the control loop's thread) of every change of the list or of
    // the server's state.
    void setChangeProc(AudioDeviceChangeProc proc, void *target);

private:
    void connect();
    void dropContext();
    void retryLater();
    void connected();
    void lost();
    void report();
    void sendVolume();
    void store(const pa_source_info &info);
    static void stateChanged(pa_context *context, void *self);
    static void listed(pa_context *context, const pa_source_info *info, int eol, void *self);
    static void described(pa_context *context, const pa_source_info *info, int eol, void *self);
    static void serverDescribed(pa_context *context, const pa_server_info *info, void *self);

    pa_threaded_mainloop *loop = nullptr;
    // Control loop's thread, or any thread holding the loop's lock.
    pa_context *context = nullptr;
    pa_time_event *retry = nullptr;
    unsigned retries = 0;
    std::vector<PulseSource> listing; // the full list being received
    AudioDeviceChangeProc changeProc = nullptr;
    void *changeTarget = nullptr;

    mutable std::mutex modelMutex;
    std::condition_variable answeredOnce;
    // Guarded by modelMutex.
    ServerState serverState = ServerState::connecting;
    std::vector<PulseSource> model;
    std::string defaultSourceName;
    // The set-volume request in flight, and the newest value waiting for it.
    bool volumeInFlight = false;
    std::optional<std::pair<AudioDeviceID, pa_cvolume>> volumeWaiting;
};
