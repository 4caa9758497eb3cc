// The AVX2 forms of the filterbank and MDCT kernels: four lanes at a time,
// every sum keeping its own terms in the plain form's order, so the results
// equal the plain form's bit for bit. (Compiled with -mavx2: everything but
// the table stays in this file; the short MDCT takes the SSE2 form.)
#include <immintrin.h>

#include "analysis/filterbank_kernels.h"
#include "analysis/filterbank_mdct.h"

namespace {

// One filterbank step with four lanes in each register: the same sums, each
// in its own order. The lanes of a window group run in sample order (taps
// i + 3 down to i), read against a window table reversed within each block,
// so the samples need no shuffle; the sums are then kept reversed too.
void subband_step_avx2(const sample_t* x, double out[32], bool negate_odd) {
    const filterbank_tables& t = filterbank_table();
    const sample_t* newest = x + 225;
    // reversed_sums[63 - i] = y[i] (the sum of tap i over the eight blocks).
    alignas(32) double reversed_sums[64];
    for (int part = 0; part < 64; part += 32) {
        __m256d acc[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) {
            const int i = part + 4 * m;
            if (i == 0) {
                // Tap 0 is zero and x[225] is never read.
                const double tap1 = 0.0 + t.window[1] * static_cast<double>(newest[-1]);
                const double tap2 = 0.0 + t.window[2] * static_cast<double>(newest[-2]);
                const double tap3 = 0.0 + t.window[3] * static_cast<double>(newest[-3]);
                acc[m] = _mm256_setr_pd(tap3, tap2, tap1, 0.0);
            } else {
                const __m256d xs = _mm256_cvtps_pd(_mm_loadu_ps(newest - i - 3));
                acc[m] = _mm256_add_pd(_mm256_setzero_pd(),
                                       _mm256_mul_pd(_mm256_loadu_pd(t.window_reversed + 60 - i), xs));
            }
        }
        for (int k = 64; k < 512; k += 64) {
            const double* w = t.window_reversed + k + 60;
            const sample_t* src = newest - k - 3;
#pragma GCC unroll 8
            for (int m = 0; m < 8; ++m) {
                const int i = part + 4 * m;
                const __m256d xs = _mm256_cvtps_pd(_mm_loadu_ps(src - i));
                acc[m] = _mm256_add_pd(acc[m], _mm256_mul_pd(_mm256_loadu_pd(w - i), xs));
            }
        }
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) _mm256_store_pd(reversed_sums + 60 - part - 4 * m, acc[m]);
    }
    // Folding as in the plain form, four values p at a time:
    // v[p] = y[16 + p] + y[16 - p] (p = 1..16), y[16 + p] - y[80 - p] (p = 17..31).
    const double* yr = reversed_sums;
    alignas(32) double v[36];
    v[0] = yr[47];
#pragma GCC unroll 4
    for (int p = 1; p <= 13; p += 4) {
        // y[16 + p + j] = yr[47 - p - j], y[16 - p - j] = yr[47 + p + j].
        const __m256d up = _mm256_permute4x64_pd(_mm256_loadu_pd(yr + 44 - p), _MM_SHUFFLE(0, 1, 2, 3));
        _mm256_storeu_pd(v + p, _mm256_add_pd(up, _mm256_loadu_pd(yr + 47 + p)));
    }
#pragma GCC unroll 4
    for (int p = 17; p <= 29; p += 4) {
        // y[16 + p + j] = yr[47 - p - j], y[80 - p - j] = yr[p + j - 17]; lane p = 32 unused.
        const __m256d up = _mm256_permute4x64_pd(_mm256_loadu_pd(yr + 44 - p), _MM_SHUFFLE(0, 1, 2, 3));
        _mm256_storeu_pd(v + p, _mm256_sub_pd(up, _mm256_loadu_pd(yr + p - 17)));
    }
    // Matrixing: thirty-two running sums over p, in eight registers.
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    for (int p = 0; p < 32; ++p) {
        const __m256d vp = _mm256_broadcast_sd(v + p);
        const double* m = t.matrix_t[p];
        s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_loadu_pd(m), vp));
        s1 = _mm256_add_pd(s1, _mm256_mul_pd(_mm256_loadu_pd(m + 4), vp));
        s2 = _mm256_add_pd(s2, _mm256_mul_pd(_mm256_loadu_pd(m + 8), vp));
        s3 = _mm256_add_pd(s3, _mm256_mul_pd(_mm256_loadu_pd(m + 12), vp));
        s4 = _mm256_add_pd(s4, _mm256_mul_pd(_mm256_loadu_pd(m + 16), vp));
        s5 = _mm256_add_pd(s5, _mm256_mul_pd(_mm256_loadu_pd(m + 20), vp));
        s6 = _mm256_add_pd(s6, _mm256_mul_pd(_mm256_loadu_pd(m + 24), vp));
        s7 = _mm256_add_pd(s7, _mm256_mul_pd(_mm256_loadu_pd(m + 28), vp));
    }
    // Bands 2k and 2k + 1 lie side by side at order[2k]; the sign flip of the
    // odd bands is exact.
    const __m128d flip = negate_odd ? _mm_set_pd(-0.0, 0.0) : _mm_setzero_pd();
    const __m256d sums[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
        _mm_storeu_pd(out + order[4 * q], _mm_xor_pd(_mm256_castpd256_pd128(sums[q]), flip));
        _mm_storeu_pd(out + order[4 * q + 2], _mm_xor_pd(_mm256_extractf128_pd(sums[q], 1), flip));
    }
}

// The long MDCT of one band, each input broadcast straight from where the
// filterbank left it.
template <int Stride>
void mdct_long_from(const double* older, const double* newer, int row, double xr[18]) {
    const double(*kernel)[18] = filterbank_table().long_kernel_t[row];
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    __m128d last = _mm_setzero_pd();
#pragma GCC unroll 36
    for (int i = 0; i < 36; ++i) {
        const __m256d yi = _mm256_broadcast_sd(i < 18 ? older + Stride * i : newer + Stride * (i - 18));
        const double* k = kernel[i];
        s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_loadu_pd(k), yi));
        s1 = _mm256_add_pd(s1, _mm256_mul_pd(_mm256_loadu_pd(k + 4), yi));
        s2 = _mm256_add_pd(s2, _mm256_mul_pd(_mm256_loadu_pd(k + 8), yi));
        s3 = _mm256_add_pd(s3, _mm256_mul_pd(_mm256_loadu_pd(k + 12), yi));
        last = _mm_add_pd(last, _mm_mul_pd(_mm_loadu_pd(k + 16), _mm256_castpd256_pd128(yi)));
    }
    _mm256_storeu_pd(xr, s0);
    _mm256_storeu_pd(xr + 4, s1);
    _mm256_storeu_pd(xr + 8, s2);
    _mm256_storeu_pd(xr + 12, s3);
    _mm_storeu_pd(xr + 16, last);
}

void mdct_long_avx2(const double* older, const double* newer, int stride, int row, double xr[18]) {
    if (stride == 32) {
        mdct_long_from<32>(older, newer, row, xr);
    } else {
        mdct_long_from<1>(older, newer, row, xr);
    }
}

// Alias butterflies between band b - 1 and band b, four lines i at a time:
// lane j of a group holds line 18 b + i + j and its partner 18 b - 1 - i - j.
void alias_reduce_band_avx2(double* xr, int b) {
    const filterbank_tables& t = filterbank_table();
    double* upper = xr + 18 * b;
#pragma GCC unroll 2
    for (int i = 0; i < 8; i += 4) {
        const __m256d x = _mm256_loadu_pd(upper + i);
        const __m256d p = _mm256_permute4x64_pd(_mm256_loadu_pd(upper - 4 - i), _MM_SHUFFLE(0, 1, 2, 3));
        const __m256d ca = _mm256_loadu_pd(t.ca + i);
        const __m256d cs = _mm256_loadu_pd(t.cs + i);
        const __m256d low = _mm256_add_pd(_mm256_mul_pd(x, ca), _mm256_mul_pd(p, cs));
        const __m256d high = _mm256_sub_pd(_mm256_mul_pd(x, cs), _mm256_mul_pd(p, ca));
        _mm256_storeu_pd(upper - 4 - i, _mm256_permute4x64_pd(low, _MM_SHUFFLE(0, 1, 2, 3)));
        _mm256_storeu_pd(upper + i, high);
    }
}

}  // namespace

const FilterbankKernels filterbank_kernels_avx2 = {subband_step_avx2, mdct_long_avx2, filterbank_mdct_short_sse2,
                                                   alias_reduce_band_avx2};
