#include "oscopeView.h"

#include "platform/ViewCoordinates.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

oscopeView::oscopeView(QWidget *parent)
    : QWidget(parent), redrawRequest(this, [this] { update(); })
{
    // The scope fills its whole area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    traces.reserve(2 * columns);
    drawnBlock.reserve(blockCapacity);
}

void oscopeView::awakeFromNib()
{
    blockIn.reset([](BlockIn &held) { held.waveGain = 100; });
}

void oscopeView::pplot(const float *block, int, int channelChoice, int timeBase)
{
    if (!block)
        return;
    const int framesPerColumn = timeBase == 2 ? 5 : timeBase == 3 ? 10 : timeBase;
    const int msDiv = std::clamp(framesPerColumn, 1, longestTimeBase);
    const int floats = 2 * std::max(blockFrames, (columns - 1) * msDiv + 1);
    blockIn.tryCopyIn([&](BlockIn &held) {
        held.waveGain = 100;
        std::memcpy(held.channels.get(), block, std::size_t(floats) * sizeof(float));
        held.floats = floats;
        held.msDiv = msDiv;
        held.audioChannels = channelChoice;
    });
}

void oscopeView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (exporting)
        paintExport(painter);
    else
        drawRect(painter);
}

void oscopeView::drawRect(QPainter &painter)
{
    traceOnScreen = drawScope();
    paintTraces(painter, shownTraces());
}

void oscopeView::setTrigger(Trigger mode, float level)
{
    triggerMode = mode;
    triggerLevel = std::clamp(level, -1.0f, 1.0f);
}

int oscopeView::triggerFrame(const float *pairs, int channel, int msDiv, Trigger mode, float level)
{
    const int latest = blockFrames - ((columns - 1) * msDiv + 1);
    if (mode == Trigger::Off || latest < 1)
        return 0;
    // A falling crossing is a rising one of the negated signal.
    const float sign = mode == Trigger::Rising ? 1.0f : -1.0f;
    const float threshold = sign * level;
    bool armed = false;
    for (int frame = 0; frame <= latest; ++frame) {
        const float s = sign * pairs[2 * frame + channel];
        if (s < threshold - triggerHysteresis)
            armed = true;
        else if (armed && s >= threshold)
            return frame;
    }
    return 0;
}

// The segments of the new block's traces: column i shows the sample of
// frame start + i * msDiv, limited to -1 .. 1, start being the trigger's
// frame. False, with the traces as they were, when no block waits.
bool oscopeView::drawScope()
{
    int m = 1, choice = 0, gain = 0;
    // Only the copy under the lock: the I/O thread's try-lock fails for no
    // longer than a memcpy of one block.
    const bool taken = blockIn.takeFresh([&](const BlockIn &held) {
        drawnBlock.assign(held.channels.get(), held.channels.get() + held.floats);
        m = held.msDiv;
        choice = held.audioChannels;
        gain = held.waveGain;
    });
    if (!taken)
        return false;
    traces.clear();
    const float *block = drawnBlock.data();
    // With both shown the first channel triggers.
    const int start = triggerFrame(block, choice == 1 ? 1 : 0, m, triggerMode, triggerLevel);
    const auto y = [&](int column, int channel, double centre) {
        // A sample that is not a number sits on the centre line.
        const float raw = block[2 * (start + column * m) + channel];
        const float s = std::isnan(raw) ? 0.0f : std::clamp(raw, -1.0f, 1.0f);
        return centre + gain * double(s);
    };
    const bool first = choice == 0 || choice == 2;
    const bool second = choice == 1 || choice == 2;
    for (int i = 1; i < columns; ++i) {
        if (first)
            traces.emplace_back(i - 1, y(i - 1, 0, 350), i, y(i, 0, 350));
        if (second)
            traces.emplace_back(i - 1, y(i - 1, 1, 150), i, y(i, 1, 150));
    }
    return true;
}

void oscopeView::paintTraces(QPainter &painter, const std::vector<QLineF> &segments) const
{
    painter.fillRect(rect(), Qt::black);
    if (segments.empty())
        return;
    const ViewCoordinates at(height());
    const double squeeze = std::min(1.0, double(height()) / designedHeight);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0, 255, 0), 1.0));
    for (const QLineF &segment : segments)
        painter.drawLine(at.line(segment.x1(), segment.y1() * squeeze, segment.x2(), segment.y2() * squeeze));
}
