#pragma once

#include "Processes.h"
#include "SavedSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// The real program on the test display of ./test.sh, for the end-to-end
// tests: the tools that drive it, one run of it with settings and a runtime
// folder of its own, and the settings it saves.

// The program, built beside the test programs.
inline QString programBinary()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../tonvista");
}

// The program and the tools the tests drive it with, found once per test
// program.
struct ProgramTools {
    QString display; // TONVISTA_TEST_DISPLAY
    QString binary;
    QString python;  // with python3-xlib
    QString xwindow; // tests/xwindow.py: close requests, focus and keys, as XSendEvent
    QString xinput;  // tests/xinput.py: clicks and stacking, as XSendEvent

    // Finds them all, and checks that the commands are installed; returns
    // what is missing, or nothing.
    QString find(const QStringList &commands)
    {
        display = qEnvironmentVariable("TONVISTA_TEST_DISPLAY");
        binary = programBinary();
        if (!QFileInfo(binary).isExecutable())
            return "the program is not built: " + binary;
        for (const QString &command : commands)
            if (QStandardPaths::findExecutable(command).isEmpty())
                return command + " is missing; scripts/install-deps.sh installs it";
        // The Debian python has python3-xlib; a python of the user's own may not.
        for (const QString &candidate : {QString("/usr/bin/python3"), QStandardPaths::findExecutable("python3")})
            if (!candidate.isEmpty()
                && runTool(candidate, {"-c", "import Xlib"}, QProcessEnvironment::systemEnvironment()).exitCode == 0) {
                python = candidate;
                break;
            }
        if (python.isEmpty())
            return "no python3 with python3-xlib; scripts/install-deps.sh installs it";
        xwindow = QFINDTESTDATA("xwindow.py");
        xinput = QFINDTESTDATA("xinput.py");
        if (xwindow.isEmpty() || xinput.isEmpty())
            return "tests/xwindow.py or tests/xinput.py not found";
        return {};
    }
};

inline ProgramTools programTools;

// A screenshot of the whole test display, written to `file` in the format its
// suffix names (png, ppm); null when none could be taken.
inline QImage screenshot(const QString &file)
{
    const QString target = QFileInfo(file).suffix() + ":" + file;
    const ToolResult shot = runTool("sh", {"-c", R"(xwd -silent -root -display "$1" | convert xwd:- "$2")", "sh",
                                           programTools.display, target},
                                    clientEnvironment({}));
    if (shot.exitCode != 0)
        return {};
    return QImage(file).convertToFormat(QImage::Format_RGB888);
}

// One run of the program against a given sound server, with its own
// settings and runtime folder and a session bus address that leads nowhere
// (so that no client waits for a bus).
class ProgramRun {
public:
    explicit ProgramRun(QString server) : server(std::move(server))
    {
        QDir().mkpath(runtimeDir());
        QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString settingsPath() const { return home.path() + "/config/Tonvista/Tonvista.conf"; }
    // QSettings' lock beside it, while a write holds it.
    QString settingsLockPath() const { return settingsPath() + ".lock"; }
    QString runtimeDir() const { return home.path() + "/runtime"; }

    bool start()
    {
        QProcessEnvironment environment = toolEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("XDG_CONFIG_HOME", home.path() + "/config");
        environment.insert("XDG_RUNTIME_DIR", runtimeDir());
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus");
        environment.insert(addedEnvironment);
        app.process.setProcessEnvironment(environment);
        app.process.start(programTools.binary, {});
        return app.process.waitForStarted(10000);
    }

    QString pid() const { return QString::number(app.process.processId()); }
    bool running() const { return app.running(); }

    // The ids of this process's visible windows whose title matches.
    QStringList windows(const QString &titlePattern) const
    {
        const ToolResult found = runTool("xdotool", {"search", "--all", "--onlyvisible", "--pid", pid(),
                                                     "--name", titlePattern},
                                         toolEnvironment());
        return QString::fromLatin1(found.out).split('\n', Qt::SkipEmptyParts);
    }

    // Waits (bounded) for a visible window with that title; empty if none came.
    QString waitForWindow(const QString &titlePattern, int timeout = 30000)
    {
        QString found;
        waitUntil([&] { return !(found = windows(titlePattern).value(0)).isEmpty() || !app.running(); }, timeout);
        return found;
    }

    QString mainWindow() { return waitForWindow("^Tonvista$"); }

    // Waits (bounded) until the start-up has configured the input, as its
    // log shows: a server that answers late has it come after the window.
    bool inputConfigured(int timeout = 30000)
    {
        return waitUntil([&] { return app.output().contains("\nMaxBufferSizeInFrames: ") || !app.running(); }, timeout)
               && app.running();
    }

    // Sends xwindow.py's command (a close request, a key) to a window of
    // the program: the main window unless one is named.
    ToolResult sendToWindow(const QStringList &command, const QString &windowName = {}) const
    {
        QStringList arguments{programTools.xwindow, "--display", shownOn(), "--pid", pid()};
        if (!windowName.isEmpty())
            arguments << "--name" << windowName;
        return runTool(programTools.python, arguments + command, toolEnvironment());
    }

    // Waits (bounded) for the process to end; what went wrong, or nothing
    // when it ended normally (not by a signal) with `code`.
    QString normalExit(const QString &after, int timeout = 30000, int code = 0)
    {
        if (app.running() && !app.process.waitForFinished(timeout))
            return "the program did not end " + after;
        if (app.process.exitStatus() != QProcess::NormalExit || app.process.exitCode() != code)
            return QString("the program ended with status %1, code %2\n%3")
                .arg(int(app.process.exitStatus()))
                .arg(app.process.exitCode())
                .arg(diagnostics());
        return {};
    }

    // Sends a WM_DELETE_WINDOW and waits (bounded) for a normal end.
    QString closeAndWait()
    {
        const ToolResult closed = sendToWindow({"close"});
        if (closed.exitCode != 0)
            return "xwindow.py close: " + QString::fromLocal8Bit(closed.err);
        return normalExit("on the close request");
    }

    QString diagnostics() { return "program output:\n" + app.output(); }

    // The X display the program runs on, if not the shared test display.
    QString display;
    // Variables the program gets besides (QT_SCALE_FACTOR, ...).
    QProcessEnvironment addedEnvironment;

private:
    QString shownOn() const { return display.isEmpty() ? programTools.display : display; }
    QProcessEnvironment toolEnvironment() const
    {
        QProcessEnvironment environment = clientEnvironment(server);
        if (!shownOn().isEmpty())
            environment.insert("DISPLAY", shownOn());
        return environment;
    }

    QTemporaryDir home;
    QString server;

public:
    // Last, so that it is stopped before its folder goes.
    ChildProcess app;
};

// An Xvfb of a test's own, for a test that kills the X server under the
// program or needs a screen of another size.
class PrivateDisplay {
public:
    // Its name (":N"), or empty when it did not start.
    QString start(const QSize &screen = {1280, 1024})
    {
        server.process.setProcessChannelMode(QProcess::SeparateChannels);
        // -displayfd: the server picks a free display and writes its number.
        server.process.start("Xvfb", {"-displayfd", "1", "-screen", "0",
                                      QString("%1x%2x24").arg(screen.width()).arg(screen.height()), "-nolisten", "tcp",
                                      "-noreset"});
        if (!server.process.waitForStarted(10000))
            return {};
        QByteArray number;
        while (!number.contains('\n') && server.process.waitForReadyRead(30000))
            number += server.process.readAllStandardOutput();
        return number.contains('\n') ? ":" + QString::fromLatin1(number.trimmed()) : QString();
    }

    void kill() { server.stop(SIGKILL); }

private:
    ChildProcess server;
};
