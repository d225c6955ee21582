#include "waterFallView.h"

#include <cstring>

waterFallView::waterFallView(QWidget *parent)
    : QWidget(parent), Xm(new float[lineCapacity]()), redrawRequest(this)
{
}

void waterFallView::wF(const float *line, unsigned column, int markerOn)
{
    if (!line || !Xm)
        return;
    std::lock_guard guard(lineLock);
    std::memcpy(Xm.get(), line, lineCapacity * sizeof(float));
    markerFreq = column;
    markerOut = markerOn;
    isOk = 1;
}

void waterFallView::setOffset(int offset)
{
    spectrumOffSet = offset;
}
