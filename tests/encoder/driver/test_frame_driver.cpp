// Frame encoding driver: padding, the first granule, the mid/side decision,
// the entropy smoothing and the ATH auto-adjustment.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "driver/encoder_frame.h"
#include "encoder_state.h"
#include "mp3_stream_check.h"
#include "mupa.h"
#include "test_encode_support.h"

using enctest::encode_all;
using enctest::make_encoder;
using enctest::make_signal;
using enctest::sig_kind;

namespace {

// Frames of a stream encoded without tag frame.
std::vector<streamcheck::frame_info> encode_frames(int rate, int channels, int samples,
                                                   const std::function<void(mupa_settings*)>& cfg) {
    // The tag frame is switched off so that frames[0] is the first coded audio frame; cfg runs
    // afterwards and can still override any setting made here.
    mupa_settings* s = make_encoder(rate, channels, [&](mupa_settings* st) {
        mupa_set_bWriteVbrTag(st, 0);
        if (cfg) cfg(st);
    });
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return {};
    const auto l = make_signal(sig_kind::noise, samples, rate, 0);
    const auto r = make_signal(sig_kind::tone, samples, rate, 1);
    // A mono encoder gets an empty right channel. In stereo the two channels are unlike, noise on
    // the left and a tone on the right.
    const auto res = encode_all(s, l, channels == 2 ? r : std::vector<int16_t>{});
    EXPECT_EQ(res.status, 0);
    mupa_close(s);
    bool ok = false;
    auto frames = streamcheck::walk_frames(res.bytes, &ok);
    EXPECT_TRUE(ok);
    return frames;
}

// Bit n (from the start) of bytes at p.
int bits_at(const uint8_t* p, int start, int count) {
    // Bits are taken most significant first, as the MP3 bitstream stores them: bit 20 lies in byte
    // 20 >> 3 = 2 and is shifted down by 7 - 4 = 3.
    int v = 0;
    for (int i = start; i < start + count; ++i) v = (v << 1) | ((p[i >> 3] >> (7 - (i & 7))) & 1);
    return v;
}

}  // namespace

// ---- Padding ----

TEST(FrameDriverPadding, AutomaticPaddingAt44100And128) {
    // At 128 kbps a frame is due 144 x 128000 / 44100 = 417.96 bytes, which leaves a remainder of
    // 42300. The 1800 missing from a full 44100 add up frame by frame, so one frame in 24.5 goes
    // unpadded: after frame 1 the steps alternate between 25 and 24, giving 26, 50, 75 and 99.
    const auto frames = encode_frames(44100, 2, 1152 * 121, {});
    ASSERT_GE(frames.size(), 120u);
    const std::set<int> unpadded = {1, 26, 50, 75, 99};
    for (int k = 1; k <= 120; ++k)
        EXPECT_EQ(frames[k - 1].padding, unpadded.count(k) ? 0 : 1) << "frame " << k;
}

// The last row follows from 72 x 64000 = 208 x 22050 + 21600: each frame falls 450 short of a
// whole byte, and 22050 / 450 = 49 frames make up one unpadded frame.
TEST(FrameDriverPadding, PolicyAndRemainder) {
    struct row {
        int rate, kbps, policy;
        int first, rest;  // padding of frame 1; of every later frame (-1: mixed)
    };
    const row rows[] = {
        {48000, 128, padding_auto, 0, 0},   // remainder 0: never padded
        {44100, 128, padding_all, 1, 1},    // every frame, the first included
        {44100, 128, padding_off, 0, 0},
        {44100, 128, 3, 0, 0},              // policy 3 never pads
        {22050, 64, padding_auto, 0, -1},   // remainder 21600 of 22050: every 49th frame after the first unpadded
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(std::to_string(rw.rate) + "/" + std::to_string(rw.kbps) + " policy " +
                     std::to_string(rw.policy));
        // 60 x 1152 samples are about 120 frames at 22050 Hz, where a frame holds 576, so the
        // period of 49 is met at k = 49 and again at k = 98.
        const auto frames = encode_frames(rw.rate, 2, 60 * 1152, [&](mupa_settings* s) {
            mupa_set_brate(s, rw.kbps);
            mupa_set_padding_type(s, rw.policy);
        });
        ASSERT_GE(frames.size(), 20u);
        EXPECT_EQ(frames[0].padding, rw.first);
        for (size_t k = 1; k < frames.size(); ++k) {
            // Here k counts from 0, so k = 49 is the 50th frame. The mixed row also fits frame 1
            // (k = 0), which is checked separately through rw.first.
            const int expect = rw.rest >= 0 ? rw.rest : (k % 49 == 0 ? 0 : 1);
            EXPECT_EQ(frames[k].padding, expect) << "frame " << k + 1;
        }
    }
}

// ---- First frame ----

TEST(FrameDriverFirstFrame, FirstGranuleIsShort) {
    // Quality 2 runs the analysis and must open with a short block; quality 9 runs none and stays
    // with long blocks.
    for (int quality : {2, 9}) {
        SCOPED_TRACE(quality);
        mupa_settings* s = make_encoder(44100, 2, [&](mupa_settings* st) {
            mupa_set_bWriteVbrTag(st, 0);
            mupa_set_quality(st, quality);
        });
        ASSERT_NE(s, nullptr);
        const auto res = encode_all(s, make_signal(sig_kind::tone, 4000, 44100, 0),
                                    make_signal(sig_kind::tone, 4000, 44100, 1));
        ASSERT_EQ(res.status, 0);
        const auto frames = streamcheck::walk_frames(res.bytes);
        ASSERT_FALSE(frames.empty());
        // The side information starts right after the 4 header bytes, which holds only for frames
        // without a CRC.
        const uint8_t* side = res.bytes.data() + frames[0].offset + 4;
        // MPEG-1 stereo: 20 bits ahead of granule 0; 59 bits per granule and channel;
        // the window-switching flag 33 bits in, then the block type.
        for (int ch = 0; ch < 2; ++ch) {
            // The flag of channel 0 is bit 53, that of channel 1 bit 112. Both belong to granule
            // 0, because the channels alternate within a granule.
            const int at = 20 + 59 * ch + 33;
            if (quality == 9) {
                EXPECT_EQ(bits_at(side, at, 1), 0) << "no analysis: long blocks";
            } else {
                EXPECT_EQ(bits_at(side, at, 1), 1);
                // Block type 2 is the short block. The two-bit field has this place and meaning
                // only when the window-switching flag before it is 1.
                EXPECT_EQ(bits_at(side, at + 1, 2), 2) << "channel " << ch;
            }
        }
        mupa_close(s);
    }
}

// The injected failure must surface as the return value of the encode call itself, so the 3000
// samples have to be enough to start a frame before any flush.
TEST(FrameDriverFirstFrame, AnalysisSetUpFailureEndsTheFrame) {
    mupa_settings* s = make_encoder(44100, 2);
    ASSERT_NE(s, nullptr);
    s->internal_state->psy_alloc_fail_at = 1;
    const auto l = make_signal(sig_kind::tone, 3000, 44100, 0);
    std::vector<uint8_t> buf(1 << 16);
    EXPECT_EQ(mupa_encode_buffer(s, l.data(), l.data(), 3000, buf.data(), static_cast<int>(buf.size())),
              mupa_err_psymodel);
    EXPECT_EQ(mupa_get_frameNum(s), 1);  // the failed frame still counts
    mupa_close(s);
}

// ---- Mid/side ----

TEST(FrameDriverStereo, ForceMsOnlyInJointStereo) {
    // The expected values are header codes: mode 0 is stereo, 1 joint stereo and 2 dual channel;
    // extension 2 means mid/side on with intensity stereo off.
    struct row { int mode; int expect_mode; int expect_ext; };
    const row rows[] = {{mode_joint_stereo, 1, 2}, {mode_stereo, 0, 0}, {mode_dual_channel, 2, 0}};
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.mode);
        const auto frames = encode_frames(44100, 2, 10 * 1152, [&](mupa_settings* s) {
            mupa_set_mode(s, rw.mode);
            // force_ms is set in every row, so the rows for the other two modes show that the
            // request is ignored there and not merely absent.
            mupa_set_force_ms(s, 1);
        });
        ASSERT_GE(frames.size(), 10u);
        for (const auto& f : frames) {
            EXPECT_EQ(f.mode, rw.expect_mode);
            EXPECT_EQ(f.mode_ext, rw.expect_ext);
        }
    }
}

// Neither force_ms nor similar channels explain the result here: noise and a tone are coded, and
// still every frame has to be mid/side.
TEST(FrameDriverStereo, QualityNineInJointStereoCodesMidSide) {
    const auto frames = encode_frames(44100, 2, 10 * 1152, [](mupa_settings* s) {
        mupa_set_quality(s, 9);
        mupa_set_mode(s, mode_joint_stereo);
    });
    ASSERT_GE(frames.size(), 10u);
    for (const auto& f : frames) EXPECT_EQ(f.mode_ext, 2);
}

// Calls decide_mode_ext directly on a set-up encoder, without coding any audio. Each test changes
// one input of the decision from a neutral state in which only the entropies count.
class MidSideDecision : public ::testing::Test {
protected:
    void SetUp() override {
        // rate is a member so that a derived fixture can change it before this runs; it settles
        // the number of granules per frame.
        s = make_encoder(rate, 2, [](mupa_settings* st) { mupa_set_mode(st, mode_joint_stereo); });
        ASSERT_NE(s, nullptr);
        st = s->internal_state;
        for (auto& row : st->l3_side.gr)
            for (auto& gi : row) gi.block_type = 0;
        // With equal block types and ratios of 0, both gates are open, and a result of 0 can then
        // come only from the entropy comparison.
        st->ms_mask_ratio[0] = st->ms_mask_ratio[1] = 0.0;
    }
    void TearDown() override { mupa_close(s); }
    // Gives all four granule and channel entries the same value, so each sum is built from four
    // equal terms. prev and next are the masking ratios of the neighbouring granules; the result
    // is the mode extension, 2 for mid/side and 0 for left/right.
    int decide(double pe_v, double pe_ms_v, double prev = 0.0, double next = 0.0) {
        double pe[2][2], pe_ms[2][2];
        for (int g = 0; g < 2; ++g)
            for (int c = 0; c < 2; ++c) {
                pe[g][c] = pe_v;
                pe_ms[g][c] = pe_ms_v;
            }
        return decide_mode_ext(s, st, prev, next, pe, pe_ms);
    }
    int rate = 44100;
    mupa_settings* s = nullptr;
    encoder_state* st = nullptr;
};

// The running sum loses its fraction at each step: 107.5 gives 107, then 214.5 becomes 214, then
// 321 and 428. Mid/side wins when its sum is at most 1.07 times the left/right sum, equality
// included.
TEST_F(MidSideDecision, EntropySumsAreTruncatedAfterEveryAddition) {
    // 4 x 0.9 sums to 0 and 4 x 0.5 to 0: mid/side (unrounded: 3.6 > 1.07 x 2).
    EXPECT_EQ(decide(0.5, 0.9), 2);
    // 4 x 1.0 sums to 4, 4 x 0.99 to 0: left/right (unrounded: 4 <= 1.07 x 3.96).
    EXPECT_EQ(decide(0.99, 1.0), 0);
    // 4 x 107.5 sums to 428 = 1.07 x 400: mid/side (unrounded 430 would not be).
    EXPECT_EQ(decide(100.0, 107.5), 2);
    EXPECT_EQ(decide(100.0, 107.99), 2);  // still 428
    EXPECT_EQ(decide(100.0, 108.0), 0);   // 432
}

// 4 x 301 = 1204 is above 1200 but below 1.07 x 1200 = 1284, so this pair tells the two variants
// apart.
TEST_F(MidSideDecision, EqualSumsChooseMidSideInBothVariants) {
    EXPECT_EQ(decide(300.0, 300.0), 2);
    st->yb_psy.enabled = 1;
    EXPECT_EQ(decide(300.0, 300.0), 2);
    EXPECT_EQ(decide(300.0, 301.0), 0);  // no 1.07 margin with the experimental tuning
    st->yb_psy.enabled = 0;
    EXPECT_EQ(decide(300.0, 301.0), 2);
}

// ave_b is the mean of the frame's two ratios; ave_a is the mean of those two and both neighbours.
// In the first case ave_a is only 0.25, so ave_b alone blocks mid/side although the entropies
// favour it.
TEST_F(MidSideDecision, MaskingRatiosAndBlockTypesGateTheTest) {
    st->ms_mask_ratio[0] = st->ms_mask_ratio[1] = 0.5;  // ave_b 0.5 >= 0.45
    EXPECT_EQ(decide(300.0, 100.0), 0);
    st->yb_psy.enabled = 1;  // the experimental tuning always compares the entropies
    EXPECT_EQ(decide(300.0, 100.0), 2);
    st->yb_psy.enabled = 0;
    st->ms_mask_ratio[0] = st->ms_mask_ratio[1] = 0.1;
    // (0.8 + 0.1 + 0.1 + 0.8) / 4 = 0.45, while ave_b is just 0.1: this time the neighbours alone
    // close the gate.
    EXPECT_EQ(decide(300.0, 100.0, 0.8, 0.8), 0);  // ave_a = 0.45 >= 0.35
    EXPECT_EQ(decide(300.0, 100.0, 0.5, 0.5), 2);  // ave_a = 0.3
    // Only channel 1 of the second granule is set to short blocks, so the channels disagree there.
    st->l3_side.gr[1][1].block_type = 2;  // last granule differs
    EXPECT_EQ(decide(300.0, 100.0), 0);
    // Forcing skips the block type check, which still fails at this point, but it does not reach
    // beyond joint stereo, as the next step shows.
    s->force_ms = 1;
    EXPECT_EQ(decide(300.0, 100.0), 2);
    s->mode = mode_stereo;
    EXPECT_EQ(decide(300.0, 100.0), 0);
}

// The factors fit a straight line, 1 at a compression ratio of 11.025 and 0.5 at 8.6625, which
// reaches 0 at 6.3. Thresholds of 0 refuse even masking ratios of 0, so an average must be
// strictly below its threshold.
TEST_F(MidSideDecision, AutomaticSwitchingScalesTheThresholds) {
    s->mode_automs = 1;
    for (float ratio : {6.0f, 4.0f}) {  // thresholds 0: never mid/side
        s->compression_ratio = ratio;
        EXPECT_EQ(decide(300.0, 100.0), 0);
    }
    s->compression_ratio = 11.025f;  // thresholds unchanged
    EXPECT_EQ(decide(300.0, 100.0), 2);
    s->compression_ratio = 8.6625f;  // factor 0.5: t_a 0.175, t_b 0.225
    st->ms_mask_ratio[0] = st->ms_mask_ratio[1] = 0.2;
    EXPECT_EQ(decide(300.0, 100.0), 2);  // ave_a 0.1, ave_b 0.2
    // ave_a is 0.15 here and still under its scaled 0.175, so the refusal comes from ave_b alone.
    st->ms_mask_ratio[0] = st->ms_mask_ratio[1] = 0.3;
    EXPECT_EQ(decide(300.0, 100.0), 0);  // ave_b 0.3: only the unscaled 0.45 would pass
}

class MidSideOneGranule : public MidSideDecision {
protected:
    void SetUp() override {
        // Must come before the base SetUp, which creates the encoder with this rate.
        rate = 22050;
        MidSideDecision::SetUp();
    }
};

// With one granule ave_a covers three ratios: previous, current and next. At 0.36 for the
// neighbours it is 0.33 x 1.07 = 0.3531, just past 0.35, while ave_b stays at 0.35, under 0.45.
TEST_F(MidSideOneGranule, AverageUses033) {
    ASSERT_EQ(st->granules_per_frame, 1);
    st->ms_mask_ratio[0] = 0.35;
    // 0.33 x 1.05 = 0.3465 < 0.35 (a third of it would be 0.35 exactly).
    EXPECT_EQ(decide(300.0, 100.0, 0.35, 0.35), 2);
    EXPECT_EQ(decide(300.0, 100.0, 0.36, 0.36), 0);
}

// ---- Entropy smoothing ----

TEST(FrameDriverSmoothing, FilterCoefficients) {
    // The filter is symmetric, and its sum below 1 is what lifts a steady entropy in the smoothing
    // test that follows.
    float sum = 0.0f;
    for (int i = 0; i < 19; ++i) {
        sum += fircoef[i];
        EXPECT_EQ(fircoef[i], fircoef[18 - i]);
    }
    EXPECT_NEAR(sum, 0.906, 0.001);
}

// The history of a new encoder already holds 700 throughout, so entropies of 700 are a steady
// state: 700 x 0.906 = 634, and 670 / 634 = 1.056 scales them to about 739.
TEST(FrameDriverSmoothing, ScalesByTheFilteredHistoryOnlyWhenPositive) {
    mupa_settings* s = make_encoder(44100, 2, [](mupa_settings* st) { mupa_set_exp_ybpsytune(st, 1); });
    ASSERT_NE(s, nullptr);
    encoder_state* st = s->internal_state;
    ASSERT_EQ(st->yb_psy.enabled, 1);
    float fsum = 0.0f;
    for (int i = 0; i < 19; ++i) fsum += fircoef[i] * 700.0f;
    double pe[2][2] = {{700, 700}, {700, 700}};
    smooth_pe(s, st, pe);
    EXPECT_NEAR(pe[0][0], 700.0 * 670.0 / fsum, 1e-6);
    EXPECT_NEAR(pe[0][0] / 700.0, 1.056, 0.001);

    // A silent history: left as it is (no division by zero).
    for (float& h : st->yb_psy.pe_history) h = 0.0f;
    double zero[2][2] = {{0, 0}, {0, 0}};
    smooth_pe(s, st, zero);
    EXPECT_EQ(zero[0][0], 0.0);
    EXPECT_EQ(zero[1][1], 0.0);

    // Not with the VBR searches.
    s->VBR = vbr_zq;
    // The history is made positive again so that only the VBR mode can be the reason for the
    // unchanged entropies.
    for (float& h : st->yb_psy.pe_history) h = 700.0f;
    double pv[2][2] = {{700, 700}, {700, 700}};
    smooth_pe(s, st, pv);
    EXPECT_EQ(pv[0][0], 700.0);
    mupa_close(s);
}

// ---- ATH auto-adjustment ----

class AdjustAth : public ::testing::Test {
protected:
    // The factor starts low at 0.01 and the floor at 1.0, so both rises and falls show. adjust_ATH
    // keeps its result in st->ath, and successive run calls in a test build on each other.
    void SetUp() override {
        s = make_encoder(44100, 2);
        ASSERT_NE(s, nullptr);
        st = s->internal_state;
        s->athaa_loudapprox = 2;
        st->athaa_sensitivity_factor = 1.0f;
        st->ath->adjust_factor = 0.01;
        st->ath->adjust_floor = 1.0;
        st->ath->decay_factor = 0.9;
    }
    void TearDown() override { mupa_close(s); }
    // Frame loudness x (both granules, two channels): L = 2x per granule, times 0.5.
    void run(int type, float x) {
        st->ath->adjust_type = type;
        for (auto& g : st->granule_loudness) g[0] = g[1] = x;
        // The energies are all zero; the loudness that drives these tests comes from
        // granule_loudness.
        const double energy[2][4] = {};
        adjust_ATH(s, energy);
    }
    mupa_settings* s = nullptr;
    encoder_state* st = nullptr;
};

TEST_F(AdjustAth, TypeZeroAndUnknownLoudnessMeasureDisable) {
    run(0, 0.001f);
    EXPECT_EQ(st->ath->adjust_factor, 1.0);
    // Put back to 0.01, since the 1.0 left by the first call would satisfy the second check by
    // itself.
    st->ath->adjust_factor = 0.01;
    s->athaa_loudapprox = 0;
    run(2, 0.001f);
    EXPECT_EQ(st->ath->adjust_factor, 1.0);
}

// Loudness is compared as its square root: above 0.5 the factor returns to 1 at once, otherwise it
// shrinks by a fixed step per call. From 0.0105 a quiet step would give 0.009765, which is held at
// 0.01.
TEST_F(AdjustAth, TypeOneFallsByFixedFactors) {
    run(1, 0.3f);  // sqrt 0.548 > 0.5
    EXPECT_EQ(st->ath->adjust_factor, 1.0);
    run(1, 0.16f);  // sqrt 0.4: x 0.955
    EXPECT_DOUBLE_EQ(st->ath->adjust_factor, 0.955);
    run(1, 0.01f);  // quiet: x 0.93, not below 0.01
    EXPECT_DOUBLE_EQ(st->ath->adjust_factor, 0.955 * 0.93);
    st->ath->adjust_factor = 0.0105;
    run(1, 0.01f);
    EXPECT_DOUBLE_EQ(st->ath->adjust_factor, 0.01);
}

// Falls are gradual, by decay_factor per call, but rises are immediate: the first loud call goes
// straight from 0.01 to 1.
TEST_F(AdjustAth, TypeTwoDecaysToALoudnessFloor) {
    run(2, 2.0f);  // loud: floor 1024/1024
    EXPECT_EQ(st->ath->adjust_factor, 1.0);
    run(2, 0.25f);  // floor (int)(0.25 x 1024) / 1024 = 0.25
    EXPECT_DOUBLE_EQ(st->ath->adjust_factor, 0.9);
    // 0.9 to the 14th power is 0.229, already under 0.25, so 40 more calls are ample to reach the
    // floor and show that the factor rests there.
    for (int i = 0; i < 40; ++i) run(2, 0.25f);
    EXPECT_DOUBLE_EQ(st->ath->adjust_factor, 0.25);
    run(2, 0.0f);  // n 0 becomes 1
    EXPECT_DOUBLE_EQ(st->ath->adjust_factor, 0.225);
    // 0.0005 lies below the smallest floor, 1 / 1024 = 0.00098, so the factor is raised to it even
    // in silence.
    st->ath->adjust_factor = 0.0005;
    run(2, 0.0f);
    EXPECT_DOUBLE_EQ(st->ath->adjust_factor, 1.0 / 1024);
}

TEST_F(AdjustAth, TypeThreeFollowsQuietPassages) {
    run(3, 0.01f);  // quiet, factor 0.01 below target 0.320425; floor 1.0 >= target
    // The float literal matters: the loudness is passed as a float, and 0.01 as a double would
    // miss the result by more than EXPECT_DOUBLE_EQ allows.
    const double target = 31.98 * 0.01f + 0.000625;
    EXPECT_DOUBLE_EQ(st->ath->adjust_factor, target);
    EXPECT_DOUBLE_EQ(st->ath->adjust_floor, target);
    run(3, 0.001f);  // target 0.032605: the factor falls towards it
    const double t2 = 31.98 * 0.001f + 0.000625;
    // One step gives 0.320425 x (0.075 x 0.032605 + 0.925), about 0.297. The maximum keeps a step
    // from passing below the target.
    EXPECT_DOUBLE_EQ(st->ath->adjust_factor, std::max(target * (0.075 * t2 + 0.925), t2));
    const double before = st->ath->adjust_factor;
    run(3, 0.5f);  // loud: kept (above the previous target), floor back to 1
    EXPECT_DOUBLE_EQ(st->ath->adjust_factor, before);
    EXPECT_EQ(st->ath->adjust_floor, 1.0);
    // The opposite case to the one above: the factor now lies under the stored floor, so a loud
    // frame lifts it to 0.05, not straight to 1.
    st->ath->adjust_factor = 0.02;
    st->ath->adjust_floor = 0.05;
    run(3, 0.5f);  // loud: raised to the previous target
    EXPECT_DOUBLE_EQ(st->ath->adjust_factor, 0.05);
    st->ath->adjust_factor = 1.5;
    run(3, 0.5f);  // never above 1
    EXPECT_EQ(st->ath->adjust_factor, 1.0);
}
