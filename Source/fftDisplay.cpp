#include "fft.h"

#include "ui_tonvista.h"

#include <algorithm>

void fft::setMarker()
{
    markerFreq = unsigned(ui->sView->setMarkerFreq());
}

void fft::zommMarker(int column)
{
    ui->sView->zoomFreq(column);
}

void fft::markerMode(QObject *sender)
{
    auto *box = qobject_cast<QAbstractButton *>(sender);
    ui->sView->markerState((box ? box : ui->markerOut)->isChecked());
    setPrefs();
}

void fft::grid(QObject *)
{
    ui->sView->setgrid(ui->gridSwitch->isChecked());
    setPrefs();
}

void fft::traceHold(QObject *)
{
    ui->sView->setHoldMode(HoldMode(std::clamp(ui->traceHold->currentIndex(), 0, 2)));
    setPrefs();
}

void fft::paused(QObject *sender)
{
    if (ui->tabV->tabText(ui->tabV->currentIndex()) != "WaterFall")
        return;
    auto *button = qobject_cast<QAbstractButton *>(sender);
    ui->sView->handlePause((button ? button : ui->paused)->isChecked());
}

// With the markers hidden, the search is the whole view's; the markers then
// show where it went, or the read-out that says it found no peak.
void fft::findPeak(PeakMove move, Marker marker)
{
    ui->sView->findPeak(move, marker);
    if (!ui->markerOut->isChecked()) {
        ui->markerOut->setChecked(true);
        markerMode(ui->markerOut);
    }
}

void fft::trackPeak(QObject *)
{
    const bool on = ui->actionTrackPeak->isChecked();
    ui->sView->setTrackPeak(on);
    if (on && !ui->markerOut->isChecked()) {
        ui->markerOut->setChecked(true);
        markerMode(ui->markerOut);
    }
    setPrefs();
}
