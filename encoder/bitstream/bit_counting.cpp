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

#include "encoder_state.h"
#include "bitstream/bit_counting_kernels.h"
#include "bitstream/huffman_tables.h"
#include "quantizer_tables.h"

namespace {

using chooser_fn = int (*)(const int*, const int*, int*);


// Largest value 2 or 3: tables t and t + 1 through one packed table.
int count_bits_two_tables(const BitCountingKernels& kernels, const int* ix, const int* end, unsigned max,
                          int* bits) {
    const int t = huf_tbl_noESC[max - 1];
    const uint32_t* packed = (t == 2) ? table23 : table56;
    const unsigned xlen = static_cast<unsigned>(ht[t].xlen);
    const uint32_t sum = kernels.sum_packed(packed, xlen, ix, end);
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
int count_bits_three_tables(const BitCountingKernels& kernels, const int* ix, const int* end, unsigned max,
                            int* bits) {
    const int t = huf_tbl_noESC[max - 1];
    const unsigned xlen = static_cast<unsigned>(ht[t].xlen);
    const uint64_t sums = kernels.sum_triples(triple_table(t), xlen, ix, end);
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


// Largest value 16..8206: the smallest escape table of each family that holds
// it, compared through largetbl with the linbits of every escaped value.
int count_bits_escaped(const BitCountingKernels& kernels, const int* ix, const int* end, unsigned max, int* bits) {
    const escape_table_choice& choice = escape_choice();
    const int b = remainder_bits(max);
    const int t16 = choice.t16[b], t24 = choice.t24[b];
    // The linbits come with the lengths.
    const uint32_t sum = kernels.sum_clamped(choice.with_linbits[b], ix, end);
    const int high = static_cast<int>(sum >> 16);
    const int low = static_cast<int>(sum & 0xFFFF);
    if (high > low) {
        *bits += low;
        return t24;
    }
    *bits += high;
    return t16;
}

// Lines below the end of the nonzero values of v, rounded up to a multiple of
// four (a NaN counts as nonzero).
inline int nonzero_lines(const double* v) { return bit_counting_kernels().nonzero_lines(v); }

// Largest of the first n values (n a multiple of 4), in four independent
// running maxima (no early exit, so the loop pipelines); a NaN is passed over
// as a failed comparison would be.
inline double largest_of(const double* v, int n) { return bit_counting_kernels().largest_of(v, n); }

inline chooser_fn chooser_of(const encoder_state* state) {
    return state->table_chooser != nullptr ? state->table_chooser : choose_table_nonMMX;
}

count1_pair_lengths make_count1_lengths() {
    count1_pair_lengths c{};
    for (int m = 0; m < 16; ++m) {
        const int p = 8 * (m & 1) + 4 * ((m >> 1) & 1) + 2 * ((m >> 2) & 1) + ((m >> 3) & 1);
        c.packed[m] = static_cast<uint32_t>(static_cast<uint8_t>(signed_lengths_32[p])) |
                      static_cast<uint32_t>(static_cast<uint8_t>(signed_lengths_33[p])) << 16;
    }
    for (int m = 0; m < 256; ++m) c.by_pair[m] = c.packed[m & 15] + c.packed[m >> 4];
    return c;
}

const count1_pair_lengths& count1_lengths() {
    static const count1_pair_lengths lengths = make_count1_lengths();
    return lengths;
}

// Count1 costs of the quadruples below line i down to (exclusive) stop, in
// tables A and B. Stops early at a value above 1; returns the line reached.
inline int count1_costs(const int* ix, int i, int stop, int* a, int* b) {
    return bit_counting_kernels().count1_costs(&count1_lengths(), ix, i, stop, a, b);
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
        for (int k = 0; k < 16; ++k) t[k] += o.t[k];  // t[0] stays 0: one even run of 16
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
    const BitCountingKernels& kernels = bit_counting_kernels();
    const unsigned m = kernels.largest_value(ix, end);
    c->max = m;
    if (m > static_cast<unsigned>(MAX_QUANTIZED_VALUE)) return;  // uncodable: never priced
    if (m < 2) c->t[1] = sum_lengths(ht[1].lengths, 2, ix, end);
    if (m < 3) {
        const uint32_t v = kernels.sum_packed(table23, static_cast<unsigned>(ht[2].xlen), ix, end);
        c->t[2] = static_cast<int>(v >> 16);
        c->t[3] = static_cast<int>(v & 0xFFFF);
    }
    if (m < 4) {
        const uint32_t v = kernels.sum_packed(table56, static_cast<unsigned>(ht[5].xlen), ix, end);
        c->t[5] = static_cast<int>(v >> 16);
        c->t[6] = static_cast<int>(v & 0xFFFF);
    }
    for (int t = 7; t <= 13; t += 3) {
        const unsigned xlen = static_cast<unsigned>(ht[t].xlen);
        if (m >= xlen) continue;
        const uint64_t sums = kernels.sum_triples(triple_table(t), xlen, ix, end);
        c->t[t] = static_cast<int>(sums & FIELD_MASK);
        c->t[t + 1] = static_cast<int>((sums >> 21) & FIELD_MASK);
        c->t[t + 2] = static_cast<int>(sums >> 42);
    }
    uint32_t sum = 0, escapes = 0;
    kernels.escape_sums(ix, end, &sum, &escapes);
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

// choose_table_nonMMX with the kernels of the level in use.
inline int choose_table_with(const BitCountingKernels& kernels, const int* begin, const int* end, int* bits) {
    const unsigned max = kernels.largest_value(begin, end);
    switch (max) {
    case 0:
        return 0;
    case 1: {
        *bits += kernels.table1_cost(ht[1].lengths, begin, end);
        return 1;
    }
    case 2:
    case 3:
        return count_bits_two_tables(kernels, begin, end, max, bits);
    case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11:
    case 12: case 13: case 14: case 15:
        return count_bits_three_tables(kernels, begin, end, max, bits);
    default:
        if (max > static_cast<unsigned>(MAX_QUANTIZED_VALUE)) {
            *bits = UNCODABLE_BITS;
            return -1;
        }
        return count_bits_escaped(kernels, begin, end, max, bits);
    }
}

}  // namespace

int choose_table_nonMMX(const int* begin, const int* end, int* bits) {
    return choose_table_with(bit_counting_kernels(), begin, end, bits);
}

namespace {

// count_quantized_bits for values that are all 0 from line `top` on (top even).
int count_quantized_bits_below(const encoder_state* state, const int* ix, granule_coding* gi,
                               int top) {
    const int* l = state->band_bounds.l;

    int i = top;
    const BitCountingKernels& kernels = bit_counting_kernels();
    // The standard chooser is called directly, with the kernels found above.
    const chooser_fn other = state->table_chooser != choose_table_nonMMX ? state->table_chooser : nullptr;
    auto chooser = [other, &kernels](const int* begin, const int* end, int* bits) {
        return other == nullptr ? choose_table_with(kernels, begin, end, bits) : other(begin, end, bits);
    };
    i = kernels.nonzero_pairs_end(ix, i);
    gi->count1 = i;

    int a = 0, b = 0;
    i = kernels.count1_costs(&count1_lengths(), ix, i, 3, &a, &b);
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
        const auto drop_below = bit_counting_kernels().drop_below;
        const int* l = state->band_bounds.l;
        const int* s = state->band_bounds.s;
        int j = 0;
        for (int sfb = 0; sfb < gi->long_band_end; ++sfb) {
            const int width = l[sfb + 1] - l[sfb];
            if (half.l[sfb]) drop_below(mag34, ix, j, std::min(j + width, 576), roundfac);
            j += width;
        }
        for (int sfb = gi->short_band_start; sfb < SHORT_SCALEFAC_BANDS; ++sfb) {
            const int width = s[sfb + 1] - s[sfb];
            for (int win = 0; win < 3; ++win) {
                if (half.s[sfb][win]) drop_below(mag34, ix, j, std::min(j + width, 576), roundfac);
                j += width;
            }
        }
    }
    // Lines from `lines` on were set to 0 above.
    return count_quantized_bits_below(state, ix, gi, lines);
}

namespace {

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
    memo->groups = ALL_LINE_GROUPS;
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
    // The changed blocks in one pass, with the largest changed value: with
    // the memo's bound for the others, the largest value of mag34 is
    // needed only when that bound does not settle the refusal.
    uint64_t changed[3];
    const double limit = MAX_QUANTIZED_VALUE / istep;
    const double changed_largest =
        bit_counting_kernels().scan_changed_blocks(mag34, old, kept, lines, memo->groups, changed);
    memo->groups = ALL_LINE_GROUPS;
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
    if (count1_costs(ix, cand.count1, cand.big_values, &a, &b) > cand.big_values)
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
