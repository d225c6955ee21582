#pragma once

#include <cstddef>
#include <memory>

// The forward discrete Fourier transform of the analysis, over FFTW (single
// precision). X[k] = sum over j of x[j] * (cos(2 pi jk/n) - i sin(2 pi jk/n)),
// unnormalised. The input is real (the capture has no imaginary part), so only
// bins 0 .. n/2 are computed; the analysis reads bins 0 .. n/2 - 1.
//
// The constructor makes the plans for the six analysis lengths; construct on
// the GUI thread before any audio runs, since FFTW's planner is not
// thread-safe. transform() allocates nothing and may run on any thread, but
// one instance runs one transform at a time (it owns its output scratch).
class Mixfft {
public:
    static constexpr int lengths[] = {44100, 22050, 8820, 4410, 2205, 1102};
    // The index of n in lengths, or -1 for any other length.
    static constexpr int lengthIndex(int n)
    {
        for (std::size_t i = 0; i < std::size(lengths); ++i)
            if (lengths[i] == n)
                return int(i);
        return -1;
    }

    Mixfft();
    ~Mixfft();
    Mixfft(const Mixfft &) = delete;
    Mixfft &operator=(const Mixfft &) = delete;

    // Bins 0 .. n/2 of the transform of xRe[0 .. n-1] into yRe and yIm.
    // xRe must come from allocateBuffer(), which gives the SIMD alignment the
    // plans were made for. Returns false, and leaves the outputs alone, for a
    // length without a plan or a misaligned input.
    bool transform(int n, const float *xRe, float *yRe, float *yIm);

    struct BufferDeleter {
        void operator()(void *p) const;
    };
    using Buffer = std::unique_ptr<float[], BufferDeleter>;
    // Zero-filled, SIMD-aligned floats.
    static Buffer allocateBuffer(std::size_t floats);

private:
    void *plans[std::size(lengths)] = {};
    Buffer spectrum; // interleaved complex output, lengths[0] / 2 + 1 bins
};
