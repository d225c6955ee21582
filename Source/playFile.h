#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <cstdio>

// Prints the path and data format of an audio file the user picks.
class playFile : public QObject {
    Q_OBJECT

public:
    explicit playFile(QObject *parent = nullptr);

    // Prints the path line, then the format's seven lines when the format
    // could be read, and flushes. Returns whether the format was read.
    static bool printFileFormat(const QString &path, FILE *out);
    // The path as the path line shows it: as it is, unless it holds a
    // control character, which would break or garble the line; then quoted
    // for a POSIX shell with $'...' for the control characters, as ls does.
    static QByteArray printedPath(const QString &path);

public slots:
    void awakeFromNib() {}
    // Offers a file dialog for one AIFF, AIFF-C or WAVE file and prints its
    // format on the standard output; a cancelled dialog prints nothing. The
    // file is read and printed off the GUI thread: a slow disk or a standard
    // output nobody reads cannot freeze the window.
    void getFile(QObject *sender = nullptr);

signals:
    // On the GUI thread, once a file chosen in the dialog has been printed.
    void filePrinted(const QString &path, bool formatRead);

private:
    // One thread, so that files chosen one after another print in order;
    // its destruction waits for the inspection in progress.
    QThreadPool inspection;
};
