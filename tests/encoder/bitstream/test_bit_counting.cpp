// Huffman table choice, bit counting and the region/count1 division search.
//
// Expected costs are sums of the standard's code lengths (plus one sign bit per
// nonzero value and the linbits of escaped values), worked out per pair.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "encoder_state.h"
#include "bitstream/huffman_tables.h"
#include "quantization/quantizer.h"
#include "bitstream/bit_counting.h"

namespace {

// Encoder state with the band layout of sfBandIndex row `row` (3 = 44100 Hz).
std::unique_ptr<encoder_state> make_state(int row = 3) {
    std::unique_ptr<encoder_state> st(new encoder_state());
    const scalefac_band_edges& b = sfBandIndex[row];
    for (int i = 0; i < 23; ++i) st->band_bounds.l[i] = b.l[i];
    for (int i = 0; i < 14; ++i) st->band_bounds.s[i] = b.s[i];
    st->granules_per_frame = (row >= 3 && row <= 5) ? 2 : 1;
    st->quantization = 1;
    huffman_init(st.get());
    return st;
}

std::unique_ptr<granule_coding> make_granule(int block_type, const std::vector<int>& values) {
    std::unique_ptr<granule_coding> gi(new granule_coding());
    gi->block_type = block_type;
    gi->long_band_end = block_type == 2 ? 0 : LONG_SCALEFAC_BANDS;
    gi->short_band_start = block_type == 2 ? 0 : SHORT_SCALEFAC_BANDS;
    for (size_t i = 0; i < values.size(); ++i) gi->quantized[i] = values[i];
    // Fields the counter may leave alone carry a recognisable value.
    for (int k = 0; k < 3; ++k) gi->table_select[k] = 30 + k;
    gi->region0_count = 5;
    gi->region1_count = 6;
    return gi;
}

// The power tables of the quantizer, as iteration_init fills them.
void fill_power_tables() {
    pow43[0] = 0.0;
    for (int i = 1; i < POW43_TABLE_SIZE; ++i) pow43[i] = std::pow(static_cast<double>(i), 4.0 / 3.0);
    adj43asm[0] = 0.0;
    for (int i = 1; i < POW43_TABLE_SIZE; ++i)
        adj43asm[i] = (i - 0.5) - std::pow(0.5 * (pow43[i - 1] + pow43[i]), 0.75);
    for (int g = 0; g < GAIN_TABLE_SIZE; ++g) {
        iipow20[g] = std::pow(2.0, (g - 210) * 0.1875);
        ipow20[g] = std::pow(2.0, (g - 210) * -0.1875);
        pow20[g] = std::pow(2.0, (g - 210) * 0.25);
    }
    iipow20_ = &iipow20[210];
}

struct chooser_case {
    std::vector<int> pairs;
    int table;
    int cost;
};

TEST(BitCounting, ChooserPicksCheapestTableAndTiesGoLow) {
    const chooser_case cases[] = {
        {{0, 0, 0, 0}, 0, 0},
        {{0, 1, 1, 1}, 1, 9},            // table 1: 3+1, 3+2
        {{2, 2}, 2, 8},                  // tables 2 and 3 both 6+2: table 2
        {{2, 2, 1, 1}, 3, 12},           // 8+5 against 8+4
        {{2, 2, 0, 0}, 2, 9},            // 8+1 against 8+2
        {{0, 3}, 5, 8},                  // tables 5 and 6 both 7+1: table 5
        {{0, 0, 1, 3}, 5, 10},           // 1+9 against 3+7
        {{1, 1, 0, 3}, 6, 12},           // 5+8 against 4+8
        {{3, 0, 0, 0}, 5, 9},
        {{4, 0, 0, 0}, 7, 9},            // 7, 8, 9: 9, 11, 11
        {{4, 4}, 9, 10},                 // 11, 12, 10
        {{0, 4, 1, 2}, 8, 15},           // 17, 15, 15: table 8 before 9
        {{0, 1, 2, 4}, 9, 13},           // 14, 14, 13
        {{0, 0, 3, 4}, 7, 12},           // 12, 13, 12: table 7 before 9
        {{0, 5}, 7, 10},                 // all three 10
        {{5, 5, 1, 1}, 9, 16},           // 18, 17, 16
        {{6, 0}, 10, 9},                 // 10, 11, 12 all 9
        {{0, 1, 3, 6}, 11, 14},          // 15, 14, 14
        {{3, 7}, 12, 10},                // 12, 11, 10
        {{0, 0, 10, 12}, 15, 16},        // 13, 14, 15: 17, 18, 16
        {{14, 14, 0, 0}, 14, 17},        // 19, 17, 17: the pseudo table before 15
        {{15, 15}, 14, 12},              // 18, 12, 15; 14 counts a zero linbit per 15
        {{0, 1, 3, 15}, 14, 18},         // 20, 18, 18
        {{16, 0}, 16, 11},               // table 16 (1 linbit) 11, table 24 (4 linbits) 13
        {{3, 16}, 16, 13},               // both 13: table 16's family first
        {{16, 0, 0, 0}, 16, 12},         // 12 against 17
        {{100, 3}, 27, 16},              // 85 over 15: table 21 (8 linbits) 19, table 27 (7) 16
        {{8206, 0}, 31, 22},             // the largest codable value: 23 costs 23, 31 costs 22
    };
    for (const chooser_case& c : cases) {
        int bits = 7;
        const int* p = c.pairs.data();
        const int t = choose_table_nonMMX(p, p + c.pairs.size(), &bits);
        EXPECT_EQ(t, c.table) << "run starting " << c.pairs[0] << "," << c.pairs[1];
        EXPECT_EQ(bits, 7 + c.cost) << "run starting " << c.pairs[0] << "," << c.pairs[1];
    }
}

TEST(BitCounting, ChooserRefusesValuesNoTableCodes) {
    const std::vector<std::vector<int>> runs = {{8207, 0}, {0, 0, 1, 9000}, {-1, 0}, {0, -5}};
    for (const std::vector<int>& r : runs) {
        int bits = 37;
        EXPECT_EQ(choose_table_nonMMX(r.data(), r.data() + r.size(), &bits), -1);
        EXPECT_EQ(bits, 100000);  // replaced, not added to
    }
}

TEST(BitCounting, HuffmanInitInstallsChooserAndDefaultRegions) {
    for (int row = 0; row < 9; ++row) {
        std::unique_ptr<encoder_state> st = make_state(row);
        EXPECT_EQ(st->table_chooser, &choose_table_nonMMX);
        const int* l = st->band_bounds.l;
        for (int n = 2; n <= 576; n += 2) {
            int k = 1;
            while (l[k] < n) ++k;
            ASSERT_EQ(st->region_split[n - 2], subdv_table[k].region0_count) << row << " " << n;
            ASSERT_EQ(st->region_split[n - 1], subdv_table[k].region1_count) << row << " " << n;
        }
    }
    // 44100 Hz at a few lengths: 22 lines reach band 6, 36 lines band 8, 100 band 14.
    std::unique_ptr<encoder_state> st = make_state(3);
    EXPECT_EQ(st->region_split[20], 1);
    EXPECT_EQ(st->region_split[21], 1);
    EXPECT_EQ(st->region_split[34], 1);
    EXPECT_EQ(st->region_split[35], 2);
    EXPECT_EQ(st->region_split[98], 3);
    EXPECT_EQ(st->region_split[99], 4);
    EXPECT_EQ(st->region_split[574], 6);
    EXPECT_EQ(st->region_split[575], 7);
}

TEST(BitCounting, AllZeroGranuleCostsNothing) {
    auto st = make_state();
    auto gi = make_granule(0, {});
    EXPECT_EQ(count_quantized_bits(st.get(), gi->quantized, gi.get()), 0);
    EXPECT_EQ(gi->count1, 0);
    EXPECT_EQ(gi->big_values, 0);
    EXPECT_EQ(gi->count1bits, 0);
    EXPECT_EQ(gi->table_select[0], 30);
}

TEST(BitCounting, LastLineNonzeroMakesCount1RegionReachTheEnd) {
    auto st = make_state();
    auto gi = make_granule(0, {});
    gi->quantized[575] = 1;
    // 143 quadruples 0000 (table A: 1 bit) and one 0001 (4 bits + sign) against 144 x 4 + 1.
    EXPECT_EQ(count_quantized_bits(st.get(), gi->quantized, gi.get()), 148);
    EXPECT_EQ(gi->count1, 576);
    EXPECT_EQ(gi->big_values, 0);
    EXPECT_EQ(gi->count1table_select, 0);
    EXPECT_EQ(gi->count1bits, 148);
}

TEST(BitCounting, OnesDownToLineZero) {
    auto st = make_state();
    // Eight ones: two quadruples 1111, table B (4 + 4 each) beats A (6 + 4 each).
    auto g8 = make_granule(0, {1, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(count_quantized_bits(st.get(), g8->quantized, g8.get()), 16);
    EXPECT_EQ(g8->count1, 8);
    EXPECT_EQ(g8->big_values, 0);
    EXPECT_EQ(g8->count1table_select, 1);
    // Six ones: one quadruple, the first pair stays a big value in table 1 (3 + 2).
    auto g6 = make_granule(0, {1, 1, 1, 1, 1, 1});
    EXPECT_EQ(count_quantized_bits(st.get(), g6->quantized, g6.get()), 8 + 5);
    EXPECT_EQ(g6->count1, 6);
    EXPECT_EQ(g6->big_values, 2);
    EXPECT_EQ(g6->count1bits, 8);
    EXPECT_EQ(g6->table_select[0], 1);
    EXPECT_EQ(g6->table_select[1], 31);  // region 1 empty: earlier value kept
    EXPECT_EQ(g6->region0_count, 0);
    EXPECT_EQ(g6->region1_count, 0);
}

TEST(BitCounting, LongBlockSmallBigValues) {
    auto st = make_state();
    // Pairs (2,0) and (0,1): table 2 costs 6 + 4, table 3 costs 6 + 3.
    auto gi = make_granule(0, {2, 0, 0, 1});
    EXPECT_EQ(count_quantized_bits(st.get(), gi->quantized, gi.get()), 9);
    EXPECT_EQ(gi->big_values, 4);
    EXPECT_EQ(gi->count1, 4);
    EXPECT_EQ(gi->count1bits, 0);
    EXPECT_EQ(gi->table_select[0], 3);
    EXPECT_EQ(gi->table_select[1], 31);
    EXPECT_EQ(gi->table_select[2], 32);
}

// 22 big values at 44100 Hz: default regions 1 and 1, i.e. lines [0,8) [8,16) [16,22).
const std::vector<int> three_regions = {2, 2, 3, 1, 0, 1, 1, 0, 0, 0, 4, 2, 4, 0, 2, 3, 0, 8, 0, 5, 0, 1};

TEST(BitCounting, LongBlockThreeRegions) {
    auto st = make_state();
    auto gi = make_granule(0, three_regions);
    // Table 6 for region 0 (22), 9 for region 1 (28), 15 for region 2 (24).
    EXPECT_EQ(count_quantized_bits(st.get(), gi->quantized, gi.get()), 74);
    EXPECT_EQ(gi->big_values, 22);
    EXPECT_EQ(gi->count1, 22);
    EXPECT_EQ(gi->region0_count, 1);
    EXPECT_EQ(gi->region1_count, 1);
    EXPECT_EQ(gi->table_select[0], 6);
    EXPECT_EQ(gi->table_select[1], 9);
    EXPECT_EQ(gi->table_select[2], 15);
}

const std::vector<int> start_block = {9, 5, 3, 5, 3, 0, 0, 0, 0, 0, 1, 1};

TEST(BitCounting, StartStopAndShortRegions) {
    auto st = make_state();
    for (int bt : {1, 3}) {
        auto gi = make_granule(bt, start_block);
        // Region 0 is [0, min(l[8], 8)) = [0, 8) in table 15 (31 bits); 0011 in table B (6).
        EXPECT_EQ(count_quantized_bits(st.get(), gi->quantized, gi.get()), 37) << bt;
        EXPECT_EQ(gi->region0_count, 7);
        EXPECT_EQ(gi->region1_count, 13);
        EXPECT_EQ(gi->big_values, 8);
        EXPECT_EQ(gi->count1, 12);
        EXPECT_EQ(gi->count1table_select, 1);
        EXPECT_EQ(gi->count1bits, 6);
        EXPECT_EQ(gi->table_select[0], 15);
        EXPECT_EQ(gi->table_select[1], 31);
    }
    // Start and stop blocks keep 7 and 13 at any length: 100 big values.
    std::vector<int> long_run(100, 2);
    auto gl = make_granule(1, long_run);
    count_quantized_bits(st.get(), gl->quantized, gl.get());
    EXPECT_EQ(gl->region0_count, 7);
    EXPECT_EQ(gl->region1_count, 13);
    EXPECT_EQ(gl->big_values, 100);

    // Short blocks split at 3 x s[3] = 36 and leave the region counts alone.
    auto gs = make_granule(2, start_block);
    EXPECT_EQ(count_quantized_bits(st.get(), gs->quantized, gs.get()), 37);
    EXPECT_EQ(gs->region0_count, 5);
    EXPECT_EQ(gs->region1_count, 6);
    EXPECT_EQ(gs->table_select[0], 15);
    auto gs2 = make_granule(2, long_run);
    const int bits = count_quantized_bits(st.get(), gs2->quantized, gs2.get());
    int expect = 0;
    choose_table_nonMMX(gs2->quantized, gs2->quantized + 36, &expect);
    choose_table_nonMMX(gs2->quantized + 36, gs2->quantized + 100, &expect);
    EXPECT_EQ(bits, expect);
}

TEST(BitCounting, UncodableValueNeverReachesTableSelect) {
    auto st = make_state();
    for (int bt : {0, 1, 2}) {
        std::vector<int> v(40, 3);
        v[38] = 9000;
        auto gi = make_granule(bt, v);
        EXPECT_EQ(count_quantized_bits(st.get(), gi->quantized, gi.get()), 100000) << bt;
        for (int k = 0; k < 3; ++k) EXPECT_GE(gi->table_select[k], 0) << bt << " " << k;
    }
}

TEST(BitCounting, CountBitsLimitIsCheckedBeforeQuantizing) {
    fill_power_tables();
    auto st = make_state();
    st->quantization = 0;
    std::vector<double> mag34(576, 0.0);
    auto gi = make_granule(0, {});
    gi->global_gain = 210;  // step 1: mag34 is the quantizer's input as it is

    mag34[0] = 8206.0;
    EXPECT_EQ(count_bits(st.get(), gi->quantized, mag34.data(), gi.get()), 22);
    EXPECT_EQ(gi->quantized[0], 8206);
    EXPECT_EQ(gi->table_select[0], 31);

    for (int& q : gi->quantized) q = 77;
    mag34[0] = 8206.001;
    EXPECT_EQ(count_bits(st.get(), gi->quantized, mag34.data(), gi.get()), 100000);
    EXPECT_EQ(gi->quantized[0], 77);  // nothing quantized
    EXPECT_EQ(gi->quantized[575], 77);

    // A larger gain divides by its step: 2^((214-210)/4) = 2 in |xr|, 2^0.75 in mag34.
    gi->global_gain = 214;
    mag34[0] = 8206.0 * std::pow(2.0, 0.75) * 1.000001;
    EXPECT_EQ(count_bits(st.get(), gi->quantized, mag34.data(), gi.get()), 100000);
    mag34[0] = 100.0 * std::pow(2.0, 0.75);
    EXPECT_EQ(count_bits(st.get(), gi->quantized, mag34.data(), gi.get()), 16);  // (100,0): table 21 18, table 27 16
    EXPECT_EQ(gi->quantized[0], 100);
}

TEST(BitCounting, CountBitsUsesTheSelectedQuantizer) {
    fill_power_tables();
    auto st = make_state();
    std::vector<double> mag34(576, 0.0);
    auto gi = make_granule(0, {});
    gi->global_gain = 210;
    // 1.55 lies above the 4/3-power midpoint of 1 and 2 (1.528) but below 1.5946.
    mag34[0] = 1.55;
    st->quantization = 1;
    count_bits(st.get(), gi->quantized, mag34.data(), gi.get());
    EXPECT_EQ(gi->quantized[0], 2);
    st->quantization = 0;
    count_bits(st.get(), gi->quantized, mag34.data(), gi.get());
    EXPECT_EQ(gi->quantized[0], 1);
}

TEST(BitCounting, HalfStepBandsDropLinesBelowTheRoundingThreshold) {
    fill_power_tables();
    auto st = make_state();
    st->quantization = 0;
    st->substep_mode = 2;
    std::vector<double> mag34(576, 0.0);
    for (int i = 0; i < 8; ++i) mag34[i] = 0.62;  // quantizes to 1; below 0.6345
    for (int i = 8; i < 12; ++i) mag34[i] = 0.70;  // below 0.6345 x 2^0.1875 only

    auto gi = make_granule(0, {});
    gi->global_gain = 210;
    std::memset(&st->half_step_flags, 0, sizeof st->half_step_flags);
    st->half_step_flags.l[0] = 1;
    st->half_step_flags.l[2] = 1;
    count_bits(st.get(), gi->quantized, mag34.data(), gi.get());
    const int band_scale0[12] = {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(gi->quantized[i], band_scale0[i]) << i;

    gi->scalefac_scale = 1;
    count_bits(st.get(), gi->quantized, mag34.data(), gi.get());
    const int band_scale1[12] = {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(gi->quantized[i], band_scale1[i]) << i;

    // Short blocks: window 1 of band 0 is lines 4..7 of the band-major spectrum.
    auto gs = make_granule(2, {});
    gs->global_gain = 210;
    std::memset(&st->half_step_flags, 0, sizeof st->half_step_flags);
    st->half_step_flags.s[0][1] = 1;
    count_bits(st.get(), gs->quantized, mag34.data(), gs.get());
    const int short_expect[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(gs->quantized[i], short_expect[i]) << i;

    st->substep_mode = 0;
    count_bits(st.get(), gs->quantized, mag34.data(), gs.get());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(gs->quantized[i], 1) << i;
}

// Counts gi as the quantization loop does (part2_length + Huffman bits).
void count_as_loop(const encoder_state* st, granule_coding* gi, int part2) {
    gi->part2_length = part2;
    gi->part2_3_length = count_quantized_bits(st, gi->quantized, gi) + part2;
}

TEST(BitCounting, DivideFindsCheaperRegions) {
    auto st = make_state();
    auto gi = make_granule(0, three_regions);
    count_as_loop(st.get(), gi.get(), 5);
    ASSERT_EQ(gi->part2_3_length, 79);
    best_huffman_divide(st.get(), gi.get());
    // [0,4) table 6 (14), [4,8) table 1 (7), [8,22) table 15 (52): 5 + 73.
    EXPECT_EQ(gi->part2_3_length, 78);
    EXPECT_EQ(gi->region0_count, 0);
    EXPECT_EQ(gi->region1_count, 0);
    EXPECT_EQ(gi->table_select[0], 6);
    EXPECT_EQ(gi->table_select[1], 1);
    EXPECT_EQ(gi->table_select[2], 15);
    EXPECT_EQ(gi->big_values, 22);
    EXPECT_EQ(gi->count1, 22);
    EXPECT_EQ(gi->part2_length, 5);
}

TEST(BitCounting, DivideMovesLastPairIntoCount1) {
    auto st = make_state();
    // Start block: [0,6) in table 15 (28) with 0000 + 1100 in table A (1 + 7) beats
    // [0,8) in table 15 (31) with 0011 in table B (6).
    auto gi = make_granule(1, start_block);
    count_as_loop(st.get(), gi.get(), 5);
    ASSERT_EQ(gi->part2_3_length, 42);
    best_huffman_divide(st.get(), gi.get());
    EXPECT_EQ(gi->part2_3_length, 41);
    EXPECT_EQ(gi->big_values, 6);
    EXPECT_EQ(gi->count1, 14);
    EXPECT_EQ(gi->count1table_select, 0);
    EXPECT_EQ(gi->count1bits, 8);
    EXPECT_EQ(gi->table_select[0], 15);
    EXPECT_EQ(gi->region0_count, 7);
    EXPECT_EQ(gi->region1_count, 13);

    // The same in a long block, where the regions are searched again afterwards.
    const std::vector<int> v = {2, 0, 5, 10, 2, 1, 0, 0, 0, 0, 2, 0, 0, 1, 5, 3, 1, 1, 2, 1, 0, 2,
                                1, 2, 5, 1, 11, 2, 0, 5, 4, 4, 4, 7, 14, 1, 3, 2, 0, 0, 0, 0, 1, 1};
    auto gl = make_granule(0, v);
    count_as_loop(st.get(), gl.get(), 5);
    ASSERT_EQ(gl->part2_3_length, 159);
    ASSERT_EQ(gl->big_values, 40);
    best_huffman_divide(st.get(), gl.get());
    EXPECT_EQ(gl->part2_3_length, 156);
    EXPECT_EQ(gl->big_values, 38);
    EXPECT_EQ(gl->count1, 46);
    EXPECT_EQ(gl->count1bits, 8);
    EXPECT_EQ(gl->count1table_select, 0);
    EXPECT_EQ(gl->region0_count, 0);
    EXPECT_EQ(gl->region1_count, 4);
    EXPECT_EQ(gl->table_select[0], 15);
    EXPECT_EQ(gl->table_select[1], 9);
    EXPECT_EQ(gl->table_select[2], 15);
}

TEST(BitCounting, DivideLeavesGranuleAloneWithoutStrictGain) {
    auto st = make_state();
    // Moving the pair (1,1) into count1 costs exactly as much as before (27 bits).
    auto gi = make_granule(1, {0, 0, 1, 0, 0, 1, 1, 0, 4, 0, 1, 1});
    count_as_loop(st.get(), gi.get(), 0);
    ASSERT_EQ(gi->part2_3_length, 27);
    granule_coding before;
    std::memcpy(&before, gi.get(), sizeof before);
    best_huffman_divide(st.get(), gi.get());
    EXPECT_EQ(std::memcmp(&before, gi.get(), sizeof before), 0);

    // Long block whose default division is already the best one.
    auto gl = make_granule(0, {3, 3, 3, 3, 2, 2, 2, 2});
    count_as_loop(st.get(), gl.get(), 0);
    std::memcpy(&before, gl.get(), sizeof before);
    best_huffman_divide(st.get(), gl.get());
    EXPECT_EQ(std::memcmp(&before, gl.get(), sizeof before), 0);
}

TEST(BitCounting, DivideSkipsShortBlocksOfSingleGranuleFrames) {
    auto st = make_state();
    auto g1 = make_granule(2, start_block);
    count_as_loop(st.get(), g1.get(), 5);
    best_huffman_divide(st.get(), g1.get());
    EXPECT_EQ(g1->part2_3_length, 41);  // MPEG-1 short: improved like the start block

    st->granules_per_frame = 1;
    auto g2 = make_granule(2, start_block);
    count_as_loop(st.get(), g2.get(), 5);
    granule_coding before;
    std::memcpy(&before, g2.get(), sizeof before);
    best_huffman_divide(st.get(), g2.get());
    EXPECT_EQ(std::memcmp(&before, g2.get(), sizeof before), 0);
}

}  // namespace
