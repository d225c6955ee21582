// The audio-file reader, the printed format lines, tonvista-inspect and the
// inspection dialog, on files written by sox, Debian's sample sounds and
// hand-made headers, intact and damaged, and on what is not a regular file.
#include "platform/AudioFileFormat.h"
#include "DecimalCommaLocale.h"
#include "FileDialog.h"
#include "playFile.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Builds audio files, from sox or byte by byte, and compares what the reader, the printed lines,
// the command-line inspector and the file dialog make of them with descriptions worked out here.
// The small helpers at the top compose on two sides: one set assembles chunks into WAVE and AIFF
// containers, the other assembles the expected description and the expected output. Most tests
// take their rows from a matching data slot, read the bytes in process and then run the inspector
// as a child process, so that both paths have to agree. The dialog tests run in process instead,
// with descriptor 1 redirected and a timer that acts on the modal dialog from inside its own event
// loop. Files live in one temporary folder shared by the tests, so a name used twice is
// overwritten or removed first.
Q_DECLARE_METATYPE(AudioStreamBasicDescription)

char *toString(const AudioStreamBasicDescription &d)
{
    // QtTest finds this overload when a QCOMPARE of two descriptions fails, and frees the text
    // with delete[], which is why it is a qstrdup copy. Seventeen significant digits tell apart
    // two doubles that differ in their last bit; fewer could print unequal rates alike.
    return qstrdup(QString::asprintf("{rate %.17g id %08x flags %u bpp %u fpp %u bpf %u ch %u bits %u}",
                                     d.mSampleRate, d.mFormatID, d.mFormatFlags, d.mBytesPerPacket,
                                     d.mFramesPerPacket, d.mBytesPerFrame, d.mChannelsPerFrame,
                                     d.mBitsPerChannel)
                       .toLatin1()
                       .constData());
}

namespace {

// Expected values, written out from Core Audio's conventions.
constexpr quint32 lpcmID = 1819304813;
constexpr quint32 ulawID = 1970037111;
constexpr quint32 alawID = 1634492791;
constexpr quint32 ima4ID = 1768775988;

// Expected description of uncompressed sound. In the rows below the flags are 12 for signed
// little-endian integers, 8 for unsigned 8-bit ones and 9 for little-endian floats; big-endian
// files have 14 for integers and 11 for floats.
AudioStreamBasicDescription lpcm(double rate, quint32 flags, quint32 bits, quint32 channels)
{
    // A sample takes whole bytes, so the division has to come before the multiplication: 20 bits
    // in 2 channels give 27 / 8 = 3 bytes a sample and 6 a frame. With one frame to the packet,
    // the same number serves for packet and frame.
    const quint32 bytes = (bits + 7) / 8 * channels;
    return {rate, lpcmID, flags, bytes, 1, bytes, channels, bits};
}

// Expected description of u-law or A-law sound: one byte per sample, so packet and frame are as
// many bytes as there are channels. The 8 bits hold even where the file's COMM chunk says 16, as
// in the AIFF-C rows.
AudioStreamBasicDescription law(double rate, quint32 id, quint32 channels)
{
    return {rate, id, 0, channels, 1, channels, channels, 8};
}

// Expected description of a format whose packets are not plain frames. Bytes per frame is 0
// because a frame has no fixed size of its own there; a packet size or frame count the file does
// not tell is passed as 0 as well.
AudioStreamBasicDescription packets(double rate, quint32 id, quint32 bytesPerPacket,
                                    quint32 framesPerPacket, quint32 channels, quint32 bits = 0)
{
    return {rate, id, 0, bytesPerPacket, framesPerPacket, 0, channels, bits};
}

// What the program prints for a file, its path line given.
QByteArray printed(const QByteArray &pathLine, const std::optional<AudioStreamBasicDescription> &format)
{
    // The path line comes in ready made, so that a test of quoted paths can pass its own spelling
    // of it.
    QByteArray text = pathLine;
    // Without a format nothing follows the path line; that is the expected output for a file that
    // was refused.
    if (format) {
        // QByteArray::number uses a decimal point whatever the locale is, so the expectation stays
        // the same while a test runs under a locale with a decimal comma.
        text += QByteArray::number(format->mSampleRate, 'f', 6).prepend("SampleRate ") + '\n';
        const auto line = [&](const char *name, quint32 value) {
            // The conversion makes values from 2147483648 up negative, as the program's output
            // does: 0xC078797A, which is 3229120890, is printed as -1065846406.
            text += name + QByteArray::number(qint32(value)) + '\n';
        };
        // The two blanks after this name belong to the output, and the comparison is byte for
        // byte. The bits per channel have no line of their own, so a wrong value there shows up
        // only where descriptions are compared directly.
        line("FormatID  ", format->mFormatID);
        line("FormatFlags ", format->mFormatFlags);
        line("BytesPerPacket ", format->mBytesPerPacket);
        line("FramesPerPacket ", format->mFramesPerPacket);
        line("BytesPerFrame ", format->mBytesPerFrame);
        line("ChannelsPerFrame ", format->mChannelsPerFrame);
    }
    return text;
}

// ... a file whose path needs no quoting.
QByteArray printed(const QString &path, const std::optional<AudioStreamBasicDescription> &format)
{
    // The line has a blank between the path and the newline. encodeName gives the bytes the file
    // system sees, which is also what the child process is handed as its argument.
    return printed(QFile::encodeName(path) + " \n", format);
}

// Returns what was written to a temporary stream and closes it, after which the caller's pointer
// must not be used. A std::tmpfile is deleted by being closed, so nothing is left behind.
QByteArray readBack(FILE *file)
{
    // The position stands at the end after the writing, and C requires a repositioning between
    // writing and reading on the same stream.
    std::rewind(file);
    // At most 4096 bytes come back. That is ample for one file's lines; a longer print would be
    // cut here and fail its comparison.
    QByteArray text(4096, '\0');
    text.resize(qsizetype(std::fread(text.data(), 1, text.size(), file)));
    std::fclose(file);
    return text;
}

// The outcome of one in-process print, with the two streams kept apart so that a reason on the
// wrong stream is noticed.
struct Printed {
    bool read = false;
    QByteArray out;
    QByteArray err;
};

// Whether playFile::printFileFormat read the file's format, and what it
// printed on either stream.
Printed printFormat(const QString &path, bool describe = false)
{
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    // The text stands in for the output, so that the comparison in the calling test fails with a
    // message that says why.
    if (!out || !err)
        return {false, "(no temporary file)", {}};
    // The name passed here starts the error lines of in-process prints: a test expects "inspect:
    // PATH: REASON" from this helper and "tonvista-inspect: PATH: REASON" from the child process.
    const bool read = playFile::printFileFormat(path, out, err, "inspect", describe).formatRead();
    return {read, readBack(out), readBack(err)};
}

// Header builders for hand-made files.
QByteArray le16(quint16 v)
{
    // The casts keep the low eight bits, low byte first: 44100 is 0xAC44 and becomes 44 AC.
    const char bytes[2] = {char(v), char(v >> 8)};
    // The explicit length matters: without it the bytes would be taken as a C string and end at
    // the first zero byte.
    return QByteArray(bytes, 2);
}
// The low half goes first here and the high half first in be32, so each value is reversed, or not,
// as a whole.
QByteArray le32(quint32 v) { return le16(quint16(v)) + le16(quint16(v >> 16)); }
QByteArray be16(quint16 v)
{
    const char bytes[2] = {char(v >> 8), char(v)};
    return QByteArray(bytes, 2);
}
QByteArray be32(quint32 v) { return be16(quint16(v >> 16)) + be16(quint16(v)); }
QByteArray be64(quint64 v) { return be32(quint32(v >> 32)) + be32(quint32(v)); }

// A chunk with its pad byte; the size field may lie.
QByteArray chunk(bool bigEndian, const char *id, const QByteArray &body,
                 std::optional<quint32> sizeField = {})
{
    // The size field counts the body without its pad byte. A size given by the caller changes the
    // field alone and not the bytes that follow, which is how the damaged and the streamed files
    // are made.
    const quint32 size = sizeField.value_or(quint32(body.size()));
    // Exactly four characters of the id are taken, so shorter names have to be filled up with
    // blanks, as in "fmt " and "cue ".
    QByteArray bytes = QByteArray(id, 4) + (bigEndian ? be32(size) : le32(size)) + body;
    // The pad follows the real length of the body and not the size field: "abc" is written as size
    // 3 and four bytes, while "ab" with a claimed size of 3 gets no pad.
    if (body.size() % 2)
        bytes += '\0';
    return bytes;
}
QByteArray riffChunk(const char *id, const QByteArray &body, std::optional<quint32> size = {})
{
    return chunk(false, id, body, size);
}
QByteArray iffChunk(const char *id, const QByteArray &body, std::optional<quint32> size = {})
{
    return chunk(true, id, body, size);
}

// The container's size counts the form type and the chunks but not its own first 8 bytes. For
// pcmFmt (24 bytes) and waveData (16 bytes) that is 4 + 40 = 44.
QByteArray wave(const QByteArray &chunks, std::optional<quint32> riffSize = {})
{
    return "RIFF" + le32(riffSize.value_or(quint32(4 + chunks.size()))) + "WAVE" + chunks;
}
// Makes a format chunk whose body is 16 bytes plus the extension. No field is checked against
// another, so rows can combine values that do not fit together.
QByteArray fmt(quint16 tag, quint16 channels, quint32 rate, quint16 blockAlign, quint16 bits,
               const QByteArray &extension = {})
{
    // The byte rate is derived from rate and block size: 44100 * 4 = 176400 for 16-bit stereo.
    return riffChunk("fmt ", le16(tag) + le16(channels) + le32(rate) + le32(rate * blockAlign)
                                 + le16(blockAlign) + le16(bits) + extension);
}
// The extension that goes with tag 0xFFFE. The real format is the sub-format, which is the first
// two bytes of a 16-byte identifier; with the default tail it counts as an ordinary WAVE tag, with
// another tail it must not.
QByteArray extensible(quint16 validBits, quint32 channelMask, quint16 subFormat,
                      const QByteArray &guidTail = QByteArray::fromHex("000000001000800000aa00389b71"))
{
    // The leading 22 is the length of what follows it: 2 bytes of valid bits, 4 of channel mask, 2
    // of sub-format and 14 of tail.
    return le16(22) + le16(validBits) + le32(channelMask) + le16(subFormat) + guidTail;
}
// Eight zero bytes are enough, because the reader needs the sound data chunk to be there and not
// its contents.
const QByteArray waveData = riffChunk("data", QByteArray(8, '\0'));
// The intact format chunk that many rows start from. Its first 8 bytes are the chunk header, so
// mid(8) yields the bare body for rows that wrap it in a false size.
const QByteArray pcmFmt = fmt(1, 2, 44100, 4, 16);

// The form type has to be four characters long, since the size field counts 4 for it. Unlike
// wave(), this takes no false container size.
QByteArray aiff(const char *formType, const QByteArray &chunks)
{
    return "FORM" + be32(quint32(4 + chunks.size())) + formType + chunks;
}
// An 80-bit extended number from its sign-and-exponent and mantissa words.
QByteArray extendedBits(quint16 signAndExponent, quint64 mantissa)
{
    // Takes the raw words, so that rows can express what extended() cannot: zero, infinity, NaN,
    // negative numbers and numbers too large for a double.
    return be16(signAndExponent) + be64(mantissa);
}
// Encodes a positive, finite number; the sign bit is not set for others.
QByteArray extended(double value)
{
    int exponent;
    // frexp yields a fraction from 0.5 up to but not including 1, with value = fraction *
    // 2^exponent.
    const double fraction = std::frexp(value, &exponent);
    // The 80-bit format stores its leading 1 bit explicitly and counts from 1.0, hence the
    // exponent less one. For 44100 the fraction is 44100 / 65536 and the exponent 16, which gives
    // 16383 + 16 - 1 = 0x400E and the mantissa 0xAC44000000000000.
    return extendedBits(quint16(16383 + exponent - 1), quint64(std::ldexp(fraction, 64)));
}
// Makes the AIFF format chunk. The body is 18 bytes, 2 of channels, 4 of frame count, 2 of bits
// and 10 of rate, before any compression. The frame count is fixed at 100, which the rows about
// the sound's length rely on.
QByteArray comm(qint16 channels, qint16 bits, const QByteArray &rate, const QByteArray &compression = {})
{
    return iffChunk("COMM", be16(quint16(channels)) + be32(100) + be16(quint16(bits)) + rate + compression);
}
// A compression type as AIFF-C stores it: the four-character code and a name led by its length,
// here 4. These 9 bytes make the COMM body 27 bytes long, so chunk() adds a pad.
QByteArray compression(const char *code) { return QByteArray(code, 4) + QByteArray("\x04name", 5); }
// The two zero words are the offset and the block size that stand before the samples in this
// chunk, so the body is 16 bytes for 8 bytes of sound.
const QByteArray ssnd = iffChunk("SSND", be32(0) + be32(0) + QByteArray(8, '\0'));

// Reads from memory through the reader's QIODevice overload and keeps the whole result, the reason
// for a refusal included.
AudioFileFormat::Result readHeader(const QByteArray &bytes)
{
    QBuffer buffer;
    // The data has to be set before the buffer is opened: QBuffer ignores setData while it is
    // open.
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return AudioFileFormat::read(buffer);
}

// For tests that ask only whether there is a format and which; an empty optional means the bytes
// were refused.
std::optional<AudioStreamBasicDescription> readBytes(const QByteArray &bytes)
{
    return readHeader(bytes).format();
}

// What a child process left behind. A status of -1 cannot be mistaken for the inspector's own
// codes, which are 0, 1 and 2 in these tests.
struct Run {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// A run not finished within the time is killed, and its status is -1.
Run run(const QString &program, const QStringList &arguments, int timeout = 60000)
{
    QProcess process;
    process.start(program, arguments);
    // Waiting also keeps reading the child's output, so a child that prints more than a pipe holds
    // is not stuck on it.
    if (!process.waitForFinished(timeout)) {
        process.kill();
        // The second wait collects the killed child. Its exit then counts as a crash, which the
        // line below turns into -1.
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

// Watches a reader that may be stuck opening a path: when it has not
// returned within the time and the path is a FIFO, the FIFO's writing end is
// opened and closed again, which lets a blocked open return (and the test
// report it rather than hang). Opening it succeeds only while a reader waits.
class FifoWatch {
public:
    FifoWatch(const QString &fifo, int milliseconds)
        : watcher([this, name = QFile::encodeName(fifo), milliseconds] {
              // The lock is held from here on except during the wait itself, so the flags change
              // under it.
              std::unique_lock lock(mutex);
              // True means the watch was ended in time and there is nothing to release. The
              // predicate also covers an end that came before this thread began to wait.
              if (finished.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return done; }))
                  return;
              // The path is looked at only after the time has passed. Directories and devices are
              // left alone, so a test can put a watch on them without effect.
              struct stat info;
              if (::stat(name.constData(), &info) != 0 || !S_ISFIFO(info.st_mode))
                  return;
              // Opened for writing without blocking, a FIFO with no reader fails at once, so this
              // thread cannot get stuck in turn. Success therefore proves that a reader was there.
              const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
              if (fd >= 0) {
                  blockedReader = true;
                  ::close(fd);
              }
          })
    {
    }
    // The thread must be joined before it is destroyed, or the program would terminate; this also
    // holds when a failed check leaves the test early.
    ~FifoWatch() { readerBlocked(); }

    // Ends the watch: whether a reader was still waiting in open().
    bool readerBlocked()
    {
        {
            // The flag is set under the mutex, or the notification could fall between the
            // watcher's test of the flag and its going to sleep and be lost. The inner braces give
            // the lock back before the join, since the watcher needs it to wake up.
            const std::lock_guard lock(mutex);
            done = true;
        }
        finished.notify_all();
        // After the first call the thread is no longer joinable, so a further call, the
        // destructor's included, just returns the stored answer.
        if (watcher.joinable())
            watcher.join();
        // Read without the lock, which is sound because the thread that writes it has been joined.
        return blockedReader;
    }

private:
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool blockedReader = false;
    // Declared last on purpose: members are built in this order, and the thread uses the mutex,
    // the condition and the flags as soon as it starts.
    std::thread watcher;
};

// Redirects file descriptor 1, where the program prints, into a file. Qt's
// messages, which QtTest logs on the standard output, go to stderr meanwhile.
class StdoutCapture {
public:
    // Truncating lets several tests capture into the same file name without seeing each other's
    // output.
    explicit StdoutCapture(const QString &path)
        : StdoutCapture(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600))
    {
        // A constructor that delegates cannot initialise members itself, so the path is set once
        // the redirection stands.
        this->path = path;
    }
    // Into an open descriptor, which it takes over.
    explicit StdoutCapture(int fd)
    {
        // The handler in place before is kept and put back by finish(). Without the change, a
        // message logged during the capture would land among the lines being compared.
        previousHandler = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
            std::fprintf(stderr, "%s\n", qPrintable(message));
        });
        // Text still in the stdio buffer belongs to the old destination and has to leave before
        // descriptor 1 changes.
        std::fflush(stdout);
        // A second descriptor for the real standard output, needed to restore it. Once descriptor
        // 1 is a copy of the given one, the given one is closed, so that descriptor 1 alone keeps
        // the file or pipe open.
        saved = ::dup(1);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutCapture() { finish(); }
    // Ends the redirection and returns the captured bytes. It may be called again, as the
    // destructor does after an explicit call: the restoring part then does nothing.
    QByteArray finish()
    {
        if (saved >= 0) {
            // The buffered lines must be flushed while descriptor 1 still leads to the file;
            // flushed after the restore, they would go to the real output.
            std::fflush(stdout);
            ::dup2(saved, 1);
            ::close(saved);
            // Marks the redirection as ended.
            saved = -1;
            qInstallMessageHandler(previousHandler);
        }
        // A capture into a descriptor has no path, so the marker text comes back and the caller
        // collects the bytes itself.
        QFile file(path);
        return !path.isEmpty() && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(not captured)");
    }

private:
    QString path;
    int saved = -1;
    QtMessageHandler previousHandler = nullptr;
};

// Runs `act` on the file dialog once it is shown, while `show` runs.
void withDialog(const std::function<void()> &show, const std::function<void(QFileDialog *)> &act)
{
    // The dialog runs its own event loop inside show(), which does not return until the dialog is
    // closed. A timer still fires in that loop, and that is where the dialog can be reached.
    bool acted = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The cast gives null while no modal widget is up or when it is of another type, and the
        // timer then tries again 10 ms later.
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || acted)
            return;
        // Set before the call, because act may itself run the event loop, as the directory listing
        // test does, and the timer would then start it a second time.
        acted = true;
        act(dialog);
    });
    poll.start();
    show();
    poll.stop();
    // This fails the test but returns from this helper only; the calling test goes on to its own
    // checks.
    QVERIFY2(acted, "no file dialog was shown");
}

// Generous: only a broken build waits this long.
constexpr int deadline = 30000;

// The chunks the header walk reads at most, sound data and format included.
constexpr int walkBound = 65536;

// A file of `chunks` chunks, each with a few bytes of metadata, as players
// and editors add them.
QByteArray metadataChunks(bool bigEndian, int chunks)
{
    // None of these ids names a format or a sound data chunk in either container, so the walk has
    // to pass over every one of them.
    const char *ids[] = {"LIST", "bext", "JUNK", "cue ", "NAME", "AUTH", "ANNO", "(c) "};
    QByteArray bytes;
    // The bodies run through 9, 18, 27, 36 and 45 bytes, so that chunks with and without a pad
    // byte alternate. The contents depend on the index alone and are the same in each run.
    for (int i = 0; i < chunks; ++i)
        bytes += chunk(bigEndian, ids[i % 8], QByteArray("metadata ").repeated(i % 5 + 1));
    return bytes;
}

} // namespace

// Each slot with a _data partner runs once for each row the partner adds. The members are the
// temporary folder, which is deleted with the object, and the path of the inspector; tests make
// the files they need themselves and do not depend on one another.
class TestAudioFileFormat : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    // Set by initTestCase and not changed afterwards.
    QString inspectProgram;

    QString path(const QString &name) const { return folder.filePath(name); }

    // Creates or overwrites a file in the test folder and returns its full path, or an empty
    // string if it could not be opened or written; callers check for that.
    QString writeFile(const QString &name, const QByteArray &bytes) const
    {
        QFile file(path(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return {};
        return file.fileName();
    }

    // A stereo sine at 44.1 kHz, 16-bit unless the options say otherwise, in
    // a file of the type its suffix names.
    QString soxFile(const QString &name, const QStringList &options = {"-b", "16"}) const
    {
        // Returns an empty string when sox fails. The options stand after "-n", the empty input,
        // and before the output file, because sox applies format options to the file named next.
        const QString file = path(name);
        const Run sox = run("sox", QStringList{"-n", "-r", "44100", "-c", "2"} + options
                                       + QStringList{file, "synth", "0.05", "sine", "440"});
        return sox.status == 0 ? file : QString();
    }

    // Runs the inspector with the given arguments, which may include options as well as files.
    Run inspect(const QStringList &files, int timeout = 60000) const
    {
        return run(inspectProgram, files, timeout);
    }

    // The format read from the file is the one expected, or none, and the
    // inspection prints it (or only the path) with the matching status.
    void verifyInspected(const QString &file, const std::optional<AudioStreamBasicDescription> &format,
                         const std::optional<AudioStreamBasicDescription> &expected) const
    {
        // Compared before the optional is dereferenced; a mismatch ends the helper here.
        QCOMPARE(format.has_value(), expected.has_value());
        if (expected)
            QCOMPARE(*format, *expected);
        const Run inspected = inspect({file});
        QCOMPARE(inspected.out, printed(file, expected));
        // One unreadable file makes the status 1. The expected print takes the path as it is, so
        // this helper is for names that need no quoting.
        QCOMPARE(inspected.status, expected ? 0 : 1);
    }

    // The inspection (with `options`) of a file it refuses prints the path
    // alone, the reason on the standard error, and ends with status 1.
    void verifyRefused(const QString &file, const QString &reason, const QStringList &options = {}) const
    {
        // The options go first, and they must not change the outcome: a refused file gets no extra
        // line from them.
        const Run inspected = inspect(options + QStringList{file});
        QCOMPARE(inspected.out, QFile::encodeName(file) + " \n");
        QCOMPARE(inspected.err, "tonvista-inspect: " + QFile::encodeName(file) + ": " + reason.toUtf8() + "\n");
        QCOMPARE(inspected.status, 1);
    }

    // The same of a file of these bytes, which the reader refuses from the
    // bytes as well, for the same reason.
    void verifyBytesRefused(const QByteArray &bytes, const QString &reason, const QStringList &options = {}) const
    {
        // The same bytes go through memory first and through a file and the child process
        // afterwards, so a difference between the reader's two ways in is caught.
        const auto fromBytes = readHeader(bytes);
        QVERIFY(!fromBytes);
        QCOMPARE(fromBytes.reason(), reason);
        // The row's name becomes the file name, with underscores for blanks.
        const QString file = writeFile(QString(QTest::currentDataTag()).replace(' ', '_'), bytes);
        QVERIFY(!file.isEmpty());
        verifyRefused(file, reason, options);
        // Some rows write tens of megabytes, so the file does not stay until the folder is
        // deleted. After a failed check above it is left to the folder's clean-up.
        QFile::remove(file);
    }

private slots:
    // QtTest runs this slot first by its name, and runs none of the tests if it fails.
    void initTestCase();

    void soxFiles_data();
    void soxFiles();
    void debianSampleSounds();
    void handMadeFiles_data();
    void handMadeFiles();
    void printsFormatLines_data();
    void printsFormatLines();
    void awkwardPaths_data();
    void awkwardPaths();
    void damagedFiles_data();
    void damagedFiles();
    void truncatedFiles_data();
    void truncatedFiles();
    void onlyRegularFilesAreRead_data();
    void onlyRegularFilesAreRead();
    void headerThenZeros_data();
    void headerThenZeros();
    void boundedChunkWalk_data();
    void boundedChunkWalk();
    void walkBoundSaysWhatIsMissing_data();
    void walkBoundSaysWhatIsMissing();
    void impossibleSampleSizes_data();
    void impossibleSampleSizes();
    void controlCharactersInPaths_data();
    void controlCharactersInPaths();
    void inspectExitStatus_data();
    void inspectExitStatus();
    void plainLineOfSoxFiles_data();
    void plainLineOfSoxFiles();
    void plainLineOfHandMadeFiles_data();
    void plainLineOfHandMadeFiles();
    void inspectHelp_data();
    void inspectHelp();
    void inspectOptions_data();
    void inspectOptions();
    void dialogPrintsChosenFile();
    void dialogCancelledPrintsNothing();
    void dialogAdmitsBothCases();
    void dialogOnFifoReturns();
    void dialogKeepsTheWindowAnswering();
    void inspectionWindow_data();
    void inspectionWindow();
};

void TestAudioFileFormat::initTestCase()
{
    QVERIFY(folder.isValid());
    // Checked up front, so that a missing tool is named once and does not turn up as a string of
    // odd comparison failures.
    QVERIFY2(!QStandardPaths::findExecutable("sox").isEmpty(), "sox is not installed");
    QVERIFY2(!QStandardPaths::findExecutable("soxi").isEmpty(), "soxi is not installed");
    // The inspector is expected one folder above the test program. cleanPath takes out the "..",
    // which keeps the path readable in messages.
    inspectProgram = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../tonvista-inspect");
    QVERIFY2(QFileInfo(inspectProgram).isExecutable(), qPrintable(inspectProgram));
}

void TestAudioFileFormat::soxFiles_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<AudioStreamBasicDescription>("expected");

    // Sox options for integer and floating-point samples of a given size; the rate and the
    // channels are taken from the expected description instead.
    const auto si = [](int bits) { return QStringList{"-e", "signed-integer", "-b", QString::number(bits)}; };
    const auto fp = [](int bits) { return QStringList{"-e", "floating-point", "-b", QString::number(bits)}; };
    // sox writes WAVE_FORMAT_EXTENSIBLE beyond 16 bits or 2 channels.
    QTest::newRow("wav s16 44100 2") << "wav" << si(16) << lpcm(44100, 12, 16, 2);
    // WAVE keeps 8-bit samples unsigned, hence 8 here, while the 8-bit AIFF row below is signed
    // and has 14.
    QTest::newRow("wav u8 8000 1") << "wav" << QStringList{"-e", "unsigned-integer", "-b", "8"} << lpcm(8000, 8, 8, 1);
    QTest::newRow("wav s24 96000 6 extensible") << "wav" << si(24) << lpcm(96000, 12, 24, 6);
    QTest::newRow("wav s32 192000 1 extensible") << "wav" << si(32) << lpcm(192000, 12, 32, 1);
    QTest::newRow("wav s16 11111 6 extensible") << "wav" << si(16) << lpcm(11111, 12, 16, 6);
    QTest::newRow("wav f32 48000 2") << "wav" << fp(32) << lpcm(48000, 9, 32, 2);
    QTest::newRow("wav f64 11111 6") << "wav" << fp(64) << lpcm(11111, 9, 64, 6);
    QTest::newRow("wav u-law 8000 1") << "wav" << QStringList{"-e", "u-law"} << law(8000, ulawID, 1);
    QTest::newRow("wav a-law 22050 2") << "wav" << QStringList{"-e", "a-law"} << law(22050, alawID, 2);
    // For compressed WAVE files the id is 0x6D73 in the upper half and the file's format tag in
    // the lower. A mono block of 256 bytes has a 4-byte header that holds one sample, and two
    // samples in each other byte: 252 * 2 + 1 = 505 frames.
    QTest::newRow("wav ima-adpcm 8000 1") << "wav" << QStringList{"-e", "ima-adpcm"}
                                          << packets(8000, 0x6D730011, 256, 505, 1);
    // Twice the block for twice the channels, so the frames stay at 505: each channel still has
    // 256 bytes of the 512.
    QTest::newRow("wav ima-adpcm 44100 2") << "wav" << QStringList{"-e", "ima-adpcm"}
                                           << packets(44100, 0x6D730011, 512, 505, 2);
    // In this format the header takes 7 bytes for each channel and holds two samples: (256 - 7) *
    // 2 + 2 = 500 frames. The row with 6 channels has 1536 / 6 = 256 bytes a channel and so the
    // same count.
    QTest::newRow("wav ms-adpcm 16000 1") << "wav" << QStringList{"-e", "ms-adpcm"}
                                          << packets(16000, 0x6D730002, 256, 500, 1);
    QTest::newRow("wav ms-adpcm 11111 6") << "wav" << QStringList{"-e", "ms-adpcm"}
                                          << packets(11111, 0x6D730002, 1536, 500, 6);
    // Sound in plain AIFF is big-endian and signed at each of these sizes, 8 bits included, so the
    // flags are the same in the four rows.
    QTest::newRow("aiff s16 44100 2") << "aiff" << si(16) << lpcm(44100, 14, 16, 2);
    QTest::newRow("aiff s8 8000 1") << "aiff" << si(8) << lpcm(8000, 14, 8, 1);
    QTest::newRow("aiff s24 192000 6") << "aiff" << si(24) << lpcm(192000, 14, 24, 6);
    QTest::newRow("aiff s32 11111 2") << "aiff" << si(32) << lpcm(11111, 14, 32, 2);
    // sox writes AIFF-C with NONE, fl32 and fl64 only.
    QTest::newRow("aifc NONE 22050 2") << "aifc" << si(16) << lpcm(22050, 14, 16, 2);
    QTest::newRow("aifc fl32 48000 2") << "aifc" << fp(32) << lpcm(48000, 11, 32, 2);
    QTest::newRow("aifc fl64 96000 1") << "aifc" << fp(64) << lpcm(96000, 11, 64, 1);
}

void TestAudioFileFormat::soxFiles()
{
    QFETCH(QString, suffix);
    QFETCH(QStringList, options);
    QFETCH(AudioStreamBasicDescription, expected);

    // The suffix is part of the name, since sox and soxi look at it too.
    const QString file = path(QString(QTest::currentDataTag()).replace(' ', '_') + "." + suffix);
    // The expected description doubles as the instruction to sox, so the two cannot drift apart.
    // QString::number writes a double with six significant digits, which is just enough for
    // 192000; a rate with seven would be passed rounded.
    const Run sox = run("sox", QStringList{"-n", "-r", QString::number(expected.mSampleRate), "-c",
                                           QString::number(expected.mChannelsPerFrame)}
                                   + options + QStringList{"-t", suffix, file, "synth", "0.05", "sine", "440"});
    QVERIFY2(sox.status == 0, sox.err.constData());

    // soxi is a second opinion on the file: if sox did not write what was asked, the test stops
    // here and does not blame the reader. The trim removes the newline that would spoil the
    // conversion.
    const auto soxi = [&](const char *option) { return run("soxi", {option, file}).out.trimmed().toDouble(); };
    QCOMPARE(soxi("-r"), expected.mSampleRate);
    QCOMPARE(soxi("-c"), double(expected.mChannelsPerFrame));
    // Compressed formats have no bits per channel in Core Audio's terms.
    if (expected.mBitsPerChannel != 0)
        QCOMPARE(soxi("-b"), double(expected.mBitsPerChannel));

    const auto format = AudioFileFormat::read(file);
    QVERIFY(format);
    QCOMPARE(*format, expected);

    // The child process has to reach the same result as the reader above, and print it.
    const Run inspected = inspect({file});
    QCOMPARE(inspected.out, printed(file, expected));
    QCOMPARE(inspected.status, 0);
}

void TestAudioFileFormat::debianSampleSounds()
{
    const QDir sounds("/usr/share/sounds/alsa");
    // Sorted by name, which makes the order of the files and of the expected output the same in
    // each run.
    const QStringList names = sounds.entryList({"*.wav"}, QDir::Files, QDir::Name);
    if (names.isEmpty())
        QSKIP("alsa-utils' sample sounds are not installed");

    QStringList files;
    QByteArray expectedOutput;
    for (const QString &name : names) {
        const QString file = sounds.filePath(name);
        const auto soxi = [&](const char *option) { return run("soxi", {option, file}).out.trimmed().toUInt(); };
        const quint32 bits = soxi("-b");
        const auto format = AudioFileFormat::read(file);
        QVERIFY2(format, qPrintable(file));
        // The expectation is built from soxi's answers. Samples of up to 8 bits are unsigned in
        // WAVE, larger ones signed.
        QCOMPARE(*format, lpcm(soxi("-r"), bits > 8 ? 12 : 8, bits, soxi("-c")));
        files << file;
        expectedOutput += printed(file, format.format());
    }
    // The files go to one run, which also shows that the inspector prints them in the order given
    // and keeps nothing from one file to the next.
    const Run inspected = inspect(files);
    QCOMPARE(inspected.out, expectedOutput);
    QCOMPARE(inspected.status, 0);
}

void TestAudioFileFormat::handMadeFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<AudioStreamBasicDescription>("expected");

    const QByteArray floatGuid = QByteArray::fromHex("000000001000800000aa00389b71");
    // The tag says extensible and the sub-format 3 says float: 6 channels of 4 bytes give the
    // block of 24.
    QTest::newRow("wav extensible float")
        << wave(fmt(0xFFFE, 6, 96000, 24, 32, extensible(32, 0x3F, 3)) + waveData) << lpcm(96000, 9, 32, 6);
    QTest::newRow("wav extensible unsigned 8-bit")
        << wave(fmt(0xFFFE, 2, 8000, 2, 8, extensible(8, 3, 1)) + waveData) << lpcm(8000, 8, 8, 2);
    // With an identifier that does not end in the usual tail, its first two bytes mean nothing,
    // although they read 1 here. The id therefore keeps the 0xFFFE of the tag itself, and the
    // frames per packet stay unknown.
    QTest::newRow("wav extensible unregistered sub-format")
        << wave(fmt(0xFFFE, 2, 8000, 4, 16, extensible(16, 3, 1, QByteArray(14, 'x'))) + waveData)
        << packets(8000, 0x6D73FFFE, 4, 0, 2, 16);
    // The block size is taken over as the packet size, and the frames per packet remain 0 because
    // the chunk does not tell them.
    QTest::newRow("wav unknown tag") << wave(fmt(0x0055, 2, 44100, 1, 0, le16(0)) + waveData)
                                     << packets(44100, 0x6D730055, 1, 0, 2);
    // The body is 20 bytes, neither the plain 16 nor the 40 of the extensible form; the surplus
    // has to be passed over.
    QTest::newRow("wav 4-byte fmt extension")
        << wave(fmt(1, 1, 22050, 2, 16, le16(2) + le16(0)) + waveData) << lpcm(22050, 12, 16, 1);
    // A chunk much longer than the fields the reader needs, which must neither be refused nor
    // spoil them.
    QTest::newRow("wav long fmt chunk") << wave(fmt(3, 2, 8000, 8, 32, QByteArray(4000, '\1')) + waveData)
                                        << lpcm(8000, 9, 32, 2);
    // Three bytes and a pad: a walk that forgets the pad looks for the next chunk one byte too
    // early and misses the format.
    QTest::newRow("wav odd chunk before fmt")
        << wave(riffChunk("junk", "abc") + pcmFmt + waveData) << lpcm(44100, 12, 16, 2);
    // The format may stand after the sound data, so finding the sound data must not end the
    // search.
    QTest::newRow("wav fmt after data") << wave(waveData + pcmFmt) << lpcm(44100, 12, 16, 2);
    // A program writing to a pipe cannot go back to fill in the size; this largest value is to be
    // read as unknown.
    QTest::newRow("wav streamed riff size")
        << wave(pcmFmt + waveData, 0xFFFFFFFF) << lpcm(44100, 12, 16, 2);
    // The chunk claims 1000000 bytes and has 8. The sound data may be cut short, unlike the format
    // chunk in the damaged rows.
    QTest::newRow("wav data past the end")
        << wave(pcmFmt + riffChunk("data", QByteArray(8, '\0'), 1000000)) << lpcm(44100, 12, 16, 2);

    // 20 bits are stored in 3 bytes, but the description has to keep 20 as the bits per channel.
    QTest::newRow("wav 20-bit") << wave(fmt(1, 1, 8000, 3, 20) + waveData) << lpcm(8000, 12, 20, 1);
    QTest::newRow("wav 32-bit") << wave(fmt(1, 2, 8000, 8, 32) + waveData) << lpcm(8000, 12, 32, 2);
    QTest::newRow("wav 64-bit float") << wave(fmt(3, 1, 8000, 8, 64) + waveData) << lpcm(8000, 9, 64, 1);
    QTest::newRow("wav extensible 20-bit")
        << wave(fmt(0xFFFE, 2, 8000, 6, 20, extensible(20, 3, 1)) + waveData) << lpcm(8000, 12, 20, 2);
    QTest::newRow("wav extensible 64-bit float")
        << wave(fmt(0xFFFE, 1, 8000, 8, 64, extensible(64, 4, 3)) + waveData) << lpcm(8000, 9, 64, 1);
    QTest::newRow("aiff 12-bit") << aiff("AIFF", comm(1, 12, extended(8000)) + ssnd) << lpcm(8000, 14, 12, 1);
    QTest::newRow("aiff 32-bit") << aiff("AIFF", comm(2, 32, extended(8000)) + ssnd) << lpcm(8000, 14, 32, 2);
    // "sowt" marks little-endian samples inside an otherwise big-endian container, so the flags
    // are 12 as in WAVE.
    QTest::newRow("aifc sowt 24-bit") << aiff("AIFC", comm(1, 24, extended(8000), compression("sowt")) + ssnd)
                                      << lpcm(8000, 12, 24, 1);
    // The rate is an 80-bit number in AIFF and may have a fraction, which must not be rounded
    // away.
    QTest::newRow("aiff fractional rate") << aiff("AIFF", comm(1, 16, extended(22050.5)) + ssnd)
                                          << lpcm(22050.5, 14, 16, 1);
    // The name has 5 bytes, so the pad rule is checked for this container as well.
    QTest::newRow("aiff odd chunk before COMM")
        << aiff("AIFF", iffChunk("NAME", "tones") + comm(2, 24, extended(48000)) + ssnd)
        << lpcm(48000, 14, 24, 2);
    QTest::newRow("aiff SSND before COMM") << aiff("AIFF", ssnd + comm(2, 8, extended(8000)))
                                           << lpcm(8000, 14, 8, 2);
    // The name with its length byte is 3 bytes, the COMM body 18 + 4 + 3 = 25: an odd format chunk
    // right before the sound data.
    QTest::newRow("aifc odd COMM") << aiff("AIFC", comm(2, 16, extended(44100), QByteArray("NONE\x02no", 7)) + ssnd)
                                   << lpcm(44100, 14, 16, 2);
    QTest::newRow("aifc twos 8-bit") << aiff("AIFC", comm(1, 8, extended(11025), compression("twos")) + ssnd)
                                     << lpcm(11025, 14, 8, 1);
    QTest::newRow("aifc sowt") << aiff("AIFC", comm(2, 16, extended(44100), compression("sowt")) + ssnd)
                               << lpcm(44100, 12, 16, 2);
    // The codes appear in capitals and in small letters in real files; each pair in these rows has
    // to give the same description.
    QTest::newRow("aifc FL32") << aiff("AIFC", comm(2, 32, extended(32000), compression("FL32")) + ssnd)
                               << lpcm(32000, 11, 32, 2);
    QTest::newRow("aifc fl64") << aiff("AIFC", comm(6, 64, extended(44100), compression("fl64")) + ssnd)
                               << lpcm(44100, 11, 64, 6);
    // The chunk says 16 bits, which is the size after decoding; the description has the 8 bits
    // that are stored.
    QTest::newRow("aifc ulaw") << aiff("AIFC", comm(2, 16, extended(8000), compression("ulaw")) + ssnd)
                               << law(8000, ulawID, 2);
    QTest::newRow("aifc ULAW") << aiff("AIFC", comm(1, 16, extended(8000), compression("ULAW")) + ssnd)
                               << law(8000, ulawID, 1);
    QTest::newRow("aifc alaw") << aiff("AIFC", comm(6, 16, extended(8000), compression("alaw")) + ssnd)
                               << law(8000, alawID, 6);
    QTest::newRow("aifc ALAW") << aiff("AIFC", comm(2, 16, extended(8000), compression("ALAW")) + ssnd)
                               << law(8000, alawID, 2);
    // A packet has 34 bytes and 64 frames for each channel, so 68 bytes in stereo.
    QTest::newRow("aifc ima4") << aiff("AIFC", comm(2, 16, extended(44100), compression("ima4")) + ssnd)
                               << packets(44100, ima4ID, 68, 64, 2);
    // A code the reader does not know becomes the id as it stands, its four characters read as a
    // big-endian number: 'A', 'C', 'E', '2' are 41, 43, 45 and 32 in hexadecimal. The bits of the
    // chunk are kept.
    QTest::newRow("aifc unknown") << aiff("AIFC", comm(2, 16, extended(44100), compression("ACE2")) + ssnd)
                                  << packets(44100, 0x41434532, 0, 0, 2, 16);
}

void TestAudioFileFormat::handMadeFiles()
{
    QFETCH(QByteArray, bytes);
    QFETCH(AudioStreamBasicDescription, expected);

    // Once from memory and once from a file on disk, with the same expectation.
    const auto fromBuffer = readBytes(bytes);
    QVERIFY(fromBuffer);
    QCOMPARE(*fromBuffer, expected);

    const QString file = writeFile(QString(QTest::currentDataTag()).replace(' ', '_'), bytes);
    QVERIFY(!file.isEmpty());
    const auto fromFile = AudioFileFormat::read(file);
    QVERIFY(fromFile);
    QCOMPARE(*fromFile, expected);
}

void TestAudioFileFormat::printsFormatLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<bool>("decimalComma");

    // These lines are spelled out and not made by printed(), so a mistake shared by that helper
    // and the program would be noticed.
    QTest::newRow("44.1 kHz stereo") << wave(pcmFmt + waveData)
                                     << QByteArray("SampleRate 44100.000000\n"
                                                   "FormatID  1819304813\n"
                                                   "FormatFlags 12\n"
                                                   "BytesPerPacket 4\n"
                                                   "FramesPerPacket 1\n"
                                                   "BytesPerFrame 4\n"
                                                   "ChannelsPerFrame 2\n")
                                     << false;
    // 8000 + 1/128: the seventh decimal is an exact half, which the C
    // library rounds to even.
    const QByteArray halfRate = aiff("AIFF", comm(1, 16, extended(8000.0078125)) + ssnd);
    // The rate is 8000.0078125, whose first six decimals are 007812 with exactly half a unit left.
    // Rounding to even keeps the 2; rounding up would print 8000.007813.
    const QByteArray halfRateLines("SampleRate 8000.007812\n"
                                   "FormatID  1819304813\n"
                                   "FormatFlags 14\n"
                                   "BytesPerPacket 2\n"
                                   "FramesPerPacket 1\n"
                                   "BytesPerFrame 2\n"
                                   "ChannelsPerFrame 1\n");
    QTest::newRow("rate with an exact half") << halfRate << halfRateLines << false;
    // The same lines are expected with a decimal comma in force: the output is not to follow the
    // locale.
    QTest::newRow("rate with an exact half, German locale") << halfRate << halfRateLines << true;
    // Each field prints as a signed 32-bit number.
    QTest::newRow("code with the top bit") << aiff("AIFC", comm(1, 16, extended(8000.25), compression("\xC0xyz")) + ssnd)
                                           << QByteArray("SampleRate 8000.250000\n"
                                                         "FormatID  -1065846406\n"
                                                         "FormatFlags 0\n"
                                                         "BytesPerPacket 0\n"
                                                         "FramesPerPacket 0\n"
                                                         "BytesPerFrame 0\n"
                                                         "ChannelsPerFrame 1\n")
                                           << false;
}

void TestAudioFileFormat::printsFormatLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, lines);
    QFETCH(bool, decimalComma);

    // Kept as a local variable, so it exists for the whole of the test, the printing included.
    const DecimalCommaLocale german(decimalComma);
    if (german.missing())
        QSKIP(DecimalCommaLocale::unavailable);
    // The rows share one file name; writing it again replaces the bytes of the row before.
    const QString file = writeFile("printed", bytes);
    const Printed text = printFormat(file);
    QVERIFY(text.read);
    QCOMPARE(text.out, QFile::encodeName(file) + " \n" + lines);
    QCOMPARE(text.err, QByteArray());
}

void TestAudioFileFormat::awkwardPaths_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("blanks") << "a file with blanks.wav";
    QTest::newRow("leading and trailing blanks") << " edges .aiff";
    QTest::newRow("accented") << "Klänge – Prüfung.wav";
    QTest::newRow("japanese") << "音声 ファイル.aifc";
    // Printed by way of a format string, this name would read or write through arguments that are
    // not there; it has to come out character by character.
    QTest::newRow("printf directives") << "100%s %d %n.wav";
    // Checks a suffix in capitals along with the blank in the folder's name.
    QTest::newRow("folder with blanks") << "my sounds/take 1.WAV";
}

void TestAudioFileFormat::awkwardPaths()
{
    QFETCH(QString, name);
    const QString source = soxFile("plain.wav");
    QVERIFY(!source.isEmpty());
    const QString file = path(name);
    // Some names include a folder, which has to exist before the copy.
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    // QFile::copy refuses to replace an existing file.
    QFile::remove(file);
    QVERIFY(QFile::copy(source, file));

    const Run inspected = inspect({file});
    // printed() encodes the path in the same way as the program may do. This check compares with
    // plain UTF-8 and a literal, and so does not depend on that helper.
    QVERIFY(inspected.out.startsWith(file.toUtf8() + " \nSampleRate 44100.000000\n"));
    QCOMPARE(inspected.out, printed(file, lpcm(44100, 12, 16, 2)));
    QCOMPARE(inspected.status, 0);
}

void TestAudioFileFormat::damagedFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    const char *empty = "empty file";
    const char *notAudio = "not an AIFF, AIFF-C or WAVE file";
    // Cut short: the bytes the header needs lie past the file's end.
    const char *truncated = "truncated header";
    // All there, but not a list of chunks where the sizes say.
    const char *damaged = "damaged header";
    const char *noFormat = "no format chunk";
    const char *noSound = "no sound data chunk";
    const char *invalid = "invalid format chunk";
    // Adds a row of the kind "bytes", whose content is also tried from memory; the kinds added at
    // the end set up something other than a readable file.
    const auto bytes = [](const char *tag, const char *reason, const QByteArray &content) {
        QTest::newRow(tag) << "bytes" << content << QString(reason);
    };
    bytes("empty", empty, {});
    bytes("RIFF magic only", truncated, "RIFF");
    bytes("text", notAudio, "This is not a sound file, but it is long enough to hold a header.");
    // The rest of the file is an intact WAVE, so the first four bytes alone have to settle it.
    bytes("RIFX magic", notAudio, "RIFX" + wave(pcmFmt + waveData).mid(4));
    bytes("form type WAVX", notAudio, wave(pcmFmt + waveData).replace("WAVE", "WAVX"));
    bytes("form type AIFX", notAudio, aiff("AIFX", comm(2, 16, extended(44100)) + ssnd));
    // The container claims 20 bytes, 4 of them for the form type. The 16 left cannot hold the
    // format chunk of 24, although the file has it in full; hence "damaged" and not "truncated".
    bytes("riff size too small for fmt", damaged, wave(pcmFmt + waveData, 20));
    // The body is intact, but a size of 1000 leads past the end of the file.
    bytes("fmt size past the end", truncated, wave(riffChunk("fmt ", pcmFmt.mid(8), 1000) + waveData));
    // Here more bytes follow the format chunk, though still far fewer than 1000. The reader must
    // not take them for part of it.
    bytes("fmt size past the end, more chunks after", truncated,
          wave(waveData + riffChunk("fmt ", pcmFmt.mid(8), 1000) + riffChunk("junk", QByteArray(100, '\0'))));
    // The largest size is where adding it to a position would wrap around in 32 bits; the answer
    // has to be the same as for 1000.
    bytes("fmt size 0xFFFFFFFF", truncated, wave(riffChunk("fmt ", pcmFmt.mid(8), 0xFFFFFFFF) + waveData));
    bytes("chunk before fmt past the end", truncated, wave(riffChunk("LIST", "abcd", 1000) + pcmFmt + waveData));
    bytes("chunk before fmt 0xFFFFFFFF", truncated, wave(riffChunk("LIST", "abcd", 0xFFFFFFFF) + pcmFmt + waveData));
    // The claimed 3 bytes and a pad are four, the real body is two, so the next header is read
    // from the middle of "fmt ". The bytes exist, but they are not a chunk.
    bytes("chunk before fmt one byte too long", damaged, wave(riffChunk("LIST", "ab", 3) + pcmFmt + waveData));
    // 14 bytes stop short of the bits per sample, which end at byte 16.
    bytes("short fmt", invalid, wave(riffChunk("fmt ", pcmFmt.mid(8, 14)) + waveData));
    bytes("no fmt", noFormat, wave(riffChunk("LIST", "info") + waveData));
    bytes("no data", noSound, wave(pcmFmt + riffChunk("LIST", "info")));
    bytes("wav zero channels", invalid, wave(fmt(1, 0, 44100, 0, 16) + waveData));
    bytes("wav zero rate", invalid, wave(fmt(1, 2, 0, 4, 16) + waveData));
    bytes("wav pcm zero bits", invalid, wave(fmt(1, 2, 44100, 4, 0) + waveData));
    // The tag promises a sub-format and the extension is empty, so the real format is unknown.
    bytes("wav extensible short extension", invalid, wave(fmt(0xFFFE, 2, 44100, 4, 16, le16(0)) + waveData));
    // The frames per packet of this format come from the extension, which this chunk does not
    // have.
    bytes("wav ima-adpcm without samples per block", invalid, wave(fmt(0x11, 1, 8000, 256, 4) + waveData));

    const QByteArray rate = extended(44100);
    bytes("no COMM", noFormat, aiff("AIFF", iffChunk("NAME", "x") + ssnd));
    bytes("no SSND", noSound, aiff("AIFF", comm(2, 16, rate)));
    // 16 of the 18 bytes, so the last two bytes of the rate are missing.
    bytes("short COMM", invalid, aiff("AIFF", iffChunk("COMM", comm(2, 16, rate).mid(8, 16)) + ssnd));
    // The chunk would do in plain AIFF; in AIFF-C the compression code is required.
    bytes("aifc COMM without compression", invalid, aiff("AIFC", comm(2, 16, rate) + ssnd));
    bytes("COMM size past the end", truncated, aiff("AIFF", iffChunk("COMM", comm(2, 16, rate).mid(8), 400) + ssnd));
    bytes("COMM size 0xFFFFFFFF", truncated, aiff("AIFF", iffChunk("COMM", comm(2, 16, rate).mid(8), 0xFFFFFFFF) + ssnd));
    // Unknown codes become the id, as the "ACE2" row shows. This one would then pass for Core
    // Audio's linear PCM without flags that say how the samples are stored, so it is refused.
    bytes("aifc code lpcm", invalid, aiff("AIFC", comm(2, 16, rate, compression("lpcm")) + ssnd));
    bytes("aiff zero channels", invalid, aiff("AIFF", comm(0, 16, rate) + ssnd));
    bytes("aiff negative channels", invalid, aiff("AIFF", comm(-2, 16, rate) + ssnd));
    bytes("aiff zero bits", invalid, aiff("AIFF", comm(2, 0, rate) + ssnd));
    // Zero, infinity and NaN are written as raw bits. Infinity has the largest exponent and just
    // the leading mantissa bit, NaN a further bit set.
    bytes("aiff zero rate", invalid, aiff("AIFF", comm(2, 16, extendedBits(0, 0)) + ssnd));
    bytes("aiff infinite rate", invalid, aiff("AIFF", comm(2, 16, extendedBits(0x7FFF, 0x8000000000000000)) + ssnd));
    bytes("aiff NaN rate", invalid, aiff("AIFF", comm(2, 16, extendedBits(0x7FFF, 0xC000000000000000)) + ssnd));
    // The exponent is 0x7FFE - 16383 = 16383. The number is finite as an 80-bit value, but a
    // double ends just below 2^1024.
    bytes("aiff rate beyond double", invalid, aiff("AIFF", comm(2, 16, extendedBits(0x7FFE, 0x8000000000000000)) + ssnd));
    // 0xC00E is the 0x400E of 44100 with the sign bit set, so this is -44100.
    bytes("aiff negative rate", invalid, aiff("AIFF", comm(2, 16, extendedBits(0xC00E, 0xAC44000000000000)) + ssnd));

    // The system's words for these.
    QTest::newRow("directory") << "directory" << QByteArray() << "Is a directory";
    QTest::newRow("missing") << "missing" << QByteArray() << "No such file or directory";
    QTest::newRow("missing folder") << "missing folder" << QByteArray() << "No such file or directory";
    QTest::newRow("under a file") << "under a file" << QByteArray() << "Not a directory";
    // The content is an intact file, so that the permission is the sole reason left.
    QTest::newRow("no permission") << "no permission" << wave(pcmFmt + waveData) << "Permission denied";
}

void TestAudioFileFormat::damagedFiles()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);

    // The names keep their blanks here, so the error line is checked with such a path too.
    QString file = path("damaged " + QString(QTest::currentDataTag()));
    // Each branch prepares the path so that opening it fails in its own way. "missing" prepares
    // nothing, and "missing folder" goes on below a folder that does not exist.
    if (kind == "directory") {
        QVERIFY(QDir().mkpath(file));
    } else if (kind == "missing folder") {
        file += "/take.wav";
    } else if (kind == "under a file") {
        // A plain file takes the place of the folder. writeFile wants a name inside the test
        // folder, so the name is taken off the full path again.
        QVERIFY(!writeFile(QFileInfo(file).fileName(), "x").isEmpty());
        file += "/take.wav";
    } else if (kind != "missing") {
        QVERIFY(!writeFile(QFileInfo(file).fileName(), bytes).isEmpty());
    }
    if (kind == "bytes")
        QVERIFY(!readBytes(bytes));
    if (kind == "no permission") {
        // root reads whatever the mode says
        if (::geteuid() == 0)
            QSKIP("running as root");
        // Takes away all permissions, the owner's included.
        QVERIFY(QFile::setPermissions(file, {}));
    }

    const auto format = AudioFileFormat::read(file);
    QVERIFY(!format);
    QCOMPARE(format.reason(), reason);
    // The child process has to give the same words, which it prints as UTF-8 after the path.
    verifyRefused(file, reason);
}

void TestAudioFileFormat::truncatedFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("soundChunk");
    // The last column is the id of the chunk at which the header is complete for that container.
    QTest::newRow("wav") << "cut.wav" << QStringList{"-b", "16"} << QByteArray("data");
    QTest::newRow("wav extensible") << "cut-ext.wav" << QStringList{"-b", "24"} << QByteArray("data");
    QTest::newRow("aiff") << "cut.aiff" << QStringList{"-b", "16"} << QByteArray("SSND");
    QTest::newRow("aifc") << "cut.aifc" << QStringList{"-e", "floating-point", "-b", "32"} << QByteArray("SSND");
}

void TestAudioFileFormat::truncatedFiles()
{
    QFETCH(QString, name);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, soundChunk);

    const QString source = soxFile(name, options);
    QVERIFY(!source.isEmpty());
    QFile file(source);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray whole = file.readAll();
    // The format of the whole file is the measure for the longer cuts further down.
    const auto format = readBytes(whole);
    QVERIFY(format);

    // Everything up to the sound data chunk's header is needed, the sound
    // data itself is not.
    const qsizetype headerEnd = whole.indexOf(soundChunk) + 8;
    // Also fails when the chunk was not found: indexOf then gives -1 and the sum is 7.
    QVERIFY(headerEnd > 8);
    QStringList unreadable;
    QByteArray pathLines;
    QByteArray reasons;
    // Each length is tried in memory, which is cheap. Files for the inspector are written for
    // every fourth length and for the last three, where an error by one would show.
    for (qsizetype length = 0; length < headerEnd; ++length) {
        QVERIFY2(!readBytes(whole.left(length)), qPrintable(QString::number(length)));
        if (length % 4 == 0 || length > headerEnd - 4) {
            unreadable << writeFile(name + ".cut" + QString::number(length), whole.left(length));
            pathLines += QFile::encodeName(unreadable.last()) + " \n";
            reasons += "tonvista-inspect: " + QFile::encodeName(unreadable.last())
                + (length == 0 ? ": empty file\n" : ": truncated header\n");
        }
    }
    // From the end of the chunk header on the format must be found: with no sound data, with one
    // byte of it, and with all but the last.
    for (qsizetype length : {headerEnd, headerEnd + 1, whole.size() - 1}) {
        const auto cut = readBytes(whole.left(length));
        QVERIFY2(cut, qPrintable(QString::number(length)));
        QCOMPARE(*cut, *format);
    }

    // The cut files go through one process, not one process each. The order of the list is the
    // order of both expected texts.
    const Run inspected = inspect(unreadable);
    QCOMPARE(inspected.out, pathLines);
    QCOMPARE(inspected.err, reasons);
    QCOMPARE(inspected.status, 1);
}

void TestAudioFileFormat::onlyRegularFilesAreRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("FIFO without a writer") << "fifo" << QByteArray("not a regular file");
    QTest::newRow("directory") << "directory" << QByteArray("Is a directory");
    QTest::newRow("character device") << "device" << QByteArray("not a regular file");
}

// A FIFO, a folder or a device is unreadable at once, in process and through
// tonvista-inspect, whose path line comes out whatever happens to the read.
void TestAudioFileFormat::onlyRegularFilesAreRead()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, reason);
    // The kind is in the name, so the FIFO and the folder do not get in each other's way.
    QString file = path(QString("special %1.wav").arg(kind));
    if (kind == "fifo")
        QVERIFY(::mkfifo(QFile::encodeName(file).constData(), 0600) == 0);
    else if (kind == "directory")
        QVERIFY(QDir().mkpath(file));
    else
        file = "/dev/null";
    const QByteArray pathLine = QFile::encodeName(file) + " \n";

    // The path is watched whatever it is; for the folder and the device the watch has nothing to
    // do. If the reader did block, it is released after the deadline and the check after it names
    // the cause.
    FifoWatch reading(file, deadline);
    QVERIFY(!AudioFileFormat::read(file));
    QVERIFY2(!reading.readerBlocked(), "the reader waited for a writer");

    // A watch ends with the question whether the reader was blocked, so the second attempt needs
    // one of its own.
    FifoWatch printing(file, deadline);
    const Printed text = printFormat(file);
    QVERIFY2(!printing.readerBlocked(), "the inspection waited for a writer");
    QVERIFY(!text.read);
    QCOMPARE(text.out, pathLine);
    QCOMPARE(text.err, "inspect: " + QFile::encodeName(file) + ": " + reason + "\n");

    // The child needs no watch: run() kills it after the same time, and the comparison of its
    // output then fails.
    const Run inspected = inspect({file}, deadline);
    QCOMPARE(inspected.out, pathLine);
    QCOMPARE(inspected.err, "tonvista-inspect: " + QFile::encodeName(file) + ": " + reason + "\n");
    QCOMPARE(inspected.status, 1);
}

void TestAudioFileFormat::headerThenZeros_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<qint64>("zeros");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<std::optional<AudioStreamBasicDescription>>("expected");

    constexpr qint64 megabyte = 1 << 20;
    const std::optional<AudioStreamBasicDescription> rejected;
    // The four dots keep the place of the container's size, which the test fills in. Read as
    // chunks, zeros are empty chunks of 8 bytes, so 1 GB would mean 134217728 steps for a walk
    // without a bound.
    QTest::newRow("RIFF header, 100 MB of zeros") << QByteArray("RIFF....WAVE") << 100 * megabyte
                                                  << QByteArray() << rejected;
    QTest::newRow("RIFF header, 1 GB of zeros") << QByteArray("RIFF....WAVE") << 1024 * megabyte
                                                << QByteArray() << rejected;
    QTest::newRow("FORM AIFF header, 1 GB of zeros") << QByteArray("FORM....AIFF") << 1024 * megabyte
                                                     << QByteArray() << rejected;
    // Zeros inside a chunk's body are skipped, not walked.
    QTest::newRow("wav, 1 GB of silent data before fmt")
        << "RIFF....WAVE" + riffChunk("data", {}, quint32(1024 * megabyte)) << 1024 * megabyte << pcmFmt
        << std::optional(lpcm(44100, 12, 16, 2));
    QTest::newRow("aiff, 1 GB of silent SSND before COMM")
        << "FORM....AIFF" + iffChunk("SSND", {}, quint32(1024 * megabyte)) << 1024 * megabyte
        << comm(2, 8, extended(8000)) << std::optional(lpcm(8000, 14, 8, 2));
}

// The head (its container size filled in), a sparse run of zeros, the tail.
void TestAudioFileFormat::headerThenZeros()
{
    QFETCH(QByteArray, head);
    QFETCH(qint64, zeros);
    QFETCH(QByteArray, tail);
    QFETCH(std::optional<AudioStreamBasicDescription>, expected);

    // Head, zeros and tail together; the size is checked again after writing.
    const qint64 size = head.size() + zeros + tail.size();
    // The container's size leaves out its first 8 bytes and is little-endian in RIFF, big-endian
    // in FORM. A little over 1 GB still fits in the 32 bits.
    head.replace(4, 4, head.startsWith("RIFF") ? le32(quint32(size - 8)) : be32(quint32(size - 8)));
    const QString file = path(QString(QTest::currentDataTag()).replace(' ', '_'));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(out.write(head), head.size());
    // Growing the file leaves a hole that reads as zeros and takes next to no disk space where the
    // file system supports it.
    QVERIFY(out.resize(head.size() + zeros));
    QVERIFY(out.seek(head.size() + zeros));
    QCOMPARE(out.write(tail), tail.size());
    // Closed before the file is read, so that the tail has left QFile's buffer.
    out.close();
    QCOMPARE(QFileInfo(file).size(), size);

    verifyInspected(file, AudioFileFormat::read(file).format(), expected);
}

void TestAudioFileFormat::boundedChunkWalk_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<std::optional<AudioStreamBasicDescription>>("expected");

    // 32 << 17 is 4194304 chunks of 8 bytes, 32 MB. The length is given explicitly because the
    // size field consists of zero bytes.
    const QByteArray emptyChunks = QByteArray("LIST\0\0\0\0", 8).repeated(32 << 17);
    const QByteArray rate = extended(48000);
    // Forty chunks with bodies of various lengths: an amount of metadata that must not be mistaken
    // for an attempt to keep the reader busy.
    QTest::newRow("wav, 40 metadata chunks before fmt")
        << wave(metadataChunks(false, 40) + pcmFmt + waveData) << std::optional(lpcm(44100, 12, 16, 2));
    QTest::newRow("aiff, 40 metadata chunks before COMM")
        << aiff("AIFF", metadataChunks(true, 40) + comm(2, 24, rate) + ssnd) << std::optional(lpcm(48000, 14, 24, 2));
    QTest::newRow("aifc, metadata chunks between COMM and SSND")
        << aiff("AIFC", comm(1, 32, rate, compression("fl32")) + metadataChunks(true, 40) + ssnd)
        << std::optional(lpcm(48000, 11, 32, 1));
    // Empty chunks cost the walk little: a file full of them is read as
    // long as its format and sound data lie within the walk's bound.
    const QByteArray emptyRiff = QByteArray("LIST\0\0\0\0", 8);
    const QByteArray emptyIff = QByteArray("ANNO\0\0\0\0", 8);
    QTest::newRow("wav, fmt first, 1100 empty chunks before data")
        << wave(pcmFmt + emptyRiff.repeated(1100) + waveData) << std::optional(lpcm(44100, 12, 16, 2));
    QTest::newRow("wav, 1100 empty chunks before fmt")
        << wave(emptyRiff.repeated(1100) + pcmFmt + waveData) << std::optional(lpcm(44100, 12, 16, 2));
    QTest::newRow("aiff, COMM first, 1100 empty chunks before SSND")
        << aiff("AIFF", comm(2, 24, rate) + emptyIff.repeated(1100) + ssnd) << std::optional(lpcm(48000, 14, 24, 2));
    // One format chunk, 65534 empty ones and the sound data are 65536 chunks, exactly the bound.
    // Together with the rows that have one more, this pins the limit to the chunk.
    QTest::newRow("wav, format and sound data the walk's last chunks")
        << wave(pcmFmt + emptyRiff.repeated(walkBound - 2) + waveData) << std::optional(lpcm(44100, 12, 16, 2));
    // Here both chunks stand at the very end, as numbers 65535 and 65536.
    QTest::newRow("aifc, format and sound data the walk's last chunks")
        << aiff("AIFC", emptyIff.repeated(walkBound - 2) + comm(1, 32, rate, compression("fl32")) + ssnd)
        << std::optional(lpcm(48000, 11, 32, 1));
    // A crafted header: 32 MB of empty chunks before the format.
    QTest::newRow("wav, 4 million empty LIST chunks before fmt")
        << wave(emptyChunks + pcmFmt + waveData) << std::optional<AudioStreamBasicDescription>();
    QTest::newRow("aiff, 4 million empty chunks before COMM")
        << aiff("AIFF", QByteArray(emptyChunks).replace("LIST", "ANNO") + comm(2, 16, rate) + ssnd)
        << std::optional<AudioStreamBasicDescription>();
}

// The header walk is bounded by a number of chunks that real files never
// reach, so that a crafted file cannot keep the reader busy for minutes.
void TestAudioFileFormat::boundedChunkWalk()
{
    QFETCH(QByteArray, bytes);
    QFETCH(std::optional<AudioStreamBasicDescription>, expected);

    const QString file = writeFile(QString(QTest::currentDataTag()).replace(' ', '_'), bytes);
    QVERIFY(!file.isEmpty());
    // Checked from memory first; the file then goes through the reader and the child process.
    const auto fromBytes = readBytes(bytes);
    QCOMPARE(fromBytes.has_value(), expected.has_value());
    if (expected)
        QCOMPARE(*fromBytes, *expected);
    verifyInspected(file, AudioFileFormat::read(file).format(), expected);
    // The largest of these files are over 32 MB.
    QFile::remove(file);
}

void TestAudioFileFormat::walkBoundSaysWhatIsMissing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    const QByteArray emptyRiff = QByteArray("LIST\0\0\0\0", 8);
    const QByteArray emptyIff = QByteArray("ANNO\0\0\0\0", 8);
    const QByteArray rate = extended(48000);
    const QString noFormat = QString("stopped after %1 chunks without finding the format").arg(walkBound);
    const QString noSound = QString("stopped after %1 chunks without finding the sound data").arg(walkBound);
    // The format is chunk 1 and the empty ones are 2 to 65536, so the sound data would be number
    // 65537. The format was found, so the reason speaks of the sound data.
    QTest::newRow("wav, one chunk too many before data")
        << wave(pcmFmt + emptyRiff.repeated(walkBound - 1) + waveData) << noSound;
    // The sound data is the last chunk within the bound and the format the first one beyond it, so
    // the format is what the reason names.
    QTest::newRow("wav, one chunk too many before fmt")
        << wave(emptyRiff.repeated(walkBound - 1) + waveData + pcmFmt) << noFormat;
    // With neither chunk found, the reason names the format.
    QTest::newRow("wav, 4 million empty chunks, no fmt") << wave(emptyRiff.repeated(32 << 17)) << noFormat;
    QTest::newRow("aiff, COMM first, one chunk too many before SSND")
        << aiff("AIFF", comm(2, 16, rate) + emptyIff.repeated(walkBound - 1) + ssnd) << noSound;
    QTest::newRow("aifc, one chunk too many before COMM")
        << aiff("AIFC", ssnd + emptyIff.repeated(walkBound - 1) + comm(1, 32, rate, compression("fl32"))) << noFormat;
    // Ten chunks more than the bound, with bodies, so the limit counts chunks and not bytes. The
    // sound data after them is not reached either.
    QTest::newRow("aiff, metadata chunks with bodies, no COMM")
        << aiff("AIFF", metadataChunks(true, walkBound + 10) + ssnd) << noFormat;
}

// Where the walk's bound ends the search, the reason says which chunk it
// did not reach: the file is well formed, only longer than the walk goes.
void TestAudioFileFormat::walkBoundSaysWhatIsMissing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);

    verifyBytesRefused(bytes, reason);
}

void TestAudioFileFormat::impossibleSampleSizes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    // The reason names the size found and the sizes allowed; the two lambdas spell it for integers
    // and for floats.
    const auto integer = [](int bits) {
        return QString("invalid format chunk: %1-bit integer PCM (at most 32 bits)").arg(bits);
    };
    const auto floating = [](int bits) {
        return QString("invalid format chunk: %1-bit floating-point PCM (32 or 64 bits)").arg(bits);
    };
    // The block size fits the sample size, so that the size itself is the fault: 33 bits take 5
    // bytes, 65535 bits take 8192.
    const auto pcm = [](quint16 tag, quint16 bits) {
        const quint16 bytes = quint16((bits + 7) / 8);
        return wave(fmt(tag, 1, 8000, bytes, bits) + waveData);
    };
    const auto extensiblePcm = [](quint16 subFormat, quint16 bits) {
        const quint16 bytes = quint16((bits + 7) / 8 * 2);
        return wave(fmt(0xFFFE, 2, 8000, bytes, bits, extensible(bits, 3, subFormat)) + waveData);
    };
    const QByteArray rate = extended(8000);
    // 33 is the first size over the limit. 64 would do for a float but not for an integer.
    for (const int bits : {33, 64, 255}) {
        QTest::addRow("wav %d-bit PCM", bits) << pcm(1, quint16(bits)) << integer(bits);
        QTest::addRow("aiff %d-bit", bits) << aiff("AIFF", comm(1, qint16(bits), rate) + ssnd) << integer(bits);
    }
    // For WAVE only: the COMM chunk's field is signed and would hold this as -1.
    QTest::newRow("wav 65535-bit PCM") << pcm(1, 65535) << integer(65535);
    QTest::newRow("wav extensible 40-bit PCM") << extensiblePcm(1, 40) << integer(40);
    QTest::newRow("aifc NONE 48-bit") << aiff("AIFC", comm(2, 48, rate, compression("NONE")) + ssnd) << integer(48);
    QTest::newRow("aifc twos 33-bit") << aiff("AIFC", comm(1, 33, rate, compression("twos")) + ssnd) << integer(33);
    QTest::newRow("aifc sowt 64-bit") << aiff("AIFC", comm(1, 64, rate, compression("sowt")) + ssnd) << integer(64);
    // Sizes below, between and above the two allowed ones, all whole bytes, so that rounding to
    // bytes plays no part.
    for (const int bits : {8, 16, 24, 48, 80, 128})
        QTest::addRow("wav %d-bit float", bits) << pcm(3, quint16(bits)) << floating(bits);
    QTest::newRow("wav extensible 16-bit float") << extensiblePcm(3, 16) << floating(16);
}

// A sample size no format defines is refused with the reason, not described
// as if it were real.
void TestAudioFileFormat::impossibleSampleSizes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);

    // With --describe as well, a refused file must print the path line and nothing more on the
    // standard output.
    verifyBytesRefused(bytes, reason, {"--describe"});
}

void TestAudioFileFormat::controlCharactersInPaths_data()
{
    // The file's name, and its path line with %1 for the folder's path.
    QTest::addColumn<QString>("name");
    // The marker is replaced by the temporary folder's path, which is not known when the rows are
    // written.
    QTest::addColumn<QString>("pathLine");

    QTest::newRow("plain") << "take 1.wav" << "%1/take 1.wav";
    // A quote by itself does not start the quoting; the path is printed as it is.
    QTest::newRow("quote, no control") << "it's.wav" << "%1/it's.wav";
    QTest::newRow("non-ASCII") << "Klänge – 音声 ½.wav" << "%1/Klänge – 音声 ½.wav";
    // Three pieces that the shell joins: the part before in single quotes, the newline as an
    // escape in $'...', and the rest in single quotes again.
    QTest::newRow("newline") << "a\nb.wav" << "'%1/a'$'\\n''b.wav'";
    // With nothing after the control character, no empty pair of quotes is added.
    QTest::newRow("newline at the end") << "a.wav\n" << "'%1/a.wav'$'\\n'";
    QTest::newRow("tab") << "a\tb.wav" << "'%1/a'$'\\t''b.wav'";
    // Neighbouring control characters share one $'...' piece. Those without a letter of their own
    // are written as three octal digits, so ESC is \033.
    QTest::newRow("carriage return and escape sequence")
        << "x\r\x1b[2Jy.wav" << "'%1/x'$'\\r\\033''[2Jy.wav'";
    QTest::newRow("bell, backspace, vertical tab, form feed")
        << "\a\b\v\f.wav" << "'%1/'$'\\a\\b\\v\\f''.wav'";
    QTest::newRow("DEL and unit separator") << "a\x7f\x1f.wav" << "'%1/a'$'\\177\\037''.wav'";
    // U+009B is a control character too, and is C2 9B in UTF-8. The escapes are per byte:
    // \302\233.
    QTest::newRow("C1 control") << QString("a%1b.wav").arg(QChar(0x9B)) << "'%1/a'$'\\302\\233''b.wav'";
    // A quote cannot stand inside single quotes, so the piece is closed, an escaped quote added
    // and a new piece opened.
    QTest::newRow("quote and newline") << "it's\n.wav" << "'%1/it'\\''s'$'\\n''.wav'";
    QTest::newRow("non-ASCII and newline") << "Klänge\n音声.wav" << "'%1/Klänge'$'\\n''音声.wav'";
}

// A path with a control character would break the path line in two or
// drive the terminal; it prints quoted as a shell reads it back, other
// paths as they are.
void TestAudioFileFormat::controlCharactersInPaths()
{
    QFETCH(QString, name);
    QFETCH(QString, pathLine);

    const QString source = soxFile("plain.wav");
    QVERIFY(!source.isEmpty());
    const QString file = path(name);
    // The copy would fail if an earlier run of the row had left the file.
    QFile::remove(file);
    QVERIFY(QFile::copy(source, file));
    const QByteArray line = pathLine.arg(folder.path()).toUtf8();

    const Printed text = printFormat(file);
    QVERIFY(text.read);
    QCOMPARE(text.out, printed(line + " \n", lpcm(44100, 12, 16, 2)));
    const Run inspected = inspect({file});
    QCOMPARE(inspected.out, text.out);
    QCOMPARE(inspected.status, 0);
    // Just the quoted lines are given to the shell; an unquoted name with a blank would fall apart
    // into words. bash is named because $'...' is not plain sh syntax everywhere. What it prints
    // has to be the path byte for byte.
    if (line != QFile::encodeName(file)) {
        const Run shell = run("bash", {"-c", "printf %s " + QString::fromUtf8(line)});
        QCOMPARE(shell.out, QFile::encodeName(file));
    }
}

void TestAudioFileFormat::inspectExitStatus_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("status");
    // Status 2 stands for wrong use, 1 for at least one file that could not be read, wherever it
    // is in the list, and 0 for success with every file.
    QTest::newRow("no file") << QStringList{} << 2;
    QTest::newRow("all read") << QStringList{"good.wav", "good.aiff", "good.wav"} << 0;
    QTest::newRow("one unreadable among others") << QStringList{"good.wav", "bad.wav", "good.aiff"} << 1;
    QTest::newRow("missing last") << QStringList{"good.aiff", "nothing here.wav"} << 1;
}

void TestAudioFileFormat::inspectExitStatus()
{
    QFETCH(QStringList, names);
    QFETCH(int, status);

    QVERIFY(!soxFile("good.wav").isEmpty());
    QVERIFY(!soxFile("good.aiff").isEmpty());
    // A format without sound data: well formed, but refused.
    QVERIFY(!writeFile("bad.wav", wave(pcmFmt)).isEmpty());
    QStringList files;
    QByteArray expected;
    QByteArray reasons;
    // Lines and reasons are gathered in the order of the arguments, each for its own stream. The
    // names include one that does not exist, for which the reader gives the system's words.
    for (const QString &name : names) {
        files << path(name);
        const auto format = AudioFileFormat::read(files.last());
        expected += printed(files.last(), format.format());
        if (!format)
            reasons += "tonvista-inspect: " + QFile::encodeName(files.last()) + ": " + format.reason().toUtf8() + "\n";
    }

    const Run inspected = inspect(files);
    QCOMPARE(inspected.status, status);
    QCOMPARE(inspected.out, expected);
    // Without files the expected output is empty, and the error stream has the usage line in place
    // of reasons.
    if (files.isEmpty())
        QCOMPARE(inspected.err, QByteArray("usage: tonvista-inspect [--describe] FILE...\n"));
    else
        QCOMPARE(inspected.err, reasons);
}

void TestAudioFileFormat::plainLineOfSoxFiles_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QStringList>("options");
    // Kept as text, because it goes to sox as it is; the expected line has the same length with
    // two decimals.
    QTest::addColumn<QString>("seconds"); // the length sox synthesises
    QTest::addColumn<QString>("line");

    const auto pcm = [](const char *encoding, int bits, int rate, int channels) {
        return QStringList{"-e", encoding, "-b", QString::number(bits), "-r", QString::number(rate), "-c",
                           QString::number(channels)};
    };
    // For the compressed encodings no bit size is given to sox.
    const auto coded = [](const char *encoding, int rate, int channels) {
        return QStringList{"-e", encoding, "-r", QString::number(rate), "-c", QString::number(channels)};
    };
    QTest::newRow("wav s16 stereo") << "wav" << pcm("signed-integer", 16, 44100, 2) << "3.2"
                                    << "16-bit signed integer PCM, 44100 Hz, 2 channels, 3.20 s";
    QTest::newRow("wav u8 mono") << "wav" << pcm("unsigned-integer", 8, 8000, 1) << "1"
                                 << "8-bit unsigned integer PCM, 8000 Hz, 1 channel, 1.00 s";
    QTest::newRow("wav s24 6 channels") << "wav" << pcm("signed-integer", 24, 96000, 6) << "0.25"
                                        << "24-bit signed integer PCM, 96000 Hz, 6 channels, 0.25 s";
    QTest::newRow("wav s32 mono") << "wav" << pcm("signed-integer", 32, 192000, 1) << "0.1"
                                  << "32-bit signed integer PCM, 192000 Hz, 1 channel, 0.10 s";
    QTest::newRow("wav f32 stereo") << "wav" << pcm("floating-point", 32, 48000, 2) << "0.5"
                                    << "32-bit floating-point PCM, 48000 Hz, 2 channels, 0.50 s";
    QTest::newRow("wav f64 mono") << "wav" << pcm("floating-point", 64, 11025, 1) << "2"
                                  << "64-bit floating-point PCM, 11025 Hz, 1 channel, 2.00 s";
    QTest::newRow("wav u-law") << "wav" << coded("u-law", 8000, 1) << "1.25" << "8-bit u-law, 8000 Hz, 1 channel, 1.25 s";
    QTest::newRow("wav a-law") << "wav" << coded("a-law", 22050, 2) << "0.2" << "8-bit A-law, 22050 Hz, 2 channels, 0.20 s";
    // The length of the fact chunk, not the blocks' (the last one padded).
    QTest::newRow("wav ima-adpcm") << "wav" << coded("ima-adpcm", 8000, 1) << "1.5" << "IMA ADPCM, 8000 Hz, 1 channel, 1.50 s";
    QTest::newRow("wav ms-adpcm") << "wav" << coded("ms-adpcm", 16000, 2) << "0.75"
                                  << "Microsoft ADPCM, 16000 Hz, 2 channels, 0.75 s";
    // A long file stays in seconds and is not turned into minutes.
    QTest::newRow("wav ten minutes") << "wav" << pcm("unsigned-integer", 8, 8000, 1) << "600"
                                     << "8-bit unsigned integer PCM, 8000 Hz, 1 channel, 600.00 s";
    QTest::newRow("aiff s8 mono") << "aiff" << pcm("signed-integer", 8, 8000, 1) << "0.5"
                                  << "8-bit signed integer PCM, 8000 Hz, 1 channel, 0.50 s";
    QTest::newRow("aiff s16 stereo") << "aiff" << pcm("signed-integer", 16, 44100, 2) << "3.2"
                                     << "16-bit signed integer PCM, 44100 Hz, 2 channels, 3.20 s";
    QTest::newRow("aiff s24 6 channels") << "aiff" << pcm("signed-integer", 24, 48000, 6) << "0.01"
                                         << "24-bit signed integer PCM, 48000 Hz, 6 channels, 0.01 s";
    QTest::newRow("aifc NONE s16 mono") << "aifc" << pcm("signed-integer", 16, 22050, 1) << "1"
                                        << "16-bit signed integer PCM, 22050 Hz, 1 channel, 1.00 s";
    QTest::newRow("aifc fl32 stereo") << "aifc" << pcm("floating-point", 32, 48000, 2) << "0.05"
                                      << "32-bit floating-point PCM, 48000 Hz, 2 channels, 0.05 s";
    QTest::newRow("aifc fl64 6 channels") << "aifc" << pcm("floating-point", 64, 96000, 6) << "0.3"
                                          << "64-bit floating-point PCM, 96000 Hz, 6 channels, 0.30 s";
}

// --describe adds the plain line after the seven lines, which stay as they
// are; the application's inspection makes the same line.
void TestAudioFileFormat::plainLineOfSoxFiles()
{
    QFETCH(QString, suffix);
    QFETCH(QStringList, options);
    QFETCH(QString, seconds);
    QFETCH(QString, line);

    const QString file = path(QString(QTest::currentDataTag()).replace(' ', '_') + "." + suffix);
    // The rate and the channels are among the row's options here, unlike in the test of
    // descriptions above.
    const Run sox = run("sox", QStringList{"-n"} + options + QStringList{"-t", suffix, file, "synth", seconds, "sine", "440"});
    QVERIFY2(sox.status == 0, sox.err.constData());

    // The run without the option is the base, so the comparison shows that the option appends a
    // line and changes nothing before it.
    const Run plain = inspect({file});
    const Run described = inspect({"--describe", file});
    QCOMPARE(described.status, 0);
    QCOMPARE(described.out, plain.out + line.toLatin1() + "\n");
    QCOMPARE(described.err, QByteArray());
    const Printed inProcess = printFormat(file, true);
    QCOMPARE(inProcess.out, described.out);
    // The text is also checked at its source, without any printing around it.
    QCOMPARE(playFile::description(AudioFileFormat::read(file)), line);
}

void TestAudioFileFormat::plainLineOfHandMadeFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("line");

    // COMM as comm() makes it says 100 frames.
    const QByteArray rate = extended(1000);
    // A sound data chunk with the given number of sample bytes; the size field may claim more than
    // there is.
    const auto sound = [](qsizetype bytes, std::optional<quint32> size = {}) {
        return iffChunk("SSND", be32(0) + be32(0) + QByteArray(bytes, '\0'), size);
    };
    // 200 bytes at 2 bytes a frame are the 100 frames of the COMM chunk, and at 1000 Hz last 0.10
    // s.
    QTest::newRow("aiff frames as COMM says") << aiff("AIFF", comm(1, 16, rate) + sound(200))
                                              << "16-bit signed integer PCM, 1000 Hz, 1 channel, 0.10 s";
    // The size field says 208, which is 8 bytes before the samples and 200 of samples, but just
    // 100 are there. The 50 frames present count, not the 100 that COMM claims.
    QTest::newRow("aiff sound data cut short") << aiff("AIFF", comm(1, 16, rate) + sound(100, 208))
                                               << "16-bit signed integer PCM, 1000 Hz, 1 channel, 0.05 s";
    // No samples at all give 0.00 s, not a missing length. The rate is shown with its fraction.
    QTest::newRow("aiff fractional rate") << aiff("AIFF", comm(2, 8, extended(22050.5)) + sound(0))
                                          << "8-bit signed integer PCM, 22050.5 Hz, 2 channels, 0.00 s";
    QTest::newRow("aifc sowt") << aiff("AIFC", comm(2, 16, rate, compression("sowt")) + sound(400))
                               << "16-bit signed integer PCM, 1000 Hz, 2 channels, 0.10 s";
    QTest::newRow("aifc ulaw") << aiff("AIFC", comm(1, 16, rate, compression("ulaw")) + sound(100))
                               << "8-bit u-law, 1000 Hz, 1 channel, 0.10 s";
    QTest::newRow("aifc alaw") << aiff("AIFC", comm(2, 16, rate, compression("alaw")) + sound(200))
                               << "8-bit A-law, 1000 Hz, 2 channels, 0.10 s";
    // COMM counts packets of 64 frames here.
    QTest::newRow("aifc ima4") << aiff("AIFC", comm(1, 16, extended(8000), compression("ima4")) + sound(3400))
                               << "IMA 4:1 ADPCM, 8000 Hz, 1 channel, 0.80 s";
    // The name comes from the file, with the code after it. The literal is split after the length
    // byte because the A that follows would otherwise be read as part of the hexadecimal escape.
    QTest::newRow("aifc named compression")
        << aiff("AIFC", comm(2, 16, rate, "ACE2" + QByteArray("\x0a" "ACE 2-to-1", 11)) + sound(100))
        << "ACE 2-to-1 ('ACE2'), 1000 Hz, 2 channels, 0.10 s";
    // Without a name the code alone has to do.
    QTest::newRow("aifc unnamed compression") << aiff("AIFC", comm(1, 16, rate, "XYZ1" + QByteArray(2, '\0')) + sound(10))
                                              << "'XYZ1' compression, 1000 Hz, 1 channel, 0.10 s";
    // The name and the code are bytes from the file and would reach the terminal, so control
    // characters and bytes outside ASCII are shown as question marks.
    QTest::newRow("aifc name with control characters")
        << aiff("AIFC", comm(1, 16, rate, "AB\nC" + QByteArray("\x05" "x\ty\x80z", 6)) + sound(10))
        << "x?y?z ('AB?C'), 1000 Hz, 1 channel, 0.10 s";

    // 12-bit samples take 2 bytes, so 200 bytes are 100 frames.
    QTest::newRow("wav 12-bit") << wave(fmt(1, 1, 1000, 2, 12) + riffChunk("data", QByteArray(200, '\0')))
                                << "12-bit signed integer PCM, 1000 Hz, 1 channel, 0.10 s";
    // Streamed: the sizes unknown, the data present counts.
    QTest::newRow("wav streamed") << wave(fmt(1, 1, 1000, 2, 16) + riffChunk("data", QByteArray(400, '\0'), 0xFFFFFFFF),
                                          0xFFFFFFFF)
                                  << "16-bit signed integer PCM, 1000 Hz, 1 channel, 0.20 s";
    // The length is the fact chunk's, 12000 / 8000 = 1.50 s, and has nothing to do with the 8
    // bytes of sound data.
    QTest::newRow("wav compressed with fact")
        << wave(fmt(0x11, 1, 8000, 256, 4, le16(2) + le16(505)) + riffChunk("fact", le32(12000)) + waveData)
        << "IMA ADPCM, 8000 Hz, 1 channel, 1.50 s";
    // Without that chunk the line ends after the channels and does not guess a length.
    QTest::newRow("wav compressed without fact") << wave(fmt(0x11, 2, 8000, 512, 4, le16(2) + le16(505)) + waveData)
                                                 << "IMA ADPCM, 8000 Hz, 2 channels";
    QTest::newRow("wav MPEG Layer 3") << wave(fmt(0x55, 2, 44100, 1, 0, le16(0)) + waveData)
                                      << "MPEG Layer 3, 44100 Hz, 2 channels";
    // A tag without a name is shown as a number in hexadecimal.
    QTest::newRow("wav unknown tag") << wave(fmt(0x1234, 1, 8000, 1, 0, le16(0)) + waveData)
                                     << "WAVE format 0x1234, 8000 Hz, 1 channel";
    QTest::newRow("wav extensible unregistered sub-format")
        << wave(fmt(0xFFFE, 2, 8000, 4, 16, extensible(16, 3, 1, QByteArray(14, 'x'))) + waveData)
        << "WAVE extensible format of an unregistered sub-format, 8000 Hz, 2 channels";
}

void TestAudioFileFormat::plainLineOfHandMadeFiles()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, line);

    const auto format = readHeader(bytes);
    QVERIFY(format);
    QCOMPARE(playFile::description(format), line);
}

void TestAudioFileFormat::inspectHelp_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("--help") << QStringList{"--help"};
    QTest::newRow("-h") << QStringList{"-h"};
    // The file is a good one, so only the help option can keep it from being inspected.
    QTest::newRow("--help after a file") << QStringList{"good.wav", "--help"};
}

// The help answers on the standard output, whatever else is asked.
void TestAudioFileFormat::inspectHelp()
{
    QFETCH(QStringList, arguments);
    QVERIFY(!soxFile("good.wav").isEmpty());
    // The rows hold bare names because they describe arguments; here those that are not options
    // become full paths.
    for (QString &argument : arguments)
        if (!argument.startsWith('-'))
            argument = path(argument);

    const Run help = inspect(arguments);
    QCOMPARE(help.status, 0);
    QCOMPARE(help.err, QByteArray());
    QVERIFY2(help.out.startsWith("usage: tonvista-inspect [--describe] FILE...\n"), help.out.constData());
    QVERIFY(help.out.contains("--describe") && help.out.contains("--help"));
    // The file named beside the option must not have been inspected.
    QVERIFY(!help.out.contains(QFile::encodeName(path("good.wav"))));
}

void TestAudioFileFormat::inspectOptions_data()
{
    QTest::addColumn<QStringList>("arguments"); // file names in the test's folder, as they are
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");

    // Paths only: the data slot runs before the test makes the files, and the folder exists from
    // the start.
    const QString good = path("good.wav");
    const QString dashed = path("-dashed.wav");
    const QString bad = path("bad.wav");
    const QByteArray goodLines = printed(good, lpcm(44100, 12, 16, 2));
    const QByteArray plainLine = "16-bit signed integer PCM, 44100 Hz, 2 channels, 0.05 s\n";
    // The end shared by the messages about unknown options, with the newline that closes their
    // first line.
    const QByteArray refusal = "\nTry 'tonvista-inspect --help'.\n";
    const QByteArray usage = "usage: tonvista-inspect [--describe] FILE...\n";
    QTest::newRow("--describe") << QStringList{"--describe", good} << 0 << goodLines + plainLine << QByteArray();
    QTest::newRow("--describe after the file") << QStringList{good, "--describe"} << 0 << goodLines + plainLine
                                               << QByteArray();
    // The good file still gets its plain line after the bad one has failed. The bad one has its
    // path line on the output and its reason on the error stream.
    QTest::newRow("--describe, an unreadable file")
        << QStringList{"--describe", bad, good} << 1 << QFile::encodeName(bad) + " \n" + goodLines + plainLine
        << "tonvista-inspect: " + QFile::encodeName(bad) + ": no sound data chunk\n";
    QTest::newRow("--describe alone") << QStringList{"--describe"} << 2 << QByteArray() << usage;
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QByteArray()
                                    << "tonvista-inspect: unknown option '--bogus'" + refusal;
    // Refused before any file is read.
    QTest::newRow("unknown option after files") << QStringList{good, bad, "-x"} << 2 << QByteArray()
                                                << "tonvista-inspect: unknown option '-x'" + refusal;
    // A full path starts with a slash, so it is the last argument that shows what "--" does:
    // "--describe" after it is a file name, looked for in the current folder and not found there,
    // which makes the status 1.
    QTest::newRow("-- before a name with a dash") << QStringList{"--", dashed, "--describe"} << 1
                                                  << printed(dashed, lpcm(44100, 12, 16, 2)) + "--describe \n"
                                                  << QByteArray("tonvista-inspect: --describe: No such file or directory\n");
}

void TestAudioFileFormat::inspectOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);

    QVERIFY(!soxFile("good.wav").isEmpty());
    // Copied once for the rows that follow, since a copy over an existing file would fail.
    QVERIFY(QFile::exists(path("-dashed.wav")) || QFile::copy(path("good.wav"), path("-dashed.wav")));
    QVERIFY(!writeFile("bad.wav", wave(pcmFmt)).isEmpty());

    const Run inspected = inspect(arguments);
    QCOMPARE(inspected.out, out);
    QCOMPARE(inspected.err, err);
    QCOMPARE(inspected.status, status);
}

void TestAudioFileFormat::dialogPrintsChosenFile()
{
    const QString file = soxFile("chosen file.aiff", {"-b", "24"});
    QVERIFY(!file.isEmpty());
    playFile inspector;
    // The signal tells that the print is out and carries the path and whether the format was read.
    QSignalSpy done(&inspector, &playFile::filePrinted);
    // A value the dialog must not have, so the last check fails if the mode was not looked at.
    QFileDialog::FileMode mode = QFileDialog::Directory;
    StdoutCapture capture(path("stdout"));
    withDialog([&] { inspector.getFile(nullptr); },
               [&](QFileDialog *dialog) {
                   mode = dialog->fileMode();
                   chooseFile(dialog, file);
               });
    // getFile may return before the print is done. This macro runs the event loop while it waits,
    // so a signal from another thread can arrive.
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, deadline);
    QCOMPARE(done.first(), QVariantList({file, true}));
    // finish() runs before the values are compared, so a failure is reported on the real standard
    // output and not into the capture file.
    QCOMPARE(capture.finish(), printed(file, lpcm(44100, 14, 24, 2)));
    QCOMPARE(mode, QFileDialog::ExistingFile);
}

void TestAudioFileFormat::dialogCancelledPrintsNothing()
{
    QVERIFY(!soxFile("not chosen.wav").isEmpty());
    const QString chosen = soxFile("chosen next.wav");
    QVERIFY(!chosen.isEmpty());
    playFile inspector;
    QSignalSpy done(&inspector, &playFile::filePrinted);
    StdoutCapture capture(path("stdout"));
    withDialog([&] { inspector.getFile(nullptr); },
               [&](QFileDialog *dialog) {
                   // A file is selected before the dialog is dismissed, so a command that looks at
                   // the selection and not at the dialog's result would print it.
                   dialog->selectFile(path("not chosen.wav"));
                   dialog->reject();
               });
    // A file chosen next is printed: by then a print of the first would be out.
    withDialog([&] { inspector.getFile(nullptr); }, [&](QFileDialog *dialog) { chooseFile(dialog, chosen); });
    // A count of 1 after two dialogs also shows that the cancelled one gave no signal.
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, deadline);
    QCOMPARE(capture.finish(), printed(chosen, lpcm(44100, 12, 16, 2)));
}

void TestAudioFileFormat::dialogAdmitsBothCases()
{
    const QString shown = path("shown");
    QVERIFY(QDir().mkpath(shown));
    const QStringList audio{"a.WAV", "b.Aiff", "c.aifc", "d.wave", "e.AIF", "f.AIFC", "g.wav"};
    // Beside the seven names that must be listed there are two with other suffixes and one called
    // "wav" that has no suffix. Their contents do not matter, since nothing is opened.
    for (const QString &name : audio + QStringList{"h.mp3", "i.txt", "wav"})
        QVERIFY(!writeFile("shown/" + name, "x").isEmpty());

    QStringList listed;
    playFile inspector;
    withDialog([&] { inspector.getFile(nullptr); },
               [&](QFileDialog *dialog) {
                   dialog->setDirectory(shown);
                   // Qt's own dialog keeps its listing in this model; a native one has none, and
                   // the list then stays empty and the comparison fails.
                   auto *model = dialog->findChild<QFileSystemModel *>();
                   if (model) {
                       // Gathers the listing anew at each poll, because the model reads the folder
                       // in the background and is empty at first. Sorting makes the result
                       // independent of the view's order; the different first letters put it in
                       // the order of the expected list.
                       const auto list = [&] {
                           listed.clear();
                           const QModelIndex root = model->index(shown);
                           for (int row = 0; row < model->rowCount(root); ++row)
                               listed << model->index(row, 0, root).data().toString();
                           listed.sort();
                           return listed.size() >= audio.size();
                       };
                       // The comparison below reports a listing that never completes.
                       static_cast<void>(QTest::qWaitFor(list, deadline));
                   }
                   // Nothing is chosen; the dialog was opened for its listing alone.
                   dialog->reject();
               });
    QCOMPARE(listed, audio);
}

// The inspection command on a FIFO returns (the window would freeze in a
// wait for a writer otherwise) and prints the path line only.
void TestAudioFileFormat::dialogOnFifoReturns()
{
    const QString fifo = path("pipe.wav");
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    playFile inspector;
    QSignalSpy done(&inspector, &playFile::filePrinted);
    StdoutCapture capture(path("stdout"));
    // Set before the dialog is opened, so it covers the whole inspection. A blocked reader would
    // be released after the deadline and the test could still report it.
    FifoWatch watch(fifo, deadline);
    withDialog([&] { inspector.getFile(nullptr); },
               [&](QFileDialog *dialog) {
                   chooseFile(dialog, fifo);
               });
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, deadline);
    QVERIFY2(!watch.readerBlocked(), "the inspection waited for a writer");
    // False because the format was not read; the signal comes all the same.
    QCOMPARE(done.first(), QVariantList({fifo, false}));
    QCOMPARE(capture.finish(), QFile::encodeName(fifo) + " \n");
}

// The standard output a pipe that nobody reads for now (a pager waiting for
// a key): the inspection waits for it, the window does not. The pipe is
// drained once the GUI thread has ticked while the print was held up, or,
// in a build that prints on the GUI thread, after the deadline.
void TestAudioFileFormat::dialogKeepsTheWindowAnswering()
{
    const QString file = soxFile("held up.wav");
    QVERIFY(!file.isEmpty());
    int ends[2];
    // Close-on-exec keeps both ends out of child processes. An inherited writing end would keep
    // the reader from ever seeing the end of the data.
    QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
    // Without blocking, the writing stops with an error when the pipe is full, where it would
    // otherwise wait forever.
    QVERIFY(::fcntl(ends[1], F_SETFL, O_NONBLOCK) == 0);
    QByteArray filler;
    const QByteArray block(4096, 'f');
    // Fills the pipe and remembers what went in, counted by what each write really took.
    for (ssize_t written; (written = ::write(ends[1], block.constData(), std::size_t(block.size()))) > 0;)
        filler += block.left(written);
    // Blocking again, so that the print has to wait for room and does not fail.
    QVERIFY(::fcntl(ends[1], F_SETFL, 0) == 0);

    std::mutex mutex;
    std::condition_variable ticked;
    int ticks = 0;
    bool drainedOnTicks = false;
    QByteArray drained;
    // The reader's side. It leaves the pipe full until the window's thread has shown three ticks,
    // or the deadline has passed, and then reads up to the end of the data.
    std::thread drain([&] {
        {
            std::unique_lock lock(mutex);
            // The result separates the two cases: true if the ticks came, false if the time ran
            // out.
            drainedOnTicks = ticked.wait_for(lock, std::chrono::milliseconds(deadline), [&] { return ticks >= 3; });
        }
        char bytes[4096];
        // read returns 0 once the last writing end is closed, which the end of the capture brings
        // about.
        for (ssize_t got; (got = ::read(ends[0], bytes, sizeof bytes)) > 0;)
            drained.append(bytes, got);
    });

    {
        // The inner block ends the capture, and the inspector with it, before the join below; the
        // thread would otherwise wait for an end of data that does not come.
        playFile inspector;
        QSignalSpy done(&inspector, &playFile::filePrinted);
        // Takes over the writing end, so this test has just the reading end left to close.
        StdoutCapture capture(ends[1]);
        withDialog([&] { inspector.getFile(nullptr); }, [&](QFileDialog *dialog) { chooseFile(dialog, file); });
        // Started after the dialog has closed, so its ticks fall in the time in which the print is
        // held up.
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            {
                const std::lock_guard lock(mutex);
                // The count is shared with the draining thread, hence the lock; the notification
                // follows once it is released.
                ++ticks;
            }
            ticked.notify_all();
        });
        tick.start(10);
        // Twice the deadline, because the draining may itself start only after the first one.
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 2 * deadline);
        // Flushes and puts the old output back on descriptor 1, which closes the pipe's writing
        // end.
        capture.finish();
    }
    // After the join the bytes and the flag can be read without the lock.
    drain.join();
    ::close(ends[0]);
    QVERIFY2(drainedOnTicks, "the GUI thread did not tick while the print was held up");
    // The filler first and then the complete print: holding the pipe up must lose nothing.
    QCOMPARE(drained, filler + printed(file, lpcm(44100, 12, 16, 2)));
}

void TestAudioFileFormat::inspectionWindow_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("audio");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("lines"); // the text after the path line

    // The window shows the seven lines and the plain line together. The last one has no newline,
    // since it ends the text.
    QTest::newRow("readable") << "take 1.wav" << true << "The data format of the file:"
                              << "SampleRate 44100.000000\n"
                                 "FormatID  1819304813\n"
                                 "FormatFlags 12\n"
                                 "BytesPerPacket 4\n"
                                 "FramesPerPacket 1\n"
                                 "BytesPerFrame 4\n"
                                 "ChannelsPerFrame 2\n"
                                 "16-bit signed integer PCM, 44100 Hz, 2 channels, 3.20 s";
    // The reason takes the place of the lines, under another heading.
    QTest::newRow("not audio") << "notes.wav" << false << "The data format of the file cannot be read:"
                               << "not an AIFF, AIFF-C or WAVE file";
}

// The menu command shows what it printed, or why it could not, in a window
// that lets the window it was opened from go on answering: selectable text,
// a Copy button that puts it on the clipboard, and Close.
void TestAudioFileFormat::inspectionWindow()
{
    QFETCH(QString, name);
    QFETCH(bool, audio);
    QFETCH(QString, heading);
    QFETCH(QString, lines);

    const QString file = path(name);
    if (audio) {
        // Made here and not by soxFile(), because the expected line names a length of 3.20 s.
        const Run sox = run("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", file, "synth", "3.2", "sine", "440"});
        QVERIFY2(sox.status == 0, sox.err.constData());
    } else {
        QVERIFY(!writeFile(name, "Notes, not sound.\n").isEmpty());
    }
    QWidget main;
    // Stands for the rest of the application: a click on it at the end shows that the window still
    // answers.
    auto *button = new QPushButton("Live", &main);
    QSignalSpy clicks(button, &QPushButton::clicked);
    main.show();
    main.activateWindow();
    // getFile is given no parent, yet the inspection window is looked for among this window's
    // children below. This one therefore has to be active when the command runs.
    QVERIFY(QTest::qWaitForWindowActive(&main, deadline));

    playFile inspector;
    QSignalSpy done(&inspector, &playFile::filePrinted);
    StdoutCapture capture(path("stdout"));
    withDialog([&] { inspector.getFile(nullptr); }, [&](QFileDialog *dialog) { chooseFile(dialog, file); });
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, deadline);
    // The standard output has no plain line, although the window shows one.
    QCOMPARE(capture.finish(), audio ? printed(file, lpcm(44100, 12, 16, 2)) : QFile::encodeName(file) + " \n");

    // A guarded pointer, which turns null when the window is deleted; the end of the test waits
    // for that.
    const QPointer<QDialog> window = main.findChild<QDialog *>("inspection");
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window, deadline));
    QVERIFY(!window->isModal());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    // The path line in the window has no blank at its end, unlike the printed one.
    const QString text = file + '\n' + lines;
    const auto *label = window->findChild<QLabel *>("inspectionHeading");
    QVERIFY(label);
    QCOMPARE(label->text(), heading);
    const auto *shown = window->findChild<QLabel *>("inspectionText");
    QVERIFY(shown);
    QCOMPARE(shown->text(), text);
    // As plain text, a path or a name from the file that looks like markup is shown as it is.
    QCOMPARE(shown->textFormat(), Qt::PlainText);
    QVERIFY(shown->textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(shown->textInteractionFlags() & Qt::TextSelectableByKeyboard);

    // Emptied first, so that text left from earlier cannot make the comparison pass.
    QGuiApplication::clipboard()->clear();
    auto *copy = window->findChild<QPushButton *>("copy");
    QVERIFY(copy);
    QCOMPARE(copy->text(), QString("Copy"));
    copy->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), text);

    // A click through the window system reaches the other window: no
    // modal window blocks it.
    QTest::mouseClick(main.windowHandle(), Qt::LeftButton, {}, button->geometry().center());
    QTRY_COMPARE_WITH_TIMEOUT(clicks.count(), 1, deadline);

    // The button is found by its text, without the & that may mark a shortcut. text() returns a
    // copy, so removing the character does not change the button.
    QPushButton *close = nullptr;
    for (QPushButton *candidate : window->findChildren<QPushButton *>())
        if (candidate->text().remove('&') == "Close")
            close = candidate;
    QVERIFY(close);
    close->click();
    // The window has to be deleted and not merely hidden, or one would pile up with each
    // inspection. The wait runs the event loop, which a deferred deletion needs.
    QTRY_VERIFY_WITH_TIMEOUT(!window, deadline);
}

// Provides the main function with a QApplication, which the widgets and the dialog require. The
// generated file is included after it because the class with Q_OBJECT is defined in this source
// file.
QTEST_MAIN(TestAudioFileFormat)
#include "tst_audioFileFormat.moc"
