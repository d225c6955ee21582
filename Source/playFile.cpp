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

}

bool playFile::printFileFormat(const QString &path, FILE *out)
{
    std::fprintf(out, "%s \n", QFile::encodeName(path).constData());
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
    printFileFormat(panel.selectedFiles().constFirst(), stdout);
}
