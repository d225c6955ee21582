// tonvista-inspect FILE...: prints each file's path and data format as the
// application's inspection command does. Needs no display.
#include "playFile.h"

#include <QFile>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tonvista-inspect FILE...\n");
        return 2;
    }
    bool allRead = true;
    for (int i = 1; i < argc; ++i)
        allRead = playFile::printFileFormat(QFile::decodeName(argv[i]), stdout) && allRead;
    return allRead ? 0 : 1;
}
