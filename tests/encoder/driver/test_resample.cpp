// Input resampler: filter figures, output counts, piecewise feeding, table
// bounds and failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "driver/encode_calls.h"
#include "encoder_state.h"
#include "settings/lifecycle.h"
#include "mupa.h"
#include "driver/resample.h"
#include "test_encode_support.h"

namespace {

// A set-up encoder converting in -> out.
mupa_settings* resampler(int in, int out, int channels = 2) {
    // The filter table is not built here but on the first resampling call, which several tests
    // below depend on.
    return enctest::make_encoder(in, channels, [&](mupa_settings* s) { mupa_set_out_samplerate(s, out); });
}

// Repeatable noise from a linear congruential generator. The shift leaves 24 bits, so the values
// are never negative; the added 0.7 gives them a fraction that the resampler has to drop.
std::vector<float> noise(int n, uint32_t seed) {
    std::vector<float> v(static_cast<size_t>(n));
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>((static_cast<int32_t>(seed >> 8) % 20000)) + 0.7f;
    }
    return v;
}

// Resamples all of in through calls of at most `piece` input samples (each
// wanting up to 1152 outputs) on channel ch.
std::vector<float> run(mupa_settings* s, const std::vector<float>& in, int piece, int ch = 0) {
    // Collects the output of successive calls. A call may stop at 1152 outputs with input left
    // over, so the position advances by what was used and the rest is offered again.
    std::vector<float> out;
    std::vector<float> buf(1152);
    size_t pos = 0;
    while (pos < in.size()) {
        const int avail = static_cast<int>(std::min<size_t>(static_cast<size_t>(piece), in.size() - pos));
        int used = 0;
        const int k = fill_buffer_resample(s, buf.data(), 1152, in.data() + pos, avail, &used, ch);
        EXPECT_GE(k, 0);
        if (k < 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + k);
        pos += static_cast<size_t>(used);
        // No input taken and no output made means no progress; without this exit the loop would
        // never end.
        if (used == 0 && k == 0) break;
    }
    return out;
}

}  // namespace

// The sign is dropped, the order of the arguments does not matter, and 0 yields the other
// argument, which keeps a division by the result possible for an input rate of 0.
TEST(Resample, Gcd) {
    EXPECT_EQ(gcd(48000, 44100), 300);
    EXPECT_EQ(gcd(44100, 48000), 300);
    EXPECT_EQ(gcd(22050, 44100), 22050);
    EXPECT_EQ(gcd(0, 44100), 44100);
    EXPECT_EQ(gcd(96001, 48000), 1);
    EXPECT_EQ(gcd(-48000, 44100), 300);
}

// b is the output rate over the common divisor, 44100 / 300 = 147, limited to 320, as 96001 ->
// 48000 shows with its divisor of 1. The order is 32 for a ratio that is whole or very nearly so
// and 31 otherwise. The cutoff fc is out / in, but at most 1.
TEST(Resample, FilterFigures) {
    struct row { int in, out; int b, order; double fc; };
    const row rows[] = {{48000, 44100, 147, 31, 0.91875}, {22050, 44100, 2, 31, 1.0},
                        {88200, 44100, 1, 32, 0.5},      {96001, 48000, 320, 32, 48000.0 / 96001},
                        {0, 8000, 1, 32, 1.0}};
    for (const row& rw : rows) {
        SCOPED_TRACE(std::to_string(rw.in) + " -> " + std::to_string(rw.out));
        // Rounded through float because the encoder keeps its ratio in single precision.
        const double ratio = static_cast<float>(rw.out != 0 ? static_cast<double>(rw.in) / rw.out : 0.0);
        const resample_design d = resample_design_for(rw.in, rw.out, ratio);
        EXPECT_EQ(d.b, rw.b);
        EXPECT_EQ(d.order, rw.order);
        EXPECT_NEAR(d.fc, rw.fc, 1e-6);
    }
    // The table built on the first call: 2b + 1 rows of L + 1 unit-gain filters.
    mupa_settings* s = resampler(48000, 44100);
    ASSERT_NE(s, nullptr);
    std::vector<float> out(1152);
    const auto in = noise(100, 1);
    int used = 0;
    // Only the side effect counts here: this call builds the table. With b = 147 and order 31 it
    // has 2 x 147 + 1 = 295 rows of 32 taps.
    fill_buffer_resample(s, out.data(), 1152, in.data(), 100, &used, 0);
    const encoder_state* st = s->internal_state;
    ASSERT_EQ(st->resample_filters.size(), 295u * 32u);
    for (int row = 0; row < 295; ++row) {
        double sum = 0.0;
        // A sum of 1 in every row keeps the level the same whichever phase an output falls on.
        for (int i = 0; i < 32; ++i) sum += st->resample_filters[static_cast<size_t>(row) * 32 + i];
        ASSERT_NEAR(sum, 1.0, 1e-5) << "row " << row;
    }
    mupa_close(s);
}

// The first call stops where the last tap (16 samples ahead) would leave the input.
TEST(Resample, FirstCallOutputCount) {
    // With r = 1.08844 the condition becomes k x r < 1136, met by k = 0 to 1043, hence 1044
    // outputs. All 1152 inputs still count as used, since the tail is kept for the next call.
    mupa_settings* s = resampler(48000, 44100);
    ASSERT_NE(s, nullptr);
    const auto in = noise(1152, 2);
    std::vector<float> out(1152);
    int used = 0;
    const int k = fill_buffer_resample(s, out.data(), 1152, in.data(), 1152, &used, 0);
    const double r = static_cast<float>(48000.0 / 44100.0);
    // Outputs k with floor(k r) + 16 < 1152.
    int expect = 0;
    while (static_cast<int>(std::floor(expect * r)) + 16 < 1152) ++expect;
    EXPECT_EQ(k, expect);
    EXPECT_EQ(k, 1044);
    EXPECT_EQ(used, 1152);
    mupa_close(s);
}

// The filter history and the phase must carry over exactly between calls, so samples are compared
// for equality, not closeness. Pieces of 1 are shorter than the filter; pieces of 4099 hold more
// than 1152 outputs need at every ratio here, so input is left over.
TEST(Resample, PiecesOfAnySizeGiveTheSameOutput) {
    struct row { int in, out; };
    const row rows[] = {{48000, 44100}, {44100, 22050}, {22050, 44100}, {32000, 48000}, {96001, 48000}};
    for (const row& rw : rows) {
        SCOPED_TRACE(std::to_string(rw.in) + " -> " + std::to_string(rw.out));
        const auto in = noise(20000, 7);
        mupa_settings* ref_s = resampler(rw.in, rw.out);
        ASSERT_NE(ref_s, nullptr);
        // The limit exceeds the input length, so each call is offered everything that remains.
        const auto ref = run(ref_s, in, 1 << 30);
        mupa_close(ref_s);
        const double r = static_cast<float>(static_cast<double>(rw.in) / rw.out);
        // The total may miss 20000 / r by the few outputs whose taps would reach beyond the end of
        // the input.
        EXPECT_NEAR(static_cast<double>(ref.size()), 20000 / r, 20.0 / r + 2);
        for (int piece : {1, 7, 100, 1152, 4099}) {
            SCOPED_TRACE(piece);
            mupa_settings* s = resampler(rw.in, rw.out);
            const auto got = run(s, in, piece);
            ASSERT_EQ(got.size(), ref.size());
            for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(got[i], ref[i]) << "sample " << i;
            mupa_close(s);
        }
    }
}

// Rates just off a whole ratio make an even order whose phase would run past
// the table; every output stays a bounded filter of the input.
TEST(Resample, NearWholeRatiosStayInsideTheTable) {
    for (int in : {95999, 96001, 88199, 88201}) {
        SCOPED_TRACE(in);
        const int out = in > 90000 ? 48000 : 44100;
        mupa_settings* s = resampler(in, out);
        ASSERT_NE(s, nullptr);
        // A constant input comes out constant (unit gain) however the phase drifts.
        const std::vector<float> dc(static_cast<size_t>(in), 1000.0f);
        const auto got = run(s, dc, 1152);
        ASSERT_GT(got.size(), 40000u);
        // The first 20 outputs are left out because their taps still reach back into the silence
        // before the stream; at a ratio near 2, 16 inputs back are about 8 outputs.
        for (size_t i = 20; i < got.size(); ++i) ASSERT_NEAR(got[i], 1000.0f, 0.05f) << i;
        EXPECT_EQ(s->internal_state->resample_order, 32);
        mupa_close(s);
    }
}

// The cut is towards zero: -100.9 enters as -100, where rounding down would give -101.
TEST(Resample, SamplesEnterTheSumTruncated) {
    mupa_settings* s = resampler(48000, 44100);
    ASSERT_NE(s, nullptr);
    for (float v : {100.9f, -100.9f}) {
        const std::vector<float> dc(4000, v);
        // Each sign gets a channel of its own, so the second run does not start on the history of
        // the first.
        const auto got = run(s, dc, 4000, v > 0 ? 0 : 1);
        ASSERT_GT(got.size(), 100u);
        EXPECT_NEAR(got[200], v > 0 ? 100.0f : -100.0f, 1e-3f);
    }
    mupa_close(s);
}

// The first output needs 16 samples ahead, so 10 yield none, yet they must be reported as used or
// the caller would feed them twice. used starts at -1 to show that it is written.
TEST(Resample, ShortInputGoesIntoTheHistory) {
    mupa_settings* s = resampler(48000, 44100);
    ASSERT_NE(s, nullptr);
    const auto in = noise(10, 3);
    std::vector<float> out(1152);
    int used = -1;
    EXPECT_EQ(fill_buffer_resample(s, out.data(), 1152, in.data(), 10, &used, 0), 0);
    EXPECT_EQ(used, 10);
    mupa_close(s);
}

// Both the filters and the step between outputs are settled by the first call. The changes made
// after it would otherwise alter the length and the values, and the exact comparison would fail.
TEST(Resample, FiltersAreFixedWhenBuilt) {
    const auto in = noise(6000, 9);
    mupa_settings* a = resampler(48000, 44100);
    const auto ref = run(a, in, 1152);
    mupa_close(a);
    mupa_settings* b = resampler(48000, 44100);
    std::vector<float> out(1152);
    int used = 0;
    std::vector<float> got;
    const int k = fill_buffer_resample(b, out.data(), 1152, in.data(), 1152, &used, 0);
    got.insert(got.end(), out.begin(), out.begin() + k);
    // Later changes of the rates change nothing.
    b->in_samplerate = 32000;
    b->internal_state->resample_ratio = 0.5f;
    size_t pos = static_cast<size_t>(used);
    while (pos < in.size()) {
        const int n = static_cast<int>(std::min<size_t>(1152, in.size() - pos));
        // Feeds the rest in blocks of 1152 as run did for the reference.
        const int kk = fill_buffer_resample(b, out.data(), 1152, in.data() + pos, n, &used, 0);
        got.insert(got.end(), out.begin(), out.begin() + kk);
        pos += static_cast<size_t>(used);
    }
    EXPECT_EQ(got, ref);
    mupa_close(b);
}

// The ratio is cleared before the first resampling call, while it can still take effect. Input
// must be used up even though no output comes, because a caller looping until its input is gone
// would otherwise never finish.
TEST(Resample, RatioOfZeroProducesNothing) {
    mupa_settings* s = resampler(48000, 44100);
    ASSERT_NE(s, nullptr);
    s->internal_state->resample_ratio = 0.0f;  // as from an input rate of 0
    // Encoding and flushing end (no hang) and give no audio.
    const auto l = enctest::make_signal(enctest::sig_kind::tone, 5000, 8000, 0);
    const auto res = enctest::encode_all(s, l, l);
    EXPECT_EQ(res.status, 0);
    std::vector<float> out(1152);
    const auto in = noise(500, 4);
    int used = 0;
    EXPECT_EQ(fill_buffer_resample(s, out.data(), 1152, in.data(), 500, &used, 0), 0);
    EXPECT_EQ(used, 500);
    mupa_close(s);
}

TEST(Resample, AllocationFailureIsReported) {
    mupa_settings* s = resampler(48000, 44100);
    ASSERT_NE(s, nullptr);
    // This switch is global and outlives the encoder, so it has to be cleared again for the tests
    // that follow. The check in between is an EXPECT, which lets the test run on to that line even
    // when it fails.
    resample_alloc_fails = true;
    const auto l = enctest::make_signal(enctest::sig_kind::tone, 3000, 48000, 0);
    std::vector<uint8_t> buf(1 << 16);
    // Set-up has already succeeded, so the failure can appear only here, when the first samples
    // call for the table.
    EXPECT_EQ(mupa_encode_buffer(s, l.data(), l.data(), 3000, buf.data(), static_cast<int>(buf.size())),
              mupa_err_no_memory);
    resample_alloc_fails = false;
    // Once memory is there again the intake works.
    EXPECT_GE(mupa_encode_buffer(s, l.data(), l.data(), 3000, buf.data(), static_cast<int>(buf.size())), 0);
    mupa_close(s);
}
