#include "playFile.h"

#include "platform/AudioFileFormat.h"
#include "platform/PrintfText.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QStringList>

#include <cstdint>

namespace {

// The fields print as signed 32-bit numbers.
long printed(std::uint32_t field) { return static_cast<std::int32_t>(field); }

// C0 controls and DEL, and the C1 controls U+0080 to U+009F in UTF-8 (C2 80
// to C2 9F), which a terminal takes as commands as well. Other bytes, those
// of any other non-ASCII character included, are printed as they are.
qsizetype controlLength(const QByteArray &bytes, qsizetype at)
{
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte < 0x20 || byte == 0x7F)
        return 1;
    if (byte == 0xC2 && at + 1 < bytes.size()) {
        const auto next = static_cast<unsigned char>(bytes[at + 1]);
        return next >= 0x80 && next <= 0x9F ? 2 : 0;
    }
    return 0;
}

void appendEscaped(QByteArray &quoted, unsigned char byte)
{
    static constexpr char named[] = "abtnvfr";
    if (byte >= '\a' && byte <= '\r') {
        quoted += '\\';
        quoted += named[byte - '\a'];
        return;
    }
    char octal[5];
    std::snprintf(octal, sizeof octal, "\\%03o", unsigned(byte));
    quoted += octal;
}

} // namespace

QByteArray playFile::printedPath(const QString &path)
{
    const QByteArray bytes = QFile::encodeName(path);
    qsizetype at = 0;
    while (at < bytes.size() && controlLength(bytes, at) == 0)
        ++at;
    if (at == bytes.size())
        return bytes;
    // Runs of plain bytes in '...' (a quote as '\''), runs of control
    // characters in $'...'.
    QByteArray quoted;
    for (at = 0; at < bytes.size();) {
        const bool control = controlLength(bytes, at) != 0;
        quoted += control ? "$'" : "'";
        while (at < bytes.size()) {
            const qsizetype length = controlLength(bytes, at);
            if ((length != 0) != control)
                break;
            if (control) {
                for (qsizetype i = 0; i < length; ++i)
                    appendEscaped(quoted, static_cast<unsigned char>(bytes[at + i]));
                at += length;
            } else {
                quoted += bytes[at] == '\'' ? QByteArray("'\\''") : QByteArray(1, bytes[at]);
                ++at;
            }
        }
        quoted += '\'';
    }
    return quoted;
}

playFile::playFile(QObject *parent) : QObject(parent)
{
    inspection.setMaxThreadCount(1);
}

bool playFile::printFileFormat(const QString &path, FILE *out)
{
    std::fprintf(out, "%s \n", printedPath(path).constData());
    // Out before the file is touched, whatever then happens to the read.
    std::fflush(out);
    const auto format = AudioFileFormat::read(path);
    if (format) {
        // In the C locale: printing straight to `out` would follow the
        // user's locale, which QApplication switches to.
        const QString lines = printfText("SampleRate %f\n", format->mSampleRate)
            + printfText("FormatID  %ld\n", printed(format->mFormatID))
            + printfText("FormatFlags %ld\n", printed(format->mFormatFlags))
            + printfText("BytesPerPacket %ld\n", printed(format->mBytesPerPacket))
            + printfText("FramesPerPacket %ld\n", printed(format->mFramesPerPacket))
            + printfText("BytesPerFrame %ld\n", printed(format->mBytesPerFrame))
            + printfText("ChannelsPerFrame %ld\n", printed(format->mChannelsPerFrame));
        std::fputs(lines.toLatin1().constData(), out);
    }
    std::fflush(out);
    return format.has_value();
}

void playFile::getFile(QObject *)
{
    QFileDialog panel(QApplication::activeWindow());
    panel.setFileMode(QFileDialog::ExistingFile);
    // Both cases spelt out for choosers that match patterns case-sensitively.
    QStringList patterns;
    for (const char *type : {"aiff", "aif", "aifc", "wave", "wav"}) {
        const QString suffix = QString::fromLatin1(type);
        patterns << "*." + suffix << "*." + suffix.toUpper();
    }
    panel.setNameFilter(tr("Audio files (%1)").arg(patterns.join(' ')));
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return;
    const QString path = panel.selectedFiles().constFirst();
    // The GUI thread and the inspection's thread meet here: the path is
    // copied into the task, and the result comes back as a queued call,
    // which the pool's wait in the destructor keeps ahead of this object's end.
    inspection.start([this, path] {
        const bool formatRead = printFileFormat(path, stdout);
        QMetaObject::invokeMethod(
            this, [this, path, formatRead] { emit filePrinted(path, formatRead); }, Qt::QueuedConnection);
    });
}
