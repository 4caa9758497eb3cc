// Quantizer tables, the two quantizers, the fast logarithm, the band ATH, the
// allowed distortion and the noise measurement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "encoder_state.h"
#include "mupa.h"
#include "analysis/psymodel_init.h"
#include "quantization/quantizer.h"

namespace {

// A zeroed settings object and internal state at 44100 Hz, with the tables of
// iteration_init built.
struct QuantFixture : ::testing::Test {
    std::unique_ptr<mupa_settings> settings{new mupa_settings()};
    std::unique_ptr<encoder_state> state{new encoder_state()};
    std::unique_ptr<ath_state> ath{new ath_state()};

    void SetUp() override {
        settings->internal_state = state.get();
        settings->out_samplerate = 44100;
        settings->ATHtype = 2;
        settings->VBR = vbr_off;
        settings->quality = 5;
        state->ath = ath.get();
        state->ath->adjust_factor = 1.0;
        state->masking_factor = 1.0;
        set_row(3);
        init_log_table();
        iteration_init(settings.get());
    }

    void set_row(int row) {
        const scalefac_band_edges& r = sfBandIndex[row];
        for (int i = 0; i < 23; ++i) state->band_bounds.l[i] = r.l[i];
        for (int i = 0; i < 14; ++i) state->band_bounds.s[i] = r.s[i];
    }

    int lw(int sfb) const { return state->band_bounds.l[sfb + 1] - state->band_bounds.l[sfb]; }
    int sw(int sfb) const { return state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb]; }
};

// A granule record with every field zero.
std::unique_ptr<granule_coding> blank_granule() {
    std::unique_ptr<granule_coding> gi(new granule_coding());
    std::memset(gi.get(), 0, sizeof(granule_coding));
    return gi;
}

void fill(sfb_values* v, double x) {
    for (double& e : v->l) e = x;
    for (auto& row : v->s)
        for (double& e : row) e = x;
}

double db(double r) { return 10.0 * std::log10(r > 1e-20 ? r : 1e-20); }

TEST_F(QuantFixture, PowerTableValues) {
    EXPECT_NEAR(adj43asm[1], -0.0946036, 5e-8);
    EXPECT_DOUBLE_EQ(adj43asm[0], 0.0);
    EXPECT_NEAR(pow20[255], 2435.4962, 5e-5);
    EXPECT_NEAR(ipow20[329] / 1.91985e-7, 1.0, 5e-6);
    EXPECT_DOUBLE_EQ(pow20[210], 1.0);
    EXPECT_DOUBLE_EQ(ipow20[210], 1.0);
    EXPECT_EQ(iipow20_, &iipow20[210]);
    EXPECT_DOUBLE_EQ(iipow20_[0], 1.0);
    EXPECT_NEAR(iipow20_[-210], std::pow(2.0, -210 * 0.1875), 1e-30);
    EXPECT_NEAR(iipow20_[119] * ipow20[329], 1.0, 1e-12);
    EXPECT_NEAR(pow43[8], 16.0, 1e-12);
    EXPECT_NEAR(pow43[MAX_QUANTIZED_VALUE + 1], std::pow(8207.0, 4.0 / 3.0), 1e-6);
    // adj43asm[i] = i - 0.5 - (mean of the two neighbouring 4/3 powers)^0.75.
    for (int i : {2, 15, 100, 8207}) {
        double expect = (i - 0.5) - std::pow(0.5 * (std::pow(i - 1.0, 4.0 / 3.0) + std::pow(i, 4.0 / 3.0)), 0.75);
        EXPECT_NEAR(adj43asm[i], expect, 1e-9) << i;
    }
}

TEST_F(QuantFixture, IterationInitRunsOncePerInstance) {
    EXPECT_EQ(state->quantizer_tables_built, 1);
    EXPECT_EQ(state->l3_side.main_data_begin, 0);
    state->ath->band_ath_l[0] = -5.0;
    state->l3_side.main_data_begin = 7;
    iteration_init(settings.get());
    EXPECT_EQ(state->ath->band_ath_l[0], -5.0);
    EXPECT_EQ(state->l3_side.main_data_begin, 7);
}

TEST(SfBandIndex, RowsFollowTheEncoderRateOrder) {
    // Row 0 is 22050 Hz, row 3 44100 Hz, rows 6 and 7 repeat the 16000 Hz bands.
    EXPECT_EQ(sfBandIndex[0].l[1], 6);
    EXPECT_EQ(sfBandIndex[0].s[5], 24);
    EXPECT_EQ(sfBandIndex[2].s[5], 26);
    EXPECT_EQ(sfBandIndex[3].l[21], 418);
    EXPECT_EQ(sfBandIndex[4].l[21], 384);
    EXPECT_EQ(sfBandIndex[5].l[21], 550);
    EXPECT_EQ(sfBandIndex[8].l[1], 12);
    EXPECT_EQ(sfBandIndex[8].s[10], 162);
    for (int row = 0; row < 9; ++row) {
        EXPECT_EQ(sfBandIndex[row].l[0], 0);
        EXPECT_EQ(sfBandIndex[row].l[22], 576);
        EXPECT_EQ(sfBandIndex[row].s[13], 192);
    }
    for (int i = 0; i < 23; ++i) {
        EXPECT_EQ(sfBandIndex[6].l[i], sfBandIndex[2].l[i]);
        EXPECT_EQ(sfBandIndex[7].l[i], sfBandIndex[2].l[i]);
    }
    for (int i = 0; i < 14; ++i) EXPECT_EQ(sfBandIndex[6].s[i], sfBandIndex[2].s[i]);
}

TEST(ScalefactorTables, WidthsPartitionsAndPretab) {
    const int slen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
    const int slen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(slen1_tab[i], slen1[i]);
        EXPECT_EQ(slen2_tab[i], slen2[i]);
    }
    EXPECT_EQ(nr_of_sfb_block[0][0][0], 6);
    EXPECT_EQ(nr_of_sfb_block[2][1][1], 18);
    EXPECT_EQ(nr_of_sfb_block[5][2][1], 18);
    const int pre[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
    for (int i = 0; i < 22; ++i) EXPECT_EQ(pretab[i], pre[i]);
}

// Value v quantized alone (mag34 = v, step multiplier 1).
int quantize_one(double v, bool iso, double istep = 1.0) {
    double mag34[576] = {};
    int ix[576];
    mag34[5] = v / istep;
    if (iso)
        quantize_xrpow_ISO(mag34, ix, istep);
    else
        quantize_xrpow(mag34, ix, istep);
    return ix[5];
}

TEST_F(QuantFixture, QuantizeXrpowRoundsAtTheDequantizedMidpoint) {
    struct Case {
        double v;
        int adjusted;
        int iso;
    };
    const Case cases[] = {
        {0.0, 0, 0},   {0.4, 0, 0},   {0.59, 0, 0},  {0.60, 1, 1},  {1.0, 1, 1},
        {1.52, 1, 1},  {1.55, 2, 1},  {1.60, 2, 2},  {2.55, 3, 2},  {8206.0, 8206, 8206},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quantize_one(c.v, false), c.adjusted) << c.v;
        EXPECT_EQ(quantize_one(c.v, true), c.iso) << c.v;
        EXPECT_EQ(quantize_one(c.v, false, 0.5), c.adjusted) << c.v << " at istep 0.5";
    }
}

TEST_F(QuantFixture, QuantizeXrpowMatchesTheMidpointRuleEverywhere) {
    // ix = k + 1 exactly when v reaches the 3/4 power of the mean of k^(4/3)
    // and (k+1)^(4/3), k = floor(v); and the ISO rule is round(v - 0.0946).
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> dist(0.0, 40.0);
    double mag34[576];
    int ix[576], iso[576];
    for (double& m : mag34) m = dist(rng);
    mag34[0] = 8205.7;
    quantize_xrpow(mag34, ix, 1.0);
    quantize_xrpow_ISO(mag34, iso, 1.0);
    for (int i = 0; i < 576; ++i) {
        const double v = mag34[i];
        const double k = std::floor(v);
        const double mid = std::pow(0.5 * (std::pow(k, 4.0 / 3.0) + std::pow(k + 1, 4.0 / 3.0)), 0.75);
        EXPECT_EQ(ix[i], static_cast<int>(k) + (v >= mid ? 1 : 0)) << v;
        EXPECT_EQ(iso[i], static_cast<int>(std::nearbyint(v - 0.0946))) << v;
    }
}

// Runs of every length that is a multiple of four at the level in use (the CI
// runs it at every level): each value by the midpoint rule, the lines past the
// run untouched (the AVX2 form takes eight lines per step and four at the end).
TEST_F(QuantFixture, QuantizeXrpowLinesEveryRunLength) {
    std::mt19937 rng(777);
    std::uniform_real_distribution<double> small(0.0, 9.0);
    std::uniform_real_distribution<double> large(0.0, 8206.0);
    double mag34[576];
    for (int i = 0; i < 576; ++i) mag34[i] = (i % 3 == 0) ? large(rng) : small(rng);
    int expected[576];
    for (int i = 0; i < 576; ++i) {
        const double v = mag34[i];
        const double k = std::floor(v);
        const double mid = std::pow(0.5 * (std::pow(k, 4.0 / 3.0) + std::pow(k + 1, 4.0 / 3.0)), 0.75);
        expected[i] = static_cast<int>(k) + (v >= mid ? 1 : 0);
    }
    {
        for (int lines = 0; lines <= 576; lines += 4) {
            int ix[576];
            std::fill(ix, ix + 576, -7);
            quantize_xrpow_lines(mag34, ix, 1.0, lines);
            for (int i = 0; i < lines; ++i)
                ASSERT_EQ(ix[i], expected[i]) << "line " << i << " of " << lines ;
            for (int i = lines; i < 576; ++i) ASSERT_EQ(ix[i], -7) << "line " << i << " past " << lines;
        }
    }
}

TEST(FastLog2, TableAndInterpolation) {
    init_log_table();
    EXPECT_EQ(log_table[0], 0.0f);
    EXPECT_EQ(log_table[512], 1.0f);
    EXPECT_EQ(log_table[256], static_cast<float>(std::log(1.5) / std::log(2.0)));
    EXPECT_EQ(fast_log2(1.0f), 0.0f);
    EXPECT_EQ(fast_log2(2.0f), 1.0f);
    EXPECT_EQ(fast_log2(0.75f), -1.0f + log_table[256]);
    // 1 + 1/1024: top nine mantissa bits 0, next fourteen bits half-way.
    EXPECT_EQ(fast_log2(1.0f + 1.0f / 1024.0f), 0.5f * log_table[0] + 0.5f * log_table[1]);
    for (float x : {1e-20f, 3e-7f, 0.1f, 0.368f, 1.7f, 999.0f, 3.4e38f})
        EXPECT_NEAR(fast_log2(x), std::log2(x), 2e-5) << x;
}

TEST_F(QuantFixture, AthAdjustByFactor) {
    const double o = 90.30873362, p = 94.82444863;
    const double floor = -10.0;
    // Factor 1: the energy scaled by 10^((o - p)/10).
    EXPECT_NEAR(athAdjust(1.0, 1e-3, floor) / (1e-3 * std::pow(10.0, 0.1 * (o - p))), 1.0, 1e-12);
    // Factor 0.01: the dB distance to the floor shrinks by w = 1 - 40/o.
    const double w = 1.0 + 10.0 * std::log10(1e-4) / o;
    const double u = 10.0 * std::log10(1e-3) - floor;
    EXPECT_NEAR(athAdjust(0.01, 1e-3, floor), std::pow(10.0, 0.1 * (w * u + floor + o - p)), 1e-15);
    // A factor whose square is below 1e-20 leaves only the floor.
    EXPECT_DOUBLE_EQ(athAdjust(1e-11, 1e-3, floor), std::pow(10.0, 0.1 * (floor + o - p)));
    EXPECT_DOUBLE_EQ(athAdjust(1e-11, 5.0, floor), athAdjust(1e-11, 1e-3, floor));
}

// The dB sum is taken from the left, w u + floor, then + o, then - o': with these
// inputs the grouping w u + (floor + o - o') gives another last bit.
TEST_F(QuantFixture, AthAdjustSumsFromTheLeft) {
    const double o = 90.30873362, p = 94.82444863;
    const struct {
        double a, x, floor;
    } cases[] = {{0.5, 0.02, -10.0}, {0.1, 0.001, -10.0}, {0.01, 0.02, -5.0}, {0.25, 0.02, -0.5}};
    for (const auto& c : cases) {
        const double u = 10.0 * std::log10(c.x) - c.floor;
        const double w = 1.0 + 10.0 * std::log10(c.a * c.a) / o;
        const double left_to_right = std::pow(10.0, 0.1 * (((w * u + c.floor) + o) - p));
        const double regrouped = std::pow(10.0, 0.1 * (w * u + (c.floor + o - p)));
        ASSERT_NE(left_to_right, regrouped) << c.a << " " << c.x;  // the case tells them apart
        EXPECT_EQ(athAdjust(c.a, c.x, c.floor), left_to_right) << c.a << " " << c.x << " " << c.floor;
    }
}

TEST_F(QuantFixture, ComputeAthTakesTheBandMinimumAndTheFloorAt3410Hz) {
    double l[LONG_BANDS], s[SHORT_BANDS];
    compute_ath(settings.get(), l, s);
    for (int sfb : {0, 7, 21}) {
        double amin = 1e99;
        for (int i = state->band_bounds.l[sfb]; i < state->band_bounds.l[sfb + 1]; ++i)
            amin = std::min(amin, std::pow(10.0, (ATHformula(i * 44100.0 / 1152.0, settings.get()) - 114.0) / 10.0));
        EXPECT_NEAR(l[sfb] / amin, 1.0, 1e-12) << sfb;
    }
    double smin = 1e99;
    for (int i = state->band_bounds.s[4]; i < state->band_bounds.s[5]; ++i)
        smin = std::min(smin, ATHmdct(settings.get(), i * 44100.0 / 384.0));
    EXPECT_DOUBLE_EQ(s[4], smin);
    // Below -0.3 Hz the curve reads 3410 Hz (before the clamp to 10 Hz).
    EXPECT_DOUBLE_EQ(ATHmdct(settings.get(), -1.0), ATHmdct(settings.get(), 3410.0));
    EXPECT_NEAR(state->ath->ath_floor, ATHformula(3410.0, settings.get()) - 114.0, 1e-9);

    settings->ATHlower = 6.0f;
    double l6[LONG_BANDS], s6[SHORT_BANDS];
    compute_ath(settings.get(), l6, s6);
    EXPECT_NEAR(l6[3] / l[3], std::pow(10.0, -0.6), 1e-12);
    EXPECT_NEAR(state->ath->ath_floor, ATHformula(3410.0, settings.get()) - 120.0, 1e-9);
}

TEST_F(QuantFixture, ComputeAthWithoutAthKeepsTheFloorFromTheCurve) {
    settings->noATH = 1;
    double l[LONG_BANDS], s[SHORT_BANDS];
    compute_ath(settings.get(), l, s);
    for (double v : l) EXPECT_EQ(v, 1e-37);
    for (double v : s) EXPECT_EQ(v, 1e-37);
    EXPECT_NEAR(state->ath->ath_floor, ATHformula(3410.0, settings.get()) - 114.0, 1e-9);
}

TEST_F(QuantFixture, ExtremeAthLowerNeverReachesZero) {
    // 10^(-1e6/10) underflows to 0; the band ATH stays at 1e-37 and the VBR
    // adjustment stays finite.
    settings->ATHlower = 1e6f;
    double l[LONG_BANDS], s[SHORT_BANDS];
    compute_ath(settings.get(), l, s);
    for (double v : l) EXPECT_EQ(v, 1e-37);
    for (double v : s) EXPECT_EQ(v, 1e-37);
    EXPECT_TRUE(std::isfinite(state->ath->ath_floor));
    for (double a : {1.0, 0.01, 1e-12}) {
        const double adj = athAdjust(a, l[0], state->ath->ath_floor);
        EXPECT_TRUE(std::isfinite(adj)) << a;
        EXPECT_GE(adj, 0.0);
    }
}

// ---------------------------------------------------------------- calc_xmin

struct XminFixture : QuantFixture {
    std::unique_ptr<granule_coding> gi = blank_granule();
    masking_ratio ratio{};
    sfb_values xmin{};

    void SetUp() override {
        QuantFixture::SetUp();
        for (double& v : state->ath->band_ath_l) v = 1e-9;
        for (double& v : state->ath->band_ath_s) v = 1e-9;
        fill(&ratio.energy, 0.0);
        fill(&ratio.threshold, 0.0);
        fill(&xmin, -1.0);
    }
    void long_block(bool sfb21) {
        gi->block_type = 0;
        gi->noise_lmax = sfb21 ? 22 : 21;
        gi->short_band_start = 12;
        gi->noise_smax = 0;
    }
    void short_block(bool sfb21) {
        gi->block_type = 2;
        gi->noise_lmax = 0;
        gi->short_band_start = 0;
        gi->noise_smax = sfb21 ? 13 : 12;
    }
};

TEST_F(XminFixture, LongBandsSumInSinglePrecision) {
    long_block(false);
    // Each 4e-8 added to 1 rounds away in single precision (their double sum would
    // not): the band energy per line is exactly 0.25.
    gi->xr[0] = 1.0;
    gi->xr[1] = gi->xr[2] = gi->xr[3] = 2e-4;
    ratio.energy.l[0] = 2.0;
    ratio.threshold.l[0] = 0.5;
    // Band 1: masking energy 0 gives the ATH (times the width).
    gi->xr[4] = 3.0;
    // Band 2: a masking value below the ATH is raised to it.
    gi->xr[8] = 1e-3;
    ratio.energy.l[2] = 1.0;
    ratio.threshold.l[2] = 1e-6;
    state->masking_factor = 2.0;

    const int over = calc_xmin(settings.get(), &ratio, gi.get(), &xmin);
    EXPECT_EQ(xmin.l[0], 0.25 * 0.5 * 2.0 / 2.0 * 4);
    EXPECT_EQ(xmin.l[1], 1e-9 * 4);
    EXPECT_EQ(xmin.l[2], 1e-9 * 4);
    EXPECT_EQ(xmin.l[3], 1e-9 * 4);
    // Bands 0, 1, 2 hold energy above the ATH (per line: 0.25, 2.25, 2.5e-7).
    EXPECT_EQ(over, 3);
    // Band 21 is not measured and keeps its value; short bands untouched.
    EXPECT_EQ(xmin.l[21], -1.0);
    EXPECT_EQ(xmin.s[0][0], -1.0);
}

TEST_F(XminFixture, Band21OnlyWithItsFlag) {
    long_block(true);
    gi->xr[500] = 2.0;
    const int over = calc_xmin(settings.get(), &ratio, gi.get(), &xmin);
    EXPECT_EQ(xmin.l[21], 1e-9 * lw(21));
    EXPECT_EQ(over, 1);
}

TEST_F(XminFixture, AthOnlyIgnoresTheMaskingRatio) {
    long_block(false);
    settings->ATHonly = 1;
    gi->xr[0] = 10.0;
    ratio.energy.l[0] = 1.0;
    ratio.threshold.l[0] = 1.0;
    state->ath->adjust_factor = 0.5;
    calc_xmin(settings.get(), &ratio, gi.get(), &xmin);
    EXPECT_EQ(xmin.l[0], 0.5 * 1e-9 * 4);
}

TEST_F(XminFixture, VbrMethodsAdjustTheAth) {
    long_block(false);
    state->ath->adjust_factor = 0.1;
    state->ath->ath_floor = -5.0;
    for (vbr_mode mode : {vbr_zq, vbr_kvzq, vbr_off, vbr_abr, vbr_kv}) {
        settings->VBR = mode;
        fill(&xmin, -1.0);
        calc_xmin(settings.get(), &ratio, gi.get(), &xmin);
        const double ath = (mode == vbr_zq || mode == vbr_kvzq) ? athAdjust(0.1, 1e-9, -5.0) : 0.1 * 1e-9;
        EXPECT_DOUBLE_EQ(xmin.l[5], ath * lw(5)) << mode;
    }
}

TEST_F(XminFixture, ShortBandsByWindowInBandMajorOrder) {
    short_block(false);
    // Short band 1 (lines 12..23 band-major): window 0 lines 12-15, 1: 16-19, 2: 20-23.
    const int w = sw(1);
    ASSERT_EQ(w, 4);
    gi->xr[12] = 2.0;                 // window 0: energy 4 over 4 lines
    gi->xr[16] = 1.0;                 // window 1: 1 / 4
    gi->xr[20] = gi->xr[21] = 1.0;    // window 2: 2 / 4
    for (int k = 0; k < 3; ++k) {
        ratio.energy.s[1][k] = 1.0;
        ratio.threshold.s[1][k] = 0.1;
    }
    const int over = calc_xmin(settings.get(), &ratio, gi.get(), &xmin);
    EXPECT_DOUBLE_EQ(xmin.s[1][0], 1.0 * 0.1 * 4);
    EXPECT_DOUBLE_EQ(xmin.s[1][1], 0.25 * 0.1 * 4);
    EXPECT_DOUBLE_EQ(xmin.s[1][2], 0.5 * 0.1 * 4);
    EXPECT_EQ(over, 3);
    EXPECT_EQ(xmin.s[12][0], -1.0);  // band 12 not measured without its flag
    EXPECT_EQ(xmin.l[0], -1.0);      // no long bands in a short block

    settings->ATHshort = 1;
    calc_xmin(settings.get(), &ratio, gi.get(), &xmin);
    EXPECT_EQ(xmin.s[1][0], 1e-9 * 4);
}

// Every band's energy is its own serial single-precision sum in line order,
// whatever the widths of its neighbours (bands are summed two at a time).
TEST_F(XminFixture, EveryBandEnergyIsItsOwnSerialFloatSum) {
    std::mt19937 rng(4242);
    std::uniform_real_distribution<double> dist(-3000.0, 3000.0);
    for (int i = 0; i < 576; ++i) gi->xr[i] = dist(rng);
    fill(&ratio.energy, 1.0);
    fill(&ratio.threshold, 1.0);
    const double masking = state->masking_factor;
    auto serial = [&](int from, int width) {
        float en = 0.0f;
        for (int l = from; l < from + width; ++l) en = static_cast<float>(en + gi->xr[l] * gi->xr[l]);
        return en / width;
    };
    long_block(true);
    calc_xmin(settings.get(), &ratio, gi.get(), &xmin);
    for (int sfb = 0; sfb < 22; ++sfb) {
        const int from = state->band_bounds.l[sfb];
        const int width = state->band_bounds.l[sfb + 1] - from;
        const float en = serial(from, width);
        EXPECT_EQ(xmin.l[sfb], en * 1.0 * masking / 1.0 * width) << "long band " << sfb;
    }
    short_block(true);
    calc_xmin(settings.get(), &ratio, gi.get(), &xmin);
    int j = 0;
    for (int sfb = 0; sfb < 13; ++sfb) {
        const int width = state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb];
        for (int b = 0; b < 3; ++b, j += width) {
            const float en = serial(j, width);
            EXPECT_EQ(xmin.s[sfb][b], en * 1.0 * masking / 1.0 * width) << "short band " << sfb << " window " << b;
        }
    }
}

TEST_F(XminFixture, MixedBlockContinuesAfterTheLongBands) {
    gi->block_type = 2;
    gi->noise_lmax = 8;
    gi->short_band_start = 3;
    gi->noise_smax = 12;
    // Long bands 0-7 cover lines 0..35; short band 3 window 0 starts at line 36.
    gi->xr[36] = 2.0;
    ratio.energy.s[3][0] = 1.0;
    ratio.threshold.s[3][0] = 1.0;
    const int over = calc_xmin(settings.get(), &ratio, gi.get(), &xmin);
    EXPECT_DOUBLE_EQ(xmin.s[3][0], 4.0);
    EXPECT_EQ(over, 1);
    EXPECT_EQ(xmin.s[2][0], -1.0);
    EXPECT_EQ(xmin.l[8], -1.0);
}

TEST_F(XminFixture, TemporalMaskingRaisesLaterWindows) {
    short_block(false);
    state->partitions.temporal_decay = 0.5;
    // Band 0 (width 4): windows' allowed distortions 8, 1, 1 before the masking.
    for (int k = 0; k < 3; ++k) ratio.energy.s[0][k] = 1.0;
    ratio.threshold.s[0][0] = 2.0;
    ratio.threshold.s[0][1] = 0.25;
    ratio.threshold.s[0][2] = 0.25;
    // Band 1: 1, 8, 1 (window 1 already above the decayed window 0).
    for (int k = 0; k < 3; ++k) ratio.energy.s[1][k] = 1.0;
    ratio.threshold.s[1][0] = 0.25;
    ratio.threshold.s[1][1] = 2.0;
    ratio.threshold.s[1][2] = 0.25;
    for (int i = 0; i < 24; ++i) gi->xr[i] = 1.0;

    settings->useTemporal = 0;
    calc_xmin(settings.get(), &ratio, gi.get(), &xmin);
    EXPECT_DOUBLE_EQ(xmin.s[0][0], 8.0);
    EXPECT_DOUBLE_EQ(xmin.s[0][1], 1.0);
    EXPECT_DOUBLE_EQ(xmin.s[0][2], 1.0);

    settings->useTemporal = 1;
    calc_xmin(settings.get(), &ratio, gi.get(), &xmin);
    EXPECT_DOUBLE_EQ(xmin.s[0][0], 8.0);
    EXPECT_DOUBLE_EQ(xmin.s[0][1], 4.5);    // 0.5 x 1 + 0.5 x 8
    EXPECT_DOUBLE_EQ(xmin.s[0][2], 2.75);   // from the raised window 1
    EXPECT_DOUBLE_EQ(xmin.s[1][0], 1.0);
    EXPECT_DOUBLE_EQ(xmin.s[1][1], 8.0);    // 4.5 < 8: unchanged
    EXPECT_DOUBLE_EQ(xmin.s[1][2], 4.5);
}

TEST_F(XminFixture, ExperimentalModelUsesBandTotalsAndGains) {
    state->yb_psy.enabled = 1;
    state->yb_psy.bass_gain = 2.0f;
    state->yb_psy.alto_gain = 4.0f;
    state->yb_psy.treble_gain = 8.0f;
    state->yb_psy.sfb21_gain = 16.0f;
    long_block(true);
    // Band 6 (bass, lines 24-29) and band 14 (treble) hold energy 1 in total.
    gi->xr[24] = 1.0;
    gi->xr[state->band_bounds.l[14]] = 1.0;
    for (int sfb : {6, 14}) {
        ratio.energy.l[sfb] = 1.0;
        ratio.threshold.l[sfb] = 0.5;
    }
    struct Case {
        vbr_mode mode;
        int quality;
        double factor;
    };
    for (Case c : {Case{vbr_off, 1, 0.001}, Case{vbr_abr, 0, 0.001}, Case{vbr_off, 2, 1.0},
                   Case{vbr_zq, 0, 1.0}}) {
        settings->VBR = c.mode;
        settings->quality = c.quality;
        state->ath->ath_floor = -5.0;
        const double ath_l = c.mode == vbr_zq ? athAdjust(1.0, 1e-9, -5.0) : 1e-9;
        calc_xmin(settings.get(), &ratio, gi.get(), &xmin);
        EXPECT_DOUBLE_EQ(xmin.l[6], 0.5 * 2.0 * c.factor) << c.mode << c.quality;   // no width
        EXPECT_DOUBLE_EQ(xmin.l[7], ath_l * 4.0 * c.factor);                       // alto
        EXPECT_DOUBLE_EQ(xmin.l[14], 0.5 * 8.0 * c.factor);
        EXPECT_DOUBLE_EQ(xmin.l[21], ath_l * 16.0 * c.factor);
    }

    // Short bands: per-line energy times the width, then the band's gain.
    short_block(false);
    settings->VBR = vbr_off;
    settings->quality = 5;
    calc_xmin(settings.get(), &ratio, gi.get(), &xmin);
    EXPECT_DOUBLE_EQ(xmin.s[5][0], 1e-9 * sw(5) * 2.0);
    EXPECT_DOUBLE_EQ(xmin.s[6][1], 1e-9 * sw(6) * 4.0);
    EXPECT_DOUBLE_EQ(xmin.s[11][2], 1e-9 * sw(11) * 8.0);
}

// ---------------------------------------------------------------- calc_noise

struct NoiseFixture : QuantFixture {
    std::unique_ptr<granule_coding> gi = blank_granule();
    int ix[576] = {};
    sfb_values xmin{};
    sfb_values distort{};
    scalefactor_set sf{};
    noise_result res{};

    void SetUp() override {
        QuantFixture::SetUp();
        gi->global_gain = 210;
        fill(&xmin, 1.0);
        fill(&distort, -1.0);
    }
};

TEST_F(NoiseFixture, LongGranuleByHand) {
    gi->block_type = 0;
    gi->noise_lmax = 21;
    gi->short_band_start = 12;
    gi->noise_smax = 0;
    // Band 0 (lines 0-3): |xr| 1, 2, 0.5 quantized as 1, 2, 0.
    gi->xr[0] = 1.0;
    gi->xr[1] = -2.0;
    gi->xr[2] = 0.5;
    ix[0] = 1;
    ix[1] = 2;
    xmin.l[0] = 0.1;
    const double n0 = std::pow(2.0 - std::pow(2.0, 4.0 / 3.0), 2) + 0.25;
    const double r0 = n0 / 0.1;
    // Band 1 (lines 4-7): noise exactly at the allowed distortion: 0 dB, not over.
    gi->xr[4] = 2.0;
    xmin.l[1] = 4.0;
    // Band 2 (lines 8-11): noise 0.3^2 against 0.01.
    gi->xr[8] = 1.3;
    ix[8] = 1;
    xmin.l[2] = 0.01;
    const double r2 = 0.09 / 0.01;
    // Bands 3-20 are silent: ratio 0, -200 dB each.

    const int over = calc_noise(state.get(), ix, gi.get(), &xmin, &sf, &distort, &res);
    EXPECT_EQ(over, 2);
    EXPECT_EQ(res.bands_over, 2);
    EXPECT_NEAR(distort.l[0], r0, 1e-12);
    EXPECT_DOUBLE_EQ(distort.l[1], 1.0);
    EXPECT_NEAR(distort.l[2], r2, 1e-12);
    EXPECT_EQ(distort.l[3], 0.0);
    EXPECT_EQ(distort.l[21], -1.0);
    EXPECT_NEAR(res.noise_over_sum, db(r0) + db(r2), 1e-4);
    EXPECT_NEAR(res.noise_sum, db(r0) + 0.0 + db(r2) + 18 * -200.0, 1e-3);
    EXPECT_NEAR(res.noise_max, db(r2), 1e-4);
    const double penalty = 1e-37 + std::log(0.368 + 0.632 * r0 * r0 * r0) + std::log(0.368 + 0.632) +
                           std::log(0.368 + 0.632 * r2 * r2 * r2) + 18 * std::log(0.368);
    EXPECT_FLOAT_EQ(res.penalty_sum, static_cast<float>(penalty));
}

TEST_F(NoiseFixture, AllBandsBelowTheirDistortion) {
    gi->noise_lmax = 21;
    gi->short_band_start = 12;
    gi->xr[0] = 0.5;
    xmin.l[0] = 1.0;
    calc_noise(state.get(), ix, gi.get(), &xmin, &sf, &distort, &res);
    EXPECT_EQ(res.bands_over, 0);
    EXPECT_EQ(res.noise_over_sum, 0.0);
    EXPECT_NEAR(res.noise_max, db(0.25), 1e-4);
    EXPECT_LT(res.noise_max, 0.0);
    // A silent granule: the largest ratio stays 1e-20, so noise_max is -200 dB.
    gi->xr[0] = 0.0;
    calc_noise(state.get(), ix, gi.get(), &xmin, &sf, &distort, &res);
    EXPECT_NEAR(res.noise_max, -200.0, 1e-3);
}

TEST_F(NoiseFixture, PretabAmplifiesLongBandsOnlyWithPreflag) {
    gi->noise_lmax = 21;
    gi->short_band_start = 12;
    // Band 15 (pretab 2): quantized 1 at the step of gain 210 - (0 + 2) x 2 = 206.
    const int j = state->band_bounds.l[15];
    gi->xr[j] = 0.5;
    ix[j] = 1;
    gi->preflag = 1;
    calc_noise(state.get(), ix, gi.get(), &xmin, &sf, &distort, &res);
    EXPECT_NEAR(distort.l[15], std::pow(0.5 - std::pow(2.0, -1.0), 2), 1e-15);
    gi->preflag = 0;
    calc_noise(state.get(), ix, gi.get(), &xmin, &sf, &distort, &res);
    EXPECT_NEAR(distort.l[15], 0.25, 1e-15);
    // scalefac_scale 1 shifts by 2: sf 1 with pretab 2 is 12 gain steps.
    gi->preflag = 1;
    gi->scalefac_scale = 1;
    sf.l[15] = 1;
    calc_noise(state.get(), ix, gi.get(), &xmin, &sf, &distort, &res);
    EXPECT_NEAR(distort.l[15], std::pow(0.5 - std::pow(2.0, -3.0), 2), 1e-15);
}

TEST_F(NoiseFixture, ShortBandsUseSubblockGainButNeverPretab) {
    gi->block_type = 2;
    gi->noise_lmax = 0;
    gi->short_band_start = 0;
    gi->noise_smax = 12;
    gi->preflag = 1;  // ignored for short bands
    gi->subblock_gain[1] = 1;
    sf.s[11][2] = 1;
    // Band 0 window 1 starts at line 4; band 11 window 2 at 3 x 106 + 2 x 30.
    gi->xr[4] = 1.0;
    ix[4] = 1;
    const int j = 3 * state->band_bounds.s[11] + 2 * sw(11);
    gi->xr[j] = 1.0;
    ix[j] = 1;
    calc_noise(state.get(), ix, gi.get(), &xmin, &sf, &distort, &res);
    EXPECT_NEAR(distort.s[0][1], std::pow(1.0 - 0.25, 2), 1e-15);       // 8 steps down
    EXPECT_NEAR(distort.s[11][2], std::pow(1.0 - std::pow(2.0, -0.5), 2), 1e-15);
    EXPECT_EQ(distort.s[11][1], 0.0);
    EXPECT_EQ(distort.s[12][0], -1.0);
    EXPECT_EQ(distort.l[0], -1.0);
}

TEST_F(NoiseFixture, NegativeGainStepIsComputedDirectly) {
    gi->noise_lmax = 21;
    gi->short_band_start = 12;
    gi->global_gain = 0;
    gi->scalefac_scale = 1;
    sf.l[0] = 5;  // 20 steps of amplification: gain -20
    gi->xr[0] = 1e-25;
    ix[0] = 1;
    xmin.l[0] = 1e-60;
    calc_noise(state.get(), ix, gi.get(), &xmin, &sf, &distort, &res);
    const double step = std::pow(2.0, (-20 - 210) * 0.25);
    EXPECT_NEAR(distort.l[0] / (std::pow(1e-25 - step, 2) / 1e-60), 1.0, 1e-12);
}

}  // namespace
