#include "specView.h"

#include "PeakEstimate.h"

#include "platform/PrintfText.h"
#include "platform/ScreenScale.h"
#include "platform/SettingsStore.h"
#include "platform/ViewCoordinates.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QShowEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

std::uint8_t specView::bounce = 1;

namespace {

const QColor white(255, 255, 255);
const QColor yellow(255, 255, 0);
const QColor orange(255, 128, 0);
// The held trace: magenta differs from the green trace in every channel, so
// the two stay apart where they cross, and it is none of the grid's white,
// the labels' yellow and orange or the marker's red.
constexpr QRgb holdColour = qRgb(255, 0, 255);
constexpr QRgb traceColour = qRgb(0, 255, 0);

constexpr int highestOffset = specView::lineCapacity - specView::plotWidth;

// Offsets whose 1000 columns stay inside the line copy.
int heldOffset(int bin)
{
    return std::clamp(bin, 0, highestOffset);
}

// The same for a stored float, held in range before it is truncated: a
// float beyond int's range has no int value, and the settings file can hold
// any. Not a number counts as 0.
int heldOffset(float bin)
{
    return bin > 0 ? int(std::min(bin, float(highestOffset))) : 0;
}

// The row a level is drawn from: its integer part, truncated toward zero; a
// value that is not a finite number counts as 0. Levels a pass can produce
// lie well inside +-1000; the bound only keeps a hostile line's vertical
// runs finite.
int traceLevel(float v)
{
    if (!std::isfinite(v))
        return 0;
    return int(std::clamp(v, -1000.0f, 1000.0f));
}

// The analysis length a draw assumes for a line handed over with count,
// and the levels of it that an export lists.
int analysisLengthOf(int count)
{
    return count > 0 ? count : 8000;
}

int levelsOf(int count)
{
    return std::min(analysisLengthOf(count) / 2, specView::lineCapacity);
}

// Marker B's column as saved: 0-999. Anything else, or no key at all (a
// file from before the second marker), leaves it unset.
std::optional<int> storedMarkerB(const QSettings &store)
{
    bool ok = false;
    const int column = store.value("markerB").toString().toInt(&ok);
    if (ok && column >= 0 && column < specView::plotWidth)
        return column;
    return std::nullopt;
}

} // namespace

QFont specView::labelFont()
{
    QFont font("Helvetica");
    font.setPixelSize(11);
    return font;
}

specView::specView(QWidget *parent)
    : QWidget(parent),
      spectrumImage(plotWidth, plotHeight, QImage::Format_RGB888),
      traceDisplay(plotWidth, plotHeight, QImage::Format_RGB32),
      redrawRequest(this, [this] { update(); })
{
    spectrumImage.fill(Qt::black);
    traceDisplay.fill(Qt::black);
    for (TraceRows *rows : {&traceRows, &holdRows}) {
        rows->top.fill(plotHeight);
        rows->bottom.fill(-1);
    }
    // Every draw refills it: no allocation once the longest line fits.
    pictureLine.levels.reserve(lineCapacity);
    pictureLine.hold.reserve(lineCapacity);
    holdLevels.reserve(lineCapacity);
    // The view and, on each side, the widest main lobe (40 bins: 4-term
    // Blackman-Harris at span 1.0) and the bin beyond it.
    searchLevels.reserve(plotWidth + 2 * (40 + 1));
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Arrow keys reach the view once it has been clicked or tabbed to.
    setFocusPolicy(Qt::StrongFocus);
}

void specView::awakeFromNib()
{
    const QSettings store = openSettings();
    grid1 = readInt(store, "gridSwitch") != 0;
    markerMode = readInt(store, "markerOut") != 0;
    specOffSet = heldOffset(readFloat(store, "centerFreq"));
    offsetShared = specOffSet;
    lineIn.reset([](LineIn &held) {
        held.sampleSize = 8000;
        held.unit = LevelUnit::db;
    });
    markerFreq = 250;
    markerBColumn = storedMarkerB(store);
}

void specView::pplot(unsigned count, const float *line, int peak, LevelUnit unit)
{
    pplot(count, line, peak, unit, holdEpoch());
}

void specView::pplot(unsigned count, const float *line, int peak, LevelUnit unit, unsigned epoch,
                     const LineLevels &levels, const LineTraits &traits)
{
    if (!line)
        return;
    // The offset and the marker may move before the draw; in the program
    // the offset's range keeps its 1000 bins inside the N/2 levels.
    const int offset = offsetShared.load(std::memory_order_relaxed);
    const int used = std::max({levelsOf(int(count)), offset + plotWidth, readoutBin(markerFreq, offset) + 1});
    lineIn.copyIn([&](LineIn &held) {
        held.sampleSize = int(count);
        std::memcpy(held.Xm.get(), line, std::size_t(used) * sizeof(float));
        held.levels = levels;
        held.maxLocation = peak;
        held.unit = unit;
        held.holdEpoch = epoch;
        held.traits = traits;
    });
}

void specView::markerState(int flag)
{
    markerMode = static_cast<signed char>(flag);
}

void specView::setgrid(int flag)
{
    grid1 = static_cast<signed char>(flag);
}

void specView::setOffset(int bin)
{
    specOffSet = heldOffset(bin);
    offsetShared = specOffSet;
}

void specView::zoomFreq(int column)
{
    markerFreq = column;
}

int specView::setMarkerFreq() const
{
    return markerFreq;
}

void specView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (exporting)
        paintExport(painter);
    else
        drawRect(painter);
}

void specView::drawRect(QPainter &painter)
{
    if (drawFFT(painter)) {
        shown = Shown::picture;
    } else {
        // Qt repaints on focus changes and exposures, where the pixels on
        // screen would otherwise have stayed: paint them again.
        paintShown(painter, Device::screen);
    }
}

void specView::showEvent(QShowEvent *event)
{
    // Back from a tab switch (not from a minimised window): until the next
    // line the view shows the held snapshot, or nothing.
    if (!event->spontaneous())
        shown = spectrumImageRefresh.isNull() ? Shown::nothing : Shown::snapshot;
    QWidget::showEvent(event);
}

void specView::paintShown(QPainter &painter) const
{
    paintShown(painter, Device::exportDevice);
}

void specView::paintShown(QPainter &painter, Device device) const
{
    switch (shown) {
    case Shown::picture:
        paintPicture(painter, traceDisplay, picture, device);
        break;
    case Shown::snapshot:
        paintPicture(painter, spectrumImageRefresh, heldPicture, device);
        break;
    case Shown::nothing:
        painter.fillRect(rect(), palette().window());
        break;
    }
}

specView::Shown specView::exportShows() const
{
    return shown != Shown::snapshot && pictureDrawn ? Shown::picture : shown;
}

void specView::paintExport(QPainter &painter) const
{
    if (exportShows() == Shown::picture)
        paintPicture(painter, traceDisplay, picture, Device::exportDevice);
    else
        paintShown(painter);
}

const specView::DrawnLine &specView::exportLine()
{
    static const DrawnLine none;
    switch (exportShows()) {
    case Shown::picture:
        pictureLine.complete();
        return pictureLine;
    case Shown::snapshot:
        heldLine.complete();
        return heldLine;
    case Shown::nothing:
        break;
    }
    return none;
}

namespace {

// The pixels of the trace images: of the one shown, of its copy at the
// screen's scale unless that is null, and of the trace bitmap unless bitPlot
// is null.
struct TracePixels {
    uchar *bitPlot;
    qsizetype rowBytes;
    QRgb *shown;
    qsizetype shownRow;
    QRgb *scaled;
    qsizetype scaledRow;
    int scale;
    // Rows first to last of a column; none when last < first.
    void paintRun(int column, int first, int last, QRgb colour) const
    {
        for (int row = first; row <= last; ++row)
            shown[row * shownRow + column] = colour;
        if (scaled)
            for (int row = first * scale; row < (last + 1) * scale; ++row)
                std::fill_n(scaled + row * scaledRow + column * scale, scale, colour);
        if (!bitPlot)
            return;
        for (int row = first; row <= last; ++row) {
            uchar *pixel = bitPlot + row * rowBytes + 3 * column;
            pixel[0] = uchar(qRed(colour));
            pixel[1] = uchar(qGreen(colour));
            pixel[2] = uchar(qBlue(colour));
        }
    }
};

TracePixels tracePixels(QImage *bitmap, QImage &display, QImage &scaled)
{
    const bool hasScaled = !scaled.isNull();
    return {bitmap ? bitmap->bits() : nullptr,
            bitmap ? bitmap->bytesPerLine() : 0,
            reinterpret_cast<QRgb *>(display.bits()),
            display.bytesPerLine() / qsizetype(sizeof(QRgb)),
            hasScaled ? reinterpret_cast<QRgb *>(scaled.bits()) : nullptr,
            hasScaled ? scaled.bytesPerLine() / qsizetype(sizeof(QRgb)) : 0,
            hasScaled ? int(scaled.devicePixelRatio()) : 1};
}

} // namespace

// Only the traces are ever drawn into the two images, so blackening the
// rows the last draw crossed in each column clears them: a few thousand
// pixels instead of all 220000 of each image.
void specView::clearTrace()
{
    for (TraceRows *rows : {&traceRows, &holdRows}) {
        const TracePixels pixels = tracePixels(rows == &traceRows ? &spectrumImage : nullptr, traceDisplay, screenTrace);
        for (int x = 0; x < plotWidth; ++x) {
            pixels.paintRun(x, rows->top[x], rows->bottom[x], qRgb(0, 0, 0));
            rows->top[x] = plotHeight;
            rows->bottom[x] = -1;
        }
    }
}

// The trace of line[0 .. columns - 1]: one pixel per row crossed, each
// segment spanning one column. The held trace goes into the image shown
// only: the trace bitmap holds the trace alone.
//
// A segment is a walk of n steps from the middle of column i - 1, each step
// 1/n to the right (in double precision, its sum rounded at every step) and
// exactly one row up or down (n = 1 for a level segment), lighting the pixel
// it stands on. Its rows are whole numbers, one after another: only the
// step at which the walk enters column i needs the walk in x itself.
void specView::rasterise(const float *line, int columns, QRgb colour, TraceRows &rows)
{
    const TracePixels pixels = tracePixels(&rows == &traceRows ? &spectrumImage : nullptr, traceDisplay, screenTrace);
    // Rows first + rowStep * k for steps k in [from, to), within the image.
    const auto light = [&](int column, int first, int rowStep, int from, int to) {
        if (from >= to)
            return;
        int top = first + rowStep * from;
        int bottom = first + rowStep * (to - 1);
        if (top > bottom)
            std::swap(top, bottom);
        top = std::max(top, 0);
        bottom = std::min(bottom, plotHeight - 1);
        if (top > bottom)
            return;
        pixels.paintRun(column, top, bottom, colour);
        rows.top[column] = std::min(rows.top[column], short(top));
        rows.bottom[column] = std::max(rows.bottom[column], short(bottom));
    };
    for (int i = 1; i < columns; ++i) {
        const int a = traceLevel(line[i - 1]);
        const int b = traceLevel(line[i]);
        const int d = 2 * a - 2 * b;
        const int n = std::abs(d) < 2 ? 1 : std::abs(d);
        const int first = 219 - 2 * a;
        const int rowStep = d > 0 ? 1 : -1;
        // x stays inside 1 .. 999.5: the walk enters column i at most once.
        double x = std::max(1.0, i - 0.5);
        const double dx = 1.0 / n;
        int entering = 0;
        while (entering < n && x < i) {
            x += dx;
            ++entering;
        }
        light(i - 1, first, rowStep, 0, entering);
        light(i, first, rowStep, entering, n);
    }
}

bool specView::drawFFT(QPainter &painter)
{
    const float w = float(width());
    const int m = markerFreq;
    const int s = specOffSet;
    const int readout = readoutBin(m, s);
    float readoutLevel = 0;
    unsigned lineEpoch = 0;
    bool silent = false;
    // Only copies under the lock: the pass waits for nothing longer.
    const bool taken = lineIn.takeFresh([&](const LineIn &held) {
        const float *Xm = held.Xm.get();
        std::copy_n(Xm + s, plotWidth, traceBins.begin());
        readoutLevel = Xm[readout];
        pictureLine.analysisLength = analysisLengthOf(held.sampleSize);
        pictureLine.levels.assign(Xm, Xm + levelsOf(held.sampleSize));
        pictureLine.pending = held.levels;
        pictureLine.unit = held.unit;
        lineEpoch = held.holdEpoch;
        pictureLine.mainLobe = held.traits.mainLobe;
        silent = held.traits.silent;
    });
    if (!taken)
        return false;
    // Where the offset or the marker moved since the pass, bins it left as
    // powers.
    pictureLine.pending.toLevels(traceBins.data(), s, s + plotWidth);
    pictureLine.pending.toLevels(&readoutLevel, readout, readout + 1);
    const int analysisLength = pictureLine.analysisLength;
    updateHold(lineEpoch, silent);
    const int k = ScreenScale::wholeFactor(painter);
    if (k != int(screenTrace.devicePixelRatio()))
        screenTrace = ScreenScale::scaledImage(traceDisplay, k);
    clearTrace();
    // Under the trace, which stays whole where the two meet; only over the
    // bins the hold has.
    const int heldColumns = std::min(int(pictureLine.hold.size()) - s, int(plotWidth));
    if (heldColumns > 0)
        rasterise(pictureLine.hold.data() + s, heldColumns, holdColour, holdRows);
    rasterise(traceBins.data(), plotWidth, traceColour, traceRows);

    picture.strokes.clear();
    picture.labels.clear();
    const float binWidth = 44100.0f / float(analysisLength);
    const int q = 44100 / analysisLength;
    const bool fullScale = pictureLine.unit == LevelUnit::dBFS;

    if (grid1) {
        for (int y = 0; y <= 200; y += 40) {
            picture.strokes.push_back({QLineF(0, y, 1000, y), 0.25, white});
            // "0db" ends where the others end, short of the first frequency
            // label at x = 40; "0dBFS" is too long for that row and goes
            // just under its line instead.
            if (y == 200 && fullScale)
                picture.labels.push_back({QPointF(5, 185), "0dBFS", yellow});
            else if (y == 200)
                picture.labels.push_back({QPointF(13, 195), "0db", yellow});
            else if (y > 0)
                picture.labels.push_back(
                    {QPointF(5, y - 5), printfText(fullScale ? "%ddBFS" : "%ddb", y / 2 - 100), yellow});
        }
        for (int x = 50; x <= 950; x += 100) {
            picture.strokes.push_back({QLineF(x, 0, x, 200), 0.25, white});
            const int k = x + s;
            const QString text = q * k <= 999 ? printfText("%dHz", q * k)
                                              : printfText("%3.1fkHz", double(float(k) * binWidth / 1000.0f));
            picture.labels.push_back({QPointF(x - 10, 200), text, yellow});
        }
    }

    markersOverlay(w, fullScale, readoutLevel);

    picture.labels.push_back({QPointF(5, 0), printfText("%dHz", int(float(s) * binWidth)), orange});
    picture.labels.push_back({QPointF(w / 2, 0), printfText("%dHz", int((float(s) + w / 2) * binWidth)), orange});
    picture.labels.push_back({QPointF(w - 50, 0), printfText("%dHz", int((float(s) + w) * float(q))), orange});

    pictureDrawn = true;
    paintPicture(painter, traceDisplay, picture, Device::screen);
    return true;
}

void specView::setHoldMode(HoldMode mode)
{
    if (mode == traceHold)
        return;
    traceHold = mode;
    holdOn.store(mode != HoldMode::off, std::memory_order_relaxed);
    clearHold();
}

void specView::clearHold()
{
    holdLevels.clear();
    // Release: a pass that reads the new count reads the controls changed
    // before this clear as well.
    holdEpochShared.fetch_add(1, std::memory_order_acq_rel);
}

void specView::updateHold(unsigned lineEpoch, bool silent)
{
    pictureLine.hold.clear();
    if (traceHold == HoldMode::off)
        return;
    // Every level: made by the pass while it knows of the hold.
    pictureLine.complete();
    const std::vector<float> &levels = pictureLine.levels;
    // A line begun before the last clear was made with what the clear
    // undid, and a silent one has no levels to hold; the checks of length
    // and unit keep apart lines of other bins however they came.
    const bool current = lineEpoch == holdEpoch() && !silent;
    const bool sameBins = !holdLevels.empty() && holdLength == pictureLine.analysisLength
        && holdUnit == pictureLine.unit && holdLevels.size() == levels.size();
    if (current && !sameBins) {
        holdLevels.assign(levels.begin(), levels.end());
        holdLength = pictureLine.analysisLength;
        holdUnit = pictureLine.unit;
    } else if (current) {
        // A held value that is not a number gives way to the first number.
        const auto keep = [&](auto beyond) {
            float *held = holdLevels.data();
            for (std::size_t i = 0; i < levels.size(); ++i)
                held[i] = beyond(levels[i], held[i]) || std::isnan(held[i]) ? levels[i] : held[i];
        };
        if (traceHold == HoldMode::peak)
            keep(std::greater<float>());
        else
            keep(std::less<float>());
    } else if (!sameBins) {
        return;
    }
    pictureLine.hold.assign(holdLevels.begin(), holdLevels.end());
}

void specView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        clearHold();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void specView::paintPicture(QPainter &painter, const QImage &trace, const Picture &overlay, Device device) const
{
    const ViewCoordinates at(height());
    // A PDF would otherwise store the trace as JPEG, smearing it.
    painter.setRenderHint(QPainter::LosslessImageRendering);
    const QPointF corner = at.image(0, 0, trace.size());
    fillAround(painter, rect(), QRect(corner.toPoint(), trace.size()), palette().window());
    const bool scaledShown = device == Device::screen && &trace == &traceDisplay && !screenTrace.isNull()
        && int(screenTrace.devicePixelRatio()) == ScreenScale::wholeFactor(painter);
    painter.drawImage(corner, scaledShown ? screenTrace : trace);
    if (device == Device::screen && paintOverlay(painter, overlay))
        return;
    painter.setRenderHint(QPainter::Antialiasing);
    paintVectors(painter, at, overlay.strokes, overlay.labels);
}

void specView::paintVectors(QPainter &painter, const ViewCoordinates &at, const std::vector<Stroke> &strokes,
                            const std::vector<Label> &labels) const
{
    for (const Stroke &stroke : strokes)
        paintStroke(painter, at, stroke);
    const QFont font = labelFont();
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    for (const Label &label : labels)
        paintLabel(painter, at, label, metrics);
}

void specView::paintStroke(QPainter &painter, const ViewCoordinates &at, const Stroke &stroke) const
{
    painter.setPen(QPen(stroke.colour, stroke.width));
    painter.drawLine(at.line(stroke.line.x1(), stroke.line.y1(), stroke.line.x2(), stroke.line.y2()));
}

// In the painter's font, which is labelFont(), of those metrics.
void specView::paintLabel(QPainter &painter, const ViewCoordinates &at, const Label &label,
                          const QFontMetricsF &metrics) const
{
    painter.setPen(label.colour);
    labelText.draw(painter, at.text(label.at.x(), label.at.y(), metrics), label.text);
}

void specView::handlePause(std::uint8_t flag)
{
    if (!flag) {
        spectrumImageRefresh = QImage();
        heldPicture = {};
        heldLine = {};
        // What the snapshot showed was the last trace drawn, or nothing.
        if (shown == Shown::snapshot)
            shown = pictureDrawn ? Shown::picture : Shown::nothing;
        return;
    }
    // What the view shows, not a new draw: a waiting line stays waiting.
    // Held as drawn rather than as screen pixels, it paints back the same
    // at any screen scale and stays vectors in a PDF.
    switch (shown) {
    case Shown::picture:
        spectrumImageRefresh = traceDisplay;
        heldPicture = picture;
        heldLine = pictureLine;
        shown = Shown::snapshot;
        break;
    case Shown::snapshot: // the snapshot held is what is shown
        break;
    case Shown::nothing:
        spectrumImageRefresh = QImage();
        heldPicture = {};
        heldLine = {};
        break;
    }
}

void specView::mouseReleaseEvent(QMouseEvent *event)
{
    if (std::exchange(releaseEndsDoubleClick, false))
        return;
    mouseUp(event);
}

void specView::mouseUp(QMouseEvent *event)
{
    const double x = event->position().x();
    const int column = x < 0 ? 0 : x > 999 ? 999 : int(x);
    if (movesMarkerB(event->modifiers()))
        clickMarkerB(column);
    else
        markerFreq = column;
}

// One key press arrives twice: as a shortcut override and then as the key
// press itself. The toggle acts on the first and passes the second on, so a
// press (and every auto-repeat) moves the marker one column.
bool specView::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (performKeyEquivalent(key)) {
            key->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

bool specView::performKeyEquivalent(QKeyEvent *event)
{
    constexpr char16_t rightArrow = 0xF703;
    constexpr char16_t leftArrow = 0xF702;
    char16_t c;
    if (event->key() == Qt::Key_Right)
        c = rightArrow;
    else if (event->key() == Qt::Key_Left)
        c = leftArrow;
    else if (!event->text().isEmpty())
        c = event->text().at(0).unicode();
    else
        return false;

    if (bounce != 1) {
        bounce = 1;
        return false;
    }
    bounce = 0;
    if (c == rightArrow && movesMarkerB(event->modifiers())) {
        stepMarkerB(1);
        return true;
    }
    if (c == leftArrow && movesMarkerB(event->modifiers())) {
        stepMarkerB(-1);
        return true;
    }
    if (c == rightArrow) {
        if (markerFreq <= 998)
            ++markerFreq;
        return true;
    }
    if (c == leftArrow) {
        if (markerFreq > 0)
            --markerFreq;
        return true;
    }
    bounce = 1;
    return false;
}

// A press that follows a double-click without its release (the platform
// missed it) starts a click of its own.
void specView::mousePressEvent(QMouseEvent *event)
{
    releaseEndsDoubleClick = false;
    QWidget::mousePressEvent(event);
}

void specView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // With Shift the clicks are marker B's, however quick: the second places
    // or removes it as a single click does.
    if (movesMarkerB(event->modifiers()))
        return;
    releaseEndsDoubleClick = true;
    emit findPeakRequested(PeakMove::nearMarker);
}
