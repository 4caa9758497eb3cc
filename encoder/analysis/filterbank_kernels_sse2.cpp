// The SSE2 forms of the filterbank and MDCT kernels: two lanes at a time,
// every sum keeping its own terms in the plain form's order, so the results
// equal the plain form's bit for bit.
#include <emmintrin.h>

#include "analysis/filterbank_kernels.h"
#include "analysis/filterbank_mdct.h"

namespace {

void subband_step_sse2(const sample_t* x, double out[32], bool negate_odd) {
    const filterbank_tables& t = filterbank_table();
    const sample_t* newest = x + 225;
    // y[i] = sum over the eight blocks k of window[64k + i] x[225 - 64k - i],
    // two taps at a time in sample order (taps i + 1, i) against the reversed
    // window, sixteen taps held in registers through the eight blocks; kept as
    // reversed_sums[63 - i] = y[i]. Tap 0 is zero and x[225] is never read.
    alignas(16) double reversed_sums[64];
    for (int part = 0; part < 64; part += 16) {
        __m128d acc[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) {
            const int i = part + 2 * m;
            if (i == 0) {
                acc[m] = _mm_set_pd(0.0, 0.0 + t.window[1] * static_cast<double>(newest[-1]));
            } else {
                const __m128d xs = _mm_cvtps_pd(_mm_castsi128_ps(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(newest - i - 1))));
                acc[m] = _mm_add_pd(_mm_setzero_pd(), _mm_mul_pd(_mm_loadu_pd(t.window_reversed + 62 - i), xs));
            }
        }
        for (int k = 64; k < 512; k += 64) {
            const double* w = t.window_reversed + k + 62;
            const sample_t* src = newest - k - 1;
#pragma GCC unroll 8
            for (int m = 0; m < 8; ++m) {
                const int i = part + 2 * m;
                const __m128d xs = _mm_cvtps_pd(
                    _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src - i))));
                acc[m] = _mm_add_pd(acc[m], _mm_mul_pd(_mm_loadu_pd(w - i), xs));
            }
        }
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) _mm_store_pd(reversed_sums + 62 - part - 2 * m, acc[m]);
    }
    // Folding as in the plain form: y[16 + p] = yr[47 - p], y[16 - p] = yr[47 + p],
    // y[80 - p] = yr[p - 17].
    const double* yr = reversed_sums;
    double v[32];
    v[0] = yr[47];
    for (int p = 1; p <= 16; ++p) v[p] = yr[47 - p] + yr[47 + p];
    for (int p = 17; p < 32; ++p) v[p] = yr[47 - p] - yr[p - 17];
    // Matrixing: sixteen bands at a time, eight pairs of running sums over p.
    for (int b0 = 0; b0 < 32; b0 += 16) {
        __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
        for (int p = 0; p < 32; ++p) {
            const __m128d vp = _mm_set1_pd(v[p]);
            const double* m = t.matrix_t[p] + b0;
            s0 = _mm_add_pd(s0, _mm_mul_pd(_mm_loadu_pd(m), vp));
            s1 = _mm_add_pd(s1, _mm_mul_pd(_mm_loadu_pd(m + 2), vp));
            s2 = _mm_add_pd(s2, _mm_mul_pd(_mm_loadu_pd(m + 4), vp));
            s3 = _mm_add_pd(s3, _mm_mul_pd(_mm_loadu_pd(m + 6), vp));
            s4 = _mm_add_pd(s4, _mm_mul_pd(_mm_loadu_pd(m + 8), vp));
            s5 = _mm_add_pd(s5, _mm_mul_pd(_mm_loadu_pd(m + 10), vp));
            s6 = _mm_add_pd(s6, _mm_mul_pd(_mm_loadu_pd(m + 12), vp));
            s7 = _mm_add_pd(s7, _mm_mul_pd(_mm_loadu_pd(m + 14), vp));
        }
        const __m128d s[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
        // Bands 2k and 2k + 1 lie side by side at order[2k]; the sign flip of
        // the odd bands is exact.
        const __m128d flip = negate_odd ? _mm_set_pd(-0.0, 0.0) : _mm_setzero_pd();
#pragma GCC unroll 8
        for (int q = 0; q < 8; ++q) _mm_storeu_pd(out + order[b0 + 2 * q], _mm_xor_pd(s[q], flip));
    }
}

// Nine pairs of lines at a time, each line's sum in the plain form's order.
template <int Stride>
void mdct_long_from(const double* older, const double* newer, int row, double xr[18]) {
    const double(*kernel)[18] = filterbank_table().long_kernel_t[row];
    __m128d s[9];
    for (int q = 0; q < 9; ++q) s[q] = _mm_setzero_pd();
    for (int i = 0; i < 36; ++i) {
        const __m128d yi = _mm_set1_pd(i < 18 ? older[Stride * i] : newer[Stride * (i - 18)]);
#pragma GCC unroll 9
        for (int q = 0; q < 9; ++q) s[q] = _mm_add_pd(s[q], _mm_mul_pd(_mm_loadu_pd(kernel[i] + 2 * q), yi));
    }
    for (int q = 0; q < 9; ++q) _mm_storeu_pd(xr + 2 * q, s[q]);
}

void mdct_long_sse2(const double* older, const double* newer, int stride, int row, double xr[18]) {
    if (stride == 32) {
        mdct_long_from<32>(older, newer, row, xr);
    } else {
        mdct_long_from<1>(older, newer, row, xr);
    }
}

// Three pairs of lines at a time; inputs 6 .. 29 of the band.
template <int Stride>
void mdct_short_from(const double* older, const double* newer, double xr[18]) {
    const filterbank_tables& t = filterbank_table();
    for (int v = 0; v < 3; ++v) {
        __m128d s[3] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
        for (int i = 0; i < 12; ++i) {
            const int n = 6 + 6 * v + i;
            const __m128d yi = _mm_set1_pd(n < 18 ? older[Stride * n] : newer[Stride * (n - 18)]);
#pragma GCC unroll 3
            for (int q = 0; q < 3; ++q)
                s[q] = _mm_add_pd(s[q], _mm_mul_pd(_mm_loadu_pd(t.short_kernel_t[i] + 2 * q), yi));
        }
        alignas(16) double r[6];
        for (int q = 0; q < 3; ++q) _mm_store_pd(r + 2 * q, s[q]);
        for (int k = 0; k < 6; ++k) xr[3 * k + v] = r[k];
    }
}

}  // namespace

void filterbank_mdct_short_sse2(const double* older, const double* newer, int stride, double xr[18]) {
    if (stride == 32) {
        mdct_short_from<32>(older, newer, xr);
    } else {
        mdct_short_from<1>(older, newer, xr);
    }
}

namespace {

// Two butterflies at a time: lane j of a pair holds line 18 b + i + j and its
// partner 18 b - 1 - i - j.
void alias_reduce_band_sse2(double* xr, int b) {
    const filterbank_tables& t = filterbank_table();
    double* upper = xr + 18 * b;
    for (int i = 0; i < 8; i += 2) {
        const __m128d x = _mm_loadu_pd(upper + i);
        const __m128d pr = _mm_loadu_pd(upper - 2 - i);
        const __m128d p = _mm_shuffle_pd(pr, pr, 1);
        const __m128d ca = _mm_loadu_pd(t.ca + i);
        const __m128d cs = _mm_loadu_pd(t.cs + i);
        const __m128d low = _mm_add_pd(_mm_mul_pd(x, ca), _mm_mul_pd(p, cs));
        const __m128d high = _mm_sub_pd(_mm_mul_pd(x, cs), _mm_mul_pd(p, ca));
        _mm_storeu_pd(upper - 2 - i, _mm_shuffle_pd(low, low, 1));
        _mm_storeu_pd(upper + i, high);
    }
}

}  // namespace

const FilterbankKernels filterbank_kernels_sse2 = {subband_step_sse2, mdct_long_sse2, filterbank_mdct_short_sse2,
                                                   alias_reduce_band_sse2};
