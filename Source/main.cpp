#include "PulseAudioDevice.h"
#include "fft.h"
#include "playFile.h"

#include "ui_tonvista.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tonvista");
    QApplication::setOrganizationName("Tonvista");
    // Lets the desktop match the window to tonvista.desktop and its icon.
    QGuiApplication::setDesktopFileName("tonvista");

    QMainWindow window;
    Ui::mainWindow ui;
    buildMainWindow(&window, &ui);

    awakeViews(&ui);
    playFile inspector;
    inspector.awakeFromNib();
    QObject::connect(ui.actionGetFile, &QAction::triggered, &inspector, [&inspector] { inspector.getFile(); });
    ui.actionGetFile->setEnabled(true);

    PulseAudioDevice audioDevices;
    fft controller(&window, &ui, &audioDevices);
    controller.awakeFromNib();

    window.show();
    return app.exec();
}
