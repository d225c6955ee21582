#pragma once

#include "platform/AudioBufferList.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// The audio device layer: the operations the program asks of the sound
// system, for input devices. Results are what the devices report; a failed
// operation is silent (a start that cannot start delivers nothing).
using AudioDeviceID = std::uint32_t;
using AudioStreamID = std::uint32_t;

// The format a stream delivers: always interleaved 32-bit floats here.
struct AudioStreamFormat {
    double mSampleRate = 44100;
    std::uint32_t mChannelsPerFrame = 0;
};

// Called once per input buffer on the layer's own I/O thread.
using AudioDeviceIOProc = std::int32_t (*)(void *target, const AudioBufferList *inputData,
                                           void *clientData);

// What the layer reports of its own accord.
enum class AudioDeviceChange {
    devices,   // a device came or went, or the sound server did
    stopped,   // the running device stopped delivering without being asked to
    suspended, // the sound system suspended the running device, or resumed it
};
// Called on one of the layer's own threads (the I/O thread among them), the
// I/O thread's rules applying: no allocation, no lock, no widget. It only
// passes the news on.
using AudioDeviceChangeProc = void (*)(void *target, AudioDeviceChange change);

class AudioDevice {
public:
    virtual ~AudioDevice() = default;

    // Every device, in the sound system's order.
    virtual std::vector<AudioDeviceID> devices() = 0;
    // Whether the sound system answered the last call of devices(): an
    // empty list from one that answered means it has no devices; from one
    // that did not, that no sound server could be reached.
    virtual bool serverAnswered() = 0;
    // The server answered but could not list its devices.
    virtual bool listFailed() { return false; }
    // No answer yet from a sound system still being reached for the first
    // time: neither answered nor known to be gone.
    virtual bool serverConnecting() { return false; }
    virtual std::uint32_t inputChannels(AudioDeviceID device) = 0;
    virtual QString name(AudioDeviceID device) = 0;
    // The sound system's own name of the device, the same wherever the device
    // comes in the list and whatever id it gets when it comes back.
    virtual QString uid(AudioDeviceID device) = 0;
    // The input the user has made the system's default, if there is one.
    virtual std::optional<AudioDeviceID> defaultInputDevice() = 0;
    virtual std::vector<AudioStreamID> inputStreams(AudioDeviceID device) = 0;
    virtual AudioStreamFormat streamFormat(AudioStreamID stream) = 0;
    static void setSampleRate(AudioStreamFormat &format, double rate) { format.mSampleRate = rate; }
    // channel counts from 1
    virtual void setStreamFormat(AudioDeviceID device, const AudioStreamFormat &format,
                                 std::uint32_t channel) = 0;
    // The frames in each buffer handed to the I/O procedure.
    virtual void setBufferSize(AudioDeviceID device, std::uint32_t frames) = 0;
    // How many frames the sound system gathers before it wakes the layer,
    // which then hands them on in buffers of the buffer size. Fewer wake-ups
    // cost the whole desktop less; a running stream follows at once.
    virtual void setFragmentSize(AudioDeviceID device, std::uint32_t frames) = 0;
    // Scalar volumes run from 0 to 1. The device's volume is that of its
    // loudest channel; setting it scales every channel, keeping their balance.
    virtual void setVolume(AudioDeviceID device, float volume) = 0;
    virtual float volume(AudioDeviceID device) = 0;
    virtual float volume(AudioDeviceID device, std::uint32_t channel) = 0;
    virtual float volumeInDecibels(AudioDeviceID device, float volume, std::uint32_t channel) = 0;
    virtual void setIOProc(AudioDeviceID device, AudioDeviceIOProc proc, void *target,
                           void *clientData) = 0;
    virtual void start(AudioDeviceID device) = 0;
    // Returns only when no call of the I/O procedure can arrive any more.
    virtual void stop(AudioDeviceID device) = 0;
    // Started and still delivering.
    virtual bool isRunning(AudioDeviceID device) = 0;
    // Running, but suspended by the sound system: nothing comes until it
    // resumes the device.
    virtual bool isSuspended(AudioDeviceID) { return false; }
    virtual void setChangeProc(AudioDeviceChangeProc proc, void *target) = 0;
    virtual std::uint32_t maxBufferSize(AudioDeviceID device) = 0;
    virtual double nominalSampleRate(AudioDeviceID device) = 0;
    virtual QString description(AudioDeviceID device) = 0;
    virtual QString description(const AudioStreamFormat &format) = 0;
};
