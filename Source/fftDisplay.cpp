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
    // A null or non-button sender falls back to markerOut's own state.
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
    // With nothing selected the index is -1, which clamps to 0.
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

// The peak commands of the Edit menu. Their keys (P, N, Shift for marker B,
// T) act only while the plot has the keyboard focus: elsewhere they are
// letters typed into a control.
void fft::connectPeakCommands()
{
    const std::pair<QAction *, std::pair<PeakMove, Marker>> peakCommands[] = {
        {ui->actionFindPeak, {PeakMove::highest, Marker::a}},
        {ui->actionNextPeak, {PeakMove::next, Marker::a}},
        {ui->actionFindPeakB, {PeakMove::highest, Marker::b}},
        {ui->actionNextPeakB, {PeakMove::next, Marker::b}},
    };
    for (const auto &[action, command] : peakCommands) {
        action->setEnabled(true);
        ui->sView->addAction(action);
        connect(action, &QAction::triggered, this, [this, command] { findPeak(command.first, command.second); });
    }
    ui->sView->addAction(ui->actionTrackPeak);
    connect(ui->actionTrackPeak, &QAction::triggered, this, [this] { trackPeak(ui->actionTrackPeak); });
    connect(ui->sView, &specView::findPeakRequested, this, [this](PeakMove move) { findPeak(move); });
    connect(ui->sView, &specView::markerBMoved, this, [this] { setPrefs(); });
}

// A peak command shows the markers, where they went or the read-out that
// says it found no peak.
void fft::showMarkers()
{
    if (!ui->markerOut->isChecked()) {
        ui->markerOut->setChecked(true);
        markerMode(ui->markerOut);
    }
}

// With the markers hidden, the search is the whole view's.
void fft::findPeak(PeakMove move, Marker marker)
{
    ui->sView->findPeak(move, marker);
    showMarkers();
}

void fft::trackPeak(QObject *)
{
    const bool on = ui->actionTrackPeak->isChecked();
    ui->sView->setTrackPeak(on);
    if (on)
        showMarkers();
    setPrefs();
}
