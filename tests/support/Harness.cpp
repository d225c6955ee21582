/*
 * Feeds samples to the capture callback on the caller's own thread, then polls the controller's
 * running flag until the pass ends.
 */
#include "Harness.h"

#include "BufferList.h"

#include <QThread>

#include <chrono>

// fakeDevices is declared before program, so it is built first and destroyed after it.
Harness::Harness(AudioDevice *audioDevices)
    : program(audioDevices ? audioDevices : &fakeDevices, Application::Start::later)
{
}

Harness::~Harness() = default;

void Harness::start()
{
    program.start();
}

void Harness::feed(const std::vector<float> &interleaved, unsigned channels)
{
    const AudioBufferList list = bufferList(interleaved.data(), interleaved.size(), channels);
    controller->ioCycleForDevice(&list);
}

bool Harness::waitForPass(int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The flag is read before the clock, so an idle controller gives true even with a timeout of
    // 0.
    while (controller->fftRunning) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QThread::usleep(200);
    }
    return true;
}
