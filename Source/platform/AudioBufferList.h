#pragma once

#include <cstdint>

// What the device layer hands to the capture callback for one input buffer:
// a count of buffers followed by the buffers themselves. Only the first buffer
// carries samples: interleaved 32-bit floats, mNumberChannels to a frame,
// mDataByteSize / 4 floats in all.
struct AudioBuffer {
    std::uint32_t mNumberChannels = 0;
    std::uint32_t mDataByteSize = 0;
    void *mData = nullptr;
};

struct AudioBufferList {
    std::uint32_t mNumberBuffers = 0;
    AudioBuffer mBuffers[1];
};
