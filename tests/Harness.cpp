#include "Harness.h"

#include <QFile>
#include <QSettings>
#include <QThread>

#include <chrono>

Harness::Harness(AudioDevice *audioDevices)
{
    ui.setupUi(&window);
    controller = std::make_unique<fft>(&window, &ui, audioDevices ? audioDevices : &fakeDevices);
}

Harness::~Harness() = default;

void Harness::start()
{
    awakeViews(&ui);
    controller->awakeFromNib();
}

void Harness::feed(const std::vector<float> &interleaved, unsigned channels)
{
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = channels;
    list.mBuffers[0].mDataByteSize = std::uint32_t(interleaved.size() * sizeof(float));
    list.mBuffers[0].mData = const_cast<float *>(interleaved.data());
    controller->ioCycleForDevice(&list);
}

bool Harness::waitForPass(int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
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

TemporarySettings::TemporarySettings()
{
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
