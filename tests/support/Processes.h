#pragma once

// Processes and environment for the tests that drive real servers and the
// real binary: each is undone whatever happens to the test.

#include <QByteArray>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QDir>
#include <QList>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <memory>
#include <vector>
#include <sys/statvfs.h>
#include <sys/types.h>

// Polls `condition` until it holds or `timeout` ms have passed by the wall
// clock (a QTRY_* counts only its own waits between polls, so polls that run
// a tool stretch it many times over); whether it held.
template <typename Condition>
bool waitUntil(Condition condition, int timeout = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout)
            return false;
        QTest::qWait(50);
    }
    return true;
}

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
    if (!process.waitForStarted(timeout))
        return result;
    result.finished = process.waitForFinished(timeout);
    if (!result.finished) {
        process.kill();
        process.waitForFinished(2000);
    }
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
        if (!running())
            return;
        ::kill(pid_t(process.processId()), signal);
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
    // Everything the process has written so far.
    QString output()
    {
        written += process.readAll();
        return QString::fromLocal8Bit(written);
    }

    QProcess process;

private:
    QByteArray written;
};

// Sets an environment variable for the life of the object.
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
    const char *name;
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

// The environment of a client (pactl, parec, the program) of the given server.
inline QProcessEnvironment clientEnvironment(const QString &server)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LC_ALL", "C");
    environment.insert("PULSE_SERVER", server);
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    const QString display = qEnvironmentVariable("TONVISTA_TEST_DISPLAY");
    if (!display.isEmpty())
        environment.insert("DISPLAY", display);
    return environment;
}

// The two sound servers of ./test.sh, which users run alike: PulseAudio at
// PULSE_SERVER and PipeWire (through pipewire-pulse) at
// TONVISTA_PIPEWIRE_SERVER; an address is empty when that server is not
// running.
struct TestServer {
    const char *name;
    QString address;
};

inline QList<TestServer> testServers()
{
    return {{"PulseAudio", qEnvironmentVariable("PULSE_SERVER")},
            {"PipeWire", qEnvironmentVariable("TONVISTA_PIPEWIRE_SERVER")}};
}

// The server's sources in its own order (that of the device pop-up).
inline QStringList sourceNames(const QString &server)
{
    const ToolResult listed = runTool("pactl", {"list", "short", "sources"}, clientEnvironment(server));
    QStringList names;
    for (const QString &line : QString::fromUtf8(listed.out).split('\n', Qt::SkipEmptyParts))
        names << line.section('\t', 1, 1);
    return names;
}

// The indices of the sources that the process records from, as the server
// lists its source outputs.
inline QList<uint> recordedSources(const QString &server, qint64 pid)
{
    const ToolResult listed = runTool("pactl", {"list", "source-outputs"}, clientEnvironment(server));
    QList<uint> sources;
    uint source = 0;
    for (const QString &line : QString::fromUtf8(listed.out).split('\n')) {
        const QString field = line.trimmed();
        if (field.startsWith("Source: "))
            source = field.mid(8).toUInt();
        else if (field == QString("application.process.id = \"%1\"").arg(pid))
            sources << source;
    }
    return sources;
}

// A PulseAudio server of a test's own, started with the given modules (the
// native protocol always) in a runtime folder that outlives restarts, so a
// server killed and started again comes back at the same address; sources in
// warmedSources get a recorder attached so a new client gets data at once.
class PrivateServer {
public:
    explicit PrivateServer(QStringList modules = {}, QStringList warmedSources = {})
        : modules(std::move(modules)), warmedSources(std::move(warmedSources))
    {
        for (const char *sub : {"/xdg/pulse", "/state", "/home"})
            QDir().mkpath(dir.path() + sub);
        QFile::setPermissions(dir.path() + "/xdg", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeBytes(dir.path() + "/client.conf", "autospawn = no\n");
    }
    ~PrivateServer() { stop(SIGTERM); }
    PrivateServer(const PrivateServer &) = delete;
    PrivateServer &operator=(const PrivateServer &) = delete;

    QString address() const { return "unix:" + dir.path() + "/xdg/pulse/native"; }

    bool start()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("PULSE_SERVER");
        environment.insert("HOME", dir.path() + "/home");
        environment.insert("XDG_RUNTIME_DIR", dir.path() + "/xdg");
        environment.insert("PULSE_RUNTIME_PATH", dir.path() + "/xdg/pulse");
        environment.insert("PULSE_STATE_PATH", dir.path() + "/state");
        environment.insert("PULSE_CLIENTCONFIG", dir.path() + "/client.conf");
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus");
        daemon.process.setProcessEnvironment(environment);
        QStringList arguments{"-n", "--daemonize=no", "--fail=yes", "--exit-idle-time=-1", "--disallow-exit",
                              "--use-pid-file=no", "--log-target=file:" + dir.path() + "/pulseaudio.log",
                              "-L", "module-native-protocol-unix socket=" + dir.path() +
                                        "/xdg/pulse/native auth-anonymous=1"};
        for (const QString &module : modules)
            arguments << "-L" << module;
        daemon.process.start("pulseaudio", arguments);
        if (!daemon.process.waitForStarted(5000))
            return false;
        bool answered = false;
        waitUntil([&] { return !daemon.running() || (answered = pactl({"info"}).exitCode == 0); });
        return answered && warm();
    }

    void stop(int signal)
    {
        daemon.stop(signal);
        recorders.clear();
    }

    ToolResult pactl(const QStringList &arguments) const
    {
        return runTool("pactl", arguments, clientEnvironment(address()));
    }

    QStringList sources() const { return sourceNames(address()); }

    // The index of the first loaded module of that name, or empty.
    QString moduleId(const QString &name) const
    {
        for (const QString &line : QString::fromUtf8(pactl({"list", "short", "modules"}).out).split('\n', Qt::SkipEmptyParts))
            if (line.section('\t', 1, 1) == name)
                return line.section('\t', 0, 0);
        return {};
    }

    QString log() const { return QString::fromLocal8Bit(fileBytes(dir.path() + "/pulseaudio.log")); }

private:
    // A recorder attached once switches a null sink to short blocks, so that
    // a new client gets data at once instead of after up to 2 s.
    bool warm()
    {
        for (const QString &source : warmedSources) {
            auto recorder = std::make_unique<ChildProcess>();
            recorder->process.setProcessEnvironment(clientEnvironment(address()));
            recorder->process.setStandardOutputFile(QProcess::nullDevice());
            recorder->process.start("parec", {"-d", source, "--latency-msec=10"});
            if (!recorder->process.waitForStarted(5000))
                return false;
            recorders.push_back(std::move(recorder));
        }
        return true;
    }

    QTemporaryDir dir{QDir::tempPath() + "/tonvista-pulse-XXXXXX"};
    QStringList modules;
    QStringList warmedSources;
    std::vector<std::unique_ptr<ChildProcess>> recorders;

public:
    // Last, so that it is stopped before its folder goes.
    ChildProcess daemon;
};

// A float32 stereo null sink at 44100 Hz: the module's arguments.
inline QString nullSinkModule(const QString &name)
{
    return "module-null-sink sink_name=" + name + " format=float32le rate=44100 channels=2";
}

// A PipeWire server of a test's own, as desktops run it: pipewire,
// wireplumber and pipewire-pulse on a private session bus (WirePlumber links
// no stream without one), serving libpulse clients at address(). The runtime
// folder outlives restarts, so a server killed and started again comes back
// at the same address. Each start loads the float32 null sinks named and,
// since PipeWire has no module-sine, plays a sox tone into toneSink through
// paplay.
class PrivatePipeWire {
public:
    PrivatePipeWire(QStringList sinks, QString toneSink, int toneHz)
        : sinks(std::move(sinks)), toneSink(std::move(toneSink)), toneHz(toneHz)
    {
        for (const char *sub : {"/xdg", "/home"})
            QDir().mkpath(dir.path() + sub);
        QFile::setPermissions(dir.path() + "/xdg", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ~PrivatePipeWire() { stop(SIGTERM); }
    PrivatePipeWire(const PrivatePipeWire &) = delete;
    PrivatePipeWire &operator=(const PrivatePipeWire &) = delete;

    // What start() runs that is not installed.
    static QStringList missingPrograms()
    {
        QStringList missing;
        for (const char *program : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl", "sox", "paplay"})
            if (QStandardPaths::findExecutable(program).isEmpty())
                missing << program;
        return missing;
    }

    QString address() const { return "unix:" + dir.path() + "/xdg/pulse/native"; }

    // Returns once the server answers with the sinks' monitors listed and the
    // tone playing.
    bool start()
    {
        bus.process.setProcessEnvironment(daemonEnvironment());
        bus.process.setStandardOutputFile(logPath("dbus-daemon"), QIODevice::Append);
        bus.process.start("dbus-daemon", {"--session", "--address=unix:path=" + busPath(), "--nofork", "--nopidfile"});
        if (!bus.process.waitForStarted(5000) || !waitUntil([&] { return QFileInfo::exists(busPath()); }))
            return false;
        for (std::size_t i = 0; i < std::size(daemons); ++i) {
            daemons[i].process.setProcessEnvironment(daemonEnvironment());
            daemons[i].process.setStandardOutputFile(logPath(daemonNames[i]), QIODevice::Append);
            daemons[i].process.start(daemonNames[i], {});
            if (!daemons[i].process.waitForStarted(5000))
                return false;
            // The other two leave at once when pipewire cannot be reached.
            if (i == 0 && !waitUntil([&] { return QFileInfo::exists(dir.path() + "/xdg/pipewire-0"); }))
                return false;
        }
        if (!waitUntil([&] { return pactl({"info"}).exitCode == 0; }))
            return false;
        QStringList monitors;
        for (const QString &sink : sinks) {
            if (pactl(QStringList{"load-module"} + nullSinkModule(sink).split(' ')).exitCode != 0)
                return false;
            monitors << sink + ".monitor";
        }
        // A sink's monitor is listed a moment after the module is loaded.
        if (!waitUntil([&] {
                const QStringList listed = sources();
                return std::all_of(monitors.begin(), monitors.end(),
                                   [&](const QString &monitor) { return listed.contains(monitor); });
            }))
            return false;
        return playTone();
    }

    // The three daemons get the signal at once, as when the server crashes
    // or the session ends; then everything else started goes too, the bus
    // and its socket included, which a new start needs gone.
    void stop(int signal)
    {
        for (ChildProcess &daemon : daemons)
            if (daemon.running())
                ::kill(pid_t(daemon.process.processId()), signal);
        for (ChildProcess &daemon : daemons) {
            daemon.process.waitForFinished(10000);
            daemon.stop(SIGKILL);
        }
        player.reset();
        tone.reset();
        bus.stop();
        QFile::remove(busPath());
    }

    ToolResult pactl(const QStringList &arguments) const
    {
        return runTool("pactl", arguments, clientEnvironment(address()));
    }

    QStringList sources() const { return sourceNames(address()); }

    // What the bus, the daemons and the player wrote, one after the other.
    QString log() const
    {
        QString text;
        for (const char *name : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "paplay"})
            text += QString("--- %1\n").arg(name) + QString::fromLocal8Bit(fileBytes(logPath(name)));
        return text;
    }

private:
    QString busPath() const { return dir.path() + "/bus"; }
    QString logPath(const char *name) const { return dir.path() + "/" + name + ".log"; }

    // Away from the test's own services: the runtime folder, home and
    // session bus of its own, and no PulseAudio paths, which would move
    // pipewire-pulse's socket.
    QProcessEnvironment daemonEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PIPEWIRE_REMOTE",
                                 "PIPEWIRE_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"})
            environment.remove(name);
        environment.insert("HOME", dir.path() + "/home");
        environment.insert("XDG_RUNTIME_DIR", dir.path() + "/xdg");
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + busPath());
        return environment;
    }

    // sox | paplay; paplay ends with the server, sox on the broken pipe.
    bool playTone()
    {
        tone = std::make_unique<ChildProcess>();
        player = std::make_unique<ChildProcess>();
        // Its warnings would go down the pipe with the sound.
        tone->process.setProcessChannelMode(QProcess::SeparateChannels);
        tone->process.setStandardErrorFile(QProcess::nullDevice());
        tone->process.setStandardOutputProcess(&player->process);
        player->process.setProcessEnvironment(clientEnvironment(address()));
        player->process.setStandardOutputFile(logPath("paplay"), QIODevice::Append);
        tone->process.start("sox", {"-n", "-t", "raw", "-r", "44100", "-c", "2", "-e", "floating-point", "-b", "32",
                                    "-", "synth", "1000000", "sine", QString::number(toneHz)});
        player->process.start("paplay", {"--raw", "--format=float32le", "--rate=44100", "--channels=2",
                                         "-d", toneSink});
        return tone->process.waitForStarted(5000) && player->process.waitForStarted(5000);
    }

    static constexpr const char *daemonNames[] = {"pipewire", "wireplumber", "pipewire-pulse"};

    QTemporaryDir dir{QDir::tempPath() + "/tonvista-pipewire-XXXXXX"};
    QStringList sinks;
    QString toneSink;
    int toneHz;
    // Last, so that they are stopped before their folder goes.
    ChildProcess bus;
    ChildProcess daemons[std::size(daemonNames)];
    std::unique_ptr<ChildProcess> tone;
    std::unique_ptr<ChildProcess> player;
};

// A tmpfs of its own, mounted on a temporary folder for the life of the
// object: where a save meets a full disk. Mounting needs root (or the right
// to mount); `error` says why there is no disk.
class SmallDisk {
public:
    explicit SmallDisk(const QString &size = "64k")
    {
        const ToolResult mounted = runTool("mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir.path()},
                                           QProcessEnvironment::systemEnvironment());
        if (mounted.exitCode != 0)
            error = "mount -t tmpfs is not permitted here: " + QString::fromLocal8Bit(mounted.err).trimmed();
    }
    ~SmallDisk()
    {
        if (error.isEmpty())
            runTool("umount", {dir.path()}, QProcessEnvironment::systemEnvironment());
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    QString path() const { return dir.path(); }
    QString fillerName() const { return "filler"; }

    // Bytes free for a new file's data.
    qint64 freeBytes() const
    {
        struct statvfs space {};
        if (::statvfs(QFile::encodeName(dir.path()).constData(), &space) != 0)
            return -1;
        return qint64(space.f_bavail) * qint64(space.f_frsize);
    }

    // Writes the filler file until `left` bytes stay free (a multiple of the
    // page size on tmpfs); whether that is what is left.
    bool fill(qint64 left)
    {
        QFile filler(dir.filePath(fillerName()));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return false;
        const QByteArray page(4096, 'x');
        while (freeBytes() > left && filler.write(page) == page.size()) {
        }
        return freeBytes() == left;
    }

    // Makes room again.
    void unfill() { QFile::remove(dir.filePath(fillerName())); }

    QString error;

private:
    QTemporaryDir dir;
};
