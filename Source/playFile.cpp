#include "playFile.h"

#include "platform/AudioFileFormat.h"
#include "platform/PrintfText.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include <cstdint>
#include <utility>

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

// Printable ASCII as it is, any other byte as '?': a compression type's
// code and name come from the file.
QString printable(const QByteArray &bytes)
{
    QString text;
    for (const char byte : bytes)
        text += byte >= 0x20 && byte <= 0x7E ? QChar(byte) : QChar('?');
    return text;
}

// The encoding of a format whose identifier is not linear PCM.
QString encodingName(const AudioStreamBasicDescription &format, const QByteArray &compressionName)
{
    switch (format.mFormatID) {
    case kAudioFormatULaw:
        return "8-bit u-law";
    case kAudioFormatALaw:
        return "8-bit A-law";
    case kAudioFormatAppleIMA4:
        return "IMA 4:1 ADPCM";
    }
    if ((format.mFormatID & 0xFFFF0000) == kAudioFormatWaveTagBase) {
        const std::uint32_t tag = format.mFormatID & 0xFFFF;
        switch (tag) {
        case 0x0002:
            return "Microsoft ADPCM";
        case 0x0011:
            return "IMA ADPCM";
        case 0x0031:
            return "GSM 6.10";
        case 0x0055:
            return "MPEG Layer 3";
        case 0xFFFE:
            return "WAVE extensible format of an unregistered sub-format";
        }
        return printfText("WAVE format 0x%04X", unsigned(tag));
    }
    // An AIFF-C compression type of no code we know: by the file's name
    // for it.
    const char code[4] = {char(format.mFormatID >> 24), char(format.mFormatID >> 16), char(format.mFormatID >> 8),
                          char(format.mFormatID)};
    const QString quoted = "'" + printable(QByteArray(code, 4)) + "'";
    return compressionName.isEmpty() ? quoted + " compression" : printable(compressionName) + " (" + quoted + ")";
}

} // namespace

QString playFile::description(const AudioFileFormat::Result &result)
{
    const AudioStreamBasicDescription &format = *result;
    QString text;
    if (format.mFormatID == kAudioFormatLinearPCM) {
        const char *kind = format.mFormatFlags & kAudioFormatFlagIsFloat           ? "floating-point"
            : format.mFormatFlags & kAudioFormatFlagIsSignedInteger ? "signed integer"
                                                                       : "unsigned integer";
        // The byte order is the seven lines' business (the flags): it is
        // no concern of someone who wants to know what the file holds.
        text = printfText("%u-bit %s PCM", unsigned(format.mBitsPerChannel), kind);
    } else {
        text = encodingName(format, result.compressionName());
    }
    text += printfText(", %.10g Hz", format.mSampleRate);
    text += format.mChannelsPerFrame == 1 ? QString(", 1 channel")
                                          : printfText(", %u channels", unsigned(format.mChannelsPerFrame));
    if (result.frames())
        text += printfText(", %.2f s", double(*result.frames()) / format.mSampleRate);
    return text;
}

QString playFile::Inspection::text() const
{
    return QFile::decodeName(path) + '\n' + QString::fromLatin1(formatLines) + description;
}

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

playFile::~playFile()
{
    // The inspection in progress ends first: its result would come back to
    // this object.
    inspection.waitForDone();
    for (const QPointer<QDialog> &window : std::as_const(shown))
        delete window.data();
}

playFile::Inspection playFile::printFileFormat(const QString &path, FILE *out, FILE *errors, const char *program,
                                               bool describe)
{
    Inspection inspection;
    inspection.path = printedPath(path);
    std::fprintf(out, "%s \n", inspection.path.constData());
    // Out before the file is touched, whatever then happens to the read.
    std::fflush(out);
    const auto format = AudioFileFormat::read(path);
    if (format) {
        // In the C locale: printing straight to `out` would follow the
        // user's locale, which QApplication switches to.
        inspection.formatLines = (printfText("SampleRate %f\n", format->mSampleRate)
                                  + printfText("FormatID  %ld\n", printed(format->mFormatID))
                                  + printfText("FormatFlags %ld\n", printed(format->mFormatFlags))
                                  + printfText("BytesPerPacket %ld\n", printed(format->mBytesPerPacket))
                                  + printfText("FramesPerPacket %ld\n", printed(format->mFramesPerPacket))
                                  + printfText("BytesPerFrame %ld\n", printed(format->mBytesPerFrame))
                                  + printfText("ChannelsPerFrame %ld\n", printed(format->mChannelsPerFrame)))
                                     .toLatin1();
        inspection.description = description(format);
        std::fputs(inspection.formatLines.constData(), out);
        if (describe)
            std::fprintf(out, "%s\n", inspection.description.toLatin1().constData());
    } else {
        inspection.description = format.reason();
        std::fprintf(errors, "%s: %s: %s\n", program, inspection.path.constData(),
                     inspection.description.toLocal8Bit().constData());
        std::fflush(errors);
    }
    std::fflush(out);
    return inspection;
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
    QPointer<QWidget> owner = panel.parentWidget();
    // The GUI thread and the inspection's thread meet here: the path is
    // copied into the task, and the result comes back as a queued call,
    // which the pool's wait in the destructor keeps ahead of this object's end.
    inspection.start([this, path, owner] {
        const Inspection found = printFileFormat(path, stdout, stderr, "tonvista");
        QMetaObject::invokeMethod(
            this,
            [this, path, owner, found] {
                showInspection(found, owner);
                emit filePrinted(path, found.formatRead());
            },
            Qt::QueuedConnection);
    });
}

// A window of its own, not modal: the main window goes on drawing and
// answering while it is open, and several files can be compared.
void playFile::showInspection(const Inspection &found, QWidget *owner)
{
    auto *window = new QDialog(owner);
    window->setObjectName("inspection");
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(tr("Inspect Audio File"));
    auto *heading = new QLabel(found.formatRead() ? tr("The data format of the file:")
                                                  : tr("The data format of the file cannot be read:"));
    heading->setObjectName("inspectionHeading");
    // A label sizes itself to the lines, so that all of them are in view.
    auto *text = new QLabel(found.text());
    text->setObjectName("inspectionText");
    text->setTextFormat(Qt::PlainText);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setFrameShape(QFrame::StyledPanel);
    text->setMargin(6);
    text->setAutoFillBackground(true);
    text->setBackgroundRole(QPalette::Base);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    QPushButton *copy = buttons->addButton(tr("Copy"), QDialogButtonBox::ActionRole);
    copy->setObjectName("copy");
    connect(copy, &QPushButton::clicked, window, [text] { QGuiApplication::clipboard()->setText(text->text()); });
    connect(buttons, &QDialogButtonBox::rejected, window, &QDialog::close);

    auto *layout = new QVBoxLayout(window);
    layout->addWidget(heading);
    layout->addWidget(text);
    layout->addWidget(buttons);
    shown.removeAll(nullptr);
    shown << window;
    window->show();
}
