// The AVX2 forms of the experimental psychoacoustic model's kernels:
// neighbouring outputs side by side, each with the plain form's operations in
// its order. (Compiled with -mavx2: everything but the table stays in this file.)
#include <immintrin.h>

#include "analysis/psymodel_yb.h"
#include "analysis/psymodel_yb_kernels.h"

namespace {

void highpass_avx2(const sample_t* s, float* out) {
    // 576 is 36 steps of 16, so no tail loop is needed. The furthest read is s[560 + 20 + 8 + 7] =
    // s[595], the same last sample the plain form touches.
    for (int i = 0; i < YB_FILTERED_LINES; i += 16) {
        __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
        for (int j = 0; j < 21; ++j) {
            const __m256 c = _mm256_set1_ps(yb_fircoef[j]);
            // Multiply and add stay two separate operations: a fused one would round once instead
            // of twice and could change the last bits.
            a = _mm256_add_ps(a, _mm256_mul_ps(c, _mm256_loadu_ps(s + i + j)));
            b = _mm256_add_ps(b, _mm256_mul_ps(c, _mm256_loadu_ps(s + i + j + 8)));
        }
        _mm256_storeu_ps(out + i, a);
        _mm256_storeu_ps(out + i + 8, b);
    }
}

// Sub-blocks s .. s + 3 in the four lanes.
void subblock_energies_avx2(const float* h, double sums[YB_SUBBLOCKS]) {
    // Runs for s = 0 and 4 and fills sums[0..7]; the ninth sub-block doesn't fill a vector.
    for (int s = 0; s + 4 <= YB_SUBBLOCKS; s += 4) {
        const float* r = h + YB_SUBBLOCK_LINES * s;
        __m256d sum = _mm256_setzero_pd();
        for (int i = 0; i < YB_SUBBLOCK_LINES; i += 4) {
            __m128 a = _mm_loadu_ps(r + i), b = _mm_loadu_ps(r + YB_SUBBLOCK_LINES + i);
            __m128 c = _mm_loadu_ps(r + 2 * YB_SUBBLOCK_LINES + i), d = _mm_loadu_ps(r + 3 * YB_SUBBLOCK_LINES + i);
            // After the transpose a holds sample i of all four sub-blocks, b sample i + 1, and so
            // on, so each lane meets its own samples in index order.
            _MM_TRANSPOSE4_PS(a, b, c, d);
            const __m256d x0 = _mm256_cvtps_pd(a), x1 = _mm256_cvtps_pd(b);
            const __m256d x2 = _mm256_cvtps_pd(c), x3 = _mm256_cvtps_pd(d);
            sum = _mm256_add_pd(sum, _mm256_mul_pd(x0, x0));
            // Each square is added to the running sum in turn. Adding x0 to x3 together first
            // would be a different rounding order and break bit equality.
            sum = _mm256_add_pd(sum, _mm256_mul_pd(x1, x1));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(x2, x2));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(x3, x3));
        }
        _mm256_storeu_pd(sums + s, sum);
    }
    yb_subblock_energies_from(h, sums, YB_SUBBLOCKS - 1);
}

void short_energies_avx2(const float (*power)[FFT_SHORT_LINES], const int* lines, int parts,
                                            double (*es)[4]) {
    int j = 0;
    for (int b = 0; b < parts; ++b) {
        // The clamp keeps reads inside the window's row. A partition that starts at or past the
        // end gets an empty loop and zero energies.
        const int end = j + lines[b] < FFT_SHORT_LINES ? j + lines[b] : FFT_SHORT_LINES;
        __m256d e = _mm256_setzero_pd();
        for (int i = j; i < end; ++i) {
            // _mm_set_ps takes the highest lane first, so window 0 lands in lane 0, and the 0.0f
            // keeps lane 3, stored as es[b][3], at zero.
            e = _mm256_add_pd(e, _mm256_cvtps_pd(_mm_set_ps(0.0f, power[2][i], power[1][i], power[0][i])));
        }
        _mm256_storeu_pd(es[b], e);
        j += lines[b];
    }
}

void short_spread_row_avx2(const double* spread, const double (*es)[4], int k0,
                                              int k_end, double ecb[4]) {
    __m256d e = _mm256_setzero_pd();
    // k_end is inclusive, and a row with k_end below k0 yields zeros. spread is indexed from the
    // row's start, es by the absolute partition.
    for (int k = k0; k <= k_end; ++k) {
        e = _mm256_add_pd(e, _mm256_mul_pd(_mm256_broadcast_sd(spread + (k - k0)), _mm256_loadu_pd(es[k])));
    }
    _mm256_storeu_pd(ecb, e);
}

}  // namespace

const YbKernels yb_kernels_avx2 = {highpass_avx2, subblock_energies_avx2, short_energies_avx2, short_spread_row_avx2};
