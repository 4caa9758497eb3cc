// Psychoacoustic set-up: threshold of hearing, Bark scale, spreading function,
// the partition layout of every output rate, and the set-up's failure path.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "analysis/psymodel_init.h"
#include "test_psy_support.h"

namespace {

TEST(PsyInit, AthKnownValues) {
    mupa_settings s{};
    s.ATHtype = -1;  // the default curve: v = 0
    EXPECT_NEAR(ATHformula(1000.0, &s), 3.42684, 1e-5);
    // Held at the 10 Hz and 18 kHz limits; below -0.3 Hz it is 3410 Hz.
    EXPECT_DOUBLE_EQ(ATHformula(5.0, &s), ATHformula(10.0, &s));
    EXPECT_NEAR(ATHformula(10.0, &s), 144.9, 0.05);
    EXPECT_DOUBLE_EQ(ATHformula(25000.0, &s), ATHformula(18000.0, &s));
    EXPECT_DOUBLE_EQ(ATHformula(-1.0, &s), ATHformula(3410.0, &s));
    EXPECT_DOUBLE_EQ(ATHformula(-0.2, &s), ATHformula(10.0, &s));

    // The curve parameter by ATH type.
    struct row {
        int type;
        int vbr;
        int q;
        double v;
        double added;
    };
    const row rows[] = {{0, vbr_off, 4, 9, 0}, {1, vbr_off, 4, -1, 0}, {2, vbr_off, 4, 0, 0},
                        {3, vbr_off, 4, 1, 6}, {4, vbr_off, 4, 0, 0},  {4, vbr_kv, 7, 7, 0},
                        {4, vbr_zq, 3, 3, 0},  {4, vbr_kvzq, 9, 9, 0}, {4, vbr_abr, 7, 0, 0},
                        {5, vbr_off, 4, 0, 0}};
    for (const row& r : rows) {
        s.ATHtype = r.type;
        s.VBR = static_cast<vbr_mode>(r.vbr);
        s.VBR_q = r.q;
        for (double f : {50.0, 1000.0, 12000.0}) {
            EXPECT_DOUBLE_EQ(ATHformula(f, &s), ATHformula_vorl(f, r.v) + r.added) << "type " << r.type;
        }
    }
    // v moves only the x^4 term: at 16 kHz each step of v is 0.04e-3 x^4 dB.
    EXPECT_NEAR(ATHformula_vorl(16000.0, 1.0) - ATHformula_vorl(16000.0, 0.0), 0.04e-3 * std::pow(16.0, 4), 1e-9);
}

TEST(PsyInit, BarkAndSpreading) {
    EXPECT_NEAR(freq2bark(1000.0), 8.51053, 1e-5);
    EXPECT_DOUBLE_EQ(freq2bark(-50.0), 0.0);
    EXPECT_NEAR(s3_func(0.0), 1.5130440, 1e-6);
    // Far distances are exactly zero; the function falls faster upwards
    // (masker above the maskee) than downwards.
    EXPECT_EQ(s3_func(-50.0), 0.0);
    EXPECT_EQ(s3_func(20.0), 0.0);
    EXPECT_GT(s3_func(-1.0), s3_func(1.0));
    EXPECT_GT(s3_func(0.0), s3_func(0.3));
}

struct rate_row {
    int rate;
    int long_parts;
    int short_parts;
};

class PartitionLayout : public ::testing::TestWithParam<rate_row> {};

TEST_P(PartitionLayout, CountsAndCoverage) {
    const rate_row r = GetParam();
    psy_test::instance inst(r.rate);
    ASSERT_EQ(psymodel_init(&inst.settings), 0);
    const psy_partitions& p = inst.state->partitions;
    EXPECT_EQ(p.long_parts, r.long_parts);
    EXPECT_EQ(p.short_parts, r.short_parts);
    EXPECT_EQ(p.long_parts_used, p.long_parts);
    EXPECT_EQ(p.short_parts_used, p.short_parts);

    int lines = 0;
    for (int i = 0; i < p.long_parts; ++i) lines += p.long_part_lines[i];
    EXPECT_EQ(lines, 513);
    lines = 0;
    for (int i = 0; i < p.short_parts; ++i) lines += p.short_part_lines[i];
    EXPECT_EQ(lines, 129);

    // Band edges map to partitions in order; the weights are halves but at the ends.
    for (int b = 0; b < 22; ++b) {
        EXPECT_LE(p.band_low_part_l[b], p.band_high_part_l[b]);
        if (b > 0) {
            EXPECT_GE(p.band_low_part_l[b], p.band_high_part_l[b - 1]);
        }
    }
    EXPECT_EQ(p.band_low_weight_l[0], 1.0);
    EXPECT_EQ(p.band_high_weight_l[21], 1.0);
    EXPECT_EQ(p.band_high_weight_l[0], 0.5);
    EXPECT_EQ(p.band_low_weight_s[0], 1.0);
    EXPECT_EQ(p.band_high_weight_s[12], 1.0);

    // Packed rows: each range holds the row's diagonal, and the arrays hold
    // exactly the ranges.
    size_t total = 0;
    for (int i = 0; i < p.long_parts_used; ++i) {
        EXPECT_LE(p.long_spread_range[i][0], i);
        EXPECT_GE(p.long_spread_range[i][1], i == 0 ? 0 : i);
        total += p.long_spread_range[i][1] - p.long_spread_range[i][0] + 1;
    }
    EXPECT_EQ(total, p.long_spread.size());
    total = 0;
    for (int i = 0; i < p.short_parts_used; ++i) total += p.short_spread_range[i][1] - p.short_spread_range[i][0] + 1;
    EXPECT_EQ(total, p.short_spread.size());
    for (double v : p.long_spread) EXPECT_GE(v, 0.0);

    // Equal-loudness weights sum to 1; demasking rises to 1 at 15.5 Bark.
    double sum = 0.0;
    for (float w : inst.state->ath->equal_loudness) sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-5);
    for (int b = 0; b < 22; ++b) {
        EXPECT_GE(p.demask_l[b], std::pow(10.0, -2.5) * 0.999);
        EXPECT_LE(p.demask_l[b], 1.0 + 1e-12);
    }
    EXPECT_NEAR(p.temporal_decay, std::pow(10.0, -19200.0 / r.rate), 1e-12);
    for (int i = 0; i < p.long_parts; ++i) {
        EXPECT_EQ(inst.state->psy->partition_values[i], p.long_min_ratio[i]);
        EXPECT_GT(inst.state->ath->partition_ath[i], 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(NineRates, PartitionLayout,
                         ::testing::Values(rate_row{8000, 48, 39}, rate_row{11025, 52, 47},
                                           rate_row{12000, 54, 47}, rate_row{16000, 56, 48},
                                           rate_row{22050, 61, 46}, rate_row{24000, 60, 46},
                                           rate_row{32000, 58, 43}, rate_row{44100, 63, 40},
                                           rate_row{48000, 62, 39}));

TEST(PsyInit, Layout44100Details) {
    psy_test::instance inst(44100);
    ASSERT_EQ(psymodel_init(&inst.settings), 0);
    const psy_partitions& p = inst.state->partitions;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p.long_part_lines[i], 1) << i;
    EXPECT_EQ(p.long_part_lines[62], 14);
    EXPECT_NEAR(p.temporal_decay, 0.367, 0.001);
    // Equal-loudness step of whole hertz: 43 Hz, so weight i is at 43 (i + 1) Hz.
    const float* w = inst.state->ath->equal_loudness;
    const double ratio = std::pow(10.0, -(ATHformula(43.0 * 2, &inst.settings) - ATHformula(43.0 * 1, &inst.settings)) / 10.0);
    EXPECT_NEAR(w[1] / w[0], ratio, 1e-5 * ratio);
    // Minimum mask ratio: -20 dB at 0 Bark rising to 0 dB at 10 Bark.
    EXPECT_LT(p.long_min_ratio[0], 0.011);
    EXPECT_EQ(p.long_min_ratio[62], 1.0);
    // Tonality range by the 8871.7 Hz limit.
    EXPECT_EQ(inst.state->tonality_first_line, 6);
    EXPECT_EQ(inst.state->tonality_last_line, static_cast<int>(1024.0 * 8871.7f / 44100));
    EXPECT_EQ(inst.state->tonality[512], 0.4f);
    EXPECT_EQ(inst.state->pending_block_type[0], 2);
    EXPECT_EQ(inst.state->threshold[3].s[12][2], 1e20);
    EXPECT_EQ(inst.state->thr_short_prev2[3][63], 1.0);
}

TEST(PsyInit, Layout8000TopBands) {
    psy_test::instance inst(8000);
    ASSERT_EQ(psymodel_init(&inst.settings), 0);
    const psy_partitions& p = inst.state->partitions;
    for (int b = 17; b <= 21; ++b) {
        EXPECT_EQ(p.band_low_part_l[b], 47) << b;
        EXPECT_EQ(p.band_high_part_l[b], 47) << b;
    }
    // Whole-hertz loudness step of 7 Hz.
    const float* w = inst.state->ath->equal_loudness;
    const double ratio = std::pow(10.0, -(ATHformula(14.0, &inst.settings) - ATHformula(7.0, &inst.settings)) / 10.0);
    EXPECT_NEAR(w[1] / w[0], ratio, 1e-5 * ratio);
}

TEST(PsyInit, MaskAdditionLimitsSetOnce) {
    psy_test::instance inst(44100);
    ASSERT_EQ(psymodel_init(&inst.settings), 0);
    EXPECT_DOUBLE_EQ(ma_max_i1, std::pow(10.0, 9.0 / 16.0));
    EXPECT_DOUBLE_EQ(ma_min_i1, std::pow(10.0, -9.0 / 16.0));
    EXPECT_DOUBLE_EQ(ma_max_i2, std::pow(10.0, 25.0 / 16.0));
    EXPECT_DOUBLE_EQ(ma_min_i2, std::pow(10.0, -25.0 / 16.0));
    EXPECT_DOUBLE_EQ(ma_max_m, std::pow(10.0, 1.5));
}

// Encoder instances set up in parallel threads all see the same limits, set
// once (run under ThreadSanitizer this also checks the once-only guard).
TEST(PsyInit, ParallelSetUpsShareTheLimits) {
    std::vector<std::unique_ptr<psy_test::instance>> instances;
    for (int i = 0; i < 4; ++i) instances.emplace_back(new psy_test::instance(i % 2 ? 48000 : 22050));
    int results[4] = {1, 1, 1, 1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] { results[i] = psymodel_init(&instances[i]->settings); });
    }
    for (std::thread& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 0);
    EXPECT_DOUBLE_EQ(ma_max_m, std::pow(10.0, 1.5));
    EXPECT_EQ(instances[0]->state->partitions.long_parts, 61);
    EXPECT_EQ(instances[1]->state->partitions.long_parts, 62);
}

TEST(PsyInit, NoOutputRateIsRefused) {
    psy_test::instance inst(44100);
    inst.settings.out_samplerate = 0;
    EXPECT_EQ(psymodel_init(&inst.settings), -1);
    EXPECT_TRUE(inst.state->partitions.long_spread.empty());
}

// A failed set-up leaves no packed array behind, and a retry gives exactly
// the layout of a set-up that never failed (under LeakSanitizer nothing of
// the first attempt is lost).
TEST(PsyInit, RetryAfterPartialFailure) {
    psy_test::instance fresh(44100);
    ASSERT_EQ(psymodel_init(&fresh.settings), 0);
    for (int fail_at : {1, 2, 3}) {
        psy_test::instance inst(44100);
        inst.state->psy_alloc_fail_at = fail_at;
        EXPECT_EQ(psymodel_init(&inst.settings), -1) << fail_at;
        EXPECT_TRUE(inst.state->partitions.long_spread.empty()) << fail_at;
        EXPECT_TRUE(inst.state->partitions.short_spread.empty()) << fail_at;
        EXPECT_EQ(inst.state->partitions.long_spread.capacity(), 0u) << fail_at;
        inst.state->psy_alloc_fail_at = 0;
        ASSERT_EQ(psymodel_init(&inst.settings), 0);
        EXPECT_EQ(inst.state->partitions.long_spread, fresh.state->partitions.long_spread);
        EXPECT_EQ(inst.state->partitions.short_spread, fresh.state->partitions.short_spread);
        // A second successful run replaces the arrays rather than adding to them.
        ASSERT_EQ(psymodel_init(&inst.settings), 0);
        EXPECT_EQ(inst.state->partitions.long_spread.size(), fresh.state->partitions.long_spread.size());
    }
}

TEST(PsyInit, LoudnessOfFlatSpectrum) {
    psy_test::instance inst(44100);
    ASSERT_EQ(psymodel_init(&inst.settings), 0);
    float power[513];
    for (float& v : power) v = 1e10f;
    power[512] = 1e30f;  // line 512 is not used
    // Weights sum to 1: a flat spectrum of e gives 8.974871e-12 e.
    EXPECT_NEAR(psycho_loudness_approx(power, inst.state), 8.974871e-12 * 1e10, 1e-4);
}

}  // namespace

namespace {

// With the experimental tuning on, the short rows carry snr_s folded in and
// the attack thresholds get their defaults unless a preset tuning is active.
TEST(PsyInit, ExperimentalTuningVariant) {
    psy_test::instance plain(44100), yb(44100), preset(44100);
    yb.state->yb_psy.enabled = 1;
    preset.state->yb_psy.enabled = 1;
    preset.state->preset_tune.active = 1;
    preset.state->preset_tune.attack_threshold = 77;
    ASSERT_EQ(psymodel_init(&plain.settings), 0);
    ASSERT_EQ(psymodel_init(&yb.settings), 0);
    ASSERT_EQ(psymodel_init(&preset.settings), 0);
    const psy_partitions& a = plain.state->partitions;
    const psy_partitions& b = yb.state->partitions;
    ASSERT_EQ(a.short_spread.size(), b.short_spread.size());
    size_t k = 0;
    for (int i = 0; i < a.short_parts_used; ++i) {
        for (int j = a.short_spread_range[i][0]; j <= a.short_spread_range[i][1]; ++j, ++k) {
            EXPECT_DOUBLE_EQ(b.short_spread[k], a.short_spread[k] * a.snr_s[i]);
        }
    }
    EXPECT_EQ(a.long_spread, b.long_spread);
    EXPECT_EQ(yb.state->preset_tune.attack_threshold, 150);
    EXPECT_EQ(yb.state->preset_tune.attack_threshold_side, 300);
    EXPECT_EQ(preset.state->preset_tune.attack_threshold, 77);
    EXPECT_EQ(plain.state->preset_tune.attack_threshold, 0);
    EXPECT_EQ(yb.state->yb_psy.prev_subblock_energy[3][8], 100.0f);
    EXPECT_EQ(yb.state->yb_psy.prev_short_thr[2][12][2], 1e20f);
}

}  // namespace
