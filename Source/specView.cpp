#include "specView.h"

#include <cstring>

specView::specView(QWidget *parent)
    : QWidget(parent), Xm(new float[lineCapacity]()), redrawRequest(this)
{
}

void specView::pplot(unsigned count, const float *line, int peak)
{
    if (!line || !Xm)
        return;
    std::lock_guard guard(lineLock);
    isOk = 1;
    sampleSize = int(count);
    std::memcpy(Xm.get(), line, lineCapacity * sizeof(float));
    maxLocation = peak;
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
    specOffSet = bin;
}

void specView::zoomFreq(int column)
{
    markerFreq = column;
}

int specView::setMarkerFreq() const
{
    return markerFreq;
}
