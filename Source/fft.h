#pragma once

#include "LineLevels.h"
#include "PeakSearch.h"
#include "platform/AudioBufferList.h"
#include "platform/AudioDevice.h"
#include "platform/CrossThreadUpdate.h"
#include "platform/Mixfft.h"
#include "platform/SettingsWriter.h"

#include <QObject>
#include <QRect>

#include <array>
#include <memory>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

class QClipboard;
class QImage;
class QComboBox;
class QPrinter;
class QMainWindow;
class QPainter;
class QSlider;
class QSpinBox;
class QUrl;
enum class LevelUnit : unsigned char;
namespace Ui {
class mainWindow;
}

// Builds the main window from the form: the controls take the mouse wheel
// only while they have the keyboard focus, and the spectrum plot has the
// focus first.
void buildMainWindow(QMainWindow *window, Ui::mainWindow *ui);

// The views' start-up, which comes before the controller's: each reads what
// it needs (the spectrum view its three saved keys) and sets its starting
// values.
void awakeViews(Ui::mainWindow *ui);

// Selects item index of the pop-up, clamped to its items; an empty pop-up is
// left alone.
void safeSetPopup(QComboBox *popup, int index);

// A source's description as the device pop-up shows it, the suffix included:
// elided in the middle to the width of the pop-up's widest item.
QString boundedDeviceTitle(const QComboBox *popup, const QString &title, const QString &suffix = {});

// The controller: the outlets, the analysis state and every action.
//
// Threads: the GUI thread runs every action and keeps the control-state
// copies below current; the I/O thread runs ioCycleForDevice and doScope; the
// one persistent pass thread runs wfft. No widget is read off the GUI thread.
//
// The audio path, in order, with the thread at each hop:
//  1. I/O thread (the device layer's main loop): a chunk from the server,
//     cut into buffers of bufferFrames frames by the layer's deliver, each
//     handed to captureProc (fftCapture.cpp), which calls ioCycleForDevice.
//  2. I/O thread: ioCycleForDevice appends the buffer to the capture block
//     txRe and to bothChans; every 20 buffers doScope, unless Pause is on or
//     the Oscilloscope tab is hidden, hands one block of bothChans to the
//     oscilloscope (oscopeView::pplot, a try-lock) and requests its repaint.
//  3. I/O thread, end of block (endOfBlock): with the WaterFall tab shown,
//     Pause off and no pass running (fftRunning), txRe is copied to xRe,
//     fftRunning is set and passWake released: the wake-up. Any other block
//     is not analysed.
//  4. Pass thread: the pass loop (fftSpectrum.cpp) wakes and runs wfft,
//     which takes fftLock, runs the pass's steps (runPass) and clears
//     fftRunning as its very last step.
//  5. Pass thread, hand-off: the line goes to waterFallView::wF and
//     specView::pplot (each copies it under its own hand-over lock), then
//     one repaint request (spectrumViewsUpdate) for both views.
//  6. GUI thread: the request's notifier calls update(); each view's paint
//     takes the line waiting in its hand-over and draws it.
// Where threads meet: at fftRunning and xRe, the I/O and pass threads (the
// flag keeps them apart); in each view's hand-over, its producer and the GUI
// thread (the hand-over's lock); at the control-state copies, the GUI thread
// and the readers (atomics); at markerFreq, the GUI and pass threads
// (setMarker runs on both; an atomic); at the spectrum view's hold epoch,
// the GUI thread (each clear counts it up) and the pass (reads it at its
// start; an atomic). fftLock is taken by the pass only: no other
// thread waits for it, and it keeps two passes apart should a test or a
// benchmark call wfft itself. N and maxLocation are touched by the pass
// alone; the GUI thread sees them only as the spectrum view's copies.
class fft : public QObject {
    Q_OBJECT
public:
    static constexpr int capacity = 45000;   // floats in every analysis buffer
    static constexpr int sampleRate = 44100;

    // The device layer must outlive the controller.
    fft(QMainWindow *mainWindow, Ui::mainWindow *ui, AudioDevice *audioDevices, QObject *parent = nullptr);
    ~fft() override;

    // --- Outlets: the main window and the controls of the form.
    QMainWindow *mainWindow;
    Ui::mainWindow *ui;

    // --- Start-up, shutdown, saved settings and web page (fft.cpp).
    void awakeFromNib();
    // The start-up's device step, once the server has answered: the pop-up
    // lists the inputs and selects the remembered one, or, with none, the
    // alert is shown and the program ends.
    void listStartupDevices();
    // The server had not answered when the start-up ran: the device step and
    // the saves (but those of an end) wait for its first answer.
    bool awaitingFirstAnswer = false;
    // A first launch before the server answered: the default input is the
    // choice once it does.
    bool defaultInputWanted = false;
    // The alert shown, before the program ends, when start-up finds no input
    // device; returns when it is dismissed.
    void noInputAlert();
    // From the no-input alert on: the program ends without a save.
    bool endingWithoutInput = false;
    void windowWillClose();
    // A request from outside (SIGTERM, SIGINT, SIGHUP) to end: the window's
    // close, or before it shows and over the no-input alert the end without
    // a save.
    void endRequested();
    void launchWebSite(QObject *sender = nullptr);
    // Opens the page in the desktop's browser, or says that it could not.
    void openWebPage(const QUrl &page);
    // Hands the settings to the writer: no disk access on the calling thread.
    void setPrefs(QObject *sender = nullptr);
    // Returns once the last setPrefs is written and synced to disk.
    void flushPrefs();
    int StartNow = 0;
    // Device index and uid restored from the settings (with none stored,
    // the uid of the system's default input), and the last choice whenever
    // the list is made anew; saved while the device pop-up selects none (an
    // empty list, or the chosen device away), so that the choice outlives
    // its device's absence.
    int storedDeviceIndex = 0;
    QString storedDeviceName;
    // The chosen device's description, shown while it is away.
    QString storedDeviceTitle;

    // --- Control states that the I/O and pass threads read. Written on the
    // GUI thread whenever the control changes; read once where needed.
    std::atomic<int> fftChannIndex{0};
    std::atomic<bool> waterFallShown{true};
    std::atomic<bool> oscilloscopeShown{false};
    std::atomic<bool> pausedOn{false};
    std::atomic<int> audioChannelIndex{0};
    std::atomic<int> msDivIndex{0};
    std::atomic<int> filterTypeIndex{0};
    std::atomic<bool> updateSpeedOn{false};
    std::atomic<int> plotTypeIndex{0};
    std::atomic<int> averageSamplesIndex{0};
    std::atomic<bool> markerOutOn{false};

    // --- Analysis state. The buffers (private, below) are allocated and
    // zero-filled by the constructor, before any audio can arrive.
    std::atomic<bool> doFilter{false};
    // Set by the I/O thread before it wakes the pass, cleared by the pass as
    // its very last step: while it is set the I/O thread leaves xRe alone.
    std::atomic<bool> fftRunning{false};
    std::atomic<int> sampleSize{4410};
    std::atomic<int> spectrumOffSet{0};
    // The analysis length and peak bin of the last pass: pass thread only.
    std::int32_t N = 0;
    float maxLocation = 0;
    // Marker column: written by setMarker on the GUI and pass threads.
    std::atomic<unsigned> markerFreq{0};
    std::atomic<double> Fc{2500};
    std::atomic<double> Bp{100};
    std::mutex fftLock;
    std::atomic<int> bandwidthValue{3};
    std::atomic<int> windowFunction{1};

    // --- Input devices (fftInput.cpp). GUI thread.
    // Selects the device of that name if it is listed, else item index;
    // with keepAbsentChoice, a name not listed selects nothing and is shown
    // as unavailable instead.
    int getAudioDeviceList(int index, const QString &name = {}, bool keepAbsentChoice = false);
    void configPort(QObject *sender = nullptr);
    void configInput(QObject *sender = nullptr);
    void devStop(QObject *sender);
    void upDate(QObject *sender = nullptr);
    AudioDevice *audioDevices;
    std::vector<AudioDeviceID> devList;
    // The layer's uid of each device in devList.
    std::vector<QString> devNames;
    // The device configured last and its uid; none until the first
    // configuration.
    std::optional<AudioDeviceID> audioInDevice;
    QString audioInDeviceName;
    // A stream runs: the run switch shows it.
    bool isRunning = false;
    // The uid of the device whose capture stopped because it went away:
    // capture resumes when it is back, unless the user has since stopped
    // the input or chosen another device.
    QString awaitedDevice;
    // The uid of the device selected in the pop-up, or nothing.
    QString selectedDeviceName() const;
    // Why there is no input to list: no server, a server whose list failed,
    // or one without inputs.
    QString noInputReason() const;
    // The recording device's item says so while the server has suspended
    // it; every other item shows its device.
    void showSuspension();

    // --- Printing, pictures and data export (fftExport.cpp). GUI thread.
    void print(QObject *sender = nullptr);
    void copy(QObject *sender = nullptr);
    // The PDF, the PNG (also as an image, for the other image types) and,
    // as "text/csv" and "text/plain", the CSV in one item.
    void copyToPasteboard(QClipboard *pasteboard);
    void saveImage(QObject *sender = nullptr);
    void exportData(QObject *sender = nullptr);
    enum class SaveFormat { image, csv };
    // Writes the display's picture or its CSV to the name, replacing a file
    // there without asking (saveImage and exportData ask), and returns the
    // path written; on failure the reason goes to *error and the target
    // stays as it was. A picture is PNG or SVG when the name ends in ".png"
    // or ".svg", else PDF, with ".pdf" appended unless the name ends so; the
    // CSV gets ".csv" appended unless the name ends so.
    QString saveTo(SaveFormat format, const QString &name, QString *error) const;
    // The display area of the selected tab in the window, in Qt's
    // coordinates: the views' own rectangles as they are on screen.
    QRect captureRect() const;
    // A view's own rectangle in the window.
    QRect areaInWindow(const QWidget *view) const;
    // The display area as a one-page PDF (one point per pixel), as PNG at
    // the window's device pixel ratio, and as SVG; each with a title and a
    // description of what it shows.
    QByteArray capturePdf() const;
    QImage captureImage() const;
    QByteArray capturePng() const;
    QByteArray captureSvg() const;
    // The numbers behind the selected tab's display, as CSV: for
    // "WaterFall" frequency_hz,level_db (level_dbfs for dBFS levels) for
    // bins 0 to N/2 - 1 of the spectrum line shown, with a column hold_db
    // (hold_dbfs) after the level while the trace hold is drawn; for "Oscilloscope"
    // time_s,first_channel,last_channel for every frame of the block drawn
    // last.
    QByteArray captureCsv() const;
    void printTabView(QPrinter &target) const;
    // Paints the display area but `leftOut`, the area's top-left corner at
    // the painter's origin, each view by its own paint code as it shows now.
    void paintCapture(QPainter &painter, const QRect &leftOut = {}) const;
    // The print settings kept for the life of the program.
    std::unique_ptr<QPrinter> printer;

    // --- Capture (fftCapture.cpp). I/O thread only, but for blockFrames.
    // Frames in each buffer the device layer hands over.
    static constexpr unsigned bufferFrames = 441;
    // Frames in each block handed to the oscilloscope: twenty buffers.
    static constexpr unsigned scopeFrames = 20 * bufferFrames;
    // Frames of such buffers that complete a block at the present span.
    std::uint32_t blockFrames() const;
    std::int32_t ioCycleForDevice(const AudioBufferList *inputData);
    void doScope();
    // The Trigger pop-up's and level slider's action (fftCapture.cpp), GUI
    // thread: shows the level and hands both to the oscilloscope.
    void trigger(QObject *sender = nullptr);

    // --- Spectrum pass (fftSpectrum.cpp). Pass thread only.
    void wfft();
    // The pass's one request to redraw both views of the "WaterFall" tab:
    // two requests would let the GUI thread, woken by the first, paint the
    // window once for each.
    CrossThreadUpdate spectrumViewsUpdate;

    // --- Marker, grid and hold (fftDisplay.cpp). setMarker also runs on the
    // pass thread; the rest on the GUI thread.
    void setMarker();
    void zommMarker(int column);
    void markerMode(QObject *sender);
    void grid(QObject *sender = nullptr);
    void paused(QObject *sender);
    // Find Peak and Next Peak for either marker, from the Edit menu, keys P
    // and N (Shift for marker B) in the plot or a double-click there; they
    // show the markers.
    void findPeak(PeakMove move = PeakMove::highest, Marker marker = Marker::a);
    // Track Peak: marker A on the view's highest peak at every line.
    void trackPeak(QObject *sender = nullptr);
    void connectPeakCommands();
    void showMarkers();
    // The Hold pop-up: the view's hold mode, saved at once.
    void traceHold(QObject *sender = nullptr);

    // --- Span and offset (fftSpan.cpp). GUI thread.
    void specOffSet(QObject *sender);
    void bwAdjust(QObject *sender = nullptr);
    void windowDidResize();
    int realRate = 0;

    // --- Time-domain filters (fftFilters.cpp). Pass thread, fftLock held.
    void lowPass();
    void highPass();
    void bandPass();
    void setFc(QObject *sender);
    void setBp(QObject *sender);
    void filters(QObject *sender);
    // Input and output history a biquad carries from one run to the next.
    struct BiquadHistory {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Tests reach the engine's own state below through this one point.
    friend struct TestAccess;

    // The analysis buffers, `capacity` floats each: the capture block
    // (txRe, I/O thread), the block a pass analyses (xRe: I/O thread until
    // it wakes the pass, then the pass until fftRunning drops), the
    // oscilloscope's pairs (bothChans, I/O thread), and the pass's own
    // (xIm, yRe, yIm, spectrumLine, avergaeSpectrumLine).
    Mixfft::Buffer xRe, txRe, bothChans, xIm, yRe, yIm, spectrumLine, avergaeSpectrumLine;
    // Pacing that lasts between calls: samples in the capture block and
    // floats in bothChans (I/O thread); the update-rate throttle and the
    // averaging count (pass thread).
    unsigned count = 0;
    unsigned scopeCount = 0;
    int slower = 3;
    int averageCount = 1;
    // Which values of spectrumLine are levels, and what makes the others
    // levels (pass thread).
    LineLevels lineLevels;
    // The spectrum view's hold epoch when the sum's first line began.
    unsigned sumHoldEpoch = 0;
    // Every line of the sum so far was silent.
    bool sumSilent = false;
    // What the pass tells the spectrum view of its line beyond the levels.
    LineTraits lineTraits;
    // The filters' histories (pass thread, fftLock held).
    BiquadHistory lowPassHistory, highPassHistory, bandPassHistory;

    void saveWithDialog(SaveFormat format);
    void restoreSettings();
    // Saves what is pending, ends the settings writer and ends the process
    // at once with `status`.
    [[noreturn]] void endProgram(int status = 0);
    // Run by exit() (Qt's xcb plugin calls it when the X connection breaks;
    // main when the event loop returns): the close path's save, then the end.
    static void endOnExit(int status, void *);
    // Says in the window, on the GUI thread, that a settings write failed.
    void settingsNotSaved(const QString &file, const QString &reason);
    // Takes setPrefs' disk writes off the GUI thread.
    SettingsWriter settingsWriter;
    void watchControls();
    void connectActions();

    void stopInput();
    void showRunState();
    void showVolume(float volume);
    float volumeSetting() const;
    void refreshDeviceList();
    void deviceListChanged();
    // deviceListChanged while the start-up waits for the server's first answer.
    void firstAnswerCame();
    void inputStopped();
    void inputLost();
    // The layer's news of devices (or the server) that came or went, of a
    // stream that ended and of one suspended or resumed. Threads: one of the
    // layer's threads calls deviceChanged, which only requests one of the
    // three updates (an eventfd write: no allocation, no lock); the GUI
    // thread drains them and acts. The eventfd counters are all they share.
    static void deviceChanged(void *self, AudioDeviceChange change);
    CrossThreadUpdate deviceListUpdate;
    CrossThreadUpdate inputStoppedUpdate;
    CrossThreadUpdate inputSuspendedUpdate;
    // The device layer's callback: hands each buffer to ioCycleForDevice.
    static std::int32_t captureProc(void *target, const AudioBufferList *inputData, void *clientData);
    void endOfBlock();

    // The pass thread, made by the constructor and ended by the destructor.
    void startPassThread();
    void stopPassThread();
    void passThreadLoop();
    // The pass's steps, in order (fftSpectrum.cpp); fftLock held. A step
    // that returns false ends the pass there.
    void runPass();
    bool blockSilent() const;
    void filterBlock();
    bool throttle();
    std::optional<double> windowAndTransform();
    float powersAndPeak();
    LevelUnit levels(float peak, double windowSum, bool averaging);
    bool average(int a, unsigned &holdEpoch);
    void handOff(LevelUnit unit, unsigned holdEpoch);
    int prepareBlock(int &filled);
    void keepLevelsBeyond(int bins);
    void setFilterParameter(QObject *sender, QSpinBox *field, QSlider *slider,
                            std::atomic<double> &parameter);

    // The lengths of the window: the points a block puts in before the
    // zero-filled part (4410 at spans 1 to 4, 2205 at span 5, 551 at span
    // 6), and 1102, which a span 4 or 5 pass meets should the block size of
    // span 6 come while the span changes.
    static constexpr int windowLengths[] = {4410, 2205, 1102, 551};
    static int windowLengthIndex(int m);
    void prepareWindowTables();
    double applyWindow(int captured, int &applied);
    // Window values per window length, in double precision, for windows 1
    // to 3 (index [window - 1][length index]), and each window's sum over
    // its length (index [window][length index], window 0 none); made once
    // at construction.
    std::array<std::array<std::vector<double>, std::size(windowLengths)>, 3> windowTables;
    std::array<std::array<double, std::size(windowLengths)>, 4> windowSums{};

    Mixfft transform;
    // The I/O thread releases it once per started pass (never twice, since
    // fftRunning stays set until that pass is done); the destructor releases
    // it once more to end the pass thread. Hence a maximum of 2.
    std::counting_semaphore<2> passWake{0};
    std::atomic<bool> passThreadStopping{false};
    std::thread passThread;
};
