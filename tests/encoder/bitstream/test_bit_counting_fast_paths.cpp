// The bit counter's shortcuts give exactly what the plain computations give:
// the division search priced from per-band costs against the same search run
// through the line-by-line chooser, and count_bits quantizing only the nonzero
// lines against a quantization of all 576.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "encoder_state.h"
#include "quantization/quantizer.h"
#include "bitstream/bit_counting.h"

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
