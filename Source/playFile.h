#pragma once

#include <QObject>
#include <QString>

#include <cstdio>

// Prints the path and data format of an audio file the user picks.
class playFile : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Prints the path line, then the format's seven lines when the format
    // could be read, and flushes. Returns whether the format was read.
    static bool printFileFormat(const QString &path, FILE *out);

public slots:
    void awakeFromNib() {}
    // Offers a file dialog for one AIFF, AIFF-C or WAVE file and prints its
    // format on the standard output; a cancelled dialog prints nothing.
    void getFile(QObject *sender = nullptr);
};
