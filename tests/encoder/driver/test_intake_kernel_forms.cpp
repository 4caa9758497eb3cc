// Every form of the sample intake's kernels gives the plain form's samples bit
// for bit, at every length up to a few vectors (odd tails included), on random
// values and the extremes: full-scale 16- and 32-bit values, 32-bit values a
// float cannot hold, and for the down-mix infinities, NaN, signed zeros,
// subnormals and sums that overflow.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cpu_level.h"
#include "driver/intake_kernels.h"

namespace {

// Bytes are compared because == would take 0.0f and -0.0f as equal and a NaN as unequal to itself.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    // An empty vector's data() may be null, which memcmp must not be given even for zero bytes, so
    // the empty case returns first.
    return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The generator advances once per element, also where an extreme replaces the draw.
std::vector<int16_t> int16_values(std::mt19937& rng, int n) {
    std::vector<int16_t> v(n);
    for (int i = 0; i < n; ++i) {
        const uint32_t r = rng();
        // The first match wins: 1, 6 and 11 get the minimum, 2 and 9 the maximum, and 16, which
        // meets both tests, the minimum. Read as interleaved pairs, both extremes fall on even and
        // odd indices, so each channel meets them.
        v[i] = i % 5 == 1 ? INT16_MIN : i % 7 == 2 ? INT16_MAX : static_cast<int16_t>(r);
    }
    return v;
}

std::vector<int32_t> int32_values(std::mt19937& rng, int n) {
    std::vector<int32_t> v(n);
    for (int i = 0; i < n; ++i) {
        const int32_t r = static_cast<int32_t>(rng());
        // Odd values above 2^24 round when made floats.
        v[i] = i % 5 == 1 ? INT32_MIN : i % 7 == 2 ? INT32_MAX : i % 3 == 0 ? ((1 << 24) + 1) * (i % 2 ? -1 : 1) : r;
    }
    return v;
}

std::vector<float> float_values(std::mt19937& rng, int n) {
    const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::denorm_min(), 1e-40f, 32767.0f, -32768.0f};
    std::uniform_real_distribution<float> u(-40000.0f, 40000.0f);
    std::vector<float> v(n);
    // About a quarter of the values are specials, so two lists drawn separately also pair specials
    // with each other, such as opposite infinities, whose sum is NaN.
    for (int i = 0; i < n; ++i) v[i] = rng() % 4 == 0 ? specials[rng() % std::size(specials)] : u(rng);
    return v;
}

TEST(KernelForms, IntakeConversionsAndMixMatchThePlainForm) {
    const IntakeKernels& plain = intake_kernels_at(CpuLevel::plain);
    // The seed is fixed, but a level that is skipped draws nothing, so the values a level sees
    // depend on which levels ran before it.
    std::mt19937 rng(11);
    int compared = 0;
    for (int level = 1; level < CPU_LEVEL_COUNT; ++level) {
        const CpuLevel l = static_cast<CpuLevel>(level);
        if (!cpu_level_runs(l)) continue;
        const IntakeKernels& form = intake_kernels_at(l);
        const char* name = cpu_level_name(l);
        for (int n = 0; n <= 70; ++n) {
            // The interleaved kernel reads n pairs, hence 2 * n values; the plain int16 conversion
            // uses just the first n.
            const std::vector<int16_t> s16 = int16_values(rng, 2 * n);
            const std::vector<int32_t> s32 = int32_values(rng, n);
            const std::vector<float> fl = float_values(rng, n), fr = float_values(rng, n);
            // The fill shows up an element that a form fails to write. The buffers are reused, so
            // in later checks such an element keeps the previous kernel's result instead.
            std::vector<float> want(n, -1.0f), got(n, -1.0f), want_r(n, -1.0f), got_r(n, -1.0f);

            plain.int16_to_samples(s16.data(), want.data(), n);
            form.int16_to_samples(s16.data(), got.data(), n);
            EXPECT_TRUE(same_bits(want, got)) << name << " int16 n=" << n;

            plain.int32_to_samples(s32.data(), want.data(), n);
            form.int32_to_samples(s32.data(), got.data(), n);
            EXPECT_TRUE(same_bits(want, got)) << name << " int32 n=" << n;

            plain.int32_scaled_to_samples(s32.data(), want.data(), n);
            form.int32_scaled_to_samples(s32.data(), got.data(), n);
            EXPECT_TRUE(same_bits(want, got)) << name << " int32 scaled n=" << n;

            plain.interleaved_int16_to_samples(s16.data(), want.data(), want_r.data(), n);
            form.interleaved_int16_to_samples(s16.data(), got.data(), got_r.data(), n);
            EXPECT_TRUE(same_bits(want, got) && same_bits(want_r, got_r)) << name << " interleaved n=" << n;

            // The mix writes its result over its first input, so both forms need a fresh copy of
            // the same left channel.
            want = fl;
            got = fl;
            plain.mix_to_mono(want.data(), fr.data(), n);
            form.mix_to_mono(got.data(), fr.data(), n);
            EXPECT_TRUE(same_bits(want, got)) << name << " mix n=" << n;
            ++compared;
        }
    }
    // With no other level to run, nothing was compared, and a pass would be misleading.
    if (compared == 0) GTEST_SKIP() << "this processor runs only the plain form";
}

TEST(KernelForms, IntakePlainFormValues) {
    // The plain form itself against values worked out by hand.
    const IntakeKernels& plain = intake_kernels_at(CpuLevel::plain);
    const int16_t pairs[6] = {INT16_MIN, INT16_MAX, -1, 1, 0, 12345};
    float left[3], right[3];
    plain.interleaved_int16_to_samples(pairs, left, right, 3);
    EXPECT_EQ(left[0], -32768.0f);
    EXPECT_EQ(right[0], 32767.0f);
    EXPECT_EQ(left[1], -1.0f);
    EXPECT_EQ(right[2], 12345.0f);
    const int32_t full[3] = {INT32_MIN, INT32_MAX, 65536};
    float scaled[3];
    // Scaling divides by 65536, which brings the 32-bit range down to the 16-bit one: 65536 gives
    // 1.
    plain.int32_scaled_to_samples(full, scaled, 3);
    EXPECT_EQ(scaled[0], -32768.0f);
    EXPECT_EQ(scaled[1], 32768.0f);  // 32767.99998 rounds to the nearest float
    EXPECT_EQ(scaled[2], 1.0f);
    float mixed[2] = {3.0f, std::numeric_limits<float>::max()};
    const float other[2] = {4.0f, std::numeric_limits<float>::max()};
    // The mix is half the sum, (3 + 4) / 2 = 3.5. Halving each input before adding would keep the
    // second pair finite and fail the last check.
    plain.mix_to_mono(mixed, other, 2);
    EXPECT_EQ(mixed[0], 3.5f);
    EXPECT_EQ(mixed[1], std::numeric_limits<float>::infinity());  // the float sum overflows first
}

}  // namespace
