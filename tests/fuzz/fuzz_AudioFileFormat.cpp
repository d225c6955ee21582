// libFuzzer target for the audio-file reader: any bytes, parsed from memory.
// Besides the sanitizers' findings, a description that breaks the reader's
// promises (a usable rate, channels, consistent linear PCM of a
// sample size some format defines) aborts.
#include "platform/AudioFileFormat.h"

#include <QBuffer>
#include <QByteArray>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto format = AudioFileFormat::read(buffer);
    if (!format)
        return 0;
    if (!std::isfinite(format->mSampleRate) || format->mSampleRate <= 0 || format->mChannelsPerFrame == 0)
        std::abort();
    if (format->mFormatID == kAudioFormatLinearPCM
        && (format->mBitsPerChannel == 0 || format->mFramesPerPacket != 1
            || format->mBytesPerFrame != format->mBytesPerPacket
            || format->mBytesPerFrame != (format->mBitsPerChannel + 7) / 8 * format->mChannelsPerFrame
            || (format->mFormatFlags & kAudioFormatFlagIsFloat
                    ? format->mBitsPerChannel != 32 && format->mBitsPerChannel != 64
                    : format->mBitsPerChannel > 32)))
        std::abort();
    return 0;
}
