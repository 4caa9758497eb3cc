// Scalefactor storage and bit cost.
#include "bitstream/scalefactor_store.h"

#include "encoder_state.h"
#include "quantizer_tables.h"


namespace {

// The cheapest scalefac_compress whose field widths hold largest values max1
// and max2, by layout (0 long, 1 short, 2 mixed blocks), min(max1, 16) and
// min(max2, 8) (no width holds more); -1 when none does. Ties go to the
// lower number, as a search of the sixteen in order gives.
struct compress_choice {
    int8_t k[3][17][9];
};

constexpr compress_choice make_compress_choice() {
    compress_choice c{};
    const int32_t* tables[3] = {scale_long, scale_short, scale_mixed};
    for (int layout = 0; layout < 3; ++layout)
        for (int max1 = 0; max1 <= 16; ++max1)
            for (int max2 = 0; max2 <= 8; ++max2) {
                int best = -1;
                int cost = UNCODABLE_BITS;
                for (int k = 0; k < 16; ++k) {
                    if (max1 < slen1_n[k] && max2 < slen2_n[k] && tables[layout][k] < cost) {
                        cost = tables[layout][k];
                        best = k;
                    }
                }
                c.k[layout][max1][max2] = static_cast<int8_t>(best);
            }
    return c;
}

constexpr compress_choice cheapest_compress = make_compress_choice();

inline int larger(int a, int b) { return a < b ? b : a; }

// Largest of v[0..n-1] and floor, in four independent running maxima (a
// shorter dependency chain than one; the maximum is the same in any order).
inline int largest_of(const int32_t* v, int n, int floor) {
    int m0 = floor, m1 = floor, m2 = floor, m3 = floor;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        m0 = larger(m0, v[i]);
        m1 = larger(m1, v[i + 1]);
        m2 = larger(m2, v[i + 2]);
        m3 = larger(m3, v[i + 3]);
    }
    for (; i < n; ++i) m0 = larger(m0, v[i]);
    return larger(larger(m0, m1), larger(m2, m3));
}

// True when lines from..to-1 are all zero (ix values are tested by OR, no
// early exit).
inline bool lines_silent(const int32_t* ix, int from, int to) {
    int32_t any = 0;
    for (int k = from; k < to; ++k) any |= ix[k];
    return any == 0;
}

inline int largest_of_11(const int32_t* v) { return largest_of(v, 11, 0); }
inline int largest_of_10(const int32_t* v) { return largest_of(v, 10, 0); }
inline bool none_below_10(const int32_t* v, const int32_t* floor) {
    bool all = true;
    for (int i = 0; i < 10; ++i) all &= v[i] >= floor[i];
    return all;
}

}  // namespace

int scale_bitcount(scalefactor_set* sf, granule_coding* gi) {
    int max1 = 0, max2 = 0;
    const int32_t* table;
    if (gi->block_type == 2) {
        table = scale_short;
        if (gi->mixed_block_flag) {
            table = scale_mixed;
            max1 = largest_of(sf->l, gi->long_band_end, max1);
        }
        // Bands short_band_start..5 and 6..11, three windows each, lie in a row.
        const int first = gi->short_band_start;
        if (first < 6) max1 = largest_of(&sf->s[first][0], 3 * (6 - first), max1);
        max2 = largest_of(&sf->s[6][0], 3 * (SHORT_SCALEFAC_BANDS - 6), 0);
    } else {
        table = scale_long;
        static_assert(LONG_SCALEFAC_BANDS == 21, "bands 0-10 and 11-20");
        max1 = largest_of_11(sf->l);
        // Pre-emphasis pays when every upper band carries at least its pretab.
        if (!gi->preflag && none_below_10(sf->l + 11, &pretab[11])) {
            gi->preflag = 1;
            for (int sfb = 11; sfb < LONG_SCALEFAC_BANDS; ++sfb) sf->l[sfb] -= pretab[sfb];
        }
        max2 = largest_of_10(sf->l + 11);
    }

    const int layout = table == scale_long ? 0 : table == scale_short ? 1 : 2;
    const int k = cheapest_compress.k[layout][max1 < 16 ? max1 : 16][max2 < 8 ? max2 : 8];
    if (k < 0) {
        gi->part2_length = UNCODABLE_BITS;
        return 2;
    }
    gi->part2_length = table[k];
    gi->scalefac_compress = k;
    return 0;
}

int scale_bitcount_lsf(const encoder_state* state, const scalefactor_set* sf, granule_coding* gi) {
    (void)state;
    const int table_number = gi->preflag ? 2 : 0;
    const int row = gi->block_type == 2 ? 1 : 0;
    const int32_t* partitions = nr_of_sfb_block[table_number][row];

    int max_sfac[4] = {0, 0, 0, 0};
    int sfb = 0;
    for (int p = 0; p < 4; ++p) {
        if (row == 1) {
            const int bands = partitions[p] / 3;
            for (int i = 0; i < bands && sfb < SHORT_BANDS; ++i, ++sfb)
                for (int w = 0; w < 3; ++w)
                    if (max_sfac[p] < sf->s[sfb][w]) max_sfac[p] = sf->s[sfb][w];
        } else {
            for (int i = 0; i < partitions[p] && sfb < LONG_BANDS; ++i, ++sfb)
                if (max_sfac[p] < sf->l[sfb]) max_sfac[p] = sf->l[sfb];
        }
    }

    int over = 0;
    for (int p = 0; p < 4; ++p)
        if (max_sfac[p] > max_range_sfac_tab[table_number][p]) ++over;
    if (over) return over;

    gi->sfb_partition_table = partitions;
    for (int p = 0; p < 4; ++p) gi->slen[p] = log2tab[max_sfac[p]];
    const int32_t* slen = gi->slen;
    if (table_number == 0)
        gi->scalefac_compress = ((slen[0] * 5 + slen[1]) << 4) + (slen[2] << 2) + slen[3];
    else
        gi->scalefac_compress = 500 + slen[0] * 3 + slen[1];

    int bits = 0;
    for (int p = 0; p < 4; ++p) bits += partitions[p] * slen[p];
    gi->part2_length = bits;
    return 0;
}

void best_scalefac_store(const encoder_state* state, int gr, int ch, encoder_side_info* side) {
    granule_coding* gi = &side->gr[gr][ch];
    scalefactor_set* sf = &gi->scalefac;
    const int* l = state->band_bounds.l;
    const int* s = state->band_bounds.s;
    const int* ix = gi->quantized;

    // A band without a single nonzero line needs no scalefactor.
    // A band is silent when it is empty, or lies within the 576 lines and has
    // no nonzero one; only a nonzero scalefactor needs the test.
    auto silent = [ix](int from, int width) {
        return width <= 0 || (from + width <= 576 && lines_silent(ix, from, from + width));
    };
    int j = 0;
    for (int sfb = 0; sfb < gi->long_band_end; ++sfb) {
        const int width = l[sfb + 1] - l[sfb];
        if (sf->l[sfb] != 0 && silent(j, width)) sf->l[sfb] = 0;
        j += width;
    }
    for (int sfb = gi->short_band_start; sfb < SHORT_SCALEFAC_BANDS; ++sfb) {
        const int width = s[sfb + 1] - s[sfb];
        for (int w = 0; w < 3; ++w) {
            if (sf->s[sfb][w] != 0 && silent(j, width)) sf->s[sfb][w] = 0;
            j += width;
        }
    }

    gi->part2_3_length -= gi->part2_length;

    // Every scalefactor even: the coarse scale halves them at the same amplification.
    if (!gi->scalefac_scale && !gi->preflag) {
        int all = 0;
        for (int sfb = 0; sfb < gi->long_band_end; ++sfb) all |= sf->l[sfb];
        for (int sfb = gi->short_band_start; sfb < SHORT_SCALEFAC_BANDS; ++sfb)
            for (int w = 0; w < 3; ++w) all |= sf->s[sfb][w];
        if (all != 0 && (all & 1) == 0) {
            for (int sfb = 0; sfb < gi->long_band_end; ++sfb) sf->l[sfb] /= 2;
            for (int sfb = gi->short_band_start; sfb < SHORT_SCALEFAC_BANDS; ++sfb)
                for (int w = 0; w < 3; ++w) sf->s[sfb][w] /= 2;
            gi->scalefac_scale = 1;
            if (state->granules_per_frame == 2)
                scale_bitcount(sf, gi);
            else
                scale_bitcount_lsf(state, sf, gi);
        }
    }

    for (int i = 0; i < 4; ++i) side->scfsi[ch][i] = 0;

    if (state->granules_per_frame == 2 && gr == 1 && side->gr[0][ch].block_type != 2 &&
        side->gr[1][ch].block_type != 2)
        scfsi_calc(ch, side);

    gi->part2_3_length += gi->part2_length;
}

void scfsi_calc(int ch, encoder_side_info* side) {
    const granule_coding* g0 = &side->gr[0][ch];
    granule_coding* g1 = &side->gr[1][ch];

    for (int i = 0; i < 4; ++i) side->scfsi[ch][i] = 0;

    for (int i = 0; i < 4; ++i) {
        int sfb = scfsi_band[i];
        while (sfb < scfsi_band[i + 1] && g0->scalefac.l[sfb] == g1->scalefac.l[sfb]) ++sfb;
        if (sfb == scfsi_band[i + 1]) {
            for (sfb = scfsi_band[i]; sfb < scfsi_band[i + 1]; ++sfb) g1->scalefac.l[sfb] = -1;
            side->scfsi[ch][i] = 1;
        }
    }

    // Cost of the bands still sent.
    int c1 = 0, max1 = 0, c2 = 0, max2 = 0;
    for (int sfb = 0; sfb < 11; ++sfb) {
        const int v = g1->scalefac.l[sfb];
        if (v < 0) continue;
        ++c1;
        if (max1 < v) max1 = v;
    }
    for (int sfb = 11; sfb < LONG_SCALEFAC_BANDS; ++sfb) {
        const int v = g1->scalefac.l[sfb];
        if (v < 0) continue;
        ++c2;
        if (max2 < v) max2 = v;
    }
    for (int k = 0; k < 16; ++k) {
        const int bits = slen1_tab[k] * c1 + slen2_tab[k] * c2;
        if (max1 < slen1_n[k] && max2 < slen2_n[k] && bits < g1->part2_length) {
            g1->part2_length = bits;
            g1->scalefac_compress = k;
        }
    }
}
