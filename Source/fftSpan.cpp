#include "fft.h"

#include "platform/PrintfText.h"
#include "ui_tonvista.h"

#include <QSignalBlocker>

#include <algorithm>
#include <optional>

namespace {

// Per span setting: the bin width in Hz and the capture block size.
struct SpanSetting {
    int realRate;
    int sampleSize;
};

constexpr SpanSetting spanTable[] = {
    {1, 4410}, {2, 4410}, {5, 4410}, {10, 4410}, {20, 2205}, {40, 1102},
};

int offsetMaximum(int span, int size, int width)
{
    switch (span) {
    case 1:
        return 22000 - width;
    case 2:
        return 11025 - width;
    case 3:
        return 4410 - width;
    case 6:
        return 50;
    default:
        return size / 2 - width;
    }
}

} // namespace

void fft::specOffSet(QObject *sender)
{
    const int width = int(float(ui->sView->width()));
    setMarker();
    const int markerHz = (int(markerFreq) + spectrumOffSet) * realRate;
    const std::optional<int> markerB = ui->sView->markerB();
    const int markerBHz = markerB ? (*markerB + spectrumOffSet) * realRate : 0;
    const int oldSpan = bandwidthValue;
    const int oldOffset = spectrumOffSet;
    setPrefs();

    // The span control gives only 1 to 6; anything else never indexes the table.
    const int span = std::clamp(ui->bandWidth->value(), 1, 6);
    const SpanSetting &setting = spanTable[span - 1];
    realRate = setting.realRate;
    const bool blockChanged = sampleSize.exchange(setting.sampleSize) != setting.sampleSize;
    // The running stream's fragment follows the block, without a gap.
    if (blockChanged && audioInDevice)
        audioDevices->setFragmentSize(*audioInDevice, blockFrames());

    {
        const QSignalBlocker blocker(ui->offS);
        // A view wider than the span allows would make the maximum negative.
        ui->offS->setMaximum(std::max(0, offsetMaximum(span, setting.sampleSize, width)));
        if (sender == ui->bandWidth && ui->markerOut->isChecked()) {
            const int markerBin = markerHz / realRate;
            if (markerBin > 250) {
                ui->offS->setValue(markerBin - 250);
                zommMarker(250);
            } else {
                ui->offS->setValue(0);
                zommMarker(markerBin);
            }
            // Marker B keeps its frequency beside A's new offset, at the
            // nearest edge when that lies outside the plot.
            if (markerB)
                ui->sView->setMarkerB(markerBHz / realRate - ui->offS->value());
        }
    }

    spectrumOffSet = ui->offS->value();
    ui->offOne->setText(QString::number(realRate * (width / 2)));
    ui->offTwo->setText(QString::number(realRate * (ui->offS->maximum() + width / 2)));
    bandwidthValue = span;
    ui->sView->setOffset(spectrumOffSet);
    ui->waterFall->setOffset(spectrumOffSet);
    // The held levels are of other bins now; a resize that moves neither
    // keeps them.
    if (span != oldSpan || spectrumOffSet != oldOffset)
        ui->sView->clearHold();
    setPrefs();
}

void fft::bwAdjust(QObject *)
{
    const int width = int(float(ui->sView->width()));
    const std::pair<int, QLabel *> labels[] = {
        {1, ui->bw1}, {2, ui->bw2}, {5, ui->bw3}, {10, ui->bw4}, {20, ui->bw5}, {40, ui->bw6},
    };
    for (const auto &[hzPerColumn, label] : labels)
        label->setText(printfText("%2.1f", double(float(hzPerColumn * width) / 1000.0f)));
    specOffSet(nullptr);
}

void fft::windowDidResize()
{
    bwAdjust();
}
