#include "LineLevels.h"

#include <algorithm>
#include <cmath>

void LineLevels::convert(float *values, int count) const
{
    // log10 through the natural logarithm: as accurate in double precision
    // as the library's log10 (within two units in the last place either
    // way), which is far below the single-precision result, at half the cost.
    constexpr double log10e = 0.434294481903251827651;
    if (relative) {
        for (int i = 0; i < count; ++i) {
            const float m = std::sqrt(values[i]);
            values[i] = float(20 * (std::log(std::fabs(double(m / peak))) * log10e) + 100);
        }
        return;
    }
    for (int i = 0; i < count; ++i)
        values[i] = float(20 * (std::log(double(std::sqrt(values[i]))) * log10e) + offset);
}

void LineLevels::toLevels(float *values, int from, int to) const
{
    // The powers lie in [0, first) and [last, bins).
    const auto part = [&](int begin, int end) {
        begin = std::max(begin, from);
        end = std::min(end, to);
        if (begin < end)
            convert(values + (begin - from), end - begin);
    };
    part(0, std::min(first, bins));
    part(std::max(last, 0), bins);
}

void LineLevels::convertAll(float *line, int count)
{
    toLevels(line, 0, count);
    first = 0;
    last = bins;
}
