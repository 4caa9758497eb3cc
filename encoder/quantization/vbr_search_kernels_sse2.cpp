// SSE2 form of the VBR search kernel: two lines a vector for each step; the
// sums at the two finer steps share one vector, the coarsest has its own, and
// each line's errors are added in line order, as the plain form adds them.
#include <emmintrin.h>

#include "quantization/quantizer.h"
#include "quantization/vbr_search_kernels.h"

namespace {

// The helpers are inlined into the loop (a call each would cost more than they do).
#define VBR_KERNEL_INLINE __attribute__((always_inline)) inline

// Entries table[i] for the two indices in the low lanes of i.
VBR_KERNEL_INLINE __m128d load_pair(const double* table, __m128i i) {
    const int first = _mm_cvtsi128_si32(i);
    const int second = _mm_cvtsi128_si32(_mm_shuffle_epi32(i, 1));
    return _mm_loadh_pd(_mm_load_sd(table + first), table + second);
}

// The quantizer's two-stage rounding of two products x (float-magic nearest
// integer n, then the nearest integer of x + adj43asm[n]) and pow43 of the result.
VBR_KERNEL_INLINE __m128d dequantized_levels(__m128d x, const double* adj, const double* levels) {
    const __m128d offset = _mm_set1_pd(ROUNDING_OFFSET);
    const __m128i offset_bits = _mm_set1_epi32(ROUNDING_OFFSET_BITS);
    const __m128d shifted = _mm_add_pd(x, offset);
    const __m128i n = _mm_sub_epi32(_mm_castps_si128(_mm_cvtpd_ps(shifted)), offset_bits);
    const __m128d moved = _mm_add_pd(shifted, load_pair(adj, n));
    const __m128i q = _mm_sub_epi32(_mm_castps_si128(_mm_cvtpd_ps(moved)), offset_bits);
    return load_pair(levels, q);
}

// Squared errors of two lines at one step.
VBR_KERNEL_INLINE __m128d squared_errors(__m128d a, __m128d m, __m128d istep, __m128d step, const double* adj,
                       const double* levels) {
    const __m128d e =
        _mm_sub_pd(a, _mm_mul_pd(dequantized_levels(_mm_mul_pd(m, istep), adj, levels), step));
    return _mm_mul_pd(e, e);
}

bool three_step_within_sse2(const double* abs_xr, const double* mag34, int lines,
                            const double* isteps, const double* steps, double xmin) {
    const double* adj = adj43asm;
    const double* levels = pow43;
    const __m128d istep0 = _mm_set1_pd(isteps[0]), step0 = _mm_set1_pd(steps[0]);
    const __m128d istep1 = _mm_set1_pd(isteps[1]), step1 = _mm_set1_pd(steps[1]);
    const __m128d istep2 = _mm_set1_pd(isteps[2]), step2 = _mm_set1_pd(steps[2]);
    const __m128d limit = _mm_set1_pd(xmin);
    const __m128d half = _mm_set1_pd(0.5);
    __m128d sums01 = _mm_setzero_pd();  // the sums at steps 0 and 1
    __m128d sum2 = _mm_setzero_pd();    // low lane: the sum at step 2
    for (int j = 0; j < lines; j += 4) {
        for (int i = j; i < j + 4; i += 2) {
            const __m128d a = _mm_loadu_pd(abs_xr + i);
            const __m128d m = _mm_loadu_pd(mag34 + i);
            if (_mm_movemask_pd(_mm_cmplt_pd(_mm_mul_pd(m, istep0), half)) == 0x3) {
                // Products below one half quantize to 0 at every step (the finest
                // has the largest): each error is the magnitude itself.
                const __m128d sq = _mm_mul_pd(a, a);
                sums01 = _mm_add_pd(sums01, _mm_unpacklo_pd(sq, sq));
                sum2 = _mm_add_sd(sum2, sq);
                sums01 = _mm_add_pd(sums01, _mm_unpackhi_pd(sq, sq));
                sum2 = _mm_add_sd(sum2, _mm_unpackhi_pd(sq, sq));
                continue;
            }
            const __m128d e0 = squared_errors(a, m, istep0, step0, adj, levels);
            const __m128d e1 = squared_errors(a, m, istep1, step1, adj, levels);
            const __m128d e2 = squared_errors(a, m, istep2, step2, adj, levels);
            sums01 = _mm_add_pd(sums01, _mm_unpacklo_pd(e0, e1));
            sum2 = _mm_add_sd(sum2, e2);
            sums01 = _mm_add_pd(sums01, _mm_unpackhi_pd(e0, e1));
            sum2 = _mm_add_sd(sum2, _mm_unpackhi_pd(e2, e2));
        }
        const __m128d over = _mm_or_pd(_mm_cmpgt_pd(sums01, limit), _mm_cmpgt_sd(sum2, limit));
        if (_mm_movemask_pd(over) != 0) return false;
    }
    const __m128d within = _mm_and_pd(_mm_cmple_pd(sums01, limit),
                                      _mm_unpacklo_pd(_mm_cmple_sd(sum2, limit), _mm_cmple_sd(sum2, limit)));
    return _mm_movemask_pd(within) == 0x3;
}

}  // namespace

const VbrSearchKernels vbr_search_kernels_sse2 = {three_step_within_sse2};
