// Huffman table choice and bit counting.
//
// This is the innermost cost of the encoder: it runs for every trial gain of
// every granule and channel. No allocation; every cost comes from the length
// tables, two tables at once where they are packed.
#include "bitstream/bit_counting.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "wide_vectors.h"
#if MUPA_HAVE_AVX2_PATHS
#include <immintrin.h>
#endif

#include "encoder_state.h"
#include "bitstream/huffman_tables.h"
#include "quantizer_tables.h"

namespace {

using chooser_fn = int (*)(const int*, const int*, int*);

#if MUPA_HAVE_AVX2_PATHS
// largest_value with eight unsigned maxima per operation. A run that does not
// fill whole vectors takes its last values in one load overlapping the ones
// before (a maximum does not mind values taken twice).
MUPA_AVX2_FUNCTION unsigned largest_value_wide(const int* begin, const int* end) {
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
#endif

// Largest magnitude of the run, compared unsigned so that a negative value
// (never produced by the quantizer) reads as uncodable instead of as an index.
inline unsigned largest_value(const int* begin, const int* end, bool wide) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide) return largest_value_wide(begin, end);
#else
    (void)wide;
#endif
    unsigned m1 = 0, m2 = 0;
#if defined(__SSE2__)
    // Eight values at a time: with the sign bit flipped, a signed comparison
    // orders the values as unsigned ones.
    const __m128i flip = _mm_set1_epi32(INT32_MIN);
    __m128i a = flip, b = flip;  // flipped 0
    for (; end - begin >= 8; begin += 8) {
        const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(begin)), flip);
        const __m128i y = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + 4)), flip);
        const __m128i gx = _mm_cmpgt_epi32(x, a);
        const __m128i gy = _mm_cmpgt_epi32(y, b);
        a = _mm_or_si128(_mm_and_si128(gx, x), _mm_andnot_si128(gx, a));
        b = _mm_or_si128(_mm_and_si128(gy, y), _mm_andnot_si128(gy, b));
    }
    alignas(16) int32_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), b);
    for (int k = 0; k < 8; k += 2) {
        const unsigned x1 = static_cast<unsigned>(lanes[k]) ^ 0x80000000u;
        const unsigned x2 = static_cast<unsigned>(lanes[k + 1]) ^ 0x80000000u;
        if (m1 < x1) m1 = x1;
        if (m2 < x2) m2 = x2;
    }
#endif
    for (; begin < end; begin += 2) {
        const unsigned x1 = static_cast<unsigned>(begin[0]);
        const unsigned x2 = static_cast<unsigned>(begin[1]);
        if (m1 < x1) m1 = x1;
        if (m2 < x2) m2 = x2;
    }
    return m1 > m2 ? m1 : m2;
}

#if MUPA_HAVE_AVX2_PATHS
// Eight pairs from ix, as sixteen 16-bit values (values below 32768): all of
// them when `left` values or more are left, else the rest followed by (0, 0)
// pairs, whose count goes to *padding. The pairs come in an order of their own
// (a sum does not mind).
MUPA_AVX2_FUNCTION inline __m256i load_eight_pairs(const int* ix, ptrdiff_t left, uint32_t* padding) {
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
MUPA_AVX2_FUNCTION inline __m256i pair_indices8(__m256i pairs, unsigned row) {
    return _mm256_madd_epi16(pairs, _mm256_set1_epi32(static_cast<int>((1u << 16) | row)));
}

MUPA_AVX2_FUNCTION inline uint32_t lanes_sum(__m256i v) {
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(1, 0, 3, 2)));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(h));
}

// The table entries at eight indices, added to *first (four of them) and
// *second (the other four). Plain loads: faster here than a gather.
template <typename Entry>
MUPA_AVX2_FUNCTION inline void add_entries8(const Entry* table, __m256i idx, Entry* first, Entry* second) {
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
MUPA_AVX2_FUNCTION uint32_t sum_packed_wide(const uint32_t* table, unsigned xlen, const int* ix, const int* end) {
    uint32_t first = 0, second = 0;
    uint32_t padding = 0;
    const ptrdiff_t n = end - ix;
    for (ptrdiff_t k = 0; k < n; k += 16)
        add_entries8(table, pair_indices8(load_eight_pairs(ix + k, n - k, &padding), xlen), &first, &second);
    return first + second - padding * table[0];
}

MUPA_AVX2_FUNCTION uint64_t sum_triples_wide(const uint64_t* packed, unsigned xlen, const int* ix, const int* end) {
    uint64_t first = 0, second = 0;
    uint32_t padding = 0;
    const ptrdiff_t n = end - ix;
    for (ptrdiff_t k = 0; k < n; k += 16)
        add_entries8(packed, pair_indices8(load_eight_pairs(ix + k, n - k, &padding), xlen), &first, &second);
    return first + second - uint64_t{padding} * packed[0];
}

// Values of 0..8206: largetbl lengths of the pairs with escaped values (above
// 14) taken as 15, and the count of escaped values.
MUPA_AVX2_FUNCTION void escape_sums_wide(const int* ix, const int* end, uint32_t* lengths, uint32_t* escapes) {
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
#endif

// Sum of the entries table[x * xlen + y] over the pairs of the run, pair by pair.
template <class Entry>
inline Entry plain_pair_sum(const Entry* table, unsigned xlen, const int* ix, const int* end) {
    Entry sum = 0;
    for (; ix < end; ix += 2) sum += table[static_cast<unsigned>(ix[0]) * xlen + static_cast<unsigned>(ix[1])];
    return sum;
}

// Sum of the packed entries table[x * xlen + y] over the pairs of the run.
inline uint32_t sum_packed(const uint32_t* table, unsigned xlen, const int* ix, const int* end, bool wide) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide) return sum_packed_wide(table, xlen, ix, end);
#else
    (void)wide;
#endif
    return plain_pair_sum(table, xlen, ix, end);
}

// Sums of the three tables' lengths over the pairs of the run.
inline uint64_t sum_triples(const uint64_t* packed, unsigned xlen, const int* ix, const int* end, bool wide) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide) return sum_triples_wide(packed, xlen, ix, end);
#else
    (void)wide;
#endif
    return plain_pair_sum(packed, xlen, ix, end);
}

// largetbl lengths of the run's pairs (escaped values taken as 15, sum modulo
// 2^32) and the count of escaped values; branch-free, as escapes are frequent
// and unpredictable.
inline void escape_sums(const int* ix, const int* end, bool wide, uint32_t* lengths, uint32_t* escapes) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide) {
        escape_sums_wide(ix, end, lengths, escapes);
        return;
    }
#else
    (void)wide;
#endif
    uint32_t sum = 0;
    uint32_t n = 0;
    for (; ix < end; ix += 2) {
        const unsigned x = static_cast<unsigned>(ix[0]);
        const unsigned y = static_cast<unsigned>(ix[1]);
        const uint32_t ex = x > 14 ? 1u : 0u;
        const uint32_t ey = y > 14 ? 1u : 0u;
        sum += largetbl[16 * (ex ? 15u : x) + (ey ? 15u : y)];
        n += ex + ey;
    }
    *lengths = sum;
    *escapes = n;
}

// Largest value 2 or 3: tables t and t + 1 through one packed table.
int count_bits_two_tables(const int* ix, const int* end, unsigned max, int* bits, bool wide) {
    const int t = huf_tbl_noESC[max - 1];
    const uint32_t* packed = (t == 2) ? table23 : table56;
    const unsigned xlen = static_cast<unsigned>(ht[t].xlen);
    const uint32_t sum = sum_packed(packed, xlen, ix, end, wide);
    const int high = static_cast<int>(sum >> 16);
    const int low = static_cast<int>(sum & 0xFFFF);
    if (high > low) {
        *bits += low;
        return t + 1;
    }
    *bits += high;
    return t;
}

// The lengths of tables t, t + 1 and t + 2 (t = 7, 10, 13) at one index of
// t's rows, in one word: 21 bits each, so that sums over a granule never carry
// from one table's field into the next.
struct triple_lengths {
    uint64_t packed[3][256];
    triple_lengths() : packed() {
        for (int f = 0; f < 3; ++f) {
            const int t = 7 + 3 * f;
            const int n = ht[t].xlen * ht[t].xlen;
            for (int i = 0; i < n; ++i)
                packed[f][i] = static_cast<uint64_t>(static_cast<uint8_t>(ht[t].lengths[i])) |
                               static_cast<uint64_t>(static_cast<uint8_t>(ht[t + 1].lengths[i])) << 21 |
                               static_cast<uint64_t>(static_cast<uint8_t>(ht[t + 2].lengths[i])) << 42;
        }
    }
};

const uint64_t* triple_table(int t) {
    static const triple_lengths tables;
    return tables.packed[(t - 7) / 3];
}

constexpr uint64_t FIELD_MASK = (uint64_t{1} << 21) - 1;

// Largest value 4..15: tables t, t + 1 and t + 2, all with t's row length.
int count_bits_three_tables(const int* ix, const int* end, unsigned max, int* bits, bool wide) {
    const int t = huf_tbl_noESC[max - 1];
    const unsigned xlen = static_cast<unsigned>(ht[t].xlen);
    const uint64_t sums = sum_triples(triple_table(t), xlen, ix, end, wide);
    const int s0 = static_cast<int>(sums & FIELD_MASK);
    const int s1 = static_cast<int>((sums >> 21) & FIELD_MASK);
    const int s2 = static_cast<int>(sums >> 42);
    int best = t;
    int sum = s0;
    if (sum > s1) {
        best = t + 1;
        sum = s1;
    }
    if (sum > s2) {
        best = t + 2;
        sum = s2;
    }
    *bits += sum;
    return best;
}

// The smallest table of each escape family whose linmax holds an escape
// remainder v = 1..8191 (the last table of a family when none does). Every
// linmax is 2^linbits - 1, so the choice depends only on the bit length of v.
// with_linbits[b]: largetbl with the linbits of both tables for remainders of
// bit length b added for each escaped value (15) of the pair.
struct escape_table_choice {
    int8_t t16[14];
    int8_t t24[14];
    uint32_t with_linbits[14][256];
    escape_table_choice() : t16(), t24(), with_linbits() {
        for (int b = 1; b < 14; ++b) {
            const int v = (1 << b) - 1;
            int t = 24;
            while (t < 31 && ht[t].linmax < v) ++t;
            t24[b] = static_cast<int8_t>(t);
            t = 16;
            while (t < 23 && ht[t].linmax < v) ++t;
            t16[b] = static_cast<int8_t>(t);
            const uint32_t linbits =
                (static_cast<uint32_t>(ht[t16[b]].xlen) << 16) + static_cast<uint32_t>(ht[t24[b]].xlen);
            for (int i = 0; i < 256; ++i) {
                const uint32_t escaped = ((i >> 4) == 15 ? 1u : 0u) + ((i & 15) == 15 ? 1u : 0u);
                with_linbits[b][i] = largetbl[i] + escaped * linbits;
            }
        }
    }
};

const escape_table_choice& escape_choice() {
    static const escape_table_choice choice;
    return choice;
}

// Bit length of the escape remainder of a largest value max = 16..8206.
inline int remainder_bits(unsigned max) { return 32 - __builtin_clz(max - 15u); }

// Escape tables of both families for a largest value max = 16..8206.
inline void escape_tables_for(unsigned max, int* t16, int* t24) {
    const escape_table_choice& choice = escape_choice();
    const int b = remainder_bits(max);
    *t16 = choice.t16[b];
    *t24 = choice.t24[b];
}

#if MUPA_HAVE_AVX2_PATHS
// Sum of table[16 min(x, 15) + min(y, 15)] over the pairs of the run (values
// 0..8206), eight pairs per step as sum_packed_wide.
MUPA_AVX2_FUNCTION uint32_t sum_clamped_wide(const uint32_t* table, const int* ix, const int* end) {
    const __m256i fifteen = _mm256_set1_epi16(15);
    uint32_t first = 0, second = 0;
    uint32_t padding = 0;
    const ptrdiff_t n = end - ix;
    for (ptrdiff_t k = 0; k < n; k += 16)
        add_entries8(table, pair_indices8(_mm256_min_epi16(load_eight_pairs(ix + k, n - k, &padding), fifteen), 16),
                     &first, &second);
    return first + second - padding * table[0];
}
#endif

// Largest value 16..8206: the smallest escape table of each family that holds
// it, compared through largetbl with the linbits of every escaped value.
int count_bits_escaped(const int* ix, const int* end, unsigned max, int* bits, bool wide) {
    const escape_table_choice& choice = escape_choice();
    const int b = remainder_bits(max);
    const int t16 = choice.t16[b], t24 = choice.t24[b];
    uint32_t sum;
#if MUPA_HAVE_AVX2_PATHS
    if (wide) {
        // The linbits come with the lengths: sums modulo 2^32 equal to the ones below.
        sum = sum_clamped_wide(choice.with_linbits[b], ix, end);
    } else
#endif
    {
        const uint32_t linbits = (static_cast<uint32_t>(ht[t16].xlen) << 16) + static_cast<uint32_t>(ht[t24].xlen);
        uint32_t lengths = 0, escapes = 0;
        escape_sums(ix, end, wide, &lengths, &escapes);
        sum = lengths + escapes * linbits;
    }
    const int high = static_cast<int>(sum >> 16);
    const int low = static_cast<int>(sum & 0xFFFF);
    if (high > low) {
        *bits += low;
        return t24;
    }
    *bits += high;
    return t16;
}

#if MUPA_HAVE_AVX2_PATHS
// Which of the four lines from v are 0 (a NaN is not).
MUPA_AVX2_FUNCTION inline __m256d zero_lines4(const double* v) {
    return _mm256_cmp_pd(_mm256_loadu_pd(v), _mm256_setzero_pd(), _CMP_EQ_OQ);
}

// nonzero_lines with four lines per comparison, eight per step.
// A line equals 0 exactly when its bits below the sign are all 0 (a NaN's are
// not): sixteen lines per test through the OR of their bits.
MUPA_AVX2_FUNCTION int nonzero_lines_wide(const double* v) {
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
#endif

// Lines below the end of the nonzero values of v, rounded up to a multiple of
// four (a NaN counts as nonzero).
inline int nonzero_lines(const double* v) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) return nonzero_lines_wide(v);
#endif
    int n = 576;
#if defined(__SSE2__)
    const __m128d zero = _mm_setzero_pd();
    while (n > 0) {
        const __m128d z01 = _mm_cmpeq_pd(_mm_loadu_pd(v + n - 4), zero);
        const __m128d z23 = _mm_cmpeq_pd(_mm_loadu_pd(v + n - 2), zero);
        if (_mm_movemask_pd(_mm_and_pd(z01, z23)) != 3) break;
        n -= 4;
    }
#else
    while (n > 0 && v[n - 1] == 0.0 && v[n - 2] == 0.0 && v[n - 3] == 0.0 && v[n - 4] == 0.0) n -= 4;
#endif
    return n;
}

#if MUPA_HAVE_AVX2_PATHS
// largest_of in sixteen running maxima. The largest value does not depend on how
// the lines are spread over the maxima, and a NaN is passed over in each.
MUPA_AVX2_FUNCTION double largest_of_wide(const double* v, int n) {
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
#endif

// Largest of the first n values (n a multiple of 4), in four independent
// running maxima (no early exit, so the loop pipelines); a NaN is passed over
// as a failed comparison would be.
inline double largest_of(const double* v, int n) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) return largest_of_wide(v, n);
#endif
#if defined(__SSE2__)
    // maxpd(v, m) is v > m ? v : m lane by lane, exactly the scalar form.
    __m128d m01 = _mm_setzero_pd(), m23 = _mm_setzero_pd();
    for (int i = 0; i < n; i += 4) {
        m01 = _mm_max_pd(_mm_loadu_pd(v + i), m01);
        m23 = _mm_max_pd(_mm_loadu_pd(v + i + 2), m23);
    }
    alignas(16) double m[4];
    _mm_store_pd(m, m01);
    _mm_store_pd(m + 2, m23);
    double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
#else
    double m0 = 0.0, m1 = 0.0, m2 = 0.0, m3 = 0.0;
    for (int i = 0; i < n; i += 4) {
        m0 = v[i] > m0 ? v[i] : m0;
        m1 = v[i + 1] > m1 ? v[i + 1] : m1;
        m2 = v[i + 2] > m2 ? v[i + 2] : m2;
        m3 = v[i + 3] > m3 ? v[i + 3] : m3;
    }
#endif
    m0 = m1 > m0 ? m1 : m0;
    m2 = m3 > m2 ? m3 : m2;
    return m2 > m0 ? m2 : m0;
}

// Lines [begin, end) whose magnitude lies below the threshold become 0; without
// branches, as the outcome changes from line to line.
#if MUPA_HAVE_AVX2_PATHS
// drop_below four lines per step: !(v < threshold) as a lane mask, narrowed
// to the four values.
MUPA_AVX2_FUNCTION void drop_below_wide(const double* mag34, int* ix, int begin, int end, double threshold) {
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
#endif

inline void drop_below(const double* mag34, int* ix, int begin, int end, double threshold, bool wide) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide) {
        drop_below_wide(mag34, ix, begin, end, threshold);
        return;
    }
#else
    (void)wide;
#endif
    for (int k = begin; k < end; ++k) {
        const int keep = !(mag34[k] < threshold);
        ix[k] &= -keep;
    }
}

inline chooser_fn chooser_of(const encoder_state* state) {
    return state->table_chooser != nullptr ? state->table_chooser : choose_table_nonMMX;
}

#if defined(__SSE2__)
// Both count1 tables' lengths of a quadruple of 0s and 1s, by its sign-mask
// bits (bit k set when value k is 1): table A's in the low half, B's above.
// by_pair: the same for two quadruples at once, the lower one in bits 0-3.
struct count1_pair_lengths {
    uint32_t packed[16];
    uint32_t by_pair[256];
    count1_pair_lengths() : packed(), by_pair() {
        for (int m = 0; m < 16; ++m) {
            const int p = 8 * (m & 1) + 4 * ((m >> 1) & 1) + 2 * ((m >> 2) & 1) + ((m >> 3) & 1);
            packed[m] = static_cast<uint32_t>(static_cast<uint8_t>(signed_lengths_32[p])) |
                        static_cast<uint32_t>(static_cast<uint8_t>(signed_lengths_33[p])) << 16;
        }
        for (int m = 0; m < 256; ++m) by_pair[m] = packed[m & 15] + packed[m >> 4];
    }
};

const count1_pair_lengths& count1_lengths() {
    static const count1_pair_lengths lengths;
    return lengths;
}
#endif

#if MUPA_HAVE_AVX2_PATHS
// count1_costs with four, then two quadruples per step while all hold only 0s
// and 1s, then quadruple by quadruple (the same quadruples, the same integer
// sums).
MUPA_AVX2_FUNCTION int count1_costs_wide(const int* ix, int i, int stop, int* a, int* b) {
    const count1_pair_lengths& lengths = count1_lengths();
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
#endif

// Count1 costs of the quadruples below line i down to (exclusive) stop, in
// tables A and B. Stops early at a value above 1; returns the line reached.
inline int count1_costs(const int* ix, int i, int stop, int* a, int* b, bool wide) {
#if MUPA_HAVE_AVX2_PATHS
    if (wide) return count1_costs_wide(ix, i, stop, a, b);
#else
    (void)wide;
#endif
#if defined(__SSE2__)
    // Integer sums: four lines per step, packed sums of both tables (at most
    // 144 quadruples of at most 10 bits each: no carry between the halves).
    const count1_pair_lengths& lengths = count1_lengths();
    const __m128i not_one = _mm_set1_epi32(~1);
    const __m128i zero = _mm_setzero_si128();
    uint32_t both = 0;
    for (; i > stop; i -= 4) {
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + i - 4));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(q, not_one), zero)) != 0xFFFF) break;
        both += lengths.packed[_mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(q, 31)))];
    }
    *a = static_cast<int>(both & 0xFFFF);
    *b = static_cast<int>(both >> 16);
    return i;
#else
    int sa = 0, sb = 0;
    for (; i > stop; i -= 4) {
        const unsigned v = static_cast<unsigned>(ix[i - 4]);
        const unsigned w = static_cast<unsigned>(ix[i - 3]);
        const unsigned x = static_cast<unsigned>(ix[i - 2]);
        const unsigned y = static_cast<unsigned>(ix[i - 1]);
        if ((v | w | x | y) > 1) break;
        const unsigned p = 8 * v + 4 * w + 2 * x + y;
        sa += signed_lengths_32[p];
        sb += signed_lengths_33[p];
    }
    *a = sa;
    *b = sb;
    return i;
#endif
}

// The scalar fields that a Huffman division consists of.
struct division {
    int part2_3_length;
    int big_values;
    int count1;
    int count1table_select;
    int count1bits;
    int region0_count;
    int region1_count;
    int table_select[3];
};

division division_of(const granule_coding* gi) {
    division d;
    d.part2_3_length = gi->part2_3_length;
    d.big_values = gi->big_values;
    d.count1 = gi->count1;
    d.count1table_select = gi->count1table_select;
    d.count1bits = gi->count1bits;
    d.region0_count = gi->region0_count;
    d.region1_count = gi->region1_count;
    for (int k = 0; k < 3; ++k) d.table_select[k] = gi->table_select[k];
    return d;
}

void adopt(granule_coding* gi, const division& d) {
    gi->part2_3_length = d.part2_3_length;
    gi->big_values = d.big_values;
    gi->count1 = d.count1;
    gi->count1table_select = d.count1table_select;
    gi->count1bits = d.count1bits;
    gi->region0_count = d.region0_count;
    gi->region1_count = d.region1_count;
    for (int k = 0; k < 3; ++k) gi->table_select[k] = d.table_select[k];
}

// ---- Split search from per-band costs ----
// Every run the split search prices is a union of whole scalefactor bands.
// Costs are integer sums, so a run's cost in a table is exactly the sum of its
// bands' costs, and its largest value the largest of theirs: the choice below
// repeats choose_table_nonMMX's on those sums without visiting the lines again.

// Costs of one band (or run of bands) in every table it fits.
struct run_costs {
    unsigned max = 0;
    int t[16] = {};          // tables 1-15 (those with more values per coordinate than max)
    int esc16 = 0;           // table 16 family lengths (no linbits)
    int esc24 = 0;           // table 24 family lengths (no linbits)
    int escapes = 0;         // values above 14 (each takes the family's linbits)

    void add(const run_costs& o) {
        if (o.max > max) max = o.max;
#if defined(__SSE2__)
        for (int k = 0; k < 16; k += 4) {
            const __m128i sum = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + k)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(o.t + k)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(t + k), sum);
        }
#else
        for (int k = 0; k < 16; ++k) t[k] += o.t[k];  // t[0] stays 0: one even run of 16
#endif
        esc16 += o.esc16;
        esc24 += o.esc24;
        escapes += o.escapes;
    }
};

inline int sum_lengths(const int8_t* table, unsigned xlen, const int* ix, const int* end) {
    int sum = 0;
    for (; ix < end; ix += 2) sum += table[static_cast<unsigned>(ix[0]) * xlen + static_cast<unsigned>(ix[1])];
    return sum;
}

void band_costs_of(const int* ix, const int* end, run_costs* c) {
    const bool wide = wide_vectors_in_use();
    const unsigned m = largest_value(ix, end, wide);
    c->max = m;
    if (m > static_cast<unsigned>(MAX_QUANTIZED_VALUE)) return;  // uncodable: never priced
    if (m < 2) c->t[1] = sum_lengths(ht[1].lengths, 2, ix, end);
    if (m < 3) {
        const uint32_t v = sum_packed(table23, static_cast<unsigned>(ht[2].xlen), ix, end, wide);
        c->t[2] = static_cast<int>(v >> 16);
        c->t[3] = static_cast<int>(v & 0xFFFF);
    }
    if (m < 4) {
        const uint32_t v = sum_packed(table56, static_cast<unsigned>(ht[5].xlen), ix, end, wide);
        c->t[5] = static_cast<int>(v >> 16);
        c->t[6] = static_cast<int>(v & 0xFFFF);
    }
    for (int t = 7; t <= 13; t += 3) {
        const unsigned xlen = static_cast<unsigned>(ht[t].xlen);
        if (m >= xlen) continue;
        const uint64_t sums = sum_triples(triple_table(t), xlen, ix, end, wide);
        c->t[t] = static_cast<int>(sums & FIELD_MASK);
        c->t[t + 1] = static_cast<int>((sums >> 21) & FIELD_MASK);
        c->t[t + 2] = static_cast<int>(sums >> 42);
    }
    uint32_t sum = 0, escapes = 0;
    escape_sums(ix, end, wide, &sum, &escapes);
    c->esc16 = static_cast<int>(sum >> 16);
    c->esc24 = static_cast<int>(sum & 0xFFFF);
    c->escapes = static_cast<int>(escapes);
}

// choose_table_nonMMX on a run given by its costs.
int choose_from_costs(const run_costs& c, int* bits) {
    const unsigned max = c.max;
    if (max == 0) return 0;
    if (max == 1) {
        *bits += c.t[1];
        return 1;
    }
    if (max <= 3) {
        const int t = huf_tbl_noESC[max - 1];
        if (c.t[t] > c.t[t + 1]) {
            *bits += c.t[t + 1];
            return t + 1;
        }
        *bits += c.t[t];
        return t;
    }
    if (max <= 15) {
        const int t = huf_tbl_noESC[max - 1];
        int best = t;
        int sum = c.t[t];
        if (sum > c.t[t + 1]) {
            best = t + 1;
            sum = c.t[t + 1];
        }
        if (sum > c.t[t + 2]) {
            best = t + 2;
            sum = c.t[t + 2];
        }
        *bits += sum;
        return best;
    }
    if (max > static_cast<unsigned>(MAX_QUANTIZED_VALUE)) {
        *bits = UNCODABLE_BITS;
        return -1;
    }
    int t16, t24;
    escape_tables_for(max, &t16, &t24);
    const int high = c.esc16 + c.escapes * ht[t16].xlen;
    const int low = c.esc24 + c.escapes * ht[t24].xlen;
    if (high > low) {
        *bits += low;
        return t24;
    }
    *bits += high;
    return t16;
}

// Best (region 0, region 1) split for each sum r0 + r1 of a long granule.
struct split_cache {
    int bits[23];
    int r0[23];
    int t0[23];
    int t1[23];
    // With the standard chooser: the costs of the bands below the big values.
    bool have_costs = false;
    int bands = 0;
    run_costs band[22];
};

void fill_split_cache(const encoder_state* state, chooser_fn chooser, const granule_coding* gi,
                      split_cache* c) {
    const int* l = state->band_bounds.l;
    const int* ix = gi->quantized;
    const int bigv = gi->big_values;
    for (int k = 0; k < 23; ++k) c->bits[k] = UNCODABLE_BITS;

    if (chooser == choose_table_nonMMX) {
        // Bands that end below the big values: the only ones the runs cover.
        int bands = 0;
        while (bands < 22 && l[bands + 1] < bigv) ++bands;
        run_costs* band = c->band;
        for (int k = 0; k < bands; ++k) band_costs_of(ix + l[k], ix + l[k + 1], &band[k]);
        c->bands = bands;
        c->have_costs = true;

        run_costs region0;
        for (int r0 = 0; r0 < 16 && r0 < bands; ++r0) {
            region0.add(band[r0]);
            int b0 = gi->part2_length;
            const int t0 = choose_from_costs(region0, &b0);
            if (t0 < 0) break;
            run_costs region1;
            for (int r1 = 0; r1 < 8 && r0 + r1 + 1 < bands; ++r1) {
                region1.add(band[r0 + r1 + 1]);
                int b = b0;
                const int t1 = choose_from_costs(region1, &b);
                if (t1 < 0) break;
                if (b < c->bits[r0 + r1]) {
                    c->bits[r0 + r1] = b;
                    c->r0[r0 + r1] = r0;
                    c->t0[r0 + r1] = t0;
                    c->t1[r0 + r1] = t1;
                }
            }
        }
        return;
    }

    for (int r0 = 0; r0 < 16; ++r0) {
        const int a1 = l[r0 + 1];
        if (a1 >= bigv) break;
        int b0 = gi->part2_length;
        const int t0 = chooser(ix, ix + a1, &b0);
        if (t0 < 0) break;  // later splits hold the same uncodable value
        for (int r1 = 0; r1 < 8; ++r1) {
            const int a2 = l[r0 + r1 + 2];
            if (a2 >= bigv) break;
            int b = b0;
            const int t1 = chooser(ix + a1, ix + a2, &b);
            if (t1 < 0) break;
            if (b < c->bits[r0 + r1]) {
                c->bits[r0 + r1] = b;
                c->r0[r0 + r1] = r0;
                c->t0[r0 + r1] = t0;
                c->t1[r0 + r1] = t1;
            }
        }
    }
}

// Region-2 pass of a long granule for the division cand: the granule takes
// every strictly cheaper (r0, r1, r2) division that it finds.
void try_region2_divisions(const encoder_state* state, chooser_fn chooser, granule_coding* gi,
                       const division& cand, const split_cache& c) {
    const int* l = state->band_bounds.l;
    const int* ix = gi->quantized;
    const int bigv = cand.big_values;

    // Tries region 2 from band r2 on for every r2; region2_table(r2, a2, &b)
    // chooses its table and adds its bits to b.
    auto try_region2 = [&](auto region2_table) {
        for (int r2 = 2; r2 < 23; ++r2) {
            const int a2 = l[r2];
            if (a2 >= bigv) break;
            int b = cand.count1bits + c.bits[r2 - 2];
            if (b >= gi->part2_3_length) break;
            const int t2 = region2_table(r2, a2, &b);
            if (t2 < 0 || b >= gi->part2_3_length) continue;
            division d = cand;
            d.part2_3_length = b;
            d.region0_count = c.r0[r2 - 2];
            d.region1_count = r2 - 2 - c.r0[r2 - 2];
            d.table_select[0] = c.t0[r2 - 2];
            d.table_select[1] = c.t1[r2 - 2];
            d.table_select[2] = t2;
            adopt(gi, d);
        }
    };

    if (c.have_costs) {
        // Region 2 from band r2 to the big values: whole bands plus the part
        // of the band that holds the end, as suffix sums of the band costs.
        int bands = 0;
        while (bands < c.bands && l[bands + 1] < bigv) ++bands;
        run_costs suffix[23];
        if (l[bands] < bigv) band_costs_of(ix + l[bands], ix + bigv, &suffix[bands]);
        for (int k = bands - 1; k >= 2; --k) {
            suffix[k] = suffix[k + 1];
            suffix[k].add(c.band[k]);
        }
        try_region2([&](int r2, int, int* b) { return choose_from_costs(suffix[r2], b); });
        return;
    }
    try_region2([&](int, int a2, int* b) { return chooser(ix + a2, ix + bigv, b); });
}

#if MUPA_HAVE_AVX2_PATHS
// Table 1 cost of a run of 0s and 1s from the counts of its pairs of each kind:
// the ones in first and in second place and the (1, 1) pairs give all four
// (integer sums, so the same total as adding the lengths pair by pair).
MUPA_AVX2_FUNCTION int table1_cost_wide(const int8_t* lengths, const int* begin, const int* end) {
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
#endif

}  // namespace

void huffman_init(encoder_state* state) {
    state->table_chooser = choose_table_nonMMX;
    const int* l = state->band_bounds.l;
    for (int n = 2; n <= 576; n += 2) {
        int k = 1;
        while (k < 22 && l[k] < n) ++k;
        int r0 = subdv_table[k].region0_count;
        while (r0 >= 0 && l[r0 + 1] > n) --r0;
        if (r0 < 0) r0 = subdv_table[k].region0_count;
        state->region_split[n - 2] = static_cast<int8_t>(r0);

        int r1 = subdv_table[k].region1_count;
        while (r0 + r1 + 2 > 0 && l[r0 + r1 + 2] > n) --r1;
        if (r1 < 0) r1 = subdv_table[k].region1_count;
        state->region_split[n - 1] = static_cast<int8_t>(r1);
    }
}

namespace {

// choose_table_nonMMX on the vector path given by wide.
inline int choose_table_on(const int* begin, const int* end, int* bits, bool wide) {
    const unsigned max = largest_value(begin, end, wide);
    switch (max) {
    case 0:
        return 0;
    case 1: {
        const int8_t* signed_lengths_1 = ht[1].lengths;
#if MUPA_HAVE_AVX2_PATHS
        if (wide) {
            *bits += table1_cost_wide(signed_lengths_1, begin, end);
            return 1;
        }
#endif
        int sum = 0;
        for (const int* p = begin; p < end; p += 2) sum += signed_lengths_1[2 * p[0] + p[1]];
        *bits += sum;
        return 1;
    }
    case 2:
    case 3:
        return count_bits_two_tables(begin, end, max, bits, wide);
    case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11:
    case 12: case 13: case 14: case 15:
        return count_bits_three_tables(begin, end, max, bits, wide);
    default:
        if (max > static_cast<unsigned>(MAX_QUANTIZED_VALUE)) {
            *bits = UNCODABLE_BITS;
            return -1;
        }
        return count_bits_escaped(begin, end, max, bits, wide);
    }
}

}  // namespace

int choose_table_nonMMX(const int* begin, const int* end, int* bits) {
    return choose_table_on(begin, end, bits, wide_vectors_in_use());
}

namespace {

#if MUPA_HAVE_AVX2_PATHS
// Where the run of zero values that ends at line i starts, to a multiple of
// sixteen lines below i (the caller goes on from there in smaller steps):
// thirty-two lines per test, then sixteen.
MUPA_AVX2_FUNCTION int zero_top_wide(const int* ix, int i);

// The end of the last nonzero pair below line i (even), on the AVX2 path.
MUPA_AVX2_FUNCTION int nonzero_pairs_end_wide(const int* ix, int i) {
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

MUPA_AVX2_FUNCTION int zero_top_wide(const int* ix, int i) {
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
#endif

// count_quantized_bits for values that are all 0 from line `top` on (top even).
int count_quantized_bits_below(const encoder_state* state, const int* ix, granule_coding* gi,
                               int top) {
    const int* l = state->band_bounds.l;

    int i = top;
#if MUPA_HAVE_AVX2_PATHS
    const bool wide = wide_vectors_in_use();
#else
    constexpr bool wide = false;
#endif
    // The standard chooser is called directly, on the path found above.
    const chooser_fn other = state->table_chooser != choose_table_nonMMX ? state->table_chooser : nullptr;
    auto chooser = [other, wide](const int* begin, const int* end, int* bits) {
        return other == nullptr ? choose_table_on(begin, end, bits, wide) : other(begin, end, bits);
    };
#if MUPA_HAVE_AVX2_PATHS
    if (wide) {
        i = nonzero_pairs_end_wide(ix, i);
    } else
#endif
    {
#if defined(__SSE2__)
        // Eight zero values at a time, then pairs.
        const __m128i zero = _mm_setzero_si128();
        while (i >= 8) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + i - 8));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + i - 4));
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_or_si128(a, b), zero)) != 0xFFFF) break;
            i -= 8;
        }
#endif
        while (i > 0 && (ix[i - 1] | ix[i - 2]) == 0) i -= 2;
    }
    gi->count1 = i;

    int a = 0, b = 0;
    i = count1_costs(ix, i, 3, &a, &b, wide);
    int bits = a;
    gi->count1table_select = 0;
    if (a > b) {
        bits = b;
        gi->count1table_select = 1;
    }
    gi->count1bits = bits;
    gi->big_values = i;
    if (i == 0) return bits;

    int a1, a2;
    if (gi->block_type == 2) {
        a1 = 3 * state->band_bounds.s[3];
        a2 = i;
    } else if (gi->block_type == 0) {
        const int r0 = state->region_split[i - 2];
        const int r1 = state->region_split[i - 1];
        gi->region0_count = r0;
        gi->region1_count = r1;
        a1 = l[r0 + 1];
        a2 = l[r0 + r1 + 2];
        if (a2 < i) {
            const int t = chooser(ix + a2, ix + i, &bits);
            if (t < 0) return UNCODABLE_BITS;
            gi->table_select[2] = t;
        }
    } else {
        gi->region0_count = 7;
        gi->region1_count = 13;
        a1 = l[8];
        a2 = i;
    }
    a1 = std::min(a1, i);
    a2 = std::min(a2, i);
    if (a1 > 0) {
        const int t = chooser(ix, ix + a1, &bits);
        if (t < 0) return UNCODABLE_BITS;
        gi->table_select[0] = t;
    }
    if (a1 < a2) {
        const int t = chooser(ix + a1, ix + a2, &bits);
        if (t < 0) return UNCODABLE_BITS;
        gi->table_select[1] = t;
    }
    return bits;
}

}  // namespace

int count_quantized_bits(const encoder_state* state, const int* ix, granule_coding* gi) {
    return count_quantized_bits_below(state, ix, gi, 576);
}

int count_bits(const encoder_state* state, int* ix, const double* mag34, granule_coding* gi) {
    const int gain = gi->global_gain;
    if (gain < 0 || gain + gi->scalefac_scale >= GAIN_TABLE_SIZE) return UNCODABLE_BITS;
    const double istep = ipow20[gain];

    // Zero lines quantize to 0: only the lines up to the last nonzero one are
    // quantized (the band limit leaves the top of most spectra empty).
    const bool announced = state->counted_spectrum.mag34 == mag34;
    const int lines = announced ? state->counted_spectrum.lines : nonzero_lines(mag34);

    // Nothing is quantized when some value would exceed the largest codable one.
    const double largest = announced ? state->counted_spectrum.largest : largest_of(mag34, lines);
    if (largest > MAX_QUANTIZED_VALUE / istep) return UNCODABLE_BITS;

    if (state->quantization)
        quantize_xrpow_lines(mag34, ix, istep, lines);
    else
        quantize_xrpow_ISO_lines(mag34, ix, istep, lines);
    std::fill(ix + lines, ix + 576, 0);

    if (state->substep_mode) {
        // Bands on a half step: lines below the rounding threshold become 0.
        const double roundfac = 0.634521682242439 / ipow20[gain + gi->scalefac_scale];
        const scalefactor_set& half = state->half_step_flags;
        const bool wide = wide_vectors_in_use();
        const int* l = state->band_bounds.l;
        const int* s = state->band_bounds.s;
        int j = 0;
        for (int sfb = 0; sfb < gi->long_band_end; ++sfb) {
            const int width = l[sfb + 1] - l[sfb];
            if (half.l[sfb]) drop_below(mag34, ix, j, std::min(j + width, 576), roundfac, wide);
            j += width;
        }
        for (int sfb = gi->short_band_start; sfb < SHORT_SCALEFAC_BANDS; ++sfb) {
            const int width = s[sfb + 1] - s[sfb];
            for (int win = 0; win < 3; ++win) {
                if (half.s[sfb][win]) drop_below(mag34, ix, j, std::min(j + width, 576), roundfac, wide);
                j += width;
            }
        }
    }
    // Lines from `lines` on were set to 0 above.
    return count_quantized_bits_below(state, ix, gi, lines);
}

namespace {

// Whether the four lines from i of a and b are equal (a NaN never is).
inline bool same_block(const double* a, const double* b, int i) {
#if defined(__SSE2__)
    const __m128d e01 = _mm_cmpeq_pd(_mm_loadu_pd(a + i), _mm_loadu_pd(b + i));
    const __m128d e23 = _mm_cmpeq_pd(_mm_loadu_pd(a + i + 2), _mm_loadu_pd(b + i + 2));
    return _mm_movemask_pd(_mm_and_pd(e01, e23)) == 3;
#else
    return a[i] == b[i] && a[i + 1] == b[i + 1] && a[i + 2] == b[i + 2] && a[i + 3] == b[i + 3];
#endif
}

// The first four-line block from i (below end) that is not (same true) or is
// (same false) equal in a and b; end when there is none.
int block_run_end(const double* a, const double* b, int i, int end, bool same) {
    while (i < end && same_block(a, b, i) == same) i += 4;
    return i < end ? i : end;
}

#if MUPA_HAVE_AVX2_PATHS
// One pass for count_bits_after_change: in changed, a bit for each four-line
// block below kept (kept <= lines, both multiples of 4) whose bits differ in v
// and old (bit k of word j: block 64 j + k); returns the largest value of v
// (NaNs passed over) in the sixteen-line groups below kept that hold such a
// block and in lines kept to lines. Every other value of v is old's, bit for
// bit, so it quantizes as old's did.
MUPA_AVX2_FUNCTION inline __m256i line_bits4(const double* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

MUPA_AVX2_FUNCTION double scan_changed_blocks_wide(const double* v, const double* old, int kept, int lines,
                                                   uint64_t changed[3]) {
    changed[0] = changed[1] = changed[2] = 0;
    __m256d a = _mm256_setzero_pd(), b = _mm256_setzero_pd();
    int i = 0;
    for (; i + 16 <= kept; i += 16) {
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
    for (; i < kept; i += 4) {
        const __m256i d = _mm256_xor_si256(line_bits4(v + i), line_bits4(old + i));
        if (_mm256_testz_si256(d, d)) continue;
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
#endif

// The first block from `from` (below count) whose bit in bits is `set`; count when there is none.
inline int next_block(const uint64_t* bits, int from, int count, bool set) {
    while (from < count) {
        const uint64_t w = (set ? bits[from >> 6] : ~bits[from >> 6]) >> (from & 63);
        if (w != 0) return std::min(from + __builtin_ctzll(w), count);
        from = (from | 63) + 1;
    }
    return count;
}

}  // namespace

const double* announce_counted_spectrum(encoder_state* state, const double* mag34) {
    const double* before = state->counted_spectrum.mag34;
    const int lines = nonzero_lines(mag34);
    state->counted_spectrum.lines = lines;
    state->counted_spectrum.largest = largest_of(mag34, lines);
    state->counted_spectrum.mag34 = mag34;
    return before;
}

void forget_counted_spectrum(encoder_state* state, const double* before) {
    // Only a spectrum still as it was announced may be taken again.
    if (before != nullptr && before != state->counted_spectrum.mag34) announce_counted_spectrum(state, before);
    state->counted_spectrum.mag34 = before;
}

void remember_quantization(const double* mag34, const granule_coding* gi, quantized_memo* memo) {
    memo->gain = gi->global_gain;
    if (memo->current) {
        memo->current = false;  // the next change of mag34 makes it out of date
        return;
    }
    memo->lines = nonzero_lines(mag34);
    std::copy(mag34, mag34 + memo->lines, memo->mag34);
    memo->largest_bound = std::numeric_limits<double>::infinity();
}

namespace {

// The last step of a requantization after a change: the lines above the memo's
// spectrum quantized and remembered, the top cleared, the bits counted.
int finish_requantization(const encoder_state* state, int* ix, const double* mag34, granule_coding* gi,
                          quantized_memo* memo, double istep, int kept, int lines) {
    if (kept < lines) {
        (state->quantization ? quantize_xrpow_lines : quantize_xrpow_ISO_lines)(mag34 + kept, ix + kept, istep,
                                                                                 lines - kept);
        std::copy(mag34 + kept, mag34 + lines, memo->mag34 + kept);
    }
    memo->lines = lines;
    memo->current = true;
    std::fill(ix + lines, ix + 576, 0);
    return count_quantized_bits_below(state, ix, gi, lines);
}

}  // namespace

int count_bits_after_change(const encoder_state* state, int* ix, const double* mag34,
                            granule_coding* gi, quantized_memo* memo) {
    assert(!state->substep_mode && gi->global_gain == memo->gain);
    const int gain = gi->global_gain;
    if (gain < 0 || gain + gi->scalefac_scale >= GAIN_TABLE_SIZE) return UNCODABLE_BITS;
    const double istep = ipow20[gain];
    const int lines = nonzero_lines(mag34);
    const auto quantize = state->quantization ? quantize_xrpow_lines : quantize_xrpow_ISO_lines;
    const int kept = std::min(lines, memo->lines);
    double* old = memo->mag34;
#if MUPA_HAVE_AVX2_PATHS
    if (wide_vectors_in_use()) {
        // The changed blocks in one pass, with the largest changed value: with
        // the memo's bound for the others, the largest value of mag34 is
        // needed only when that bound does not settle the refusal.
        uint64_t changed[3];
        const double limit = MAX_QUANTIZED_VALUE / istep;
        const double changed_largest = scan_changed_blocks_wide(mag34, old, kept, lines, changed);
        double bound = changed_largest > memo->largest_bound ? changed_largest : memo->largest_bound;
        if (!(bound <= limit)) {
            bound = largest_of(mag34, lines);
            if (bound > limit) return UNCODABLE_BITS;
        }
        memo->largest_bound = bound;
        const int blocks = kept / 4;
        int b = next_block(changed, 0, blocks, true);
        while (b < blocks) {
            const int e = next_block(changed, b + 1, blocks, false);
            quantize(mag34 + 4 * b, ix + 4 * b, istep, 4 * (e - b));
            std::copy(mag34 + 4 * b, mag34 + 4 * e, old + 4 * b);
            b = next_block(changed, e, blocks, true);
        }
        return finish_requantization(state, ix, mag34, gi, memo, istep, kept, lines);
    }
#endif
    const double largest = largest_of(mag34, lines);
    if (largest > MAX_QUANTIZED_VALUE / istep) return UNCODABLE_BITS;
    memo->largest_bound = largest;

    // Runs of four-line blocks that differ from the memo's spectrum.
    int b = 0;
    while (b < kept) {
        b = block_run_end(mag34, old, b, kept, true);
        if (b >= kept) break;
        const int e = block_run_end(mag34, old, b + 4, kept, false);
        quantize(mag34 + b, ix + b, istep, e - b);
        std::copy(mag34 + b, mag34 + e, old + b);
        b = e;
    }
    return finish_requantization(state, ix, mag34, gi, memo, istep, kept, lines);
}

void best_huffman_divide(const encoder_state* state, granule_coding* gi) {
    if (gi->block_type == 2 && state->granules_per_frame == 1) return;

    const chooser_fn chooser = chooser_of(state);
    const int* l = state->band_bounds.l;
    const int* ix = gi->quantized;
    const bool long_block = gi->block_type == 0;

    split_cache cache;
    if (long_block) {
        fill_split_cache(state, chooser, gi, &cache);
        try_region2_divisions(state, chooser, gi, division_of(gi), cache);
    }

    // Move the last big-values pair into the count1 region when it holds only 0 and 1.
    const int n = gi->big_values;
    if (n == 0) return;
    if (static_cast<unsigned>(ix[n - 2]) > 1 || static_cast<unsigned>(ix[n - 1]) > 1) return;
    if (gi->count1 + 2 > 576) return;

    if (gi->count1 < n || (gi->count1 - n) % 4 != 0) return;  // not a division of count_bits

    division cand = division_of(gi);
    cand.count1 = gi->count1 + 2;
    cand.big_values = n - 2;
    int a = 0, b = 0;
    if (count1_costs(ix, cand.count1, cand.big_values, &a, &b, wide_vectors_in_use()) > cand.big_values)
        return;
    cand.count1table_select = 0;
    cand.count1bits = a;
    if (a > b) {
        cand.count1table_select = 1;
        cand.count1bits = b;
    }

    if (long_block) {
        try_region2_divisions(state, chooser, gi, cand, cache);
        return;
    }
    cand.part2_3_length = cand.count1bits + gi->part2_length;
    const int a1 = std::min(l[8], cand.big_values);
    if (a1 > 0) {
        const int t = chooser(ix, ix + a1, &cand.part2_3_length);
        if (t < 0) return;
        cand.table_select[0] = t;
    }
    if (cand.big_values > a1) {
        const int t = chooser(ix + a1, ix + cand.big_values, &cand.part2_3_length);
        if (t < 0) return;
        cand.table_select[1] = t;
    }
    if (cand.part2_3_length < gi->part2_3_length) adopt(gi, cand);
}
