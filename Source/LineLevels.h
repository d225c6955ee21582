#pragma once

// How the values of a spectrum line are levels. A pass converts only the
// bins a display reads (or all of them, when something reads all); the other
// bins of its N/2 keep their power, the squared magnitude, and this travels
// with the line, so that whoever reads such a bin converts it with the very
// function the pass uses, to the same bits. Bins from N/2 on hold what older
// passes left there: levels, or the zeros of span 6.
struct LineLevels {
    // Relative to the peak: 20 log10 |m / peak| + 100; absolute: 20 log10 m
    // + offset (30, or the dBFS offset).
    bool relative = false;
    float peak = 1; // magnitude
    double offset = 0;
    // Bins [0, bins) are the line's N/2; of those, [first, last) hold levels
    // and the rest powers. bins 0: levels throughout.
    int bins = 0;
    int first = 0;
    int last = 0;

    bool isPower(int bin) const { return bin < bins && (bin < first || bin >= last); }
    // The one conversion: the powers values[0 .. count - 1] into levels, in
    // place.
    void convert(float *values, int count) const;
    // values[k] is bin from + k for k < to - from: the powers among them
    // into levels, in place.
    void toLevels(float *values, int from, int to) const;
    float level(const float *line, int bin) const
    {
        float v = line[bin];
        if (isPower(bin))
            convert(&v, 1);
        return v;
    }
    // line holds bins 0 .. count - 1: all of them into levels, in place;
    // from then on it holds levels only.
    void convertAll(float *line, int count);
};

// What a pass knows of its line beyond the levels.
struct LineTraits {
    // Half the width of the window's main lobe in the line's bins: how far
    // a peak's skirt reaches (PeakSearch).
    int mainLobe = 2;
    // Made of blocks of exact zeros only: a stopped source, not a level.
    bool silent = false;
};
