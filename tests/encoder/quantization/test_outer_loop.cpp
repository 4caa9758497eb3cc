// Noise-shaping quantization loop: preparation, step-size search, bit fitting
// (never above gain 255), comparison modes, stop rules and the noise-balance
// steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "encoder_state.h"
#include "mupa.h"
#include "quantization/noise_shaping_loop.h"
#include "quantization/quantizer.h"
#include "bitstream/bit_counting.h"

namespace {

// A bit counter whose result is a rule of the gain (and of the granule); it
// records every gain it was asked for and writes the quantization `fake_ix`.
std::vector<int> fake_gains;
// A plain function pointer, so the lambdas given to it can capture nothing. SetUp does not reset
// it: a test that counts bits sets its own rule first.
int (*fake_rule)(int gain, const granule_coding* gi) = nullptr;
// A value other than 0 lets a test tell a quantization written by the counter from one cleared
// afterwards.
int fake_ix_value = 0;

// It stands in for the real bit counter. The magnitudes are ignored and the result comes from
// fake_rule alone, so the gains a search visits can be worked out by hand and compared with
// fake_gains.
int fake_counter(const encoder_state*, int* ix, const double*, granule_coding* gi) {
    fake_gains.push_back(gi->global_gain);
    std::fill(ix, ix + 576, fake_ix_value);
    return fake_rule(gi->global_gain, gi);
}

// Looks at every entry of both block layouts, including bands that are not coded, so it needs no
// knowledge of the block type.
bool any_scalefactor(const granule_coding* gi) {
    for (int v : gi->scalefac.l)
        if (v) return true;
    for (const auto& row : gi->scalefac.s)
        for (int v : row)
            if (v) return true;
    return false;
}

// Common ground for the tests below: a fresh encoder state for each test, set up for 44100 Hz. The
// fixture owns the three objects; settings and state only hold raw pointers to each other's parts,
// and gi points into state, so none of these may outlive the fixture.
struct LoopFixture : ::testing::Test {
    std::unique_ptr<mupa_settings> settings{new mupa_settings()};
    std::unique_ptr<encoder_state> state{new encoder_state()};
    std::unique_ptr<ath_state> ath{new ath_state()};
    granule_coding* gi = nullptr;
    double mag34[576] = {};
    sfb_values xmin{};

    // The settings and band edges are filled in before iteration_init runs on them. The granule is
    // cleared after that, so each test starts from a zero spectrum, a long block and no
    // scalefactors.
    void SetUp() override {
        settings->internal_state = state.get();
        settings->out_samplerate = 44100;
        settings->ATHtype = 2;
        settings->VBR = vbr_off;
        state->ath = ath.get();
        state->ath->adjust_factor = 1.0;
        state->masking_factor = 1.0;
        state->is_mpeg1 = 1;
        state->granules_per_frame = 2;
        state->quantization = 1;
        state->noise_shaping = 1;
        // The search starts at this gain and writes its result back, so a test that searches more
        // than once sets it again in between.
        state->last_global_gain[0] = state->last_global_gain[1] = 180;
        state->search_step = 4;
        const scalefac_band_edges& r = sfBandIndex[3];
        for (int i = 0; i < 23; ++i) state->band_bounds.l[i] = r.l[i];
        for (int i = 0; i < 14; ++i) state->band_bounds.s[i] = r.s[i];
        init_log_table();
        iteration_init(settings.get());
        gi = &state->l3_side.gr[0][0];
        std::memset(gi, 0, sizeof *gi);
        // With 1.0 allowed in each band, a test puts a band over its limit just by giving it one
        // loud line, such as 10.0.
        for (double& v : xmin.l) v = 1.0;
        for (auto& row : xmin.s)
            for (double& v : row) v = 1.0;
        // The records are globals and outlive the fixture, so gains left by an earlier test would
        // otherwise be counted here.
        fake_gains.clear();
        fake_ix_value = 0;
    }
    // Lines in one long band.
    int lw(int sfb) const { return state->band_bounds.l[sfb + 1] - state->band_bounds.l[sfb]; }
    // Lines in one window of a short band; the whole band takes three times as many.
    int sw(int sfb) const { return state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb]; }
    // Gives the 3/4 power of each line's magnitude. Amplification scales mag34 in place, so this
    // is called again before each new run of the loop, and after init_outer_loop, which may
    // reorder xr.
    void set_mag34_from_xr() {
        for (int i = 0; i < 576; ++i) mag34[i] = std::pow(std::fabs(gi->xr[i]), 0.75);
    }
};

// ---------------------------------------------------------------- init_outer_loop

TEST_F(LoopFixture, InitOuterLoopLongBlock) {
    // The fields below get leftover values so that the zeros expected later come from
    // init_outer_loop and not from SetUp.
    gi->block_type = 0;
    gi->part2_3_length = 99;
    gi->table_select[1] = 5;
    gi->scalefac.l[3] = 4;
    gi->count1bits = 7;
    gi->slen[2] = 3;
    // Measuring band 21 adds one band to the noise measurement, 22 instead of 21, and leaves the
    // count of coded long bands at 21.
    for (int sfb21 : {0, 1}) {
        state->measure_sfb21 = sfb21;
        init_outer_loop(state.get(), gi);
        EXPECT_EQ(gi->global_gain, 210);
        EXPECT_EQ(gi->part2_3_length, 0);
        EXPECT_EQ(gi->table_select[1], 0);
        EXPECT_EQ(gi->scalefac.l[3], 0);
        EXPECT_EQ(gi->count1bits, 0);
        EXPECT_EQ(gi->slen[2], 0);
        EXPECT_EQ(gi->sfb_partition_table, nr_of_sfb_block[0][0]);
        EXPECT_EQ(gi->long_band_end, 21);
        EXPECT_EQ(gi->short_band_start, 12);
        EXPECT_EQ(gi->noise_lmax, 21 + sfb21);
        EXPECT_EQ(gi->noise_smax, 0);
    }
}

// Each line is given its own index as value, so after the call a line tells where it came from.
TEST_F(LoopFixture, InitOuterLoopReordersShortBlocksBandMajor) {
    struct Case {
        int mixed, mpeg1, long_end, short_start;
    };
    // A pure short block has no long bands. A mixed one keeps 8 of them for MPEG-1 or 6 for
    // MPEG-2, and its short bands start at 3.
    for (Case c : {Case{0, 1, 0, 0}, Case{1, 1, 8, 3}, Case{1, 0, 6, 3}}) {
        state->is_mpeg1 = c.mpeg1;
        // 44100 Hz, or 22050 Hz for MPEG-2 (its six long bands also end at line 36).
        const scalefac_band_edges& r = sfBandIndex[c.mpeg1 ? 3 : 0];
        for (int i = 0; i < 23; ++i) state->band_bounds.l[i] = r.l[i];
        for (int i = 0; i < 14; ++i) state->band_bounds.s[i] = r.s[i];
        state->measure_sfb21 = 1;
        gi->block_type = 2;
        gi->mixed_block_flag = c.mixed;
        // Filled again for each case, because the call reorders the spectrum in place.
        for (int i = 0; i < 576; ++i) gi->xr[i] = i;
        init_outer_loop(state.get(), gi);
        EXPECT_EQ(gi->long_band_end, c.long_end);
        EXPECT_EQ(gi->short_band_start, c.short_start);
        EXPECT_EQ(gi->noise_lmax, c.long_end);
        EXPECT_EQ(gi->noise_smax, 13);
        // The long part stays; short band b, window w, line k comes from 3 (s[b] + k) + w.
        for (int i = 0; i < state->band_bounds.l[c.long_end]; ++i) EXPECT_EQ(gi->xr[i], i);
        for (int b = c.short_start; b < 13; ++b)
            for (int w = 0; w < 3; ++w)
                for (int k = 0; k < sw(b); ++k) {
                    const int at = 3 * state->band_bounds.s[b] + w * sw(b) + k;
                    ASSERT_EQ(gi->xr[at], 3 * (state->band_bounds.s[b] + k) + w) << b << " " << w << " " << k;
                }
    }
}

// ---------------------------------------------------------------- step-size search

TEST_F(LoopFixture, StepSizeSearchSequences) {
    // Each case gives the starting gain, step and target, then the exact gains the search must
    // count, the gain it ends at and the step it leaves for the next search.
    struct Case {
        const char* name;
        int start, step, target;
        int (*rule)(int, const granule_coding*);
        std::vector<int> gains;
        int final_gain, next_step;
    };
    // Bits fall by 10 per gain step: 180 costs 1200 and 188 costs 1120. In the first case 184
    // still costs 1160, over the target of 1150; 188 is under it, 186 with 1140 is too, and 185
    // hits 1150 exactly.
    auto linear = [](int g, const granule_coding*) { return 3000 - 10 * g; };
    auto too_many = [](int, const granule_coding*) { return 5000; };
    auto too_few = [](int, const granule_coding*) { return 0; };
    // The search comes down from 200 to 198 and ends at 199, where the count is still 100000. It
    // may thus return a result over the target, and its caller has to deal with that.
    auto uncodable_below_200 = [](int g, const granule_coding*) { return g < 200 ? 100000 : 500; };
    const Case cases[] = {
        // Up by 4 twice, over the target at 188: halve, then halve every move.
        {"overshoot", 180, 4, 1150, linear, {180, 184, 188, 186, 185}, 185, 4},
        {"exact at start", 180, 4, 1200, linear, {180}, 180, 2},
        {"reversal at once", 180, 4, 1215, linear, {180, 176, 178, 179}, 179, 2},
        {"start step 2", 180, 2, 1150, linear, {180, 182, 184, 186, 185}, 185, 4},
        // Stopped by the range: the last counted gain stays; the step compares the
        // search variable past the range.
        {"above 255", 250, 4, 100, too_many, {250, 254}, 254, 4},
        {"below 0", 6, 4, 100, too_few, {6, 2}, 2, 4},
        {"uncodable", 180, 4, 600, uncodable_below_200, {180, 184, 188, 192, 196, 200, 198, 199}, 199, 4},
    };
    for (const Case& c : cases) {
        fake_gains.clear();
        fake_rule = c.rule;
        // Channel 1 is searched, so a mix-up of the channels would show in the untouched start of
        // channel 0.
        state->last_global_gain[1] = c.start;
        state->search_step = c.step;
        int ix[576];
        const int bits = step_size_search(state.get(), gi, ix, mag34, c.target, 1, fake_counter);
        EXPECT_EQ(fake_gains, c.gains) << c.name;
        EXPECT_EQ(gi->global_gain, c.final_gain) << c.name;
        // The bits returned belong to the gain left in the granule, also when the range stopped
        // the search.
        EXPECT_EQ(bits, c.rule(c.final_gain, gi)) << c.name;
        EXPECT_EQ(state->last_global_gain[1], c.final_gain) << c.name;
        // The expected steps follow the distance covered: ending 0 or 1 away from the start leaves
        // 2, and ending 5 or more away leaves 4.
        EXPECT_EQ(state->search_step, c.next_step) << c.name;
        EXPECT_EQ(state->last_global_gain[0], 180) << c.name;  // the other channel keeps its start
    }
}

// ---------------------------------------------------------------- comparison

noise_result nr(int o, double on, double t, double m, float p = 0.0f) {
    // Fields without an argument stay zero. In the tables, nr(2, 5, -10, 3) reads as two bands
    // over, 5 as their summed excess, -10 in total and a maximum of 3.
    noise_result r{};
    r.bands_over = o;
    r.noise_over_sum = on;
    r.noise_sum = t;
    r.noise_max = m;
    r.penalty_sum = p;
    return r;
}

// Each row sets the best result so far against a new one, and better is 1 when the new one should
// replace it. Rows come in near pairs around a limit. In mode 4, a total of 5 beats a best with
// total 0 and over sum 6, since 5 < 6, but loses when that sum is 4.
TEST_F(LoopFixture, QuantizationCompareModes) {
    struct Case {
        int mode;
        noise_result best, calc;
        int better;
    };
    const Case cases[] = {
        {0, nr(2, 5, -10, 3), nr(1, 9, 0, 9), 1},     // fewer bands over
        {0, nr(2, 5, -10, 3), nr(2, 4, 100, 9), 1},   // then less noise over
        {0, nr(2, 5, -10, 3), nr(2, 5, -11, 9), 1},   // then less noise in total
        {0, nr(2, 5, -10, 3), nr(2, 5, -10, 0), 0},
        {0, nr(2, 5, -10, 3), nr(3, 0, -99, 0), 0},
        {9, nr(2, 5, -10, 3), nr(1, 9, 0, 9), 1},     // unknown modes compare like 0
        {9, nr(2, 5, -10, 3), nr(2, 5, -10, -50), 0},
        {1, nr(0, 0, 0, 3), nr(5, 9, 9, 2.9), 1},
        {1, nr(0, 0, 0, 3), nr(0, 0, -9, 3), 0},
        {2, nr(0, 0, -10, 0), nr(9, 9, -10.5, 9), 1},
        {2, nr(0, 0, -10, 0), nr(0, 0, -10, -9), 0},
        {3, nr(0, 0, -10, 3), nr(0, 0, -11, 2.9), 1},
        {3, nr(0, 0, -10, 3), nr(0, 0, -11, 3), 0},
        {4, nr(0, 0, 0, 2.5), nr(0, 0, 9, 0), 1},        // current at or below 0, best above 2
        {4, nr(0, 0, 0, -0.5), nr(0, 0, -1, -1), 1},     // both below 0, less total
        {4, nr(0, 0, 0, -0.5), nr(0, 0, 1, -1), 0},
        {4, nr(0, 6, 0, 0.5), nr(0, 0, 5, -1), 1},       // best above 0: total below its total + over
        {4, nr(0, 4, 0, 0.5), nr(0, 0, 5, -1), 0},
        {4, nr(0, 1, 0, 0), nr(0, 0.5, 0.4, 0.5), 1},    // current above 0, close maxima
        {4, nr(0, 1.5, 0, -0.9), nr(0, 1, 0, 0.2), 1},   // double weight of the over sum
        {4, nr(0, 0.9, 0, -0.9), nr(0, 1, 0, 0.2), 0},
        {4, nr(0, 0, 0, -2), nr(0, 0, -50, 3), 0},
        {5, nr(9, 2, 0, 0), nr(0, 1, 99, 99), 1},
        {5, nr(9, 2, 0, 0), nr(0, 2, -1, 99), 1},
        {5, nr(9, 2, 0, 0), nr(0, 2, 0, -99), 0},
        {6, nr(0, 2, 0, 1), nr(0, 2, 0, 1), 1},          // ties count as better
        {6, nr(0, 2, 0, 1), nr(0, 2, 0.1, 1), 0},
        {6, nr(0, 2, 0, 1), nr(0, 2, 9, 0.5), 1},
        {7, nr(1, 2, 0, 0), nr(3, 1, 0, 0), 1},
        {7, nr(1, 2, 0, 0), nr(0, 3, 0, 0), 1},
        {7, nr(1, 2, 0, 0), nr(1, 2, -9, -9), 0},
        {8, nr(0, 0, 0, 0, 1.0f), nr(9, 9, 9, 9, 0.5f), 1},
        {8, nr(0, 0, 0, 0, 1e-25f), nr(0, 0, 0, 0, 1e-30f), 0},  // both count as 1e-20
    };
    // A normal block, as the margins of the preset apply to short blocks.
    gi->block_type = 0;
    // The loop variable has to be a reference: the message takes the row number from its address
    // within the array.
    for (const Case& c : cases) {
        settings->experimentalX = c.mode;
        EXPECT_EQ(quantization_compare(settings.get(), gi, &c.best, &c.calc), c.better)
            << "mode " << c.mode << " case " << (&c - cases);
    }
}

// While the preset is active its compare mode is used in place of the one in the settings. The
// steps build on each other: best stays fixed, and the calc, mode and block type change between
// the calls.
TEST_F(LoopFixture, QuantizationComparePresetModeAndMargins) {
    settings->experimentalX = 1;
    state->preset_tune.active = 1;
    state->preset_tune.compare_mode = 2;  // replaces experimentalX
    const noise_result best = nr(0, 0, -10, 3);
    noise_result calc = nr(0, 0, -11, 9);
    // Mode 2 looks at the total, where -11 beats -10. Mode 1 would have refused this result for
    // its maximum of 9 against 3.
    EXPECT_EQ(quantization_compare(settings.get(), gi, &best, &calc), 1);

    state->preset_tune.compare_mode = 3;
    state->preset_tune.compare_tot_margin = 1.0;
    state->preset_tune.compare_max_margin = 0.5;
    calc = nr(0, 0, -11, 2.9);
    gi->block_type = 0;  // normal blocks: no margins
    EXPECT_EQ(quantization_compare(settings.get(), gi, &best, &calc), 1);
    // Now a result has to win by more than the margins. A total of -11 is just 1.0 below -10, and
    // 2.9 is only 0.1 below 3, so the same result as before loses.
    gi->block_type = 2;
    EXPECT_EQ(quantization_compare(settings.get(), gi, &best, &calc), 0);
    // 1.5 below in total and 0.6 below in the maximum exceed the margins of 1.0 and 0.5.
    calc = nr(0, 0, -11.5, 2.4);
    EXPECT_EQ(quantization_compare(settings.get(), gi, &best, &calc), 1);

    state->preset_tune.active = 0;  // back to experimentalX (mode 1)
    // The poor total of 99 does not matter in mode 1, where 2.9 against 3 decides.
    calc = nr(0, 0, 99, 2.9);
    EXPECT_EQ(quantization_compare(settings.get(), gi, &best, &calc), 1);
}

// ---------------------------------------------------------------- noise balance steps

struct AmpFixture : LoopFixture {
    // Noise of each band relative to what is allowed, the values the amplification compares with
    // its trigger. The short part stays zero until a test fills it.
    sfb_values distort{};
    void SetUp() override {
        LoopFixture::SetUp();
        gi->block_type = 0;
        // Sets the band ranges for a long block, which the amplification runs over; a test that
        // changes the block type calls it again or sets those fields itself.
        init_outer_loop(state.get(), gi);
        // Starting from 1.0, each line afterwards reads directly as the factor it was multiplied
        // by.
        for (double& v : mag34) v = 1.0;
        for (double& v : distort.l) v = 0.5;
    }
};

// The largest ratio is 3. Mode 0 then triggers at 1.0 and takes bands 0, 5 and 9; mode 1 triggers
// at the square root, about 1.73, and takes 0 and 9; mode 2 triggers at 3 itself and stops after
// the first band found.
TEST_F(AmpFixture, AmplifiesBandsAtTheTriggerByMode) {
    distort.l[0] = 3.0;
    distort.l[5] = 1.0;
    distort.l[9] = 3.0;
    struct Case {
        int mode;
        std::vector<int> bands;
    };
    for (const Case& c : {Case{0, {0, 5, 9}}, Case{1, {0, 9}}, Case{2, {0}}}) {
        state->amplification_mode = c.mode;
        // Scalefactors and line magnitudes add up from call to call, so both go back to their
        // start for each mode.
        std::memset(&gi->scalefac, 0, sizeof gi->scalefac);
        std::fill(mag34, mag34 + 576, 1.0);
        uint64_t groups = 0;
        const uint64_t told = amp_scalefac_bands(settings.get(), gi, &gi->scalefac, &distort, mag34, &groups);
        uint64_t expected = 0;
        for (int sfb : c.bands) expected |= uint64_t{1} << sfb;
        EXPECT_EQ(told, expected) << "the bands it says it changed, mode " << c.mode;
        // The sixteen-line groups it names are those of the lines it changed.
        uint64_t changed_groups = 0;
        for (int i = 0; i < 576; ++i)
            if (mag34[i] != 1.0) changed_groups |= uint64_t{1} << (i / 16);
        EXPECT_EQ(groups, changed_groups) << "the line groups it says it changed, mode " << c.mode;
        for (int sfb = 0; sfb < 22; ++sfb) {
            const bool amp = std::find(c.bands.begin(), c.bands.end(), sfb) != c.bands.end();
            EXPECT_EQ(gi->scalefac.l[sfb], amp ? 1 : 0) << c.mode << " " << sfb;
            // The first and the last line of each band are checked, so a factor applied one line
            // too far on either side is found in the neighbouring band.
            const int j = state->band_bounds.l[sfb];
            EXPECT_DOUBLE_EQ(mag34[j], amp ? 1.2968395546510096 : 1.0) << c.mode << " " << sfb;
            EXPECT_DOUBLE_EQ(mag34[j + lw(sfb) - 1], amp ? 1.2968395546510096 : 1.0);
        }
    }
}

TEST_F(AmpFixture, TriggerBelowOneAndCoarseScale) {
    // Largest ratio 0.8: every band at or above 0.76 is amplified.
    distort.l[2] = 0.8;
    // This sits right on the trigger of 0.8 * 0.95, so it checks that equality counts, down to the
    // rounding of that product.
    distort.l[3] = 0.76;
    distort.l[4] = 0.75;
    // At the coarse scale the factor is the square of the fine one, as each scalefactor unit
    // counts double.
    gi->scalefac_scale = 1;
    amp_scalefac_bands(settings.get(), gi, &gi->scalefac, &distort, mag34);
    EXPECT_EQ(gi->scalefac.l[2], 1);
    EXPECT_EQ(gi->scalefac.l[3], 1);
    EXPECT_EQ(gi->scalefac.l[4], 0);
    EXPECT_DOUBLE_EQ(mag34[state->band_bounds.l[3]], 1.6817928305074292);
}

// Only band 4 reaches the trigger, and its ratio stays the same for the three calls below. Its
// flag goes 1, 0, 1, 0 and its scalefactor 0, 0, 1, 2.
TEST_F(AmpFixture, HalfStepFlagsToggle) {
    state->substep_mode = 2;
    state->amplification_mode = 2;
    distort.l[4] = 2.0;
    // Flag 1 turns 0: in mode 2 the band is left as it is.
    state->half_step_flags.l[4] = 1;
    // The flag alone changes the band's quantized values: it counts as changed.
    EXPECT_EQ(amp_scalefac_bands(settings.get(), gi, &gi->scalefac, &distort, mag34), uint64_t{1} << 4);
    EXPECT_EQ(state->half_step_flags.l[4], 0);
    EXPECT_EQ(gi->scalefac.l[4], 0);
    // Flag 0 turns 1 and the band is amplified.
    amp_scalefac_bands(settings.get(), gi, &gi->scalefac, &distort, mag34);
    EXPECT_EQ(state->half_step_flags.l[4], 1);
    EXPECT_EQ(gi->scalefac.l[4], 1);
    // Other modes amplify whichever way the flag turns.
    state->amplification_mode = 0;
    amp_scalefac_bands(settings.get(), gi, &gi->scalefac, &distort, mag34);
    EXPECT_EQ(state->half_step_flags.l[4], 0);
    EXPECT_EQ(gi->scalefac.l[4], 2);
}

// Short and mixed blocks: the band-windows it changed come as the noise
// measurement numbers them, after its long bands (gi->noise_lmax of them).
TEST_F(AmpFixture, ShortBandWindowsAreToldInMeasurementOrder) {
    state->amplification_mode = 0;
    // The band ranges are set by hand here instead of by init_outer_loop, so the test states
    // outright which numbering it expects.
    for (const bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "mixed" : "short");
        gi->block_type = 2;
        gi->mixed_block_flag = mixed ? 1 : 0;
        gi->short_band_start = mixed ? 3 : 0;
        gi->long_band_end = mixed ? 8 : 0;
        gi->noise_lmax = gi->long_band_end;
        gi->noise_smax = SHORT_SCALEFAC_BANDS;
        std::memset(&gi->scalefac, 0, sizeof gi->scalefac);
        sfb_values d{};
        for (double& v : d.l) v = 0.5;
        for (auto& row : d.s)
            for (double& v : row) v = 0.5;
        // Window 2 of band 5 and window 0 of band 11 are apart in both band and window, so an
        // exchange of the two factors in the numbering cannot go unnoticed.
        d.s[5][2] = 3.0;
        d.s[11][0] = 3.0;
        if (mixed) d.l[6] = 3.0;
        const uint64_t told = amp_scalefac_bands(settings.get(), gi, &gi->scalefac, &d, mag34);
        const int base = gi->noise_lmax;
        const int first = gi->short_band_start;
        // For the short block this gives bits 3 * 5 + 2 = 17 and 3 * 11 = 33. In the mixed one,
        // with 8 long bands before and short bands from 3 on, the same windows are bits 8 + 6 + 2
        // = 16 and 8 + 24 = 32, and long band 6 keeps its own number.
        uint64_t expected = (uint64_t{1} << (base + 3 * (5 - first) + 2)) | (uint64_t{1} << (base + 3 * (11 - first)));
        if (mixed) expected |= uint64_t{1} << 6;
        EXPECT_EQ(told, expected);
        EXPECT_EQ(gi->scalefac.s[5][2], 1);
        EXPECT_EQ(gi->scalefac.s[11][0], 1);
    }
}

// The amplification band by band in coding order, for comparison.
void amplify_band_by_band(encoder_state* state, granule_coding* gi, const sfb_values* distort,
                          double mag34[576]) {
    // The factors match one fine or one coarse scalefactor unit.
    const double step = gi->scalefac_scale == 0 ? 1.2968395546510096 : 1.6817928305074292;
    const int mode = state->amplification_mode;
    const bool half_steps = state->substep_mode == 2;
    double trigger = 0.0;
    // The order of the arguments matters: std::max returns its first argument when the comparison
    // with a NaN is false, so a ratio that is not a number never becomes the trigger.
    for (int sfb = 0; sfb < gi->long_band_end; ++sfb) trigger = std::max(trigger, distort->l[sfb]);
    for (int sfb = gi->short_band_start; sfb < 12; ++sfb)
        for (int w = 0; w < 3; ++w) trigger = std::max(trigger, distort->s[sfb][w]);
    // A largest ratio of 2.5 gives a trigger of about 1.58 here and 1.0 in mode 0, while 0.9 gives
    // 0.855 in both. Mode 2 keeps the largest ratio as it is.
    if (mode == 1) trigger = trigger > 1.0 ? std::pow(trigger, 0.5) : trigger * 0.95;
    if (mode == 0) trigger = trigger > 1.0 ? 1.0 : trigger * 0.95;
    // The running first line of the current band. It moves on by the width whether or not the band
    // was amplified, and runs on from the long bands into the short windows.
    int j = 0;
    for (int sfb = 0; sfb < gi->long_band_end; ++sfb) {
        const int width = state->band_bounds.l[sfb + 1] - state->band_bounds.l[sfb];
        // A NaN fails this comparison, so such a band is left alone. If all ratios are 0 the
        // trigger is 0 too, and every coded band passes.
        if (distort->l[sfb] >= trigger) {
            if (half_steps) {
                state->half_step_flags.l[sfb] ^= 1;
                // In mode 2 a flag that turned to 0 uses up the one change of the call: the
                // function returns with the band's scalefactor and lines as they were.
                if (state->half_step_flags.l[sfb] == 0 && mode == 2) return;
            }
            gi->scalefac.l[sfb] += 1;
            for (int l = 0; l < width; ++l) mag34[j + l] *= step;
            if (mode == 2) return;
        }
        j += width;
    }
    // Band 12 is left out here as well as in the search for the trigger, since it has no coded
    // scalefactor.
    for (int sfb = gi->short_band_start; sfb < 12; ++sfb) {
        const int width = state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb];
        for (int w = 0; w < 3; ++w) {
            if (distort->s[sfb][w] >= trigger) {
                if (half_steps) {
                    state->half_step_flags.s[sfb][w] ^= 1;
                    if (state->half_step_flags.s[sfb][w] == 0 && mode == 2) return;
                }
                gi->scalefac.s[sfb][w] += 1;
                for (int l = 0; l < width; ++l) mag34[j + l] *= step;
                if (mode == 2) return;
            }
            j += width;
        }
    }
}

// Runs the real function and the plain loop above on equal copies of random input and asks for
// identical bytes. The 600 rounds split evenly over long, short and mixed blocks, with scale, mode
// and half steps drawn at random.
TEST_F(AmpFixture, AmplifiesAsBandByBandInEveryLayoutAndMode) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 600; ++round) {
        const int layout = round % 3;
        gi->block_type = layout == 0 ? 0 : 2;
        gi->mixed_block_flag = layout == 2 ? 1 : 0;
        // Derives the band ranges from the two fields just set and clears the scalefactors, so the
        // scale is drawn only afterwards.
        init_outer_loop(state.get(), gi);
        gi->scalefac_scale = static_cast<int>(rng() % 2);
        state->amplification_mode = static_cast<int>(rng() % 3);
        state->substep_mode = rng() % 2 == 0 ? 2 : 0;
        // Ratios around 1, some equal to the largest, some not a number.
        const double top = rng() % 2 == 0 ? 0.9 : 2.5;
        for (double& v : distort.l) v = top * unit(rng);
        for (auto& row : distort.s)
            for (double& v : row) v = top * unit(rng);
        // The first pick gets the NaN and the next three the largest value, which makes ties at
        // the trigger common. A later pick may hit the same band and replace the NaN, and some
        // fall on bands 21 or 12, which are not coded.
        for (int k = 0; k < 4; ++k) {
            double& v = rng() % 2 == 0 ? distort.l[rng() % 22] : distort.s[rng() % 13][rng() % 3];
            v = k == 0 ? std::nan("") : top;
        }
        scalefactor_set flags;
        for (int& v : flags.l) v = static_cast<int>(rng() % 2);
        for (auto& row : flags.s)
            for (int& v : row) v = static_cast<int>(rng() % 2);
        for (int i = 0; i < 576; ++i) mag34[i] = 1.0 + unit(rng);

        // Another granule of the same state serves as scratch space for the expected result.
        granule_coding* expected_gi = &state->l3_side.gr[1][0];
        std::memcpy(expected_gi, gi, sizeof *gi);
        double expected_mag34[576];
        std::memcpy(expected_mag34, mag34, sizeof mag34);
        // Both runs flip these flags in the shared state, so they are set back before each run,
        // and the first outcome is saved before the second run starts.
        state->half_step_flags = flags;
        amplify_band_by_band(state.get(), expected_gi, &distort, expected_mag34);
        const scalefactor_set expected_flags = state->half_step_flags;

        state->half_step_flags = flags;
        amp_scalefac_bands(settings.get(), gi, &gi->scalefac, &distort, mag34);
        ASSERT_EQ(0, std::memcmp(&expected_gi->scalefac, &gi->scalefac, sizeof gi->scalefac)) << "round " << round;
        ASSERT_EQ(0, std::memcmp(&expected_flags, &state->half_step_flags, sizeof expected_flags)) << "round " << round;
        // Bitwise equality holds only if each line gets the same multiplication from the same
        // starting value; a factor reached in another way could differ in the last bit.
        ASSERT_EQ(0, std::memcmp(expected_mag34, mag34, sizeof mag34)) << "round " << round;
    }
}

// Band 12 gets by far the largest ratio and must still keep its scalefactors, while band 3 window
// 1 is raised as usual.
TEST_F(AmpFixture, ShortBandTwelveIsNeverAmplified) {
    gi->block_type = 2;
    init_outer_loop(state.get(), gi);
    for (auto& row : distort.s)
        for (double& v : row) v = 0.1;
    distort.s[12][0] = distort.s[12][1] = distort.s[12][2] = 100.0;
    distort.s[3][1] = 2.0;
    amp_scalefac_bands(settings.get(), gi, &gi->scalefac, &distort, mag34);
    EXPECT_EQ(gi->scalefac.s[12][0], 0);
    EXPECT_EQ(gi->scalefac.s[3][1], 1);
    EXPECT_EQ(gi->scalefac.s[3][0], 0);
    // Skips all three windows of bands 0 to 2 and then window 0 of band 3, so j is the first line
    // of the amplified window. The checks on j - 1 and j + sw(3) look at the windows on either
    // side.
    const int j = 3 * state->band_bounds.s[3] + sw(3);
    EXPECT_DOUBLE_EQ(mag34[j], 1.2968395546510096);
    EXPECT_DOUBLE_EQ(mag34[j - 1], 1.0);
    EXPECT_DOUBLE_EQ(mag34[j + sw(3)], 1.0);
}

// Going to the coarse scale halves each scalefactor after adding the pretab value. An odd sum is
// first raised by one, and the band's lines get one fine step to match: 3 becomes 4 and then 2,
// which at the coarse scale is worth 4 fine units.
TEST_F(AmpFixture, CoarseScaleHalvesWithPretab) {
    const double f = 1.2968395546510096;
    gi->preflag = 1;
    gi->scalefac.l[0] = 3;   // odd: 4 -> 2, lines amplified
    gi->scalefac.l[1] = 2;   // even: 1
    gi->scalefac.l[11] = 0;  // with pretab 1: odd -> 1
    gi->scalefac.l[15] = 1;  // with pretab 2: 3 -> 2
    inc_scalefac_scale(state.get(), gi, &gi->scalefac, mag34);
    EXPECT_EQ(gi->scalefac.l[0], 2);
    EXPECT_EQ(gi->scalefac.l[1], 1);
    EXPECT_EQ(gi->scalefac.l[11], 1);
    EXPECT_EQ(gi->scalefac.l[15], 2);
    EXPECT_EQ(gi->scalefac.l[16], 1);  // pretab 2 alone: even, 1
    EXPECT_EQ(gi->scalefac.l[17], 2);  // pretab 3 alone: odd, 4 -> 2
    EXPECT_EQ(gi->scalefac.l[2], 0);
    // The pretab values are now part of the scalefactors, so leaving the flag set would count them
    // twice.
    EXPECT_EQ(gi->preflag, 0);
    EXPECT_EQ(gi->scalefac_scale, 1);
    EXPECT_DOUBLE_EQ(mag34[0], f);
    // Band 1 had the even value 2, which halves exactly, so its lines keep their magnitude.
    EXPECT_DOUBLE_EQ(mag34[state->band_bounds.l[1]], 1.0);
    EXPECT_DOUBLE_EQ(mag34[state->band_bounds.l[11]], f);
    EXPECT_DOUBLE_EQ(mag34[state->band_bounds.l[15]], f);
    EXPECT_DOUBLE_EQ(mag34[state->band_bounds.l[16]], 1.0);
    EXPECT_DOUBLE_EQ(mag34[state->band_bounds.l[17]], f);
}

// The same halving per window, without pretab: 5 is raised to 6 and becomes 3, and only that
// window's lines are scaled.
TEST_F(AmpFixture, CoarseScaleShortWindows) {
    gi->block_type = 2;
    init_outer_loop(state.get(), gi);
    gi->scalefac.s[2][1] = 5;
    gi->scalefac.s[12][1] = 5;  // band 12 is not coded and stays
    inc_scalefac_scale(state.get(), gi, &gi->scalefac, mag34);
    EXPECT_EQ(gi->scalefac.s[2][1], 3);
    EXPECT_EQ(gi->scalefac.s[12][1], 5);
    const int j = 3 * state->band_bounds.s[2] + sw(2);
    EXPECT_DOUBLE_EQ(mag34[j], 1.2968395546510096);
    EXPECT_DOUBLE_EQ(mag34[j - 1], 1.0);
}

// Raising a window's subblock gain by one takes 4 off its scalefactors at the fine scale, or 2 at
// the coarse one. A scalefactor that would fall below zero stops at 0, and its lines are scaled
// for the part it could not give. The three windows cover one that is raised, one that fits and
// one that cannot be raised further.
TEST_F(AmpFixture, SubblockGainMovesLargeScalefactors) {
    gi->block_type = 2;
    init_outer_loop(state.get(), gi);
    // This one value makes the whole of window 0 take the gain, so 16 becomes 12 and the smaller
    // values of the window pay for it too.
    gi->scalefac.s[0][0] = 16;  // above 15 in bands 0-5
    gi->scalefac.s[1][0] = 2;   // 2 - 4 < 0: zeroed, its lines take the gain back
    gi->scalefac.s[4][0] = -1;  // negative: skipped
    gi->scalefac.s[12][0] = 1;  // band 12 is adjusted too
    gi->scalefac.s[5][1] = 15;  // window 1 fits (15 and 7)
    gi->scalefac.s[8][1] = 7;
    gi->scalefac.s[8][2] = 8;   // above 7 in bands 6-11, but its gain is already 7
    gi->subblock_gain[2] = 7;
    // The result is 1 because window 2 would need more gain than the 7 it already has; window 0 is
    // adjusted all the same.
    EXPECT_EQ(inc_subblock_gain(state.get(), gi, &gi->scalefac, mag34), 1);
    EXPECT_EQ(gi->subblock_gain[0], 1);
    EXPECT_EQ(gi->scalefac.s[0][0], 12);
    EXPECT_EQ(gi->scalefac.s[1][0], 0);
    EXPECT_EQ(gi->scalefac.s[4][0], -1);
    EXPECT_EQ(gi->scalefac.s[12][0], 0);
    EXPECT_EQ(gi->subblock_gain[1], 0);
    EXPECT_EQ(gi->scalefac.s[5][1], 15);
    EXPECT_EQ(gi->subblock_gain[2], 7);
    EXPECT_EQ(gi->scalefac.s[8][2], 8);
    // Band 1 window 0 is 2 steps short: x 2^(0.1875 x 4); band 12: 6 steps.
    EXPECT_DOUBLE_EQ(mag34[3 * state->band_bounds.s[1]], ipow20[206]);
    // 1 - 4 = -3 is three units short at 2 gain steps each, so the entry lies 6 below 210.
    EXPECT_DOUBLE_EQ(mag34[3 * state->band_bounds.s[12]], ipow20[204]);
    EXPECT_DOUBLE_EQ(mag34[3 * state->band_bounds.s[0]], 1.0);
    EXPECT_DOUBLE_EQ(mag34[3 * state->band_bounds.s[1] + sw(1)], 1.0);  // window 1 untouched

    // At the coarse scale each unit takes 2 off: 1 - 2 = -1 is 4 gain steps.
    gi->scalefac_scale = 1;
    // The 8 left in band 8 window 2 still exceeds 7, and with its gain back at 0 the window can
    // now be raised, so the call succeeds.
    gi->subblock_gain[2] = 0;
    std::fill(mag34, mag34 + 576, 1.0);
    gi->scalefac.s[3][2] = 1;
    EXPECT_EQ(inc_subblock_gain(state.get(), gi, &gi->scalefac, mag34), 0);
    EXPECT_EQ(gi->subblock_gain[2], 1);
    // 8 - 2 = 6, the coarse unit at work.
    EXPECT_EQ(gi->scalefac.s[8][2], 6);
    EXPECT_EQ(gi->scalefac.s[3][2], 0);
    EXPECT_DOUBLE_EQ(mag34[3 * state->band_bounds.s[3] + 2 * sw(3)], ipow20[206]);
}

// The long block is done when bands 0 to 20 each have a scalefactor; one band at zero is enough
// for the answer 0.
TEST_F(AmpFixture, AllBandsAmplified) {
    for (int sfb = 0; sfb < 21; ++sfb) gi->scalefac.l[sfb] = 1;
    EXPECT_EQ(all_bands_amplified(gi, &gi->scalefac), 1);
    gi->scalefac.l[20] = 0;
    EXPECT_EQ(all_bands_amplified(gi, &gi->scalefac), 0);

    gi->block_type = 2;
    init_outer_loop(state.get(), gi);
    // Window 2 stays at zero, so the first answer must be 0 although two thirds of the windows are
    // amplified.
    for (int sfb = 0; sfb < 12; ++sfb) gi->scalefac.s[sfb][0] = gi->scalefac.s[sfb][1] = 1;
    EXPECT_EQ(all_bands_amplified(gi, &gi->scalefac), 0);
    gi->subblock_gain[2] = 1;  // a subblock gain amplifies its window's bands
    EXPECT_EQ(all_bands_amplified(gi, &gi->scalefac), 1);
}

// ---------------------------------------------------------------- outer loop

struct OuterFixture : LoopFixture {
    // Prepares a long block, so that a test can run the loop at once; those that run it several
    // times call init_outer_loop again for each run.
    void SetUp() override {
        LoopFixture::SetUp();
        gi->block_type = 0;
        init_outer_loop(state.get(), gi);
    }
    // Gives -1 when nothing was counted, as the maximum of an empty range cannot be read.
    int max_gain_seen() const {
        return fake_gains.empty() ? -1 : *std::max_element(fake_gains.begin(), fake_gains.end());
    }
};

// At 5000 bits for any gain the budget of 100 is out of reach. The gain has to climb to 255 and
// stop there, and the granule is then coded as zeros with no bits at all.
TEST_F(OuterFixture, UnfittableFirstTrialIsCodedSilent) {
    fake_rule = [](int, const granule_coding*) { return 5000; };
    fake_ix_value = 3;
    gi->xr[0] = 10.0;  // band 0 over its allowed distortion when silent
    xmin.l[0] = 1.0;
    for (int shaping : {1, 0}) {
        state->noise_shaping = shaping;
        // The previous pass left its own last gain and step behind, so both are set back to make
        // the passes start alike.
        state->last_global_gain[0] = 180;
        state->search_step = 4;
        init_outer_loop(state.get(), gi);
        fake_gains.clear();
        // Neither this 7 nor the 3 written by the counter may remain, so the zeros checked below
        // must come from the silent coding itself.
        std::fill(gi->quantized, gi->quantized + 576, 7);
        const int over = outer_loop_with(settings.get(), gi, &xmin, mag34, 0, 100, fake_counter);
        // With noise shaping the silent band 0 is counted as the one band over its limit. Without
        // it the result is the fixed value 100.
        EXPECT_EQ(over, shaping ? 1 : 100);
        EXPECT_EQ(max_gain_seen(), 255);
        EXPECT_EQ(gi->global_gain, 255);
        EXPECT_EQ(gi->part2_3_length, 0);
        EXPECT_EQ(gi->big_values, 0);
        EXPECT_EQ(gi->count1, 0);
        EXPECT_TRUE(std::all_of(gi->quantized, gi->quantized + 576, [](int v) { return v == 0; }));
    }
}

TEST_F(OuterFixture, LaterUnfittableTrialEndsWithTheSavedBest) {
    // Fits at gain 200 with no scalefactors; any amplification can never be coded.
    fake_rule = [](int g, const granule_coding* g_i) {
        // Without scalefactors the search from 180 in steps of 4 meets the budget of 1000 exactly
        // at gain 200. After the first amplification no gain can help, which forces the loop back
        // to the trial it saved.
        return any_scalefactor(g_i) ? UNCODABLE_BITS : std::max(0, 3000 - 10 * g);
    };
    gi->xr[0] = 10.0;
    xmin.l[0] = 1.0;
    for (vbr_mode mode : {vbr_off, vbr_zq}) {
        settings->VBR = mode;
        state->last_global_gain[0] = 180;
        state->search_step = 4;
        init_outer_loop(state.get(), gi);
        // A run may leave these amplified, and the check at the end of the pass needs them to
        // start at 1.0.
        std::fill(mag34, mag34 + 576, 1.0);
        fake_gains.clear();
        const int over = outer_loop_with(settings.get(), gi, &xmin, mag34, 0, 1000, fake_counter);
        EXPECT_EQ(over, 1);
        EXPECT_EQ(max_gain_seen(), 255);  // the second trial was raised to 255, no further
        // Gain, scalefactors and lengths are those of the first trial, so nothing of the failed
        // second one remains in the granule.
        EXPECT_EQ(gi->global_gain, 200);
        EXPECT_EQ(gi->scalefac.l[0], 0);
        EXPECT_EQ(gi->part2_length, 0);
        EXPECT_EQ(gi->part2_3_length, 1000);
        // Constant bitrate leaves mag34 amplified; VBR zq restores it with the granule.
        EXPECT_DOUBLE_EQ(mag34[0], mode == vbr_off ? 1.2968395546510096 : 1.0) << mode;
    }
}

// The number of counted gains shows how many trials were run: one search from 180 to 200 and no
// second round in the first part, and a single count in the second.
TEST_F(OuterFixture, StopRulesEndTheLoopEarly) {
    int counts = 0;
    fake_rule = [](int g, const granule_coding*) { return std::max(0, 3000 - 10 * g); };
    // Every band below its allowed distortion: stopping rule 0 ends after one trial.
    gi->xr[0] = 0.1;
    outer_loop_with(settings.get(), gi, &xmin, mag34, 0, 1000, fake_counter);
    counts = static_cast<int>(fake_gains.size());
    // The gains are 180, 184, 188, 192, 196 and 200, where 3000 - 2000 = 1000 meets the target.
    EXPECT_EQ(counts, 6);  // search 180..200 only
    EXPECT_FALSE(any_scalefactor(gi));

    // Band 21 measured and too noisy: ends at once, though band 0 is over too.
    state->measure_sfb21 = 1;
    init_outer_loop(state.get(), gi);
    gi->xr[0] = 10.0;
    gi->xr[500] = 10.0;
    fake_gains.clear();
    const int over = outer_loop_with(settings.get(), gi, &xmin, mag34, 0, 1000, fake_counter);
    // Band 0 and band 21 are both counted as over.
    EXPECT_EQ(over, 2);
    EXPECT_FALSE(any_scalefactor(gi));
    EXPECT_EQ(fake_gains.size(), 1u);  // the search starts at the last gain, 200
}

// A deterministic spectrum that decays with frequency.
void test_spectrum(granule_coding* gi) {
    for (int i = 0; i < 576; ++i) gi->xr[i] = 2000.0 * std::sin(i * 0.37 + 0.2) * std::exp(-i / 90.0);
}

// Runs the whole loop with the real bit counter in several rate modes. No exact numbers are
// expected, only what must hold for any result: the budget is kept, the gain is in range, and the
// lengths and quantized values agree with each other.
TEST_F(OuterFixture, RealCountFitsTheBudgetAndStaysConsistent) {
    test_spectrum(gi);
    for (int sfb = 0; sfb < 22; ++sfb) {
        double en = 0;
        for (int i = state->band_bounds.l[sfb]; i < state->band_bounds.l[sfb + 1]; ++i) en += gi->xr[i] * gi->xr[i];
        // Allows a thousandth of the band's energy as noise. The small constant keeps the limit
        // above zero even for a band without energy.
        xmin.l[sfb] = 1e-3 * en + 1e-6;
    }
    struct Case {
        vbr_mode mode;
        int shaping, amp, targ;
    };
    // The cases pair a rate mode with a shaping strength, an amplification mode and a bit budget;
    // the last one turns noise shaping off.
    for (Case c : {Case{vbr_off, 1, 0, 700}, Case{vbr_zq, 1, 2, 700}, Case{vbr_kvzq, 2, 1, 400},
                   Case{vbr_off, 0, 0, 900}}) {
        settings->VBR = c.mode;
        state->noise_shaping = c.shaping;
        state->amplification_mode = c.amp;
        state->last_global_gain[0] = 180;
        state->search_step = 4;
        gi->block_type = 0;
        init_outer_loop(state.get(), gi);
        // Rebuilt from the spectrum each time, because the run before may have left the magnitudes
        // amplified.
        set_mag34_from_xr();
        const int over = outer_loop(settings.get(), gi, &xmin, mag34, 0, c.targ);
        if (c.shaping == 0) {
            EXPECT_EQ(over, 100);
        }
        // The length compared with the budget includes the bits of the scalefactors, as the sum
        // further down shows.
        EXPECT_LE(gi->part2_3_length, c.targ);
        EXPECT_GT(gi->part2_3_length, 0);
        EXPECT_GE(gi->global_gain, 0);
        EXPECT_LE(gi->global_gain, 255);
        // Constant bitrate with shaping is left out: there the magnitudes keep the amplification
        // of the last trial, while the granule is the best one saved. With shaping off nothing is
        // amplified, so they still match.
        if (c.mode == vbr_zq || c.mode == vbr_kvzq || c.shaping == 0) {
            // mag34 belongs to the returned granule: quantizing it again gives the same.
            granule_coding copy = *gi;
            int ix[576];
            // Counting works on a copy, because it may write to the granule it is given, and the
            // original is still needed for the comparison.
            const int bits = count_bits(state.get(), ix, mag34, &copy);
            EXPECT_EQ(bits + gi->part2_length, gi->part2_3_length) << c.mode;
            EXPECT_TRUE(std::equal(ix, ix + 576, gi->quantized)) << c.mode;
        }
    }
}

// The real counter's side of the silent case: the magnitudes are too large for the budget of 50
// bits at any gain, so the loop ends at 255 with an empty granule.
TEST_F(OuterFixture, RealCountCannotFitHugeValuesAndCodesSilence) {
    for (double big : {1e6, 1e8}) {  // escape codes beyond any budget; values above 8206
        std::fill(mag34, mag34 + 576, big);
        // The run before ended at gain 255, so the start is set back to make the second value
        // search upwards again.
        state->last_global_gain[0] = 180;
        init_outer_loop(state.get(), gi);
        outer_loop(settings.get(), gi, &xmin, mag34, 0, 50);
        EXPECT_EQ(gi->global_gain, 255) << big;
        EXPECT_EQ(gi->part2_3_length, 0) << big;
        EXPECT_EQ(gi->big_values, 0);
        EXPECT_EQ(gi->count1, 0);
        // Nothing of the last attempt at 255 may stay in the quantized lines, since the lengths
        // above say that no line is coded.
        EXPECT_TRUE(std::all_of(gi->quantized, gi->quantized + 576, [](int v) { return v == 0; }));
    }
}

}  // namespace
