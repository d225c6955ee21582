// Time the audio-file reader takes over a header followed by a long run of
// zeros (sparse files, so nothing but the header is on disk): bounded by the
// chunks it parses, not by the file's size. A valid WAVE header in front of
// 1 GB of silent sound data is the yardstick. A WAVE made of nothing but
// LIST chunks, empty or with bodies the walk skips, is its worst case.

#include "platform/AudioFileFormat.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

QByteArray sizeField(quint32 size, bool bigEndian)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[bigEndian ? 3 - i : i] = char(size >> (8 * i));
    return bytes;
}

enum class Head { riffThenZeros, formThenZeros, validWave };

// The file's first bytes; the rest of its `size` bytes are zeros.
QByteArray head(Head kind, qint64 size)
{
    const auto container = quint32(size - 8);
    if (kind == Head::formThenZeros)
        return "FORM" + sizeField(container, true) + "AIFF";
    const QByteArray riff = "RIFF" + sizeField(container, false) + "WAVE";
    if (kind == Head::riffThenZeros)
        return riff;
    // 16-bit stereo at 44100 Hz, the sound data up to the end.
    const QByteArray format = QByteArray::fromHex("666d7420100000000100020044ac000010b1020004001000");
    return riff + format + "data" + sizeField(quint32(size - riff.size() - format.size() - 8), false);
}

void BM_readHeaderThenZeros(benchmark::State &state)
{
    const qint64 size = state.range(0) << 20;
    const auto kind = Head(state.range(1));
    QTemporaryDir dir;
    const QString path = dir.filePath("zeros");
    const QByteArray start = head(kind, size);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(start) != start.size() || !file.resize(size)) {
        state.SkipWithError("the sparse file could not be written");
        return;
    }
    file.close();
    bool read = false;
    for (auto _ : state) {
        const auto format = AudioFileFormat::read(path);
        read = format.has_value();
        benchmark::DoNotOptimize(format);
    }
    if (read != (kind == Head::validWave))
        state.SkipWithError("unexpected verdict");
    state.SetLabel(kind == Head::riffThenZeros   ? "RIFF header, zeros"
                   : kind == Head::formThenZeros ? "FORM AIFF header, zeros"
                                                 : "valid WAVE header, silent data");
}
// Arguments: the file's size in MB, the kind of head.
BENCHMARK(BM_readHeaderThenZeros)
    ->Args({100, int(Head::riffThenZeros)})
    ->Args({1024, int(Head::riffThenZeros)})
    ->Args({1024, int(Head::formThenZeros)})
    ->Args({1024, int(Head::validWave)})
    ->Unit(benchmark::kMicrosecond);

// Times reading the file at `path`, made of chunks none of which is the
// format (`written`: whether making it succeeded).
void timeChunkWalk(benchmark::State &state, const QString &path, bool written, const char *label)
{
    if (!written) {
        state.SkipWithError("the file could not be written");
        return;
    }
    for (auto _ : state) {
        const auto format = AudioFileFormat::read(path);
        if (format)
            state.SkipWithError("a format was read from chunks without one");
        benchmark::DoNotOptimize(format);
    }
    state.SetLabel(label);
}

void BM_readEmptyChunks(benchmark::State &state)
{
    const qint64 size = state.range(0) << 20;
    QTemporaryDir dir;
    const QString path = dir.filePath("empty chunks.wav");
    QFile file(path);
    const QByteArray emptyList("LIST\0\0\0\0", 8);
    const QByteArray block = emptyList.repeated(1 << 17);
    bool written = file.open(QIODevice::WriteOnly)
        && file.write("RIFF" + sizeField(quint32(size - 8), false) + "WAVE") == 12;
    for (qint64 at = 12; written && at < size; at += block.size())
        written = file.write(block.left(qsizetype(std::min<qint64>(block.size(), size - at)))) > 0;
    file.close();
    timeChunkWalk(state, path, written, "WAVE of empty LIST chunks");
}
// Argument: the file's size in MB.
BENCHMARK(BM_readEmptyChunks)->Arg(1)->Arg(128)->Unit(benchmark::kMillisecond);

// The walk's bound reached over chunks whose bodies it skips: each header
// lies in a part of the file of its own, so each costs a read from the
// system, the worst case for the bound. Sparse: only the headers are on disk.
void BM_readSpreadChunks(benchmark::State &state)
{
    const qint64 body = state.range(0);
    constexpr qint64 chunks = 65536 + 1;
    const qint64 size = 12 + chunks * (8 + body);
    QTemporaryDir dir;
    const QString path = dir.filePath("spread chunks.wav");
    QFile file(path);
    const QByteArray header = "LIST" + sizeField(quint32(body), false);
    bool written = file.open(QIODevice::WriteOnly)
        && file.write("RIFF" + sizeField(quint32(size - 8), false) + "WAVE") == 12;
    for (qint64 at = 12; written && at < size; at += 8 + body)
        written = file.seek(at) && file.write(header) == header.size();
    written = written && file.resize(size);
    file.close();
    timeChunkWalk(state, path, written, "WAVE of LIST chunks, bodies skipped");
}
// Argument: the bytes of each chunk's body.
BENCHMARK(BM_readSpreadChunks)->Arg(64)->Arg(4096)->Arg(32768)->Unit(benchmark::kMillisecond);

} // namespace
