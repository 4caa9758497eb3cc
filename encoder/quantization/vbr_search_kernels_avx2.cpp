// AVX2 form of the VBR search kernel: four lines a vector for each step, the
// errors turned into one vector per line (the three steps in lanes) that is
// added to the three sums in line order, as the plain form adds them.
#include <immintrin.h>

#include "quantization/quantizer.h"
#include "quantization/vbr_search_kernels.h"

namespace {

// The helpers are inlined into the loop (a call each would cost more than they do).
#define VBR_KERNEL_INLINE __attribute__((always_inline)) inline

// Entries table[i] for the four indices i: plain loads (faster here than a gather).
VBR_KERNEL_INLINE __m256d load_four(const double* table, __m128i i) {
    const long long low = _mm_cvtsi128_si64(i);
    const long long high = _mm_extract_epi64(i, 1);
    const __m128d a = _mm_loadh_pd(_mm_load_sd(table + static_cast<unsigned>(low)), table + (low >> 32));
    const __m128d b = _mm_loadh_pd(_mm_load_sd(table + static_cast<unsigned>(high)), table + (high >> 32));
    return _mm256_set_m128d(b, a);
}

// The quantizer's two-stage rounding of four products x (float-magic nearest
// integer n, then the nearest integer of x + adj43asm[n]) and pow43 of the result.
VBR_KERNEL_INLINE __m256d dequantized_levels(__m256d x, const double* adj, const double* levels) {
    const __m256d offset = _mm256_set1_pd(ROUNDING_OFFSET);
    const __m128i offset_bits = _mm_set1_epi32(ROUNDING_OFFSET_BITS);
    const __m256d shifted = _mm256_add_pd(x, offset);
    const __m128i n = _mm_sub_epi32(_mm_castps_si128(_mm256_cvtpd_ps(shifted)), offset_bits);
    const __m256d moved = _mm256_add_pd(shifted, load_four(adj, n));
    const __m128i q = _mm_sub_epi32(_mm_castps_si128(_mm256_cvtpd_ps(moved)), offset_bits);
    return load_four(levels, q);
}

// Squared errors of four lines at one step.
VBR_KERNEL_INLINE __m256d squared_errors(__m256d a, __m256d m, __m256d istep, __m256d step, const double* adj,
                       const double* levels) {
    const __m256d e =
        _mm256_sub_pd(a, _mm256_mul_pd(dequantized_levels(_mm256_mul_pd(m, istep), adj, levels), step));
    return _mm256_mul_pd(e, e);
}

bool three_step_within_avx2(const double* abs_xr, const double* mag34, int lines,
                            const double* isteps, const double* steps, double xmin) {
    const double* adj = adj43asm;
    const double* levels = pow43;
    const __m256d istep0 = _mm256_set1_pd(isteps[0]), step0 = _mm256_set1_pd(steps[0]);
    const __m256d istep1 = _mm256_set1_pd(isteps[1]), step1 = _mm256_set1_pd(steps[1]);
    const __m256d istep2 = _mm256_set1_pd(isteps[2]), step2 = _mm256_set1_pd(steps[2]);
    const __m256d limit = _mm256_set1_pd(xmin);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d half = _mm256_set1_pd(0.5);
    // Lanes: the sums at steps 0, 1, 2 and a lane that only ever adds zeros.
    __m256d sums = zero;
    for (int j = 0; j < lines; j += 4) {
        const __m256d a = _mm256_loadu_pd(abs_xr + j);
        const __m256d m = _mm256_loadu_pd(mag34 + j);
        if (_mm256_movemask_pd(_mm256_cmp_pd(_mm256_mul_pd(m, istep0), half, _CMP_LT_OQ)) == 0xF) {
            // Products below one half quantize to 0 at every step (the finest
            // has the largest): each error is the magnitude itself.
            const __m256d sq = _mm256_mul_pd(a, a);
            sums = _mm256_add_pd(sums, _mm256_blend_pd(_mm256_permute4x64_pd(sq, 0x00), zero, 0x8));
            sums = _mm256_add_pd(sums, _mm256_blend_pd(_mm256_permute4x64_pd(sq, 0x55), zero, 0x8));
            sums = _mm256_add_pd(sums, _mm256_blend_pd(_mm256_permute4x64_pd(sq, 0xAA), zero, 0x8));
            sums = _mm256_add_pd(sums, _mm256_blend_pd(_mm256_permute4x64_pd(sq, 0xFF), zero, 0x8));
            if (_mm256_movemask_pd(_mm256_cmp_pd(sums, limit, _CMP_GT_OQ)) != 0) return false;
            continue;
        }
        const __m256d e0 = squared_errors(a, m, istep0, step0, adj, levels);
        const __m256d e1 = squared_errors(a, m, istep1, step1, adj, levels);
        const __m256d e2 = squared_errors(a, m, istep2, step2, adj, levels);
        // Transpose: line i's errors at steps 0, 1, 2 (and a zero) in one vector.
        const __m256d lo01 = _mm256_unpacklo_pd(e0, e1);    // lines 0, 2 at steps 0, 1
        const __m256d hi01 = _mm256_unpackhi_pd(e0, e1);    // lines 1, 3 at steps 0, 1
        const __m256d lo2 = _mm256_unpacklo_pd(e2, zero);   // lines 0, 2 at step 2
        const __m256d hi2 = _mm256_unpackhi_pd(e2, zero);   // lines 1, 3 at step 2
        sums = _mm256_add_pd(sums, _mm256_permute2f128_pd(lo01, lo2, 0x20));
        sums = _mm256_add_pd(sums, _mm256_permute2f128_pd(hi01, hi2, 0x20));
        sums = _mm256_add_pd(sums, _mm256_permute2f128_pd(lo01, lo2, 0x31));
        sums = _mm256_add_pd(sums, _mm256_permute2f128_pd(hi01, hi2, 0x31));
        if (_mm256_movemask_pd(_mm256_cmp_pd(sums, limit, _CMP_GT_OQ)) != 0) return false;
    }
    return _mm256_movemask_pd(_mm256_cmp_pd(sums, limit, _CMP_LE_OQ)) == 0xF;
}

}  // namespace

const VbrSearchKernels vbr_search_kernels_avx2 = {three_step_within_avx2};
