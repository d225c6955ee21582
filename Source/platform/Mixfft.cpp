#include "platform/Mixfft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>
#include <new>

namespace {

// FFTW's planner keeps global state; every plan made or destroyed in the
// process goes through this lock.
std::mutex plannerLock;

} // namespace

Mixfft::Mixfft()
    : spectrum(allocateBuffer(2 * (lengths[0] / 2 + 1)))
{
    Buffer in = allocateBuffer(lengths[0]);
    auto *out = reinterpret_cast<fftwf_complex *>(spectrum.get());
    std::lock_guard guard(plannerLock);
    // FFTW_ESTIMATE plans run as fast as measured ones for these lengths, are
    // made at once and give the same plan, and so the same bits, every run.
    for (std::size_t i = 0; i < std::size(lengths); ++i)
        plans[i] = fftwf_plan_dft_r2c_1d(lengths[i], in.get(), out,
                                         FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
}

Mixfft::~Mixfft()
{
    std::lock_guard guard(plannerLock);
    for (void *p : plans)
        if (p)
            fftwf_destroy_plan(static_cast<fftwf_plan>(p));
}

bool Mixfft::transform(int n, const float *xRe, float *yRe, float *yIm)
{
    const int index = lengthIndex(n);
    if (index < 0 || !plans[index] || fftwf_alignment_of(const_cast<float *>(xRe)) != 0)
        return false;
    auto *out = reinterpret_cast<fftwf_complex *>(spectrum.get());
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plans[index]), const_cast<float *>(xRe), out);
    const float *bin = spectrum.get();
    for (int k = 0; k <= n / 2; ++k) {
        yRe[k] = bin[2 * k];
        yIm[k] = bin[2 * k + 1];
    }
    return true;
}

void Mixfft::BufferDeleter::operator()(void *p) const
{
    fftwf_free(p);
}

Mixfft::Buffer Mixfft::allocateBuffer(std::size_t floats)
{
    auto *p = static_cast<float *>(fftwf_malloc(floats * sizeof(float)));
    if (!p)
        throw std::bad_alloc();
    std::memset(p, 0, floats * sizeof(float));
    return Buffer(p);
}
