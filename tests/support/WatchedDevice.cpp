/*
 * Puts watched() between the audio layer and the controller's procedure: setIOProc() keeps the
 * real procedure and target, and registers this object in their place. Each buffer is then
 * checked, noted in atomic counters and passed on through handOn().
 */
#include "WatchedDevice.h"

void WatchedDevice::setIOProc(AudioDeviceID device, AudioDeviceIOProc proc, void *target, void *clientData)
{
    forward = proc;
    forwardTarget = target;
    PulseAudioDevice::setIOProc(device, &WatchedDevice::watched, this, clientData);
}

void WatchedDevice::start(AudioDeviceID device)
{
    stopped = false;
    PulseAudioDevice::start(device);
}

void WatchedDevice::stop(AudioDeviceID device)
{
    PulseAudioDevice::stop(device);
    // Set only after the base call returns, so buffers delivered while it is still stopping are
    // not counted as late.
    stopped = true;
}

std::int32_t WatchedDevice::handOn(const AudioBufferList *list, void *clientData)
{
    const AudioDeviceIOProc proc = forward;
    return proc ? proc(forwardTarget, list, clientData) : 0;
}

bool WatchedDevice::isFragment(const AudioBufferList *list)
{
    const AudioBuffer &buffer = list->mBuffers[0];
    // For two channels this is 441 * 2 * 4 = 3528 bytes.
    return list->mNumberBuffers == 1 && buffer.mNumberChannels != 0 && buffer.mData
           && buffer.mDataByteSize == 441 * buffer.mNumberChannels * sizeof(float);
}

std::int32_t WatchedDevice::watched(void *self, const AudioBufferList *list, void *clientData)
{
    auto *d = static_cast<WatchedDevice *>(self);
    if (d->stopped)
        ++d->callsAfterStop;
    if (std::this_thread::get_id() == d->guiThread)
        ++d->callsOnGuiThread;
    d->channels = list->mBuffers[0].mNumberChannels;
    if (!isFragment(list))
        ++d->oddBuffers;
    const std::int32_t result = d->handOn(list, clientData);
    ++d->calls;
    return result;
}
