// The SSE2 forms of the experimental psychoacoustic model's kernels:
// neighbouring outputs side by side, each with the plain form's operations in
// its order.
#include <emmintrin.h>

#include "analysis/psymodel_yb.h"
#include "analysis/psymodel_yb_kernels.h"

namespace {

void highpass_sse2(const sample_t* s, float* out) {
    // 72 steps of 8 cover the 576 outputs exactly, and the last load ends at s[568 + 20 + 4 + 3] =
    // s[595], as in the plain form.
    for (int i = 0; i < YB_FILTERED_LINES; i += 8) {
        __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
        for (int j = 0; j < 21; ++j) {
            const __m128 c = _mm_set1_ps(yb_fircoef[j]);
            // Every lane belongs to a different output, so vectorizing never reorders the 21
            // additions within one sum.
            a = _mm_add_ps(a, _mm_mul_ps(c, _mm_loadu_ps(s + i + j)));
            b = _mm_add_ps(b, _mm_mul_ps(c, _mm_loadu_ps(s + i + j + 4)));
        }
        _mm_storeu_ps(out + i, a);
        _mm_storeu_ps(out + i + 4, b);
    }
}

// Sub-blocks s and s + 1 in the two lanes.
void subblock_energies_sse2(const float* h, double sums[YB_SUBBLOCKS]) {
    // Steps s = 0, 2, 4, 6 fill sums[0..7] in pairs, which leaves one odd sub-block.
    for (int s = 0; s + 2 <= YB_SUBBLOCKS; s += 2) {
        const float* r0 = h + YB_SUBBLOCK_LINES * s;
        const float* r1 = r0 + YB_SUBBLOCK_LINES;
        __m128d sum = _mm_setzero_pd();
        for (int i = 0; i < YB_SUBBLOCK_LINES; i += 4) {
            const __m128 a = _mm_loadu_ps(r0 + i), b = _mm_loadu_ps(r1 + i);
            // Interleaving pairs equal sample positions: lo is a0 b0 a1 b1 and hi is a2 b2 a3 b3,
            // so lane 0 follows r0 and lane 1 follows r1.
            const __m128 lo = _mm_unpacklo_ps(a, b), hi = _mm_unpackhi_ps(a, b);
            // _mm_cvtps_pd converts just the two low floats, so _mm_movehl_ps first brings the
            // upper pair down.
            const __m128d x0 = _mm_cvtps_pd(lo), x1 = _mm_cvtps_pd(_mm_movehl_ps(lo, lo));
            const __m128d x2 = _mm_cvtps_pd(hi), x3 = _mm_cvtps_pd(_mm_movehl_ps(hi, hi));
            sum = _mm_add_pd(sum, _mm_mul_pd(x0, x0));
            sum = _mm_add_pd(sum, _mm_mul_pd(x1, x1));
            sum = _mm_add_pd(sum, _mm_mul_pd(x2, x2));
            sum = _mm_add_pd(sum, _mm_mul_pd(x3, x3));
        }
        _mm_storeu_pd(sums + s, sum);
    }
    // Starts at index 8, so it adds the last sub-block without overwriting the pairs stored above.
    yb_subblock_energies_from(h, sums, YB_SUBBLOCKS - 1);
}

void short_energies_sse2(const float (*power)[FFT_SHORT_LINES], const int* lines, int parts,
                         double (*es)[4]) {
    int j = 0;
    for (int b = 0; b < parts; ++b) {
        const int end = j + lines[b] < FFT_SHORT_LINES ? j + lines[b] : FFT_SHORT_LINES;
        __m128d e01 = _mm_setzero_pd(), e2 = _mm_setzero_pd();
        for (int i = j; i < end; ++i) {
            // _mm_load_ss reads a single float, so the last line of a row is loaded without
            // reading past it. The unpack puts windows 0 and 1 in the two low lanes.
            const __m128 p01 = _mm_unpacklo_ps(_mm_load_ss(power[0] + i), _mm_load_ss(power[1] + i));
            e01 = _mm_add_pd(e01, _mm_cvtps_pd(p01));
            // _mm_load_ss zeroes the upper lanes, so the high half of e2 stays 0.0 and its store
            // supplies es[b][3] = 0.
            e2 = _mm_add_pd(e2, _mm_cvtps_pd(_mm_load_ss(power[2] + i)));
        }
        _mm_storeu_pd(es[b], e01);
        _mm_storeu_pd(es[b] + 2, e2);
        j += lines[b];
    }
}

void short_spread_row_sse2(const double* spread, const double (*es)[4], int k0, int k_end,
                           double ecb[4]) {
    // The four lanes are split over two registers, lanes 0 and 1 in e01, 2 and 3 in e23. Both take
    // the same spread factor at each k, so every lane sums in k order.
    __m128d e01 = _mm_setzero_pd(), e23 = _mm_setzero_pd();
    for (int k = k0; k <= k_end; ++k) {
        const __m128d v = _mm_set1_pd(spread[k - k0]);
        e01 = _mm_add_pd(e01, _mm_mul_pd(v, _mm_loadu_pd(es[k])));
        e23 = _mm_add_pd(e23, _mm_mul_pd(v, _mm_loadu_pd(es[k] + 2)));
    }
    _mm_storeu_pd(ecb, e01);
    _mm_storeu_pd(ecb + 2, e23);
}

}  // namespace

// The initializers are positional and must follow the member order of YbKernels. The header's
// extern declaration gives this const object external linkage, which a namespace-scope const
// otherwise lacks.
const YbKernels yb_kernels_sse2 = {highpass_sse2, subblock_energies_sse2, short_energies_sse2, short_spread_row_sse2};
