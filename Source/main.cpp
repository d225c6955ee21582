#include "fft.h"

#include "ui_tonvista.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tonvista");
    QApplication::setOrganizationName("Tonvista");

    QMainWindow window;
    Ui::mainWindow ui;
    ui.setupUi(&window);

    fft controller(&window, &ui);
    controller.awakeFromNib();

    window.show();
    return app.exec();
}
