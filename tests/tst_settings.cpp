#include "Harness.h"
#include "Processes.h"
#include "SavedSettings.h"
#include "TestAccess.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <cstdio>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

// The nine saved settings: defaults on a first launch, the restore at
// start-up, the save points, saves that leave the GUI thread off the disk,
// a disk too full for a save, a store that somebody else has damaged, and
// one that another instance writes as well.
class tst_settings : public QObject {
    Q_OBJECT
private slots:
    void firstLaunchDefaults();
    void noSaveBeforeStartUp_data();
    void noSaveBeforeStartUp();
    void savePointsWriteCurrentValues_data();
    void savePointsWriteCurrentValues();
    void offsetDragSyncsOffTheGuiThread();
    void flushWritesPendingSave();
    void fullDiskKeepsTheFile_data();
    void fullDiskKeepsTheFile();
    void restore_data();
    void restore();
    void plotTypeAndVolume_data();
    void plotTypeAndVolume();
    void hostileIntegers_data();
    void hostileIntegers();
    void hostileCenterFreq_data();
    void hostileCenterFreq();
    void missingSpanKeyMeansFirstLaunch();
    void damagedFile_data();
    void damagedFile();
    void trigger_data();
    void trigger();
    void triggerSavedOnChange();
    void traceHoldRestored_data();
    void traceHoldRestored();
    void traceHoldRoundTrip();
    void savesKeepAnotherWritersChanges_data();
    void savesKeepAnotherWritersChanges();
    void trackPeakRestored_data();
    void trackPeakRestored();
};

// Every request of this program to put a file on the disk passes through
// here, counted by the thread that made it: definitions in the program come
// before the C library's for every library it loads, Qt included.
namespace {

std::atomic<int> guiThreadSyncs{0};
std::atomic<int> otherThreadSyncs{0};

template <typename Function>
Function *libraryFunction(const char *name)
{
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

void countSync()
{
    // The test's main thread, the GUI thread, is the process's first.
    (gettid() == getpid() ? guiThreadSyncs : otherThreadSyncs)++;
}

} // namespace

extern "C" int fsync(int fd)
{
    static const auto next = libraryFunction<int(int)>("fsync");
    countSync();
    return next(fd);
}

extern "C" int fdatasync(int fd)
{
    static const auto next = libraryFunction<int(int)>("fdatasync");
    countSync();
    return next(fd);
}

extern "C" int msync(void *address, size_t length, int flags)
{
    static const auto next = libraryFunction<int(void *, size_t, int)>("msync");
    countSync();
    return next(address, length, flags);
}

namespace {

// A complete store in which no value is a default.
const Store storedSet = {
    {"bandWidth", "4"}, {"centerFreq", "300.5"}, {"audioChannel", "2"},
    {"updateSpeed", "1"}, {"gridSwitch", "1"}, {"markerOut", "1"},
    {"fftChann", "1"}, {"plotType", "1"}, {"windowF", "2"},
};

// Writes the file's bytes ourselves: that is what a hand-edited or damaged
// file looks like to the program.
void writeFile(const TemporarySettings &settings, const QByteArray &bytes)
{
    // The program must read the very file written here, inside the
    // temporary folder.
    QCOMPARE(programSettings().fileName(), settings.filePath());
    QDir().mkpath(QFileInfo(settings.filePath()).absolutePath());
    QFile file(settings.filePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The file's bytes and keys, as the program left them.
QByteArray fileBytes(const TemporarySettings &settings)
{
    return fileBytes(settings.filePath());
}

Store fileStore(const TemporarySettings &settings)
{
    return fileStore(settings.filePath());
}

// The value each key's control holds, as the save writes it.
int controlValue(Harness &h, const QString &key)
{
    const Ui::mainWindow &ui = h.ui;
    if (key == "bandWidth")
        return ui.bandWidth->value();
    if (key == "audioChannel")
        return ui.audioDevicePopUp->count() > 0 ? ui.audioDevicePopUp->currentIndex()
                                                : h.controller->storedDeviceIndex;
    if (key == "updateSpeed")
        return ui.updateSpeed->isChecked();
    if (key == "gridSwitch")
        return ui.gridSwitch->isChecked();
    if (key == "markerOut")
        return ui.markerOut->isChecked();
    if (key == "fftChann")
        return ui.fftChann->currentIndex();
    if (key == "plotType")
        return ui.plotType->currentIndex();
    if (key == "windowF")
        return ui.windowF->currentIndex();
    qFatal("no control for key %s", qPrintable(key));
}

// Every one of the nine keys in the file, each a clean number of its type
// and equal to its control.
void verifyCleanFile(const TemporarySettings &settings, Harness &h)
{
    const Store file = fileStore(settings);
    for (const QString &key : savedKeys) {
        QVERIFY2(file.contains(key), qPrintable(key + " missing"));
        bool ok = false;
        if (key == "centerFreq") {
            const float value = QString::fromUtf8(file[key]).toFloat(&ok);
            QVERIFY2(ok && std::isfinite(value), file[key].constData());
            QCOMPARE(value, float(h.ui.centerFreq->value()));
        } else {
            const int value = QString::fromUtf8(file[key]).toInt(&ok);
            QVERIFY2(ok, qPrintable(key + "=" + file[key]));
            QCOMPARE(value, controlValue(h, key));
        }
    }
}

// Puts every saved control off its default without a save.
void moveControlsOffDefaults(Harness &h)
{
    const QSignalBlocker span(h.ui.bandWidth);
    h.ui.bandWidth->setValue(5);
    h.ui.centerFreq->setValue(1000);
    h.ui.gridSwitch->setChecked(true);
    h.ui.updateSpeed->setChecked(true);
    h.ui.markerOut->setChecked(true);
    h.ui.fftChann->setCurrentIndex(1);
    h.ui.plotType->setCurrentIndex(1);
    h.ui.windowF->setCurrentIndex(3);
    h.ui.triggerMode->setCurrentIndex(2);
    h.ui.triggerLevel->setValue(-40);
}

} // namespace

void tst_settings::firstLaunchDefaults()
{
    TemporarySettings settings;
    Harness h;
    // The defaults are set by the start-up, not left to the form.
    moveControlsOffDefaults(h);
    QVERIFY(h.ui.volume1->isEnabled());
    h.start();

    QCOMPARE(h.ui.bandWidth->value(), 3);
    QCOMPARE(h.ui.centerFreq->value(), 66.0);
    QVERIFY(!h.ui.gridSwitch->isChecked());
    QVERIFY(!h.ui.updateSpeed->isChecked());
    QVERIFY(!h.ui.markerOut->isChecked());
    QCOMPARE(h.ui.fftChann->currentIndex(), 0);
    QCOMPARE(h.ui.plotType->currentIndex(), 0);
    QCOMPARE(h.ui.windowF->currentIndex(), 1);
    QCOMPARE(h.ui.triggerMode->currentIndex(), 0);
    QCOMPARE(h.ui.triggerLevel->value(), 0);
    QCOMPARE(h.controller->storedDeviceIndex, 0);
    QCOMPARE(h.controller->windowFunction.load(), 1);
    QCOMPARE(h.controller->bandwidthValue.load(), 3);
    QVERIFY(!h.ui.volume1->isEnabled());

    // Start-up has saved: exactly the nine keys, with the defaults, and the
    // name of the device beside its index.
    const Store expected = with(defaults, {{deviceNameKey, "Test input 1"}});
    const Store file = fileStore(settings);
    QCOMPARE(file.keys(), expected.keys());
    QCOMPARE(file["audioDeviceName"], expected["audioDeviceName"]);
    verifyCleanFile(settings, h);
    for (const QString &key : savedKeys) {
        bool ok = false;
        if (key == "centerFreq")
            QCOMPARE(QString::fromUtf8(file[key]).toFloat(&ok), 66.0f);
        else
            QCOMPARE(QString::fromUtf8(file[key]).toInt(&ok), expected[key].toInt());
        QVERIFY(ok);
    }
    // And through the store's own reader, as the next start-up reads them.
    const QSettings store = programSettings();
    bool ok = false;
    QCOMPARE(store.value("bandWidth").toInt(&ok), 3);
    QVERIFY(ok);
    QCOMPARE(store.value("centerFreq").toFloat(&ok), 66.0f);
    QVERIFY(ok);
    QCOMPARE(store.value("windowF").toInt(&ok), 1);
    QVERIFY(ok);
}

void tst_settings::noSaveBeforeStartUp_data()
{
    QTest::addColumn<bool>("storeExists");
    QTest::newRow("empty store") << false;
    QTest::newRow("store from an earlier run") << true;
}

void tst_settings::noSaveBeforeStartUp()
{
    QFETCH(bool, storeExists);
    TemporarySettings settings;
    if (storeExists)
        writeFile(settings, iniText(storedSet));
    const QByteArray before = fileBytes(settings);

    Harness h;
    QCOMPARE(h.controller->StartNow, 0);
    // Every save point, while the form is still being set up.
    h.controller->setPrefs();
    h.ui.bandWidth->setValue(6);
    h.ui.offS->setValue(10);
    h.ui.gridSwitch->click();
    h.ui.markerOut->click();
    h.controller->windowDidResize();

    h.controller->flushPrefs();
    QCOMPARE(QFile::exists(settings.filePath()), storeExists);
    QCOMPARE(fileBytes(settings), before);
}

namespace {
enum class SavePoint { direct, grid, marker, span, offset, resize };
}
Q_DECLARE_METATYPE(SavePoint)

void tst_settings::savePointsWriteCurrentValues_data()
{
    QTest::addColumn<SavePoint>("savePoint");
    QTest::addColumn<Store>("wanted"); // the values the controls are given

    const struct {
        const char *name;
        SavePoint savePoint;
    } savePoints[] = {{"setPrefs", SavePoint::direct},       {"grid check box", SavePoint::grid},
                      {"marker check box", SavePoint::marker}, {"span change", SavePoint::span},
                      {"offset change", SavePoint::offset},  {"window resize", SavePoint::resize}};
    for (const auto &point : savePoints)
        for (const NamedStore &wanted : distinctStores)
            QTest::addRow("%s, %s", point.name, wanted.name) << point.savePoint << wanted.store;
}

// Controls changed without a save of their own reach the store at the next
// save point, all nine keys together, each under its own name.
void tst_settings::savePointsWriteCurrentValues()
{
    QFETCH(SavePoint, savePoint);
    QFETCH(Store, wanted);
    TemporarySettings settings;
    Harness h;
    h.start();
    const Store startUpSave = fileStore(settings);
    const auto wantedInt = [&wanted](const char *key) { return wanted[key].toInt(); };

    h.ui.centerFreq->setValue(wanted["centerFreq"].toDouble());
    h.ui.updateSpeed->setChecked(wantedInt("updateSpeed"));
    h.ui.fftChann->setCurrentIndex(wantedInt("fftChann"));
    h.ui.plotType->setCurrentIndex(wantedInt("plotType"));
    h.ui.windowF->setCurrentIndex(wantedInt("windowF"));
    {
        const QSignalBlocker blocker(h.ui.audioDevicePopUp);
        h.ui.audioDevicePopUp->addItems({"first input", "second input"});
        h.ui.audioDevicePopUp->setCurrentIndex(wantedInt("audioChannel"));
    }
    // The check box that is the save point is clicked into its wanted state.
    h.ui.gridSwitch->setChecked(savePoint == SavePoint::grid ? !wantedInt("gridSwitch") : wantedInt("gridSwitch"));
    h.ui.markerOut->setChecked(savePoint == SavePoint::marker ? !wantedInt("markerOut") : wantedInt("markerOut"));
    if (savePoint != SavePoint::span) {
        const QSignalBlocker blocker(h.ui.bandWidth);
        h.ui.bandWidth->setValue(wantedInt("bandWidth"));
    }
    // None of these is a save point.
    h.controller->flushPrefs();
    const Store untouched = fileStore(settings);
    for (const QString &key : savedKeys)
        if (key != "audioChannel")
            QCOMPARE(untouched.value(key), startUpSave.value(key));

    switch (savePoint) {
    case SavePoint::direct:
        h.controller->setPrefs();
        break;
    case SavePoint::grid:
        h.ui.gridSwitch->click();
        break;
    case SavePoint::marker:
        h.ui.markerOut->click();
        break;
    case SavePoint::span:
        h.ui.bandWidth->setValue(wantedInt("bandWidth"));
        break;
    case SavePoint::offset:
        h.ui.offS->setValue(20);
        break;
    case SavePoint::resize:
        h.controller->windowDidResize();
        break;
    }

    h.controller->flushPrefs();
    const Store file = fileStore(settings);
    for (const QString &key : savedKeys) {
        const QString text = QString::fromUtf8(file.value(key));
        bool ok = false;
        const bool same = key == "centerFreq" ? text.toFloat(&ok) == wanted[key].toFloat()
                                              : text.toInt(&ok) == wanted[key].toInt();
        QVERIFY2(ok && same, qPrintable(QString("%1=%2, wanted %3").arg(key, text, QString(wanted[key]))));
    }
}

// A drag of the offset slider: 200 steps, each of which saves twice. The
// GUI thread makes no disk sync for them, the file is right a moment later
// all the same, and the writer got there in a few writes.
void tst_settings::offsetDragSyncsOffTheGuiThread()
{
    TemporarySettings settings;
    Harness h;
    h.start();
    // Off what start-up saved: only the drag's saves can bring these to the
    // file.
    moveControlsOffDefaults(h);

    const int guiBefore = guiThreadSyncs;
    const int otherBefore = otherThreadSyncs;
    QElapsedTimer drag;
    drag.start();
    // To 100 and back: every step a new value, as the slider sends them.
    for (int step = 0; step < 200; ++step)
        h.ui.offS->setValue(step < 100 ? step + 1 : 199 - step);
    const qint64 dragTime = drag.elapsed();
    QCOMPARE(guiThreadSyncs - guiBefore, 0);

    // Written without a flush, an interval or so later; the deadline only
    // keeps a broken writer from hanging the test.
    const auto fileRight = [&] {
        const Store file = fileStore(settings);
        for (const QString &key : savedKeys)
            if (key != "centerFreq" && file.value(key).toInt() != controlValue(h, key))
                return false;
        return file.value("centerFreq").toFloat() == float(h.ui.centerFreq->value());
    };
    QTRY_VERIFY_WITH_TIMEOUT(fileRight(), 30000);
    verifyCleanFile(settings, h);
    QCOMPARE(guiThreadSyncs - guiBefore, 0);

    // The writer's syncs: a write at the start, one per interval, one at the
    // end, each of a few syncs, against 400 writes made one by one.
    const int writes = int(dragTime / SettingsWriter::interval.count()) + 2;
    h.controller->setPrefs();
    const int oneWriteBefore = otherThreadSyncs;
    h.controller->flushPrefs();
    const int syncsPerWrite = otherThreadSyncs - oneWriteBefore;
    QVERIFY(syncsPerWrite >= 1);
    qInfo("drag of %lld ms: %d syncs on the writer's side, %d a write", dragTime, oneWriteBefore - otherBefore,
          syncsPerWrite);
    QVERIFY2(oneWriteBefore - otherBefore <= writes * syncsPerWrite,
             qPrintable(QString("%1 syncs for a drag of %2 ms").arg(oneWriteBefore - otherBefore).arg(dragTime)));
}

// A save made just after a write waits for its interval; a flush writes it
// and syncs it before it returns, as the close does before the process ends.
void tst_settings::flushWritesPendingSave()
{
    TemporarySettings settings;
    Harness h;
    h.start();
    h.ui.gridSwitch->click();
    // Written without a flush.
    QTRY_COMPARE_WITH_TIMEOUT(fileStore(settings).value("gridSwitch"), QByteArray("1"), 30000);

    const int syncsBefore = guiThreadSyncs + otherThreadSyncs;
    h.ui.windowF->setCurrentIndex(3);
    h.ui.markerOut->click();
    h.controller->flushPrefs();
    QVERIFY(guiThreadSyncs + otherThreadSyncs > syncsBefore);
    const Store file = fileStore(settings);
    QCOMPARE(file.value("markerOut"), QByteArray("1"));
    QCOMPARE(file.value("windowF"), QByteArray("3"));
    verifyCleanFile(settings, h);
}

namespace {

// The "Settings Not Saved" reports the window shows.
QStringList notSavedReports()
{
    QStringList texts;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible()
                                                             && box->windowTitle() == "Settings Not Saved")
            texts << box->text();
    return texts;
}

// Returns once the GUI thread has handled every event posted before the
// call: a report posted by a write that flushPrefs waited for included.
void handlePostedEvents()
{
    bool handled = false;
    QMetaObject::invokeMethod(qApp, [&handled] { handled = true; }, Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(handled, 30000);
}

} // namespace

void tst_settings::fullDiskKeepsTheFile_data()
{
    QTest::addColumn<qint64>("left"); // bytes free
    QTest::newRow("full") << qint64(0);
    // QSettings' own lock file takes that page, and the file was left empty.
    QTest::newRow("one page from full") << qint64(4096);
}

// A save that the disk has no room for leaves the file as the last good
// save left it and says so once in the window, naming the file and the
// reason; once there is room, the next save writes, and nothing of the
// failed writes is left beside the file.
void tst_settings::fullDiskKeepsTheFile()
{
    QFETCH(qint64, left);
    SmallDisk disk;
    if (!disk.error.isEmpty())
        QSKIP(qPrintable(disk.error));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, disk.path());
    const QString file = disk.path() + "/Tonvista/Tonvista.conf";
    QCOMPARE(programSettings().fileName(), file);

    Harness h;
    h.start();
    const QByteArray saved = fileBytes(file);
    QVERIFY2(saved.contains("gridSwitch=0"), saved.constData());
    QVERIFY(disk.fill(left));

    h.ui.gridSwitch->click();
    h.controller->flushPrefs();
    QCOMPARE(fileBytes(file), saved);
    handlePostedEvents();
    const QStringList reports = notSavedReports();
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first(), QString("The settings could not be saved in “%1”: No space left on device.").arg(file));

    // Failing again, it says nothing new.
    h.ui.markerOut->click();
    h.controller->flushPrefs();
    QCOMPARE(fileBytes(file), saved);
    handlePostedEvents();
    QCOMPARE(notSavedReports().size(), 1);

    disk.unfill();
    h.controller->setPrefs();
    h.controller->flushPrefs();
    const Store written = fileStore(file);
    for (const char *key : {"gridSwitch", "markerOut"})
        QCOMPARE(written.value(key), QByteArray("1"));
    QCOMPARE(QDir(disk.path() + "/Tonvista").entryList(QDir::Files | QDir::Hidden), QStringList{"Tonvista.conf"});
    handlePostedEvents();
    QCOMPARE(notSavedReports().size(), 1);
}

void tst_settings::restore_data()
{
    QTest::addColumn<bool>("throughQSettings");
    QTest::addColumn<int>("bandWidth");
    QTest::addColumn<double>("centerFreq");
    QTest::addColumn<int>("audioChannel");
    QTest::addColumn<bool>("updateSpeed");
    QTest::addColumn<bool>("gridSwitch");
    QTest::addColumn<bool>("markerOut");
    QTest::addColumn<int>("fftChann");
    QTest::addColumn<int>("plotType");
    QTest::addColumn<int>("windowF");
    QTest::addColumn<int>("sampleSize");

    QTest::newRow("span 5, all on, written by the store")
        << true << 5 << 1234.5 << 1 << true << true << true << 1 << 1 << 3 << 2205;
    QTest::newRow("span 1, all off, file text")
        << false << 1 << 0.0 << 0 << false << false << false << 0 << 0 << 0 << 4410;
    QTest::newRow("span 6, mixed, file text")
        << false << 6 << 22050.0 << 3 << false << true << false << 1 << 1 << 2 << 1102;
    QTest::newRow("span 2, dBFS levels, written by the store")
        << true << 2 << 500.0 << 0 << true << false << true << 0 << 2 << 1 << 4410;

    // Any two keys mixed up in the restore, or in the save that follows,
    // show in one of these.
    const QMap<int, int> blockSize = {{4, 4410}, {5, 2205}, {6, 1102}};
    for (bool throughQSettings : {false, true})
        for (const NamedStore &stored : distinctStores) {
            const auto value = [&stored](const char *key) { return stored.store[key].toInt(); };
            QTest::addRow("%s, %s", stored.name, throughQSettings ? "written by the store" : "file text")
                << throughQSettings << value("bandWidth") << stored.store["centerFreq"].toDouble()
                << value("audioChannel") << bool(value("updateSpeed")) << bool(value("gridSwitch"))
                << bool(value("markerOut")) << value("fftChann") << value("plotType") << value("windowF")
                << blockSize[value("bandWidth")];
        }
}

void tst_settings::restore()
{
    QFETCH(bool, throughQSettings);
    QFETCH(int, bandWidth);
    QFETCH(double, centerFreq);
    QFETCH(int, audioChannel);
    QFETCH(bool, updateSpeed);
    QFETCH(bool, gridSwitch);
    QFETCH(bool, markerOut);
    QFETCH(int, fftChann);
    QFETCH(int, plotType);
    QFETCH(int, windowF);
    QFETCH(int, sampleSize);

    TemporarySettings settings;
    const QVariantMap values = {
        {"bandWidth", bandWidth}, {"centerFreq", centerFreq}, {"audioChannel", audioChannel},
        {"updateSpeed", int(updateSpeed)}, {"gridSwitch", int(gridSwitch)}, {"markerOut", int(markerOut)},
        {"fftChann", fftChann}, {"plotType", plotType}, {"windowF", windowF},
    };
    if (throughQSettings) {
        QSettings store = programSettings();
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            store.setValue(it.key(), it.value());
    } else {
        Store text;
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            text.insert(it.key(), it.value().toString().toUtf8());
        writeFile(settings, iniText(text));
    }

    Harness h;
    h.start();
    QCOMPARE(h.ui.bandWidth->value(), bandWidth);
    QCOMPARE(h.ui.centerFreq->value(), centerFreq);
    QCOMPARE(h.controller->storedDeviceIndex, audioChannel);
    QCOMPARE(h.ui.updateSpeed->isChecked(), updateSpeed);
    QCOMPARE(h.ui.gridSwitch->isChecked(), gridSwitch);
    QCOMPARE(h.ui.markerOut->isChecked(), markerOut);
    QCOMPARE(h.ui.fftChann->currentIndex(), fftChann);
    QCOMPARE(h.ui.plotType->currentIndex(), plotType);
    QCOMPARE(h.ui.windowF->currentIndex(), windowF);

    // What the threads read follows the restored controls.
    QCOMPARE(h.controller->bandwidthValue.load(), bandWidth);
    QCOMPARE(h.controller->sampleSize.load(), sampleSize);
    QCOMPARE(h.controller->windowFunction.load(), windowF);
    QCOMPARE(h.controller->updateSpeedOn.load(), updateSpeed);
    QCOMPARE(h.controller->markerOutOn.load(), markerOut);
    QCOMPARE(h.controller->fftChannIndex.load(), fftChann);
    QCOMPARE(h.controller->plotTypeIndex.load(), plotType);

    // The start-up's save writes back what it restored.
    verifyCleanFile(settings, h);
}

void tst_settings::plotTypeAndVolume_data()
{
    QTest::addColumn<QByteArray>("plotType"); // empty: no store at all
    QTest::addColumn<bool>("volumeEnabled");
    QTest::newRow("first launch") << QByteArray() << false;
    QTest::newRow("relative") << QByteArray("0") << false;
    QTest::newRow("absolute") << QByteArray("1") << true;
    QTest::newRow("dBFS") << QByteArray("2") << true;
    QTest::newRow("index past the end") << QByteArray("5") << true;
    QTest::newRow("negative index") << QByteArray("-3") << false;
}

void tst_settings::plotTypeAndVolume()
{
    QFETCH(QByteArray, plotType);
    QFETCH(bool, volumeEnabled);
    TemporarySettings settings;
    if (!plotType.isEmpty()) {
        Store store = storedSet;
        store["plotType"] = plotType;
        writeFile(settings, iniText(store));
    }
    Harness h;
    QVERIFY(h.ui.volume1->isEnabled());
    h.start();
    QCOMPARE(h.ui.volume1->isEnabled(), volumeEnabled);
}

void tst_settings::hostileIntegers_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("text");  // written into the file; empty: the key is left out
    QTest::addColumn<QVariant>("written"); // else written through QSettings
    QTest::addColumn<int>("lowest");
    QTest::addColumn<int>("highest");
    QTest::addColumn<Store>("base"); // the other keys

    // Each case on each of the stores that tell the keys apart: the keys
    // around the bad one must come back each under its own name.
    const auto row = [](const char *name, const char *key, const QByteArray &text, const QVariant &written,
                        int lowest, int highest) {
        for (const NamedStore &base : distinctStores)
            QTest::addRow("%s, on %s", name, base.name)
                << QString(key) << text << written << lowest << highest << base.store;
    };
    const QVariant none;
    // Pop-up indices that no longer fit are held to the first or last item.
    row("fftChann 7, two items", "fftChann", "7", none, 1, 1);
    row("fftChann -2", "fftChann", "-2", none, 0, 0);
    row("windowF -1", "windowF", "-1", none, 0, 0);
    row("windowF 9", "windowF", "9", none, 3, 3);
    row("plotType 3", "plotType", "3", none, 2, 2);
    row("windowF 99999999999", "windowF", "99999999999", none, 0, 3);
    // The span is held to 1..6; a value that is no integer reads as 0 first.
    row("bandWidth 0", "bandWidth", "0", none, 1, 1);
    row("bandWidth 7", "bandWidth", "7", none, 6, 6);
    row("bandWidth -5", "bandWidth", "-5", none, 1, 1);
    row("bandWidth 1e10", "bandWidth", "1e10", none, 1, 6);
    row("bandWidth abc", "bandWidth", "abc", none, 1, 1);
    row("bandWidth empty", "bandWidth", " ", none, 1, 1);
    row("bandWidth 1e10 by the store", "bandWidth", {}, QVariant(1e10), 1, 6);
    row("bandWidth -2^40 by the store", "bandWidth", {}, QVariant(-(qlonglong(1) << 40)), 1, 6);
    row("bandWidth a list by the store", "bandWidth", {}, QVariant(QStringList{"4", "5"}), 1, 1);
    // Check boxes: anything that is no integer is off.
    row("gridSwitch xyz", "gridSwitch", "xyz", none, 0, 0);
    row("markerOut a point", "markerOut", "@Point(1 2)", none, 0, 0);
    row("updateSpeed broken variant", "updateSpeed", "@Variant(\\0\\0\\0\\x7f\\xff)", none, 0, 0);
    row("gridSwitch a rect by the store", "gridSwitch", {}, QVariant(QRect(1, 2, 3, 4)), 0, 0);
    row("fftChann bytes", "fftChann", "\x01\x02\xff", none, 0, 0);
    row("audioChannel xyz", "audioChannel", "xyz", none, 0, 0);
    // A missing key among saved ones reads as 0, not as its default.
    row("windowF missing", "windowF", {}, none, 0, 0);
    row("gridSwitch missing", "gridSwitch", {}, none, 0, 0);
}

// One bad key in an otherwise good store: the control is held to a sound
// value, the other keys restore as stored, and the next save is clean.
void tst_settings::hostileIntegers()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, text);
    QFETCH(QVariant, written);
    QFETCH(int, lowest);
    QFETCH(int, highest);
    QFETCH(Store, base);

    TemporarySettings settings;
    Store store = base;
    store.remove(key);
    if (!text.isEmpty())
        store.insert(key, text);
    writeFile(settings, iniText(store));
    if (written.isValid()) {
        QSettings writer = programSettings();
        writer.setValue(key, written);
    }

    Harness h;
    h.start();
    const int value = controlValue(h, key);
    QVERIFY2(value >= lowest && value <= highest, qPrintable(QString::number(value)));
    for (const QString &other : savedKeys) {
        if (other == key)
            continue;
        if (other == "centerFreq")
            QCOMPARE(h.ui.centerFreq->value(), base[other].toDouble());
        else
            QVERIFY2(controlValue(h, other) == base[other].toInt(),
                     qPrintable(QString("%1 is %2").arg(other).arg(controlValue(h, other))));
    }
    const int span = h.ui.bandWidth->value();
    QCOMPARE(h.controller->bandwidthValue.load(), span);
    QCOMPARE(h.controller->sampleSize.load(), span <= 4 ? 4410 : span == 5 ? 2205 : 1102);
    verifyCleanFile(settings, h);
}

void tst_settings::hostileCenterFreq_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QVariant>("written");
    QTest::addColumn<double>("lowest");
    QTest::addColumn<double>("highest");
    QTest::addColumn<int>("viewOffset"); // the spectrum view's offset from its own wake-up
    QTest::addColumn<Store>("base");     // the other keys

    const auto row = [](const char *name, const QByteArray &text, const QVariant &written, double lowest,
                        double highest, int viewOffset) {
        for (const NamedStore &base : distinctStores)
            QTest::addRow("%s, on %s", name, base.name)
                << text << written << lowest << highest << viewOffset << base.store;
    };
    const QVariant none;
    // The view holds its offset to 0 .. 44000, the last offset whose 1000
    // columns stay inside its copy of the line.
    row("nan", "nan", none, 0.0, 22050.0, 0);
    row("abc", "abc", none, 0.0, 0.0, 0);
    row("-5", "-5", none, 0.0, 0.0, 0);
    row("1e30", "1e30", none, 22050.0, 22050.0, 44000);
    // Just past either end of int.
    row("3e9", "3e9", none, 22050.0, 22050.0, 44000);
    row("-3e9", "-3e9", none, 0.0, 0.0, 0);
    row("1e300", "1e300", none, 0.0, 22050.0, 44000);
    row("inf", "inf", none, 0.0, 22050.0, 44000);
    row("-inf", "-inf", none, 0.0, 22050.0, 0);
    row("missing", {}, none, 0.0, 0.0, 0);
    row("nan by the store", {}, QVariant(std::nan("")), 0.0, 22050.0, 0);
    row("inf by the store", {}, QVariant(HUGE_VAL), 0.0, 22050.0, 44000);
    row("-inf by the store", {}, QVariant(-HUGE_VAL), 0.0, 22050.0, 0);
    row("3e9 by the store", {}, QVariant(3e9), 22050.0, 22050.0, 44000);
    row("float by the store", {}, QVariant(440.5f), 440.5, 440.5, 440);
}

void tst_settings::hostileCenterFreq()
{
    QFETCH(QByteArray, text);
    QFETCH(QVariant, written);
    QFETCH(double, lowest);
    QFETCH(double, highest);
    QFETCH(int, viewOffset);
    QFETCH(Store, base);

    TemporarySettings settings;
    Store store = base;
    store.remove("centerFreq");
    if (!text.isEmpty())
        store.insert("centerFreq", text);
    writeFile(settings, iniText(store));
    if (written.isValid()) {
        QSettings writer = programSettings();
        writer.setValue("centerFreq", written);
    }

    Harness h;
    // The views wake first, each reading its own keys; the controller's
    // start-up then sets the offset in force.
    awakeViews(&h.ui);
    QCOMPARE(h.ui.sView->specOffSet, viewOffset);
    h.controller->awakeFromNib();
    const double value = h.ui.centerFreq->value();
    QVERIFY2(std::isfinite(value) && value >= lowest && value <= highest, qPrintable(QString::number(value)));
    for (const QString &other : savedKeys)
        if (other != "centerFreq")
            QVERIFY2(controlValue(h, other) == base[other].toInt(),
                     qPrintable(QString("%1 is %2").arg(other).arg(controlValue(h, other))));
    QCOMPARE(h.ui.sView->specOffSet, h.controller->spectrumOffSet.load());
    verifyCleanFile(settings, h);
}

// Saved settings are recognised by the span key: without it the others are
// not restored either.
void tst_settings::missingSpanKeyMeansFirstLaunch()
{
    TemporarySettings settings;
    Store store = storedSet;
    store.remove("bandWidth");
    writeFile(settings, iniText(store));
    Harness h;
    h.start();
    QCOMPARE(h.ui.bandWidth->value(), 3);
    QCOMPARE(h.ui.centerFreq->value(), 66.0);
    QVERIFY(!h.ui.gridSwitch->isChecked());
    QCOMPARE(h.ui.fftChann->currentIndex(), 0);
    QCOMPARE(h.ui.windowF->currentIndex(), 1);
    QCOMPARE(h.controller->storedDeviceIndex, 0);
    verifyCleanFile(settings, h);
}

void tst_settings::damagedFile_data()
{
    QTest::addColumn<QByteArray>("bytes");

    QByteArray noise;
    quint32 state = 12345;
    for (int i = 0; i < 4096; ++i) {
        state = state * 1664525u + 1013904223u;
        noise += char(state >> 24);
    }
    QTest::newRow("noise") << noise;
    QTest::newRow("noise after good keys") << iniText(storedSet) + noise;
    QTest::newRow("good keys after noise") << noise + '\n' + iniText(storedSet);
    QTest::newRow("NUL bytes") << QByteArray(512, '\0');
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("unterminated section") << QByteArray("[General\nbandWidth=2\nwindowF=3");
    QTest::newRow("values with bytes")
        << QByteArray("[General]\nbandWidth=\xff\xfe\x01\ncenterFreq=\x80\x80\nwindowF=\"\nfftChann=@Variant(\n");
    QTest::newRow("key without value") << QByteArray("[General]\nbandWidth\ncenterFreq=\nwindowF==\n");
    QTest::newRow("very long value") << "[General]\nbandWidth=" + QByteArray(200000, '9') + "\n";
}

// Whatever the file holds, start-up gives controls in their ranges and the
// save that follows writes the nine keys cleanly.
void tst_settings::damagedFile()
{
    QFETCH(QByteArray, bytes);
    TemporarySettings settings;
    writeFile(settings, bytes);

    Harness h;
    h.start();
    QVERIFY(h.ui.bandWidth->value() >= 1 && h.ui.bandWidth->value() <= 6);
    QCOMPARE(h.controller->bandwidthValue.load(), h.ui.bandWidth->value());
    const double centre = h.ui.centerFreq->value();
    QVERIFY(std::isfinite(centre) && centre >= 0 && centre <= 22050);
    for (const QComboBox *popup : {h.ui.fftChann, h.ui.plotType, h.ui.windowF}) {
        QVERIFY(popup->currentIndex() >= 0);
        QVERIFY(popup->currentIndex() < popup->count());
    }
    QCOMPARE(h.controller->windowFunction.load(), h.ui.windowF->currentIndex());
    verifyCleanFile(settings, h);
}

void tst_settings::trigger_data()
{
    QTest::addColumn<QByteArray>("mode");  // as the file holds it; empty: the key is left out
    QTest::addColumn<QByteArray>("level");
    QTest::addColumn<int>("expectedMode"); // the pop-up's index
    QTest::addColumn<int>("expectedLevel"); // the slider's, in hundredths

    QTest::newRow("a file from before the trigger: Off at 0, no keys added")
        << QByteArray() << QByteArray() << 0 << 0;
    QTest::newRow("Off at 0 written: the keys go") << QByteArray("0") << QByteArray("0") << 0 << 0;
    QTest::newRow("Off at 0.5") << QByteArray("0") << QByteArray("0.5") << 0 << 50;
    QTest::newRow("Rising at 0.25") << QByteArray("1") << QByteArray("0.25") << 1 << 25;
    QTest::newRow("Falling at -1") << QByteArray("2") << QByteArray("-1") << 2 << -100;
    QTest::newRow("Falling at 1") << QByteArray("2") << QByteArray("1") << 2 << 100;
    QTest::newRow("Rising at -0.07") << QByteArray("1") << QByteArray("-0.07") << 1 << -7;
    QTest::newRow("mode 3: Off") << QByteArray("3") << QByteArray("0.5") << 0 << 50;
    QTest::newRow("mode -1: Off") << QByteArray("-1") << QByteArray("0.5") << 0 << 50;
    QTest::newRow("mode as text: Off") << QByteArray("rising") << QByteArray("0.5") << 0 << 50;
    QTest::newRow("level 1.5: 0") << QByteArray("1") << QByteArray("1.5") << 1 << 0;
    QTest::newRow("level -2: 0") << QByteArray("1") << QByteArray("-2") << 1 << 0;
    QTest::newRow("level nan: 0") << QByteArray("1") << QByteArray("nan") << 1 << 0;
    QTest::newRow("level inf: 0") << QByteArray("1") << QByteArray("inf") << 1 << 0;
    QTest::newRow("level as text: 0") << QByteArray("1") << QByteArray("high") << 1 << 0;
    QTest::newRow("level alone") << QByteArray() << QByteArray("0.5") << 0 << 50;
}

// The scope's trigger beside the nine: read defensively, shown, handed to
// the view, and written back by the start-up's save with the nine unchanged;
// at Off and 0 its keys are left out, as a file from before has them.
void tst_settings::trigger()
{
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, level);
    QFETCH(int, expectedMode);
    QFETCH(int, expectedLevel);
    TemporarySettings settings;
    Store stored = storedSet;
    if (!mode.isEmpty())
        stored["triggerMode"] = mode;
    if (!level.isEmpty())
        stored["triggerLevel"] = level;
    writeFile(settings, iniText(stored));
    Harness h;
    h.start();

    QCOMPARE(h.ui.triggerMode->currentIndex(), expectedMode);
    QCOMPARE(h.ui.triggerLevel->value(), expectedLevel);
    char shown[16];
    std::snprintf(shown, sizeof shown, "%.2f", expectedLevel / 100.0);
    QCOMPARE(h.ui.triggerLevelValue->text(), QString(shown));
    const auto [viewMode, viewLevel] = TestAccess::trigger(*h.ui.oScopeView);
    QCOMPARE(int(viewMode), expectedMode);
    QCOMPARE(viewLevel, float(expectedLevel) / 100.0f);

    verifyCleanFile(settings, h);
    const Store file = fileStore(settings);
    if (expectedMode == 0 && expectedLevel == 0) {
        QVERIFY(!file.contains("triggerMode") && !file.contains("triggerLevel"));
        return;
    }
    QCOMPARE(file.value("triggerMode"), QByteArray::number(expectedMode));
    bool ok = false;
    QCOMPARE(QString::fromUtf8(file.value("triggerLevel")).toDouble(&ok), expectedLevel / 100.0);
    QVERIFY(ok);
}

// The user's change of the trigger is saved at once, with the new value;
// a change made by the program (as the restore makes it) is not a save.
void tst_settings::triggerSavedOnChange()
{
    TemporarySettings settings;
    Harness h;
    h.start();
    h.ui.triggerLevel->setValue(30);
    h.controller->flushPrefs();
    QVERIFY(!fileStore(settings).contains("triggerLevel"));

    QTest::keyClick(h.ui.triggerLevel, Qt::Key_Up);
    QTest::keyClick(h.ui.triggerMode, Qt::Key_Down);
    QCoreApplication::processEvents();
    h.controller->flushPrefs();
    const Store file = fileStore(settings);
    QCOMPARE(file.value("triggerLevel").toDouble(), 0.31);
    QCOMPARE(file.value("triggerMode"), QByteArray("1"));
}

void tst_settings::traceHoldRestored_data()
{
    QTest::addColumn<QByteArray>("stored"); // empty: no key, as an older file
    QTest::addColumn<int>("expected");     // the Hold pop-up's index
    QTest::newRow("older file") << QByteArray() << 0;
    QTest::newRow("off") << QByteArray("0") << 0;
    QTest::newRow("peak") << QByteArray("1") << 1;
    QTest::newRow("minimum") << QByteArray("2") << 2;
    QTest::newRow("3, out of range") << QByteArray("3") << 0;
    QTest::newRow("-1") << QByteArray("-1") << 0;
    QTest::newRow("beyond int") << QByteArray("99999999999") << 0;
    QTest::newRow("text") << QByteArray("Peak") << 0;
}

// The hold's key beside the nine: restored into the pop-up and the view,
// anything out of range as off; the other keys restore as they would
// without it, and the start-up's save writes the key only while the hold
// is on, so that with it off the file is what older versions wrote.
void tst_settings::traceHoldRestored()
{
    QFETCH(QByteArray, stored);
    QFETCH(int, expected);
    TemporarySettings settings;
    writeFile(settings, iniText(stored.isEmpty() ? storedSet : with(storedSet, {{"traceHold", stored}})));
    Harness h;
    h.start();
    QCOMPARE(h.ui.traceHold->currentIndex(), expected);
    QCOMPARE(int(h.ui.sView->holdMode()), expected);
    QCOMPARE(h.ui.bandWidth->value(), 4);
    QCOMPARE(h.ui.windowF->currentIndex(), 2);
    h.controller->flushPrefs();
    verifyCleanFile(settings, h);
    const Store file = fileStore(settings);
    QCOMPARE(file.contains("traceHold"), expected != 0);
    if (expected != 0)
        QCOMPARE(file["traceHold"], QByteArray::number(expected));
}

// Chosen in the pop-up, the hold is saved at once and back at the next
// start; chosen off, its key goes.
void tst_settings::traceHoldRoundTrip()
{
    TemporarySettings settings;
    for (const int mode : {2, 1, 0}) {
        {
            Harness h;
            h.start();
            h.ui.traceHold->setCurrentIndex(mode);
            emit h.ui.traceHold->activated(mode);
            h.controller->flushPrefs();
            QCOMPARE(fileStore(settings).contains("traceHold"), mode != 0);
        }
        Harness next;
        next.start();
        QCOMPARE(next.ui.traceHold->currentIndex(), mode);
        QCOMPARE(next.ui.sView->holdMode(), HoldMode(mode));
    }
}

namespace {
// What this instance does after the other instance's write.
enum class OwnChange { span, grid, gridTwice, holdOff };
}
Q_DECLARE_METATYPE(OwnChange)

void tst_settings::savesKeepAnotherWritersChanges_data()
{
    QTest::addColumn<Store>("theirs"); // keys the other instance writes; "" for a key it removes
    QTest::addColumn<OwnChange>("own");
    QTest::addColumn<Store>("expected"); // keys in the file after this one's save; "" for none

    const Store theirGrid = {{"gridSwitch", "1"}, {"markerB", "123"}};
    QTest::newRow("their keys beside our span") << theirGrid << OwnChange::span
                                                << with(theirGrid, {{"bandWidth", "5"}, {"traceHold", "2"}});
    QTest::newRow("their hold off, our span") << Store{{"traceHold", ""}} << OwnChange::span
                                              << Store{{"bandWidth", "5"}, {"traceHold", ""}};
    QTest::newRow("our hold off, their marker B") << Store{{"markerB", "123"}} << OwnChange::holdOff
                                                  << Store{{"markerB", "123"}, {"traceHold", ""}, {"bandWidth", "4"}};
    QTest::newRow("a key both set, ours last") << Store{{"gridSwitch", "0"}, {"windowF", "3"}} << OwnChange::grid
                                               << Store{{"gridSwitch", "1"}, {"windowF", "3"}};
    // Ticked and unticked before a write: back to the value it read, and
    // still the user's last choice.
    QTest::newRow("a key both set, ours back as read") << Store{{"gridSwitch", "1"}} << OwnChange::gridTwice
                                                        << Store{{"gridSwitch", "0"}};
    // The reader would take the file for none: the whole state goes in.
    Store emptied;
    for (const QString &key : savedKeys)
        emptied[key] = "";
    QTest::newRow("a file emptied meanwhile") << emptied << OwnChange::grid
                                              << Store{{"bandWidth", "4"}, {"gridSwitch", "1"}, {"windowF", "1"},
                                                       {"traceHold", "2"}};
}

// Another instance's write between the start-up and a save of this one (the
// file written here, as another process writes it): the save changes in the
// file only what this instance changed, whatever its order.
void tst_settings::savesKeepAnotherWritersChanges()
{
    QFETCH(Store, theirs);
    QFETCH(OwnChange, own);
    QFETCH(Store, expected);
    TemporarySettings settings;
    writeFile(settings, iniText(with(defaults, {{"bandWidth", "4"}, {"traceHold", "2"}})));
    Harness h;
    h.start();
    Store file = fileStore(settings);
    for (auto it = theirs.cbegin(); it != theirs.cend(); ++it)
        if (it.value().isEmpty())
            file.remove(it.key());
        else
            file[it.key()] = it.value();
    writeFile(settings, iniText(file));

    switch (own) {
    case OwnChange::span:
        h.ui.bandWidth->setValue(5);
        break;
    case OwnChange::grid:
        h.ui.gridSwitch->click();
        break;
    case OwnChange::gridTwice:
        h.ui.gridSwitch->click();
        h.ui.gridSwitch->click();
        break;
    case OwnChange::holdOff:
        h.ui.traceHold->setCurrentIndex(0);
        emit h.ui.traceHold->activated(0);
        break;
    }
    h.controller->flushPrefs();
    const Store saved = fileStore(settings);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(saved.value(it.key()) == it.value(),
                 qPrintable(QString("%1 is “%2”, not “%3”\n").arg(it.key(), saved.value(it.key()), it.value())
                            + fileBytes(settings)));
    for (const QString &key : savedKeys)
        QVERIFY2(saved.contains(key), qPrintable(key + " missing"));
}

void tst_settings::trackPeakRestored_data()
{
    QTest::addColumn<QByteArray>("stored"); // empty: no key, as an older file
    QTest::addColumn<bool>("expected");
    QTest::newRow("older file") << QByteArray() << false;
    QTest::newRow("on") << QByteArray("1") << true;
    QTest::newRow("off") << QByteArray("0") << false;
    QTest::newRow("2, a later version's") << QByteArray("2") << false;
    QTest::newRow("text") << QByteArray("true") << false;
}

// Track Peak is remembered while it is on, and only then: anything but 1 is
// off, the other keys restore as ever; ticked or unticked in the Edit menu,
// it is saved at once and back at the next start.
void tst_settings::trackPeakRestored()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, expected);
    TemporarySettings settings;
    writeFile(settings, iniText(stored.isEmpty() ? storedSet : with(storedSet, {{"trackPeak", stored}})));
    {
        Harness h;
        h.start();
        QCOMPARE(h.ui.actionTrackPeak->isChecked(), expected);
        QCOMPARE(h.ui.bandWidth->value(), 4);
        h.controller->flushPrefs();
        verifyCleanFile(settings, h);
        QCOMPARE(fileStore(settings).value("trackPeak"), expected ? QByteArray("1") : QByteArray());
        h.ui.actionTrackPeak->trigger();
        QVERIFY(h.ui.markerOut->isChecked() || expected);
        h.controller->flushPrefs();
        QCOMPARE(fileStore(settings).value("trackPeak"), expected ? QByteArray() : QByteArray("1"));
    }
    Harness next;
    next.start();
    QCOMPARE(next.ui.actionTrackPeak->isChecked(), !expected);
}

QTEST_MAIN(tst_settings)
#include "tst_settings.moc"
