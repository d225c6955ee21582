// tonvista-inspect [--describe] FILE...: prints each file's path and data
// format as the application's inspection command does. Needs no display.
#include "playFile.h"

#include <QFile>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

constexpr int usageError = 2;

constexpr char usage[] = "usage: tonvista-inspect [--describe] FILE...\n";

constexpr char help[] =
    "Prints the path and the data format of each AIFF, AIFF-C or WAVE FILE: the path\n"
    "line, then seven lines of Core Audio's stream description (SampleRate, FormatID,\n"
    "FormatFlags, BytesPerPacket, FramesPerPacket, BytesPerFrame, ChannelsPerFrame).\n"
    "Why a file's format cannot be read goes to the standard error.\n"
    "\n"
    "  --describe  add one plain line after the seven, for example\n"
    "              16-bit signed integer PCM, 44100 Hz, 2 channels, 3.20 s\n"
    "  -h, --help  print this help and exit\n"
    "  --          take every argument after it as a file name\n"
    "\n"
    "Exit status: 0 when every file's format was read, 1 when one could not be read,\n"
    "2 when the command line was not understood.\n";

} // namespace

// Judges the whole command line before any file is opened, so an unknown option after good file
// names gives status 2 and no formats. Arguments count in order: --help ends the run at once, but
// not if an unknown option comes before it.
int main(int argc, char *argv[])
{
    bool describe = false;
    // Index from which arguments are plain file names; argc means no "--" has been met. For "--
    // --describe" it becomes 2, so argv[2] is a file, as a second "--" would be.
    int firstFile = argc;
    QStringList files;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (i < firstFile && std::strcmp(argument, "--") == 0) {
            firstFile = i + 1;
        } else if (i < firstFile && (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0)) {
            std::fputs(usage, stdout);
            std::fputs(help, stdout);
            return 0;
        } else if (i < firstFile && std::strcmp(argument, "--describe") == 0) {
            // Holds for files named before it too, since printing waits until the loop is over.
            describe = true;
        } else if (i < firstFile && argument[0] == '-' && argument[1] != '\0') {
            // A lone "-" and an empty argument are not options and fall through to the file names.
            std::fprintf(stderr, "tonvista-inspect: unknown option '%s'\nTry 'tonvista-inspect --help'.\n",
                         playFile::printedPath(QFile::decodeName(argument)).constData());
            return usageError;
        } else {
            files << QFile::decodeName(argument);
        }
    }
    if (files.isEmpty()) {
        std::fputs(usage, stderr);
        return usageError;
    }
    bool allRead = true;
    // The call stands left of && so that an earlier failure cannot short-circuit it: if the second
    // of three files fails, the third is still printed and the status is 1.
    for (const QString &file : files)
        allRead = playFile::printFileFormat(file, stdout, stderr, "tonvista-inspect", describe).formatRead() && allRead;
    return allRead ? 0 : 1;
}
