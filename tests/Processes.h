/*
 * Runs external programs to completion or in the background, overrides environment variables for a
 * scope, and reads or writes whole files. runTool() blocks and reports through ToolResult, while
 * ChildProcess and EnvironmentOverride do their undoing in destructors, so an early return from a
 * test still cleans up.
 */
#pragma once

// Processes and environment for the tests that drive real servers and the
// real binary: each is undone whatever happens to the test.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <csignal>
#include <sys/types.h>

struct ToolResult {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline ToolResult runTool(const QString &program, const QStringList &arguments,
                   const QProcessEnvironment &environment, int timeout = 10000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ToolResult result;
    // A program that cannot start leaves the defaults: not finished, exit code -1, no output.
    if (!process.waitForStarted(timeout))
        return result;
    result.finished = process.waitForFinished(timeout);
    if (!result.finished) {
        process.kill();
        process.waitForFinished(2000);
    }
    // A crash or the kill after a timeout also gives -1; finished tells a timeout from a crash,
    // and output written before the kill is still returned.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// A process that is stopped whatever happens to the test that started it.
class ChildProcess {
public:
    ChildProcess() { process.setProcessChannelMode(QProcess::MergedChannels); }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool running() const { return process.state() != QProcess::NotRunning; }
    void stop(int signal = SIGTERM)
    {
        // Without a process processId() is 0, and kill() with pid 0 would signal the test's own
        // process group.
        if (!running())
            return;
        ::kill(pid_t(process.processId()), signal);
        // The signal gets three seconds to work before SIGKILL, so stop() can block for about six.
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
    // Reading consumes the buffer: each call returns only what arrived since the last one,
    // standard error included.
    QString output() { return QString::fromLocal8Bit(process.readAll()); }

    QProcess process;
};

class EnvironmentOverride {
public:
    EnvironmentOverride(const char *name, const QByteArray &value)
        : name(name), had(qEnvironmentVariableIsSet(name)), old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~EnvironmentOverride()
    {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }
    EnvironmentOverride(const EnvironmentOverride &) = delete;
    EnvironmentOverride &operator=(const EnvironmentOverride &) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char *name;
    // Tells a variable that was unset from one set to an empty value, since qgetenv() returns an
    // empty array for both.
    bool had;
    QByteArray old;
};

// A file's bytes, or none when it cannot be read.
inline QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes a whole file, making its folder first.
inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}
