// Scalefactor field widths, their cost and the final clean-up of a granule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "encoder_state.h"
#include "quantization/quantizer.h"
#include "bitstream/scalefactor_store.h"

namespace {

// Checks how scalefactor widths are chosen and priced, then how a finished granule is tidied. The
// count functions take the largest value of each band group, pick the cheapest widths that hold
// it, and write scalefac_compress and part2_length into the granule. best_scalefac_store runs
// later: it clears silent bands, tries the coarse scale and shares values between granules, so the
// granule must be counted by settle first. Expected results are worked out by hand or by a plain
// search of the sixteen width pairs. make_state supplies only the band edges and the granule
// count.
std::unique_ptr<encoder_state> make_state(int row, int granules) {
    std::unique_ptr<encoder_state> st(new encoder_state());
    const scalefac_band_edges& b = sfBandIndex[row];
    // N bands need N + 1 edges, so 23 edges bound 22 long bands and 14 bound 13 short ones.
    for (int i = 0; i < 23; ++i) st->band_bounds.l[i] = b.l[i];
    for (int i = 0; i < 14; ++i) st->band_bounds.s[i] = b.s[i];
    st->granules_per_frame = granules;
    return st;
}

// Ends the long part at its last scalefactor band and starts the short part at its own end, which
// leaves the short part empty.
void set_long(granule_coding* gi) {
    gi->block_type = 0;
    gi->long_band_end = LONG_SCALEFAC_BANDS;
    gi->short_band_start = SHORT_SCALEFAC_BANDS;
}

// Empties the long part and starts the short one at band 0. It leaves mixed_block_flag alone, so a
// mixed granule has to set the flag and both limits itself.
void set_short(granule_coding* gi) {
    gi->block_type = 2;
    gi->long_band_end = 0;
    gi->short_band_start = 0;
}

// Tests set only the bands they care about and rely on the remaining scalefactors starting at
// zero.
std::unique_ptr<granule_coding> long_granule() {
    std::unique_ptr<granule_coding> gi(new granule_coding());
    set_long(gi.get());
    gi->scalefac_compress = 9;  // recognisable: only a successful count changes it
    gi->sfb_partition_table = nr_of_sfb_block[0][0];
    return gi;
}

TEST(ScalefacStore, CostTablesFollowTheFieldWidths) {
    for (int k = 0; k < 16; ++k) {
        const int s1 = slen1_tab[k], s2 = slen2_tab[k];
        // slen1_n holds the first value that no longer fits, so the test for a fit is a strict
        // less-than: 3 bits give 8, and 7 passes.
        EXPECT_EQ(slen1_n[k], 1 << s1) << k;
        EXPECT_EQ(slen2_n[k], 1 << s2) << k;
        // Each half of a short granule has 6 bands of 3 windows, hence 18 values per width.
        EXPECT_EQ(scale_short[k], 18 * (s1 + s2)) << k;
        // The first width of a mixed granule covers 8 long bands and short bands 3 to 5 in 3
        // windows: 8 + 9 = 17 values.
        EXPECT_EQ(scale_mixed[k], 17 * s1 + 18 * s2) << k;
        EXPECT_EQ(scale_long[k], 11 * s1 + 10 * s2) << k;
    }
    for (int v = 0; v < 16; ++v) {
        // Finds the bits needed to hold v by doubling until the power exceeds it: 0 needs 0 bits,
        // 7 needs 3 and 8 needs 4.
        int bits = 0;
        while ((1 << bits) <= v) ++bits;
        EXPECT_EQ(log2tab[v], bits) << v;
    }
}

TEST(ScalefacStore, Mpeg1AllZero) {
    auto gi = long_granule();
    EXPECT_EQ(scale_bitcount(&gi->scalefac, gi.get()), 0);
    EXPECT_EQ(gi->scalefac_compress, 0);
    EXPECT_EQ(gi->part2_length, 0);
    EXPECT_EQ(gi->preflag, 0);
}

TEST(ScalefacStore, Mpeg1PreEmphasisWhenEveryUpperBandReachesPretab) {
    auto gi = long_granule();
    // One above pretab in every upper band, so the subtraction is allowed and leaves 1 in each.
    for (int sfb = 11; sfb < 21; ++sfb) gi->scalefac.l[sfb] = pretab[sfb] + 1;
    EXPECT_EQ(scale_bitcount(&gi->scalefac, gi.get()), 0);
    EXPECT_EQ(gi->preflag, 1);
    for (int sfb = 11; sfb < 21; ++sfb) EXPECT_EQ(gi->scalefac.l[sfb], 1) << sfb;
    // max1 0, max2 1: slen2 of at least 1, cheapest scalefac_compress 1 (10 bits).
    EXPECT_EQ(gi->scalefac_compress, 1);
    EXPECT_EQ(gi->part2_length, 10);

    auto g2 = long_granule();
    for (int sfb = 11; sfb < 21; ++sfb) g2->scalefac.l[sfb] = pretab[sfb] + 1;
    // Pre-emphasis is all or nothing: this band would fall to -1, so no band may be reduced and
    // band 11 keeps its full value too.
    g2->scalefac.l[17] = pretab[17] - 1;  // one band short of its pretab
    scale_bitcount(&g2->scalefac, g2.get());
    EXPECT_EQ(g2->preflag, 0);
    EXPECT_EQ(g2->scalefac.l[11], pretab[11] + 1);
    EXPECT_EQ(g2->scalefac.l[17], pretab[17] - 1);
}

TEST(ScalefacStore, Mpeg1CheapestWidthsAndOverflow) {
    // max1 = 7 needs slen1 3, max2 = 1 needs slen2 >= 1: 4 (3,0) fails, 11 (3,1) costs 43.
    auto gi = long_granule();
    gi->scalefac.l[0] = 7;
    gi->scalefac.l[12] = 1;
    EXPECT_EQ(scale_bitcount(&gi->scalefac, gi.get()), 0);
    EXPECT_EQ(gi->scalefac_compress, 11);
    // 11 bands at 3 bits plus 10 bands at 1 bit.
    EXPECT_EQ(gi->part2_length, 43);

    auto bad = long_granule();
    // No slen1 width holds 16. The call then returns 2 and sets a prohibitive cost, but leaves
    // scalefac_compress as it was.
    bad->scalefac.l[3] = 16;
    EXPECT_EQ(scale_bitcount(&bad->scalefac, bad.get()), 2);
    EXPECT_EQ(bad->part2_length, 100000);
    EXPECT_EQ(bad->scalefac_compress, 9);
}

TEST(ScalefacStore, Mpeg1WidthsForEveryPairOfLargestValuesAreTheCheapestThatHoldThem) {
    // Every largest value of either group, up to beyond what any width holds,
    // in each block layout, against a search of the sixteen widths.
    for (int layout = 0; layout < 3; ++layout) {
        // Layout 0 is long, 1 is short and 2 is mixed; the same widths cost differently in each.
        const int32_t* cost = layout == 0 ? scale_long : layout == 1 ? scale_short : scale_mixed;
        for (int max1 = 0; max1 <= 20; ++max1) {
            for (int max2 = 0; max2 <= 11; ++max2) {
                std::unique_ptr<granule_coding> gi(new granule_coding());
                if (layout == 0) {
                    set_long(gi.get());
                    gi->preflag = 1;  // no pre-emphasis decision in the way
                    // Bands 10 and 20 are the last of their groups, so a group boundary that is
                    // off by one shows up. The short bands 5 and 11 below serve the same purpose.
                    gi->scalefac.l[10] = max1;
                    gi->scalefac.l[20] = max2;
                } else {
                    set_short(gi.get());
                    if (layout == 2) {
                        gi->mixed_block_flag = 1;
                        gi->long_band_end = 8;
                        gi->short_band_start = 3;
                    }
                    gi->scalefac.s[5][2] = max1;
                    gi->scalefac.s[11][1] = max2;
                }
                // A value outside 0 to 15, so an untouched field can be told from a chosen one.
                gi->scalefac_compress = 99;
                int best = -1;
                // The strict comparison keeps the lowest index when costs are equal, and
                // scale_bitcount has to break ties the same way. If best stays -1, no pair of
                // widths holds both values.
                for (int k = 0; k < 16; ++k)
                    if (max1 < slen1_n[k] && max2 < slen2_n[k] && (best < 0 || cost[k] < cost[best])) best = k;
                const int result = scale_bitcount(&gi->scalefac, gi.get());
                if (best < 0) {
                    EXPECT_EQ(result, 2) << layout << " " << max1 << " " << max2;
                    EXPECT_EQ(gi->part2_length, UNCODABLE_BITS);
                    EXPECT_EQ(gi->scalefac_compress, 99);
                } else {
                    EXPECT_EQ(result, 0) << layout << " " << max1 << " " << max2;
                    EXPECT_EQ(gi->scalefac_compress, best) << layout << " " << max1 << " " << max2;
                    EXPECT_EQ(gi->part2_length, cost[best]);
                }
            }
        }
    }
}

TEST(ScalefacStore, Mpeg1ShortAndMixed) {
    std::unique_ptr<granule_coding> gi(new granule_coding());
    set_short(gi.get());
    gi->scalefac.s[2][1] = 1;    // bands 0-5: needs slen1 >= 1
    gi->scalefac.s[9][2] = 3;    // bands 6-11: needs slen2 >= 2
    // If band 12 were counted, 15 would not fit the 2-bit slen2 and choice 6 could not result.
    gi->scalefac.s[12][0] = 15;  // band 12 carries no scalefactor
    EXPECT_EQ(scale_bitcount(&gi->scalefac, gi.get()), 0);
    EXPECT_EQ(gi->scalefac_compress, 6);  // (1, 2): 18 x 3
    EXPECT_EQ(gi->part2_length, 54);

    std::unique_ptr<granule_coding> gm(new granule_coding());
    gm->block_type = 2;
    gm->mixed_block_flag = 1;
    gm->long_band_end = 8;
    gm->short_band_start = 3;
    gm->scalefac.l[0] = 5;  // long part counts toward max1: slen1 3
    EXPECT_EQ(scale_bitcount(&gm->scalefac, gm.get()), 0);
    EXPECT_EQ(gm->scalefac_compress, 4);  // (3, 0): 17 x 3
    EXPECT_EQ(gm->part2_length, 51);
}

TEST(ScalefacStore, LsfAllZero) {
    auto st = make_state(0, 1);
    auto gi = long_granule();
    EXPECT_EQ(scale_bitcount_lsf(st.get(), &gi->scalefac, gi.get()), 0);
    EXPECT_EQ(gi->scalefac_compress, 0);
    EXPECT_EQ(gi->part2_length, 0);
    EXPECT_EQ(gi->sfb_partition_table, nr_of_sfb_block[0][0]);

    auto gp = long_granule();
    gp->preflag = 1;
    EXPECT_EQ(scale_bitcount_lsf(st.get(), &gp->scalefac, gp.get()), 0);
    // The pre-emphasis layout numbers its widths from 500, so even zero widths give 500 here, and
    // the partition table moves from row 0 to row 2.
    EXPECT_EQ(gp->scalefac_compress, 500);
    EXPECT_EQ(gp->part2_length, 0);
    EXPECT_EQ(gp->sfb_partition_table, nr_of_sfb_block[2][0]);
}

TEST(ScalefacStore, LsfLongLimits) {
    auto st = make_state(0, 1);
    // Partitions of 6, 5, 5, 5 bands, limits 15, 15, 7, 7.
    auto gi = long_granule();
    // Bands 5, 10, 15 and 20 each close a partition, so both the limits and the partition
    // boundaries are tested.
    gi->scalefac.l[5] = 15;
    gi->scalefac.l[10] = 15;
    gi->scalefac.l[15] = 7;
    gi->scalefac.l[20] = 7;
    EXPECT_EQ(scale_bitcount_lsf(st.get(), &gi->scalefac, gi.get()), 0);
    const int32_t slen[4] = {4, 4, 3, 3};
    for (int p = 0; p < 4; ++p) EXPECT_EQ(gi->slen[p], slen[p]) << p;
    EXPECT_EQ(gi->part2_length, 6 * 4 + 5 * 4 + 5 * 3 + 5 * 3);
    // The first two widths are packed in base 5 and the last two in base 4: 24 x 16 + 12 + 3 =
    // 399.
    EXPECT_EQ(gi->scalefac_compress, ((4 * 5 + 4) << 4) + (3 << 2) + 3);

    auto over = long_granule();
    over->scalefac.l[16] = 8;
    over->scalefac.l[0] = 16;
    over->part2_length = 123;
    // The result is the number of partitions over their limit: band 16 breaks the limit of 7 and
    // band 0 the limit of 15. Unlike the MPEG-1 count, a failure leaves part2_length untouched.
    EXPECT_EQ(scale_bitcount_lsf(st.get(), &over->scalefac, over.get()), 2);
    EXPECT_EQ(over->part2_length, 123);
    EXPECT_EQ(over->scalefac_compress, 9);

    // With pre-emphasis: partitions of 11 and 10 bands, limits 7 and 3.
    auto pre = long_granule();
    pre->preflag = 1;
    pre->scalefac.l[10] = 7;
    pre->scalefac.l[11] = 3;
    EXPECT_EQ(scale_bitcount_lsf(st.get(), &pre->scalefac, pre.get()), 0);
    EXPECT_EQ(pre->part2_length, 11 * 3 + 10 * 2);
    // Widths 3 and 2 give 500 + 9 + 2 = 511.
    EXPECT_EQ(pre->scalefac_compress, 500 + 3 * 3 + 2);
    // One above the limit of 3 for the second partition, so exactly one partition fails and the
    // result is 1.
    pre->scalefac.l[11] = 4;
    pre->part2_length = 123;
    EXPECT_EQ(scale_bitcount_lsf(st.get(), &pre->scalefac, pre.get()), 1);
    EXPECT_EQ(pre->part2_length, 123);
}

TEST(ScalefacStore, LsfShortPartitionsCountWindows) {
    auto st = make_state(0, 1);
    std::unique_ptr<granule_coding> gi(new granule_coding());
    set_short(gi.get());
    gi->scalefac.s[2][2] = 15;  // bands 0-2
    gi->scalefac.s[3][0] = 1;   // bands 3-5
    gi->scalefac.s[8][1] = 7;   // bands 6-8
    gi->scalefac.s[11][2] = 7;  // bands 9-11
    EXPECT_EQ(scale_bitcount_lsf(st.get(), &gi->scalefac, gi.get()), 0);
    EXPECT_EQ(gi->sfb_partition_table, nr_of_sfb_block[0][1]);
    // Each partition has 3 bands of 3 windows, so 9 values at 4 + 1 + 3 + 3 bits make 99.
    EXPECT_EQ(gi->part2_length, 9 * (4 + 1 + 3 + 3));
    EXPECT_EQ(gi->scalefac_compress, ((4 * 5 + 1) << 4) + (3 << 2) + 3);
}

// A frame of long granules whose every line is nonzero, Huffman cost 100 each.
std::unique_ptr<encoder_side_info> make_frame() {
    std::unique_ptr<encoder_side_info> side(new encoder_side_info());
    for (int gr = 0; gr < 2; ++gr)
        for (int ch = 0; ch < 2; ++ch) {
            granule_coding* gi = &side->gr[gr][ch];
            set_long(gi);
            for (int i = 0; i < 576; ++i) gi->quantized[i] = 1;
        }
    return side;
}

// Brings a granule to the state best_scalefac_store expects: widths counted, and a total made of
// 100 Huffman bits plus part2_length. Without it the totals checked after the store would not add
// up.
void settle(granule_coding* gi) {
    scale_bitcount(&gi->scalefac, gi);
    gi->part2_3_length = 100 + gi->part2_length;
}

TEST(ScalefacStore, StoreZeroesSilentBands) {
    auto st = make_state(3, 2);
    auto side = make_frame();
    granule_coding* gi = &side->gr[0][0];
    // Odd values keep the coarse scale out of this test: once band 2 is cleared, the 3 in band 3
    // still cannot be halved.
    gi->scalefac.l[2] = 3;
    gi->scalefac.l[3] = 3;
    for (int i = 8; i < 12; ++i) gi->quantized[i] = 0;  // band 2 of 44100 Hz
    settle(gi);
    best_scalefac_store(st.get(), 0, 0, side.get());
    EXPECT_EQ(gi->scalefac.l[2], 0);
    EXPECT_EQ(gi->scalefac.l[3], 3);
    EXPECT_EQ(gi->part2_3_length, 100 + gi->part2_length);

    // Short: window 2 of band 1 is lines 4 x 3 + 8 .. + 11 of the band-major spectrum.
    granule_coding* gs = &side->gr[0][1];
    set_short(gs);
    gs->scalefac.s[1][1] = 3;  // odd: no coarse scale
    gs->scalefac.s[1][2] = 2;
    for (int i = 20; i < 24; ++i) gs->quantized[i] = 0;
    settle(gs);
    best_scalefac_store(st.get(), 0, 1, side.get());
    EXPECT_EQ(gs->scalefac.s[1][1], 3);
    EXPECT_EQ(gs->scalefac.s[1][2], 0);
}

TEST(ScalefacStore, StoreSwitchesToCoarseScaleWhenAllEven) {
    auto st = make_state(3, 2);
    auto side = make_frame();
    granule_coding* gi = &side->gr[0][0];
    // All values are even and at least one is nonzero, which is what allows halving them under the
    // coarse scale.
    gi->scalefac.l[0] = 2;
    gi->scalefac.l[1] = 4;
    settle(gi);
    ASSERT_EQ(gi->part2_length, 33);  // max1 4: slen1 3
    best_scalefac_store(st.get(), 0, 0, side.get());
    EXPECT_EQ(gi->scalefac_scale, 1);
    EXPECT_EQ(gi->scalefac.l[0], 1);
    EXPECT_EQ(gi->scalefac.l[1], 2);
    EXPECT_EQ(gi->scalefac.l[2], 0);
    // Widths (2, 1) cost 22 + 10 = 32 and beat (3, 0) at 33, so halving saves one bit, and the
    // total must drop from 133 to 132.
    EXPECT_EQ(gi->part2_length, 32);  // max1 2: slen1 2, slen2 1
    EXPECT_EQ(gi->scalefac_compress, 8);
    EXPECT_EQ(gi->part2_3_length, 132);

    // The first set has an odd value, which halving would lose; the second is all zero, so there
    // is nothing to halve and the scale stays fine.
    const int odd_sets[2][2] = {{3, 4}, {0, 0}};
    for (const auto& v : odd_sets) {
        auto f = make_frame();
        granule_coding* g = &f->gr[0][0];
        g->scalefac.l[0] = v[0];
        g->scalefac.l[1] = v[1];
        settle(g);
        best_scalefac_store(st.get(), 0, 0, f.get());
        EXPECT_EQ(g->scalefac_scale, 0);
        EXPECT_EQ(g->scalefac.l[0], v[0]);
        EXPECT_EQ(g->scalefac.l[1], v[1]);
    }
}

TEST(ScalefacStore, ShareAllGroupsOfEqualGranules) {
    auto st = make_state(3, 2);
    auto side = make_frame();
    for (int gr = 0; gr < 2; ++gr)
        for (int sfb = 0; sfb < 21; ++sfb) side->gr[gr][0].scalefac.l[sfb] = sfb % 3;
    // Granule 0 goes first, because granule 1 can be compared with it only once its values are
    // final.
    for (int gr = 0; gr < 2; ++gr) {
        settle(&side->gr[gr][0]);
        best_scalefac_store(st.get(), gr, 0, side.get());
    }
    granule_coding* g1 = &side->gr[1][0];
    for (int i = 0; i < 4; ++i) EXPECT_EQ(side->scfsi[0][i], 1) << i;
    // -1 marks a band that is not sent because granule 0 already supplies it. The largest value is
    // then 0, so the scalefactors cost nothing.
    for (int sfb = 0; sfb < 21; ++sfb) EXPECT_EQ(g1->scalefac.l[sfb], -1) << sfb;
    EXPECT_EQ(g1->part2_length, 0);
    EXPECT_EQ(g1->scalefac_compress, 0);
    EXPECT_EQ(g1->part2_3_length, 100);
    EXPECT_EQ(side->gr[0][0].scalefac.l[4], 1);  // granule 0 keeps its values
}

TEST(ScalefacStore, ShareSomeGroups) {
    auto side = make_frame();
    granule_coding* g0 = &side->gr[0][0];
    granule_coding* g1 = &side->gr[1][0];
    // The four sharing groups are bands 0-5, 6-10, 11-15 and 16-20; a single differing band keeps
    // its whole group from being shared.
    for (int sfb = 0; sfb < 21; ++sfb) g0->scalefac.l[sfb] = g1->scalefac.l[sfb] = 1;
    g1->scalefac.l[7] = 3;   // group 1 differs
    g1->scalefac.l[20] = 2;  // group 3 differs
    // Far above the true cost, so the 20 expected below can only come from a new count.
    g1->part2_length = 1000;
    scfsi_calc(0, side.get());
    const int32_t flags[4] = {1, 0, 1, 0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(side->scfsi[0][i], flags[i]) << i;
    EXPECT_EQ(g1->scalefac.l[5], -1);
    EXPECT_EQ(g1->scalefac.l[6], 1);
    EXPECT_EQ(g1->scalefac.l[11], -1);
    EXPECT_EQ(g1->scalefac.l[16], 1);
    // Sent: bands 6-10 (5 of them, max 3) and 16-20 (5, max 2): slen (2, 2) costs 20.
    EXPECT_EQ(g1->part2_length, 20);
    // Choice 9 is widths (2, 2). All 21 bands would cost 42 at these widths; just the ten bands
    // still sent are charged.
    EXPECT_EQ(g1->scalefac_compress, 9);
}

TEST(ScalefacStore, ShortGranuleTurnsSharingOff) {
    auto st = make_state(3, 2);
    for (int short_gr = 0; short_gr < 2; ++short_gr) {
        auto side = make_frame();
        set_short(&side->gr[short_gr][0]);
        // A flag left set beforehand must be cleared, not merely left unset.
        side->scfsi[0][0] = 1;
        for (int gr = 0; gr < 2; ++gr) {
            settle(&side->gr[gr][0]);
            best_scalefac_store(st.get(), gr, 0, side.get());
        }
        for (int i = 0; i < 4; ++i) EXPECT_EQ(side->scfsi[0][i], 0) << short_gr << " " << i;
        // No band may carry the -1 mark, since every value of granule 1 has to be sent when
        // nothing is shared.
        for (int sfb = 0; sfb < 21; ++sfb) EXPECT_GE(side->gr[1][0].scalefac.l[sfb], 0);
    }
}

// Long granules with random scalefactors (around the pretab bounds and the
// width limits) against a plain serial count: the same widths, cost,
// pre-emphasis and scalefactors.
TEST(ScalefacStore, Mpeg1LongCountMatchesAPlainSerialCount) {
    // The fixed seed makes every run identical, so a reported trial number can be reproduced.
    uint32_t seed = 2024;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly, the lowest one simply alternating, so
        // they are dropped before the callers take small remainders.
        return seed >> 8;
    };
    for (int trial = 0; trial < 4000; ++trial) {
        auto gi = long_granule();
        const bool reach_pretab = next() % 2 == 0;
        gi->preflag = next() % 4 == 0 ? 1 : 0;
        // Gives values up to 19, past the 15 that the widest field holds, so some trials must
        // overflow.
        const int spread = 1 + static_cast<int>(next() % 20);
        for (int sfb = 0; sfb < LONG_BANDS; ++sfb) {
            const uint32_t r = next();
            int v = static_cast<int>(r % static_cast<uint32_t>(spread));
            // Puts the upper bands 0 to 2 above pretab, since plain random values would seldom
            // reach it in all ten bands.
            if (sfb >= 11 && sfb < 21 && reach_pretab) v = pretab[sfb] + static_cast<int>((r >> 8) % 3);
            // Mixes in the mark for shared bands. In bands 11 to 20 it also blocks pre-emphasis,
            // as -1 lies below pretab.
            if ((r >> 12) % 16 == 0) v = -1;
            gi->scalefac.l[sfb] = v;
        }
        // Copied before the call, because scale_bitcount subtracts pretab in place.
        scalefactor_set expect_sf = gi->scalefac;
        int expect_preflag = gi->preflag;
        // Starting from 0 means a -1 mark never affects the widths.
        int max1 = 0, max2 = 0;
        for (int sfb = 0; sfb < 11; ++sfb) max1 = std::max(max1, expect_sf.l[sfb]);
        if (!expect_preflag) {
            int sfb = 11;
            while (sfb < 21 && expect_sf.l[sfb] >= pretab[sfb]) ++sfb;
            // Reaching 21 means that no band fell short of its pretab.
            if (sfb == 21) {
                expect_preflag = 1;
                for (sfb = 11; sfb < 21; ++sfb) expect_sf.l[sfb] -= pretab[sfb];
            }
        }
        // Has to follow the pre-emphasis step: the second width is chosen for the reduced values.
        for (int sfb = 11; sfb < 21; ++sfb) max2 = std::max(max2, expect_sf.l[sfb]);
        int best = -1;
        for (int k = 0; k < 16; ++k)
            if (max1 < slen1_n[k] && max2 < slen2_n[k] && (best < 0 || scale_long[k] < scale_long[best])) best = k;

        const int r = scale_bitcount(&gi->scalefac, gi.get());
        ASSERT_EQ(gi->preflag, expect_preflag) << "trial " << trial;
        // Compares the whole set, so a change to a band outside the counted ones is caught as
        // well.
        ASSERT_EQ(std::memcmp(&gi->scalefac, &expect_sf, sizeof expect_sf), 0) << "trial " << trial;
        if (best < 0) {
            ASSERT_EQ(r, 2) << "trial " << trial;
            ASSERT_EQ(gi->part2_length, 100000) << "trial " << trial;
        } else {
            ASSERT_EQ(r, 0) << "trial " << trial;
            ASSERT_EQ(gi->scalefac_compress, best) << "trial " << trial;
            ASSERT_EQ(gi->part2_length, scale_long[best]) << "trial " << trial;
        }
    }
}

}  // namespace
