// The bit counting stage's kernels in plain C++ (every processor), and the
// choice of the table for the level in use.
#include "bitstream/bit_counting_kernels.h"

#include <cstring>

#include "bitstream/huffman_tables.h"

namespace {

// These kernels reduce short runs of quantized values or of doubles to what table selection needs:
// maxima, summed code lengths, and the ends of the zero and count1 stretches. All of them keep
// their state in locals and arguments, so they can be called in any order. Most integer loops step
// by pairs and read both values, so a range must have even length. The kernels are reached through
// a table of function pointers, which the two functions at the end pick from a list with one slot
// per CPU level.
unsigned largest_value(const int* begin, const int* end) {
    unsigned m1 = 0, m2 = 0;
    for (; begin < end; begin += 2) {
        const unsigned x1 = static_cast<unsigned>(begin[0]);
        const unsigned x2 = static_cast<unsigned>(begin[1]);
        if (m1 < x1) m1 = x1;
        if (m2 < x2) m2 = x2;
    }
    return m1 > m2 ? m1 : m2;
}

template <class Entry>
Entry pair_sum(const Entry* table, unsigned xlen, const int* ix, const int* end) {
    Entry sum = 0;
    // Row is the first value and column the second, so with xlen 4 the pair (2, 3) reads entry 11.
    // Both values must be below xlen. Packed fields add side by side, which holds only while no
    // field's total carries into the next.
    for (; ix < end; ix += 2) sum += table[static_cast<unsigned>(ix[0]) * xlen + static_cast<unsigned>(ix[1])];
    return sum;
}

int nonzero_lines(const double* v) {
    // The count falls in fours from 576, so a last nonzero at v[5] gives 8, not 6. Negative zero
    // counts as zero; a NaN stops the scan.
    int n = 576;
    while (n > 0 && v[n - 1] == 0.0 && v[n - 2] == 0.0 && v[n - 3] == 0.0 && v[n - 4] == 0.0) n -= 4;
    return n;
}

// Four independent running maxima (no early exit, so the loop pipelines).
double largest_of(const double* v, int n) {
    double m0 = 0.0, m1 = 0.0, m2 = 0.0, m3 = 0.0;
    // Reads whole groups of four, so an n that is not a multiple of four reads past it.
    for (int i = 0; i < n; i += 4) {
        m0 = v[i] > m0 ? v[i] : m0;
        m1 = v[i + 1] > m1 ? v[i + 1] : m1;
        m2 = v[i + 2] > m2 ? v[i + 2] : m2;
        m3 = v[i + 3] > m3 ? v[i + 3] : m3;
    }
    m0 = m1 > m0 ? m1 : m0;
    m2 = m3 > m2 ? m3 : m2;
    return m2 > m0 ? m2 : m0;
}

int count1_costs(const count1_pair_lengths* lengths, const int* ix, int i, int stop, int* a, int* b) {
    uint32_t both = 0;
    for (; i > stop; i -= 4) {
        const unsigned v = static_cast<unsigned>(ix[i - 4]);
        const unsigned w = static_cast<unsigned>(ix[i - 3]);
        const unsigned x = static_cast<unsigned>(ix[i - 2]);
        const unsigned y = static_cast<unsigned>(ix[i - 1]);
        // The OR exceeds 1 as soon as one of the four does, negative values included, and the
        // quadruple is left uncounted.
        if ((v | w | x | y) > 1) break;
        // The first value lands in bit 0: 1, 0, 1, 1 reads entry 1 + 4 + 8 = 13.
        both += lengths->packed[v | w << 1 | x << 2 | y << 3];
    }
    *a = static_cast<int>(both & 0xFFFF);
    *b = static_cast<int>(both >> 16);
    return i;
}

int nonzero_pairs_end(const int* ix, int i) {
    while (i > 0 && (ix[i - 1] | ix[i - 2]) == 0) i -= 2;
    return i;
}

// The larger of r and the values [from, to) of v (a NaN never is).
double larger_of(double r, const double* v, int from, int to) {
    for (int l = from; l < to; ++l) r = v[l] > r ? v[l] : r;
    return r;
}

bool block_differs(const double* v, const double* old, int i) {
    // Compares bits, not values: 0.0 and -0.0 differ, while identical NaNs match.
    return std::memcmp(v + i, old + i, 4 * sizeof(double)) != 0;
}

}  // namespace

namespace bit_counting_plain {

uint32_t sum_packed(const uint32_t* table, unsigned xlen, const int* ix, const int* end) {
    return pair_sum(table, xlen, ix, end);
}

uint64_t sum_triples(const uint64_t* table, unsigned xlen, const int* ix, const int* end) {
    return pair_sum(table, xlen, ix, end);
}

// Branch-free, as escapes are frequent and unpredictable.
void escape_sums(const int* ix, const int* end, uint32_t* lengths, uint32_t* escapes) {
    uint32_t sum = 0;
    uint32_t n = 0;
    for (; ix < end; ix += 2) {
        const unsigned x = static_cast<unsigned>(ix[0]);
        const unsigned y = static_cast<unsigned>(ix[1]);
        const uint32_t ex = x > 14 ? 1u : 0u;
        const uint32_t ey = y > 14 ? 1u : 0u;
        // The pair (20, 3) reads entry 16 * 15 + 3 = 243 and adds one escape.
        sum += largetbl[16 * (ex ? 15u : x) + (ey ? 15u : y)];
        n += ex + ey;
    }
    *lengths = sum;
    *escapes = n;
}

uint32_t sum_clamped(const uint32_t* table, const int* ix, const int* end) {
    uint32_t sum = 0;
    for (; ix < end; ix += 2) {
        const unsigned x = static_cast<unsigned>(ix[0]);
        const unsigned y = static_cast<unsigned>(ix[1]);
        sum += table[16 * (x < 15 ? x : 15u) + (y < 15 ? y : 15u)];
    }
    return sum;
}

int table1_cost(const int8_t* lengths, const int* begin, const int* end) {
    int sum = 0;
    for (const int* p = begin; p < end; p += 2) sum += lengths[2 * p[0] + p[1]];
    return sum;
}

// Without branches, as the outcome changes from line to line.
void drop_below(const double* mag34, int* ix, int begin, int end, double threshold) {
    for (int k = begin; k < end; ++k) {
        // The negated comparison keeps a value equal to the threshold, and one whose magnitude is
        // NaN.
        const int keep = !(mag34[k] < threshold);
        // -keep is all ones or 0, so the AND either leaves the value or clears it.
        ix[k] &= -keep;
    }
}

double scan_changed_blocks(const double* v, const double* old, int kept, int lines, uint64_t groups,
                           uint64_t changed[3]) {
    changed[0] = changed[1] = changed[2] = 0;
    double r = 0.0;
    int i = 0;
    for (; i + 16 <= kept; i += 16) {
        // One bit of groups stands for 16 lines. A clear bit leaves its lines out of both the
        // maximum and the changed masks.
        if ((groups >> (i >> 4) & 1) == 0) continue;
        uint64_t four = 0;
        for (int b = 0; b < 4; ++b) four |= static_cast<uint64_t>(block_differs(v, old, i + 4 * b)) << b;
        if (four == 0) continue;
        r = larger_of(r, v, i, i + 16);
        // For i = 272 this is word 1, bits 4 to 7.
        changed[i >> 8] |= four << ((i >> 2) & 63);  // four blocks from a multiple of four: one word
    }
    // Fewer than 16 lines remain before kept, so one group bit covers the whole tail.
    const bool tail_compared = (groups >> (i >> 4) & 1) != 0;
    for (; i < kept; i += 4) {
        if (!tail_compared || !block_differs(v, old, i)) continue;
        r = larger_of(r, v, i, i + 4);
        changed[i >> 8] |= uint64_t{1} << ((i >> 2) & 63);
    }
    // Lines from here on are not compared with old: they count towards the maximum but set no
    // changed bit.
    return larger_of(r, v, i, lines);
}

}  // namespace bit_counting_plain

const BitCountingKernels bit_counting_kernels_plain = {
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

namespace {

constexpr const BitCountingKernels* bit_counting_forms[CPU_LEVEL_COUNT] = {
    &bit_counting_kernels_plain, MUPA_X86_FORM(bit_counting_kernels_sse2), MUPA_X86_FORM(bit_counting_kernels_avx2),
    nullptr};

}  // namespace

const BitCountingKernels& bit_counting_kernels() {
    // The static is initialized on the first call only, so later calls return the same table
    // without choosing again.
    static const BitCountingKernels& chosen = pick_kernels(bit_counting_forms);
    return chosen;
}

const BitCountingKernels& bit_counting_kernels_at(CpuLevel level) {
    return pick_kernels(bit_counting_forms, level);
}
