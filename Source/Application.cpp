#include "Application.h"

#include "platform/PulseAudioDevice.h"

#include <QApplication>
#include <QScreen>

#include <algorithm>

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
    designedMargins = window.centralWidget()->layout()->contentsMargins();
    fitWindow();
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

void Application::fitWindow(const QRect &available)
{
    // Before the window is shown Qt knows no frame: room for a usual title
    // bar is left all the same.
    constexpr int leastFrameHeight = 40;
    fitMargins(available.isNull() ? QWIDGETSIZE_MAX : available.width());
    QWidget *content = window.centralWidget();
    content->setMaximumSize(content->sizeHint());
    const QSize full = window.sizeHint();
    window.setMinimumSize(full.width(), window.minimumSizeHint().height());
    window.setMaximumSize(full);
    const int frameHeight = std::max(window.frameGeometry().height() - window.height(), leastFrameHeight);
    const int height = available.isNull() ? full.height() : available.height() - frameHeight;
    window.resize(full.width(), std::clamp(height, window.minimumHeight(), full.height()));
    const QRect frame(window.pos(), window.size() + QSize(0, frameHeight));
    if (!available.isNull() && !available.contains(frame))
        window.move(available.x() + std::max(0, (available.width() - frame.width()) / 2), available.y());
}

void Application::fitMargins(int width)
{
    QWidget *content = window.centralWidget();
    content->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    content->layout()->setContentsMargins(designedMargins);
    // The main window's layout keeps its size hint until told.
    window.layout()->invalidate();
    const int excess = window.sizeHint().width() - width;
    if (excess <= 0)
        return;
    content->layout()->setContentsMargins(std::max(0, designedMargins.left() - (excess + 1) / 2), designedMargins.top(),
                                          std::max(0, designedMargins.right() - excess / 2), designedMargins.bottom());
    window.layout()->invalidate();
}

void Application::show()
{
    fitWindow(window.screen()->availableGeometry());
    window.show();
}

std::unique_ptr<AudioDevice> Application::makePulseAudioDevice()
{
    // A local server lists its sources within tens of milliseconds; one that
    // takes longer (stopped, busy, not there) finds the window open, and the
    // start-up's device step follows its first answer.
    return std::make_unique<PulseAudioDevice>(std::chrono::milliseconds(firstAnswerBound));
}
