#include "Application.h"

#include "platform/PulseAudioDevice.h"

#include <QApplication>

Application::Application(const DeviceMaker &makeDevices, Start start) : Application(start, makeDevices, nullptr)
{
}

Application::Application(AudioDevice *audioDevices, Start start) : Application(start, nullptr, audioDevices)
{
}

Application::Application(Start start, const DeviceMaker &makeDevices, AudioDevice *given)
{
    QApplication::setApplicationName("Tonvista");
    QApplication::setOrganizationName("Tonvista");
    // Lets the desktop match the window to tonvista.desktop and its icon.
    QGuiApplication::setDesktopFileName("tonvista");

    buildMainWindow(&window, &ui);
    if (start == Start::now) {
        awakeViews(&ui);
        inspector.awakeFromNib();
    }
    QObject::connect(ui.actionGetFile, &QAction::triggered, &inspector, [this] { inspector.getFile(); });
    ui.actionGetFile->setEnabled(true);

    if (makeDevices)
        ownDevices = makeDevices();
    audioDevices = ownDevices ? ownDevices.get() : given;
    controller = std::make_unique<fft>(&window, &ui, audioDevices);
    if (start == Start::now)
        controller->awakeFromNib();
}

void Application::start()
{
    awakeViews(&ui);
    inspector.awakeFromNib();
    controller->awakeFromNib();
}

std::unique_ptr<AudioDevice> Application::makePulseAudioDevice()
{
    return std::make_unique<PulseAudioDevice>();
}
