#pragma once

#include "platform/AudioDevice.h"
#include "platform/PulseCapture.h"
#include "platform/PulseControl.h"

#include <chrono>
#include <cstdint>

// The device layer over a PulseAudio (or PipeWire) server. A device is a
// source, monitors of outputs included, named by its description. The layer
// is two parts, each with its own connection and main loop: the control
// part keeps a model of the server's sources, from which every question is
// answered at once, and reconnects by itself when the server goes; the
// capture part runs the record stream. Requests (a volume, a start, a stop)
// are sent without waiting; what follows from them arrives through the
// change procedure: a list that changed (also when the server goes or comes
// back, with an empty or a new list), a capture that stopped, a capture
// whose source the server suspended or resumed.
//
// What the calls answer before the server has: the layer waits once, when
// it is made, for the first list (at most the bound it is given); a start
// counts as running from the call until the stream fails.
class PulseAudioDevice : public AudioDevice {
public:
    // milliseconds the layer waits by default, once when it is made, for the
    // server: long enough for a complete list on a busy machine
    static constexpr int firstAnswerTimeout = 2000;

    explicit PulseAudioDevice(std::chrono::milliseconds firstAnswerBound = std::chrono::milliseconds(firstAnswerTimeout));

    std::vector<AudioDeviceID> devices() override { return control.sources(); }
    bool serverAnswered() override;
    bool listFailed() override { return control.state() == ServerState::listFailed; }
    bool serverConnecting() override { return control.state() == ServerState::connecting; }
    std::uint32_t inputChannels(AudioDeviceID device) override;
    QString name(AudioDeviceID device) override;
    QString uid(AudioDeviceID device) override;
    std::optional<AudioDeviceID> defaultInputDevice() override { return control.defaultSource(); }
    std::vector<AudioStreamID> inputStreams(AudioDeviceID device) override;
    AudioStreamFormat streamFormat(AudioStreamID stream) override;
    void setStreamFormat(AudioDeviceID device, const AudioStreamFormat &format,
                         std::uint32_t channel) override;
    void setBufferSize(AudioDeviceID, std::uint32_t frames) override { capture.setBufferSize(frames); }
    void setFragmentSize(AudioDeviceID, std::uint32_t frames) override { capture.setFragmentSize(frames); }
    void setVolume(AudioDeviceID device, float volume) override { control.setVolume(device, volume); }
    float volume(AudioDeviceID device) override;
    float volume(AudioDeviceID device, std::uint32_t channel) override;
    float volumeInDecibels(AudioDeviceID device, float volume, std::uint32_t channel) override;
    void setIOProc(AudioDeviceID device, AudioDeviceIOProc proc, void *target, void *clientData) override;
    void start(AudioDeviceID device) override;
    void stop(AudioDeviceID) override { capture.stop(); }
    bool isRunning(AudioDeviceID) override { return capture.isRunning(); }
    bool isSuspended(AudioDeviceID) override { return capture.isSuspended(); }
    void setChangeProc(AudioDeviceChangeProc proc, void *target) override;
    std::uint32_t maxBufferSize(AudioDeviceID) override { return PulseCapture::heldFrames; }
    double nominalSampleRate(AudioDeviceID device) override;
    QString description(AudioDeviceID device) override;
    QString description(const AudioStreamFormat &format) override;

    // Buffers handed to the I/O procedure, and server chunks lost (holes in
    // the record stream), since the layer was made. Any thread.
    std::uint64_t deliveredBuffers() const { return capture.delivered; }
    std::uint64_t droppedChunks() const { return capture.dropped; }
    // Times the server woke the layer with data. Any thread.
    std::uint64_t wakeUps() const { return capture.readCalls; }
    // The fragment the server grants the running stream, in frames; 0 while
    // none runs.
    std::uint32_t grantedFragmentSize() { return capture.grantedFragmentSize(); }

private:
    // Made in this order and ended in the reverse: the capture, whose
    // procedures reach the controller, stops first.
    PulseControl control;
    PulseCapture capture;
};
