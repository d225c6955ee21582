#include "platform/AudioFileFormat.h"

#include <QFile>
#include <QIODevice>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Description = std::optional<AudioStreamBasicDescription>;

// Every field we use lies in the first 40 bytes of a fmt chunk and the first
// 278 of a COMM chunk (its compression name at most 255 bytes long); the rest
// of the body is never read.
constexpr qint64 formatBodyCap = 278;

// Real files put their format and sound data among a few chunks (metadata,
// padding, a cue list: tens at most), but a well-formed file may hold
// thousands of empty ones. The bound is on the walk's work, one header read
// a chunk: it keeps the worst crafted file to a few tens of milliseconds
// (docs/performance.md), whatever its size.
constexpr int chunkWalkLimit = 65536;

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

// Where the walk over the chunks found what it looked for.
struct Chunks {
    QByteArray formatBody;
    // The sound data chunk's body: where it starts, and how much of it the
    // file holds.
    qint64 soundAt = 0;
    qint64 soundPresent = 0;
    // A WAVE fact chunk's frame count.
    std::optional<std::uint32_t> factFrames;
};

// A RIFF or IFF file: a container chunk of a given form type holding chunks,
// each padded to an even size. All reads stay inside the container and the
// file, so a damaged size can neither read past them nor stall the walk, and
// the walk ends at the first thing that is not a chunk: its time is that of
// the chunks it crosses, not of the file's size.
class ChunkFile {
public:
    ChunkFile(QIODevice &device, bool bigEndian) : device(device), bigEndian(bigEndian) {}

    // Sets the walk's end from the container's header, whose magic and form
    // type the caller has checked.
    void open(const unsigned char *header)
    {
        declaredEnd = 8 + qint64(size(header + 4));
        // A container size past the file's end is common in recordings that
        // were cut short or streamed; the file's end bounds the walk then.
        end = std::min(device.size(), declaredEnd);
    }

    // Finds the format chunk (its body capped) and the sound data chunk's
    // header among the first chunkWalkLimit chunks. The sound data need not
    // be complete.
    AudioFileFormat::Failure find(const char (&formatID)[5], const char (&soundID)[5], Chunks &found)
    {
        using AudioFileFormat::Failure;
        bool haveFormat = false;
        bool haveSound = false;
        int chunks = 0;
        qint64 at = 12;
        for (; !(haveFormat && haveSound) && at <= end - 8; ++chunks) {
            if (chunks == chunkWalkLimit)
                return haveFormat ? Failure::soundDataBeyondWalk : Failure::formatBeyondWalk;
            std::array<unsigned char, 8> header;
            if (!readAt(at, header.data(), header.size()) || !isChunkID(header.data()))
                return Failure::damagedHeader;
            const qint64 bodyAt = at + 8;
            const qint64 bodySize = size(header.data() + 4);
            if (!haveFormat && std::memcmp(header.data(), formatID, 4) == 0) {
                if (bodySize > end - bodyAt)
                    return overrun(bodyAt + bodySize);
                found.formatBody.resize(std::min(bodySize, formatBodyCap));
                if (!readAt(bodyAt, found.formatBody.data(), found.formatBody.size()))
                    return Failure::damagedHeader;
                haveFormat = true;
            } else if (!haveSound && std::memcmp(header.data(), soundID, 4) == 0) {
                found.soundAt = bodyAt;
                found.soundPresent = std::min(bodySize, end - bodyAt);
                haveSound = true;
            } else if (std::memcmp(header.data(), "fact", 4) == 0 && bodySize >= 4) {
                std::array<unsigned char, 4> frames;
                if (readAt(bodyAt, frames.data(), frames.size()))
                    found.factFrames = size(frames.data());
            }
            at = bodyAt + bodySize + (bodySize & 1);
        }
        if (haveFormat && haveSound)
            return Failure::none;
        // The walk ran out: inside a chunk, or at the container's end.
        if (at > end || declaredEnd > end)
            return overrun(std::max(at, declaredEnd));
        return haveFormat ? Failure::noSoundDataChunk : Failure::noFormatChunk;
    }

    // Reads within the container; whether all `count` bytes came. The
    // bytes come from a window of the file read at once: a run of small
    // chunks costs one read from the device, a chunk whose body is skipped
    // no more than the window's few bytes.
    bool readAt(qint64 at, void *into, qint64 count)
    {
        if (at < 0 || count > end - at)
            return false;
        if (count > windowSize)
            return device.seek(at) && device.read(static_cast<char *>(into), count) == count;
        if (at < windowAt || at + count > windowAt + window.size()) {
            window.resize(std::min(windowSize, end - at));
            if (!device.seek(at) || device.read(window.data(), window.size()) != window.size()) {
                window.clear();
                return false;
            }
            windowAt = at;
        }
        std::memcpy(into, window.constData() + (at - windowAt), std::size_t(count));
        return true;
    }

    std::uint32_t size(const unsigned char *p) const
    {
        return bigEndian ? bigEndian32(p) : littleEndian32(p);
    }

private:
    // A header that needs bytes up to `needed`: the file was cut short when
    // they lie past its end; within it, the sizes are wrong.
    AudioFileFormat::Failure overrun(qint64 needed) const
    {
        return needed > device.size() ? AudioFileFormat::Failure::truncatedHeader
                                      : AudioFileFormat::Failure::damagedHeader;
    }

    // Holds a format chunk's capped body whole.
    static constexpr qint64 windowSize = 512;
    static_assert(windowSize >= formatBodyCap);

    QIODevice &device;
    const bool bigEndian;
    qint64 declaredEnd = 0;
    qint64 end = 0;
    QByteArray window;
    qint64 windowAt = 0;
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


// Whether the bytes begin as `magic` followed by one of the form types: as
// far as they go, so that a file cut inside the container's header is known.
bool startsContainer(const unsigned char *bytes, qint64 count, const char (&magic)[5],
                     std::initializer_list<const char *> forms)
{
    const auto matches = [&](const char *expected, qint64 at) {
        return std::memcmp(bytes + at, expected, std::size_t(std::clamp<qint64>(count - at, 0, 4))) == 0;
    };
    return matches(magic, 0) && std::any_of(forms.begin(), forms.end(), [&](const char *form) { return matches(form, 8); });
}

// The frames of the sound data: what the header declares, at most what the
// data present holds where the frame size is known.
std::optional<std::uint64_t> frameCount(const AudioStreamBasicDescription &format, std::optional<std::uint64_t> declared,
                                        qint64 soundBytes)
{
    const auto present = std::uint64_t(std::max<qint64>(soundBytes, 0));
    if (format.mBytesPerFrame == 0)
        return declared;
    const std::uint64_t held = present / format.mBytesPerFrame;
    return declared ? std::min(*declared, held) : held;
}

using AudioFileFormat::Failure;
using AudioFileFormat::Result;

// Why a format chunk's description cannot stand, or none: a chunk that
// describes no sound, or linear PCM of a sample size no format defines.
Failure formatFailure(const Description &format)
{
    if (!format)
        return Failure::invalidFormat;
    if (format->mFormatID != kAudioFormatLinearPCM)
        return Failure::none;
    const std::uint32_t bits = format->mBitsPerChannel;
    if (format->mFormatFlags & kAudioFormatFlagIsFloat)
        return bits == 32 || bits == 64 ? Failure::none : Failure::floatSampleWidth;
    return bits <= 32 ? Failure::none : Failure::integerSampleTooWide;
}

Result refusedFormat(const Description &format)
{
    return Result(formatFailure(format), format ? int(format->mBitsPerChannel) : 0);
}

Result waveFile(ChunkFile &riff)
{
    Chunks chunks;
    if (const Failure failure = riff.find("fmt ", "data", chunks); failure != Failure::none)
        return Result(failure);
    const Description format = waveFormat(chunks.formatBody);
    if (formatFailure(format) != Failure::none)
        return refusedFormat(format);
    // A compressed format's length is in its fact chunk; that of linear PCM
    // and of the companded formats is the size of its data.
    const std::optional<std::uint64_t> declared =
        format->mBytesPerFrame == 0 && chunks.factFrames ? std::optional<std::uint64_t>(*chunks.factFrames)
                                                         : std::nullopt;
    return Result(*format, frameCount(*format, declared, chunks.soundPresent), {});
}

Result aiffFile(ChunkFile &iff, bool isAiffC)
{
    Chunks chunks;
    if (const Failure failure = iff.find("COMM", "SSND", chunks); failure != Failure::none)
        return Result(failure);
    const Description format = aiffFormat(chunks.formatBody, isAiffC);
    if (formatFailure(format) != Failure::none)
        return refusedFormat(format);
    const auto *comm = reinterpret_cast<const unsigned char *>(chunks.formatBody.constData());
    // Apple's IMA 4:1 counts packets where the field's name says frames.
    const std::uint64_t declared = std::uint64_t(bigEndian32(comm + 2)) * std::max<std::uint32_t>(format->mFramesPerPacket, 1);
    // The sound data starts past SSND's offset and block size fields, and
    // past as many bytes again as the offset says.
    std::array<unsigned char, 4> offset{};
    const qint64 soundBytes = iff.readAt(chunks.soundAt, offset.data(), offset.size())
        ? chunks.soundPresent - 8 - qint64(iff.size(offset.data()))
        : 0;
    QByteArray name;
    if (isAiffC && chunks.formatBody.size() > 22)
        name = chunks.formatBody.mid(23, std::uint8_t(chunks.formatBody[22]));
    return Result(*format, frameCount(*format, declared, soundBytes), name);
}

} // namespace

namespace AudioFileFormat {

Result::Result(const AudioStreamBasicDescription &format, std::optional<std::uint64_t> frames,
               const QByteArray &compressionName)
    : format_(format), frames_(frames), compressionName_(compressionName)
{
}

Result::Result(Failure failure, int detail) : failure_(failure), detail_(detail) {}

std::optional<AudioStreamBasicDescription> Result::format() const
{
    return has_value() ? std::optional(format_) : std::nullopt;
}

QString Result::reason() const
{
    switch (failure_) {
    case Failure::none:
        break;
    case Failure::system:
        return qt_error_string(detail_);
    case Failure::notRegularFile:
        return "not a regular file";
    case Failure::empty:
        return "empty file";
    case Failure::notAudioFile:
        return "not an AIFF, AIFF-C or WAVE file";
    case Failure::truncatedHeader:
        return "truncated header";
    case Failure::damagedHeader:
        return "damaged header";
    case Failure::noFormatChunk:
        return "no format chunk";
    case Failure::noSoundDataChunk:
        return "no sound data chunk";
    case Failure::formatBeyondWalk:
        return QString("stopped after %1 chunks without finding the format").arg(chunkWalkLimit);
    case Failure::soundDataBeyondWalk:
        return QString("stopped after %1 chunks without finding the sound data").arg(chunkWalkLimit);
    case Failure::invalidFormat:
        return "invalid format chunk";
    case Failure::integerSampleTooWide:
        return QString("invalid format chunk: %1-bit integer PCM (at most 32 bits)").arg(detail_);
    case Failure::floatSampleWidth:
        return QString("invalid format chunk: %1-bit floating-point PCM (32 or 64 bits)").arg(detail_);
    }
    return {};
}

Result read(QIODevice &device)
{
    if (!device.isReadable() || device.isSequential())
        return Result(Failure::system, EBADF);
    const qint64 size = device.size();
    if (size == 0)
        return Result(Failure::empty);
    std::array<unsigned char, 12> header{};
    const qint64 count = std::min<qint64>(size, header.size());
    if (!device.seek(0) || device.read(reinterpret_cast<char *>(header.data()), count) != count)
        return Result(Failure::system, EIO);
    const bool wave = startsContainer(header.data(), count, "RIFF", {"WAVE"});
    const bool aiff = startsContainer(header.data(), count, "FORM", {"AIFF", "AIFC"});
    if (!wave && !aiff)
        return Result(Failure::notAudioFile);
    if (count < qint64(header.size()))
        return Result(Failure::truncatedHeader);
    ChunkFile chunks(device, aiff);
    chunks.open(header.data());
    return wave ? waveFile(chunks) : aiffFile(chunks, std::memcmp(header.data() + 8, "AIFC", 4) == 0);
}

Result read(const QString &path)
{
    // Opened without blocking, so that a FIFO without a writer cannot hold
    // the caller up, and read only when the descriptor itself is a regular
    // file (the path could be replaced between a check and the open).
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Result(Failure::system, errno);
    struct stat info;
    const int statError = ::fstat(fd, &info) == 0 ? 0 : errno;
    if (statError != 0 || !S_ISREG(info.st_mode)) {
        const Result refused = statError != 0      ? Result(Failure::system, statError)
            : S_ISDIR(info.st_mode) ? Result(Failure::system, EISDIR)
                                    : Result(Failure::notRegularFile);
        ::close(fd);
        return refused;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    QFile file;
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0
        // Unbuffered: the walk keeps a window of its own, smaller than the
        // buffer, which would be refilled at every chunk whose body is skipped.
        || !file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        const int error = errno;
        ::close(fd);
        return Result(Failure::system, error);
    }
    return read(file);
}

} // namespace AudioFileFormat
