// Newer VBR quantization: band noise measures, the step-index searches and the
// direct estimate, smoothing, scalefactors from step indices, the shaping
// passes and the final gain fitting (never above gain 255).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "encoder_state.h"
#include "mupa.h"
#include "quantization/noise_shaping_loop.h"
#include "quantization/quantizer.h"
#include "bitstream/scalefactor_store.h"
#include "bitstream/bit_counting.h"
#include "quantization/vbr_scalefactor_search.h"

namespace {

// ---- A bit counter driven by a rule of the gain ----
std::vector<int> counted_gains;
// Plain function pointer, so a test can install a free function or a lambda without captures.
// SetUp does not reset it, so each test that counts bits has to set it before the shaping code
// runs.
int (*count_rule)(int gain) = nullptr;

// Stands in for the Huffman bit counter: the bit count depends on the global gain alone, which
// lets a test predict by arithmetic where a gain search must stop. The quantized values are
// zeroed, so they carry no information in these tests.
int rule_counter(const encoder_state*, int* ix, const double*, granule_coding* gi) {
    // One entry per counting, in call order; the shaping tests read the size as the number of
    // passes and the entries as the gain of each pass.
    counted_gains.push_back(gi->global_gain);
    std::fill(ix, ix + 576, 0);
    return count_rule(gi->global_gain);
}

// Owns the four heap objects and wires them together through raw pointers in SetUp. GoogleTest
// builds a fresh fixture for each test, so changes to the state do not leak; only the
// namespace-level counted_gains and count_rule outlive a test.
struct VbrNewFixture : ::testing::Test {
    std::unique_ptr<mupa_settings> settings{new mupa_settings()};
    std::unique_ptr<encoder_state> state{new encoder_state()};
    std::unique_ptr<ath_state> ath{new ath_state()};
    std::unique_ptr<vbr_tuning> vbr{new vbr_tuning()};
    // Points into state's side information for granule 0, channel 0. It is not owned and is null
    // until SetUp has run.
    granule_coding* gi = nullptr;
    double mag34[576] = {};
    sfb_values xmin{};

    void SetUp() override {
        settings->internal_state = state.get();
        settings->out_samplerate = 44100;
        settings->ATHtype = 2;
        settings->VBR = vbr_kvzq;
        state->ath = ath.get();
        state->vbr = vbr.get();
        state->ath->adjust_factor = 1.0;
        state->masking_factor = 1.0;
        state->is_mpeg1 = 1;
        state->granules_per_frame = 2;
        state->quantization = 1;
        state->noise_shaping = 1;
        state->last_global_gain[0] = state->last_global_gain[1] = 180;
        state->search_step = 4;
        // The band edges have to be in place before iteration_init, which builds the region table
        // from them.
        set_rate_row(3);
        init_log_table();
        iteration_init(settings.get());
        gi = &state->l3_side.gr[0][0];
        counted_gains.clear();
    }
    // Copies 23 long and 14 short edges, which bound 22 long and 13 short bands. Tables already
    // built from the earlier edges are not refreshed here; a test that changes the row afterwards
    // must clear quantizer_tables_built and call iteration_init again.
    void set_rate_row(int row) {
        const scalefac_band_edges& r = sfBandIndex[row];
        for (int i = 0; i < 23; ++i) state->band_bounds.l[i] = r.l[i];
        for (int i = 0; i < 14; ++i) state->band_bounds.s[i] = r.s[i];
    }
    int lw(int sfb) const { return state->band_bounds.l[sfb + 1] - state->band_bounds.l[sfb]; }
    // Lines of one window only. The three windows of a short band together take three times this
    // many lines.
    int sw(int sfb) const { return state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb]; }

    // A granule of the given block type with spectrum xr (frequency order;
    // short blocks window-interleaved), prepared as the rate loop prepares it.
    void prepare(int block_type, const std::vector<double>& xr) {
        // Clears scalefactors, gains and flags left by an earlier call, since several tests
        // prepare the same granule more than once.
        std::memset(gi, 0, sizeof *gi);
        gi->block_type = block_type;
        gi->sfb_partition_table = nr_of_sfb_block[0][0];
        for (int i = 0; i < 576; ++i) gi->xr[i] = xr[i];
        init_outer_loop(state.get(), gi);
        // Two square roots give the 3/4 power: for 16, sqrt(16 x 4) = 8. Reading back gi->xr after
        // init_outer_loop, rather than xr, keeps the magnitudes matched to the line order the
        // granule now has.
        for (int i = 0; i < 576; ++i) mag34[i] = std::sqrt(std::fabs(gi->xr[i]) * std::sqrt(std::fabs(gi->xr[i])));
    }
    // Allowed distortion that makes the direct estimate (default slope) give
    // exactly index `idx` for a band of bw lines.
    static double xmin_for_index(int idx, int bw) {
        // The direct estimate counts from index 210, so k is negative for finer steps.
        const int k = idx - 210;
        // Undoes the estimate's "minus 0.5, then truncate toward zero" and leaves a margin of 0.3
        // against rounding. For idx 200, k = -10 and the target is -9.8; the estimate gets -10.3
        // and truncates to -10. With +0.3 for negative k it would get -9.7 and give 201.
        const double target = k >= 0 ? k + 0.5 + 0.3 : k + 0.5 - 0.3;
        return bw * std::pow(10.0, target / DEFAULT_STEP_SLOPE);
    }
    // Variant 4 maps to criterion 6, the direct estimate. The indices then follow from xmin alone,
    // so a test can choose them through xmin_for_index whatever the spectrum is.
    void use_direct_estimate() { vbr->variant = 4; }
};

std::vector<double> music_like_spectrum(unsigned seed, double level) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<double> xr(576);
    for (int i = 0; i < 576; ++i) xr[i] = level * n(rng) / (1.0 + i / 24.0);
    return xr;
}

// ---- Line quantization and noise measures ----

TEST_F(VbrNewFixture, BandNoiseUsesTheQuantizersTwoStageRounding) {
    // The plain band noise equals the noise of quantize_xrpow's own output.
    const std::vector<double> xr = music_like_spectrum(7, 3000.0);
    double m34[576];
    for (int i = 0; i < 576; ++i) m34[i] = std::pow(std::fabs(xr[i]), 0.75);
    for (int sf : {150, 170, 190, 205, 211, 230}) {
        int ix[576];
        bool fits = true;
        // A step at which some line would exceed the largest quantized value is skipped: the
        // measure answers -1 there, and there is no noise to compare.
        for (double v : m34) fits = fits && v * ipow20[sf] <= MAX_QUANTIZED_VALUE;
        if (!fits) continue;
        quantize_xrpow(m34, ix, ipow20[sf]);
        double expected = 0.0;
        for (int i = 0; i < 576; ++i) {
            const double e = std::fabs(xr[i]) - pow43[ix[i]] * pow20[sf];
            expected += e * e;
        }
        // Exact equality holds only while both sides round each line alike and add the squares in
        // the same order; reordering either sum could break it in the last bits.
        EXPECT_EQ(calc_sfb_noise(xr.data(), m34, 576, sf), expected) << "sf " << sf;
    }
}

// Real noise is built from squares and cannot be negative, so -1 is free to mean "too fine to
// quantize". The searches read it as a call for a coarser step and not as a small noise.
TEST_F(VbrNewFixture, TooFineStepGivesMinusOne) {
    const double xr[2] = {1e6, 1.0};
    const double m34[2] = {std::pow(1e6, 0.75), 1.0};
    // 31623 * ipow20[150] is far above 8206.
    EXPECT_EQ(calc_sfb_noise(xr, m34, 2, 150), -1.0);
    double scratch[192];
    EXPECT_EQ(calc_sfb_noise_mq(xr, m34, 2, 150, 1, scratch), -1.0);
    EXPECT_EQ(calc_sfb_noise_mq(xr, m34, 2, 150, 0, scratch), -1.0);
    EXPECT_EQ(calc_sfb_noise_ave(xr, m34, 2, 150), -1.0);
}

TEST_F(VbrNewFixture, ThreeStepNoiseTestsTheFinestStep) {
    // x fits at the step itself but not one quarter step finer.
    const int sf = 210;
    const double x = MAX_QUANTIZED_VALUE / fac34m1 + 100.0;  // about 7306 at sf, 8320 finer
    // These two checks guard the premise. 8206 / 1.139 is about 7206, and adding 100 puts x in the
    // gap where the step itself fits and the next finer one does not. Should the constants change,
    // the test stops here instead of passing for the wrong reason.
    ASSERT_LE(x * ipow20[sf], MAX_QUANTIZED_VALUE);
    ASSERT_GT(x * ipow20[sf] * fac34m1, MAX_QUANTIZED_VALUE);
    const double m34[1] = {x};
    // The 4/3 power makes xr the spectrum value whose 3/4 power is x, so both arrays describe the
    // same line.
    const double xr[1] = {std::pow(x, 4.0 / 3.0)};
    EXPECT_GE(calc_sfb_noise(xr, m34, 1, sf), 0.0);
    EXPECT_EQ(calc_sfb_noise_ave(xr, m34, 1, sf), -1.0);
}

TEST_F(VbrNewFixture, ThreeStepNoiseIsTheLargestOfTheNeighbouringSteps) {
    const std::vector<double> xr = music_like_spectrum(11, 800.0);
    double m34[576];
    for (int i = 0; i < 576; ++i) m34[i] = std::pow(std::fabs(xr[i]), 0.75);
    for (int sf : {185, 200, 220}) {
        const double ave = calc_sfb_noise_ave(xr.data(), m34, 64, sf);
        const double a = calc_sfb_noise(xr.data(), m34, 64, sf - 1);
        const double b = calc_sfb_noise(xr.data(), m34, 64, sf);
        const double c = calc_sfb_noise(xr.data(), m34, 64, sf + 1);
        // The neighbours are built by multiplying by the constants, so they
        // agree with the table's neighbours only to rounding.
        ASSERT_GE(a, 0.0);
        // The tolerance is relative because the noise grows strongly with the step index.
        EXPECT_NEAR(ave, std::max({a, b, c}), 1e-5 * ave) << "sf " << sf;
        EXPECT_GE(ave, b);
    }
}

// Lines whose quantized value at index 210 is 0, so that each line's error is xr^2.
struct SmallBand {
    std::vector<double> xr, m34;
    // Takes the absolute value before the power, so negative lines are allowed; xr keeps the
    // signs.
    explicit SmallBand(const std::vector<double>& v) : xr(v) {
        for (double x : v) m34.push_back(std::pow(std::fabs(x), 0.75));
    }
};

TEST_F(VbrNewFixture, QuantileNoiseTakesTheErrorOfRankThirteenSixteenths) {
    // 16 lines: rank 13 (0-based) of the errors, times 16.
    std::vector<double> v;
    // 7 and 16 have no common factor, so each value from 0.01 to 0.16 occurs exactly once. The
    // mixed order makes sure the result comes from the rank of an error and not from its position
    // in the band.
    for (int j = 0; j < 16; ++j) v.push_back(0.01 * (((j * 7) % 16) + 1));  // scrambled 0.01..0.16
    SmallBand b16(v);
    double scratch[192];
    EXPECT_DOUBLE_EQ(calc_sfb_noise_mq(b16.xr.data(), b16.m34.data(), 16, 210, 1, scratch),
                     16 * 0.14 * 0.14);
    // 4 lines: rank 3, the largest.
    SmallBand b4({0.03, -0.2, 0.1, 0.05});
    // 4 x 13 / 16 = 3.25 truncates to rank 3. The largest error belongs to the negative line -0.2,
    // so the sign must not matter.
    EXPECT_DOUBLE_EQ(calc_sfb_noise_mq(b4.xr.data(), b4.m34.data(), 4, 210, 1, scratch),
                     4 * 0.2 * 0.2);
}

TEST_F(VbrNewFixture, UpperAverageNoise) {
    double scratch[192];
    // All errors equal: none above the mean, bw times the largest.
    SmallBand equal({0.25, -0.25, 0.25, 0.25, -0.25});
    // 0.0625 and its sums are exact in binary, so the mean equals each error exactly and none
    // counts as above it. A value that rounds could slip to one side of the mean and take the
    // other path.
    EXPECT_DOUBLE_EQ(calc_sfb_noise_mq(equal.xr.data(), equal.m34.data(), 5, 210, 0, scratch),
                     5 * 0.0625);
    // Errors 1, 1, 1, 5 (x 0.01): mean 2, one above: 4 x (5 + 5) / 2.
    SmallBand one_high({0.1, 0.1, -0.1, std::sqrt(0.05)});
    // The result is 0.2, while the plain sum of the four errors is 0.08: the three small errors do
    // not dilute the loud one.
    EXPECT_NEAR(calc_sfb_noise_mq(one_high.xr.data(), one_high.m34.data(), 4, 210, 0, scratch),
                4 * (0.05 + 0.05) / 2, 1e-15);
    // The per-line errors are left in the scratch area.
    std::vector<double> errs(scratch, scratch + 4);
    // Sorted first, so the check does not depend on the order in which the errors are left.
    std::sort(errs.begin(), errs.end());
    EXPECT_NEAR(errs[3], 0.05, 1e-15);
}

// ---- Binary searches ----

TEST_F(VbrNewFixture, SearchEndPointsOfAllThreeForms) {
    double scratch[192];
    // Values so small that even index 2 is not too fine.
    double xr[32], m34[32];
    for (int j = 0; j < 32; ++j) {
        // Magnitudes near zero keep every tried index codable, so the allowance alone decides the
        // direction of the search.
        xr[j] = 1e-13 * (j + 1);
        m34[j] = std::pow(xr[j], 0.75);
    }
    // Huge magnitudes: too fine at every tried index; the search climbs to the untested 255.
    const double big_xr[4] = {1e12, 1e12, 1e12, 1e12};
    // 1e9 is the 3/4 power of 1e12, so the two arrays agree.
    const double big_m34[4] = {1e9, 1e9, 1e9, 1e9};

    using search = int (*)(const double*, const double*, double, int, double*);
    // Lambdas without captures convert to one function pointer type, which lets a single loop
    // drive the plain, the two-mode and the three-step search. The forms that need no scratch area
    // ignore the last argument.
    const search forms[] = {
        [](const double* x, const double* m, double xm, int bw, double*) { return find_scalefac(x, m, xm, bw); },
        [](const double* x, const double* m, double xm, int bw, double* s) { return find_scalefac_mq(x, m, xm, bw, 0, s); },
        [](const double* x, const double* m, double xm, int bw, double* s) { return find_scalefac_mq(x, m, xm, bw, 1, s); },
        [](const double* x, const double* m, double xm, int bw, double*) { return find_scalefac_ave(x, m, xm, bw); },
    };
    for (size_t f = 0; f < std::size(forms); ++f) {
        // The steps are 64, 32, 16, 8, 4, 2 and 1, so the climb tries 128, 192, 224, 240, 248, 252
        // and 254 and then moves once more to 255. No index was accepted on the way, so that end
        // position is the result, even with a huge allowance.
        EXPECT_EQ(forms[f](big_xr, big_m34, 1e300, 4, scratch), 255) << "form " << f;
        // Within the allowance everywhere: the last index tried, 254.
        EXPECT_EQ(forms[f](xr, m34, 1e300, 32, scratch), 254) << "form " << f;
        // Over it everywhere: 128 - 64 - ... - 1 = 1.
        EXPECT_EQ(forms[f](xr, m34, -1.0, 32, scratch), 1) << "form " << f;
    }
}

TEST_F(VbrNewFixture, SearchFindsTheCoarsestTestedIndexWithinTheAllowance) {
    const std::vector<double> xr = music_like_spectrum(5, 2000.0);
    double m34[576];
    for (int i = 0; i < 576; ++i) m34[i] = std::pow(std::fabs(xr[i]), 0.75);
    const int bw = 48;
    for (double allowed : {1e2, 1e4, 1e6}) {
        const int sf = find_scalefac(xr.data(), m34, allowed, bw);
        // Results of 1, 254 or 255 could come from a search that ran off its range. Excluding them
        // makes sure that the following checks look at an index that was really accepted.
        ASSERT_GT(sf, 1);
        ASSERT_LT(sf, 254);
        const double n = calc_sfb_noise(xr.data(), m34, bw, sf);
        // Needed besides the upper limit: a too fine step measures -1, which would also pass as
        // "not above the allowance".
        EXPECT_GE(n, 0.0);
        EXPECT_LE(n, allowed);
        // The search's last move from sf was upward, so sf + 1 was tried or
        // sf ended the rounds; a much coarser step is over the allowance.
        EXPECT_GT(calc_sfb_noise(xr.data(), m34, bw, std::min(sf + 8, 254)), allowed);
    }
}

// The searches stop measuring early; they must decide every round as the full
// measures do. Reference: the seven rounds over the plain measure functions.
template <class Measure>
int reference_search(double xmin, Measure noise) {
    // 10000 lies above every possible index and marks "nothing accepted yet". delta is halved
    // before its first use, so the moves are 64 down to 1.
    int sf = 128, delta = 128, found = 10000;
    for (int round = 0; round < 7; ++round) {
        delta /= 2;
        const double n = noise(sf);
        // Tested before the allowance, because -1 would otherwise be accepted as a noise below it.
        // The index is not recorded, only left for a coarser one.
        if (n < 0.0) {
            sf += delta;
        } else if (n <= xmin) {
            // Overwriting is enough to keep the coarsest accepted index, because the search cannot
            // fall back to it. After 128 is accepted the next try is 192, and even if all later
            // tries are over the allowance it ends at 192 - 63 = 129.
            found = sf;
            sf += delta;
        } else {
            sf -= delta;
        }
    }
    return found <= 255 ? found : sf;
}

TEST_F(VbrNewFixture, SearchesDecideAsTheFullMeasures) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Bands have at most 4 + 149 = 153 lines, so 192 entries hold one error per line. The
    // reference measures use their own area, apart from the one the search under test works in.
    double scratch[192], scratch2[192];
    int differing_results = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const int bw = 4 + static_cast<int>(u(rng) * 150);
        // Levels run from 1e-3 to 1e6, so the searches meet bands that are far too fine at the
        // start as well as bands that are nearly silent.
        const double level = std::pow(10.0, -3.0 + 9.0 * u(rng));
        std::vector<double> xr(bw), m34(bw);
        for (int j = 0; j < bw; ++j) {
            // About one line in five is ten times louder. Such peaks separate the criteria, since
            // the quantile, the upper average and the plain sum weigh them differently.
            xr[j] = level * (u(rng) - 0.5) * (u(rng) < 0.2 ? 10.0 : 1.0);
            m34[j] = std::pow(std::fabs(xr[j]), 0.75);
        }
        // Every seventh trial allows no noise at all, the edge where "equal to the allowance"
        // matters. The others scale with the band's energy, from 1e-4 to 10 times level squared
        // per line.
        const double xmin = trial % 7 == 0 ? 0.0 : level * level * bw * std::pow(10.0, -4.0 + 5.0 * u(rng));
        const double* x = xr.data();
        const double* m = m34.data();
        const int plain = find_scalefac(x, m, xmin, bw);
        EXPECT_EQ(plain, reference_search(xmin, [&](int sf) { return calc_sfb_noise(x, m, bw, sf); }));
        EXPECT_EQ(find_scalefac_ave(x, m, xmin, bw),
                  reference_search(xmin, [&](int sf) { return calc_sfb_noise_ave(x, m, bw, sf); }));
        for (int mq = 0; mq < 2; ++mq)
            EXPECT_EQ(find_scalefac_mq(x, m, xmin, bw, mq, scratch),
                      reference_search(xmin, [&](int sf) { return calc_sfb_noise_mq(x, m, bw, sf, mq, scratch2); }));
        // Adds 1 when the plain search ended away from its end points. Without this count the
        // comparison could pass on trials that all run to a limit and prove little.
        differing_results += plain != 1 && plain != 254 && plain != 255;
    }
    EXPECT_GT(differing_results, 200);  // most trials end inside the range
}

// Bands of every width up to a few vector lengths past a multiple of four, and
// wider than a granule (the search then measures line by line), decide as the
// full measure; so do bands of small values that quantize to zero at most steps.
TEST_F(VbrNewFixture, ThreeStepSearchAtEveryWidthDecidesAsTheFullMeasure) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int bw : {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 34, 42, 50, 54, 158, 575, 577, 700}) {
        for (double level : {1e-4, 1.0, 1e3}) {
            std::vector<double> xr(bw), m34(bw);
            for (int j = 0; j < bw; ++j) {
                xr[j] = level * (u(rng) - 0.5) * (j % 9 == 0 ? 50.0 : 1.0);
                m34[j] = std::pow(std::fabs(xr[j]), 0.75);
            }
            const double xmin = level * level * bw * std::pow(10.0, -3.0 + 3.0 * u(rng));
            const double* x = xr.data();
            const double* m = m34.data();
            EXPECT_EQ(find_scalefac_ave(x, m, xmin, bw),
                      reference_search(xmin, [&](int sf) { return calc_sfb_noise_ave(x, m, bw, sf); }))
                << "width " << bw << " level " << level;
        }
    }
}

// ---- Direct estimate ----

TEST_F(VbrNewFixture, DirectEstimate) {
    EXPECT_EQ(calc_scalefac(16.0, 16, 0.0), 210);           // (int)(-0.5) = 0
    EXPECT_EQ(calc_scalefac(1600.0, 16, 0.0), 210 + 11);    // 5.799 x 2 - 0.5 = 11.098
    // The conversion to int goes toward zero, so -12.098 gives -12 and not -13. Rounding down
    // instead would shift the negative results by one.
    EXPECT_EQ(calc_scalefac(0.16, 16, 0.0), 210 - 12);      // -11.598 - 0.5 truncates to -12
    EXPECT_EQ(calc_scalefac(1600.0, 16, 9.0), 210 + 17);    // preset slope: 18 - 0.5
    EXPECT_EQ(calc_scalefac(1600.0, 16, -3.0), 210 + 11);   // non-positive slope: the default
}

TEST_F(VbrNewFixture, DirectEstimateOfUnusableAllowedNoiseIsBounded) {
    const int finest = 210 - static_cast<int>(STEP_ESTIMATE_LIMIT);
    const int coarsest = 210 + static_cast<int>(STEP_ESTIMATE_LIMIT);
    EXPECT_EQ(calc_scalefac(0.0, 16, 0.0), finest);
    EXPECT_EQ(calc_scalefac(-5.0, 16, 0.0), finest);
    // NaN compares false with everything, so a test such as "not above zero" has to be written to
    // catch it. It is treated like no allowance at all: the finest step.
    EXPECT_EQ(calc_scalefac(std::numeric_limits<double>::quiet_NaN(), 16, 0.0), finest);
    EXPECT_EQ(calc_scalefac(std::numeric_limits<double>::infinity(), 16, 0.0), coarsest);
    // log10 of 1e300 times an infinite slope is infinite. Converting that to int is undefined in
    // C++, so the bound has to apply before the conversion.
    EXPECT_EQ(calc_scalefac(1e300, 1, std::numeric_limits<double>::infinity()), coarsest);
    EXPECT_EQ(calc_scalefac(1e-300, 1, std::numeric_limits<double>::infinity()), finest);
    // A tiny but positive allowance is still estimated, not clamped.
    EXPECT_EQ(calc_scalefac(1e-300, 1, 0.0), 210 + static_cast<int>(DEFAULT_STEP_SLOPE * -300 - 0.5));
}

TEST(VbrNewCriterion, MapOfTheFiveVariantsAndTheDefault) {
    // Read together with the index tests below: 2 is the three-step search, 1 the quantile, 0 the
    // upper average, 3 the plain search and 6 the direct estimate.
    const int expected[5] = {2, 1, 0, 3, 6};
    for (int v = 0; v < 5; ++v) EXPECT_EQ(vbr_search_criterion(v), expected[v]);
    for (int v : {-1, 5, 7, 9, 1000, -1000}) EXPECT_EQ(vbr_search_criterion(v), 6) << v;
}

TEST(VbrNewSelect, KthElement) {
    std::vector<double> d = {5, 1, 4, 2, 3};
    EXPECT_EQ(select_kth(d.data(), 5, 0), 1);
    // Filled again because the selection may reorder the array it works on. k counts from 0, so k
    // = 3 asks for the fourth smallest value.
    d = {5, 1, 4, 2, 3};
    EXPECT_EQ(select_kth(d.data(), 5, 3), 4);
    std::vector<int> i = {30, 10, 100, 20};
    EXPECT_EQ(select_kth_int(i.data(), 4, 2), 30);
    i = {7, 7, 7};
    EXPECT_EQ(select_kth_int(i.data(), 3, 1), 7);
}

// ---- Step indices of a granule ----

TEST_F(VbrNewFixture, VariantOutsideTheMapUsesTheDirectEstimate) {
    prepare(0, music_like_spectrum(9, 1000.0));
    for (int sfb = 0; sfb < LONG_BANDS; ++sfb) xmin.l[sfb] = 50.0 * (sfb + 1);
    state->preset_tune.active = 1;
    // While the preset tuning is active, compare_mode chooses the criterion in place of the VBR
    // variant, and this slope replaces the default one in the estimate.
    state->preset_tune.step_slope = 9.0;
    // Mode 4 is in the map and leads to the direct estimate; 7, -3 and 12 are outside it and must
    // end up there too.
    for (int mode : {4, 7, -3, 12}) {
        state->preset_tune.compare_mode = mode;
        scalefactor_set idx{};
        int lo, hi;
        long_block_sf(state.get(), gi, &xmin, mag34, gi->xr, &idx, &lo, &hi);
        for (int sfb = 0; sfb < LONG_SCALEFAC_BANDS; ++sfb)
            EXPECT_EQ(idx.l[sfb], calc_scalefac(xmin.l[sfb], lw(sfb), 9.0)) << "mode " << mode;
    }
    // Preset mode 3: the plain search.
    state->preset_tune.compare_mode = 3;
    scalefactor_set idx{};
    int lo, hi;
    long_block_sf(state.get(), gi, &xmin, mag34, gi->xr, &idx, &lo, &hi);
    const int start = state->band_bounds.l[5];
    // Spectrum and magnitudes must be offset by the same band start, since the search sees only
    // the band's own lines.
    EXPECT_EQ(idx.l[5], find_scalefac(gi->xr + start, mag34 + start, xmin.l[5], lw(5)));
}

TEST_F(VbrNewFixture, LongIndicesByCriterionAndBand21Copy) {
    prepare(0, music_like_spectrum(13, 1500.0));
    for (int sfb = 0; sfb < LONG_BANDS; ++sfb) xmin.l[sfb] = 20.0 * lw(sfb);
    // Smoothing would lower some indices after the search and hide which criterion produced them.
    vbr->smoothing = 0;
    for (int variant = 0; variant < 4; ++variant) {
        vbr->variant = variant;
        scalefactor_set idx{};
        int lo, hi;
        long_block_sf(state.get(), gi, &xmin, mag34, gi->xr, &idx, &lo, &hi);
        for (int sfb = 0; sfb < LONG_SCALEFAC_BANDS; ++sfb) {
            const int s = state->band_bounds.l[sfb];
            const double* x = gi->xr + s;
            const double* m = mag34 + s;
            double scratch[192];
            int expected = 0;
            switch (variant) {
            case 0: expected = find_scalefac_ave(x, m, xmin.l[sfb], lw(sfb)); break;
            case 1: expected = find_scalefac_mq(x, m, xmin.l[sfb], lw(sfb), 1, scratch); break;
            case 2: expected = find_scalefac_mq(x, m, xmin.l[sfb], lw(sfb), 0, scratch); break;
            case 3: expected = find_scalefac(x, m, xmin.l[sfb], lw(sfb)); break;
            }
            EXPECT_EQ(idx.l[sfb], expected) << "variant " << variant << " band " << sfb;
        }
        EXPECT_EQ(idx.l[21], idx.l[20]);
        // The range covers bands 0 to 20. Band 21 repeats band 20's index, so it could not widen
        // the range.
        EXPECT_EQ(lo, *std::min_element(idx.l, idx.l + 21));
        EXPECT_EQ(hi, *std::max_element(idx.l, idx.l + 21));
    }
}

TEST_F(VbrNewFixture, LongSmoothingModes) {
    prepare(0, std::vector<double>(576, 0.0));
    use_direct_estimate();
    // Mode 2: 100, 120, 100 becomes 100, 104, 100.
    vbr->smoothing = 2;
    // Limits the work to the first three bands. It has to be set after prepare, which clears the
    // granule.
    gi->noise_lmax = 3;
    const int want[3] = {100, 120, 100};
    for (int b = 0; b < 3; ++b) xmin.l[b] = xmin_for_index(want[b], lw(b));
    scalefactor_set idx{};
    int lo, hi;
    long_block_sf(state.get(), gi, &xmin, mag34, gi->xr, &idx, &lo, &hi);
    EXPECT_EQ(idx.l[0], 100);
    // An index may lie at most 4 above its lower neighbour: both neighbours are at 100, so 120
    // comes down to 104.
    EXPECT_EQ(idx.l[1], 104);
    EXPECT_EQ(idx.l[2], 100);
    EXPECT_EQ(lo, 100);
    EXPECT_EQ(hi, 104);

    // Mode 2 runs left to right with the already lowered left neighbour.
    const int stair[5] = {100, 130, 130, 130, 100};
    gi->noise_lmax = 5;
    for (int b = 0; b < 5; ++b) xmin.l[b] = xmin_for_index(stair[b], lw(b));
    long_block_sf(state.get(), gi, &xmin, mag34, gi->xr, &idx, &lo, &hi);
    EXPECT_EQ(idx.l[1], 104);
    // The left neighbour has already become 104, so the limit is 108. Against its original value
    // of 130 this band would have stayed at 130.
    EXPECT_EQ(idx.l[2], 108);
    EXPECT_EQ(idx.l[3], 104);

    // Mode 1: 10, 20, 30, 100: rank 2 is 30, m = 50.
    vbr->smoothing = 1;
    gi->noise_lmax = 4;
    const int four[4] = {10, 20, 30, 100};
    for (int b = 0; b < 4; ++b) xmin.l[b] = xmin_for_index(four[b], lw(b));
    long_block_sf(state.get(), gi, &xmin, mag34, gi->xr, &idx, &lo, &hi);
    EXPECT_EQ(idx.l[0], 10);
    EXPECT_EQ(idx.l[2], 30);
    // The limit is twice the median less the lowest index: 2 x 30 - 10 = 50. Indices at or below
    // it stay as they are, which leaves only the outlier changed.
    EXPECT_EQ(idx.l[3], 50);
    EXPECT_EQ(lo, 10);
    EXPECT_EQ(hi, 50);

    // No smoothing: unchanged.
    vbr->smoothing = 0;
    // The indices are computed afresh from xmin, so the 50 left by the smoothed run does not show
    // through.
    long_block_sf(state.get(), gi, &xmin, mag34, gi->xr, &idx, &lo, &hi);
    EXPECT_EQ(idx.l[3], 100);
    EXPECT_EQ(hi, 100);
}

TEST_F(VbrNewFixture, ShortIndicesPerWindowWithBand12Copy) {
    prepare(2, music_like_spectrum(17, 1000.0));
    use_direct_estimate();
    vbr->smoothing = 1;
    // Window w: indices 150 + w everywhere but band 4 of window 1 at 240.
    for (int sfb = 0; sfb < SHORT_BANDS; ++sfb)
        for (int w = 0; w < 3; ++w)
            xmin.s[sfb][w] = xmin_for_index(sfb == 4 && w == 1 ? 240 : 150 + w, sw(sfb));
    scalefactor_set idx{};
    int lo, hi;
    short_block_sf(state.get(), gi, &xmin, mag34, gi->xr, &idx, &lo, &hi);
    // Window 1: median 151, lowest 151: 240 is lowered to 151.
    EXPECT_EQ(idx.s[4][1], 151);
    for (int w = 0; w < 3; ++w) EXPECT_EQ(idx.s[12][w], idx.s[11][w]);
    EXPECT_EQ(lo, 150);
    EXPECT_EQ(hi, 152);
}

// ---- Scalefactors from step indices ----

TEST_F(VbrNewFixture, LongOvershootLowersTheGlobalGain) {
    prepare(0, std::vector<double>(576, 0.0));
    scalefactor_set idx{};
    for (int& v : idx.l) v = 240;
    idx.l[0] = 200;
    gi->scalefac.l[5] = 3;  // a band at the global gain keeps its scalefactor
    int step_max = 240;
    long_block_scalefacs(state.get(), gi, &idx, &step_max);
    // Band 0 needs 240 - 200 = 40 steps, but scalefactor 15 at two steps each gives only 30. The
    // missing 10 come off the global gain, which makes every other band finer than it asked for.
    EXPECT_EQ(gi->global_gain, 230);
    EXPECT_EQ(step_max, 230);
    EXPECT_EQ(gi->scalefac_scale, 0);
    EXPECT_EQ(gi->preflag, 0);
    EXPECT_EQ(gi->scalefac.l[0], 15);
    // Bands that need no amplification are not written, so an old scalefactor survives.
    // UncodableKeptScalefactorEndsWithMinusOne relies on this.
    EXPECT_EQ(gi->scalefac.l[5], 3);
    EXPECT_EQ(gi->scalefac.l[21], 0);
}

TEST_F(VbrNewFixture, LongScalefactorsRoundTheNeedUp) {
    prepare(0, std::vector<double>(576, 0.0));
    scalefactor_set idx{};
    for (int& v : idx.l) v = 200;
    idx.l[3] = 195;   // needs 5 steps: ceil(5 / 2) = 3
    idx.l[14] = 190;  // needs 10 steps: 5
    int step_max = 200;
    long_block_scalefacs(state.get(), gi, &idx, &step_max);
    EXPECT_EQ(gi->global_gain, 200);
    EXPECT_EQ(gi->preflag, 0);
    // Rounding up gives 6 steps where 5 are needed; rounding down would give 4 and leave the band
    // coarser than its index allows.
    EXPECT_EQ(gi->scalefac.l[3], 3);
    EXPECT_EQ(gi->scalefac.l[14], 5);
}

TEST_F(VbrNewFixture, PreEmphasisWhenItLowersTheOvershoot) {
    // Band 14 needs 20 steps: 6 over its 2 x 7 without pre-emphasis, 4 over
    // 2 x (7 + 1) with it (MPEG-1).
    scalefactor_set base{};
    for (int& v : base.l) v = 200;
    base.l[3] = 195;
    base.l[14] = 180;
    prepare(0, std::vector<double>(576, 0.0));
    // A copy, because the call turns the indices into offsets from the global gain in place.
    scalefactor_set idx = base;
    int step_max = 200;
    long_block_scalefacs(state.get(), gi, &idx, &step_max);
    EXPECT_EQ(gi->preflag, 1);
    EXPECT_EQ(gi->scalefac_scale, 0);
    EXPECT_EQ(gi->global_gain, 196);
    EXPECT_EQ(gi->scalefac.l[14], 7);  // 16 steps less 2 x pretab
    // Against the lowered gain of 196, band 3 needs 1 step instead of 5, which rounds up to
    // scalefactor 1.
    EXPECT_EQ(gi->scalefac.l[3], 1);

    // MPEG-2 pre-emphasis leaves the upper bands no scalefactor room: not taken.
    state->is_mpeg1 = 0;
    prepare(0, std::vector<double>(576, 0.0));
    idx = base;
    step_max = 200;
    long_block_scalefacs(state.get(), gi, &idx, &step_max);
    EXPECT_EQ(gi->preflag, 0);
    // Without pre-emphasis the full overshoot of 6 stays: 200 - 6 = 194, and the remaining 14
    // steps fill scalefactor 7.
    EXPECT_EQ(gi->global_gain, 194);
    EXPECT_EQ(gi->scalefac.l[14], 7);
}

TEST_F(VbrNewFixture, CoarseScaleOnlyUnderFullNoiseShapingWithTheTuningOn) {
    scalefactor_set base{};
    for (int& v : base.l) v = 200;
    base.l[2] = 140;  // 60 steps: 2 x 15 = 30 short, 4 x 15 = 60 enough with the coarse scale
    for (int shaping : {1, 2}) {
        prepare(0, std::vector<double>(576, 0.0));
        state->noise_shaping = shaping;
        state->preset_tune.active = 1;
        state->preset_tune.ath_switch = 0;
        ath->adjust_factor = 1.0;
        scalefactor_set idx = base;
        int step_max = 200;
        long_block_scalefacs(state.get(), gi, &idx, &step_max);
        if (shaping == 2) {
            EXPECT_EQ(gi->scalefac_scale, 1);
            EXPECT_EQ(gi->global_gain, 200);
            EXPECT_EQ(gi->scalefac.l[2], 15);
        } else {
            EXPECT_EQ(gi->scalefac_scale, 0);
            // With the fine scale 30 of the 60 steps are out of reach, so the gain pays for them:
            // 200 - 30.
            EXPECT_EQ(gi->global_gain, 170);
        }
    }
    // ATH adjustment below full level: fine scale again.
    prepare(0, std::vector<double>(576, 0.0));
    state->noise_shaping = 2;
    state->preset_tune.active = 1;
    ath->adjust_factor = 0.5;
    scalefactor_set idx = base;
    int step_max = 200;
    long_block_scalefacs(state.get(), gi, &idx, &step_max);
    EXPECT_EQ(gi->scalefac_scale, 0);
}

TEST_F(VbrNewFixture, GlobalGainIsClampedButOffsetsUseTheUnclampedGain) {
    prepare(0, std::vector<double>(576, 0.0));
    scalefactor_set idx{};
    for (int& v : idx.l) v = 300;
    idx.l[1] = 296;
    int step_max = 300;
    long_block_scalefacs(state.get(), gi, &idx, &step_max);
    EXPECT_EQ(gi->global_gain, 255);
    EXPECT_EQ(step_max, 300);
    // The offset is 296 - 300, which needs 4 steps and gives scalefactor 2. Measured against the
    // clamped 255, the band would seem to lie 41 above the gain and get no amplification.
    EXPECT_EQ(idx.l[1], -4);
    EXPECT_EQ(gi->scalefac.l[1], 2);

    for (int& v : idx.l) v = -7;
    step_max = -7;
    long_block_scalefacs(state.get(), gi, &idx, &step_max);
    // The lower end is clamped as well, while step_max keeps the unclamped value for the caller.
    EXPECT_EQ(gi->global_gain, 0);
    EXPECT_EQ(step_max, -7);
}

TEST_F(VbrNewFixture, ShortCommonSubblockGainMovesIntoTheGlobalGain) {
    prepare(2, std::vector<double>(576, 0.0));
    scalefactor_set idx{};
    for (auto& row : idx.s)
        for (int& v : row) v = 184;  // every band needs 16 steps below 200
    int step_max = 200;
    short_block_scalefacs(state.get(), gi, &idx, &step_max);
    for (int w = 0; w < 3; ++w) EXPECT_EQ(gi->subblock_gain[w], 0) << w;
    // Each window would need subblock gain 2, at 8 steps per unit. What all three windows share is
    // worth the same in the global gain: 200 - 2 x 8 = 184.
    EXPECT_EQ(gi->global_gain, 200 - 16);
    EXPECT_EQ(step_max, 184);
    for (int w = 0; w < 3; ++w)
        for (int sfb = 0; sfb < SHORT_BANDS; ++sfb) EXPECT_EQ(gi->scalefac.s[sfb][w], 0);

    // Only window 0 needs 16: it keeps subblock gain 2.
    prepare(2, std::vector<double>(576, 0.0));
    // All entries are set again, because the first call has rewritten them.
    for (auto& row : idx.s) {
        row[0] = 184;
        row[1] = row[2] = 200;
    }
    step_max = 200;
    short_block_scalefacs(state.get(), gi, &idx, &step_max);
    EXPECT_EQ(gi->subblock_gain[0], 2);
    EXPECT_EQ(gi->subblock_gain[1], 0);
    EXPECT_EQ(gi->global_gain, 200);
    EXPECT_EQ(step_max, 200);
}

TEST_F(VbrNewFixture, ShortScalefactorsAndOvershoot) {
    prepare(2, std::vector<double>(576, 0.0));
    scalefactor_set idx{};
    for (auto& row : idx.s)
        for (int& v : row) v = 200;
    idx.s[2][1] = 190;   // 10 steps: scalefactor 5
    idx.s[8][2] = 100;   // 100 steps: more than 2 x 7 + 56 = 70: overshoot 30
    int step_max = 200;
    short_block_scalefacs(state.get(), gi, &idx, &step_max);
    EXPECT_EQ(gi->global_gain, 170);
    EXPECT_EQ(step_max, 170);
    // After the gain drops to 170, band 8 of window 2 is 70 steps below it: 7 x 8 from the
    // subblock gain and 7 x 2 from the scalefactor, both at their limits.
    EXPECT_EQ(gi->scalefac.s[8][2], 7);
    EXPECT_EQ(gi->subblock_gain[2], 7);
    // Window 1 sits 30 above the global gain everywhere except band 2 (20 above).
    EXPECT_EQ(gi->subblock_gain[1], 0);
    EXPECT_EQ(gi->scalefac.s[2][1], 0);
}

// ---- Amplified magnitudes ----

TEST_F(VbrNewFixture, LongAmplificationFollowsScalefactorsAndPreEmphasis) {
    prepare(0, music_like_spectrum(21, 100.0));
    gi->scalefac.l[0] = 3;
    gi->scalefac.l[15] = 2;
    gi->preflag = 1;
    gi->scalefac_scale = 1;
    double amp[576];
    long_block_xr34(state.get(), gi, mag34, amp);
    const int* l = state->band_bounds.l;
    // Scalefactor 3 on the coarse scale is 12 steps. A step changes the amplitude by the fourth
    // root of 2, and its 3/4 power makes that 2 to the 0.1875 on these magnitudes.
    EXPECT_DOUBLE_EQ(amp[l[0]], mag34[l[0]] * std::pow(2.0, 0.1875 * 12));
    // Exact equality: with no scalefactor and no pre-emphasis here, the magnitudes must pass
    // through unchanged.
    EXPECT_EQ(amp[l[5]], mag34[l[5]]);
    EXPECT_DOUBLE_EQ(amp[l[15]], mag34[l[15]] * std::pow(2.0, 0.1875 * 4 * (2 + pretab[15])));
    EXPECT_DOUBLE_EQ(amp[l[12]], mag34[l[12]] * std::pow(2.0, 0.1875 * 4 * pretab[12]));
    // Amplifications of 120 and more are computed directly.
    gi->preflag = 0;
    // 31 is no codable scalefactor; it serves only to reach 31 x 4 = 124 steps.
    gi->scalefac.l[0] = 31;
    long_block_xr34(state.get(), gi, mag34, amp);
    EXPECT_DOUBLE_EQ(amp[l[0]], mag34[l[0]] * std::pow(2.0, 0.1875 * 124));
}

TEST_F(VbrNewFixture, ShortAmplificationPerWindow) {
    prepare(2, music_like_spectrum(23, 100.0));
    gi->scalefac.s[1][2] = 4;
    gi->subblock_gain[2] = 1;
    double amp[576];
    short_block_xr34(state.get(), gi, mag34, amp);
    const int* s = state->band_bounds.s;
    // Short lines are stored band by band with the three windows one after another inside each
    // band, so band 1 starts at 3 x s[1] and window 2 lies two window widths further on.
    const int band1_w2 = 3 * s[1] + 2 * sw(1);
    const int band1_w0 = 3 * s[1];
    EXPECT_DOUBLE_EQ(amp[band1_w2], mag34[band1_w2] * std::pow(2.0, 0.1875 * (8 + 8)));
    EXPECT_EQ(amp[band1_w0], mag34[band1_w0]);
    const int band12_w2 = 3 * s[12] + 2 * sw(12);
    // Band 12 has no scalefactor of its own, yet the window's subblock gain must still reach it: 8
    // steps only.
    EXPECT_DOUBLE_EQ(amp[band12_w2], mag34[band12_w2] * std::pow(2.0, 0.1875 * 8));
}

// ---- Shaping passes ----

int few_bits(int) { return 10; }
// With few_bits below and many_bits above the 100 to 200 asked for in the next tests, no pass
// meets the bit range. The number of passes then depends on the spread of the indices alone.
int many_bits(int) { return 3000; }

TEST_F(VbrNewFixture, EqualLongIndicesTakeOnePass) {
    prepare(0, std::vector<double>(576, 1.0));
    use_direct_estimate();
    for (int sfb = 0; sfb < LONG_BANDS; ++sfb) xmin.l[sfb] = xmin_for_index(180, lw(sfb));
    double amp[576];
    count_rule = few_bits;
    // The count of 10 is below the minimum, yet the call ends after one pass: equal indices leave
    // no spread to compress.
    EXPECT_EQ(long_block_shaping(state.get(), mag34, amp, 100, 200, &xmin, 0, 0, rule_counter), 0);
    EXPECT_EQ(counted_gains.size(), 1u);
    EXPECT_EQ(gi->global_gain, 180);
}

TEST_F(VbrNewFixture, NarrowShortSpreadTakesOnePass) {
    prepare(2, std::vector<double>(576, 1.0));
    use_direct_estimate();
    vbr->smoothing = 0;
    // The comparison adds 1, so window 0 of band 3 sits at 181 and all the rest at 180.
    for (int sfb = 0; sfb < SHORT_BANDS; ++sfb)
        for (int w = 0; w < 3; ++w) xmin.s[sfb][w] = xmin_for_index(180 + (sfb == 3 && w == 0), sw(sfb));
    double amp[576];
    count_rule = many_bits;
    EXPECT_EQ(short_block_shaping(state.get(), mag34, amp, 100, 200, &xmin, 0, 0, rule_counter), 0);
    EXPECT_EQ(counted_gains.size(), 1u);
}

TEST_F(VbrNewFixture, PassesCompressTheSpreadTowardTheFinestOrCoarsest) {
    // Indices rising from 150 (band 0) to 190 (band 20): M0 = 16 extra passes.
    use_direct_estimate();
    vbr->smoothing = 0;
    for (int which = 0; which < 2; ++which) {
        prepare(0, std::vector<double>(576, 1.0));
        for (int sfb = 0; sfb < LONG_BANDS; ++sfb)
            xmin.l[sfb] = xmin_for_index(150 + 2 * std::min(sfb, 20), lw(sfb));
        counted_gains.clear();
        count_rule = which == 0 ? few_bits : many_bits;
        double amp[576];
        EXPECT_EQ(long_block_shaping(state.get(), mag34, amp, 100, 200, &xmin, 0, 0, rule_counter), 0);
        EXPECT_EQ(counted_gains.size(), 17u);
        // Last pass: every index at the finest (150) or the coarsest (190).
        EXPECT_EQ(gi->global_gain, which == 0 ? 150 : 190);
        EXPECT_EQ(counted_gains[0], 180);  // band 0 is 10 steps beyond its scalefactor range
        if (which == 1) {
            // Second pass: band 0 moves to (150 - 190) x 15 / 16 + 190 = 153 (truncated
            // toward zero, not 152), 7 beyond its range: gain 183.
            EXPECT_EQ(counted_gains[1], 183);
        }
    }
}

TEST_F(VbrNewFixture, PassesStopOnceTheBitsFit) {
    use_direct_estimate();
    vbr->smoothing = 0;
    prepare(0, std::vector<double>(576, 1.0));
    for (int sfb = 0; sfb < LONG_BANDS; ++sfb)
        xmin.l[sfb] = xmin_for_index(150 + 2 * std::min(sfb, 20), lw(sfb));
    // Bits fall as the global gain rises: too many at the first pass, within
    // [100, 200] once the gain has come up far enough.
    count_rule = [](int gain) { return std::max(0, 4100 - 20 * gain); };
    double amp[576];
    // The first pass has gain 180, where the rule gives 4100 - 3600 = 500 bits, above the limit of
    // 400 used here. From gain 185 on the rule alone gives 400 or fewer.
    EXPECT_EQ(long_block_shaping(state.get(), mag34, amp, 100, 400, &xmin, 0, 0, rule_counter), 0);
    EXPECT_GE(gi->part2_3_length, 100);
    EXPECT_LE(gi->part2_3_length, 400);
    EXPECT_GT(counted_gains.size(), 1u);
    // 17 passes would mean that the loop had run to its end instead of stopping on the bit count.
    EXPECT_LT(counted_gains.size(), 17u);
}

TEST_F(VbrNewFixture, UncodableKeptScalefactorEndsWithMinusOne) {
    prepare(0, std::vector<double>(576, 1.0));
    use_direct_estimate();
    for (int sfb = 0; sfb < LONG_BANDS; ++sfb) xmin.l[sfb] = xmin_for_index(180, lw(sfb));
    gi->scalefac.l[15] = 12;  // left from an earlier pass; bands 11-20 hold at most 7
    count_rule = few_bits;
    EXPECT_EQ(VBR_noise_shaping_with(state.get(), mag34, 100, 200, &xmin, 0, 0, rule_counter), -1);
    // The scalefactors are rejected before any quantized values are counted, so the rule is not
    // consulted once.
    EXPECT_TRUE(counted_gains.empty());
}

// ---- Final gain fitting ----

struct GainFitFixture : VbrNewFixture {
    void SetUp() override {
        // The base SetUp has to come first, because prepare uses the state, tables and granule
        // pointer it creates. With index 200 in every band, shaping leaves gain 200 and the
        // fitting starts from there.
        VbrNewFixture::SetUp();
        prepare(0, std::vector<double>(576, 1.0));
        use_direct_estimate();
        for (int sfb = 0; sfb < LONG_BANDS; ++sfb) xmin.l[sfb] = xmin_for_index(200, lw(sfb));
    }
    int run(int (*rule)(int), int min_bits, int max_bits) {
        count_rule = rule;
        // Lets highest_counted see only the gains tried in this run.
        counted_gains.clear();
        return VBR_noise_shaping_with(state.get(), mag34, min_bits, max_bits, &xmin, 0, 0,
                                      rule_counter);
    }
    // Needs at least one counted gain: on an empty list max_element returns the end, which must
    // not be dereferenced.
    int highest_counted() const { return *std::max_element(counted_gains.begin(), counted_gains.end()); }
};

TEST_F(GainFitFixture, GainRisesUntilTheBitsFit) {
    // 10 bits per gain step below 260: fits [0, 300] from gain 230 on.
    EXPECT_EQ(run([](int g) { return 10 * std::max(0, 260 - g); }, 0, 300), 0);
    EXPECT_LE(gi->part2_3_length, 300);
    // Gain 200 gives 600 bits. 230 is the lowest gain that gives 300, so the search must not
    // overshoot to a coarser one.
    EXPECT_EQ(gi->global_gain, 230);
}

TEST_F(GainFitFixture, GainStopsAt255AndKeepsACodableResult) {
    // Too many bits at every gain, but codable: kept at gain 255, above max_bits.
    EXPECT_EQ(run([](int) { return 900; }, 0, 500), 0);
    EXPECT_EQ(gi->global_gain, 255);
    EXPECT_EQ(highest_counted(), 255);
    // The length includes the scalefactor bits, so a gain rule yields only the Huffman share.
    // Exceeding max_bits is no failure as long as the granule can still be coded.
    EXPECT_EQ(gi->part2_3_length, 900 + gi->part2_length);
}

TEST_F(GainFitFixture, UncodableAtEveryGainReturnsMinusTwo) {
    EXPECT_EQ(run([](int) { return UNCODABLE_BITS; }, 0, 500), -2);
    EXPECT_LE(highest_counted(), 255);
    EXPECT_GE(gi->part2_3_length, UNCODABLE_BITS);
}

TEST_F(GainFitFixture, MoreThanAGranuleCanCarryReturnsMinusTwo) {
    // Unlike the 900 bits above, 5000 do not fit the 12-bit length field of a granule, which ends
    // at 4095, so accepting the overrun is not possible here.
    EXPECT_EQ(run([](int) { return 5000; }, 0, 4000), -2);
    EXPECT_LE(highest_counted(), 255);
}

TEST_F(GainFitFixture, UncodableShapingIsRepairedByRaisingTheGain) {
    // The shaping pass at gain 200 cannot be coded; from 240 on it can.
    EXPECT_EQ(run([](int g) { return g < 240 ? UNCODABLE_BITS : 150; }, 0, 300), 0);
    EXPECT_GE(gi->global_gain, 240);
    EXPECT_EQ(gi->part2_3_length, 150 + gi->part2_length);
}

TEST_F(GainFitFixture, TooFewBitsLowerTheGain) {
    // Bits rise as the gain falls; 600 at the shaping's gain 200, 700 wanted.
    EXPECT_EQ(run([](int g) { return 10 * std::max(0, 260 - g); }, 700, 1000), 0);
    EXPECT_EQ(gi->part2_3_length, 700);
    // 10 x (260 - 190) = 700, so the search comes down exactly 10 steps and stops at the highest
    // gain that reaches the minimum.
    EXPECT_EQ(gi->global_gain, 190);
    // The fitted gain is also stored in the state, where SetUp had left 180.
    EXPECT_EQ(state->last_global_gain[0], 190);
}

// ---- Real quantization: the decoder's view matches the spectrum ----

struct RealShapingCase {
    // The cases are initialized by position, so the order of these fields has to match the list at
    // the end.
    int block_type;
    int rate_row;
    int is_mpeg1;
    int variant;
    int smoothing;
    int huffman_search;
    int measure_sfb21;
    double allowance;  // scale of the allowed distortion
};

class RealShaping : public VbrNewFixture, public ::testing::WithParamInterface<RealShapingCase> {};

TEST_P(RealShaping, DequantizedSpectrumIsWithinHalfAStepAndBitsAreConsistent) {
    const RealShapingCase c = GetParam();
    state->is_mpeg1 = c.is_mpeg1;
    state->measure_sfb21 = c.measure_sfb21;
    state->huffman_search = c.huffman_search;
    set_rate_row(c.rate_row);
    // Clearing the flag makes iteration_init build its tables again; otherwise those made for row
    // 3 in SetUp would stay in use with the new band edges.
    state->quantizer_tables_built = 0;
    iteration_init(settings.get());  // region table of the new band layout
    vbr->variant = c.variant;
    vbr->smoothing = c.smoothing;
    prepare(c.block_type, music_like_spectrum(31 + c.variant, 3000.0));
    for (int sfb = 0; sfb < LONG_BANDS; ++sfb) xmin.l[sfb] = c.allowance * lw(sfb) * (1 + sfb % 3);
    for (int sfb = 0; sfb < SHORT_BANDS; ++sfb)
        for (int w = 0; w < 3; ++w) xmin.s[sfb][w] = 0.35 * c.allowance * sw(sfb) * (1 + (sfb + w) % 4);

    const int min_bits = 300, max_bits = 2500;
    // Runs with the library's own bit counter and not with rule_counter, so the quantized values
    // and lengths checked below are real.
    const int r = VBR_noise_shaping(state.get(), mag34, min_bits, max_bits, &xmin, 0, 0);
    ASSERT_EQ(r, 0);
    EXPECT_GE(gi->part2_3_length, min_bits * 8 / 10);  // the gain search lands near its target
    EXPECT_LE(gi->part2_3_length, max_bits);
    EXPECT_GE(gi->global_gain, 0);
    EXPECT_LE(gi->global_gain, 255);

    // The scalefactors can be coded and the Huffman bits recount the same.
    granule_coding copy = *gi;
    // Works on a copy, because counting writes its results into the granule and would otherwise
    // overwrite the values being checked. MPEG-1 and the lower sampling rates code scalefactors
    // differently, hence the two functions.
    const int bad = c.is_mpeg1 ? scale_bitcount(&copy.scalefac, &copy)
                               : scale_bitcount_lsf(state.get(), &copy.scalefac, &copy);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(copy.part2_length, gi->part2_length);
    int ix[576];
    std::copy(gi->quantized, gi->quantized + 576, ix);
    const int recount = count_quantized_bits(state.get(), ix, &copy) + gi->part2_length;
    if (c.huffman_search == 1) {
        EXPECT_GE(recount, gi->part2_3_length);  // the division search only saves bits
    } else {
        EXPECT_EQ(recount, gi->part2_3_length);
    }

    // Dequantize as a decoder does: every line within half a quantizer step.
    const int ifq = gi->scalefac_scale ? 4 : 2;
    auto check_line = [&](int j, int amp) {
        // Four steps double the quantizer step. Amplification makes it finer, so it is subtracted
        // from the gain.
        const double step = std::pow(2.0, (gi->global_gain - 210 - amp) / 4.0);
        // The quantizer's decision points lie between neighbouring values.
        const double q = std::pow(std::fabs(gi->xr[j]) / step, 0.75);
        EXPECT_NEAR(static_cast<double>(gi->quantized[j]), q, 1.0) << "line " << j;
    };
    if (c.block_type != 2) {
        const int* l = state->band_bounds.l;
        for (int sfb = 0; sfb < LONG_BANDS; ++sfb) {
            const int amp = ifq * (gi->scalefac.l[sfb] + (gi->preflag ? pretab[sfb] : 0));
            for (int j = l[sfb]; j < l[sfb + 1]; ++j) check_line(j, amp);
        }
    } else {
        const int* s = state->band_bounds.s;
        // Runs on through the whole granule without being reset, which matches the storage order
        // of band, then window, then line.
        int j = 0;
        for (int sfb = 0; sfb < SHORT_BANDS; ++sfb)
            for (int w = 0; w < 3; ++w) {
                // A subblock gain unit is 8 steps whatever the scalefactor scale is, so it is not
                // multiplied by ifq.
                const int amp = ifq * gi->scalefac.s[sfb][w] + 8 * gi->subblock_gain[w];
                for (int k = s[sfb]; k < s[sfb + 1]; ++k) check_line(j++, amp);
            }
    }
}

// is_mpeg1 has to agree with the rate row: rows 3 and 5 go with 1, rows 0 and 8 with 0. The
// allowance of 2 calls for fine steps and 5000 for coarse ones, so the gain fitting is approached
// from both sides.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealShaping,
    ::testing::Values(RealShapingCase{0, 3, 1, 0, 1, 0, 0, 2.0}, RealShapingCase{0, 3, 1, 1, 0, 1, 0, 2.0},
                      RealShapingCase{0, 5, 1, 2, 2, 0, 1, 2.0}, RealShapingCase{0, 3, 1, 3, 1, 1, 0, 2.0},
                      RealShapingCase{0, 0, 0, 0, 1, 0, 0, 2.0}, RealShapingCase{0, 8, 0, 4, 1, 1, 1, 2.0},
                      RealShapingCase{2, 3, 1, 0, 1, 0, 0, 2.0}, RealShapingCase{2, 0, 0, 2, 2, 1, 0, 2.0},
                      RealShapingCase{2, 8, 0, 4, 0, 0, 1, 2.0}, RealShapingCase{3, 3, 1, 1, 1, 0, 0, 2.0},
                      RealShapingCase{0, 3, 1, 0, 1, 0, 0, 5000.0}, RealShapingCase{0, 0, 0, 1, 2, 1, 0, 5000.0},
                      RealShapingCase{0, 5, 1, 3, 0, 0, 1, 5000.0}, RealShapingCase{2, 3, 1, 0, 1, 1, 0, 5000.0},
                      RealShapingCase{2, 8, 0, 1, 2, 0, 1, 5000.0}, RealShapingCase{0, 3, 1, 4, 1, 0, 0, 5000.0}));

}  // namespace
