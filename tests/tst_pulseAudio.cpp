#include "DecimalCommaLocale.h"
#include "Harness.h"
#include "Processes.h"
#include "SavedSettings.h"
#include "Skips.h"
#include "WatchedDevice.h"
#include "platform/PulseAudioDevice.h"
#include "TestAccess.h"

#include <QMessageBox>
#include <QScopeGuard>
#include <QtTest>

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/types.h>

// The input operations of the controller over the device layer: on the
// scripted fake layer (always), and on PulseAudioDevice against the private
// PulseAudio server that ./test.sh starts (a "tone" sink playing 1 kHz and a
// silent "second" sink), or against servers of our own. What users see of
// their devices (the volume, the run switch, sources that come and go) is
// tested against the PipeWire server of ./test.sh as well, and a server lost
// and back against private servers of both kinds.
//
// Tests that change the shared server load their own modules and unload them
// again; they never touch what other test programs rely on.

namespace {

// For a row of one of the servers of ./test.sh: skips it when that server is
// not running, and points the device layer and pactl at it for the rest of
// the test.
#define USE_SERVER(address)                                                                        \
    if ((address).isEmpty())                                                                       \
        QSKIP("needs the servers of ./test.sh (PULSE_SERVER, TONVISTA_PIPEWIRE_SERVER)");          \
    const EnvironmentOverride serverOverride("PULSE_SERVER", (address).toLocal8Bit())

// Adds the server column and, for each server, one row per case.
void addServerRows(const QStringList &cases)
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("cases");
    for (const TestServer &server : testServers())
        for (const QString &name : cases)
            QTest::addRow("%s, %s", server.name, qPrintable(name)) << server.address << name;
}

// The frequency module-sine plays into the shared "tone" sink.
constexpr int toneHz = 1000;

QString uniqueName(const char *what)
{
    return QString("tstpa_%1_%2").arg(what).arg(QCoreApplication::applicationPid());
}

// Runs pactl against `server` (the shared one when empty); C locale, so
// that the figures parse.
QString pactl(const QStringList &arguments, const QString &server = {}, bool *ok = nullptr)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LC_ALL", "C");
    if (!server.isEmpty())
        environment.insert("PULSE_SERVER", server);
    process.setProcessEnvironment(environment);
    process.start("pactl", arguments);
    const bool finished = process.waitForFinished(10000);
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

struct ServerSource {
    AudioDeviceID index;
    QString name;
    QString description;
    std::uint32_t channels;
};

// The server's sources in its own order, with their descriptions.
QList<ServerSource> serverSources(const QString &server = {})
{
    QMap<AudioDeviceID, QString> descriptions;
    AudioDeviceID current = 0;
    const QRegularExpression header("^Source #(\\d+)");
    const QRegularExpression description("^\\s+Description: (.*)$");
    for (const QString &line : pactl({"list", "sources"}, server).split('\n')) {
        if (const auto m = header.match(line); m.hasMatch())
            current = m.captured(1).toUInt();
        else if (const auto d = description.match(line); d.hasMatch())
            descriptions[current] = d.captured(1);
    }
    QList<ServerSource> sources;
    const QRegularExpression channels("(\\d+)ch");
    for (const QString &line : pactl({"list", "short", "sources"}, server).split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split('\t');
        if (fields.size() < 4)
            continue;
        const AudioDeviceID index = fields[0].toUInt();
        sources.append({index, fields[1], descriptions.value(index),
                        channels.match(fields[3]).captured(1).toUInt()});
    }
    return sources;
}

// Position of a source in the server's list (and so in the device pop-up).
int sourcePosition(const QString &name)
{
    const QList<ServerSource> sources = serverSources();
    for (int i = 0; i < sources.size(); ++i)
        if (sources[i].name == name)
            return i;
    return -1;
}

QString sourceDescription(const QString &name)
{
    for (const ServerSource &s : serverSources())
        if (s.name == name)
            return s.description;
    return {};
}

// One source's volume per channel as pactl reports it: raw value and dB text.
struct ServerVolume {
    QList<std::uint32_t> raw;
    QStringList percent;
    QStringList decibels;
};

ServerVolume sourceVolume(const QString &name, const QString &server = {})
{
    ServerVolume volume;
    const QRegularExpression channel("(\\d+) /\\s*(\\d+%) / (-inf|-?\\d+\\.\\d+) dB");
    const QString text = pactl({"get-source-volume", name}, server).section('\n', 0, 0);
    for (auto it = channel.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        volume.raw.append(m.captured(1).toUInt());
        volume.percent.append(m.captured(2));
        volume.decibels.append(m.captured(3));
    }
    return volume;
}

AudioDeviceID sourceIndex(const QString &name, const QString &server = {})
{
    for (const ServerSource &s : serverSources(server))
        if (s.name == name)
            return s.index;
    return AudioDeviceID(-1);
}

// The sources this test program records from, by the server's account.
QList<uint> ownRecordings()
{
    return recordedSources(qEnvironmentVariable("PULSE_SERVER"), QCoreApplication::applicationPid());
}

// A module loaded on the shared server for one test, unloaded whatever happens.
class LoadedModule {
public:
    LoadedModule(const QString &module, const QString &arguments)
    {
        bool ok = false;
        const QString out = pactl(QStringList{"load-module", module} + arguments.split(' '), {}, &ok);
        if (ok)
            id = out.trimmed();
    }
    ~LoadedModule()
    {
        if (!id.isEmpty())
            pactl({"unload-module", id});
    }
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;
    bool loaded() const { return !id.isEmpty(); }

private:
    QString id;
};

// A float32 null sink of our own on the shared server; its monitor is the
// source "<name>.monitor", described as "Monitor of <name>".
class OwnSink : public LoadedModule {
public:
    OwnSink(const QString &name, int channels)
        : LoadedModule("module-null-sink",
                       QString("sink_name=%1 format=float32le rate=44100 channels=%2 "
                               "sink_properties=device.description=%1")
                           .arg(name)
                           .arg(channels)),
          monitor(name + ".monitor")
    {
    }
    const QString monitor;
};

// Collects the lines logged with qInfo() while it lives.
class InfoLog {
public:
    InfoLog()
    {
        std::lock_guard guard(mutex);
        lines.clear();
        previous = qInstallMessageHandler(&InfoLog::handler);
    }
    ~InfoLog() { qInstallMessageHandler(previous); }
    QStringList take()
    {
        std::lock_guard guard(mutex);
        QStringList taken = lines;
        lines.clear();
        return taken;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtInfoMsg) {
            std::lock_guard guard(mutex);
            lines << message;
        }
        if (previous)
            previous(type, context, message);
    }
    static inline std::mutex mutex;
    static inline QStringList lines;
    static inline QtMessageHandler previous = nullptr;
};

// Aborts the test program, naming the step, when a step does not return:
// a hang would otherwise only show up as the CTest timeout.
class HangGuard {
public:
    HangGuard(const char *step, int milliseconds)
    {
        watcher = std::thread([this, step, milliseconds] {
            std::unique_lock lock(mutex);
            if (!done.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return finished; })) {
                std::fprintf(stderr, "FAIL! %s did not return within %d ms\n", step, milliseconds);
                std::abort();
            }
        });
    }
    ~HangGuard()
    {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        done.notify_one();
        watcher.join();
    }

private:
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread watcher;
};

// Runs one controller action, which must return.
void returns(const char *step, const std::function<void()> &action)
{
    const HangGuard guard(step, 30000);
    action();
}

// The watched layer that also follows the first channel and the controller's
// lost blocks.
class CountingDevice : public WatchedDevice {
public:
    // Frames of the first channel that break a sine of `sineStep` radians a
    // frame (a buffer lost, repeated or out of order), where all three
    // samples of the test are sound.
    std::atomic<double> sineStep{0};
    std::atomic<std::uint64_t> sineBreaks{0};
    // The first channel as it came, kept while there is room: sized before
    // the stream starts.
    std::vector<float> firstChannel;
    std::atomic<std::size_t> kept{0};
    // Blocks of the watched controller that ended while its pass was still
    // busy with the one before, and so were lost.
    std::atomic<fft *> watched{nullptr};
    std::atomic<std::uint64_t> blocksLost{0};

private:
    void checkSine(const AudioBuffer &buffer)
    {
        const double step = sineStep;
        if (step == 0)
            return;
        const auto *samples = static_cast<const float *>(buffer.mData);
        const unsigned frames = buffer.mDataByteSize / sizeof(float) / buffer.mNumberChannels;
        for (unsigned f = 0; f < frames; ++f) {
            const float x = samples[std::size_t(f) * buffer.mNumberChannels];
            // x[n] = 2 cos(step) x[n-1] - x[n-2] holds for any sine.
            const bool sound = std::abs(x) > 1e-3f && std::abs(previous) > 1e-3 && std::abs(beforePrevious) > 1e-3;
            if (sound && std::abs(x - 2 * std::cos(step) * previous + beforePrevious) > 2e-3)
                ++sineBreaks;
            if (kept < firstChannel.size())
                firstChannel[kept++] = x;
            beforePrevious = previous;
            previous = x;
        }
    }
    double previous = 0, beforePrevious = 0; // I/O thread

    std::int32_t handOn(const AudioBufferList *list, void *clientData) override
    {
        if (isFragment(list))
            checkSine(list->mBuffers[0]);
        fft *controller = watched;
        const bool passBusy = controller && controller->fftRunning;
        const std::int32_t result = WatchedDevice::handOn(list, clientData);
        if (passBusy && TestAccess::count(*controller) == 0)
            ++blocksLost;
        return result;
    }
};

// The form and controller on a live PulseAudio layer. The input is stopped
// before the controller goes, so that no callback reaches a dead controller.
struct LiveInput {
    ~LiveInput() { device.stop(0); }
    CountingDevice device;
    Harness harness{&device};
    fft &controller() { return *harness.controller; }

    void runSwitch(bool on)
    {
        harness.ui.runSwitch->setChecked(on);
        controller().devStop(harness.ui.runSwitch);
    }
    int peakBin() { return int(controller().maxLocation); }
    int viewPeakBin()
    {
        std::lock_guard guard(TestAccess::lock(*harness.ui.sView));
        return TestAccess::held(*harness.ui.sView).maxLocation;
    }
    // Buffers a second of wall clock while 200 more arrive: two seconds of
    // sound. A slow machine only lowers it, so its upper bound is what a
    // test can hold it to (two streams at once would double it).
    double buffersPerSecond()
    {
        const std::uint64_t before = device.calls;
        QElapsedTimer clock;
        clock.start();
        // NaN, which no bound holds, when they never come.
        if (!QTest::qWaitFor([&] { return device.calls >= before + 200; }, 60000))
            return std::nan("");
        return double(device.calls - before) * 1000.0 / double(std::max<qint64>(clock.elapsed(), 1));
    }
};


QStringList popupItems(const Harness &h)
{
    QStringList items;
    for (int i = 0; i < h.ui.audioDevicePopUp->count(); ++i)
        items << h.ui.audioDevicePopUp->itemText(i);
    return items;
}

// What configuring fake device 9 ("Test input 3") asks of the layer and logs:
// its volume is read, never set.
const QStringList configureThird{"format 44100 1", "format 44100 2", "buffer 441", "fragment 4410", "start 9"};
const QStringList logOfThird{"Test input 3",
                             "fake device 9",
                             "fake format 44100",
                             "MaxBufferSizeInFrames: 4096",
                             "Sample Rate          : 48000.000000",
                             "Volume 1             : 1.000000"};

} // namespace

class tst_pulseAudio : public QObject {
    Q_OBJECT
private slots:
    void init();

    // On the fake layer.
    void fakeDeviceList_data();
    void fakeDeviceList();
    void fakeNoInputDevices_data();
    void fakeNoInputDevices();
    void fakeNoInputAlertSaysWhy_data();
    void fakeNoInputAlertSaysWhy();
    void fakeConfigPortWhileRunning();
    void fakeRunSwitch_data();
    void fakeRunSwitch();
    void fakeUpDateWhileStopped();
    void fakeReadOutHalves_data();
    void fakeReadOutHalves();
    void fakePlotTypeAndVolumeSlider_data();
    void fakePlotTypeAndVolumeSlider();
    void fakeStoredDevice_data();
    void fakeStoredDevice();

    // On a real server.
    void deviceListMatchesServer();
    void storedIndexIsClamped_data();
    void storedIndexIsClamped();
    void noSources_data();
    void noSources();
    void deliversBuffersOf441Frames_data();
    void deliversBuffersOf441Frames();
    void spanChangesUnderLiveStream_data();
    void spanChangesUnderLiveStream();
    void spectrumPeakAtTone_data();
    void spectrumPeakAtTone();
    void volumeFollowsSlider_data();
    void volumeFollowsSlider();
    void volumeKeptByConfiguration_data();
    void volumeKeptByConfiguration();
    void runSwitchShowsCapture_data();
    void runSwitchShowsCapture();
    void sourcesComeAndGo_data();
    void sourcesComeAndGo();
    void choiceOutlivesAbsenceWhileStopped_data();
    void choiceOutlivesAbsenceWhileStopped();
    void volumeUntouchedWhileStopped();
    void stopEndsDeliveryAndRestartReconfigures();
    void configInputSwitchesSource();
    void serverKilledWhileRunning_data();
    void serverKilledWhileRunning();
    void serverFrozenWhileRunning();
    void serverDiesWithDataInHand_data();
    void serverDiesWithDataInHand();
    void suspendedSourceIsShown_data();
    void suspendedSourceIsShown();

private:
    TemporarySettings settings;
};

void tst_pulseAudio::init()
{
    settings.clear();
}

// ---------------------------------------------------------------- fake layer

void tst_pulseAudio::fakeDeviceList_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("selected");
    QTest::addColumn<AudioDeviceID>("configured");
    QTest::newRow("0 selects A") << 0 << 0 << AudioDeviceID(1);
    QTest::newRow("1 selects C") << 1 << 1 << AudioDeviceID(3);
    QTest::newRow("5 selects C") << 5 << 1 << AudioDeviceID(3);
    QTest::newRow("-3 selects A") << -3 << 0 << AudioDeviceID(1);
}

// A (input), B (output only), C (input): B is left out of the pop-up and the
// list, and the stored index is clamped to what is left.
void tst_pulseAudio::fakeDeviceList()
{
    QFETCH(int, index);
    QFETCH(int, selected);
    QFETCH(AudioDeviceID, configured);
    const std::vector<FakeAudioDevice::Device> devices{{1, "A", 2}, {2, "B", 0}, {3, "C", 1}};
    {
        FakeAudioDevice fake(devices);
        Harness h(&fake);
        QCOMPARE(h.controller->getAudioDeviceList(index), 2);
        QCOMPARE(popupItems(h), QStringList({"A", "C"}));
        QCOMPARE(h.controller->devList, std::vector<AudioDeviceID>({1, 3}));
        QCOMPARE(h.ui.audioDevicePopUp->currentIndex(), selected);
    }
    // The same through start-up, from the stored device index.
    FakeAudioDevice fake(devices);
    storeSettings(3, index);
    Harness h(&fake);
    h.start();
    QCOMPARE(h.ui.audioDevicePopUp->currentIndex(), selected);
    QCOMPARE(fake.running, (long long)configured);
    QCOMPARE(h.controller->audioInDevice, std::optional<AudioDeviceID>(configured));
}

void tst_pulseAudio::fakeNoInputDevices_data()
{
    QTest::addColumn<std::vector<FakeAudioDevice::Device>>("devices");
    QTest::newRow("no devices") << std::vector<FakeAudioDevice::Device>{};
    QTest::newRow("outputs only") << std::vector<FakeAudioDevice::Device>{{1, "B", 0}, {2, "D", 0}};
}

void tst_pulseAudio::fakeNoInputAlertSaysWhy_data()
{
    QTest::addColumn<std::vector<FakeAudioDevice::Device>>("devices");
    QTest::addColumn<bool>("answers");
    QTest::addColumn<bool>("listFails");
    QTest::addColumn<QString>("why");
    const QString noServer = "No sound server (PulseAudio or PipeWire) answered.";
    const QString noSources = "The sound server answered but has no input sources.";
    const QString listFailed = "The sound server answered but could not list its sources.";
    QTest::newRow("no server answered") << std::vector<FakeAudioDevice::Device>{} << false << false << noServer;
    QTest::newRow("server without devices") << std::vector<FakeAudioDevice::Device>{} << true << false << noSources;
    QTest::newRow("server with outputs only")
        << std::vector<FakeAudioDevice::Device>{{1, "B", 0}, {2, "D", 0}} << true << false << noSources;
    QTest::newRow("server whose list failed") << std::vector<FakeAudioDevice::Device>{} << true << true << listFailed;
}

// The start-up alert without input devices: its given title, text, first
// informative line and single button, and a second line that says why. The
// empty pop-up says the same, and takes no clicks.
void tst_pulseAudio::fakeNoInputAlertSaysWhy()
{
    QFETCH(std::vector<FakeAudioDevice::Device>, devices);
    QFETCH(bool, answers);
    QFETCH(bool, listFails);
    QFETCH(QString, why);
    FakeAudioDevice fake(devices);
    fake.answers = answers;
    fake.listFails = listFails;
    Harness h(&fake);
    QCOMPARE(h.controller->getAudioDeviceList(0), 0);
    QCOMPARE(h.ui.audioDevicePopUp->placeholderText(), why);
    QVERIFY(!h.ui.audioDevicePopUp->isEnabled());

    QStringList shown;
    QMessageBox::StandardButtons buttons;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto *alert = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            shown = QStringList{alert->windowTitle(), alert->text(), alert->informativeText()};
            buttons = alert->standardButtons();
            alert->done(0);
        }
    });
    poll.start();
    h.controller->noInputAlert();
    QCOMPARE(shown, (QStringList{"There are no audio input devices.", "There are no audio input devices.",
                                 "Quitting...\n" + why}));
    QCOMPARE(buttons, QMessageBox::Ok);
}

void tst_pulseAudio::fakeNoInputDevices()
{
    QFETCH(std::vector<FakeAudioDevice::Device>, devices);
    FakeAudioDevice fake(devices);
    Harness h(&fake);
    h.ui.audioDevicePopUp->addItem("left over");
    QCOMPARE(h.controller->getAudioDeviceList(0), 0);
    QCOMPARE(h.ui.audioDevicePopUp->count(), 0);
    QCOMPARE(h.ui.audioDevicePopUp->currentIndex(), -1);
    QVERIFY(h.controller->devList.empty());
    QVERIFY(fake.calls.isEmpty());
}

// A running device is never reconfigured, but the refresh still saves.
void tst_pulseAudio::fakeConfigPortWhileRunning()
{
    Harness h;
    h.start();
    QVERIFY(h.controller->isRunning);
    h.fakeDevices.calls.clear();
    settings.clear();
    h.ui.updateSpeed->setChecked(true);
    InfoLog log;
    h.controller->configPort();
    QCOMPARE(h.fakeDevices.calls, QStringList());
    QVERIFY(log.take().isEmpty());
    h.controller->flushPrefs();
    QVERIFY(QFile::exists(settings.filePath()));
    const QSettings store = programSettings();
    for (const QString &key : savedKeys)
        QVERIFY2(store.contains(key), qPrintable(key));
    QCOMPARE(store.value("updateSpeed").toInt(), 1);
}

void tst_pulseAudio::fakeRunSwitch_data()
{
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("configurations");
    QTest::newRow("off") << QStringList{"off"} << QStringList{"stop 7"} << false << 0;
    QTest::newRow("off, off") << QStringList{"off", "off"} << QStringList{"stop 7", "stop 7"} << false << 0;
    QTest::newRow("on while running") << QStringList{"on"} << QStringList{} << true << 0;
    QTest::newRow("off, on") << QStringList{"off", "on"} << QStringList{"stop 7"} + configureThird << true << 1;
    QTest::newRow("configInput") << QStringList{"input"} << QStringList{"stop 7"} + configureThird << true << 1;
    // Stopped, a device chosen is only chosen; Run starts it.
    QTest::newRow("off, configInput") << QStringList{"off", "input"} << QStringList{"stop 7"} << false << 0;
    QTest::newRow("off, configInput, on")
        << QStringList{"off", "input", "on"} << QStringList{"stop 7"} + configureThird << true << 1;
    QTest::newRow("off, on, off") << QStringList{"off", "on", "off"}
                                  << QStringList{"stop 7"} + configureThird + QStringList{"stop 9"} << false << 1;
}

// Starts on the first fake device, selects the third in the pop-up (which by
// itself changes nothing) and works the run switch and configInput. The run
// switch shows whether the input runs.
void tst_pulseAudio::fakeRunSwitch()
{
    QFETCH(QStringList, actions);
    QFETCH(QStringList, calls);
    QFETCH(bool, running);
    QFETCH(int, configurations);
    Harness h;
    h.start();
    QCOMPARE(h.fakeDevices.running, 7LL);
    h.ui.audioDevicePopUp->setCurrentIndex(2);
    h.fakeDevices.calls.clear();
    InfoLog log;
    for (const QString &action : actions) {
        if (action == "input") {
            h.controller->configInput();
        } else {
            h.ui.runSwitch->setChecked(action == "on");
            h.controller->devStop(h.ui.runSwitch);
        }
    }
    QCOMPARE(h.fakeDevices.calls, calls);
    QCOMPARE(h.controller->isRunning, running);
    QCOMPARE(h.ui.runSwitch->isChecked(), running);
    QStringList expectedLog;
    for (int i = 0; i < configurations; ++i)
        expectedLog += logOfThird;
    QCOMPARE(log.take(), expectedLog);
    if (configurations > 0) {
        QCOMPARE(h.controller->audioInDevice, std::optional<AudioDeviceID>(9));
        QVERIFY(h.fakeDevices.proc);
        QCOMPARE(h.fakeDevices.target, static_cast<void *>(h.controller.get()));
        QCOMPARE(h.fakeDevices.clientData, nullptr);
    }
    // The choice is saved whether or not it started.
    h.controller->flushPrefs();
    if (actions.contains("input") || configurations > 0)
        QCOMPARE(programSettings().value("audioChannel").toInt(), 2);
}

// Stopped, upDate applies the window and the slider's state but leaves the
// device's volume and the read-out. Started again, the slider and read-out
// show the device's volume as it is; after that only a move of the slider
// sets it, on every channel, the balance kept.
void tst_pulseAudio::fakeUpDateWhileStopped()
{
    Harness h;
    h.fakeDevices.volumes = {{{7, 1}, 0.8f}, {{7, 2}, 0.4f}};
    h.start();
    QCOMPARE(h.ui.volume1->value(), 80);
    h.ui.runSwitch->setChecked(false);
    h.controller->devStop(h.ui.runSwitch);
    h.fakeDevices.calls.clear();
    const auto volumes = h.fakeDevices.volumes;
    const QString readOut = h.ui.v1->text();
    QVERIFY(!h.ui.volume1->isEnabled());

    h.ui.windowF->setCurrentIndex(3);
    h.ui.plotType->setCurrentIndex(1);
    h.ui.volume1->setValue(30); // the slider sends upDate itself
    h.controller->upDate();
    QCOMPARE(h.controller->windowFunction.load(), 3);
    QVERIFY(h.ui.volume1->isEnabled());
    QCOMPARE(h.fakeDevices.calls, QStringList());
    QVERIFY(h.fakeDevices.volumes == volumes);
    QCOMPARE(h.ui.v1->text(), readOut);
    h.controller->flushPrefs();
    QCOMPARE(programSettings().value("windowF").toInt(), 3);
    QCOMPARE(programSettings().value("plotType").toInt(), 1);

    h.ui.runSwitch->setChecked(true);
    h.controller->devStop(h.ui.runSwitch);
    QVERIFY(h.fakeDevices.volumes == volumes);
    QCOMPARE(h.ui.volume1->value(), 80);
    QCOMPARE(h.ui.v1->text(), QString("0.800")); // the loudest channel's scalar
    h.fakeDevices.calls.clear();
    h.controller->upDate(h.ui.windowF);
    QCOMPARE(h.fakeDevices.calls, QStringList());
    h.ui.volume1->setValue(40);
    QCOMPARE(h.fakeDevices.calls, QStringList({"volume"}));
    QCOMPARE(h.fakeDevices.volumes.at({7, 1}), 0.4f);
    QCOMPARE(h.fakeDevices.volumes.at({7, 2}), 0.2f);
    QCOMPARE(h.ui.v1->text(), QString("-16.00 dB")); // the fake's dB: 10 v - 20
}

// The volume read-out and the logged rate and volume round exact halves as
// the C library does, the binary value to even, and keep a decimal point
// under a German locale. The fake keeps volumes in steps, so that the one
// read at the start and the one set by the slider can be such a half.
void tst_pulseAudio::fakeReadOutHalves_data()
{
    QTest::addColumn<float>("step");
    QTest::addColumn<int>("slider");
    QTest::addColumn<float>("kept");
    QTest::addColumn<double>("rate");
    QTest::addColumn<bool>("decimalComma");
    const auto row = [](const char *name, float step, int slider, float kept, double rate) {
        QTest::newRow(name) << step << slider << kept << rate << false;
        QTest::addRow("%s, German locale", name) << step << slider << kept << rate << true;
    };
    row("read back 0.0625", 1.0f / 16, 6, 0.0625f, 48000);
    row("-18.125 dB", 1.0f / 16, 19, 0.1875f, 48000);
    row("read back 1/128", 1.0f / 128, 1, 0.0078125f, 48000);
    row("rate 44100 + 1/128", 0, 50, 0.5f, 44100.0078125);
}

void tst_pulseAudio::fakeReadOutHalves()
{
    QFETCH(float, step);
    QFETCH(int, slider);
    QFETCH(float, kept);
    QFETCH(double, rate);
    QFETCH(bool, decimalComma);
    const QString scalar = cLibraryText("%.3f", double(kept));
    const QStringList logged{cLibraryText("Sample Rate          : %f", rate),
                             cLibraryText("Volume 1             : %f", double(kept))};
    const QString decibels = cLibraryText("%.2f dB", double(kept * 10 - 20)); // the fake's dB

    Harness h;
    h.fakeDevices.volumeStep = step;
    h.fakeDevices.nominalRate = rate;
    h.fakeDevices.volumes = {{{7, 1}, kept}, {{7, 2}, kept}};

    const DecimalCommaLocale german(decimalComma);
    if (german.missing())
        QSKIP(DecimalCommaLocale::unavailable);
    InfoLog log;
    h.start();
    QCOMPARE(h.ui.v1->text(), scalar);
    QCOMPARE(log.take().mid(4), logged);
    h.ui.volume1->setValue(slider);
    h.controller->upDate(h.ui.volume1); // a move, even to where the slider stands
    QCOMPARE(h.fakeDevices.volumes.at({7, 1}), kept);
    QCOMPARE(h.ui.v1->text(), decibels);
}

void tst_pulseAudio::fakePlotTypeAndVolumeSlider_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("later");
    QTest::addColumn<bool>("stopped");
    QTest::newRow("relative, then absolute") << 0 << 1 << false;
    QTest::newRow("relative, then relative") << 0 << 0 << false;
    QTest::newRow("absolute, then relative") << 1 << 0 << false;
    QTest::newRow("absolute, then relative, stopped") << 1 << 0 << true;
    QTest::newRow("relative, then absolute, stopped") << 0 << 1 << true;
}

void tst_pulseAudio::fakePlotTypeAndVolumeSlider()
{
    QFETCH(int, stored);
    QFETCH(int, later);
    QFETCH(bool, stopped);
    storeSettings(3, 0, stored);
    Harness h;
    h.start();
    QCOMPARE(h.ui.plotType->currentIndex(), stored);
    QCOMPARE(h.ui.volume1->isEnabled(), stored > 0);
    if (stopped) {
        h.ui.runSwitch->setChecked(false);
        h.controller->devStop(h.ui.runSwitch);
    }
    h.ui.plotType->setCurrentIndex(later);
    h.controller->upDate();
    QCOMPARE(h.ui.volume1->isEnabled(), later > 0);
    h.controller->upDate();
    QCOMPARE(h.ui.volume1->isEnabled(), later > 0);
}

void tst_pulseAudio::fakeStoredDevice_data()
{
    QTest::addColumn<QByteArray>("stored"); // the device keys in the file; empty: a first launch
    QTest::addColumn<int>("defaultInput");  // the system's default input; -1: none
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("waiting"); // the pop-up until a late server answers; empty: in time
    const QString connecting = "Connecting to the sound server…";
    const QString gone = "No sound server (PulseAudio or PipeWire) answered.";
    for (const QString &waiting : {QString(), connecting}) {
        const char *when = waiting.isEmpty() ? "" : ", late server";
        QTest::addRow("name wins over index%s", when)
            << QByteArray("audioChannel=0\naudioDeviceName=dev-9") << -1 << 2 << waiting;
        QTest::addRow("name of a device that is gone: the index%s", when)
            << QByteArray("audioChannel=1\naudioDeviceName=gone") << -1 << 1 << waiting;
        QTest::addRow("no name, as older versions saved: the index%s", when)
            << QByteArray("audioChannel=2") << 8 << 2 << waiting;
        QTest::addRow("name of another type: the index%s", when)
            << QByteArray("audioChannel=1\naudioDeviceName=@Rect(1 2 3 4)") << -1 << 1 << waiting;
        QTest::addRow("first launch: the default input%s", when) << QByteArray() << 9 << 2 << waiting;
        QTest::addRow("first launch, no default input: the first%s", when) << QByteArray() << -1 << 0 << waiting;
        QTest::addRow("first launch, default not an input: the first%s", when) << QByteArray() << 4 << 0 << waiting;
    }
    // Gone at start: the same once a server answers.
    QTest::newRow("name wins over index, no server at start")
        << QByteArray("audioChannel=0\naudioDeviceName=dev-9") << -1 << 2 << gone;
    QTest::newRow("first launch: the default input, no server at start") << QByteArray() << 9 << 2 << gone;
}

// Which device start-up records from. Devices are found by the system's
// name for them: two with the same title are told apart, and the saved name
// follows the device. A server that answers only after the start-up gets
// the same choice then, the window open meanwhile with the pop-up saying
// why it is empty and the settings file untouched.
void tst_pulseAudio::fakeStoredDevice()
{
    QFETCH(QByteArray, stored);
    QFETCH(int, defaultInput);
    QFETCH(int, selected);
    QFETCH(QString, waiting);
    if (!stored.isEmpty())
        QVERIFY(writeBytes(settings.filePath(), "[General]\nbandWidth=3\n" + stored + "\n"));
    const QByteArray before = fileBytes(settings.filePath());
    const std::vector<FakeAudioDevice::Device> devices{{7, "Microphone", 2}, {4, "Output", 0}, {8, "Monitor", 2}, {9, "Microphone", 2}};
    FakeAudioDevice fake(waiting.isEmpty() ? devices : std::vector<FakeAudioDevice::Device>{});
    fake.uids = {{7, "dev-7"}, {8, "dev-8"}, {9, "dev-9"}};
    fake.answers = waiting.isEmpty();
    fake.connecting = waiting.startsWith("Connecting");
    if (defaultInput >= 0 && waiting.isEmpty())
        fake.defaultInput = AudioDeviceID(defaultInput);
    Harness h(&fake);
    h.start();
    if (!waiting.isEmpty()) {
        QCOMPARE(h.ui.audioDevicePopUp->placeholderText(), waiting);
        QVERIFY(!h.ui.audioDevicePopUp->isEnabled());
        QVERIFY(!h.ui.runSwitch->isChecked());
        QCOMPARE(fake.running, -1LL);
        h.controller->flushPrefs();
        QCOMPARE(fileBytes(settings.filePath()), before);
        fake.list = devices;
        fake.answers = true;
        fake.connecting = false;
        if (defaultInput >= 0)
            fake.defaultInput = AudioDeviceID(defaultInput);
        fake.report(AudioDeviceChange::devices);
        QTRY_VERIFY_WITH_TIMEOUT(fake.running != -1, 10000);
        QVERIFY(h.ui.audioDevicePopUp->isEnabled());
        QVERIFY(h.ui.runSwitch->isChecked());
        h.controller->flushPrefs();
    }
    QCOMPARE(h.ui.audioDevicePopUp->currentIndex(), selected);
    const AudioDeviceID device = h.controller->devList[std::size_t(selected)];
    QCOMPARE(fake.running, (long long)device);
    const QSettings store = programSettings();
    QCOMPARE(store.value("audioChannel").toInt(), selected);
    QCOMPARE(store.value("audioDeviceName").toString(), fake.uid(device));
}

// ---------------------------------------------------------------- real server

// The pop-up lists every source in the server's order under its description,
// with the channel counts the server reports (a mono and a six-channel sink
// of our own among them).
void tst_pulseAudio::deviceListMatchesServer()
{
    SKIP_WITHOUT_SERVER();
    const OwnSink mono(uniqueName("mono"), 1);
    const OwnSink six(uniqueName("six"), 6);
    QVERIFY(mono.loaded() && six.loaded());
    PulseAudioDevice device;
    Harness h(&device);
    const int n = h.controller->getAudioDeviceList(0);
    const QList<ServerSource> sources = serverSources();
    QVERIFY(sources.size() >= 4);
    QCOMPARE(n, int(sources.size()));
    QCOMPARE(h.controller->devList.size(), std::size_t(sources.size()));
    QStringList descriptions;
    for (const ServerSource &s : sources)
        descriptions << s.description;
    QCOMPARE(popupItems(h), descriptions);
    bool sawMono = false, sawSix = false;
    for (int i = 0; i < sources.size(); ++i) {
        const AudioDeviceID id = h.controller->devList[std::size_t(i)];
        QCOMPARE(id, sources[i].index);
        QCOMPARE(device.inputChannels(id), sources[i].channels);
        QCOMPARE(device.name(id), sources[i].description);
        sawMono |= sources[i].name == mono.monitor && sources[i].channels == 1;
        sawSix |= sources[i].name == six.monitor && sources[i].channels == 6;
    }
    QVERIFY(sawMono && sawSix);
    QCOMPARE(h.ui.audioDevicePopUp->currentIndex(), 0);
}

void tst_pulseAudio::storedIndexIsClamped_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("last"); // else the first
    QTest::newRow("99 selects the last") << 99 << true;
    QTest::newRow("-3 selects the first") << -3 << false;
    QTest::newRow("0 selects the first") << 0 << false;
}

void tst_pulseAudio::storedIndexIsClamped()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(int, index);
    QFETCH(bool, last);
    const QList<ServerSource> sources = serverSources();
    QVERIFY(sources.size() >= 2);
    PulseAudioDevice device;
    Harness h(&device);
    QCOMPARE(h.controller->getAudioDeviceList(index), int(sources.size()));
    const int expected = last ? int(sources.size()) - 1 : 0;
    QCOMPARE(h.ui.audioDevicePopUp->currentIndex(), expected);
    QCOMPARE(h.ui.audioDevicePopUp->currentText(), sources[expected].description);
}

void tst_pulseAudio::noSources_data()
{
    QTest::addColumn<bool>("serverRuns");
    QTest::newRow("server without sources") << true;
    QTest::newRow("no server at all") << false;
}

// Nothing to list: 0 and an empty pop-up.
void tst_pulseAudio::noSources()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(bool, serverRuns);
    PrivateServer server;
    if (serverRuns) {
        QVERIFY2(server.start(), qPrintable(server.log()));
        QCOMPARE(pactl({"list", "short", "sources"}, server.address()).trimmed(), QString());
    }
    const EnvironmentOverride environment("PULSE_SERVER", server.address().toLocal8Bit());
    PulseAudioDevice device;
    Harness h(&device);
    int n = -1;
    returns("getAudioDeviceList", [&] { n = h.controller->getAudioDeviceList(0); });
    QCOMPARE(n, 0);
    QCOMPARE(h.ui.audioDevicePopUp->count(), 0);
    QCOMPARE(h.ui.audioDevicePopUp->currentIndex(), -1);
    QVERIFY(h.controller->devList.empty());
    // What the alert then says depends on it.
    QCOMPARE(device.serverAnswered(), serverRuns);
}

void tst_pulseAudio::deliversBuffersOf441Frames_data()
{
    QTest::addColumn<int>("channels"); // 0: the shared tone.monitor
    QTest::newRow("tone.monitor, stereo") << 0;
    QTest::newRow("mono sink") << 1;
    QTest::newRow("six-channel sink") << 6;
}

// Start-up on a PulseAudio source: the capture callback gets buffers of
// exactly 441 frames of the source's channels, no more than about 100 a
// second, on the layer's thread.
void tst_pulseAudio::deliversBuffersOf441Frames()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(int, channels);
    std::optional<OwnSink> sink;
    QString source = "tone.monitor";
    if (channels > 0) {
        sink.emplace(uniqueName("delivery"), channels);
        QVERIFY(sink->loaded());
        source = sink->monitor;
    }
    const int position = sourcePosition(source);
    QVERIFY(position >= 0);
    storeSettings(3, position);
    LiveInput in;
    in.harness.start();
    QCOMPARE(in.harness.ui.audioDevicePopUp->currentIndex(), position);
    QVERIFY(in.controller().isRunning);
    // A freshly loaded null sink may take up to 2 s for its first data.
    QTRY_VERIFY_WITH_TIMEOUT(in.device.calls > 0, 10000);
    const double rate = in.buffersPerSecond();
    QVERIFY2(rate <= 140, qPrintable(QString("%1 buffers a second").arg(rate)));
    QCOMPARE(in.device.oddBuffers.load(), 0u);
    QCOMPARE(in.device.channels.load(), std::uint32_t(channels > 0 ? channels : 2));
    QCOMPARE(in.device.callsOnGuiThread.load(), 0u);
    // Every call is a buffer the layer delivered. Compared once stopped: while
    // it runs, the count of the buffer in flight is one behind the call.
    in.runSwitch(false);
    QVERIFY(!in.controller().isRunning);
    QCOMPARE(in.device.deliveredBuffers(), in.device.calls.load());
}

void tst_pulseAudio::spanChangesUnderLiveStream_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("resampled");
    const QList<TestServer> servers = testServers();
    QTest::newRow(servers[0].name) << servers[0].address << false;
    // Its graph runs at 48 kHz: what a 44.1 kHz stream gets is resampled,
    // by a resampler of each stream's own.
    QTest::newRow(servers[1].name) << servers[1].address << true;
}

// The first channel from the first sound on.
std::vector<float> fromFirstSound(std::vector<float> samples)
{
    samples.erase(samples.begin(), std::find_if(samples.begin(), samples.end(), [](float x) { return x != 0; }));
    return samples;
}

// ThreadSanitizer slows the whole process several times over. PipeWire then
// changes its graph's pace late, and its resampler's ringing can land in the
// steady windows checked below: that run is there for races, and the
// ordinary build checks the sine.
#if defined(__SANITIZE_THREAD__)
constexpr bool underThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool underThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool underThreadSanitizer = false;
#endif

// The server wakes the capture once a block, whatever the span, and changes
// the fragment of the running stream as the span changes; the capture still
// gets buffers of 441 frames with nothing lost, repeated or out of order. A
// sox sine plays into a sink of our own meanwhile, and a parec of the same
// source is the reference.
void tst_pulseAudio::spanChangesUnderLiveStream()
{
    QFETCH(QString, server);
    QFETCH(bool, resampled);
    USE_SERVER(server);
    for (const char *tool : {"sox", "paplay", "parec"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            QSKIP("needs sox, paplay and parec");
    constexpr double sineHz = 1234; // a lost 441-frame buffer is 12.34 periods
    constexpr int seconds = 40;     // longer than the test: played to the end, it fades
    QTemporaryDir tmp;
    const QString file = tmp.path() + "/sine.raw";
    QCOMPARE(QProcess::execute("sox", {"-n", "-r", "44100", "-c", "2", "-b", "32", "-e", "floating-point", "-t",
                                       "raw", file, "synth", QString::number(seconds), "sine",
                                       QString::number(sineHz), "vol", "0.5"}),
             0);
    const OwnSink sink(uniqueName("spans"), 2);
    QVERIFY(sink.loaded());
    const int position = sourcePosition(sink.monitor);
    QVERIFY(position >= 0);
    storeSettings(1, position);
    LiveInput in;
    in.device.sineStep = 2 * M_PI * sineHz / 44100;
    in.device.firstChannel.resize(std::size_t(seconds) * 44100);
    in.harness.start();
    QVERIFY(in.controller().isRunning);
    in.harness.ui.updateSpeed->setChecked(true);
    in.device.watched = &in.controller();
    QTRY_COMPARE_WITH_TIMEOUT(in.device.grantedFragmentSize(), 4410u, 10000);

    const QString recorded = tmp.path() + "/recorded.raw";
    QProcess recorder; // killed and waited for by its destructor
    recorder.setStandardOutputFile(recorded);
    recorder.setStandardErrorFile(QProcess::nullDevice());
    recorder.start("parec", {"--raw", "--format=float32le", "--rate=44100", "--channels=2", "--latency-msec=100",
                             "--device=" + sink.monitor});
    QVERIFY(recorder.waitForStarted(5000));
    // Recording before the sine starts, or the reference misses its first
    // samples: a loaded machine can take a while to connect parec.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(recorded).size() > 0, 10000);
    QProcess player;
    player.setStandardOutputFile(QProcess::nullDevice());
    player.setStandardErrorFile(QProcess::nullDevice());
    player.start("paplay", {"--raw", "--format=float32le", "--rate=44100", "--channels=2",
                            "--device=" + sink.monitor.chopped(int(strlen(".monitor"))), file});
    QVERIFY(player.waitForStarted(5000));
    const auto captured = [&in] {
        const auto begin = in.device.firstChannel.begin();
        return fromFirstSound({begin, begin + std::ptrdiff_t(in.device.kept.load())});
    };
    QTRY_VERIFY_WITH_TIMEOUT(!captured().empty(), 10000);

    for (const int span : {1, 6, 5, 4}) {
        in.harness.ui.bandWidth->setValue(span);
        const std::uint32_t block = in.controller().blockFrames();
        QTRY_COMPARE_WITH_TIMEOUT(in.device.grantedFragmentSize(), block, 10000);
        // Once a block, give or take a chunk sent in two: not once a buffer.
        // The server may take a few seconds of sound to slow its own pace
        // down, and PipeWire's resampler rings for a moment when its pace
        // quickens: counted a second of sound at a time, until it settles.
        // On a machine with every core busy a server's own late cycle breaks
        // the sine it plays now and then as well; a settled second is one
        // with neither.
        const bool breaksCount = !(resampled && underThreadSanitizer);
        double blocks = 0;
        std::uint64_t woken = 0;
        std::uint64_t breaks = 0;
        std::uint64_t lost = 0;
        const auto settled = [&] {
            return woken <= 2 * blocks + 2 && (!breaksCount || in.device.sineBreaks.load() == breaks);
        };
        for (int second = 0; second < 8 && (second < 2 || !settled()); ++second) {
            const std::uint64_t wakeUps = in.device.wakeUps();
            const std::uint64_t calls = in.device.calls;
            const std::uint64_t lostBefore = in.device.blocksLost;
            breaks = in.device.sineBreaks;
            QTRY_VERIFY_WITH_TIMEOUT(in.device.calls >= calls + 100, 30000);
            blocks = double(in.device.calls - calls) * fft::bufferFrames / block;
            woken = in.device.wakeUps() - wakeUps;
            lost = in.device.blocksLost - lostBefore;
        }
        QVERIFY2(woken <= 2 * blocks + 2,
                 qPrintable(QString("span %1: %2 wake-ups for %3 blocks").arg(span).arg(woken).arg(blocks)));
        // Blocks come apart, as they did a buffer at a time: none ends while
        // the pass of the one before is still running, and none is lost.
        QVERIFY2(lost <= 1, qPrintable(QString("span %1: %2 of %3 blocks lost").arg(span).arg(lost).arg(blocks)));
        if (breaksCount)
            QCOMPARE(in.device.sineBreaks.load(), breaks);
    }
    in.runSwitch(false);
    player.kill();
    player.waitForFinished(5000);
    QCOMPARE(in.device.oddBuffers.load(), 0u);
    QCOMPARE(in.device.droppedChunks(), 0u);
    QCOMPARE(in.device.deliveredBuffers(), in.device.calls.load());
    if (resampled)
        return;

    // Not resampled, what the capture got is, sample for sample, the start
    // of what the reference goes on to record.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(recorded).size() >= qint64(in.device.kept + 44100) * 2 * qint64(sizeof(float)),
                             30000);
    recorder.terminate();
    QVERIFY(recorder.waitForFinished(5000));
    QFile reference(recorded);
    QVERIFY(reference.open(QIODevice::ReadOnly));
    const QByteArray bytes = reference.readAll();
    std::vector<float> referenceFirst(std::size_t(bytes.size()) / (2 * sizeof(float)));
    for (std::size_t frame = 0; frame < referenceFirst.size(); ++frame)
        std::memcpy(&referenceFirst[frame], bytes.constData() + frame * 2 * sizeof(float), sizeof(float));
    const std::vector<float> sound = captured();
    referenceFirst = fromFirstSound(std::move(referenceFirst));
    QVERIFY(sound.size() > 8 * 44100);
    QVERIFY(referenceFirst.size() >= sound.size());
    const auto differ = std::mismatch(sound.begin(), sound.end(), referenceFirst.begin());
    QVERIFY2(differ.first == sound.end(),
             qPrintable(QString("frame %1 of %2 differs").arg(differ.first - sound.begin()).arg(sound.size())));
}

void tst_pulseAudio::spectrumPeakAtTone_data()
{
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("bin");
    QTest::newRow("span 1, 1 Hz bins") << 1 << toneHz;
    QTest::newRow("span 3, 5 Hz bins") << 3 << toneHz / 5;
    QTest::newRow("span 4, 10 Hz bins") << 4 << toneHz / 10;
}

// The live 1 kHz tone ends up as the spectrum's peak in the controller and
// in the spectrum view.
void tst_pulseAudio::spectrumPeakAtTone()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(int, span);
    QFETCH(int, bin);
    const int position = sourcePosition("tone.monitor");
    QVERIFY(position >= 0);
    storeSettings(span, position);
    LiveInput in;
    in.harness.start();
    QCOMPARE(in.harness.ui.bandWidth->value(), span);
    QTRY_COMPARE_WITH_TIMEOUT(in.peakBin(), bin, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(in.viewPeakBin(), bin, 10000);
}

void tst_pulseAudio::volumeFollowsSlider_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("slider");
    QTest::addColumn<std::uint32_t>("raw"); // of PA_VOLUME_NORM 65536
    QTest::addColumn<QString>("decibels");
    for (const TestServer &server : testServers()) {
        QTest::addRow("%s, 50%%", server.name) << server.address << 50 << 32768u << "-18.06";
        QTest::addRow("%s, 25%%", server.name) << server.address << 25 << 16384u << "-36.12";
        QTest::addRow("%s, 100%%", server.name) << server.address << 100 << 65536u << "0.00";
        QTest::addRow("%s, 1%%", server.name) << server.address << 1 << 655u << "";
        QTest::addRow("%s, 0%%", server.name) << server.address << 0 << 0u << "-inf";
    }
}

// Moving the slider while running sets both channels of a balanced source,
// and the read-out shows the server's own dB figure. On a sink of our own,
// so that nobody else's recording level changes.
void tst_pulseAudio::volumeFollowsSlider()
{
    QFETCH(QString, server);
    QFETCH(int, slider);
    QFETCH(std::uint32_t, raw);
    QFETCH(QString, decibels);
    USE_SERVER(server);
    const OwnSink sink(uniqueName("volume"), 2);
    QVERIFY(sink.loaded());
    const int position = sourcePosition(sink.monitor);
    QVERIFY(position >= 0);
    storeSettings(3, position, 1);
    LiveInput in;
    in.harness.start();
    QCOMPARE(in.harness.ui.v1->text(), QString("1.000"));

    in.harness.ui.volume1->setValue(slider == 100 ? 99 : 100); // away first: the move below is one
    in.harness.ui.volume1->setValue(slider); // sends upDate
    QTRY_COMPARE_WITH_TIMEOUT(sourceVolume(sink.monitor).raw, QList<std::uint32_t>({raw, raw}), 10000);
    const ServerVolume volume = sourceVolume(sink.monitor);
    QCOMPARE(volume.decibels.size(), 2);
    if (!decibels.isEmpty())
        QCOMPARE(volume.decibels[0], decibels);
    QCOMPARE(in.harness.ui.v1->text(), volume.decibels[0] + " dB");
    const AudioDeviceID id = in.controller().devList[std::size_t(position)];
    QCOMPARE(std::lround(double(in.device.volume(id, 1)) * 65536), long(raw));
    QCOMPARE(std::lround(double(in.device.volume(id, 2)) * 65536), long(raw));
}

void tst_pulseAudio::volumeKeptByConfiguration_data()
{
    addServerRows({"start-up", "device switch", "Run off and on"});
}

// The input volume is the user's, for the whole desktop: configuring a
// device (at start-up, on a switch, on Run) reads it into the slider and the
// read-out and leaves it as it was, balance and all. Only a move of the
// slider sets it, on every channel: the loudest gets the slider's value, the
// others keep their share (60 % / 40 % moved to 50 % gives 50 % / 33 %).
void tst_pulseAudio::volumeKeptByConfiguration()
{
    QFETCH(QString, server);
    QFETCH(QString, cases);
    USE_SERVER(server);
    const OwnSink first(uniqueName("kept1"), 2);
    const OwnSink second(uniqueName("kept2"), 2);
    QVERIFY(first.loaded() && second.loaded());
    for (const OwnSink *sink : {&first, &second}) {
        bool ok = false;
        pactl({"set-source-volume", sink->monitor, "60%", "40%"}, {}, &ok);
        QVERIFY(ok);
    }
    const ServerVolume set = sourceVolume(first.monitor);
    QCOMPARE(set.percent, QStringList({"60%", "40%"}));
    storeSettings(3, sourcePosition(first.monitor), 1);
    LiveInput in;
    in.harness.ui.volume1->setValue(100);
    InfoLog log;
    in.harness.start();
    QString configured = first.monitor;
    if (cases == "device switch") {
        in.harness.ui.audioDevicePopUp->setCurrentIndex(sourcePosition(second.monitor));
        in.controller().configInput();
        configured = second.monitor;
    } else if (cases == "Run off and on") {
        in.runSwitch(false);
        in.runSwitch(true);
    }
    QVERIFY(in.controller().isRunning);
    QTRY_COMPARE_WITH_TIMEOUT(ownRecordings(), QList<uint>({sourceIndex(configured)}), 10000);
    for (const OwnSink *sink : {&first, &second})
        QCOMPARE(sourceVolume(sink->monitor).raw, set.raw);
    QCOMPARE(in.harness.ui.volume1->value(), 60);
    QCOMPARE(in.harness.ui.v1->text(), cLibraryText("%.3f", set.raw[0] / 65536.0));
    QCOMPARE(log.take().last(), cLibraryText("Volume 1             : %f", set.raw[0] / 65536.0));

    in.harness.ui.volume1->setValue(50);
    QTRY_COMPARE_WITH_TIMEOUT(sourceVolume(configured).percent, QStringList({"50%", "33%"}), 10000);
    const ServerVolume moved = sourceVolume(configured);
    QCOMPARE(in.harness.ui.v1->text(), moved.decibels[0] + " dB");
    QCOMPARE(sourceVolume(configured == first.monitor ? second.monitor : first.monitor).raw, set.raw);
}

void tst_pulseAudio::runSwitchShowsCapture_data()
{
    addServerRows({"stopped"});
}

// The run switch is ticked exactly while a stream records. Stopped, a device
// chosen is only chosen: no stream appears on the server and nothing is
// logged until Run starts it.
void tst_pulseAudio::runSwitchShowsCapture()
{
    QFETCH(QString, server);
    USE_SERVER(server);
    const OwnSink first(uniqueName("run1"), 2);
    const OwnSink second(uniqueName("run2"), 2);
    QVERIFY(first.loaded() && second.loaded());
    storeSettings(3, sourcePosition(first.monitor));
    LiveInput in;
    in.harness.start();
    QVERIFY(in.harness.ui.runSwitch->isChecked());
    QTRY_COMPARE_WITH_TIMEOUT(ownRecordings(), QList<uint>({sourceIndex(first.monitor)}), 10000);

    in.runSwitch(false);
    QVERIFY(!in.harness.ui.runSwitch->isChecked());
    QTRY_COMPARE_WITH_TIMEOUT(ownRecordings(), QList<uint>(), 10000);

    InfoLog log;
    in.harness.ui.audioDevicePopUp->setCurrentIndex(sourcePosition(second.monitor));
    in.controller().configInput();
    QVERIFY(!in.controller().isRunning);
    QVERIFY(!in.harness.ui.runSwitch->isChecked());
    // A start is asked for only by a configuration, which logs as it asks:
    // no lines, no stream asked for (the tick below shows how soon one
    // would appear).
    QCOMPARE(log.take(), QStringList());
    QCOMPARE(ownRecordings(), QList<uint>());
    in.controller().flushPrefs();
    QCOMPARE(programSettings().value("audioDeviceName").toString(), second.monitor);

    in.harness.ui.runSwitch->click(); // as the user ticks it: the box sends devStop
    QVERIFY(in.harness.ui.runSwitch->isChecked());
    QVERIFY(in.controller().isRunning);
    QTRY_COMPARE_WITH_TIMEOUT(ownRecordings(), QList<uint>({sourceIndex(second.monitor)}), 10000);
    QCOMPARE(log.take().size(), 6);
}

void tst_pulseAudio::sourcesComeAndGo_data()
{
    addServerRows({"back by itself", "another chosen meanwhile"});
}

// Sources loaded and unloaded while the input runs. The pop-up follows
// within a second and keeps its selection by source name, not position.
// The source in use gone: capture stops (it is never moved to another
// source), the run switch unticks and the pop-up names the source as
// unavailable. Back under its name, with a new index, capture resumes on it
// by itself, unless another device was chosen meanwhile.
void tst_pulseAudio::sourcesComeAndGo()
{
    QFETCH(QString, server);
    QFETCH(QString, cases);
    USE_SERVER(server);
    std::optional<OwnSink> before(std::in_place, uniqueName("plugBefore"), 2);
    const QString usedName = uniqueName("plugUsed");
    std::optional<OwnSink> used(std::in_place, usedName, 2);
    QVERIFY(before->loaded() && used->loaded());
    storeSettings(3, sourcePosition(used->monitor));
    LiveInput in;
    in.harness.start();
    QComboBox *popup = in.harness.ui.audioDevicePopUp;
    const QString title = sourceDescription(used->monitor);
    QCOMPARE(popup->currentText(), title);
    QVERIFY(in.harness.ui.runSwitch->isChecked());
    QTRY_VERIFY_WITH_TIMEOUT(in.device.calls > 0, 10000);
    const auto listed = [] {
        QStringList titles;
        for (const ServerSource &s : serverSources())
            titles << s.description;
        return titles;
    };

    {
        const OwnSink added(uniqueName("plugAdded"), 1);
        QVERIFY(added.loaded());
        QTRY_VERIFY_WITH_TIMEOUT(popupItems(in.harness).contains(sourceDescription(added.monitor)), 10000);
        QCOMPARE(popupItems(in.harness), listed());
    }
    QTRY_COMPARE_WITH_TIMEOUT(popupItems(in.harness), listed(), 10000);
    const int position = popup->currentIndex();
    before.reset();
    QTRY_COMPARE_WITH_TIMEOUT(popupItems(in.harness), listed(), 10000);
    QCOMPARE(popup->currentIndex(), position - 1);
    QCOMPARE(popup->currentText(), title);
    QVERIFY(in.harness.ui.runSwitch->isChecked());
    QTRY_COMPARE_WITH_TIMEOUT(ownRecordings(), QList<uint>({sourceIndex(used->monitor)}), 10000);

    used.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!in.harness.ui.runSwitch->isChecked(), 10000);
    QVERIFY(!in.controller().isRunning);
    QTRY_COMPARE_WITH_TIMEOUT(popupItems(in.harness), listed(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(ownRecordings(), QList<uint>(), 10000);
    // No other source takes its place, not even for a tick of Run.
    QCOMPARE(popup->currentIndex(), -1);
    QCOMPARE(popup->placeholderText(), title + " (unavailable)");
    in.harness.ui.runSwitch->click();
    QVERIFY(!in.harness.ui.runSwitch->isChecked());
    // Stopped by the controller: no buffer can follow (counted below).
    const std::uint64_t calls = in.device.calls;
    // Still the choice, should the program be closed now.
    in.controller().setPrefs();
    in.controller().flushPrefs();
    QCOMPARE(programSettings().value("audioDeviceName").toString(), usedName + ".monitor");

    const bool resumes = cases == "back by itself";
    if (!resumes) {
        popup->setCurrentIndex(sourcePosition("second.monitor"));
        in.controller().configInput();
    }
    used.emplace(usedName, 2);
    QVERIFY(used->loaded());
    QTRY_VERIFY_WITH_TIMEOUT(popupItems(in.harness).contains(title), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(in.harness.ui.runSwitch->isChecked(), resumes, 10000);
    QCOMPARE(in.controller().isRunning, resumes);
    if (!resumes) {
        QCOMPARE(popup->currentText(), sourceDescription("second.monitor"));
        QCOMPARE(ownRecordings(), QList<uint>());
        return;
    }
    QCOMPARE(popup->currentText(), title);
    QTRY_COMPARE_WITH_TIMEOUT(ownRecordings(), QList<uint>({sourceIndex(used->monitor)}), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(in.device.calls > calls + 10, 10000);
    QCOMPARE(in.device.callsAfterStop.load(), 0u);
    QCOMPARE(in.device.oddBuffers.load(), 0u);
}

void tst_pulseAudio::choiceOutlivesAbsenceWhileStopped_data()
{
    addServerRows({"back by itself", "another chosen meanwhile"});
}

// With Run off, the chosen source goes (a USB microphone unplugged): the
// pop-up names it as unavailable and selects no other, nothing records, and
// the settings keep it. Back under its name (a new index), it is selected
// again, still without recording, unless another device was chosen
// meanwhile; the next Run records whichever is the choice.
void tst_pulseAudio::choiceOutlivesAbsenceWhileStopped()
{
    QFETCH(QString, server);
    QFETCH(QString, cases);
    USE_SERVER(server);
    const OwnSink before(uniqueName("awayBefore"), 2);
    const QString chosenName = uniqueName("awayChosen");
    std::optional<OwnSink> chosen(std::in_place, chosenName, 2);
    const OwnSink after(uniqueName("awayAfter"), 2);
    QVERIFY(before.loaded() && chosen->loaded() && after.loaded());
    const int position = sourcePosition(chosen->monitor);
    storeSettings(3, position);
    LiveInput in;
    in.harness.start();
    QComboBox *popup = in.harness.ui.audioDevicePopUp;
    const QString title = sourceDescription(chosen->monitor);
    QCOMPARE(popup->currentText(), title);
    QTRY_COMPARE_WITH_TIMEOUT(ownRecordings(), QList<uint>({sourceIndex(chosen->monitor)}), 10000);
    in.runSwitch(false);
    QTRY_COMPARE_WITH_TIMEOUT(ownRecordings(), QList<uint>(), 10000);
    const auto saved = [&in](const char *key) {
        in.controller().setPrefs();
        in.controller().flushPrefs();
        return programSettings().value(key).toString();
    };

    chosen.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!popupItems(in.harness).contains(title), 10000);
    QCOMPARE(popup->currentIndex(), -1);
    QCOMPARE(popup->currentText(), QString());
    QCOMPARE(popup->placeholderText(), title + " (unavailable)");
    QVERIFY(popup->isEnabled());
    QCOMPARE(saved("audioDeviceName"), chosenName + ".monitor");
    QCOMPARE(saved("audioChannel"), QString::number(position));
    // Run has nothing to record while the choice is away.
    in.harness.ui.runSwitch->click();
    QVERIFY(!in.harness.ui.runSwitch->isChecked());
    QVERIFY(!in.controller().isRunning);

    const bool returns = cases == "back by itself";
    const QString expected = returns ? chosenName + ".monitor" : after.monitor;
    if (!returns) {
        popup->setCurrentIndex(sourcePosition(after.monitor));
        in.controller().configInput(popup);
        QCOMPARE(saved("audioDeviceName"), expected);
    }
    chosen.emplace(chosenName, 2);
    QVERIFY(chosen->loaded());
    QTRY_VERIFY_WITH_TIMEOUT(popupItems(in.harness).contains(title), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(in.controller().selectedDeviceName(), expected, 10000);
    QCOMPARE(popup->currentText(), sourceDescription(expected));
    QVERIFY(!in.harness.ui.runSwitch->isChecked());
    QCOMPARE(ownRecordings(), QList<uint>());
    QCOMPARE(saved("audioDeviceName"), expected);
    QCOMPARE(saved("audioChannel"), QString::number(sourcePosition(expected)));

    in.harness.ui.runSwitch->click();
    QVERIFY(in.controller().isRunning);
    QTRY_COMPARE_WITH_TIMEOUT(ownRecordings(), QList<uint>({sourceIndex(expected)}), 10000);
}

void tst_pulseAudio::volumeUntouchedWhileStopped()
{
    SKIP_WITHOUT_SERVER();
    const OwnSink sink(uniqueName("stopped"), 2);
    QVERIFY(sink.loaded());
    const int position = sourcePosition(sink.monitor);
    QVERIFY(position >= 0);
    storeSettings(3, position, 1);
    LiveInput in;
    in.harness.start();
    in.harness.ui.volume1->setValue(50);
    QTRY_COMPARE_WITH_TIMEOUT(sourceVolume(sink.monitor).raw, QList<std::uint32_t>({32768, 32768}), 10000);
    const QString readOut = in.harness.ui.v1->text();

    in.runSwitch(false);
    in.harness.ui.volume1->setValue(80); // sends upDate
    in.harness.ui.windowF->setCurrentIndex(2);
    in.controller().upDate();
    QCOMPARE(in.controller().windowFunction.load(), 2);
    QCOMPARE(sourceVolume(sink.monitor).raw, QList<std::uint32_t>({32768, 32768}));
    QCOMPARE(in.harness.ui.v1->text(), readOut);
}

// No buffer after the stop call returns; off again is harmless; on again
// configures anew, logs the six lines and delivers from one stream.
void tst_pulseAudio::stopEndsDeliveryAndRestartReconfigures()
{
    SKIP_WITHOUT_SERVER();
    const int position = sourcePosition("tone.monitor");
    QVERIFY(position >= 0);
    storeSettings(3, position);
    LiveInput in;
    in.harness.start();
    QTRY_VERIFY_WITH_TIMEOUT(in.device.calls > 20, 10000);

    in.runSwitch(false);
    QVERIFY(!in.controller().isRunning);
    const std::uint64_t calls = in.device.calls;
    const std::uint64_t delivered = in.device.deliveredBuffers();
    in.runSwitch(false);
    // Once the server has ended the stream, nothing of it can be on its way.
    QTRY_COMPARE_WITH_TIMEOUT(ownRecordings(), QList<uint>(), 10000);
    QCOMPARE(in.device.calls.load(), calls);
    QCOMPARE(in.device.deliveredBuffers(), delivered);
    QCOMPARE(in.device.callsAfterStop.load(), 0u);

    InfoLog log;
    in.runSwitch(true);
    QVERIFY(in.controller().isRunning);
    const QStringList lines = log.take();
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], sourceDescription("tone.monitor"));
    QVERIFY(!lines[1].trimmed().isEmpty());
    QVERIFY2(lines[2].contains("44100"), qPrintable(lines[2])); // the format asked for
    const auto maxBuffer = QRegularExpression("^MaxBufferSizeInFrames: (\\d+)$").match(lines[3]);
    QVERIFY2(maxBuffer.hasMatch(), qPrintable(lines[3]));
    QVERIFY2(maxBuffer.captured(1).toLongLong() >= 441, qPrintable(lines[3]));
    QCOMPARE(lines[4], QString("Sample Rate          : 44100.000000"));
    const ServerVolume volume = sourceVolume("tone.monitor");
    QVERIFY(!volume.raw.isEmpty());
    QCOMPARE(lines[5], cLibraryText("Volume 1             : %f", volume.raw[0] / 65536.0));

    QTRY_VERIFY_WITH_TIMEOUT(in.device.calls > calls, 10000);
    const double rate = in.buffersPerSecond();
    QVERIFY2(rate <= 140, qPrintable(QString("%1 buffers a second").arg(rate)));
    QCOMPARE(in.device.callsAfterStop.load(), 0u);
    QCOMPARE(in.device.oddBuffers.load(), 0u);
}

// Choosing "second" in the pop-up and sending configInput moves the input
// there: the peak follows the 3 kHz played into it.
void tst_pulseAudio::configInputSwitchesSource()
{
    SKIP_WITHOUT_SERVER();
    if (QStandardPaths::findExecutable("sox").isEmpty() || QStandardPaths::findExecutable("paplay").isEmpty())
        QSKIP("needs sox and paplay");
    QTemporaryDir tmp;
    const QString file = tmp.path() + "/tone3k.wav";
    QCOMPARE(QProcess::execute("sox", {"-n", "-r", "44100", "-c", "2", "-b", "32", "-e", "floating-point",
                                       file, "synth", "30", "sine", "3000"}),
             0);
    QProcess player; // killed and waited for by its destructor
    player.setStandardOutputFile(QProcess::nullDevice());
    player.setStandardErrorFile(QProcess::nullDevice());
    player.start("paplay", {"--device=second", file});
    QVERIFY(player.waitForStarted(5000));

    const int tone = sourcePosition("tone.monitor");
    const int second = sourcePosition("second.monitor");
    QVERIFY(tone >= 0 && second >= 0);
    storeSettings(3, tone);
    LiveInput in;
    in.harness.start();
    QTRY_COMPARE_WITH_TIMEOUT(in.peakBin(), toneHz / 5, 10000);

    InfoLog log;
    in.harness.ui.audioDevicePopUp->setCurrentIndex(second);
    in.controller().configInput();
    QVERIFY(in.controller().isRunning);
    QCOMPARE(in.controller().audioInDevice, std::optional<AudioDeviceID>(in.controller().devList[std::size_t(second)]));
    const QStringList lines = log.take();
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], sourceDescription("second.monitor"));
    in.controller().flushPrefs();
    QCOMPARE(programSettings().value("audioChannel").toInt(), second);
    QCOMPARE(player.state(), QProcess::Running);
    QTRY_COMPARE_WITH_TIMEOUT(in.peakBin(), 3000 / 5, 10000);
    // The old stream is gone: one stream's worth of buffers.
    const double rate = in.buffersPerSecond();
    QVERIFY2(rate <= 140, qPrintable(QString("%1 buffers a second").arg(rate)));
    QCOMPARE(in.peakBin(), 3000 / 5);
    player.kill();
    player.waitForFinished(5000);
}

void tst_pulseAudio::serverKilledWhileRunning_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("running");
    for (const char *server : {"PulseAudio", "PipeWire"}) {
        for (const auto &[name, signal] : {std::pair{"SIGKILL", SIGKILL}, std::pair{"SIGTERM", SIGTERM}})
            QTest::addRow("%s, %s", server, name) << QString(server) << signal << true;
        QTest::addRow("%s, SIGKILL, Run off", server) << QString(server) << int(SIGKILL) << false;
    }
}

namespace {

// A server of our own (PrivateServer or PrivatePipeWire) with the null sinks
// "other" and "lost", the tone playing into "lost", goes away under an input
// that has chosen "lost.monitor", recording it or stopped, and comes back.
template <typename Server>
void killAndRestart(Server &server, int signal, bool running)
{
    QVERIFY2(server.start(), qPrintable(server.log()));
    const EnvironmentOverride environment("PULSE_SERVER", server.address().toLocal8Bit());
    // Not the first: a resume on the first in the list would pass unseen.
    const int lost = int(server.sources().indexOf("lost.monitor"));
    QVERIFY(lost > 0);
    storeSettings(3, lost);
    LiveInput in;
    in.harness.start();
    QCOMPARE(popupItems(in.harness).size(), 2);
    QCOMPARE(in.controller().audioInDeviceName, QString("lost.monitor"));
    QTRY_VERIFY_WITH_TIMEOUT(in.device.calls > 0, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(in.peakBin(), toneHz / 5, 30000);
    if (!running)
        in.runSwitch(false);

    server.stop(signal);
    QTRY_VERIFY_WITH_TIMEOUT(!in.harness.ui.runSwitch->isChecked(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(in.harness.ui.audioDevicePopUp->count(), 0, 30000);
    QVERIFY(!in.harness.ui.audioDevicePopUp->isEnabled());
    QCOMPARE(in.harness.ui.audioDevicePopUp->placeholderText(),
             QString("No sound server (PulseAudio or PipeWire) answered."));
    QVERIFY(!in.controller().isRunning);

    returns("devStop on", [&] { in.runSwitch(true); });
    QVERIFY(!in.harness.ui.runSwitch->isChecked());
    returns("upDate", [&] { in.harness.ui.volume1->setValue(70); });
    const std::uint64_t calls = in.device.calls;
    QCOMPARE(in.device.callsAfterStop.load(), 0u);

    // The same server back: the list and the choice return by themselves,
    // the source chosen before, not the first in the list; a capture that
    // the server's going stopped resumes on it.
    QVERIFY2(server.start(), qPrintable(server.log()));
    QTRY_COMPARE_WITH_TIMEOUT(popupItems(in.harness).size(), 2, 30000);
    QVERIFY(in.harness.ui.audioDevicePopUp->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(in.controller().selectedDeviceName(), QString("lost.monitor"), 30000);
    if (!running) {
        // Stopped it stays: the choice is back, and nothing records.
        in.controller().flushPrefs();
        QCOMPARE(programSettings().value("audioDeviceName").toString(), QString("lost.monitor"));
        QVERIFY(!in.harness.ui.runSwitch->isChecked());
        QCOMPARE(recordedSources(server.address(), QCoreApplication::applicationPid()), QList<uint>());
        in.runSwitch(true);
    }
    QTRY_VERIFY_WITH_TIMEOUT(in.harness.ui.runSwitch->isChecked(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(in.device.calls > calls + 10, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(recordedSources(server.address(), QCoreApplication::applicationPid()),
                              QList<uint>({sourceIndex("lost.monitor", server.address())}),
                              30000);
    QCOMPARE(in.device.oddBuffers.load(), 0u);
}

} // namespace

// A server of our own goes away under a running input: at once Run is
// unticked and the pop-up is empty and disabled, saying why; the actions
// return and change nothing meanwhile. The same server back, the layer finds
// it by itself and capture resumes on the same source, with no click; with
// Run off, the same source is selected again and nothing records until Run.
// On PipeWire its three daemons go together.
void tst_pulseAudio::serverKilledWhileRunning()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, server);
    QFETCH(int, signal);
    QFETCH(bool, running);
    const QStringList sinks{"other", "lost"};
    if (server == "PipeWire") {
        if (const QStringList missing = PrivatePipeWire::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable("a server of our own on PipeWire needs " + missing.join(", ") + ", not installed"));
        PrivatePipeWire pipeWire(sinks, "lost", toneHz);
        killAndRestart(pipeWire, signal, running);
        return;
    }
    QStringList modules;
    for (const QString &sink : sinks)
        modules << nullSinkModule(sink);
    PrivateServer pulseAudio(modules << QString("module-sine sink=lost frequency=%1").arg(toneHz));
    killAndRestart(pulseAudio, signal, running);
}

// A server that stops answering but keeps its connection (stopped, not
// killed): every action returns, from what the layer already knows; once the
// server answers again, the input delivers again.
void tst_pulseAudio::serverFrozenWhileRunning()
{
    SKIP_WITHOUT_SERVER();
    PrivateServer server({"module-null-sink sink_name=frozen format=float32le rate=44100 channels=2",
                          "module-sine sink=frozen frequency=1000"});
    QVERIFY2(server.start(), qPrintable(server.log()));
    const EnvironmentOverride environment("PULSE_SERVER", server.address().toLocal8Bit());
    LiveInput in;
    in.harness.start();
    QTRY_COMPARE_WITH_TIMEOUT(in.peakBin(), toneHz / 5, 10000);

    const pid_t serverPid = pid_t(server.daemon.process.processId());
    ::kill(serverPid, SIGSTOP);
    const auto resume = qScopeGuard([serverPid] { ::kill(serverPid, SIGCONT); });
    returns("devStop off", [&] { in.runSwitch(false); });
    returns("devStop on", [&] { in.runSwitch(true); });
    returns("upDate", [&] { in.harness.ui.volume1->setValue(70); });
    returns("configInput", [&] { in.controller().configInput(); });
    QCOMPARE(popupItems(in.harness).size(), 1);
    QVERIFY(in.harness.ui.runSwitch->isChecked());

    ::kill(serverPid, SIGCONT);
    const std::uint64_t before = in.device.calls;
    QTRY_VERIFY_WITH_TIMEOUT(in.device.calls > before + 10, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(in.peakBin(), toneHz / 5, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(sourceVolume("frozen.monitor", server.address()).percent.value(0), QString("70%"), 10000);
    QCOMPARE(in.device.oddBuffers.load(), 0u);
}

void tst_pulseAudio::serverDiesWithDataInHand_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGKILL") << int(SIGKILL);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

// A bursty source (module-sine-source renders seconds at once) leaves the
// layer handing a burst on at its own pace when the server dies: the layer
// reports the stop and every call returns. Each round is a new server, killed
// as soon as the first buffers arrived, while the rest of the burst waits.
void tst_pulseAudio::serverDiesWithDataInHand()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(int, signal);
    for (int round = 0; round < 25; ++round) {
        PrivateServer server({"module-sine-source source_name=bursts rate=44100 frequency=1000"});
        QVERIFY2(server.start(), qPrintable(server.log()));
        const EnvironmentOverride environment("PULSE_SERVER", server.address().toLocal8Bit());
        std::atomic<int> stops{0};
        WatchedDevice device;
        device.setChangeProc(
            [](void *target, AudioDeviceChange change) {
                if (change == AudioDeviceChange::stopped)
                    ++*static_cast<std::atomic<int> *>(target);
            },
            &stops);
        QTRY_VERIFY_WITH_TIMEOUT(!device.devices().empty(), 10000);
        const AudioDeviceID source = device.devices().front();
        device.setBufferSize(source, 441);
        device.setFragmentSize(source, 441);
        device.setIOProc(source, [](void *, const AudioBufferList *, void *) { return std::int32_t(0); }, nullptr,
                         nullptr);
        device.start(source);
        QTRY_VERIFY_WITH_TIMEOUT(device.calls > 0, 10000);

        server.stop(signal);
        const HangGuard guard("the layer after the server's death", 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(stops > 0, qPrintable(QString("round %1: no stop reported").arg(round)), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!device.isRunning(source), 10000);
        device.devices();
        device.stop(source);
        QCOMPARE(device.callsAfterStop.load(), 0u);
    }
}

void tst_pulseAudio::suspendedSourceIsShown_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("suspendedFirst"); // before the recording starts, else during it
    for (const char *server : {"PulseAudio", "PipeWire"}) {
        QTest::addRow("%s, suspended while recording", server) << QString(server) << false;
        QTest::addRow("%s, suspended before the start", server) << QString(server) << true;
    }
}

// A source that the server suspends (pactl suspend-source) while it is
// recorded, or before: Run stays ticked and the pop-up says so in place of
// the source's name, also across a change of the list; resumed, the name
// is back and the buffers come again. On a server of the test's own, with
// a null source (a monitor cannot be suspended on its own).
void tst_pulseAudio::suspendedSourceIsShown()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, server);
    QFETCH(bool, suspendedFirst);
    if (server == "PipeWire")
        QSKIP("PipeWire 0.3.65 ignores suspend-source on a source with a stream (it stays RUNNING and "
              "delivers), and resumes a suspended one when a stream connects: no suspension to show");
    PrivateServer pulse({"module-null-source source_name=mic format=float32le rate=44100 channels=2"});
    QVERIFY2(pulse.start(), qPrintable(pulse.log()));
    const EnvironmentOverride environment("PULSE_SERVER", pulse.address().toLocal8Bit());
    const auto suspend = [&](bool on) {
        const ToolResult done = pulse.pactl({"suspend-source", "mic", on ? "1" : "0"});
        QVERIFY2(done.exitCode == 0, done.err.constData());
    };
    storeSettings(3, int(pulse.sources().indexOf("mic")));
    if (suspendedFirst)
        suspend(true);
    LiveInput in;
    in.harness.start();
    QComboBox *popup = in.harness.ui.audioDevicePopUp;
    QCOMPARE(in.controller().selectedDeviceName(), QString("mic"));
    const QString title = popup->currentText();
    const QString sign = "Source suspended by the sound server";
    if (!suspendedFirst) {
        QTRY_VERIFY_WITH_TIMEOUT(in.device.calls > 10, 30000);
        QCOMPARE(title, popup->itemData(popup->currentIndex(), Qt::ToolTipRole).toString());
        suspend(true);
    }
    QTRY_COMPARE_WITH_TIMEOUT(popup->currentText(), sign, 30000);
    QVERIFY(in.harness.ui.runSwitch->isChecked());
    QVERIFY(in.controller().isRunning);

    // A list made anew keeps the sign on the source's item alone.
    QCOMPARE(pulse.pactl(QStringList{"load-module"} + nullSinkModule("other").split(' ')).exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(popup->count(), 2, 30000);
    QCOMPARE(popup->currentText(), sign);
    QCOMPARE(popupItems(in.harness).count(sign), 1);

    const std::uint64_t before = in.device.calls;
    suspend(false);
    QTRY_COMPARE_WITH_TIMEOUT(popup->currentText(), title, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(in.device.calls > before + 10, 30000);
    QVERIFY(!popupItems(in.harness).contains(sign));
    QVERIFY(in.harness.ui.runSwitch->isChecked());

    // Stopped while suspended, the source's name is back.
    suspend(true);
    QTRY_COMPARE_WITH_TIMEOUT(popup->currentText(), sign, 30000);
    in.runSwitch(false);
    QCOMPARE(popup->currentText(), title);
}

QTEST_MAIN(tst_pulseAudio)
#include "tst_pulseAudio.moc"
