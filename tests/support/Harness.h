#pragma once

#include "Application.h"
#include "FakeAudioDevice.h"
#include "SavedSettings.h"

#include <memory>
#include <vector>

// The program as main() builds it, without showing the window, and with the
// start-up left to start().
struct Harness {
    // With the device layer given, or a fake one with three stereo inputs.
    explicit Harness(AudioDevice *audioDevices = nullptr);
    ~Harness();

    // Runs the views' and the controller's start-up.
    void start();

    // Hands one buffer of interleaved frames to the capture callback.
    void feed(const std::vector<float> &interleaved, unsigned channels);
    // Hands `buffers` buffers of `frames` frames each, every sample given by
    // value(frame index since the first buffer, channel).
    template <typename Value>
    void feedBuffers(int buffers, int frames, unsigned channels, Value value);

    // Waits (bounded) until a pass woken by the capture has finished.
    bool waitForPass(int milliseconds = 5000);

    FakeAudioDevice fakeDevices;
    Application program;
    QMainWindow &window = program.window;
    Ui::mainWindow &ui = program.ui;
    std::unique_ptr<fft> &controller = program.controller;

private:
    long long framesFed = 0;
};

template <typename Value>
void Harness::feedBuffers(int buffers, int frames, unsigned channels, Value value)
{
    std::vector<float> samples(std::size_t(frames) * channels);
    for (int b = 0; b < buffers; ++b) {
        for (int f = 0; f < frames; ++f)
            for (unsigned c = 0; c < channels; ++c)
                samples[std::size_t(f) * channels + c] = value(framesFed + f, c);
        feed(samples, channels);
        framesFed += frames;
    }
}
