// The AVX-512 forms of the filterbank step and the long MDCT: eight lanes at a
// time, every sum keeping its own terms in the plain form's order, so the
// results equal the plain form's bit for bit. The other kernels of the level
// are the AVX2 ones (the table is in filterbank_kernels_avx2.cpp). Compiled
// with -mavx512f: everything but the two exported functions stays here.
// GCC 12 warns of the undefined upper lanes some AVX-512 intrinsics start from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "analysis/filterbank_kernels.h"
#include "analysis/filterbank_mdct.h"

namespace {

// The long MDCT of one band, each input broadcast straight from where the
// filterbank left it: lines 0..7 and 8..15 in two registers, 16 and 17 in a third.
template <int Stride>
void mdct_long_from(const double* older, const double* newer, int row, double xr[18]) {
    const double(*kernel)[18] = filterbank_table().long_kernel_t[row];
    __m512d s0 = _mm512_setzero_pd(), s1 = s0;
    __m128d last = _mm_setzero_pd();
#pragma GCC unroll 36
    for (int i = 0; i < 36; ++i) {
        const double* in = i < 18 ? older + Stride * i : newer + Stride * (i - 18);
        const __m512d yi = _mm512_set1_pd(*in);
        const double* k = kernel[i];
        s0 = _mm512_add_pd(s0, _mm512_mul_pd(_mm512_loadu_pd(k), yi));
        s1 = _mm512_add_pd(s1, _mm512_mul_pd(_mm512_loadu_pd(k + 8), yi));
        last = _mm_add_pd(last, _mm_mul_pd(_mm_loadu_pd(k + 16), _mm512_castpd512_pd128(yi)));
    }
    _mm512_storeu_pd(xr, s0);
    _mm512_storeu_pd(xr + 8, s1);
    _mm_storeu_pd(xr + 16, last);
}

}  // namespace

namespace filterbank_avx512 {

// One filterbank step with eight lanes in each register, as the AVX2 form with
// four: the lanes of a window group run in sample order (taps i + 7 down to
// i), read against the window reversed within each block, and the sums are
// kept reversed.
void subband_step(const sample_t* x, double out[32], bool negate_odd) {
    const filterbank_tables& t = filterbank_table();
    const sample_t* newest = x + 225;
    // reversed_sums[63 - i] = y[i] (the sum of tap i over the eight blocks).
    alignas(64) double reversed_sums[64];
    __m512d acc[8];
    {
        // Tap 0 is zero and x[225] is never read.
        alignas(64) double first[8];
        for (int j = 1; j < 8; ++j) first[7 - j] = 0.0 + t.window[j] * static_cast<double>(newest[-j]);
        first[7] = 0.0;
        acc[0] = _mm512_load_pd(first);
    }
#pragma GCC unroll 8
    for (int m = 1; m < 8; ++m) {
        const int i = 8 * m;
        const __m512d xs = _mm512_cvtps_pd(_mm256_loadu_ps(newest - i - 7));
        acc[m] = _mm512_add_pd(_mm512_setzero_pd(), _mm512_mul_pd(_mm512_loadu_pd(t.window_reversed + 56 - i), xs));
    }
    for (int k = 64; k < 512; k += 64) {
        const double* w = t.window_reversed + k + 56;
        const sample_t* src = newest - k - 7;
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) {
            const int i = 8 * m;
            const __m512d xs = _mm512_cvtps_pd(_mm256_loadu_ps(src - i));
            acc[m] = _mm512_add_pd(acc[m], _mm512_mul_pd(_mm512_loadu_pd(w - i), xs));
        }
    }
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) _mm512_store_pd(reversed_sums + 56 - 8 * m, acc[m]);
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
    // Matrixing: thirty-two running sums over p, in four registers.
    __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    for (int p = 0; p < 32; ++p) {
        const __m512d vp = _mm512_set1_pd(v[p]);
        const double* m = t.matrix_t[p];
        s0 = _mm512_add_pd(s0, _mm512_mul_pd(_mm512_loadu_pd(m), vp));
        s1 = _mm512_add_pd(s1, _mm512_mul_pd(_mm512_loadu_pd(m + 8), vp));
        s2 = _mm512_add_pd(s2, _mm512_mul_pd(_mm512_loadu_pd(m + 16), vp));
        s3 = _mm512_add_pd(s3, _mm512_mul_pd(_mm512_loadu_pd(m + 24), vp));
    }
    // Bands 2k and 2k + 1 lie side by side at order[2k]; the sign flip of the
    // odd bands is exact.
    const __m128d flip = negate_odd ? _mm_set_pd(-0.0, 0.0) : _mm_setzero_pd();
    const __m512d sums[4] = {s0, s1, s2, s3};
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        const __m256d low = _mm512_castpd512_pd256(sums[q]);
        const __m256d high = _mm512_extractf64x4_pd(sums[q], 1);
        _mm_storeu_pd(out + order[8 * q], _mm_xor_pd(_mm256_castpd256_pd128(low), flip));
        _mm_storeu_pd(out + order[8 * q + 2], _mm_xor_pd(_mm256_extractf128_pd(low, 1), flip));
        _mm_storeu_pd(out + order[8 * q + 4], _mm_xor_pd(_mm256_castpd256_pd128(high), flip));
        _mm_storeu_pd(out + order[8 * q + 6], _mm_xor_pd(_mm256_extractf128_pd(high, 1), flip));
    }
}

void mdct_long(const double* older, const double* newer, int stride, int row, double xr[18]) {
    if (stride == 32) {
        mdct_long_from<32>(older, newer, row, xr);
    } else {
        mdct_long_from<1>(older, newer, row, xr);
    }
}

}  // namespace filterbank_avx512
