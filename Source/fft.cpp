#include "fft.h"

#include "platform/SettingsStore.h"
#include "platform/WheelWithFocus.h"
#include "ui_tonvista.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QMainWindow>
#include <QMessageBox>
#include <QPrinter>
#include <QUrl>
#include <QSignalBlocker>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace {

// Keeps `copy` equal to read(control) from now on. The connection lives as
// long as `owner`, the controller that holds the copy.
template <typename Control, typename Value, typename Signal, typename Read>
void mirror(QObject *owner, Control *control, Signal signal, std::atomic<Value> &copy, Read read)
{
    copy = read(control);
    QObject::connect(control, signal, owner, [control, &copy, read] { copy = read(control); });
}

void mirrorIndex(QObject *owner, QComboBox *popup, std::atomic<int> &copy)
{
    mirror(owner, popup, &QComboBox::currentIndexChanged, copy,
           [](QComboBox *p) { return p->currentIndex(); });
}

void mirrorState(QObject *owner, QAbstractButton *button, std::atomic<bool> &copy)
{
    mirror(owner, button, &QAbstractButton::toggled, copy,
           [](QAbstractButton *b) { return b->isChecked(); });
}

bool missingFile(const QUrl &page)
{
    return page.isLocalFile() && !QFileInfo::exists(page.toLocalFile());
}

// The controller whose save an exit() finishes: the one started last, until
// it is destroyed.
std::atomic<fft *> exitingController{nullptr};

} // namespace

// A source's description can be of any length (a server gives what a
// card's driver or a user wrote), and the pop-up and its list are as wide as
// their widest item: an item wider than 40 capital X shows elided in the
// middle, where descriptions of one card differ least (their start names the
// card, their end the port), with the full text as its tooltip. That width
// fits the space the window has beside the other inputs, so the window keeps
// its size. The pop-up's own tooltip is the current source's full name.
QString boundedDeviceTitle(const QComboBox *popup, const QString &title, const QString &suffix)
{
    constexpr int shownCharacters = 40;
    const QFontMetrics metrics = popup->fontMetrics();
    const int width = shownCharacters * metrics.horizontalAdvance(QLatin1Char('X')) - metrics.horizontalAdvance(suffix);
    return metrics.elidedText(title, Qt::ElideMiddle, width) + suffix;
}

static void boundDevicePopUp(QComboBox *popup)
{
    const auto showCurrentInToolTip = [popup] {
        popup->setToolTip(popup->itemData(popup->currentIndex(), Qt::ToolTipRole).toString());
    };
    QObject::connect(popup, &QComboBox::currentIndexChanged, popup, showCurrentInToolTip);
    QAbstractItemModel *items = popup->model();
    QObject::connect(items, &QAbstractItemModel::rowsInserted, popup,
                     [popup, items, showCurrentInToolTip](const QModelIndex &, int first, int last) {
                         for (int row = first; row <= last; ++row) {
                             const QModelIndex item = items->index(row, popup->modelColumn());
                             const QString text = item.data(Qt::DisplayRole).toString();
                             items->setData(item, text, Qt::ToolTipRole);
                             items->setData(item, boundedDeviceTitle(popup, text), Qt::DisplayRole);
                         }
                         showCurrentInToolTip();
                     });
}

void buildMainWindow(QMainWindow *window, Ui::mainWindow *ui)
{
    ui->setupUi(window);
    boundDevicePopUp(ui->audioDevicePopUp);
    takeWheelOnlyWithFocus(window);
    // The spectrum plot has the focus first: its arrow keys move the
    // marker, and a pop-up that had it from the start would take the first
    // wheel turned over it.
    ui->sView->setFocus();
}

void awakeViews(Ui::mainWindow *ui)
{
    ui->sView->awakeFromNib();
    ui->waterFall->awakeFromNib();
    ui->oScopeView->awakeFromNib();
}

void safeSetPopup(QComboBox *popup, int index)
{
    const int items = popup->count();
    if (items <= 0)
        return;
    popup->setCurrentIndex(std::clamp(index, 0, items - 1));
}

fft::fft(QMainWindow *mainWindow, Ui::mainWindow *ui, AudioDevice *audioDevices, QObject *parent)
    : QObject(parent), mainWindow(mainWindow), ui(ui), audioDevices(audioDevices),
      spectrumViewsUpdate(this, [this] {
          this->ui->waterFall->update();
          this->ui->sView->update();
      }),
      // Threads: the writer's thread reports, the GUI thread shows; Qt's
      // event queue is all they share. In the log at once as well: a write on
      // the way out has no window left to show it.
      settingsWriter([this](const QString &file, const QString &reason) {
          qWarning().noquote() << QString("The settings could not be saved in “%1”: %2.").arg(file, reason);
          QMetaObject::invokeMethod(this, [this, file, reason] { settingsNotSaved(file, reason); },
                                    Qt::QueuedConnection);
      }),
      deviceListUpdate(this, [this] { deviceListChanged(); }),
      inputStoppedUpdate(this, [this] { inputStopped(); }),
      inputSuspendedUpdate(this, [this] { showSuspension(); })
{
    for (Mixfft::Buffer *buffer : {&xRe, &txRe, &bothChans, &xIm, &yRe, &yIm, &spectrumLine,
                                   &avergaeSpectrumLine})
        *buffer = Mixfft::allocateBuffer(capacity);
    prepareWindowTables();
    watchControls();
    connectActions();
    mainWindow->installEventFilter(this);
    startPassThread();
}

fft::~fft()
{
    fft *self = this;
    exitingController.compare_exchange_strong(self, nullptr);
    if (audioDevices)
        audioDevices->setChangeProc(nullptr, nullptr);
    stopPassThread();
}

void fft::awakeFromNib()
{
    // Told of every list from here on: one that comes after the question
    // below is heard of.
    if (audioDevices)
        audioDevices->setChangeProc(&fft::deviceChanged, this);
    // A server that has not answered yet (late, or not there) lets the
    // window open at once, and the settings are written only by an end
    // until it does: a server without sources then ends the program with
    // the store as it was.
    awaitingFirstAnswer = audioDevices && !audioDevices->serverAnswered();
    StartNow = awaitingFirstAnswer ? 0 : 1;
    ui->centerFreq->setMaximum(22050);
    restoreSettings();
    ui->sView->setHoldMode(HoldMode(ui->traceHold->currentIndex()));
    ui->sView->setTrackPeak(ui->actionTrackPeak->isChecked());

    doFilter = false;
    windowFunction = ui->windowF->currentIndex();

    Fc = ui->slideFc->value();
    Bp = ui->slideBp->value();
    {
        const QSignalBlocker fcBlocker(ui->filterFc);
        const QSignalBlocker bpBlocker(ui->filterBp);
        ui->filterFc->setValue(2500);
        ui->filterBp->setValue(ui->slideBp->value());
    }
    doFilter = ui->filters->isChecked();
    isRunning = false;

    // Waiting, the empty pop-up says why, and Run shows that nothing records.
    if (awaitingFirstAnswer) {
        getAudioDeviceList(storedDeviceIndex, storedDeviceName);
        showRunState();
    } else
        listStartupDevices();

    specOffSet(nullptr);
    configPort(nullptr);
    ui->sView->update();
    if (ui->plotType->currentIndex() <= 0)
        ui->volume1->setEnabled(false);
    // The store is complete on disk before the window shows, or once the
    // server has answered.
    if (!awaitingFirstAnswer)
        flushPrefs();
    // Registered after that first write, so that exit() runs the hook before
    // it destroys anything the writer uses: exit handlers and the
    // destructors of statics run in the reverse order of their registration.
    exitingController = this;
    static std::once_flag registered;
    std::call_once(registered, [] { on_exit(&fft::endOnExit, nullptr); });
}

void fft::listStartupDevices()
{
    if (defaultInputWanted && audioDevices)
        if (const std::optional<AudioDeviceID> input = audioDevices->defaultInputDevice())
            storedDeviceName = audioDevices->uid(*input);
    if (getAudioDeviceList(storedDeviceIndex, storedDeviceName) == 0) {
        noInputAlert();
        endProgram();
    }
}

void fft::endOnExit(int status, void *)
{
    fft *controller = exitingController.exchange(nullptr);
    if (!controller)
        return;
    // Qt calls exit() on the GUI thread; from any other, the widgets are not
    // this thread's to read, and only what is pending is written.
    if (QThread::currentThread() == controller->thread()) {
        controller->StartNow = 1;
        controller->setPrefs();
    }
    controller->endProgram(status);
}

void fft::settingsNotSaved(const QString &file, const QString &reason)
{
    // Not modal: the program goes on recording, and the next save tries
    // again. Once for a run of failed writes, not once a write.
    auto *box = new QMessageBox(QMessageBox::Warning, "Settings Not Saved",
                                QString("The settings could not be saved in “%1”: %2.").arg(file, reason),
                                QMessageBox::Ok, mainWindow);
    box->setInformativeText("The file keeps the settings saved before. Later changes are saved as soon as the "
                            "file can be written again.");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

void fft::noInputAlert()
{
    QMessageBox alert(QMessageBox::Warning, "There are no audio input devices.",
                      "There are no audio input devices.", QMessageBox::Ok, mainWindow);
    // The second line says why: nothing to record from, nobody to ask, or
    // a list that failed.
    const QString reason = noInputReason();
    alert.setInformativeText("Quitting...\n" + reason);
    // In the log as well, for a start from a terminal or a session where
    // nobody sees the alert.
    qInfo().noquote() << alert.text() << reason;
    endingWithoutInput = true;
    alert.exec();
}

void fft::restoreSettings()
{
    const QSettings store = openSettings();
    // The saves write only what changes from here on: another instance's
    // changes to the rest stay.
    settingsWriter.startFrom(storeContents(store));
    const QSignalBlocker spanBlocker(ui->bandWidth);
    if (store.contains(wholeStoreKey)) {
        ui->bandWidth->setValue(std::clamp(readInt(store, "bandWidth"), 1, 6));
        ui->centerFreq->setValue(std::clamp(readFloat(store, "centerFreq"), 0.0f, 22050.0f));
        ui->gridSwitch->setChecked(readInt(store, "gridSwitch") != 0);
        ui->updateSpeed->setChecked(readInt(store, "updateSpeed") != 0);
        ui->markerOut->setChecked(readInt(store, "markerOut") != 0);
        safeSetPopup(ui->fftChann, readInt(store, "fftChann"));
        storedDeviceIndex = readInt(store, "audioChannel");
        storedDeviceName = readString(store, "audioDeviceName");
        safeSetPopup(ui->plotType, readInt(store, "plotType"));
        safeSetPopup(ui->windowF, readInt(store, "windowF"));
        // Not clamped: a mode from a later version, or garbage, is Off.
        const int mode = readInt(store, "triggerMode");
        ui->triggerMode->setCurrentIndex(mode >= 0 && mode < ui->triggerMode->count() ? mode : 0);
        const float level = readFloat(store, "triggerLevel");
        ui->triggerLevel->setValue(std::abs(level) <= 1.0f ? int(std::lround(level * 100.0f)) : 0);
        // Not one of the nine: missing in older files, and then off, as a
        // value out of range is.
        const int hold = readInt(store, "traceHold");
        ui->traceHold->setCurrentIndex(hold >= 0 && hold < ui->traceHold->count() ? hold : 0);
        // Only 1 is on: missing, garbage or a later version's value is off.
        ui->actionTrackPeak->setChecked(readInt(store, "trackPeak") == 1);
    } else {
        ui->bandWidth->setValue(3);
        ui->centerFreq->setValue(66.0);
        ui->gridSwitch->setChecked(false);
        safeSetPopup(ui->fftChann, 0);
        safeSetPopup(ui->plotType, 0);
        ui->markerOut->setChecked(false);
        safeSetPopup(ui->windowF, 1);
        ui->traceHold->setCurrentIndex(0);
        ui->actionTrackPeak->setChecked(false);
        ui->updateSpeed->setChecked(false);
        ui->triggerMode->setCurrentIndex(0);
        ui->triggerLevel->setValue(0);
        storedDeviceIndex = 0;
        // A first launch records from the input the user has made the
        // default: the first in the list is, on most desktops, the monitor
        // of an output.
        const std::optional<AudioDeviceID> input = audioDevices ? audioDevices->defaultInputDevice() : std::nullopt;
        storedDeviceName = input ? audioDevices->uid(*input) : QString();
        defaultInputWanted = !input;
    }
}

void fft::setPrefs(QObject *)
{
    if (!StartNow)
        return;
    // With no device selected (none listed, or the chosen one away) the
    // remembered choice is saved, never a device that stands in for it.
    const bool selected = ui->audioDevicePopUp->currentIndex() >= 0;
    const int device = selected ? ui->audioDevicePopUp->currentIndex() : storedDeviceIndex;
    const QString deviceName = selected ? selectedDeviceName() : storedDeviceName;
    // Any other key that the file held when it was read (a damaged or
    // hand-edited file's) goes with the first write.
    SettingsSnapshot snapshot{
        {"bandWidth", ui->bandWidth->value()},
        {"centerFreq", double(float(ui->centerFreq->value()))},
        {"audioChannel", device},
        {"updateSpeed", int(ui->updateSpeed->isChecked())},
        {"gridSwitch", int(ui->gridSwitch->isChecked())},
        {"markerOut", int(ui->markerOut->isChecked())},
        {"fftChann", ui->fftChann->currentIndex()},
        {"plotType", ui->plotType->currentIndex()},
        {"windowF", ui->windowF->currentIndex()},
        // Besides the index, which readers of the nine keys know: the device
        // itself, wherever it comes in the list.
        {"audioDeviceName", deviceName},
    };
    // Marker B once placed, and only then: a file from a run without it
    // stays as it was.
    if (const std::optional<int> markerB = ui->sView->markerB())
        snapshot.push_back({"markerB", *markerB});
    // The scope's trigger once moved off Off at 0, and only then: a file
    // from a run that never used it stays as it was.
    if (ui->triggerMode->currentIndex() != 0 || ui->triggerLevel->value() != 0) {
        snapshot.push_back({"triggerMode", ui->triggerMode->currentIndex()});
        snapshot.push_back({"triggerLevel", ui->triggerLevel->value() / 100.0});
    }
    // Only while on: with the hold off the file is the one older versions
    // wrote and read.
    if (ui->traceHold->currentIndex() > 0)
        snapshot.append({"traceHold", ui->traceHold->currentIndex()});
    if (ui->actionTrackPeak->isChecked())
        snapshot.append({"trackPeak", 1});
    settingsWriter.store(std::move(snapshot));
}

void fft::flushPrefs()
{
    settingsWriter.flush();
}

void fft::watchControls()
{
    mirrorIndex(this, ui->fftChann, fftChannIndex);
    mirrorIndex(this, ui->audioChannel, audioChannelIndex);
    mirrorIndex(this, ui->msDiv, msDivIndex);
    mirrorIndex(this, ui->filterType, filterTypeIndex);
    mirrorIndex(this, ui->plotType, plotTypeIndex);
    mirrorIndex(this, ui->averageSamples, averageSamplesIndex);
    mirrorIndex(this, ui->windowF, windowFunction);
    mirrorState(this, ui->paused, pausedOn);
    mirrorState(this, ui->updateSpeed, updateSpeedOn);
    mirrorState(this, ui->markerOut, markerOutOn);
    const auto tabShown = [](const char *label) {
        return [label](QTabWidget *tabs) { return tabs->tabText(tabs->currentIndex()) == label; };
    };
    mirror(this, ui->tabV, &QTabWidget::currentChanged, waterFallShown, tabShown("WaterFall"));
    mirror(this, ui->tabV, &QTabWidget::currentChanged, oscilloscopeShown, tabShown("Oscilloscope"));
}

void fft::connectActions()
{
    connect(ui->bandWidth, &QSlider::valueChanged, this, [this] { specOffSet(ui->bandWidth); });
    connect(ui->offS, &QSlider::valueChanged, this, [this] { specOffSet(ui->offS); });
    connect(ui->slideFc, &QSlider::valueChanged, this, [this] { setFc(ui->slideFc); });
    connect(ui->filterFc, &QSpinBox::valueChanged, this, [this] { setFc(ui->filterFc); });
    connect(ui->slideBp, &QSlider::valueChanged, this, [this] { setBp(ui->slideBp); });
    connect(ui->filterBp, &QSpinBox::valueChanged, this, [this] { setBp(ui->filterBp); });
    connect(ui->filters, &QCheckBox::clicked, this, [this] { filters(ui->filters); });
    connect(ui->markerOut, &QCheckBox::clicked, this, [this] { markerMode(ui->markerOut); });
    connect(ui->gridSwitch, &QCheckBox::clicked, this, [this] { grid(ui->gridSwitch); });
    connect(ui->paused, &QPushButton::clicked, this, [this] { paused(ui->paused); });
    connect(ui->traceHold, &QComboBox::activated, this, [this] { traceHold(ui->traceHold); });
    connect(ui->actionClearHold, &QAction::triggered, ui->sView, &specView::clearHold);
    // The held levels mean nothing once the bins mean something else. After
    // watchControls: the passes see the new control states by the clear.
    for (QComboBox *popup : {ui->windowF, ui->plotType, ui->averageSamples, ui->fftChann, ui->filterType})
        connect(popup, &QComboBox::currentIndexChanged, ui->sView, &specView::clearHold);
    connect(ui->filters, &QCheckBox::clicked, ui->sView, &specView::clearHold);
    connect(ui->filterFc, &QSpinBox::valueChanged, ui->sView, &specView::clearHold);
    connect(ui->filterBp, &QSpinBox::valueChanged, ui->sView, &specView::clearHold);
    connect(ui->audioDevicePopUp, &QComboBox::activated, this, [this] { configInput(ui->audioDevicePopUp); });
    connect(ui->runSwitch, &QCheckBox::clicked, this, [this] { devStop(ui->runSwitch); });
    connect(ui->windowF, &QComboBox::activated, this, [this] { upDate(ui->windowF); });
    connect(ui->plotType, &QComboBox::activated, this, [this] { upDate(ui->plotType); });
    connect(ui->volume1, &QSlider::valueChanged, this, [this] { upDate(ui->volume1); });
    connect(ui->triggerMode, &QComboBox::currentIndexChanged, this, [this] { trigger(ui->triggerMode); });
    connect(ui->triggerLevel, &QSlider::valueChanged, this, [this] { trigger(ui->triggerLevel); });
    // Saved on the user's changes only, not on the restore's. A slider's
    // action comes before its new value: the save waits for the value.
    connect(ui->triggerMode, &QComboBox::activated, this, [this] { setPrefs(); });
    connect(ui->triggerLevel, &QSlider::actionTriggered, this,
            [this] { QMetaObject::invokeMethod(this, [this] { setPrefs(); }, Qt::QueuedConnection); });
    // The product page is a deployment setting; without one there is no command.
    ui->actionLaunchWebSite->setEnabled(!QStringLiteral(TONVISTA_WEB_PAGE).isEmpty());
    connect(ui->actionLaunchWebSite, &QAction::triggered, this, [this] { launchWebSite(); });
    for (QAction *command :
         {ui->actionPrint, ui->actionCopy, ui->actionSaveImage, ui->actionExportData, ui->actionQuit})
        command->setEnabled(true);
    // Quit closes the window, which saves and ends the program.
    connect(ui->actionQuit, &QAction::triggered, mainWindow, &QWidget::close);
    connect(ui->actionPrint, &QAction::triggered, this, [this] { print(); });
    connect(ui->actionCopy, &QAction::triggered, this, [this] { copy(); });
    connect(ui->actionSaveImage, &QAction::triggered, this, [this] { saveImage(); });
    connect(ui->actionExportData, &QAction::triggered, this, [this] { exportData(); });
    connectPeakCommands();
}

bool fft::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == mainWindow && event->type() == QEvent::Resize)
        windowDidResize();
    if (watched == mainWindow && event->type() == QEvent::Close)
        windowWillClose();
    return QObject::eventFilter(watched, event);
}

void fft::windowWillClose()
{
    // Also while the start-up waits for the server.
    StartNow = 1;
    setPrefs();
    endProgram();
}

// The input is left running and nothing is torn down, so no destructor races
// the audio or pass thread; only the settings writer is waited for, to its
// end.
void fft::endProgram(int status)
{
    settingsWriter.finish();
    std::fflush(nullptr);
    std::_Exit(status);
}

void fft::endRequested()
{
    // Before the window shows, or over the no-input alert, the program has
    // not started: it ends as the alert's dismissal ends it, without a save.
    if (mainWindow->isVisible() && !endingWithoutInput)
        mainWindow->close();
    else
        endProgram();
}

void fft::launchWebSite(QObject *)
{
    const QUrl page(QStringLiteral(TONVISTA_WEB_PAGE));
    const QUrl fallback(QStringLiteral(TONVISTA_WEB_PAGE_FALLBACK));
    openWebPage(missingFile(page) && !fallback.isEmpty() && !missingFile(fallback) ? fallback : page);
}

void fft::openWebPage(const QUrl &page)
{
    // A missing file is not handed on: a browser would show an error page
    // of its own, or nothing at all.
    QString reason;
    if (missingFile(page))
        reason = "the file does not exist";
    else if (!QDesktopServices::openUrl(page))
        reason = "no program on this desktop could show it";
    if (!reason.isEmpty())
        QMessageBox::warning(mainWindow, "Tonvista Web Page",
                             QString("The web page “%1” could not be opened: %2.")
                                 .arg(page.toDisplayString(QUrl::PreferLocalFile), reason));
}
