#include "fft.h"

#include "platform/PrintfText.h"
#include "ui_tonvista.h"

#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace {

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

// The slider and the read-out show the device's volume. The slider's own
// signal is held back: only a move by the user sets the volume.
void fft::showVolume(float volume)
{
    {
        const QSignalBlocker blocker(ui->volume1);
        ui->volume1->setValue(int(std::lround(double(std::clamp(volume, 0.0f, 1.0f)) * ui->volume1->maximum())));
    }
    ui->v1->setText(printfText("%.3f", double(volume)));
}

void fft::showRunState()
{
    ui->runSwitch->setChecked(isRunning);
}

QString fft::selectedDeviceName() const
{
    const int selected = ui->audioDevicePopUp->currentIndex();
    return selected >= 0 && selected < int(devNames.size()) ? devNames[std::size_t(selected)] : QString();
}

int fft::getAudioDeviceList(int index, const QString &name, bool keepAbsentChoice)
{
    std::vector<AudioDeviceID> inputs;
    inputs.reserve(64);
    ui->audioDevicePopUp->clear();
    if (audioDevices)
        for (AudioDeviceID device : audioDevices->devices())
            if (audioDevices->inputChannels(device) != 0)
                inputs.push_back(device);
    devList = std::move(inputs);
    devNames.clear();
    for (AudioDeviceID device : devList) {
        ui->audioDevicePopUp->addItem(audioDevices->name(device));
        devNames.push_back(audioDevices->uid(device));
    }
    QComboBox *popup = ui->audioDevicePopUp;
    const auto named = std::find(devNames.begin(), devNames.end(), name);
    const bool listed = !name.isEmpty() && named != devNames.end();
    const bool away = keepAbsentChoice && !name.isEmpty() && !listed && !devList.empty();
    if (away)
        popup->setCurrentIndex(-1);
    else if (!devList.empty())
        safeSetPopup(popup, listed ? int(named - devNames.begin()) : index);
    // An empty pop-up says why, and takes no clicks until a list is back. A
    // choice that is away stays named, greyed, with no other device in its
    // place. Set once: an empty placeholder would select the first item.
    const QString title = storedDeviceTitle.isEmpty() ? name : storedDeviceTitle;
    const QString unavailable = " (unavailable)";
    popup->setEnabled(!devList.empty());
    popup->setPlaceholderText(devList.empty() ? noInputReason()
                              : away          ? boundedDeviceTitle(popup, title, unavailable)
                                              : QString());
    if (away)
        popup->setToolTip(title + unavailable + ": selected again when it comes back.");
    return int(devList.size());
}

QString fft::noInputReason() const
{
    if (audioDevices && audioDevices->serverConnecting())
        return "Connecting to the sound server…";
    if (!audioDevices || !audioDevices->serverAnswered())
        return "No sound server (PulseAudio or PipeWire) answered.";
    return audioDevices->listFailed() ? "The sound server answered but could not list its sources."
                                      : "The sound server answered but has no input sources.";
}

// The list as the layer has it now, the selection kept by device name. The
// choice (a device the pop-up selects, or the remembered one while it
// shows none) is the user's: a device that goes away leaves it as it is, so
// that it is selected again when it comes back, and a list that comes back
// empty (the server gone) keeps it for the next one.
void fft::refreshDeviceList()
{
    const int selected = ui->audioDevicePopUp->currentIndex();
    if (selected >= 0 && selected < int(devNames.size())) {
        storedDeviceIndex = selected;
        storedDeviceName = devNames[std::size_t(selected)];
        // The item's full text, as the list had it: the layer forgets a
        // device as soon as it is gone.
        storedDeviceTitle = ui->audioDevicePopUp->itemData(selected, Qt::ToolTipRole).toString();
    }
    getAudioDeviceList(storedDeviceIndex, storedDeviceName, true);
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
    if (devNames[std::size_t(selected)] != audioInDeviceName)
        ui->sView->clearHold();
    audioInDevice = device;
    audioInDeviceName = devNames[std::size_t(selected)];

    const std::vector<AudioStreamID> streams = audioDevices->inputStreams(device);
    AudioStreamFormat format = streams.empty() ? AudioStreamFormat() : audioDevices->streamFormat(streams.front());
    AudioDevice::setSampleRate(format, 44100.0);
    audioDevices->setStreamFormat(device, format, 1);
    audioDevices->setStreamFormat(device, format, 2);
    audioDevices->setBufferSize(device, bufferFrames);
    // No pass can start before its block is complete, so the server need
    // wake the capture only once a block.
    audioDevices->setFragmentSize(device, blockFrames());
    // The volume is the user's, for the whole desktop: it is read, never
    // set, by configuring.
    showVolume(audioDevices->volume(device));
    audioDevices->setIOProc(device, captureProc, this, nullptr);
    audioDevices->start(device);
    isRunning = audioDevices->isRunning(device);
    showRunState();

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
    showRunState();
    showSuspension();
}

// Choosing a device while the input is stopped only chooses it: Run is what
// starts capture, so that a look through the list never opens a microphone.
void fft::configInput(QObject *)
{
    awaitedDevice.clear();
    ui->sView->markerState(ui->markerOut->isChecked());
    if (!isRunning) {
        setPrefs();
        return;
    }
    stopInput();
    configPort();
}

void fft::devStop(QObject *sender)
{
    auto *button = qobject_cast<QAbstractButton *>(sender);
    if ((button ? button : ui->runSwitch)->isChecked()) {
        // The server may have been restarted, or devices gone and come,
        // since the list was made.
        if (!isRunning)
            refreshDeviceList();
        configPort();
        if (isRunning)
            awaitedDevice.clear();
    } else {
        awaitedDevice.clear();
        stopInput();
    }
    // A tick that could start nothing (no server, no device) is taken back.
    showRunState();
    ui->sView->markerState(ui->markerOut->isChecked());
}

void fft::upDate(QObject *sender)
{
    setPrefs();
    windowFunction = ui->windowF->currentIndex();
    ui->volume1->setEnabled(ui->plotType->currentIndex() > 0);
    // Only a move of the slider sets the volume; the pop-ups that send this
    // action too leave it as the user has it.
    if (sender != ui->volume1 || !isRunning || !audioInDevice)
        return;
    const float volume = volumeSetting();
    audioDevices->setVolume(*audioInDevice, volume);
    ui->v1->setText(printfText("%.2f dB", double(audioDevices->volumeInDecibels(*audioInDevice, volume, 1))));
}

void fft::deviceChanged(void *self, AudioDeviceChange change)
{
    auto *controller = static_cast<fft *>(self);
    switch (change) {
    case AudioDeviceChange::devices:
        controller->deviceListUpdate.request();
        break;
    case AudioDeviceChange::stopped:
        controller->inputStoppedUpdate.request();
        break;
    case AudioDeviceChange::suspended:
        controller->inputSuspendedUpdate.request();
        break;
    }
}

// Run stays on: the stream runs, and the picture goes on by itself once
// the source delivers again. The pop-up's tooltip keeps naming the source.
void fft::showSuspension()
{
    QComboBox *popup = ui->audioDevicePopUp;
    const bool suspended = isRunning && audioInDevice && audioDevices->isSuspended(*audioInDevice);
    for (int item = 0; item < popup->count() && item < int(devNames.size()); ++item) {
        const bool marked = suspended && devNames[std::size_t(item)] == audioInDeviceName;
        popup->setItemText(item, marked ? QString("Source suspended by the sound server")
                                        : boundedDeviceTitle(popup, popup->itemData(item, Qt::ToolTipRole).toString()));
    }
}

// Devices came or went: the pop-up follows, keeping its selection by name.
// Capture stops when its device is no longer listed, and the awaited
// device, back, takes it up again.
void fft::deviceListChanged()
{
    if (awaitingFirstAnswer) {
        firstAnswerCame();
        return;
    }
    refreshDeviceList();
    if (isRunning && std::find(devNames.begin(), devNames.end(), audioInDeviceName) == devNames.end())
        inputLost();
    if (!isRunning && !awaitedDevice.isEmpty() && selectedDeviceName() == awaitedDevice) {
        configPort();
        if (isRunning)
            awaitedDevice.clear();
    }
    showSuspension();
}

// Until the server has answered, the pop-up only says why it is empty. Its
// first answer ends the start-up as an answer in time would have: the
// remembered device recorded, or the alert when there is none.
void fft::firstAnswerCame()
{
    if (!audioDevices->serverAnswered()) {
        getAudioDeviceList(storedDeviceIndex, storedDeviceName);
        return;
    }
    listStartupDevices();
    awaitingFirstAnswer = false;
    StartNow = 1;
    configPort();
    setPrefs();
}

// The stream ended without being asked to: its source went away, or the
// server. The list follows on its own news (a server that is gone lists
// nothing, and the layer says so when it comes back).
void fft::inputStopped()
{
    if (isRunning && audioInDevice && !audioDevices->isRunning(*audioInDevice))
        inputLost();
}

void fft::inputLost()
{
    stopInput();
    awaitedDevice = audioInDeviceName;
}
