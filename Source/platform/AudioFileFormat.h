#pragma once

#include <QString>

#include <cstdint>
#include <optional>

class QIODevice;

// The data format of an audio file, with Core Audio's fields and conventions.
struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    std::uint32_t mFormatID = 0;
    std::uint32_t mFormatFlags = 0;
    std::uint32_t mBytesPerPacket = 0;
    std::uint32_t mFramesPerPacket = 0;
    std::uint32_t mBytesPerFrame = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;

    friend bool operator==(const AudioStreamBasicDescription &,
                           const AudioStreamBasicDescription &) = default;
};

constexpr std::uint32_t fourCharCode(const char (&code)[5])
{
    return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16
        | std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}

constexpr std::uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
constexpr std::uint32_t kAudioFormatULaw = fourCharCode("ulaw");
constexpr std::uint32_t kAudioFormatALaw = fourCharCode("alaw");
constexpr std::uint32_t kAudioFormatAppleIMA4 = fourCharCode("ima4");
// A WAVE format tag t without a code of its own is 'ms' followed by t.
constexpr std::uint32_t kAudioFormatWaveTagBase = 0x6D730000;

constexpr std::uint32_t kAudioFormatFlagIsFloat = 1;
constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 2;
constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 4;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 8;

// Reads the data format from the header of a RIFF/WAVE, AIFF or AIFF-C file,
// without reading the sound data. Nothing when the file cannot be opened or
// its header does not describe a sound.
namespace AudioFileFormat {
// Only a regular file is read: a FIFO, a device or a folder gives nothing
// at once, without waiting for a writer.
std::optional<AudioStreamBasicDescription> read(const QString &path);
// The device must be open for reading and allow seeking.
std::optional<AudioStreamBasicDescription> read(QIODevice &device);
}
