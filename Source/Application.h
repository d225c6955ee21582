#pragma once

#include "fft.h"
#include "playFile.h"

#include "ui_tonvista.h"

#include <QMainWindow>

#include <functional>
#include <memory>

// The program as the user starts it, built in one place for main(), the tests
// and the programs that measure it: the members are its parts in start-up
// order. The caller makes the QApplication before it and shows the window.
class Application {
public:
    // Makes the device layer at its place in the start-up.
    using DeviceMaker = std::function<std::unique_ptr<AudioDevice>()>;

    // When the views and the controller run their start-up (awakeFromNib):
    // now, as main() does, or in start(), for a test that arranges the
    // saved settings, the device list or the controls first.
    enum class Start { now, later };

    // On the device layer made by makeDevices, PulseAudio's by default.
    explicit Application(const DeviceMaker &makeDevices = makePulseAudioDevice, Start start = Start::now);
    // On the caller's device layer, which must outlive the application; with
    // none, the caller feeds the controller itself.
    Application(AudioDevice *audioDevices, Start start);

    // The start-up that Start::later left out.
    void start();

    // Limits the window to its content's width and to heights from the
    // waterfall's fewest rows to all of them, and gives it the tallest of
    // those whose frame fits `available` (a screen's available area; no
    // bound when it is null), moved inside that area if it lay outside.
    // Any space a window manager adds beyond the limits stays outside the
    // content. Where the area is narrower than the window, the side margins
    // give way, down to none; the views keep their sizes.
    void fitWindow(const QRect &available = {});
    // Fits the window to its screen and shows it.
    void show();

    // The device layer that makeDevices made, as its own type.
    template <typename Device>
    Device &devices()
    {
        return dynamic_cast<Device &>(*audioDevices);
    }

    static std::unique_ptr<AudioDevice> makePulseAudioDevice();
    // Milliseconds that makePulseAudioDevice's layer waits for the server's
    // first answer: the window shows within half a second of the launch
    // whatever the server does.
    static constexpr int firstAnswerBound = 250;

    // Made in this order, destroyed in the reverse: the device layer
    // outlives the controller.
    QMainWindow window;
    Ui::mainWindow ui;
    playFile inspector;
private:
    std::unique_ptr<AudioDevice> ownDevices;
public:
    AudioDevice *audioDevices = nullptr;
    std::unique_ptr<fft> controller;

private:
    Application(Start start, const DeviceMaker &makeDevices, AudioDevice *given);
    // The central layout's margins as designed, or narrower to fit `width`.
    void fitMargins(int width);

    QMargins designedMargins;
};
