// Analysis filterbank and MDCT with precomputed tables: the windowing and
// the 32-band cosine matrixing of each filterbank step, and the windowed
// MDCT kernels of the four block types, are table products only.
#include "analysis/filterbank_mdct.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encoder_state.h"
#include "synthesis_window.h"
#include "wide_vectors.h"

#if MUPA_HAVE_AVX2_PATHS
#include <immintrin.h>
#endif

const int order[32] = {0, 1, 16, 17, 8, 9, 24, 25, 4, 5, 20, 21, 12, 13, 28, 29,
                       2, 3, 18, 19, 10, 11, 26, 27, 6, 7, 22, 23, 14, 15, 30, 31};

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double SUBBAND_SCALE = 2.384e-6;

// Table 3-B.9 alias-reduction coefficients.
constexpr double alias_c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};

struct filterbank_tables {
    // Prototype lowpass h[n] = D[n] / 32 (smooth form), times 1/2.384e-6,
    // with the sign (-1)^(n div 64) of cos((2b + 1)(n - 16) pi / 64) over
    // its blocks of 64 folded in, so that plain partial sums suffice.
    double window[512];
    // The window reversed within each block of 64: window_reversed[64k + 63 - j]
    // = window[64k + j].
    double window_reversed[512];
    // cos((2b + 1) p pi / 64): band b from the folded partial sums V[p].
    double matrix[32][32];
    // The same, transposed: matrix_t[p][b] = matrix[b][p].
    double matrix_t[32][32];
    // Windowed long MDCT kernels of block types 0, 1, 3 (rows 0, 1, 2), scaled.
    double long_kernel[3][18][36];
    // The long kernels transposed: long_kernel_t[t][i][k] = long_kernel[t][k][i].
    double long_kernel_t[3][36][18];
    // Windowed short MDCT kernel, scaled.
    double short_kernel[6][12];
    // Transposed: short_kernel_t[i][k] = short_kernel[k][i].
    double short_kernel_t[12][6];
    double cs[8];
    double ca[8];

    filterbank_tables() {
        for (int n = 0; n < 512; ++n) {
            const double h = synthesis_window(n) / 32.0 / SUBBAND_SCALE;
            window[n] = ((n / 64) & 1) ? -h : h;
        }
        for (int n = 0; n < 512; ++n) window_reversed[(n & ~63) + 63 - (n & 63)] = window[n];
        for (int b = 0; b < 32; ++b) {
            for (int p = 0; p < 32; ++p) matrix[b][p] = std::cos((2 * b + 1) * p * PI / 64.0);
        }
        for (int b = 0; b < 32; ++b)
            for (int p = 0; p < 32; ++p) matrix_t[p][b] = matrix[b][p];

        double w[3][36];
        for (int i = 0; i < 36; ++i) w[0][i] = std::sin(PI / 36.0 * (i + 0.5));
        for (int i = 0; i < 36; ++i) {
            double v;
            if (i < 18) v = std::sin(PI / 36.0 * (i + 0.5));
            else if (i < 24) v = 1.0;
            else if (i < 30) v = std::sin(PI / 12.0 * (i - 18 + 0.5));
            else v = 0.0;
            w[1][i] = v;
        }
        for (int i = 0; i < 36; ++i) {
            double v;
            if (i < 6) v = 0.0;
            else if (i < 12) v = std::sin(PI / 12.0 * (i - 6 + 0.5));
            else if (i < 18) v = 1.0;
            else v = std::sin(PI / 36.0 * (i + 0.5));
            w[2][i] = v;
        }
        const double long_scale = SUBBAND_SCALE / (9.0 * 32768.0);
        for (int t = 0; t < 3; ++t) {
            for (int k = 0; k < 18; ++k) {
                for (int i = 0; i < 36; ++i) {
                    long_kernel[t][k][i] =
                        long_scale * w[t][i] * std::cos(PI / 72.0 * (2 * i + 19) * (2 * k + 1));
                }
            }
        }
        for (int t = 0; t < 3; ++t)
            for (int k = 0; k < 18; ++k)
                for (int i = 0; i < 36; ++i) long_kernel_t[t][i][k] = long_kernel[t][k][i];
        const double short_scale = SUBBAND_SCALE / (3.0 * 32768.0);
        for (int k = 0; k < 6; ++k) {
            for (int i = 0; i < 12; ++i) {
                short_kernel[k][i] = short_scale * std::sin(PI / 12.0 * (i + 0.5)) *
                                     std::cos(PI / 24.0 * (2 * i + 7) * (2 * k + 1));
            }
        }
        for (int k = 0; k < 6; ++k)
            for (int i = 0; i < 12; ++i) short_kernel_t[i][k] = short_kernel[k][i];
        for (int i = 0; i < 8; ++i) {
            const double root = std::sqrt(1.0 + alias_c[i] * alias_c[i]);
            cs[i] = 1.0 / root;
            ca[i] = alias_c[i] / root;
        }
    }
};

const filterbank_tables& tables() {
    static const filterbank_tables t;
    return t;
}

// Kernel row of a long block type.
int long_row(int block_type) { return block_type == 1 ? 1 : block_type == 3 ? 2 : 0; }

}  // namespace

#if MUPA_HAVE_AVX2_PATHS
namespace {

// One filterbank step with four lanes in each AVX2 register: the same sums,
// each in its own order. The lanes of a window group run in sample order
// (taps i + 3 down to i), read against a window table reversed within each
// block, so the samples need no shuffle; the sums are then kept reversed too.
MUPA_AVX2_FUNCTION void window_subband_wide(const sample_t* x, double out[32], bool negate_odd) {
    const filterbank_tables& t = tables();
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
    // Folding as in the scalar form, four values p at a time:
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

// The long MDCT of one band whose 36 inputs are older[0], older[Stride], ...
// (the first 18) and newer[0], newer[Stride], ... (the last 18): each input
// is broadcast straight from where the filterbank left it.
template <int Stride>
MUPA_AVX2_FUNCTION void mdct_long_wide(const double* older, const double* newer, int row, double xr[18]) {
    const double(*kernel)[18] = tables().long_kernel_t[row];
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

// Alias butterflies between band b - 1 and band b, four lines i at a time:
// lane j of a group holds line 18 b + i + j and its partner 18 b - 1 - i - j.
MUPA_AVX2_FUNCTION void alias_reduce_band_wide(double* xr, int b) {
    const filterbank_tables& t = tables();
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
#endif

#if defined(__SSE2__)
// Two lanes at a time: every sum keeps its own terms in its own order, so the
// results equal the scalar form's bit for bit.
namespace {
// window_subband, with the odd bands negated when negate_odd is set.
void subband_step(const sample_t* x, double out[32], bool negate_odd) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) {
        window_subband_wide(x, out, negate_odd);
        return;
    }
#endif
    const filterbank_tables& t = tables();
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
    // Folding as in the scalar form: y[16 + p] = yr[47 - p], y[16 - p] = yr[47 + p],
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
}  // namespace

void window_subband(const sample_t* x, double out[32]) { subband_step(x, out, false); }
#else
void window_subband(const sample_t* x, double out[32]) {
    const filterbank_tables& t = tables();
    // X[n] = x[225 - n]; partial sums over the eight blocks of 64 taps
    // (cos((2b + 1)(n - 16) pi / 64) changes sign from block to block).
    const sample_t* newest = x + 225;
    // Tap 0 is zero, so x[225] itself is never read.
    double y[64];
    for (int i = 0; i < 64; ++i) {
        double s = 0.0;
        for (int j = i == 0 ? 64 : i; j < 512; j += 64) s += t.window[j] * newest[-j];
        y[i] = s;
    }
    // cos((2b + 1)(i - 16) pi / 64) is even in i - 16 and changes sign about
    // i - 16 = 32, which folds the 64 sums into 32.
    double v[32];
    v[0] = y[16];
    for (int p = 1; p <= 16; ++p) v[p] = y[16 + p] + y[16 - p];
    for (int p = 17; p < 32; ++p) v[p] = y[16 + p] - y[80 - p];
    for (int b = 0; b < 32; ++b) {
        const double* m = t.matrix[b];
        double s = 0.0;
        for (int p = 0; p < 32; ++p) s += m[p] * v[p];
        out[order[b]] = s;
    }
}

namespace {
void subband_step(const sample_t* x, double out[32], bool negate_odd) {
    window_subband(x, out);
    if (negate_odd)
        for (int pos = 1; pos < 32; pos += 2) out[pos] = -out[pos];
}
}  // namespace
#endif

#if defined(__SSE2__)
namespace {
// Nine (long) or three (short) pairs of lines at a time, each line's sum in
// the scalar form's order. The 36 inputs are older[0], older[Stride], ...
// (the first 18) and newer[0], newer[Stride], ... (the last 18).
template <int Stride>
void mdct_long_from(const double* older, const double* newer, int row, double xr[18]) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) {
        mdct_long_wide<Stride>(older, newer, row, xr);
        return;
    }
#endif
    const double(*kernel)[18] = tables().long_kernel_t[row];
    __m128d s[9];
    for (int q = 0; q < 9; ++q) s[q] = _mm_setzero_pd();
    for (int i = 0; i < 36; ++i) {
        const __m128d yi = _mm_set1_pd(i < 18 ? older[Stride * i] : newer[Stride * (i - 18)]);
#pragma GCC unroll 9
        for (int q = 0; q < 9; ++q) s[q] = _mm_add_pd(s[q], _mm_mul_pd(_mm_loadu_pd(kernel[i] + 2 * q), yi));
    }
    for (int q = 0; q < 9; ++q) _mm_storeu_pd(xr + 2 * q, s[q]);
}

// Inputs 6 .. 29 of the band: older[6 Stride] .. older[17 Stride], then
// newer[0] .. newer[11 Stride].
template <int Stride>
void mdct_short_from(const double* older, const double* newer, double xr[18]) {
    const filterbank_tables& t = tables();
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

void mdct_long(const double y[36], int block_type, double xr[18]) {
    mdct_long_from<1>(y, y + 18, long_row(block_type), xr);
}

void mdct_short(const double y[36], double xr[18]) { mdct_short_from<1>(y, y + 18, xr); }

// Two butterflies at a time: lane j of a pair holds line 18 b + i + j and its
// partner 18 b - 1 - i - j, each with the scalar form's operations.
void alias_reduce_band(double* xr, int b) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) {
        alias_reduce_band_wide(xr, b);
        return;
    }
#endif
    const filterbank_tables& t = tables();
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
#else
void mdct_long(const double y[36], int block_type, double xr[18]) {
    const double(*kernel)[36] = tables().long_kernel[long_row(block_type)];
    for (int k = 0; k < 18; ++k) {
        double s = 0.0;
        for (int i = 0; i < 36; ++i) s += kernel[k][i] * y[i];
        xr[k] = s;
    }
}

void mdct_short(const double y[36], double xr[18]) {
    const filterbank_tables& t = tables();
    for (int v = 0; v < 3; ++v) {
        const double* in = y + 6 + 6 * v;
        for (int k = 0; k < 6; ++k) {
            double s = 0.0;
            for (int i = 0; i < 12; ++i) s += t.short_kernel[k][i] * in[i];
            xr[3 * k + v] = s;
        }
    }
}

void alias_reduce_band(double* xr, int b) {
    const filterbank_tables& t = tables();
    for (int i = 7; i >= 0; --i) {
        const double x = xr[18 * b + i];
        const double p = xr[18 * b - 1 - i];
        xr[18 * b - 1 - i] = x * t.ca[i] + p * t.cs[i];
        xr[18 * b + i] = x * t.cs[i] - p * t.ca[i];
    }
}

namespace {
template <int Stride>
void mdct_long_from(const double* older, const double* newer, int row, double xr[18]) {
    double y[36];
    for (int s = 0; s < 18; ++s) {
        y[s] = older[Stride * s];
        y[18 + s] = newer[Stride * s];
    }
    const int types[3] = {0, 1, 3};
    mdct_long(y, types[row], xr);
}

template <int Stride>
void mdct_short_from(const double* older, const double* newer, double xr[18]) {
    double y[36];
    for (int s = 0; s < 18; ++s) {
        y[s] = older[Stride * s];
        y[18 + s] = newer[Stride * s];
    }
    mdct_short(y, xr);
}
}  // namespace
#endif

void mdct_sub48(encoder_state* state, const sample_t* w0, const sample_t* w1) {
    const int granules = state->granules_per_frame < 2 ? 1 : 2;
    const int channels = state->out_channels < 2 ? 1 : 2;
    for (int ch = 0; ch < channels; ++ch) {
        const sample_t* w = ch == 0 ? w0 : w1;
        for (int gr = 0; gr < granules; ++gr) {
            double(*fresh)[32] = state->subband_samples[ch][1 - gr];
            const double(*old)[32] = state->subband_samples[ch][gr];
            granule_coding* gi = &state->l3_side.gr[gr][ch];
            double* xr = gi->xr;

            // Eighteen filterbank steps; odd bands of every odd slot are
            // negated (the standard's frequency inversion).
            for (int s = 0; s < 18; s += 2) {
                subband_step(w + 286 + 576 * gr + 32 * s, fresh[s], false);
                subband_step(w + 286 + 576 * gr + 32 * (s + 1), fresh[s + 1], true);
            }

            // Subband gains of the polyphase highpass and lowpass.
            for (int b = state->highpass_start_band; b <= state->highpass_end_band; ++b) {
                if (b < 0 || b > 31) continue;
                for (int s = 0; s < 18; ++s) fresh[s][order[b]] *= state->highpass_gain[b];
            }
            for (int b = state->lowpass_start_band; b <= state->lowpass_end_band; ++b) {
                if (b < 0 || b > 31) continue;
                for (int s = 0; s < 18; ++s) fresh[s][order[b]] *= state->lowpass_gain[b];
            }

            for (int b = 0; b < 32; ++b) {
                int type = gi->block_type;
                if (gi->mixed_block_flag && b < 2) type = 0;
                double* line = xr + 18 * b;
                if (b >= state->lowpass_band || b <= state->highpass_band) {
                    for (int k = 0; k < 18; ++k) line[k] = 0.0;
                } else {
                    // The band's 36 subband samples: column order[b] of the
                    // previous and of this granule's filterbank output.
                    const int pos = order[b];
                    if (type == 2) {
                        mdct_short_from<32>(&old[0][pos], &fresh[0][pos], line);
                    } else {
                        mdct_long_from<32>(&old[0][pos], &fresh[0][pos], long_row(type), line);
                    }
                }
                if (type != 2 && b > 0) alias_reduce_band(xr, b);
            }
        }
        if (granules == 1) {
            for (int s = 0; s < 18; ++s) {
                for (int pos = 0; pos < 32; ++pos) {
                    state->subband_samples[ch][0][s][pos] = state->subband_samples[ch][1][s][pos];
                }
            }
        }
    }
}
