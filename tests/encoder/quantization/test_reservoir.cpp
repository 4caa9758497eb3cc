// Bit reservoir: frame sizes, frame buffer limits, granule targets, the
// mid/side redistribution and the frame-end stuffing.
#include <gtest/gtest.h>

#include <memory>

#include "encoder_state.h"
#include "mupa.h"
#include "quantization/reservoir.h"

namespace {

struct ResvFixture : ::testing::Test {
    std::unique_ptr<mupa_settings> settings{new mupa_settings()};
    std::unique_ptr<encoder_state> state{new encoder_state()};
    encoder_side_info* side = nullptr;

    void SetUp() override {
        settings->internal_state = state.get();
        side = &state->l3_side;
        // 44100 Hz MPEG-1 stereo at 128 kbit/s.
        stream(1, 44100, 9, 128, 2);
    }
    void stream(int version, int rate, int bitrate_index, int brate, int channels) {
        settings->version = static_cast<mpeg_version>(version);
        settings->out_samplerate = rate;
        settings->brate = brate;
        state->bitrate_index = bitrate_index;
        state->out_channels = channels;
        state->granules_per_frame = rate > 24000 ? 2 : 1;
        state->sideinfo_bytes = version == 1 ? (channels == 1 ? 21 : 36) : (channels == 1 ? 13 : 21);
    }
    // The frame buffer size: a frame budget with a huge mean and no reservoir is capped by it.
    int maxmp3buf(int bits_per_frame) {
        state->ResvSize = 0;
        return ResvFrameBegin(settings.get(), side, 100000, bits_per_frame);
    }
};

TEST_F(ResvFixture, FrameBitsByRate) {
    struct Case {
        int version, rate, index, brate, channels, padding;
        int bits, mean;
    };
    const Case cases[] = {
        {1, 44100, 9, 128, 2, 0, 3336, 1524},   // 417 bytes
        {1, 44100, 9, 128, 2, 1, 3344, 1528},
        {1, 44100, 9, 128, 1, 0, 3336, 1584},
        {1, 48000, 14, 320, 2, 0, 7680, 3696},
        {0, 22050, 8, 64, 2, 0, 1664, 1496},    // MPEG-2: one granule
        {0, 8000, 1, 8, 1, 0, 576, 472},        // MPEG-2.5
        {1, 44100, 0, 500, 2, 0, 13056, 6384},  // free format reads brate
    };
    for (const Case& c : cases) {
        stream(c.version, c.rate, c.index, c.brate, c.channels);
        state->padding = c.padding;
        int bits = 0, mean = 0;
        EXPECT_EQ(getframebits(settings.get(), &bits, &mean), c.mean) << c.rate << " " << c.brate;
        EXPECT_EQ(bits, c.bits) << c.rate << " " << c.brate;
        EXPECT_EQ(mean, c.mean);
    }
}

TEST_F(ResvFixture, FrameBufferUsesRealDivision) {
    struct Case {
        int version, rate, brate, strict;
        int maxmp3buf;
    };
    const Case cases[] = {
        {1, 44100, 320, 0, 8360},   // 320000 / 38.28125 / 8 + 0.5 -> 1045 bytes
        {1, 32000, 320, 0, 11520},
        {1, 48000, 320, 0, 7680},
        {1, 44100, 128, 0, 11520},  // the default 1440 bytes
        {1, 44100, 128, 1, 8360},   // strict ISO: a frame at 320 kbit/s
        {0, 24000, 64, 1, 3840},    // strict ISO MPEG-2: a frame at 160 kbit/s
        {0, 22050, 64, 0, 11520},
    };
    for (const Case& c : cases) {
        stream(c.version, c.rate, 9, c.brate, 2);
        settings->strict_ISO = c.strict;
        EXPECT_EQ(maxmp3buf(1000), c.maxmp3buf) << c.rate << " " << c.brate << " " << c.strict;
    }
}

TEST_F(ResvFixture, ReservoirLimitPerFrame) {
    side->resv_drain_pre = 5;
    EXPECT_EQ(ResvFrameBegin(settings.get(), side, 1524, 3336), 3048);
    EXPECT_EQ(state->reservoir_max, 4088);  // 11520 - 3336 capped at 8 x 511
    EXPECT_EQ(side->resv_drain_pre, 0);

    state->ResvSize = 5000;
    EXPECT_EQ(ResvFrameBegin(settings.get(), side, 1524, 3336), 3048 + 4088);

    stream(0, 22050, 8, 64, 2);
    state->ResvSize = 0;
    ResvFrameBegin(settings.get(), side, 1496, 1664);
    EXPECT_EQ(state->reservoir_max, 2040);  // 8 x 255

    // 320 kbit/s at 44100 Hz: a padded frame fills the buffer, an unpadded leaves 8 bits.
    stream(1, 44100, 14, 320, 2);
    ResvFrameBegin(settings.get(), side, 4000, 8360);
    EXPECT_EQ(state->reservoir_max, 0);
    ResvFrameBegin(settings.get(), side, 4000, 8352);
    EXPECT_EQ(state->reservoir_max, 8);
    ResvFrameBegin(settings.get(), side, 4000, 8368);
    EXPECT_EQ(state->reservoir_max, 0);

    stream(1, 44100, 9, 128, 2);
    settings->disable_reservoir = 1;
    state->ResvSize = 800;
    EXPECT_EQ(ResvFrameBegin(settings.get(), side, 1524, 3336), 3048);
    EXPECT_EQ(state->reservoir_max, 0);
}

TEST_F(ResvFixture, GranuleTargetsByReservoirFill) {
    struct Case {
        int resv_size, targ, extra;
    };
    state->reservoir_max = 4088;  // 90 percent: 3679; 60 percent: 2452
    const Case cases[] = {
        {0, 1371, 0},       // saves 10 percent: trunc(1524 - 152.4)
        {2000, 1371, 2000},
        {3679, 1371, 2452},
        {4000, 1845, 2131},  // the excess over 90 percent (321) is spent at once
    };
    for (const Case& c : cases) {
        state->ResvSize = c.resv_size;
        int targ = -1, extra = -1;
        ResvMaxBits(settings.get(), 1524, &targ, &extra);
        EXPECT_EQ(targ, c.targ) << c.resv_size;
        EXPECT_EQ(extra, c.extra) << c.resv_size;
    }
    // Without a reservoir: exactly the mean, nothing extra.
    settings->disable_reservoir = 1;
    state->reservoir_max = 0;
    state->ResvSize = 0;
    int targ = -1, extra = -1;
    ResvMaxBits(settings.get(), 1524, &targ, &extra);
    EXPECT_EQ(targ, 1524);
    EXPECT_EQ(extra, 0);
}

TEST_F(ResvFixture, PerceptualEntropySplit) {
    struct Case {
        int resv_size, disable, yb;
        double pe0, pe1;
        int block1;
        int targ0, targ1, max_bits;
    };
    const Case cases[] = {
        // tbits 1371 (685 per channel), extra 2000; pe 1500 adds 535, pe 500 nothing.
        {2000, 0, 0, 1500, 500, 0, 1220, 685, 3371},
        // A short block gets at least m/2 = 381.
        {2000, 0, 0, 1500, 500, 2, 1220, 1066, 3371},
        // Additions above the extra bits are scaled: 1143 (capped at 3m/2) and 535 into 300.
        {300, 0, 0, 3000, 1500, 0, 685 + 204, 685 + 95, 1671},
        // No reservoir: the mean per channel, no extra bits to add.
        {0, 1, 0, 1500, 500, 0, 762, 762, 1524},
        // Experimental model: targ x pe / 700 - targ, no short-block minimum.
        {2000, 0, 1, 1400, 350, 2, 1370, 685, 3371},
    };
    for (const Case& c : cases) {
        state->ResvSize = c.resv_size;
        settings->disable_reservoir = c.disable;
        state->reservoir_max = c.disable ? 0 : 4088;
        state->yb_psy.enabled = c.yb;
        side->gr[1][0].block_type = 0;
        side->gr[1][1].block_type = c.block1;
        const double pe[2][2] = {{0, 0}, {c.pe0, c.pe1}};
        int targ[2] = {-1, -1};
        EXPECT_EQ(on_pe(settings.get(), pe, side, targ, 1524, 1), c.max_bits) << c.resv_size;
        EXPECT_EQ(targ[0], c.targ0) << c.resv_size << " " << c.pe0;
        EXPECT_EQ(targ[1], c.targ1) << c.resv_size << " " << c.pe1;
    }
}

TEST_F(ResvFixture, PerceptualEntropySplitKeepsGranuleLimit) {
    state->out_channels = 1;
    settings->disable_reservoir = 1;
    state->reservoir_max = 0;
    state->ResvSize = 0;
    const double pe[2][2] = {{5000, 0}, {0, 0}};
    int targ[2] = {-1, -1};
    EXPECT_EQ(on_pe(settings.get(), pe, side, targ, 5000, 0), 4095);
    EXPECT_EQ(targ[0], 4095);
    EXPECT_EQ(targ[1], -1);  // only the coded channels are written
}

TEST(ReduceSide, SharesAndLimits) {
    struct Case {
        double share;
        int t0, t1, mean, max_bits;
        int r0, r1;
    };
    const Case cases[] = {
        {0.0, 1000, 800, 1800, 4095, 1297, 503},   // fac 0.33f: 297 bits move
        {0.1, 1000, 800, 1800, 4095, 1237, 563},   // fac 0.264f: 237
        {0.5, 1000, 800, 1800, 4095, 1000, 800},   // no side advantage
        {1.0, 1000, 800, 1800, 4095, 1000, 800},   // negative factor clamps to 0
    };
    for (const Case& c : cases) {
        int t[2] = {c.t0, c.t1};
        reduce_side(t, c.share, c.mean, c.max_bits);
        EXPECT_EQ(t[0], c.r0) << c.share;
        EXPECT_EQ(t[1], c.r1) << c.share;
    }
}

TEST(ReduceSide, SideChannelFloorAndScaling) {
    struct Case {
        double share;
        int t0, t1, mean, max_bits;
        int r0, r1;
    };
    const Case cases[] = {
        // Moving 198 would leave 2: the side keeps exactly 125.
        {0.0, 1000, 200, 1800, 4095, 1075, 125},
        // A side target below 125 stays.
        {0.0, 1000, 100, 1800, 4095, 1000, 100},
        // The mid channel at or above the mean does not gain, the side still gives.
        {0.0, 2000, 800, 1800, 4095, 2000, 338},
        // Factor clamped to 0.5: 0.5 x 0.5 x 1800 = 450 bits move.
        {-1.0, 1000, 800, 1800, 4095, 1450, 350},
        // The move stops at 4095 for the mid channel.
        {0.0, 4000, 1000, 5000, 8190, 4095, 905},
        // Over max_bits both are scaled with the old sum.
        {0.5, 1000, 800, 1800, 900, 500, 400},
        {0.0, 1000, 100, 1800, 550, 500, 50},
    };
    for (const Case& c : cases) {
        int t[2] = {c.t0, c.t1};
        reduce_side(t, c.share, c.mean, c.max_bits);
        EXPECT_EQ(t[0], c.r0) << c.share << " " << c.t0 << " " << c.t1;
        EXPECT_EQ(t[1], c.r1) << c.share << " " << c.t0 << " " << c.t1;
    }
}

TEST_F(ResvFixture, BookingAndFrameEnd) {
    struct Case {
        int channels, resv_size, reservoir_max, mean_bits, used0, used1;
        int stuffing, resv_after;
    };
    const Case cases[] = {
        // Odd mean: each channel is credited 762, the lost bit comes back at the end.
        {2, 0, 4088, 1525, 762, 762, 1, 0},
        {2, 0, 4088, 1524, 700, 700, 4, 120},  // 124: the byte remainder is stuffing
        // Over the limit: the remainder and the excess leave as stuffing.
        {2, 4100, 4088, 1524, 762, 762, 12, 4088},
        // No reservoir: every unused bit is stuffing.
        {1, 0, 0, 1524, 524, 0, 1000, 0},
        // A negative fill keeps the sign of its remainder.
        {1, -5, 4088, 1524, 1532, 0, -5, -8},
    };
    for (const Case& c : cases) {
        state->out_channels = c.channels;
        state->ResvSize = c.resv_size;
        state->reservoir_max = c.reservoir_max;
        side->resv_drain_pre = 3;
        granule_coding& g0 = side->gr[0][0];
        granule_coding& g1 = side->gr[0][1];
        g0.part2_3_length = c.used0;
        g1.part2_3_length = c.used1;
        ResvAdjust(state.get(), &g0, side, c.mean_bits);
        if (c.channels == 2) ResvAdjust(state.get(), &g1, side, c.mean_bits);
        ResvFrameEnd(state.get(), side, c.mean_bits);
        EXPECT_EQ(side->resv_drain_post, c.stuffing) << c.resv_size << " " << c.mean_bits;
        EXPECT_EQ(side->resv_drain_pre, 0);
        EXPECT_EQ(state->ResvSize, c.resv_after) << c.resv_size << " " << c.mean_bits;
        EXPECT_EQ(state->ResvSize % 8, 0);
        EXPECT_LE(state->ResvSize, c.reservoir_max);
    }
}

}  // namespace
