// The quantization stage's AVX-512 forms: the line quantizers, eight double
// lanes, each the plain form's operations in the same order. The other kernels
// of the level are the AVX2 ones (the table is in quantizer_kernels_avx2.cpp).
// Everything here but the two exported functions stays in this file (no inline
// code shared with files built for other processors).
// GCC 12 warns of the undefined upper lanes some AVX-512 intrinsics start from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

#include "quantization/quantizer_kernels.h"

namespace {

// 2^23 - 0.0946: the ISO rounding offset folded into the float-magic addend.
constexpr double ROUNDING_OFFSET_ISO = 8388607.9054;

// Lanes whose first rounding is below this take adj43asm from two registers.
constexpr int SMALL_VALUES = 16;

__m512d clamp_product8(__m512d v) {
    return _mm512_min_pd(_mm512_max_pd(v, _mm512_setzero_pd()),
                         _mm512_set1_pd(static_cast<double>(MAX_QUANTIZED_VALUE)));
}

__m256i round_magic8(__m512d v) {
    return _mm256_sub_epi32(_mm256_castps_si256(_mm512_cvtpd_ps(v)), _mm256_set1_epi32(ROUNDING_OFFSET_BITS));
}

// The eight lines' values plus the float-magic addend, from mag34 (the lanes
// of `lanes` only; the others read as 0).
__m512d shifted_products(const double* mag34, __m512d step, __mmask8 lanes) {
    const __m512d x = _mm512_maskz_loadu_pd(lanes, mag34);
    return _mm512_add_pd(clamp_product8(_mm512_mul_pd(x, step)), _mm512_set1_pd(ROUNDING_OFFSET));
}

// Eight lines from their values plus the float-magic addend m: first the
// nearest integers n, then the nearest integers of m + adj43asm[n]. adj43asm
// of n below 16 comes from the two registers low and high (its first sixteen
// entries) when all eight are below 16, else all by plain loads (faster here
// than a gather).
__m256i quantized_eight(__m512d m, __m512d low, __m512d high) {
    const __m256i n = round_magic8(m);
    const __m512i index = _mm512_cvtepu32_epi64(n);
    __m512d adjust = _mm512_permutex2var_pd(low, index, high);
    const __mmask8 large = _mm512_cmpge_epu64_mask(index, _mm512_set1_epi64(SMALL_VALUES));
    if (large != 0) {
        alignas(32) int32_t k[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(k), n);
        adjust = _mm512_setr_pd(adj43asm[k[0]], adj43asm[k[1]], adj43asm[k[2]], adj43asm[k[3]], adj43asm[k[4]],
                                adj43asm[k[5]], adj43asm[k[6]], adj43asm[k[7]]);
    }
    return round_magic8(_mm512_add_pd(m, adjust));
}

}  // namespace

namespace quantizer_avx512 {

void quantize_lines(const double* mag34, int* ix, double istep, int lines) {
    const __m512d step = _mm512_set1_pd(istep);
    const __m512d low = _mm512_loadu_pd(adj43asm);
    const __m512d high = _mm512_loadu_pd(adj43asm + 8);
    int i = 0;
    for (; i + 8 <= lines; i += 8) {
        const __m256i q = quantized_eight(shifted_products(mag34 + i, step, 0xFF), low, high);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(ix + i), q);
    }
    if (i < lines) {  // four lines left (lines is a multiple of 4)
        const __m256i q = quantized_eight(shifted_products(mag34 + i, step, 0x0F), low, high);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i), _mm256_castsi256_si128(q));
    }
}

void quantize_lines_ISO(const double* mag34, int* ix, double istep, int lines) {
    const __m512d step = _mm512_set1_pd(istep);
    const __m512d magic = _mm512_set1_pd(ROUNDING_OFFSET_ISO);
    int i = 0;
    for (; i + 8 <= lines; i += 8) {
        const __m512d x = clamp_product8(_mm512_mul_pd(_mm512_loadu_pd(mag34 + i), step));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(ix + i), round_magic8(_mm512_add_pd(x, magic)));
    }
    if (i < lines) {
        const __m512d x = clamp_product8(_mm512_mul_pd(_mm512_maskz_loadu_pd(0x0F, mag34 + i), step));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i), _mm256_castsi256_si128(round_magic8(_mm512_add_pd(x, magic))));
    }
}

}  // namespace quantizer_avx512
