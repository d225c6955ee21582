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

namespace AudioFileFormat {

// Why a file's format could not be read.
enum class Failure {
    none,
    // The system refused: no such file, no permission, a folder...
    system,
    // A FIFO, a device or a socket.
    notRegularFile,
    empty,
    // Neither a RIFF/WAVE nor an AIFF or AIFF-C container.
    notAudioFile,
    // The file ends before its header does.
    truncatedHeader,
    // The header is all there but is not a well-formed list of chunks.
    damagedHeader,
    noFormatChunk,
    noSoundDataChunk,
    // The walk over the chunks reached its bound before the format chunk,
    // or before the sound data chunk.
    formatBeyondWalk,
    soundDataBeyondWalk,
    // The format chunk is too short or describes no sound (no channels, no
    // rate, ...).
    invalidFormat,
    // Linear PCM of a sample size no format defines: integers wider than
    // 32 bits, floating point other than 32 or 64 bits.
    integerSampleTooWide,
    floatSampleWidth,
};

// What the header of a file says, or why it could not be read.
class Result {
public:
    Result(const AudioStreamBasicDescription &format, std::optional<std::uint64_t> frames,
           const QByteArray &compressionName);
    // `detail` is the errno of a system failure, the bits per sample of a
    // sample size refused.
    explicit Result(Failure failure, int detail = 0);

    bool has_value() const { return failure_ == Failure::none; }
    explicit operator bool() const { return has_value(); }
    // The stream description; only when there is one.
    const AudioStreamBasicDescription &operator*() const { return format_; }
    const AudioStreamBasicDescription *operator->() const { return &format_; }
    std::optional<AudioStreamBasicDescription> format() const;

    // The number of frames the file holds, when its header tells: at most
    // what the sound data present holds in a file that was cut short.
    std::optional<std::uint64_t> frames() const { return frames_; }
    // AIFF-C's own name for its compression type, as the file spells it.
    const QByteArray &compressionName() const { return compressionName_; }

    Failure failure() const { return failure_; }
    // The reason in words: the system's message for a system failure.
    QString reason() const;

private:
    AudioStreamBasicDescription format_;
    std::optional<std::uint64_t> frames_;
    QByteArray compressionName_;
    Failure failure_ = Failure::none;
    int detail_ = 0;
};

// Reads the data format from the header of a RIFF/WAVE, AIFF or AIFF-C file,
// without reading the sound data.
// Only a regular file is read: a FIFO, a device or a folder is refused at
// once, without waiting for a writer.
Result read(const QString &path);
// The device must be open for reading and allow seeking.
Result read(QIODevice &device);
}
