#include "PeakEstimate.h"

#include <cmath>

std::optional<PeakEstimate> estimatePeak(double below, double centre, double above)
{
    if (!std::isfinite(below) || !std::isfinite(centre) || !std::isfinite(above))
        return std::nullopt;
    if (centre < below || centre < above)
        return std::nullopt;
    const double curvature = below - 2 * centre + above;
    // Three equal levels: a flat top, its middle is the centre bin.
    if (curvature == 0)
        return PeakEstimate{0, centre};
    const double offset = 0.5 * (below - above) / curvature;
    return PeakEstimate{offset, centre - 0.25 * (below - above) * offset};
}
