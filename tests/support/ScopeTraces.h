#pragma once

#include <QLineF>

#include <cstddef>
#include <vector>

// The segments of one channel in the oscilloscope's traces: with both shown
// the first channel's segment of each column comes first.
inline std::vector<QLineF> channelSegments(const std::vector<QLineF> &traces, int channel, bool both)
{
    if (!both)
        return traces;
    std::vector<QLineF> segments;
    for (std::size_t k = channel; k < traces.size(); k += 2)
        segments.push_back(traces[k]);
    return segments;
}
