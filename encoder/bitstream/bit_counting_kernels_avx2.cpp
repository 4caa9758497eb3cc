// The bit counting stage's kernels in AVX2: integer sums, maxima and
// comparisons with the plain forms' results. Everything here but the table
// stays in this file (no inline code shared with files built for other
// processors).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "bitstream/bit_counting_kernels.h"
#include "bitstream/huffman_tables.h"

namespace {

// largest_value with eight unsigned maxima per operation. A run that does not
// fill whole vectors takes its last values in one load overlapping the ones
// before (a maximum does not mind values taken twice).
unsigned largest_value_wide(const int* begin, const int* end) {
    const ptrdiff_t n = end - begin;
    __m128i h;
    if (n >= 8) {
        __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(begin));
        const int* p = begin + 8;
        for (; end - p >= 8; p += 8)
            m = _mm256_max_epu32(m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        if (p < end) m = _mm256_max_epu32(m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end - 8)));
        h = _mm_max_epu32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
    } else if (n >= 4) {
        h = _mm_max_epu32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(begin)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 4)));
    } else {
        unsigned r = 0;
        for (; begin < end; ++begin) {
            const unsigned x = static_cast<unsigned>(*begin);
            if (r < x) r = x;
        }
        return r;
    }
    h = _mm_max_epu32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(1, 0, 3, 2)));
    h = _mm_max_epu32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<unsigned>(_mm_cvtsi128_si32(h));
}

// Eight pairs from ix, as sixteen 16-bit values (values below 32768): all of
// them when `left` values or more are left, else the rest followed by (0, 0)
// pairs, whose count goes to *padding. The pairs come in an order of their own
// (a sum does not mind).
inline __m256i load_eight_pairs(const int* ix, ptrdiff_t left, uint32_t* padding) {
    if (left >= 16) {
        return _mm256_packs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + 8)));
    }
    // The first k lanes of a mask: lanes_below + 8 - k.
    alignas(32) static const int32_t lanes_below[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    *padding += static_cast<uint32_t>(8 - left / 2);
    if (left <= 8) {
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes_below + 8 - left));
        return _mm256_packs_epi32(_mm256_maskload_epi32(ix, m), _mm256_setzero_si256());
    }
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes_below + 16 - left));
    return _mm256_packs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix)),
                              _mm256_maskload_epi32(ix + 8, m));
}

// Table indices x * row + y of eight pairs (values below 16) in 32-bit lanes.
inline __m256i pair_indices8(__m256i pairs, unsigned row) {
    return _mm256_madd_epi16(pairs, _mm256_set1_epi32(static_cast<int>((1u << 16) | row)));
}

inline uint32_t lanes_sum(__m256i v) {
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(1, 0, 3, 2)));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(h));
}

// The table entries at eight indices, added to *first (four of them) and
// *second (the other four). Plain loads: faster here than a gather.
template <typename Entry>
inline void add_entries8(const Entry* table, __m256i idx, Entry* first, Entry* second) {
    const __m128i low = _mm256_castsi256_si128(idx);
    const __m128i high = _mm256_extracti128_si256(idx, 1);
    const uint64_t i01 = static_cast<uint64_t>(_mm_cvtsi128_si64(low));
    const uint64_t i23 = static_cast<uint64_t>(_mm_extract_epi64(low, 1));
    const uint64_t i45 = static_cast<uint64_t>(_mm_cvtsi128_si64(high));
    const uint64_t i67 = static_cast<uint64_t>(_mm_extract_epi64(high, 1));
    *first += table[static_cast<uint32_t>(i01)] + table[i01 >> 32] + table[static_cast<uint32_t>(i23)] + table[i23 >> 32];
    *second += table[static_cast<uint32_t>(i45)] + table[i45 >> 32] + table[static_cast<uint32_t>(i67)] + table[i67 >> 32];
}

// The integer sums below, eight pairs per step. The (0, 0) pairs that pad the
// last step are taken off again: sums modulo 2^32 or 2^64 as the scalar ones,
// so the same totals.
uint32_t sum_packed_wide(const uint32_t* table, unsigned xlen, const int* ix, const int* end) {
    uint32_t first = 0, second = 0;
    uint32_t padding = 0;
    const ptrdiff_t n = end - ix;
    for (ptrdiff_t k = 0; k < n; k += 16)
        add_entries8(table, pair_indices8(load_eight_pairs(ix + k, n - k, &padding), xlen), &first, &second);
    return first + second - padding * table[0];
}

uint64_t sum_triples_wide(const uint64_t* packed, unsigned xlen, const int* ix, const int* end) {
    uint64_t first = 0, second = 0;
    uint32_t padding = 0;
    const ptrdiff_t n = end - ix;
    for (ptrdiff_t k = 0; k < n; k += 16)
        add_entries8(packed, pair_indices8(load_eight_pairs(ix + k, n - k, &padding), xlen), &first, &second);
    return first + second - uint64_t{padding} * packed[0];
}

// Values of 0..8206: largetbl lengths of the pairs with escaped values (above
// 14) taken as 15, and the count of escaped values.
void escape_sums_wide(const int* ix, const int* end, uint32_t* lengths, uint32_t* escapes) {
    const __m256i fourteen = _mm256_set1_epi16(14);
    const __m256i fifteen = _mm256_set1_epi16(15);
    uint32_t first = 0, second = 0;
    __m256i count = _mm256_setzero_si256();  // at most 36 per 16-bit lane
    uint32_t padding = 0;
    const ptrdiff_t n = end - ix;
    for (ptrdiff_t k = 0; k < n; k += 16) {
        const __m256i v = load_eight_pairs(ix + k, n - k, &padding);
        count = _mm256_sub_epi16(count, _mm256_cmpgt_epi16(v, fourteen));
        add_entries8(largetbl, pair_indices8(_mm256_min_epi16(v, fifteen), 16), &first, &second);
    }
    *lengths = first + second - padding * largetbl[0];
    *escapes = lanes_sum(_mm256_madd_epi16(count, _mm256_set1_epi16(1)));
}

// Sum of table[16 min(x, 15) + min(y, 15)] over the pairs of the run (values
// 0..8206), eight pairs per step as sum_packed_wide.
uint32_t sum_clamped_wide(const uint32_t* table, const int* ix, const int* end) {
    const __m256i fifteen = _mm256_set1_epi16(15);
    uint32_t first = 0, second = 0;
    uint32_t padding = 0;
    const ptrdiff_t n = end - ix;
    for (ptrdiff_t k = 0; k < n; k += 16)
        add_entries8(table, pair_indices8(_mm256_min_epi16(load_eight_pairs(ix + k, n - k, &padding), fifteen), 16),
                     &first, &second);
    return first + second - padding * table[0];
}

// Which of the four lines from v are 0 (a NaN is not).
inline __m256d zero_lines4(const double* v) {
    return _mm256_cmp_pd(_mm256_loadu_pd(v), _mm256_setzero_pd(), _CMP_EQ_OQ);
}

// nonzero_lines with four lines per comparison, eight per step.
// A line equals 0 exactly when its bits below the sign are all 0 (a NaN's are
// not): sixteen lines per test through the OR of their bits.
int nonzero_lines_wide(const double* v) {
    const __m256i magnitude = _mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL);
    int n = 576;
    while (n >= 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + n - 16));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + n - 12));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + n - 8));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + n - 4));
        if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)), magnitude)) break;
        n -= 16;
    }
    while (n > 0 && _mm256_movemask_pd(zero_lines4(v + n - 4)) == 0xF) n -= 4;
    return n;
}

// largest_of in sixteen running maxima. The largest value does not depend on how
// the lines are spread over the maxima, and a NaN is passed over in each.
double largest_of_wide(const double* v, int n) {
    __m256d a = _mm256_setzero_pd(), b = _mm256_setzero_pd();
    __m256d c = _mm256_setzero_pd(), d = _mm256_setzero_pd();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        a = _mm256_max_pd(_mm256_loadu_pd(v + i), a);
        b = _mm256_max_pd(_mm256_loadu_pd(v + i + 4), b);
        c = _mm256_max_pd(_mm256_loadu_pd(v + i + 8), c);
        d = _mm256_max_pd(_mm256_loadu_pd(v + i + 12), d);
    }
    for (; i < n; i += 4) a = _mm256_max_pd(_mm256_loadu_pd(v + i), a);
    // No NaN ever enters a maximum: they combine in any order.
    const __m256d m = _mm256_max_pd(_mm256_max_pd(a, b), _mm256_max_pd(c, d));
    __m128d h = _mm_max_pd(_mm256_castpd256_pd128(m), _mm256_extractf128_pd(m, 1));
    h = _mm_max_pd(h, _mm_unpackhi_pd(h, h));
    return _mm_cvtsd_f64(h);
}

// drop_below four lines per step: !(v < threshold) as a lane mask, narrowed
// to the four values.
void drop_below_wide(const double* mag34, int* ix, int begin, int end, double threshold) {
    const __m256d t = _mm256_set1_pd(threshold);
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    int k = begin;
    for (; k + 4 <= end; k += 4) {
        const __m256d keep = _mm256_cmp_pd(_mm256_loadu_pd(mag34 + k), t, _CMP_NLT_UQ);
        const __m128i keep4 =
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(keep), low_halves));
        __m128i* p = reinterpret_cast<__m128i*>(ix + k);
        _mm_storeu_si128(p, _mm_and_si128(_mm_loadu_si128(p), keep4));
    }
    for (; k < end; ++k) {
        const int keep = !(mag34[k] < threshold);
        ix[k] &= -keep;
    }
}

// count1_costs with four, then two quadruples per step while all hold only 0s
// and 1s, then quadruple by quadruple (the same quadruples, the same integer
// sums).
int count1_costs_wide(const count1_pair_lengths* table, const int* ix, int i, int stop, int* a, int* b) {
    const count1_pair_lengths& lengths = *table;
    uint32_t both = 0;
    // Both quadruples lie above stop and at or above line 0.
    const int pair_floor = stop > 3 ? stop : 3;
    const __m256i not_one8 = _mm256_set1_epi32(~1);
    for (; i - 12 > pair_floor; i -= 16) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + i - 16));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + i - 8));
        if (!_mm256_testz_si256(_mm256_or_si256(lo, hi), not_one8)) break;
        both += lengths.by_pair[_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(hi, 31)))];
        both += lengths.by_pair[_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(lo, 31)))];
    }
    for (; i - 4 > pair_floor; i -= 8) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + i - 8));
        if (!_mm256_testz_si256(q, not_one8)) break;
        both += lengths.by_pair[_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(q, 31)))];
    }
    const __m128i not_one = _mm_set1_epi32(~1);
    for (; i > stop; i -= 4) {
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + i - 4));
        if (!_mm_testz_si128(q, not_one)) break;
        both += lengths.packed[_mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(q, 31)))];
    }
    *a = static_cast<int>(both & 0xFFFF);
    *b = static_cast<int>(both >> 16);
    return i;
}

// Table 1 cost of a run of 0s and 1s from the counts of its pairs of each kind:
// the ones in first and in second place and the (1, 1) pairs give all four
// (integer sums, so the same total as adding the lengths pair by pair).
int table1_cost_wide(const int8_t* lengths, const int* begin, const int* end) {
    alignas(32) static const int32_t lanes_below[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    const ptrdiff_t n = end - begin;
    __m256i ones = _mm256_setzero_si256();  // per lane: first values (even lanes), second (odd)
    __m256i both = _mm256_setzero_si256();  // per even lane: (1, 1) pairs
    ptrdiff_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(begin + k));
        ones = _mm256_add_epi32(ones, v);
        both = _mm256_add_epi32(both, _mm256_and_si256(v, _mm256_srli_epi64(v, 32)));
    }
    if (k < n) {
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes_below + 8 - (n - k)));
        const __m256i v = _mm256_maskload_epi32(begin + k, m);
        ones = _mm256_add_epi32(ones, v);
        both = _mm256_add_epi32(both, _mm256_and_si256(v, _mm256_srli_epi64(v, 32)));
    }
    alignas(32) int32_t o[8], b[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), ones);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), both);
    const int first = o[0] + o[2] + o[4] + o[6];
    const int second = o[1] + o[3] + o[5] + o[7];
    const int pairs11 = b[0] + b[2] + b[4] + b[6];
    const int pairs10 = first - pairs11, pairs01 = second - pairs11;
    const int pairs00 = static_cast<int>(n / 2) - pairs10 - pairs01 - pairs11;
    return pairs00 * lengths[0] + pairs01 * lengths[1] + pairs10 * lengths[2] + pairs11 * lengths[3];
}

// Where the run of zero values that ends at line i starts, to a multiple of
// sixteen lines below i (the caller goes on from there in smaller steps):
// thirty-two lines per test, then sixteen.
int zero_top_wide(const int* ix, int i);

// The end of the last nonzero pair below line i (even), on the AVX2 path.
int nonzero_pairs_end_wide(const int* ix, int i) {
    i = zero_top_wide(ix, i);
    if (i >= 16) {
        // Lines i - 16 to i hold a nonzero value: the highest one ends the pairs.
        const __m256i zero = _mm256_setzero_si256();
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + i - 16));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + i - 8));
        const unsigned zeros = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(lo, zero)))) |
                               static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(hi, zero)))) << 8;
        const unsigned nonzero = ~zeros & 0xFFFFu;
        const int last = i - 16 + (31 - __builtin_clz(nonzero));
        return (last + 2) & ~1;
    }
    while (i > 0 && (ix[i - 1] | ix[i - 2]) == 0) i -= 2;
    return i;
}

int zero_top_wide(const int* ix, int i) {
    while (i >= 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + i - 32));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + i - 24));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + i - 16));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + i - 8));
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (!_mm256_testz_si256(any, any)) break;
        i -= 32;
    }
    while (i >= 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + i - 16));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + i - 8));
        const __m256i any = _mm256_or_si256(a, b);
        if (!_mm256_testz_si256(any, any)) break;
        i -= 16;
    }
    return i;
}

// One pass for count_bits_after_change: in changed, a bit for each four-line
// block below kept (kept <= lines, both multiples of 4) whose bits differ in v
// and old (bit k of word j: block 64 j + k); returns the largest value of v
// (NaNs passed over) in the sixteen-line groups below kept that hold such a
// block and in lines kept to lines. Every other value of v is old's, bit for
// bit, so it quantizes as old's did.
inline __m256i line_bits4(const double* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

double scan_changed_blocks_wide(const double* v, const double* old, int kept, int lines, uint64_t groups,
                                uint64_t changed[3]) {
    changed[0] = changed[1] = changed[2] = 0;
    __m256d a = _mm256_setzero_pd(), b = _mm256_setzero_pd();
    // The whole groups below kept that are to be compared, in order.
    const int whole = kept >> 4;
    for (uint64_t todo = groups & ((uint64_t{1} << whole) - 1); todo != 0; todo &= todo - 1) {
        const int i = 16 * __builtin_ctzll(todo);
        const __m256i d0 = _mm256_xor_si256(line_bits4(v + i), line_bits4(old + i));
        const __m256i d1 = _mm256_xor_si256(line_bits4(v + i + 4), line_bits4(old + i + 4));
        const __m256i d2 = _mm256_xor_si256(line_bits4(v + i + 8), line_bits4(old + i + 8));
        const __m256i d3 = _mm256_xor_si256(line_bits4(v + i + 12), line_bits4(old + i + 12));
        const __m256i any = _mm256_or_si256(_mm256_or_si256(d0, d1), _mm256_or_si256(d2, d3));
        if (_mm256_testz_si256(any, any)) continue;
        a = _mm256_max_pd(_mm256_loadu_pd(v + i), a);
        b = _mm256_max_pd(_mm256_loadu_pd(v + i + 4), b);
        a = _mm256_max_pd(_mm256_loadu_pd(v + i + 8), a);
        b = _mm256_max_pd(_mm256_loadu_pd(v + i + 12), b);
        const uint64_t four = static_cast<uint64_t>(!_mm256_testz_si256(d0, d0)) |
                              static_cast<uint64_t>(!_mm256_testz_si256(d1, d1)) << 1 |
                              static_cast<uint64_t>(!_mm256_testz_si256(d2, d2)) << 2 |
                              static_cast<uint64_t>(!_mm256_testz_si256(d3, d3)) << 3;
        changed[i >> 8] |= four << ((i >> 2) & 63);  // four blocks from a multiple of four: one word
    }
    int i = 16 * whole;
    const bool tail_compared = (groups >> whole & 1) != 0;
    for (; i < kept; i += 4) {
        const __m256i d = _mm256_xor_si256(line_bits4(v + i), line_bits4(old + i));
        if (!tail_compared || _mm256_testz_si256(d, d)) continue;
        a = _mm256_max_pd(_mm256_loadu_pd(v + i), a);
        changed[i >> 8] |= uint64_t{1} << ((i >> 2) & 63);
    }
    for (; i + 8 <= lines; i += 8) {
        a = _mm256_max_pd(_mm256_loadu_pd(v + i), a);
        b = _mm256_max_pd(_mm256_loadu_pd(v + i + 4), b);
    }
    if (i < lines) a = _mm256_max_pd(_mm256_loadu_pd(v + i), a);
    alignas(32) double m[8];
    _mm256_store_pd(m, a);
    _mm256_store_pd(m + 4, b);
    double r = 0.0;
    for (int k = 0; k < 8; ++k) r = m[k] > r ? m[k] : r;
    return r;
}

}  // namespace

const BitCountingKernels bit_counting_kernels_avx2 = {
    largest_value_wide, sum_packed_wide,    sum_triples_wide,  escape_sums_wide,
    sum_clamped_wide,   table1_cost_wide,   nonzero_lines_wide, largest_of_wide,
    drop_below_wide,    count1_costs_wide,  nonzero_pairs_end_wide, scan_changed_blocks_wide,
};
