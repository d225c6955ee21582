#include "specView.h"

#include "PeakEstimate.h"
#include "PeakSearch.h"

#include "platform/PrintfText.h"

#include <algorithm>
#include <cmath>

// The markers: their lines and read-outs, marker B's placing, and the peak
// commands with the peak a marker keeps.

namespace {

const QColor red(255, 0, 0);
const QColor yellow(255, 255, 0);
// Marker B: the complement of marker A's red, as bright as the yellow text,
// and apart from the green trace and the orange labels in hue.
const QColor cyan(0, 255, 255);

// How far Find Peak near the marker (a double-click) looks, and how far a
// marker follows its peak from one line to the next.
constexpr int nearColumns = 10;
constexpr int followBins = 2;

// A read-out as printed, and the numbers it shows: the difference line is
// taken from those, so that it is what a user subtracting the read-outs
// gets. Fine: one digit more, 0.1 Hz and hundredths of a dB.
struct ShownReading {
    QString text;
    double frequency; // Hz
    double level;
};

double asPrinted(double value, int decimals)
{
    return printfText("%.*f", decimals, value).toDouble();
}

ShownReading shownReading(const specView::MarkerReading &reading, bool fullScale, bool fine)
{
    const char *unit = fullScale ? "dBFS" : "db";
    const int levelDecimals = fine ? 2 : 0;
    const double level = asPrinted(reading.level, levelDecimals);
    if (reading.frequency > 999) {
        // The bin's read-out divides in single precision, as its frequency is.
        const double kHz = fine ? reading.frequency / 1000 : double(float(reading.frequency) / 1000.0f);
        return {fine ? printfText("%8.4fkHz %6.2f%s", kHz, reading.level, unit)
                     : printfText("%7.3fkHz %3.0f%s", kHz, reading.level, unit),
                asPrinted(kHz, fine ? 4 : 3) * 1000, level};
    }
    return {fine ? printfText("%7.1fHz %6.2f%s", reading.frequency, reading.level, unit)
                 : printfText("%7.0fHz %3.0f%s", reading.frequency, reading.level, unit),
            asPrinted(reading.frequency, fine ? 1 : 0), level};
}

// The difference B - A. Two levels in dBFS differ by a ratio, in db too.
QString differenceText(double f, double level, bool fine)
{
    if (fine)
        return std::fabs(f) > 999 ? printfText("Δ%7.4fkHz %6.2fdb", f / 1000, level)
                                  : printfText("Δ%6.1fHz %6.2fdb", f, level);
    return std::fabs(f) > 999 ? printfText("Δ%6.3fkHz %5.1fdb", f / 1000, level)
                              : printfText("Δ%6.1fHz %5.1fdb", f, level);
}

// Left of the marker beyond column 400, clear of its line: the dBFS text is
// up to 15 pixels longer, a fine read-out 22.
int readoutLeft(int column, bool fullScale, bool fine)
{
    if (column <= 400)
        return column;
    return (fullScale ? column - 115 : column - 100) - (fine ? 22 : 0);
}

} // namespace

int specView::readoutBin(int column, int offset)
{
    constexpr int last = lineCapacity - 1;
    return std::min(std::clamp(column, 0, last) + offset, last);
}

void specView::markersOverlay(float width, bool fullScale, float aLevel)
{
    const int s = specOffSet;
    int m = markerFreq;
    if (markerMode) {
        const int followed = followPeak(peakA, m, trackingPeak);
        if (followed != m) {
            m = followed;
            markerFreq = m;
            aLevel = traceBins[std::size_t(m)];
        }
        markerA = readingAt(peakA, m, aLevel);
        if (markerBColumn) {
            markerBColumn = followPeak(peakB, *markerBColumn, false);
            markerBRead = readingAt(peakB, *markerBColumn, traceBins[std::size_t(*markerBColumn)]);
        }
        const bool fine = markerA.refined || (markerBColumn && markerBRead.refined);
        picture.strokes.push_back({QLineF(m, 0, m, 222), 0.5, red});
        const QString text = peakA.noneAt == s + m ? QString("No peak") : shownReading(markerA, fullScale, fine).text;
        picture.labels.push_back({QPointF(readoutLeft(m, fullScale, fine), 100), text, yellow, true});
        markerBOverlay(m, fullScale, fine);
    }
    // A marker beyond the view's width comes back 10 pixels inside it, from
    // the next draw on.
    if (markerBColumn && float(*markerBColumn) > width)
        markerBColumn = std::max(0, int(width - 10));
    if (float(m) > width)
        markerFreq = std::max(0, int(width - 10));
}

// Below marker A's read-out: B's own, in B's colour, and the difference, both
// as fine as A's when either is on a peak.
void specView::markerBOverlay(int aColumn, bool fullScale, bool fine)
{
    if (!markerBColumn)
        return;
    const int b = *markerBColumn;
    picture.strokes.push_back({QLineF(b, 0, b, 222), 0.5, cyan});
    const int left = readoutLeft(aColumn, fullScale, fine);
    const ShownReading a = shownReading(markerA, fullScale, fine);
    const ShownReading shown = shownReading(markerBRead, fullScale, fine);
    const bool none = peakB.noneAt == specOffSet + b;
    picture.labels.push_back({QPointF(left, 100 - readoutLineHeight), none ? QString("No peak") : shown.text, cyan, true});
    // The difference is that of the numbers shown: with either marker
    // saying "No peak" there is none.
    if (none || peakA.noneAt == specOffSet + aColumn)
        return;
    picture.labels.push_back({QPointF(left, 100 - 2 * readoutLineHeight),
                              differenceText(shown.frequency - a.frequency, shown.level - a.level, fine), yellow,
                              true});
}

specView::ViewPeaks specView::viewPeaks(const DrawnLine &line)
{
    const int bins = int(line.levels.size());
    const int from = std::min(specOffSet, bins);
    const int to = std::clamp(specOffSet + std::clamp(width(), 1, plotWidth), from, bins);
    const int lobe = std::max(line.mainLobe, 1);
    const int first = std::max(from - lobe - 1, 0);
    const int last = std::min(to + lobe + 1, bins);
    searchLevels.assign(line.levels.begin() + first, line.levels.begin() + last);
    line.pending.toLevels(searchLevels.data(), first, last);
    // Level 0 is the plot's bottom edge: below it a peak is not on screen
    // (with a digital tone, the transform's own noise floor, full of tiny
    // peaks 140 dB down).
    constexpr float bottomEdge = 0;
    return {PeakSearch(searchLevels.data(), first, last - first, lobe, bottomEdge), from, to};
}

bool specView::findPeak(PeakMove move, Marker marker)
{
    // The line on screen: the snapshot's while paused, else the last drawn.
    const DrawnLine &line = exportLine();
    const int a = std::clamp(int(markerFreq), 0, plotWidth - 1);
    const int column = marker == Marker::a ? a : markerBColumn.value_or(a);
    const int bin = specOffSet + column;
    const ViewPeaks peaks = viewPeaks(line);
    std::optional<int> found;
    if (move == PeakMove::next)
        found = peaks.search.next(peaks.from, peaks.to, bin);
    else if (move == PeakMove::nearMarker && markerMode)
        found = peaks.search.near(peaks.from, peaks.to, bin, nearColumns);
    else
        found = peaks.search.highest(peaks.from, peaks.to);
    PeakLock &lock = marker == Marker::a ? peakA : peakB;
    if (!found) {
        lock = {-1, 0, bin};
        return false;
    }
    lock = {*found, line.analysisLength, -1, true};
    if (marker == Marker::a) {
        markerFreq = *found - specOffSet;
    } else {
        markerBColumn = *found - specOffSet;
        emit markerBMoved();
    }
    return true;
}

// While the marker stays on the peak it was put on: onto the peak within two
// bins of it (the same bin while that is still a peak), since noise moves a
// weak tone's highest bin from line to line. Tracking: onto the view's highest
// peak, unless the one kept is within 3 dB of it. "No peak" lasts while the
// view has none: once a line brings one, the marker reads its bin again.
int specView::followPeak(PeakLock &lock, int column, bool track)
{
    const int s = specOffSet;
    const int bin = s + column;
    if (lock.noneAt != bin)
        lock.noneAt = -1;
    lock.onPeak = false;
    const bool kept = lock.bin == bin && lock.length == pictureLine.analysisLength;
    if (!kept)
        lock.bin = -1;
    if (!track && !kept && lock.noneAt < 0)
        return column;
    const ViewPeaks peaks = viewPeaks(pictureLine);
    const PeakSearch &search = peaks.search;
    if (lock.noneAt >= 0 && search.highest(peaks.from, peaks.to))
        lock.noneAt = -1;
    std::optional<int> found;
    if (kept)
        found = search.isPeak(bin) ? bin : search.near(peaks.from, peaks.to, bin, followBins);
    if (track) {
        const std::optional<int> highest = search.highest(peaks.from, peaks.to);
        if (!found || (highest && search.level(*highest) >= search.level(*found) + PeakSearch::prominence))
            found = highest;
    }
    if (!found) {
        if (track)
            lock.noneAt = bin;
        return column;
    }
    lock = {*found, pictureLine.analysisLength, -1, true};
    return *found - s;
}

// Between the bins while the marker is on its peak in the line just drawn;
// else the bin's own level.
specView::MarkerReading specView::readingAt(const PeakLock &lock, int column, float level) const
{
    const DrawnLine &line = pictureLine;
    const int bin = readoutBin(column, specOffSet);
    const float binWidth = 44100.0f / float(line.analysisLength);
    const MarkerReading plain{double(float(column + specOffSet) * binWidth), double(level - 100.0f), false};
    if (bin != lock.bin || !lock.onPeak || bin < 1 || bin + 1 >= int(line.levels.size()))
        return plain;
    const std::optional<PeakEstimate> peak = estimatePeak(line.level(bin - 1), line.level(bin), line.level(bin + 1));
    if (!peak)
        return plain;
    const double exactBinWidth = 44100.0 / line.analysisLength;
    return {(bin + peak->offset) * exactBinWidth, peak->level - 100, true};
}

void specView::setMarkerB(std::optional<int> column)
{
    if (column)
        markerBColumn = std::clamp(*column, 0, plotWidth - 1);
    else
        markerBColumn.reset();
}

// Shift moves marker B only while the markers are shown; hidden, it moves
// marker A, as any click or arrow does.
bool specView::movesMarkerB(Qt::KeyboardModifiers modifiers) const
{
    return markerMode && modifiers.testFlag(Qt::ShiftModifier);
}

// On B, or within two columns of it (a 1-pixel line is hard to hit): removes
// it. Anywhere else: puts it there.
void specView::clickMarkerB(int column)
{
    if (markerBColumn && std::abs(*markerBColumn - column) <= 2)
        markerBColumn.reset();
    else
        markerBColumn = column;
    emit markerBMoved();
}

// From marker A when B is not placed yet.
void specView::stepMarkerB(int step)
{
    const int from = markerBColumn.value_or(std::clamp(int(markerFreq), 0, plotWidth - 1));
    markerBColumn = std::clamp(from + step, 0, plotWidth - 1);
    emit markerBMoved();
}
