#pragma once

#include <QByteArray>
#include <QDialog>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <cstdio>

namespace AudioFileFormat {
class Result;
}

// Prints the path and data format of an audio file the user picks.
class playFile : public QObject {
    Q_OBJECT

public:
    explicit playFile(QObject *parent = nullptr);
    ~playFile() override;

    // What one inspection found.
    struct Inspection {
        // The path as printedPath() shows it.
        QByteArray path;
        // The seven lines, empty when the format could not be read.
        QByteArray formatLines;
        // The plain line, without its newline, or why the format could not
        // be read.
        QString description;

        bool formatRead() const { return !formatLines.isEmpty(); }
        // The text a person reads: the path, the seven lines and the plain
        // line, or the path and the reason.
        QString text() const;
    };

    // Prints the path line on `out`, then the format's seven lines (and the
    // plain line with `describe`) when the format could be read, or else
    // "program: path: reason" on `errors`, and flushes.
    static Inspection printFileFormat(const QString &path, FILE *out, FILE *errors, const char *program,
                                      bool describe = false);
    // One line in words: encoding, rate, channels and, when the header
    // tells, the duration ("16-bit signed integer PCM, little-endian,
    // 44100 Hz, 2 channels, 3.20 s").
    static QString description(const AudioFileFormat::Result &format);
    // The path as the path line shows it: as it is, unless it holds a
    // control character, which would break or garble the line; then quoted
    // for a POSIX shell with $'...' for the control characters, as ls does.
    static QByteArray printedPath(const QString &path);

public slots:
    void awakeFromNib() {}
    // Offers a file dialog for one AIFF, AIFF-C or WAVE file, prints its
    // format on the standard output (why it cannot be read on the standard
    // error) and shows the same in a window of its own that leaves the main
    // window working; a cancelled dialog prints nothing. The file is read
    // and printed off the GUI thread: a slow disk or a standard output
    // nobody reads cannot freeze the window.
    void getFile(QObject *sender = nullptr);

signals:
    // On the GUI thread, once a file chosen in the dialog has been printed
    // and its window shown.
    void filePrinted(const QString &path, bool formatRead);

private:
    void showInspection(const Inspection &inspection, QWidget *owner);

    // The inspection windows still open, closed with this object (those
    // without an owner window would be left behind otherwise).
    QList<QPointer<QDialog>> shown;

    // One thread, so that files chosen one after another print in order;
    // its destruction waits for the inspection in progress.
    QThreadPool inspection;
};
