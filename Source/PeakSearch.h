#pragma once

#include <limits>
#include <optional>

// What a peak command looks for, from the marker's bin: the highest peak of
// the view, the next lower one, or the highest within 10 columns of the
// marker.
enum class PeakMove : unsigned char { highest, next, nearMarker };
enum class Marker : unsigned char { a, b };

// Half the width of a window's main lobe, null to null, in bins of a line
// whose analysis length is analysisLength of which `captured` points are
// samples and the rest zeros: 1, 2, 3 and 4 bins of the captured length for
// no window, Hann and the 3- and 4-term Blackman-Harris windows, widened by
// the zero fill (analysisLength / captured), rounded up.
int mainLobeHalfWidth(int window, int analysisLength, int captured);

// The peaks of a line of levels in dB. A bin is a peak when it is finite,
// higher than every bin below it within the main lobe and at least as high
// as every bin above (of a flat top, the lowest bin), and stands at least
// 3 dB above the lowest of them and the next bin out on each side, and is
// no lower than `floor`. Bins 0 to 10 hold the DC and what lies next to it:
// they are never peaks, though they count as neighbours.
class PeakSearch {
public:
    static constexpr int lowestPeakBin = 11;
    static constexpr double prominence = 3;

    // levels[i] is the level of bin first + i, for i < count; lobe is the
    // main lobe's half width in bins (1 at least); a level below floor is no
    // peak (a display's bottom edge: what it does not show, it does not
    // offer).
    PeakSearch(const float *levels, int first, int count, int lobe,
               float floor = -std::numeric_limits<float>::infinity());

    bool isPeak(int bin) const;
    // Among the peaks of bins [from, to): the highest (of equal levels the
    // lowest bin); the next after `bin` in that order, from the top again
    // past the last; the highest within `reach` bins of `bin`.
    std::optional<int> highest(int from, int to) const;
    std::optional<int> next(int from, int to, int bin) const;
    std::optional<int> near(int from, int to, int bin, int reach) const;

    // A bin of the levels given.
    float level(int bin) const { return levels[bin - first]; }

private:
    bool has(int bin) const { return bin >= first && bin < first + count; }
    // Whether bin a comes before bin b in the order of highest.
    bool before(int a, int b) const;

    const float *levels;
    int first;
    int count;
    int lobe;
    float floor;
};
