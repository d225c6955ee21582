#pragma once

// The window, the views and the controller on a device layer, built in the
// order main() builds them, for the programs that measure the live program
// from inside. The caller shows the window.

#include "fft.h"

#include "ui_tonvista.h"

#include <QApplication>
#include <QMainWindow>

#include <memory>

struct LiveProgram {
    explicit LiveProgram(AudioDevice *audioDevices)
    {
        QApplication::setApplicationName("Tonvista");
        QApplication::setOrganizationName("Tonvista");
        buildMainWindow(&window, &ui);
        awakeViews(&ui);
        controller = std::make_unique<fft>(&window, &ui, audioDevices);
        controller->awakeFromNib();
    }

    QMainWindow window;
    Ui::mainWindow ui;
    std::unique_ptr<fft> controller;
};
