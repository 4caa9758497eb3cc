// Kernels of the windowed Hartley transforms, one table per instruction-set
// level (fft_kernels_plain.cpp, _sse2.cpp, _avx2.cpp); every form gives the
// same bits as the plain one.
#ifndef MUPA_FFT_KERNELS_H
#define MUPA_FFT_KERNELS_H

#include "cpu_level.h"
#include "mupa.h"

constexpr int FFT_MAX_POINTS = 1024;

// cos and sin of 2 pi j / 1024 for j = 0..255, in single precision; and the
// same values laid out per stage: stage_c[h / 2 + k] = c[k (512 / h)] for the
// stage merging blocks of 2h (h = 2, 4, ..., 512), so a stage reads them in order.
struct fft_twiddles {
    float c[FFT_MAX_POINTS / 4];
    float s[FFT_MAX_POINTS / 4];
    // Eight entries past the end: the last group of a stage reads one value
    // beyond its own, for a lane whose result is replaced.
    float stage_c[FFT_MAX_POINTS / 2 + 8];
    float stage_s[FFT_MAX_POINTS / 2 + 8];
};

// The twiddles, built on the first call.
const fft_twiddles& fft_twiddle_table();

struct FftKernels {
    // In-place Hartley transform of the 2n values of data (n a power of two,
    // 1..512), input in bit-reversed order, output in natural order.
    void (*hartley)(float* data, int n);
    // out = the 1024-point transform of window[i] x[i], i = 0..1023.
    void (*windowed_long)(const sample_t* x, const float* window, float* out);
    // out = the 256-point transform of w[i] x[i], i = 0..255, where the window
    // is given as its first half: w[255 - i] = half_window[i].
    void (*windowed_short)(const sample_t* x, const float* half_window, float* out);
};

extern const FftKernels fft_kernels_plain;
extern const FftKernels fft_kernels_sse2;
extern const FftKernels fft_kernels_avx2;

// The table of the level in use, and of a given level (for the tests).
const FftKernels& fft_kernels();
const FftKernels& fft_kernels_at(CpuLevel level);

// The SSE2 transform, which the AVX2 form takes for fewer than 256 values.
void fft_hartley_sse2(float* data, int n);

#endif
