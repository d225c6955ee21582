#pragma once

#include <optional>

// Where a tone's peak lies between the bins of a spectrum line, and how high
// it is there: the vertex of the parabola through the levels (in dB) of the
// highest bin and its two neighbours. On a dB scale the main lobe of the
// Hann and Blackman-Harris windows is close to a parabola (exactly one for a
// Gaussian), the closer the more the transform is zero-padded, so the vertex
// finds the frequency and undoes the scalloping loss without knowing the
// window.
struct PeakEstimate {
    double offset; // from the centre bin, in bins: -0.5 to 0.5
    double level;  // the vertex's height, on the levels' own scale
};

// Nothing unless centre is at least as high as both neighbours and all three
// are finite numbers.
std::optional<PeakEstimate> estimatePeak(double below, double centre, double above);
