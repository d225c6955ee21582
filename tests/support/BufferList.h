#pragma once

#include "platform/AudioBufferList.h"

#include <cstddef>
#include <cstdint>

// Interleaved samples as the device layer hands them over: a list of one
// buffer that points at them (and does not own them).
inline AudioBufferList bufferList(const float *samples, std::size_t floats, unsigned channels)
{
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = channels;
    list.mBuffers[0].mDataByteSize = std::uint32_t(floats * sizeof(float));
    list.mBuffers[0].mData = const_cast<float *>(samples);
    return list;
}
