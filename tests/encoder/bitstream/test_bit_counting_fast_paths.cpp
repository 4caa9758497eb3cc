// The bit counter's shortcuts give exactly what the plain computations give:
// the division search priced from per-band costs against the same search run
// through the line-by-line chooser, count_bits quantizing only the nonzero
// lines against a quantization of all 576, and the table choice and count1
// costs at the level in use against sums taken pair by pair.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "encoder_state.h"
#include "bitstream/huffman_tables.h"
#include "quantization/quantizer.h"
#include "bitstream/bit_counting.h"
#include "cpu_level.h"

namespace {

// The standard chooser behind another address: the division search then
// takes its line-by-line path.
int plain_chooser(const int* begin, const int* end, int* bits) {
    return choose_table_nonMMX(begin, end, bits);
}

std::unique_ptr<encoder_state> make_state(int row) {
    std::unique_ptr<encoder_state> st(new encoder_state());
    const scalefac_band_edges& b = sfBandIndex[row];
    for (int i = 0; i < 23; ++i) st->band_bounds.l[i] = b.l[i];
    for (int i = 0; i < 14; ++i) st->band_bounds.s[i] = b.s[i];
    st->granules_per_frame = (row >= 3 && row <= 5) ? 2 : 1;
    st->quantization = 1;
    huffman_init(st.get());
    return st;
}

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

// A spectrum of quantized values whose level falls with frequency from `peak`,
// ending at line `end` (zeros above); now and then one value far above the rest.
void random_granule(std::mt19937& rng, int peak, int end, int* ix) {
    std::exponential_distribution<double> level(1.0);
    std::uniform_int_distribution<int> spike(0, 40);
    for (int i = 0; i < 576; ++i) {
        if (i >= end) {
            ix[i] = 0;
            continue;
        }
        double v = peak * level(rng) * std::exp(-i / 120.0);
        if (spike(rng) == 0) v *= 8.0;
        ix[i] = static_cast<int>(std::min(v, 8206.0));
    }
}

bool same_division(const granule_coding& a, const granule_coding& b) {
    return a.part2_3_length == b.part2_3_length && a.big_values == b.big_values &&
           a.count1 == b.count1 && a.count1table_select == b.count1table_select &&
           a.count1bits == b.count1bits && a.region0_count == b.region0_count &&
           a.region1_count == b.region1_count && a.table_select[0] == b.table_select[0] &&
           a.table_select[1] == b.table_select[1] && a.table_select[2] == b.table_select[2];
}

TEST(BitCountingFastPaths, DivisionFromBandCostsEqualsLineByLineSearch) {
    std::mt19937 rng(11);
    const int peaks[] = {1, 2, 3, 6, 14, 40, 300, 3000};
    int changed = 0;
    for (int row : {3, 0, 6}) {  // 44.1 kHz (two granules), 22.05 kHz and 11.025 kHz (one)
        auto fast = make_state(row);
        auto plain = make_state(row);
        plain->table_chooser = plain_chooser;
        for (int peak : peaks) {
            // Small values give many equal costs between tables: more cases there.
            const int trials = peak <= 3 ? 60 : 12;
            for (int trial = 0; trial < trials; ++trial) {
                std::unique_ptr<granule_coding> a(new granule_coding());
                a->block_type = 0;
                a->long_band_end = LONG_SCALEFAC_BANDS;
                a->short_band_start = SHORT_SCALEFAC_BANDS;
                random_granule(rng, peak, 16 + (42 * trial) % 560, a->quantized);
                if (trial == 11) a->quantized[3] = 9000;  // an uncodable value
                a->part2_length = trial % 7;
                a->part2_3_length = count_quantized_bits(fast.get(), a->quantized, a.get()) + a->part2_length;
                std::unique_ptr<granule_coding> b(new granule_coding());
                std::memcpy(b.get(), a.get(), sizeof(granule_coding));
                const int before = a->part2_3_length;
                best_huffman_divide(fast.get(), a.get());
                best_huffman_divide(plain.get(), b.get());
                ASSERT_TRUE(same_division(*a, *b)) << "row " << row << " peak " << peak << " trial " << trial;
                if (a->part2_3_length != before) ++changed;
            }
        }
    }
    // The cases exercise the search, not only granules it leaves alone.
    EXPECT_GT(changed, 50);
}

// The level in use: the CI runs these tests at every level through MUPA_CPU
// (KernelForms compares the levels' kernels directly).
std::vector<const char*> kernel_levels() { return {cpu_level_name(active_cpu_level())}; }

// Cost of the pairs [begin, end) in table t, pair by pair: code lengths with
// sign bits, plus the linbits of every escaped value; -1 when t cannot code them.
int pair_by_pair_cost(int t, const int* begin, const int* end) {
    const bool escape = t >= 16;
    const int row = (escape || t >= 13) ? 16 : ht[t].xlen;
    int cost = 0;
    for (const int* p = begin; p < end; p += 2) {
        int x = p[0], y = p[1];
        if (escape) {
            if (x > 14) {
                if (x - 15 > ht[t].linmax) return -1;
                cost += ht[t].xlen;
                x = 15;
            }
            if (y > 14) {
                if (y - 15 > ht[t].linmax) return -1;
                cost += ht[t].xlen;
                y = 15;
            }
        } else if (x >= row || y >= row) {
            return -1;
        }
        cost += ht[t].lengths[x * row + y];
    }
    return cost;
}

// The tables the chooser weighs for a largest value m: the first one for m
// and the next one or two of its group, or the smallest of each escape family
// that holds m.
std::vector<int> candidate_tables(int m) {
    if (m == 0) return {0};
    if (m == 1) return {1};
    if (m <= 3) return {huf_tbl_noESC[m - 1], huf_tbl_noESC[m - 1] + 1};
    if (m <= 15) return {huf_tbl_noESC[m - 1], huf_tbl_noESC[m - 1] + 1, huf_tbl_noESC[m - 1] + 2};
    int t16 = 16, t24 = 24;
    while (ht[t16].linmax < m - 15) ++t16;
    while (ht[t24].linmax < m - 15) ++t24;
    return {t16, t24};
}

TEST(BitCountingFastPaths, ChooserEqualsPairByPairSumsForEveryRunLength) {
    std::mt19937 rng(11);
    const int largest[] = {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 18, 30, 31, 32, 46, 47, 78, 79, 270, 271, 1038, 1039, 8206};
    int cases = 0;
    for (const char* level : kernel_levels()) {
        for (int m : largest) {
            for (int n = 2; n <= 576; n += (n < 48 ? 2 : 38)) {
                std::vector<int> run(static_cast<size_t>(n));
                // Values up to m, many small ones, and m itself somewhere.
                std::uniform_int_distribution<int> any(0, m);
                std::uniform_int_distribution<int> small(0, std::min(m, 2));
                std::uniform_int_distribution<int> coin(0, 3);
                for (int& v : run) v = coin(rng) == 0 ? any(rng) : small(rng);
                run[std::uniform_int_distribution<int>(0, n - 1)(rng)] = m;

                int bits = 7;
                const int t = choose_table_nonMMX(run.data(), run.data() + n, &bits);
                int best = -1, best_cost = 0;
                for (int c : candidate_tables(m)) {
                    const int cost = c == 0 ? 0 : pair_by_pair_cost(c, run.data(), run.data() + n);
                    ASSERT_GE(cost, 0) << "table " << c << " for largest " << m;
                    if (best < 0 || cost < best_cost) {
                        best = c;
                        best_cost = cost;
                    }
                }
                ASSERT_EQ(t, best) << "largest " << m << " run " << n << " at " << level;
                ASSERT_EQ(bits, 7 + best_cost) << "largest " << m << " run " << n << " at " << level;
                ++cases;
            }
        }
        int bits = 0;
        std::vector<int> run{3, 8207};
        EXPECT_EQ(choose_table_nonMMX(run.data(), run.data() + 2, &bits), -1);
    }
    EXPECT_GT(cases, 800);
}

TEST(BitCountingFastPaths, Count1RegionCostsEqualPairByPairSums) {
    std::mt19937 rng(12);
    auto st = make_state(3);
    for (int block_type : {0, 2}) {
        for (int trial = 0; trial < 60; ++trial) {
            // Big values up to a random line, then 0s and 1s up to another.
            std::uniform_int_distribution<int> line(0, 288);
            int big = 2 * line(rng), top = 2 * line(rng);
            if (big > top) std::swap(big, top);
            if (trial < 10) big = 0;  // 0s and 1s down to line 0
            // Lines before the granule hold 1s: a read below line 0 would count them.
            int lines[8 + 576];
            std::fill(lines, lines + 8, 1);
            std::fill(lines + 8, lines + 8 + 576, 0);
            int* ix = lines + 8;
            std::uniform_int_distribution<int> value(0, 20), bit(0, 1);
            for (int i = 0; i < top; ++i) ix[i] = i < big ? value(rng) : bit(rng);
            if (big > 0) ix[big - 1] = 5;
            // The last nonzero value second or first in its pair.
            if (top > 0) ix[top - 1] = trial % 2 == 0 ? 1 : 0;
            if (top > 1 && trial % 2 == 1) ix[top - 2] = 1;

            std::vector<granule_coding> results;
            for (const char* level : kernel_levels()) {
                std::unique_ptr<granule_coding> gi(new granule_coding());
                gi->block_type = block_type;
                const int bits = count_quantized_bits(st.get(), ix, gi.get());
                ASSERT_LT(bits, UNCODABLE_BITS);
                EXPECT_EQ(gi->count1, top);
                // The count1 region: whole quadruples of 0s and 1s below count1.
                ASSERT_LE(gi->big_values, gi->count1);
                ASSERT_EQ((gi->count1 - gi->big_values) % 4, 0);
                int a = 0, b = 0;
                for (int i = gi->big_values; i < gi->count1; i += 4) {
                    int p = 0;
                    for (int k = 0; k < 4; ++k) {
                        ASSERT_LE(ix[i + k], 1) << "line " << i + k;
                        p = 2 * p + ix[i + k];
                    }
                    a += signed_lengths_32[p];
                    b += signed_lengths_33[p];
                }
                EXPECT_EQ(gi->count1bits, std::min(a, b)) << "at " << level;
                EXPECT_EQ(gi->count1table_select, b < a ? 1 : 0);
                // It goes down as far as whole quadruples of 0s and 1s reach.
                const int below = gi->big_values;
                if (below >= 4) {
                    bool only_bits = true;
                    for (int k = below - 4; k < below; ++k) only_bits = only_bits && ix[k] <= 1;
                    EXPECT_FALSE(only_bits) << "big values " << below << " at " << level;
                }
                results.push_back(*gi);
            }
            if (results.size() == 2) {
                EXPECT_TRUE(same_division(results[0], results[1]));
            }
        }
    }
}

TEST(BitCountingFastPaths, ChangedSpectrumIsRefusedExactlyWhenItsLargestValueIsTooLarge) {
    fill_power_tables();
    auto st = make_state(3);
    const int gain = 150;
    const double limit = MAX_QUANTIZED_VALUE / ipow20[gain];
    std::mt19937 rng(13);
    std::uniform_real_distribution<double> small(0.0, 0.3 * limit);
    int refused = 0, counted = 0;
    for (const char* level : kernel_levels()) {
        for (int top : {100, 204, 420, 576}) {
            // Where a value goes: below the memo's lines, in the lines the new
            // spectrum adds above them, and in the very last line it has.
            for (int where : {0, 1, 2}) {
                for (double peak : {1.001 * limit, 0.999 * limit}) {
                    std::vector<double> base(576, 0.0);
                    for (int i = 0; i < top - 20; ++i) base[static_cast<size_t>(i)] = small(rng);
                    std::unique_ptr<granule_coding> gi(new granule_coding());
                    gi->global_gain = gain;
                    gi->long_band_end = LONG_SCALEFAC_BANDS;
                    gi->short_band_start = SHORT_SCALEFAC_BANDS;
                    int ix[576];
                    ASSERT_LT(count_bits(st.get(), ix, base.data(), gi.get()), UNCODABLE_BITS);
                    quantized_memo memo;
                    memo.current = false;
                    remember_quantization(base.data(), gi.get(), &memo);

                    // A first change that counts, then one with the peak.
                    std::vector<double> changed = base;
                    for (int i = 0; i < top - 20; i += 7) changed[static_cast<size_t>(i)] *= 1.5;
                    for (int round = 0; round < 2; ++round) {
                        if (round == 1) {
                            for (int i = top - 20; i < top; ++i) changed[static_cast<size_t>(i)] = small(rng);
                            const int line = where == 0 ? (top - 20) / 3 : where == 1 ? top - 10 : top - 1;
                            changed[static_cast<size_t>(line)] = peak;
                        }
                        int fresh_ix[576];
                        std::unique_ptr<granule_coding> fresh(new granule_coding(*gi));
                        const int expected = count_bits(st.get(), fresh_ix, changed.data(), fresh.get());
                        std::unique_ptr<granule_coding> after(new granule_coding(*gi));
                        const int bits = count_bits_after_change(st.get(), ix, changed.data(), after.get(), &memo);
                        ASSERT_EQ(bits, expected) << "top " << top << " where " << where << " round " << round
                                                  << " at " << level;
                        if (bits == UNCODABLE_BITS) {
                            ++refused;
                            break;
                        }
                        ASSERT_EQ(std::memcmp(ix, fresh_ix, sizeof ix), 0);
                        ++counted;
                        remember_quantization(changed.data(), after.get(), &memo);
                    }
                }
            }
        }
    }
    EXPECT_GT(refused, 10);
    EXPECT_GT(counted, 20);
}

TEST(BitCountingFastPaths, HalfStepBandsDropExactlyTheLinesBelowTheThreshold) {
    fill_power_tables();
    auto st = make_state(3);
    st->quantization = 0;  // rounds values from about 0.41 up to 1: some below the threshold
    st->substep_mode = 2;
    std::mt19937 rng(14);
    const int gain = 200;
    for (int block_type : {0, 2}) {
        for (int scale : {0, 1}) {
            const double threshold = 0.634521682242439 / ipow20[gain + scale];
            // Values on both sides of the threshold, line by line.
            std::uniform_real_distribution<double> near(0.85 * threshold, 1.15 * threshold);
            double mag34[576];
            for (double& v : mag34) v = near(rng);
            mag34[7] = threshold;  // not below: kept
            std::memset(&st->half_step_flags, 0, sizeof st->half_step_flags);
            for (int sfb = 0; sfb < LONG_SCALEFAC_BANDS; ++sfb) st->half_step_flags.l[sfb] = sfb % 3 != 1;
            for (int sfb = 0; sfb < SHORT_SCALEFAC_BANDS; ++sfb)
                for (int w = 0; w < 3; ++w) st->half_step_flags.s[sfb][w] = (sfb + w) % 2;

            // The lines each band covers in the granule's order.
            std::vector<bool> half_line(576, false);
            int j = 0;
            if (block_type == 0) {
                for (int sfb = 0; sfb < LONG_SCALEFAC_BANDS; ++sfb)
                    for (int k = st->band_bounds.l[sfb]; k < st->band_bounds.l[sfb + 1]; ++k, ++j)
                        half_line[static_cast<size_t>(j)] = st->half_step_flags.l[sfb] != 0;
            } else {
                for (int sfb = 0; sfb < SHORT_SCALEFAC_BANDS; ++sfb)
                    for (int w = 0; w < 3; ++w)
                        for (int k = st->band_bounds.s[sfb]; k < st->band_bounds.s[sfb + 1]; ++k, ++j)
                            half_line[static_cast<size_t>(j)] = st->half_step_flags.s[sfb][w] != 0;
            }
            int expected[576];
            quantize_xrpow_ISO(mag34, expected, ipow20[gain]);
            int dropped = 0;
            for (int i = 0; i < 576; ++i) {
                if (half_line[static_cast<size_t>(i)] && mag34[i] < threshold && expected[i] != 0) {
                    expected[i] = 0;
                    ++dropped;
                }
            }
            ASSERT_GT(dropped, 20);
            for (const char* level : kernel_levels()) {
                std::unique_ptr<granule_coding> gi(new granule_coding());
                gi->block_type = block_type;
                gi->global_gain = gain;
                gi->scalefac_scale = scale;
                gi->long_band_end = block_type == 2 ? 0 : LONG_SCALEFAC_BANDS;
                gi->short_band_start = block_type == 2 ? 0 : SHORT_SCALEFAC_BANDS;
                count_bits(st.get(), gi->quantized, mag34, gi.get());
                for (int i = 0; i < 576; ++i)
                    ASSERT_EQ(gi->quantized[i], expected[i]) << "line " << i << " block type " << block_type
                                                             << " scale " << scale << " at " << level;
            }
        }
    }
}

TEST(BitCountingFastPaths, CountBitsEqualsFullQuantization) {
    fill_power_tables();
    auto st = make_state(3);
    std::mt19937 rng(5);
    std::exponential_distribution<double> level(1.0);
    int refused = 0, counted = 0;
    for (int quantization : {1, 0}) {
        st->quantization = quantization;
        for (int end : {0, 4, 100, 418, 444, 572, 576}) {
            double mag34[576];
            for (int i = 0; i < 576; ++i) mag34[i] = i < end ? 30.0 * level(rng) * std::exp(-i / 150.0) : 0.0;
            if (end > 8) mag34[end - 5] = 0.0;  // a zero inside the coded part
            for (int gain : {120, 150, 190, 230}) {
                std::unique_ptr<granule_coding> gi(new granule_coding());
                gi->global_gain = gain;
                gi->long_band_end = LONG_SCALEFAC_BANDS;
                gi->short_band_start = SHORT_SCALEFAC_BANDS;
                int ix[576];
                std::fill(ix, ix + 576, 77);  // stale values from an earlier trial
                const int bits = count_bits(st.get(), ix, mag34, gi.get());

                std::unique_ptr<granule_coding> ref(new granule_coding());
                ref->global_gain = gain;
                ref->long_band_end = LONG_SCALEFAC_BANDS;
                ref->short_band_start = SHORT_SCALEFAC_BANDS;
                double largest = 0.0;
                for (double v : mag34) largest = std::max(largest, v);
                if (largest > MAX_QUANTIZED_VALUE / ipow20[gain]) {
                    EXPECT_EQ(bits, UNCODABLE_BITS) << "end " << end << " gain " << gain;
                    ++refused;
                    continue;
                }
                int full[576];
                if (quantization)
                    quantize_xrpow(mag34, full, ipow20[gain]);
                else
                    quantize_xrpow_ISO(mag34, full, ipow20[gain]);
                const int ref_bits = count_quantized_bits(st.get(), full, ref.get());
                ASSERT_EQ(bits, ref_bits) << "end " << end << " gain " << gain;
                ASSERT_EQ(std::memcmp(ix, full, sizeof ix), 0) << "end " << end << " gain " << gain;
                EXPECT_TRUE(same_division(*gi, *ref));
                ++counted;
            }
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(counted, 20);
}

}  // namespace
