// Rate control loops on hand-made frames: synthesised spectra and set masking
// ratios through the loops' own entry points. CBR frames fit their budget,
// ABR stays near its target and inside its bitrate range, VBR picks the lowest
// bitrate index that holds the frame, bit pressure ends, and the reservoir
// stays within 0..reservoir_max.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "encoder_state.h"
#include "settings/lifecycle.h"
#include "mupa.h"
#include "quantization/noise_shaping_loop.h"
#include "quantization/quantizer.h"
#include "quantization/rate_control.h"
#include "quantization/reservoir.h"
#include "quantization/vbr_scalefactor_search.h"

namespace {

// Settings for one encoder under test, handed to RateFixture::open. A zero in out_rate, mean_kbps,
// min_kbps or max_kbps means the matching setter is not called, so the library's own choice
// stands; for quality a negative value does that, because 0 is a real setting.
struct RateSetup {
    int in_rate = 44100;
    int out_rate = 0;
    int channels = 2;
    // Applies to stereo setups; open() passes 3 instead when channels is 1.
    int mode = 1;
    int vbr = 0;
    // Passed on for vbr 0 alone, so the 128 here has no effect on the ABR and VBR setups.
    int brate = 128;
    int mean_kbps = 0;
    int min_kbps = 0;
    int max_kbps = 0;
    int quality = -1;
    int hard_min = 0;
    int disable_reservoir = 0;
};

// What a psychoacoustic analysis would hand the loops for one frame, filled with plain constants.
// The first index of pe and ratio is the granule, the second the channel; share has one entry per
// granule.
struct Frame {
    double pe[2][2] = {{1000, 1000}, {1000, 1000}};
    double share[2] = {0.2, 0.2};
    masking_ratio ratio[2][2];
    Frame() {
        // Clears whatever set_smr does not write, so no field of masking_ratio reaches the loops
        // uninitialised. It has to come first, or it would wipe the thresholds.
        std::memset(ratio, 0, sizeof ratio);
        set_smr(20.0);
    }
    // Same masking threshold, smr dB below the energy, in every band.
    void set_smr(double smr) {
        // Energy is fixed at 1, so the threshold alone carries the ratio: smr 20 gives 10^-2 =
        // 0.01 and smr 10 gives 0.1. A larger smr therefore allows less noise and asks for more
        // bits.
        for (auto& row : ratio)
            for (masking_ratio& r : row) {
                for (int b = 0; b < 22; ++b) {
                    r.energy.l[b] = 1.0;
                    r.threshold.l[b] = std::pow(10.0, -smr / 10);
                }
                for (int b = 0; b < 13; ++b)
                    for (int w = 0; w < 3; ++w) {
                        r.energy.s[b][w] = 1.0;
                        r.threshold.s[b][w] = std::pow(10.0, -smr / 10);
                    }
            }
    }
};

// Owns one encoder and offers the helpers that load a frame and check the coded result. GoogleTest
// builds a new fixture for each test, so rng starts from the same seed whichever tests ran before.
struct RateFixture : ::testing::Test {
    mupa_settings* s = nullptr;
    // Borrowed from s->internal_state, valid from a successful open() until close().
    encoder_state* state = nullptr;
    std::mt19937 rng{1234};

    void TearDown() override { close(); }
    // May be called repeatedly: a null s is skipped, and both pointers are cleared so that
    // TearDown after a failed or second open() does not close an encoder twice.
    void close() {
        if (s) mupa_close(s);
        s = nullptr;
        state = nullptr;
    }

    // Replaces the current encoder, so a test can open several setups in turn, each with a fresh
    // state. The ASSERT macros return from this function alone; callers must follow it with
    // ASSERT_FALSE(HasFatalFailure()) or they would go on with a null state.
    void open(const RateSetup& c) {
        close();
        s = mupa_init();
        ASSERT_NE(s, nullptr);
        mupa_set_in_samplerate(s, c.in_rate);
        if (c.out_rate) mupa_set_out_samplerate(s, c.out_rate);
        mupa_set_num_channels(s, c.channels);
        mupa_set_mode(s, c.channels == 1 ? 3 : c.mode);
        mupa_set_VBR(s, c.vbr);
        if (c.vbr == 0) mupa_set_brate(s, c.brate);
        if (c.mean_kbps) mupa_set_VBR_mean_bitrate_kbps(s, c.mean_kbps);
        if (c.min_kbps) mupa_set_VBR_min_bitrate_kbps(s, c.min_kbps);
        if (c.max_kbps) mupa_set_VBR_max_bitrate_kbps(s, c.max_kbps);
        if (c.quality >= 0) mupa_set_quality(s, c.quality);
        mupa_set_VBR_hard_min(s, c.hard_min);
        mupa_set_disable_reservoir(s, c.disable_reservoir);
        // The setters above come first because this call turns the settings into the state that
        // the loops read; state is fetched after it succeeds.
        ASSERT_EQ(mupa_init_params(s), 0);
        state = s->internal_state;
        state->ath->adjust_factor = 1.0;  // set by the frame driver's first frame
        iteration_init(s);
    }

    // Noise with a falling spectrum, amplitude amp at the low end.
    void fill(int gr, int ch, double amp, int block_type = 0) {
        // Wipes the whole granule, results of the previous frame included. Anything a test sets by
        // hand in the granule, such as another block_type, must therefore be set after fill().
        granule_coding& gi = state->l3_side.gr[gr][ch];
        std::memset(&gi, 0, sizeof gi);
        gi.block_type = block_type;
        std::normal_distribution<double> noise(0.0, 1.0);
        for (int i = 0; i < 576; ++i) gi.xr[i] = amp * noise(rng) / (1.0 + i / 48.0);
    }
    // Draws granule by granule and channel by channel from the shared rng, so adding or dropping a
    // call changes the noise of all later frames in the same test.
    void fill_frame(double amp, int block_type = 0) {
        for (int gr = 0; gr < state->granules_per_frame; ++gr)
            for (int ch = 0; ch < state->out_channels; ++ch) fill(gr, ch, amp, block_type);
    }

    int used_bits() const {
        // Counts scalefactor and Huffman bits, which is what part2_3_length covers. Header and
        // side information are not in the sum; the budgets it is compared with leave them out too.
        int used = 0;
        for (int gr = 0; gr < state->granules_per_frame; ++gr)
            for (int ch = 0; ch < state->out_channels; ++ch)
                used += state->l3_side.gr[gr][ch].part2_3_length;
        return used;
    }
    // Frame budget at bitrate index i with the reservoir as it is now.
    int budget_at(int index) {
        // ResvFrameBegin works from the current index and sets reservoir_max, so both are saved
        // and put back; a test can then ask for a budget without disturbing the frame. ResvSize is
        // used as it stands, so a caller asking after a loop has run must first restore the value
        // from before it.
        const int saved_index = state->bitrate_index;
        const int saved_max = state->reservoir_max;
        state->bitrate_index = index;
        int bits, mean;
        getframebits(s, &bits, &mean);
        const int budget = ResvFrameBegin(s, &state->l3_side, mean, bits);
        state->bitrate_index = saved_index;
        state->reservoir_max = saved_max;
        return budget;
    }
    // Invariants of every coded frame.
    void check_frame(int budget) {
        // The budget passed in must belong to the index the loop chose and to the reservoir level
        // before the loop. With the level from after it, the comparison would test the wrong
        // frame.
        const int used = used_bits();
        EXPECT_LE(used, budget);
        for (int gr = 0; gr < state->granules_per_frame; ++gr)
            for (int ch = 0; ch < state->out_channels; ++ch) {
                const granule_coding& gi = state->l3_side.gr[gr][ch];
                EXPECT_GE(gi.part2_3_length, 0);
                // The length is written to a 12-bit side information field, so a granule can break
                // this limit even when the frame as a whole still has bits left.
                EXPECT_LE(gi.part2_3_length, MAX_GRANULE_BITS);
                EXPECT_LE(gi.big_values, 576);
            }
        EXPECT_GE(state->ResvSize, 0);
        // Relies on reservoir_max still being the value the loop left, which is why budget_at
        // restores it.
        EXPECT_LE(state->ResvSize, state->reservoir_max);
        EXPECT_GE(state->l3_side.resv_drain_post, 0);
    }
};

// ---------------------------------------------------------------- helpers

TEST(MidSide, ConvertsInPlace) {
    // The helper needs nothing but the granules, so a bare state on the heap does without
    // mupa_init.
    std::unique_ptr<encoder_state> state(new encoder_state());
    for (int i = 0; i < 576; ++i) {
        state->l3_side.gr[1][0].xr[i] = i;
        state->l3_side.gr[1][1].xr[i] = 2.0 - i;
        state->l3_side.gr[0][0].xr[i] = 7.0;
    }
    mid_side_convert(state.get(), 1);
    for (int i = 0; i < 576; i += 97) {
        EXPECT_DOUBLE_EQ(state->l3_side.gr[1][0].xr[i], 2.0 * 0.7071067811865476);
        EXPECT_DOUBLE_EQ(state->l3_side.gr[1][1].xr[i], (2.0 * i - 2.0) * 0.7071067811865476);
        EXPECT_EQ(state->l3_side.gr[0][0].xr[i], 7.0);  // other granule untouched
    }
}

// Checks one round of bit pressure by itself: it permits more noise in the upper bands and
// tightens the maxima, and its result tells the caller whether another round can help.
TEST(BitPressure, RaisesUpperBandsAndLowersMaxBits) {
    std::unique_ptr<encoder_state> state(new encoder_state());
    state->granules_per_frame = 2;
    state->out_channels = 2;
    // One short granule among three long ones, so that both sets of band values can be checked in
    // a single call.
    state->l3_side.gr[0][1].block_type = 2;
    sfb_values xmin[2][2];
    for (auto& row : xmin)
        for (sfb_values& x : row) {
            for (double& v : x.l) v = 2.0;
            for (auto& band : x.s)
                for (double& v : band) v = 2.0;
        }
    // Covers four situations: room to fall (1000 to 900), a fall stopped by the minimum (950), no
    // room at all (500 with minimum 500), and a tiny maximum that integer arithmetic takes from 1
    // to 0. Three maxima drop, hence the expected result of 3.
    int min_bits[2][2] = {{100, 950}, {500, 0}};
    int max_bits[2][2] = {{1000, 1000}, {500, 1}};
    EXPECT_EQ(bitpressure_strategy(state.get(), xmin, min_bits, max_bits), 3);
    EXPECT_EQ(max_bits[0][0], 900);
    EXPECT_EQ(max_bits[0][1], 950);
    EXPECT_EQ(max_bits[1][0], 500);
    EXPECT_EQ(max_bits[1][1], 0);
    // Long block: band b scaled by 1 + 0.029 b^2 / 22^2, band 0 unchanged.
    EXPECT_DOUBLE_EQ(xmin[0][0].l[0], 2.0);
    // For band 21 the factor is 1 + 0.029 * 441 / 484, about 1.0264, so 2.0 becomes about 2.053.
    // The growth is quadratic, which spares the low bands.
    EXPECT_DOUBLE_EQ(xmin[0][0].l[21], 2.0 * (1 + 0.029 * 21 * 21 / 22.0 / 22.0));
    EXPECT_DOUBLE_EQ(xmin[0][0].s[12][0], 2.0);  // short values of a long block untouched
    // Short block: band b by 1 + 0.029 b^2 / 13^2 in every window.
    for (int w = 0; w < 3; ++w)
        EXPECT_DOUBLE_EQ(xmin[0][1].s[12][w], 2.0 * (1 + 0.029 * 12 * 12 / 13.0 / 13.0));
    // The mirror of the check on the long block: a short granule keeps its long values.
    EXPECT_DOUBLE_EQ(xmin[0][1].l[21], 2.0);
    // Nothing left to lower: 0.
    int fixed_min[2][2] = {{500, 500}, {500, 0}};
    // Each maximum already equals its minimum. The result 0 matters to the VBR loop, whose
    // repeated rounds end when nothing can be lowered any more.
    int fixed_max[2][2] = {{500, 500}, {500, 0}};
    EXPECT_EQ(bitpressure_strategy(state.get(), xmin, fixed_min, fixed_max), 0);
}

// ---------------------------------------------------------------- constant bitrate

TEST_F(RateFixture, ConstantBitrateFramesFitTheirBudget) {
    // The rows span MPEG-1 and the lower sampling rates, mono and stereo, the ends of the bitrate
    // range, and one setup without a reservoir.
    struct Case {
        int in_rate, channels, brate, disable_reservoir;
    };
    const Case cases[] = {{44100, 2, 128, 0}, {44100, 1, 64, 0}, {44100, 2, 320, 0},
                          {22050, 2, 32, 0},  {8000, 1, 8, 0},   {44100, 2, 128, 1}};
    for (const Case& c : cases) {
        RateSetup setup;
        setup.in_rate = c.in_rate;
        setup.channels = c.channels;
        setup.brate = c.brate;
        setup.disable_reservoir = c.disable_reservoir;
        open(setup);
        ASSERT_FALSE(HasFatalFailure());
        const int index = state->bitrate_index;
        // All twelve frames run on one encoder, so the reservoir level left by a frame is the
        // starting point of the next and errors in its bookkeeping can build up.
        for (int f = 0; f < 12; ++f) {
            SCOPED_TRACE(testing::Message() << c.in_rate << " Hz " << c.brate << " kbps frame " << f);
            Frame frame;
            // Demand moves from 300 to 4700 over the run while the last granule's right channel
            // stays at 3000, so the bits have to be shared out unevenly.
            frame.pe[0][0] = 300 + 400 * f;
            frame.pe[1][1] = 3000;
            // 2 selects mid/side coding; mono has no second channel to combine and stays at 0.
            state->mode_ext = (c.channels == 2 && f % 3 == 0) ? 2 : 0;
            // The periods 3, 4 and 5 for stereo mode, loudness and block type are coprime, so the
            // combinations vary from frame to frame.
            fill_frame(f % 4 == 3 ? 6000.0 : 1500.0, f % 5 == 4 ? 2 : 0);
            // Taken before the loop, since coding the frame changes ResvSize. That is possible
            // here because a constant bitrate fixes the index in advance.
            const int budget = budget_at(index);
            iteration_loop(s, frame.pe, frame.share, frame.ratio);
            EXPECT_EQ(state->bitrate_index, index);
            check_frame(budget);
            if (c.disable_reservoir) { EXPECT_EQ(state->ResvSize, 0); }
        }
    }
}

// A channel of zeros must come out with no bits and no quantized values, while its loud neighbour
// is still coded. The same check runs through all three loops.
TEST_F(RateFixture, SilentChannelCostsNothingInEveryMode) {
    for (int vbr : {0, 2, 3, 4}) {
        SCOPED_TRACE(vbr);
        RateSetup setup;
        setup.vbr = vbr;
        open(setup);
        ASSERT_FALSE(HasFatalFailure());
        Frame frame;
        fill_frame(3000.0);
        for (int gr = 0; gr < 2; ++gr) {
            granule_coding& gi = state->l3_side.gr[gr][1];
            std::fill(gi.xr, gi.xr + 576, 0.0);
            // Without old values in place, a loop that skipped the silent channel and forgot to
            // clear quantized would still pass.
            std::fill(gi.quantized, gi.quantized + 576, 7);  // stale values
        }
        // Left/right coding is essential here: in mid/side form the silent channel would become a
        // side signal carrying the loud channel's energy.
        state->mode_ext = 0;
        // Mode 0 uses the constant loop, 3 the average loop, and 2 and 4 share the variable one.
        if (vbr == 0) iteration_loop(s, frame.pe, frame.share, frame.ratio);
        if (vbr == 3) ABR_iteration_loop(s, frame.pe, frame.share, frame.ratio);
        if (vbr == 2 || vbr == 4) VBR_iteration_loop(s, frame.pe, frame.share, frame.ratio);
        for (int gr = 0; gr < 2; ++gr) {
            const granule_coding& gi = state->l3_side.gr[gr][1];
            EXPECT_EQ(gi.part2_3_length, 0);
            for (int v : gi.quantized) ASSERT_EQ(v, 0);
            EXPECT_GT(state->l3_side.gr[gr][0].part2_3_length, 0);
        }
        EXPECT_GE(state->ResvSize, 0);
        EXPECT_LE(state->ResvSize, state->reservoir_max);
    }
}

// ---------------------------------------------------------------- average bitrate

TEST_F(RateFixture, AverageBitrateTargets) {
    RateSetup setup;
    setup.vbr = 3;
    setup.mean_kbps = 128;
    open(setup);
    ASSERT_FALSE(HasFatalFailure());
    Frame frame;
    // The four demands reach the four branches of the target formula. With a base of 709 and a
    // mean of 763 the targets are 709, 709 + 500 = 1209, 709 + 381 = 1090 for the short block, and
    // 709 + 1144 = 1853, where the huge demand meets its cap of 1.5 times the mean.
    frame.pe[0][0] = 700;   // no addition
    frame.pe[0][1] = 1400;  // (1400 - 700) / 1.4 = 500
    frame.pe[1][0] = 800;   // short block: raised to mean / 2
    frame.pe[1][1] = 50000;
    state->mode_ext = 0;
    fill_frame(1000.0);
    // Set after fill_frame, which clears the granule and would reset it to a long block.
    state->l3_side.gr[1][0].block_type = 2;
    int targ[2][2], analog_bits, max_frame_bits;
    calc_target_bits(s, frame.pe, frame.share, targ, &analog_bits, &max_frame_bits);
    // mean = (128 * 1152 * 1000 / 44100 - 8 * 36) / 4 = 763; res_factor 0.92968...
    const int base = static_cast<int>((0.93 + 0.07 * (11.0 - s->compression_ratio) / 5.5) * 763);
    EXPECT_EQ(base, 709);
    EXPECT_EQ(targ[0][0], base);
    EXPECT_EQ(targ[0][1], base + 500);
    EXPECT_EQ(targ[1][0], base + 763 / 2);
    EXPECT_EQ(targ[1][1], base + (3 * 763) / 2);
    // 104 bytes are 832 bits; less 288 for header and side information that leaves 544, shared by
    // two granules and two channels: 136 each.
    EXPECT_EQ(analog_bits, (832 - 288) / 2 / 2);  // 32 kbit/s: 104 bytes a frame
    EXPECT_EQ(max_frame_bits, budget_at(14));
    // budget_at(14) above put the index back, so this still sees what calc_target_bits left
    // behind.
    EXPECT_EQ(state->bitrate_index, 1);

    // Targets above the highest allowed budget are scaled to it.
    setup.max_kbps = 128;
    // A new encoder also means an empty reservoir, on which the 3048 below depends: 417 * 8 - 288.
    open(setup);
    ASSERT_FALSE(HasFatalFailure());
    fill_frame(1000.0);
    for (auto& row : frame.pe)
        for (double& p : row) p = 50000;
    calc_target_bits(s, frame.pe, frame.share, targ, &analog_bits, &max_frame_bits);
    EXPECT_EQ(max_frame_bits, 3048);  // 417 bytes a frame, empty reservoir
    int sum = 0;
    for (auto& row : targ)
        for (int t : row) {
            // All four demands hit the cap, so the unscaled targets are 1853 each, 7412 together.
            // Scaling by 3048 / 7412 gives 762 each, and the four add up to exactly 3048.
            EXPECT_EQ(t, 3048 * 1853 / (4 * 1853));
            sum += t;
        }
    EXPECT_LE(sum, max_frame_bits);
}

// Checks both the long-run average and the limits of single frames, at three targets.
TEST_F(RateFixture, AverageBitrateStaysNearItsTarget) {
    for (int mean_kbps : {96, 128, 192}) {
        RateSetup setup;
        setup.vbr = 3;
        setup.mean_kbps = mean_kbps;
        open(setup);
        ASSERT_FALSE(HasFatalFailure());
        double kbps_sum = 0;
        const int frames = 40;
        for (int f = 0; f < frames; ++f) {
            SCOPED_TRACE(testing::Message() << mean_kbps << " kbps frame " << f);
            Frame frame;
            // Demand climbs from 600 to 1140 and starts again every ten frames; 40 frames hold
            // four full cycles, so the average is not tilted by a partial one.
            for (auto& row : frame.pe)
                for (double& p : row) p = 600 + 60 * (f % 10);
            state->mode_ext = f % 2 ? 2 : 0;
            fill_frame(2000.0 + 300 * (f % 5), f % 7 == 6 ? 2 : 0);
            // The index is known only after the loop has run, but its budget depends on the
            // reservoir before it. The old level is kept here and swapped in around budget_at
            // below.
            const int resv_before = state->ResvSize;
            ABR_iteration_loop(s, frame.pe, frame.share, frame.ratio);
            EXPECT_GE(state->bitrate_index, state->VBR_min_bitrate_index);
            EXPECT_LE(state->bitrate_index, state->VBR_max_bitrate_index);
            const int saved = state->ResvSize;
            state->ResvSize = resv_before;
            const int budget = budget_at(state->bitrate_index);
            state->ResvSize = saved;
            check_frame(budget);
            // Averages the bitrates of the chosen frame sizes, not the bits used, so unused space
            // in a frame counts in full.
            kbps_sum += bitrate_table[1][state->bitrate_index];
        }
        const double average = kbps_sum / frames;
        // The band is 20 percent either way: for 128 kbit/s the average must lie between 102.4 and
        // 153.6.
        EXPECT_GT(average, 0.8 * mean_kbps) << mean_kbps;
        EXPECT_LT(average, 1.2 * mean_kbps) << mean_kbps;
    }
}

TEST_F(RateFixture, AverageBitrateNeverPassesItsHighestIndex) {
    // Loud left channels and right channels below the threshold of hearing:
    // the quiet channels get the mean bits of index 1 after the targets were
    // scaled to the highest budget, so the frame can outgrow it.
    for (int max_kbps : {32, 40, 320}) {
        // With a highest rate of 32 or 40 the loop has one or two indices to choose from, so a
        // frame that outgrows its budget cannot simply move up; 320 leaves the full range as a
        // comparison.
        RateSetup setup;
        setup.vbr = 3;
        setup.mean_kbps = 32;
        setup.min_kbps = 32;
        setup.max_kbps = max_kbps;
        setup.mode = 0;
        // Keeps the output at an MPEG-1 rate in spite of the low bitrate, where index 1 stands for
        // 32 kbit/s, 2 for 40 and 14 for 320.
        setup.out_rate = 44100;
        open(setup);
        ASSERT_FALSE(HasFatalFailure());
        for (int f = 0; f < 8; ++f) {
            SCOPED_TRACE(testing::Message() << max_kbps << " kbps frame " << f);
            Frame frame;
            frame.pe[0][0] = frame.pe[1][0] = 20000;
            frame.pe[0][1] = frame.pe[1][1] = 0;
            // Keeps left and right apart; mid/side coding would spread the loud channel over both
            // and lose the contrast.
            state->mode_ext = 0;
            fill(0, 0, 3000.0);
            fill(1, 0, 3000.0);
            fill(0, 1, 1e-6);
            fill(1, 1, 1e-6);
            const int resv_before = state->ResvSize;
            ABR_iteration_loop(s, frame.pe, frame.share, frame.ratio);
            EXPECT_GE(state->bitrate_index, 1);
            EXPECT_LE(state->bitrate_index, state->VBR_max_bitrate_index);
            const int saved = state->ResvSize;
            state->ResvSize = resv_before;
            const int budget = budget_at(state->bitrate_index);
            state->ResvSize = saved;
            check_frame(budget);
        }
    }
}

// ---------------------------------------------------------------- variable bitrate

TEST_F(RateFixture, VbrPrepareLimits) {
    // VBR_prepare is called directly to check the limits it gives the search, first for a loud
    // frame and then for a silent one, with and without a hard minimum.
    for (int hard_min : {0, 1}) {
        RateSetup setup;
        setup.vbr = 2;
        setup.min_kbps = 64;
        setup.hard_min = hard_min;
        open(setup);
        ASSERT_FALSE(HasFatalFailure());
        Frame frame;
        sfb_values xmin[2][2];
        int frame_bits[VBR_FRAME_BITS_SIZE], analog_mean, min_mean, min_bits[2][2], max_bits[2][2],
            bands[2][2];

        fill_frame(3000.0);
        state->mode_ext = 2;
        // The result 0 reports a frame with something to hear; the silent frame further down must
        // give 1.
        EXPECT_EQ(VBR_prepare(s, frame.pe, frame.share, frame.ratio, xmin, frame_bits, &analog_mean,
                              &min_mean, min_bits, max_bits, bands),
                  0);
        int sum = 0;
        for (int gr = 0; gr < 2; ++gr)
            for (int ch = 0; ch < 2; ++ch) {
                EXPECT_LE(min_bits[gr][ch], max_bits[gr][ch]);
                EXPECT_GT(bands[gr][ch], 0);
                sum += max_bits[gr][ch];
            }
        // Even if all granules took their maximum, the frame would still fit at the highest index.
        EXPECT_LE(sum, frame_bits[14]);
        EXPECT_GE(min_mean, 126);
        // Budgets must grow with the index, or the first one that holds a frame would not be the
        // smallest.
        for (int i = 2; i <= 14; ++i) EXPECT_GT(frame_bits[i], frame_bits[i - 1]);
        // At 320 kbit/s a frame has 1044 bytes: 11520 - 8352 = 3168 bits, less than the 4088 that
        // the 9-bit back pointer can reach, so 3168 applies.
        EXPECT_EQ(state->reservoir_max, std::min(8 * 1440 - 8 * 1044, 8 * 511));  // set at 320 kbit/s

        // Digital silence: no band above the ATH anywhere.
        fill_frame(0.0);
        state->mode_ext = 0;
        EXPECT_EQ(VBR_prepare(s, frame.pe, frame.share, frame.ratio, xmin, frame_bits, &analog_mean,
                              &min_mean, min_bits, max_bits, bands),
                  1);
        EXPECT_EQ(analog_mean, (832 - 288) / 2 / 2);
        // A hard minimum keeps the floor at the mean of the lowest permitted bitrate, but no less
        // than 126. Otherwise silence falls to the 136 bits of index 1. In both cases the floor is
        // clipped to the granule's maximum, so the range cannot turn inside out.
        for (int gr = 0; gr < 2; ++gr)
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ(min_bits[gr][ch], hard_min ? std::min(std::max(min_mean, 126),
                                                                 max_bits[gr][ch])
                                                     : std::min(analog_mean, max_bits[gr][ch]));
    }
}

// The same rule through the whole loop: without a hard minimum, silence may go below the requested
// 64 kbit/s, down to index 1.
TEST_F(RateFixture, VbrSilenceDropsToIndexOneUnlessHardMin) {
    for (int hard_min : {0, 1}) {
        RateSetup setup;
        setup.vbr = 2;
        setup.min_kbps = 64;
        setup.hard_min = hard_min;
        open(setup);
        ASSERT_FALSE(HasFatalFailure());
        Frame frame;
        fill_frame(0.0);
        state->mode_ext = 0;
        VBR_iteration_loop(s, frame.pe, frame.share, frame.ratio);
        EXPECT_EQ(state->bitrate_index, hard_min ? state->VBR_min_bitrate_index : 1);
        EXPECT_EQ(used_bits(), 0);
        EXPECT_GE(state->ResvSize, 0);
        EXPECT_LE(state->ResvSize, state->reservoir_max);
    }
}

// The newer search, counting its calls and the granules it could not code
// within their limits.
int real_calls = 0;
// Global because the loop takes a plain function with no place for user data; a test must reset
// the counters before each run.
int real_misses = 0;
// Hands back the real result unchanged, so the loop behaves as it would without the counter.
int counting_shaper(encoder_state* state, const double* mag34, int min_bits, int max_bits,
                    const sfb_values* xmin, int gr, int ch) {
    ++real_calls;
    const int r = VBR_noise_shaping(state, mag34, min_bits, max_bits, xmin, gr, ch);
    // Two kinds of miss count: an outright failure, and a success whose length is still above
    // max_bits.
    if (r < 0 || state->l3_side.gr[gr][ch].part2_3_length > max_bits) ++real_misses;
    return r;
}

// A stand-in for the newer search that keeps the mag34 it is given and codes
// the granule empty.
double seen_mag34[2][2][576];
// Tells a granule the search was given from one the loop settled without it; the test clears the
// flag while preparing the granule.
bool seen[2][2];

int mag34_keeping_shaper(encoder_state* state, const double* mag34, int min_bits, int, const sfb_values*, int gr,
                         int ch) {
    // Copies all 576 values during the call, so the later comparison does not depend on what the
    // loop does with its buffer afterwards.
    std::memcpy(seen_mag34[gr][ch], mag34, sizeof seen_mag34[gr][ch]);
    seen[gr][ch] = true;
    granule_coding* gi = &state->l3_side.gr[gr][ch];
    std::fill(gi->quantized, gi->quantized + 576, 0);
    gi->big_values = 0;
    gi->count1 = 0;
    // Claiming the minimum keeps the granule within its limits, so the loop has no cause to ask
    // for another round.
    gi->part2_3_length = min_bits;
    return 0;
}

// mag34 is |xr|^(3/4) as sqrt(a * sqrt(a)) bit for bit on every line (at the
// level in use; the CI runs it at every level), whatever the run of zero lines at the top (none, within a
// block of four, several blocks, all but the last line) and with -0 lines.
TEST_F(RateFixture, Mag34OfEveryLineWithZeroTops) {
    RateSetup setup;
    setup.vbr = vbr_kvzq;
    open(setup);
    ASSERT_FALSE(HasFatalFailure());
    // Highest line that may be nonzero. Three frames of four granules make twelve picks, so (4f +
    // 2gr + ch) % 10 visits all ten entries and uses the first two twice.
    const int last_nonzero[] = {575, 574, 573, 572, 571, 401, 400, 0, 17, 300};
    std::normal_distribution<double> noise(0.0, 1.0);
    {
        for (int f = 0; f < 3; ++f) {
            SCOPED_TRACE(testing::Message() << "frame " << f);
            Frame frame;
            // With mid/side off, xr stays the spectrum that mag34 was computed from, so the
            // expected values can be worked out after the loop.
            state->mode_ext = 0;
            fill_frame(1000.0);
            for (int gr = 0; gr < 2; ++gr)
                for (int ch = 0; ch < 2; ++ch) {
                    double* xr = state->l3_side.gr[gr][ch].xr;
                    const int top = last_nonzero[(4 * f + 2 * gr + ch) % 10];
                    // Every third line of the zero run carries a minus sign. Its magnitude must
                    // still come out as plain +0.
                    for (int i = top + 1; i < 576; ++i) xr[i] = (i % 3 == 0) ? -0.0 : 0.0;
                    if (top == 0 || top > 570) xr[top] = 2000.0 * (1.0 + std::fabs(noise(rng)));
                    xr[top / 2] = (top / 2) % 2 ? -0.0 : 0.0;  // a zero line below the top
                    seen[gr][ch] = false;
                }
            VBR_iteration_loop_with(s, frame.pe, frame.share, frame.ratio, mag34_keeping_shaper);
            for (int gr = 0; gr < 2; ++gr)
                for (int ch = 0; ch < 2; ++ch) {
                    // (A granule of one low line may be coded empty without the search.)
                    if (last_nonzero[(4 * f + 2 * gr + ch) % 10] == 0 && !seen[gr][ch]) continue;
                    ASSERT_TRUE(seen[gr][ch]) << gr << " " << ch;
                    const double* xr = state->l3_side.gr[gr][ch].xr;
                    for (int i = 0; i < 576; ++i) {
                        const double a = std::fabs(xr[i]);
                        const double want = std::sqrt(a * std::sqrt(a));
                        // Compares the bytes, so a last-digit rounding difference or a wrong sign
                        // of zero fails, where an ordinary == would let the sign pass.
                        ASSERT_EQ(std::memcmp(&want, &seen_mag34[gr][ch][i], sizeof want), 0)
                            << gr << " " << ch << " line " << i << ": " << seen_mag34[gr][ch][i] << " for " << xr[i];
                    }
                }
        }
    }
}

TEST_F(RateFixture, VbrFramesFitAndStayInRange) {
    struct Case {
        int vbr, in_rate, channels, quality, max_kbps;
    };
    // The last cases squeeze loud frames into a low highest bitrate, so that
    // the newer search misses its limits and bit pressure and the fallback run.
    const Case cases[] = {{2, 44100, 2, 2, 0}, {2, 22050, 2, 5, 0}, {4, 44100, 2, 2, 0},
                          {2, 8000, 1, 2, 0},  {4, 8000, 1, 2, 0},  {4, 44100, 2, 2, 40},
                          {2, 44100, 2, 2, 40}, {4, 22050, 1, 0, 16}};
    for (const Case& c : cases) {
        RateSetup setup;
        setup.vbr = c.vbr;
        setup.in_rate = c.in_rate;
        // Fixes the coded rate to the input rate, so a low max_kbps puts pressure on the bits and
        // does not lead to resampling.
        setup.out_rate = c.in_rate;
        setup.channels = c.channels;
        setup.quality = c.quality;
        setup.max_kbps = c.max_kbps;
        open(setup);
        ASSERT_FALSE(HasFatalFailure());
        int case_misses = 0;
        for (int f = 0; f < 8; ++f) {
            SCOPED_TRACE(testing::Message() << c.vbr << " " << c.in_rate << " frame " << f);
            Frame frame;
            // The ratio cycles through 10, 15, 20 and 25 dB, which varies how strict the noise
            // limits are.
            frame.set_smr(10.0 + 5 * (f % 4));
            for (auto& row : frame.pe)
                for (double& p : row) p = 400 + 300 * (f % 5);
            state->mode_ext = c.channels == 2 && f % 2 ? 2 : 0;
            // Frame 5 is silent between loud ones, so the reservoir also goes through a nearly
            // empty frame; frames 3 and 7 use short blocks.
            fill_frame(f == 5 ? 0.0 : 1000.0 * (1 + f), f % 4 == 3 ? 2 : 0);
            const int resv_before = state->ResvSize;
            real_calls = real_misses = 0;
            VBR_iteration_loop_with(s, frame.pe, frame.share, frame.ratio, counting_shaper);
            case_misses += real_misses;
            EXPECT_LE(state->bitrate_index, state->VBR_max_bitrate_index);
            // The lower bound is 1, not VBR_min_bitrate_index, because the silent frame may drop
            // below the minimum.
            EXPECT_GE(state->bitrate_index, 1);
            const int saved = state->ResvSize;
            state->ResvSize = resv_before;
            const int budget = budget_at(state->bitrate_index);
            state->ResvSize = saved;
            check_frame(budget);
        }
        // Proves that the squeezed cases did miss their limits. Without this the checks above
        // could pass although bit pressure and the fallback had never run.
        if (c.vbr == vbr_kvzq && c.max_kbps != 0) { EXPECT_GT(case_misses, 0); }
    }
}

// A stand-in for the newer search: codes every granule empty and claims a
// chosen number of bits for it (or fails), counting its calls.
int fake_bits[2][2];
// Like the other fake_ variables, shared by several tests and kept between them, so each test sets
// them all before a run.
int fake_calls = 0;
// Counted in calls, not rounds: with two granules and two channels, 4 fails one whole round and 12
// fails three.
int fake_fail_rounds = 0;  // calls that fail before the shaper starts succeeding
bool fake_over_max = false;

// Separates the loop's decisions from real quantization: the bit count is dictated, so the
// expected index and number of rounds can be derived exactly.
int fake_shaper(encoder_state* state, const double*, int min_bits, int max_bits, const sfb_values*,
                int gr, int ch) {
    ++fake_calls;
    granule_coding* gi = &state->l3_side.gr[gr][ch];
    std::fill(gi->quantized, gi->quantized + 576, 0);
    gi->big_values = 0;
    gi->count1 = 0;
    // Returns before part2_3_length is written, so a failed call leaves the old length in place.
    if (fake_calls <= fake_fail_rounds) return -1;
    gi->part2_3_length = fake_over_max ? max_bits + 500 : std::max(min_bits, fake_bits[gr][ch]);
    // A request that fits the field is trimmed to the limit: 1200 with a maximum of 900 becomes
    // 900. One too long for the field, such as 5000, is left alone so that the loop itself has to
    // deal with it.
    if (!fake_over_max && gi->part2_3_length > max_bits && fake_bits[gr][ch] <= MAX_GRANULE_BITS)
        gi->part2_3_length = max_bits;
    return 0;
}

TEST_F(RateFixture, VbrPicksTheLowestIndexThatHoldsTheFrame) {
    RateSetup setup;
    setup.vbr = 4;
    open(setup);
    ASSERT_FALSE(HasFatalFailure());
    // Per granule, so a frame claims up to four times as much; the steps lead the choice from the
    // lowest indices to high ones.
    const int per_granule[] = {0, 150, 300, 500, 700, 900, 1200, 1500, 1900};
    for (int bits : per_granule) {
        SCOPED_TRACE(bits);
        Frame frame;
        for (auto& row : frame.pe)
            for (double& p : row) p = 3000;
        fill_frame(1000.0);
        state->mode_ext = 0;
        for (auto& row : fake_bits)
            for (int& b : row) b = bits;
        fake_calls = 0;
        fake_fail_rounds = 0;
        fake_over_max = false;
        int table[VBR_FRAME_BITS_SIZE];
        // Built anew for each size and before the loop, because the reservoir carries over and
        // changes every budget. Entry 0 stays unset and must not be read.
        for (int i = 1; i <= 14; ++i) table[i] = budget_at(i);
        VBR_iteration_loop_with(s, frame.pe, frame.share, frame.ratio, fake_shaper);
        // Two granules times two channels: all were accepted in the first round.
        EXPECT_EQ(fake_calls, 4);  // one pass
        const int used = used_bits();
        const int index = state->bitrate_index;
        EXPECT_LE(used, table[index]);
        // The next lower index must be too small, which proves the choice is the lowest. At the
        // minimum index there is nothing permitted below it, and the guard also keeps table[0]
        // from being read.
        if (index > state->VBR_min_bitrate_index) { EXPECT_GT(used, table[index - 1]); }
        EXPECT_GE(state->ResvSize, 0);
        EXPECT_LE(state->ResvSize, state->reservoir_max);
    }
}

TEST_F(RateFixture, VbrGranuleLongerThanItsFieldIsCodedAgain) {
    RateSetup setup;
    setup.vbr = 4;
    open(setup);
    ASSERT_FALSE(HasFatalFailure());
    Frame frame;
    fill_frame(2000.0);
    state->mode_ext = 0;
    for (auto& row : fake_bits)
        for (int& b : row) b = 100;
    fake_bits[1][0] = 5000;  // codable by the search's count, but not by the 12-bit field
    fake_calls = 0;
    fake_fail_rounds = 0;
    fake_over_max = false;
    VBR_iteration_loop_with(s, frame.pe, frame.share, frame.ratio, fake_shaper);
    // Four calls make one round, so more than four means the overlong granule sent the frame back
    // at least once.
    EXPECT_GT(fake_calls, 4);  // bit pressure ran
    EXPECT_LE(state->l3_side.gr[1][0].part2_3_length, MAX_GRANULE_BITS);
    EXPECT_GE(state->ResvSize, 0);
    EXPECT_LE(state->ResvSize, state->reservoir_max);
}

// Drives the repeated rounds with a search that recovers or never does. The loop must end in all
// cases and still leave a frame that fits.
TEST_F(RateFixture, VbrBitPressureRoundsEndAndTheFrameFits) {
    struct Case {
        int fail_calls;
        bool over_max;
    };
    // Fails in the first round only; fails in the first three; claims more
    // than its maximum for ever; fails for ever.
    const Case cases[] = {{4, false}, {12, false}, {0, true}, {1 << 30, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fail_calls << " " << c.over_max);
        RateSetup setup;
        setup.vbr = 4;
        open(setup);
        ASSERT_FALSE(HasFatalFailure());
        // Later frames start from the reservoir that a frame coded under pressure left behind.
        for (int f = 0; f < 3; ++f) {
            Frame frame;
            fill_frame(2000.0);
            state->mode_ext = 0;
            for (auto& row : fake_bits)
                for (int& b : row) b = 400;
            fake_calls = 0;
            fake_fail_rounds = c.fail_calls;
            fake_over_max = c.over_max;
            const int resv_before = state->ResvSize;
            VBR_iteration_loop_with(s, frame.pe, frame.share, frame.ratio, fake_shaper);
            // Ended by the rounds that lower nothing, well before the cap.
            EXPECT_LT(fake_calls, 4 * MAX_BITPRESSURE_ROUNDS / 2);
            // One failed round of four calls plus one good round makes 8; three failed rounds plus
            // a good one makes 16. The loop thus stops as soon as a round succeeds.
            if (c.fail_calls == 4) { EXPECT_EQ(fake_calls, 8); }
            if (c.fail_calls == 12) { EXPECT_EQ(fake_calls, 16); }
            const int saved = state->ResvSize;
            state->ResvSize = resv_before;
            const int budget = budget_at(state->bitrate_index);
            state->ResvSize = saved;
            check_frame(budget);
            EXPECT_LE(state->bitrate_index, state->VBR_max_bitrate_index);
        }
    }
}

// Calls the older search on a single granule, without the loop around it, so the preparation is
// done by hand here.
TEST_F(RateFixture, GranuleBitSearchStaysWithinItsRange) {
    RateSetup setup;
    setup.vbr = 2;
    open(setup);
    ASSERT_FALSE(HasFatalFailure());
    // Remembered because the search must leave this encoder-wide setting as it found it; a changed
    // value would carry over to the granules coded next.
    const int sfb21 = state->measure_sfb21;
    // From very tight to roomy, with new noise each time; the minimum passed to the search stays
    // at 126.
    for (int max_bits : {200, 800, 2500}) {
        fill(0, 0, 800.0);
        granule_coding* gi = &state->l3_side.gr[0][0];
        init_outer_loop(state, gi);
        double mag34[576];
        for (int i = 0; i < 576; ++i) mag34[i] = std::pow(std::fabs(gi->xr[i]), 0.75);
        Frame frame;
        sfb_values xmin;
        state->masking_factor = 1.0;
        calc_xmin(s, &frame.ratio[0][0], gi, &xmin);
        granule_bit_search(s, gi, &xmin, mag34, 0, 126, max_bits);
        EXPECT_LE(gi->part2_3_length, max_bits);
        // The granule is loud, so an empty result would mean the search had given up and not found
        // a coding within the limit.
        EXPECT_GT(gi->part2_3_length, 0);
        EXPECT_EQ(state->measure_sfb21, sfb21);
    }
}

}  // namespace
