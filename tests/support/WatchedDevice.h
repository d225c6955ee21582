#pragma once

#include "platform/PulseAudioDevice.h"

#include <atomic>
#include <cstdint>
#include <thread>

class fft;

// The PulseAudio layer with the I/O procedure wrapped, for the tests that
// watch the live path: counts the buffers handed over, checks their shape and
// notes any that arrive on the GUI thread or after stop() has returned.
// A subclass watches more in handOn(), on the I/O thread.
class WatchedDevice : public PulseAudioDevice {
public:
    void setIOProc(AudioDeviceID device, AudioDeviceIOProc proc, void *target, void *clientData) override;
    void start(AudioDeviceID device) override;
    void stop(AudioDeviceID device) override;

    // Counted once the buffer has been handed on, so that a test that has
    // seen a count also sees what handOn() noted of those buffers.
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> callsAfterStop{0};
    std::atomic<std::uint64_t> callsOnGuiThread{0};
    std::atomic<std::uint64_t> oddBuffers{0}; // not one buffer of 441 whole frames
    std::atomic<std::uint32_t> channels{0};

protected:
    // One buffer of 441 whole frames, as the layer hands them over.
    static bool isFragment(const AudioBufferList *list);
    // Runs on the I/O thread for each buffer; hands it to the procedure the
    // controller set. It may allocate nothing and take no lock.
    virtual std::int32_t handOn(const AudioBufferList *list, void *clientData);
    // The controller whose procedure the layer calls.
    fft *controller() const { return static_cast<fft *>(forwardTarget.load()); }

private:
    static std::int32_t watched(void *self, const AudioBufferList *list, void *clientData);

    const std::thread::id guiThread = std::this_thread::get_id();
    std::atomic<AudioDeviceIOProc> forward{nullptr};
    std::atomic<void *> forwardTarget{nullptr};
    std::atomic<bool> stopped{true};
};
