#include "PeakSearch.h"

#include <algorithm>
#include <cmath>

int mainLobeHalfWidth(int window, int analysisLength, int captured)
{
    const int bins = std::clamp(window, 0, 3) + 1;
    if (captured <= 0 || analysisLength <= captured)
        return bins;
    return int(std::ceil(double(bins) * analysisLength / captured - 1e-9));
}

PeakSearch::PeakSearch(const float *levels, int first, int count, int lobe, float floor)
    : levels(levels), first(first), count(count), lobe(std::max(lobe, 1)), floor(floor)
{
}

bool PeakSearch::isPeak(int bin) const
{
    if (bin < lowestPeakBin || !has(bin - 1) || !has(bin + 1))
        return false;
    const float top = level(bin);
    if (!std::isfinite(top) || top < floor)
        return false;
    // A NaN neighbour fails every comparison, and so the peak. The drop is
    // looked for a bin further than the lobe reaches: a tone half a bin off
    // its highest bin has the lobe's edge that far away on one side.
    const auto side = [&](int step, bool strictly) {
        float lowest = top;
        for (int k = 1; k <= lobe + 1 && has(bin + step * k); ++k) {
            const float v = level(bin + step * k);
            if (k <= lobe && !(strictly ? v < top : v <= top))
                return false;
            if (std::isnan(v))
                return false;
            lowest = std::min(lowest, v);
        }
        return double(top) - double(lowest) >= prominence;
    };
    return side(-1, true) && side(1, false);
}

bool PeakSearch::before(int a, int b) const
{
    return level(a) > level(b) || (level(a) == level(b) && a < b);
}

std::optional<int> PeakSearch::highest(int from, int to) const
{
    std::optional<int> found;
    for (int bin = from; bin < to; ++bin)
        if (isPeak(bin) && (!found || before(bin, *found)))
            found = bin;
    return found;
}

std::optional<int> PeakSearch::next(int from, int to, int bin) const
{
    // Of the peaks that come after bin, the first; bin itself need not be
    // one.
    std::optional<int> found;
    const bool placed = has(bin) && !std::isnan(level(bin));
    for (int k = from; k < to; ++k)
        if (isPeak(k) && k != bin && (!placed || before(bin, k)) && (!found || before(k, *found)))
            found = k;
    return found ? found : highest(from, to);
}

std::optional<int> PeakSearch::near(int from, int to, int bin, int reach) const
{
    return highest(std::max(from, bin - reach), std::min(to, bin + reach + 1));
}
