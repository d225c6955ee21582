#include "fft.h"

#include "PrintfText.h"
#include "ui_tonvista.h"

namespace {

std::int32_t captureProc(void *target, const AudioBufferList *inputData, void *)
{
    return static_cast<fft *>(target)->ioCycleForDevice(inputData);
}

// The configuration log goes through the Qt log, line by line, in the
// formats of the device report; the log adds the line end itself.
void logLine(const QString &line)
{
    qInfo().noquote() << (line.endsWith('\n') ? line.chopped(1) : line);
}

} // namespace

float fft::volumeSetting() const
{
    return float(ui->volume1->value()) / float(ui->volume1->maximum());
}

int fft::getAudioDeviceList(int index)
{
    std::vector<AudioDeviceID> inputs;
    inputs.reserve(64);
    ui->audioDevicePopUp->clear();
    if (audioDevices)
        for (AudioDeviceID device : audioDevices->devices())
            if (audioDevices->inputChannels(device) != 0)
                inputs.push_back(device);
    devList = std::move(inputs);
    for (AudioDeviceID device : devList)
        ui->audioDevicePopUp->addItem(audioDevices->name(device));
    if (!devList.empty())
        safeSetPopup(ui->audioDevicePopUp, index);
    return int(devList.size());
}

void fft::configPort(QObject *)
{
    grid(nullptr);
    ui->sView->markerState(ui->markerOut->isChecked());
    if (isRunning)
        return;
    const int selected = ui->audioDevicePopUp->currentIndex();
    if (selected < 0 || selected >= int(devList.size()))
        return;
    const AudioDeviceID device = devList[std::size_t(selected)];
    audioInDevice = device;

    const std::vector<AudioStreamID> streams = audioDevices->inputStreams(device);
    AudioStreamFormat format = streams.empty() ? AudioStreamFormat() : audioDevices->streamFormat(streams.front());
    AudioDevice::setSampleRate(format, 44100.0);
    audioDevices->setStreamFormat(device, format, 1);
    audioDevices->setStreamFormat(device, format, 2);
    audioDevices->setBufferSize(device, 441);
    audioDevices->setVolume(device, volumeSetting(), 1);
    ui->v1->setText(printfText("%.3f", double(audioDevices->volume(device, 1))));
    audioDevices->setIOProc(device, captureProc, this, nullptr);
    audioDevices->start(device);
    isRunning = true;

    logLine(printfText("%s\n", qUtf8Printable(audioDevices->name(device))));
    logLine(printfText("%s\n", qUtf8Printable(audioDevices->description(device))));
    logLine(printfText("%s\n", qUtf8Printable(audioDevices->description(format))));
    logLine(printfText("MaxBufferSizeInFrames: %ld\n", long(audioDevices->maxBufferSize(device))));
    logLine(printfText("Sample Rate          : %f\n", audioDevices->nominalSampleRate(device)));
    logLine(printfText("Volume 1             : %f\n", double(audioDevices->volume(device, 1))));

    setPrefs();
}

void fft::stopInput()
{
    if (audioInDevice)
        audioDevices->stop(*audioInDevice);
    isRunning = false;
}

void fft::configInput(QObject *)
{
    stopInput();
    ui->sView->markerState(ui->markerOut->isChecked());
    configPort();
}

void fft::devStop(QObject *sender)
{
    auto *button = qobject_cast<QAbstractButton *>(sender);
    if ((button ? button : ui->runSwitch)->isChecked()) {
        configPort();
        isRunning = true;
    } else {
        stopInput();
    }
    ui->sView->markerState(ui->markerOut->isChecked());
}

void fft::upDate(QObject *)
{
    setPrefs();
    windowFunction = ui->windowF->currentIndex();
    ui->volume1->setEnabled(ui->plotType->currentIndex() > 0);
    if (!isRunning || !audioInDevice)
        return;
    const float volume = volumeSetting();
    audioDevices->setVolume(*audioInDevice, volume, 1);
    audioDevices->setVolume(*audioInDevice, volume, 2);
    ui->v1->setText(printfText("%.2f dB", double(audioDevices->volumeInDecibels(*audioInDevice, volume, 1))));
}
