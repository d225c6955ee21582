#include "platform/AudioFileFormat.h"

#include <QFile>
#include <QIODevice>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Description = std::optional<AudioStreamBasicDescription>;

// Every field we use lies in the first 40 bytes of a fmt chunk and the first
// 22 of a COMM chunk; the rest of the body is never read.
constexpr qint64 formatBodyCap = 64;

// Real files put their format and sound data among a few chunks (metadata,
// padding, a cue list: tens at most); a header that needs more than this is
// taken as not describing a sound. It bounds the walk over a file of empty
// chunks, 8 bytes each, to well under a millisecond whatever its size.
constexpr int chunkWalkLimit = 1024;

std::uint16_t littleEndian16(const unsigned char *p) { return std::uint16_t(p[0] | p[1] << 8); }

std::uint32_t littleEndian32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
        | std::uint32_t(p[3]) << 24;
}

std::uint16_t bigEndian16(const unsigned char *p) { return std::uint16_t(p[0] << 8 | p[1]); }

std::uint32_t bigEndian32(const unsigned char *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8
        | std::uint32_t(p[3]);
}

// An 80-bit IEEE extended number: sign, 15-bit exponent, 64-bit mantissa with
// an explicit integer bit.
double extendedToDouble(const unsigned char *p)
{
    const bool negative = p[0] & 0x80;
    const int exponent = (p[0] & 0x7F) << 8 | p[1];
    const std::uint64_t mantissa = std::uint64_t(bigEndian32(p + 2)) << 32 | bigEndian32(p + 6);
    double value;
    if (exponent == 0x7FFF)
        value = mantissa << 1 ? std::numeric_limits<double>::quiet_NaN()
                              : std::numeric_limits<double>::infinity();
    else
        value = std::ldexp(double(mantissa), exponent - 16383 - 63);
    return negative ? -value : value;
}

std::uint32_t bytesPerSample(std::uint32_t bits) { return (bits + 7) / 8; }

AudioStreamBasicDescription linearPCM(double rate, std::uint32_t flags, std::uint32_t bits,
                                      std::uint32_t channels)
{
    const std::uint32_t bytesPerFrame = bytesPerSample(bits) * channels;
    return {rate, kAudioFormatLinearPCM, flags, bytesPerFrame, 1, bytesPerFrame, channels, bits};
}

AudioStreamBasicDescription companded(double rate, std::uint32_t formatID, std::uint32_t channels)
{
    return {rate, formatID, 0, channels, 1, channels, channels, 8};
}

bool usableRate(double rate) { return std::isfinite(rate) && rate > 0; }

// A chunk's ID is four printable ASCII characters. Anything else is not a
// chunk: zeros past a header, for one, would otherwise read as empty chunks
// and be walked 8 bytes at a time to the end of the file.
bool isChunkID(const unsigned char *p)
{
    return std::all_of(p, p + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
}

// A RIFF or IFF file: a container chunk of a given form type holding chunks,
// each padded to an even size. All reads stay inside the container and the
// file, so a damaged size can neither read past them nor stall the walk, and
// the walk ends at the first thing that is not a chunk: its time is that of
// the chunks it crosses, not of the file's size.
class ChunkFile {
public:
    ChunkFile(QIODevice &device, bool bigEndian) : device(device), bigEndian(bigEndian) {}

    // Checks the container's magic, sets the walk's end and gives the form
    // type; 0 when the magic does not match.
    std::uint32_t open(const char (&magic)[5])
    {
        std::array<unsigned char, 12> header;
        end = device.size();
        if (!readAt(0, header.data(), header.size()) || std::memcmp(header.data(), magic, 4) != 0)
            return 0;
        // A container size past the file's end is common in recordings that
        // were cut short or streamed; the file's end bounds the walk then.
        end = std::min(end, 8 + qint64(size(header.data() + 4)));
        return bigEndian32(header.data() + 8);
    }

    // Finds the format chunk (its body capped) and the sound data chunk's
    // header among the first chunkWalkLimit chunks. The sound data need not
    // be complete.
    bool find(const char (&formatID)[5], const char (&soundID)[5], QByteArray &formatBody)
    {
        bool haveFormat = false;
        bool haveSound = false;
        int chunks = 0;
        for (qint64 at = 12; !(haveFormat && haveSound) && at <= end - 8 && chunks < chunkWalkLimit; ++chunks) {
            std::array<unsigned char, 8> header;
            if (!readAt(at, header.data(), header.size()) || !isChunkID(header.data()))
                return false;
            const qint64 bodyAt = at + 8;
            const qint64 bodySize = size(header.data() + 4);
            if (!haveFormat && std::memcmp(header.data(), formatID, 4) == 0) {
                if (bodySize > end - bodyAt)
                    return false;
                formatBody.resize(std::min(bodySize, formatBodyCap));
                if (!readAt(bodyAt, formatBody.data(), formatBody.size()))
                    return false;
                haveFormat = true;
            } else if (std::memcmp(header.data(), soundID, 4) == 0) {
                haveSound = true;
            }
            at = bodyAt + bodySize + (bodySize & 1);
        }
        return haveFormat && haveSound;
    }

private:
    std::uint32_t size(const unsigned char *p) const
    {
        return bigEndian ? bigEndian32(p) : littleEndian32(p);
    }

    bool readAt(qint64 at, void *into, qint64 count)
    {
        return at >= 0 && count <= end - at && device.seek(at)
            && device.read(static_cast<char *>(into), count) == count;
    }

    QIODevice &device;
    const bool bigEndian;
    qint64 end = 0;
};

Description waveFormat(const QByteArray &body)
{
    if (body.size() < 16)
        return {};
    const auto *fmt = reinterpret_cast<const unsigned char *>(body.constData());
    std::uint32_t tag = littleEndian16(fmt);
    const std::uint32_t channels = littleEndian16(fmt + 2);
    const double rate = littleEndian32(fmt + 4);
    const std::uint32_t blockAlign = littleEndian16(fmt + 12);
    const std::uint32_t bits = littleEndian16(fmt + 14);
    if (channels == 0 || !usableRate(rate))
        return {};

    constexpr std::uint32_t extensible = 0xFFFE;
    if (tag == extensible) {
        if (body.size() < 40)
            return {};
        // The sub-format GUID of a registered tag is the tag followed by this.
        static constexpr unsigned char registeredTagSuffix[14] = {
            0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        if (std::memcmp(fmt + 26, registeredTagSuffix, sizeof registeredTagSuffix) == 0)
            tag = littleEndian16(fmt + 24);
    }

    switch (tag) {
    case 0x0001:
        if (bits == 0)
            return {};
        // 8-bit WAVE samples are unsigned, wider ones signed.
        return linearPCM(rate,
                         bits <= 8 ? kAudioFormatFlagIsPacked
                                   : kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                         bits, channels);
    case 0x0003:
        if (bits == 0)
            return {};
        return linearPCM(rate, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, bits, channels);
    case 0x0006:
        return companded(rate, kAudioFormatALaw, channels);
    case 0x0007:
        return companded(rate, kAudioFormatULaw, channels);
    case 0x0002:
    case 0x0011:
        // ADPCM packets are the blocks; their length in frames is in the extension.
        if (body.size() < 20)
            return {};
        return AudioStreamBasicDescription{rate,     kAudioFormatWaveTagBase | tag, 0, blockAlign,
                                           littleEndian16(fmt + 18), 0, channels, 0};
    default:
        return AudioStreamBasicDescription{rate,     kAudioFormatWaveTagBase | tag, 0, blockAlign, 0,
                                           0,        channels,                      bits};
    }
}

Description aiffFormat(const QByteArray &body, bool isAiffC)
{
    if (body.size() < (isAiffC ? 22 : 18))
        return {};
    const auto *comm = reinterpret_cast<const unsigned char *>(body.constData());
    const auto channels = std::int16_t(bigEndian16(comm));
    const auto sampleSize = std::int16_t(bigEndian16(comm + 6));
    const double rate = extendedToDouble(comm + 8);
    const std::uint32_t compression = isAiffC ? bigEndian32(comm + 18) : fourCharCode("NONE");
    if (channels <= 0 || !usableRate(rate))
        return {};
    const auto channelCount = std::uint32_t(channels);
    const auto bits = std::uint32_t(std::max<int>(sampleSize, 0));

    switch (compression) {
    case fourCharCode("NONE"):
    case fourCharCode("twos"):
    case fourCharCode("sowt"):
        if (bits == 0)
            return {};
        return linearPCM(rate,
                         kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked
                             | (compression == fourCharCode("sowt") ? 0
                                                                     : kAudioFormatFlagIsBigEndian),
                         bits, channelCount);
    // The code fixes the width of float samples, whatever the sample size says.
    case fourCharCode("fl32"):
    case fourCharCode("FL32"):
    case fourCharCode("fl64"):
    case fourCharCode("FL64"):
        return linearPCM(rate,
                         kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian
                             | kAudioFormatFlagIsPacked,
                         compression == fourCharCode("fl32") || compression == fourCharCode("FL32")
                             ? 32
                             : 64,
                         channelCount);
    case fourCharCode("ulaw"):
    case fourCharCode("ULAW"):
        return companded(rate, kAudioFormatULaw, channelCount);
    case fourCharCode("alaw"):
    case fourCharCode("ALAW"):
        return companded(rate, kAudioFormatALaw, channelCount);
    case fourCharCode("ima4"):
        // 64 frames in 34 bytes per channel: a 2-byte preamble and 32 bytes of nibbles.
        return AudioStreamBasicDescription{rate, kAudioFormatAppleIMA4, 0, 34 * channelCount, 64,
                                           0,    channelCount,          0};
    case kAudioFormatLinearPCM:
        // Not a compression code; taken as an unknown one it would claim
        // linear PCM without a frame size.
        return {};
    default:
        return AudioStreamBasicDescription{rate, compression, 0, 0, 0, 0, channelCount, bits};
    }
}

} // namespace

namespace AudioFileFormat {

std::optional<AudioStreamBasicDescription> read(QIODevice &device)
{
    if (!device.isReadable() || device.isSequential())
        return {};
    QByteArray formatBody;
    if (ChunkFile riff(device, false); riff.open("RIFF") == fourCharCode("WAVE"))
        return riff.find("fmt ", "data", formatBody) ? waveFormat(formatBody) : Description{};
    ChunkFile iff(device, true);
    const std::uint32_t form = iff.open("FORM");
    if (form != fourCharCode("AIFF") && form != fourCharCode("AIFC"))
        return {};
    return iff.find("COMM", "SSND", formatBody)
        ? aiffFormat(formatBody, form == fourCharCode("AIFC"))
        : Description{};
}

std::optional<AudioStreamBasicDescription> read(const QString &path)
{
    // Opened without blocking, so that a FIFO without a writer cannot hold
    // the caller up, and read only when the descriptor itself is a regular
    // file (the path could be replaced between a check and the open).
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat info;
    const int flags = ::fcntl(fd, F_GETFL);
    QFile file;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0
        || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    return read(file);
}

} // namespace AudioFileFormat
