#pragma once

#include "platform/AudioDevice.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

// A scripted device layer: the devices and channel counts a test needs, the
// calls the controller made, and a callback the test can drive by hand.
class FakeAudioDevice : public AudioDevice {
public:
    struct Device {
        AudioDeviceID id;
        QString name;
        std::uint32_t inputs;
    };

    explicit FakeAudioDevice(std::vector<Device> list = {{7, "Test input 1", 2}, {8, "Test input 2", 2}, {9, "Test input 3", 2}})
        : list(std::move(list))
    {
    }

    std::vector<AudioDeviceID> devices() override
    {
        std::vector<AudioDeviceID> ids;
        for (const Device &d : list)
            ids.push_back(d.id);
        return ids;
    }
    bool serverAnswered() override { return answers; }
    bool listFailed() override { return listFails; }
    bool serverConnecting() override { return connecting; }
    std::uint32_t inputChannels(AudioDeviceID device) override
    {
        const Device *d = find(device);
        return d ? d->inputs : 0;
    }
    QString name(AudioDeviceID device) override
    {
        const Device *d = find(device);
        return d ? d->name : QString();
    }
    QString uid(AudioDeviceID device) override
    {
        const auto given = uids.find(device);
        return given != uids.end() ? given->second : name(device);
    }
    std::optional<AudioDeviceID> defaultInputDevice() override { return defaultInput; }
    std::vector<AudioStreamID> inputStreams(AudioDeviceID device) override { return {device}; }
    AudioStreamFormat streamFormat(AudioStreamID stream) override { return {48000, inputChannels(stream)}; }
    void setStreamFormat(AudioDeviceID, const AudioStreamFormat &format, std::uint32_t channel) override
    {
        calls << QString("format %1 %2").arg(format.mSampleRate).arg(channel);
    }
    void setBufferSize(AudioDeviceID, std::uint32_t frames) override { calls << QString("buffer %1").arg(frames); }
    void setFragmentSize(AudioDeviceID, std::uint32_t frames) override
    {
        calls << QString("fragment %1").arg(frames);
    }
    // Every channel scaled, as a real layer does: the loudest gets the volume.
    void setVolume(AudioDeviceID device, float volume) override
    {
        const float loudest = this->volume(device);
        for (std::uint32_t channel = 1; channel <= inputChannels(device); ++channel)
            volumes[{device, channel}] =
                kept(loudest > 0 ? this->volume(device, channel) * volume / loudest : volume);
        calls << "volume";
    }
    float volume(AudioDeviceID device) override
    {
        float loudest = 0;
        for (std::uint32_t channel = 1; channel <= inputChannels(device); ++channel)
            loudest = std::max(loudest, volume(device, channel));
        return loudest;
    }
    float volume(AudioDeviceID device, std::uint32_t channel) override
    {
        const auto it = volumes.find({device, channel});
        return it == volumes.end() ? 1.0f : it->second;
    }
    float volumeInDecibels(AudioDeviceID, float volume, std::uint32_t) override { return kept(volume) * 10 - 20; }
    void setIOProc(AudioDeviceID, AudioDeviceIOProc p, void *t, void *c) override
    {
        proc = p;
        target = t;
        clientData = c;
    }
    void start(AudioDeviceID device) override
    {
        calls << QString("start %1").arg(device);
        if (!find(device) || refuseStart)
            return;
        running = device;
        failed = false;
        ++starts;
    }
    void stop(AudioDeviceID device) override
    {
        running = -1;
        calls << QString("stop %1").arg(device);
    }
    bool isRunning(AudioDeviceID device) override { return running == (long long)device && !failed; }
    void setChangeProc(AudioDeviceChangeProc p, void *t) override
    {
        changeProc = p;
        changeTarget = t;
    }
    // What the layer's own thread would report.
    void report(AudioDeviceChange change) const
    {
        if (changeProc)
            changeProc(changeTarget, change);
    }
    std::uint32_t maxBufferSize(AudioDeviceID) override { return 4096; }
    double nominalSampleRate(AudioDeviceID) override { return nominalRate; }
    QString description(AudioDeviceID device) override { return QString("fake device %1").arg(device); }
    QString description(const AudioStreamFormat &format) override
    {
        return QString("fake format %1").arg(format.mSampleRate);
    }

    std::vector<Device> list;
    // false: a sound system that did not answer (give it an empty list).
    bool answers = true;
    bool listFails = false;
    // With answers false: still being reached, not known to be gone.
    bool connecting = false;
    // Nonzero: volumes are kept in steps of this size, as a real layer keeps
    // them in its own units, and the dB figure is that of the step kept.
    float volumeStep = 0;
    double nominalRate = 48000;
    QStringList calls;
    std::map<std::pair<AudioDeviceID, std::uint32_t>, float> volumes;
    AudioDeviceIOProc proc = nullptr;
    void *target = nullptr;
    void *clientData = nullptr;
    long long running = -1;
    int starts = 0;
    std::optional<AudioDeviceID> defaultInput;
    // The system's names of devices; a device not in it goes by its title.
    std::map<AudioDeviceID, QString> uids;
    // A start that gets no stream (no server); a stream the server ended.
    bool refuseStart = false;
    bool failed = false;
    AudioDeviceChangeProc changeProc = nullptr;
    void *changeTarget = nullptr;

private:
    float kept(float volume) const { return volumeStep > 0 ? std::round(volume / volumeStep) * volumeStep : volume; }
    const Device *find(AudioDeviceID id) const
    {
        for (const Device &d : list)
            if (d.id == id)
                return &d;
        return nullptr;
    }
};
