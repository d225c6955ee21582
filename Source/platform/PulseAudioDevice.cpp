#include "platform/PulseAudioDevice.h"

#include <pulse/pulseaudio.h>

namespace {

// What read(source) makes of the device's source as the model has it, or
// `none` when it has no such source.
template <typename Value, typename Read>
Value readSource(const PulseControl &control, AudioDeviceID device, Value none, Read read)
{
    const std::optional<PulseSource> source = control.source(device);
    return source ? read(*source) : none;
}

} // namespace

PulseAudioDevice::PulseAudioDevice(std::chrono::milliseconds firstAnswerBound)
{
    // A server that answers at once is listed before the caller goes on.
    control.awaitFirstAnswer(firstAnswerBound);
}

bool PulseAudioDevice::serverAnswered()
{
    const ServerState state = control.state();
    return state == ServerState::answered || state == ServerState::listFailed;
}

std::uint32_t PulseAudioDevice::inputChannels(AudioDeviceID device)
{
    return readSource(control, device, std::uint32_t(0),
                      [](const PulseSource &s) { return std::uint32_t(s.spec.channels); });
}

QString PulseAudioDevice::name(AudioDeviceID device)
{
    return readSource(control, device, QString(),
                      [](const PulseSource &s) { return QString::fromStdString(s.description); });
}

QString PulseAudioDevice::uid(AudioDeviceID device)
{
    return readSource(control, device, QString(), [](const PulseSource &s) { return QString::fromStdString(s.name); });
}

std::vector<AudioStreamID> PulseAudioDevice::inputStreams(AudioDeviceID device)
{
    // A source records through one stream of its own.
    return {device};
}

AudioStreamFormat PulseAudioDevice::streamFormat(AudioStreamID stream)
{
    return readSource(control, stream, AudioStreamFormat(), [](const PulseSource &s) {
        return AudioStreamFormat{double(s.spec.rate), s.spec.channels};
    });
}

// The record stream always asks the server for float32 at 44100 Hz: the
// server resamples whatever the source runs at.
void PulseAudioDevice::setStreamFormat(AudioDeviceID, const AudioStreamFormat &, std::uint32_t)
{
}

float PulseAudioDevice::volume(AudioDeviceID device)
{
    return readSource(control, device, 0.0f, [](const PulseSource &s) {
        return pa_cvolume_valid(&s.volume) ? float(double(pa_cvolume_max(&s.volume)) / PA_VOLUME_NORM) : 0.0f;
    });
}

float PulseAudioDevice::volume(AudioDeviceID device, std::uint32_t channel)
{
    return readSource(control, device, 0.0f, [channel](const PulseSource &s) {
        return channel >= 1 && channel <= s.volume.channels ? float(double(s.volume.values[channel - 1]) / PA_VOLUME_NORM)
                                                            : 0.0f;
    });
}

float PulseAudioDevice::volumeInDecibels(AudioDeviceID, float volume, std::uint32_t)
{
    return float(pa_sw_volume_to_dB(paVolume(volume)));
}

void PulseAudioDevice::setIOProc(AudioDeviceID, AudioDeviceIOProc proc, void *target, void *clientData)
{
    capture.setIOProc(proc, target, clientData);
}

// A source the model does not know cannot be started: nothing runs.
void PulseAudioDevice::start(AudioDeviceID device)
{
    if (const std::optional<PulseSource> source = control.source(device))
        capture.start(*source);
}

void PulseAudioDevice::setChangeProc(AudioDeviceChangeProc proc, void *target)
{
    control.setChangeProc(proc, target);
    capture.setChangeProc(proc, target);
}

double PulseAudioDevice::nominalSampleRate(AudioDeviceID device)
{
    return readSource(control, device, 0.0, [](const PulseSource &s) { return double(s.spec.rate); });
}

QString PulseAudioDevice::description(AudioDeviceID device)
{
    return readSource(control, device, QString("source %1 (not available)").arg(device), [](const PulseSource &s) {
        char spec[PA_SAMPLE_SPEC_SNPRINT_MAX];
        pa_sample_spec_snprint(spec, sizeof spec, &s.spec);
        return QString("%1 (source %2, %3)").arg(QString::fromStdString(s.name)).arg(s.index).arg(spec);
    });
}

QString PulseAudioDevice::description(const AudioStreamFormat &format)
{
    return QString("%1 Hz, %2 channels, 32-bit float, interleaved")
        .arg(format.mSampleRate)
        .arg(format.mChannelsPerFrame);
}
