// The bit counting stage's kernels in SSE2.
#include <emmintrin.h>

#include <cstdint>

#include "bitstream/bit_counting_kernels.h"

namespace {

// Eight values at a time: with the sign bit flipped, a signed comparison
// orders the values as unsigned ones.
unsigned largest_value(const int* begin, const int* end) {
    unsigned m1 = 0, m2 = 0;
    const __m128i flip = _mm_set1_epi32(INT32_MIN);
    // Flipped 0 is INT32_MIN, the lowest signed value, so the first comparison with a larger value
    // replaces it.
    __m128i a = flip, b = flip;  // flipped 0
    for (; end - begin >= 8; begin += 8) {
        const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(begin)), flip);
        const __m128i y = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + 4)), flip);
        const __m128i gx = _mm_cmpgt_epi32(x, a);
        const __m128i gy = _mm_cmpgt_epi32(y, b);
        // SSE2 has no 32-bit integer maximum, so the comparison mask selects the new value where
        // it is greater and the old one elsewhere.
        a = _mm_or_si128(_mm_and_si128(gx, x), _mm_andnot_si128(gx, a));
        b = _mm_or_si128(_mm_and_si128(gy, y), _mm_andnot_si128(gy, b));
    }
    alignas(16) int32_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), b);
    for (int k = 0; k < 8; k += 2) {
        // Flipping the sign bit again restores the unsigned value. Even lanes hold first values of
        // pairs and odd lanes second ones, as in the scalar loop below.
        const unsigned x1 = static_cast<unsigned>(lanes[k]) ^ 0x80000000u;
        const unsigned x2 = static_cast<unsigned>(lanes[k + 1]) ^ 0x80000000u;
        if (m1 < x1) m1 = x1;
        if (m2 < x2) m2 = x2;
    }
    // Handles the last pairs, fewer than eight values, and the whole range when it is shorter than
    // that.
    for (; begin < end; begin += 2) {
        const unsigned x1 = static_cast<unsigned>(begin[0]);
        const unsigned x2 = static_cast<unsigned>(begin[1]);
        if (m1 < x1) m1 = x1;
        if (m2 < x2) m2 = x2;
    }
    return m1 > m2 ? m1 : m2;
}

int nonzero_lines(const double* v) {
    int n = 576;
    const __m128d zero = _mm_setzero_pd();
    while (n > 0) {
        // n stays a multiple of four, so while it is above 0 both loads lie inside the array.
        const __m128d z01 = _mm_cmpeq_pd(_mm_loadu_pd(v + n - 4), zero);
        const __m128d z23 = _mm_cmpeq_pd(_mm_loadu_pd(v + n - 2), zero);
        // A mask bit survives only if both lanes folded into it are zero, so 3 means all four
        // values are. A NaN compares unequal and ends the scan.
        if (_mm_movemask_pd(_mm_and_pd(z01, z23)) != 3) break;
        n -= 4;
    }
    return n;
}

// maxpd(v, m) is v > m ? v : m lane by lane, exactly the plain form.
double largest_of(const double* v, int n) {
    __m128d m01 = _mm_setzero_pd(), m23 = _mm_setzero_pd();
    for (int i = 0; i < n; i += 4) {
        // The running maximum must be the second operand: maxpd returns that one when either is
        // NaN, so a NaN in v never enters the result.
        m01 = _mm_max_pd(_mm_loadu_pd(v + i), m01);
        m23 = _mm_max_pd(_mm_loadu_pd(v + i + 2), m23);
    }
    alignas(16) double m[4];
    _mm_store_pd(m, m01);
    _mm_store_pd(m + 2, m23);
    double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
    m0 = m1 > m0 ? m1 : m0;
    m2 = m3 > m2 ? m3 : m2;
    return m2 > m0 ? m2 : m0;
}

// Four lines per step, packed sums of both tables (at most 144 quadruples of
// at most 10 bits each: no carry between the halves).
int count1_costs(const count1_pair_lengths* lengths, const int* ix, int i, int stop, int* a, int* b) {
    const __m128i not_one = _mm_set1_epi32(~1);
    const __m128i zero = _mm_setzero_si128();
    uint32_t both = 0;
    for (; i > stop; i -= 4) {
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + i - 4));
        // Clearing bit 0 leaves zero only for 0 and 1. All 16 byte flags must be set, so one
        // larger or negative value ends the run before its quadruple is added.
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(q, not_one), zero)) != 0xFFFF) break;
        // The shift moves each value's bit 0 into the sign position, where movemask collects it
        // with the first value in bit 0. Thus 0, 1, 1, 0 gives index 2 + 4 = 6.
        both += lengths->packed[_mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(q, 31)))];
    }
    *a = static_cast<int>(both & 0xFFFF);
    *b = static_cast<int>(both >> 16);
    return i;
}

// Eight zero values at a time, then pairs.
int nonzero_pairs_end(const int* ix, int i) {
    const __m128i zero = _mm_setzero_si128();
    // Below eight values the first load would start before ix.
    while (i >= 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + i - 8));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + i - 4));
        // A nonzero anywhere in the eight stops this loop without moving i; the pair loop then
        // finds the exact end in at most three more steps.
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_or_si128(a, b), zero)) != 0xFFFF) break;
        i -= 8;
    }
    while (i > 0 && (ix[i - 1] | ix[i - 2]) == 0) i -= 2;
    return i;
}

}  // namespace

// Entries are positional, so their order must match the plain table's. Slots without an SSE2 form
// here point to the plain functions.
const BitCountingKernels bit_counting_kernels_sse2 = {
    largest_value,
    bit_counting_plain::sum_packed,
    bit_counting_plain::sum_triples,
    bit_counting_plain::escape_sums,
    bit_counting_plain::sum_clamped,
    bit_counting_plain::table1_cost,
    nonzero_lines,
    largest_of,
    bit_counting_plain::drop_below,
    count1_costs,
    nonzero_pairs_end,
    bit_counting_plain::scan_changed_blocks,
};
