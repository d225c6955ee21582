/*
 * Runs the program inside the test process: construction leaves it unstarted, start() launches it,
 * feed() calls the controller's device callback directly, and waitForPass() polls until no pass is
 * running. The settings helpers all go through programSettings(), whose file TemporarySettings
 * moves into its own folder.
 */
#include "Harness.h"

#include <QFile>
#include <QSettings>
#include <QThread>

#include <chrono>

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
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = channels;
    // The size is in bytes over all channels: 512 stereo frames are 1024 floats, so 4096 bytes.
    list.mBuffers[0].mDataByteSize = std::uint32_t(interleaved.size() * sizeof(float));
    list.mBuffers[0].mData = const_cast<float *>(interleaved.data());
    controller->ioCycleForDevice(&list);
}

bool Harness::waitForPass(int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // With no pass running this returns true at once, so true alone does not prove that a pass
    // took place.
    while (controller->fftRunning) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QThread::usleep(200);
    }
    return true;
}

QSettings programSettings()
{
    return QSettings("Tonvista", "Tonvista");
}

void storeSettings(int span, int device, int plotType, int windowF)
{
    QSettings store = programSettings();
    store.setValue("bandWidth", span);
    store.setValue("centerFreq", 66.0);
    store.setValue("audioChannel", device);
    store.setValue("updateSpeed", 0);
    store.setValue("gridSwitch", 0);
    store.setValue("markerOut", 0);
    store.setValue("fftChann", 0);
    store.setValue("plotType", plotType);
    store.setValue("windowF", windowF);
    store.sync();
}

TemporarySettings::TemporarySettings()
{
    // QSettings applies a new path only to objects created afterwards, so this must come before
    // storeSettings().
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
}

QString TemporarySettings::filePath() const
{
    return dir.path() + "/Tonvista/Tonvista.conf";
}

void TemporarySettings::clear()
{
    QFile::remove(filePath());
}
