// Every decoder kernel at every level this processor runs against its plain form, bit for
// bit: random values over many magnitudes with zeros of either sign, the rounding and
// clipping edges, every count and every window offset. The whole-stream tests (the
// conformance decodes and the unchanged samples) run at each level through MUPA_CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cpu_level.h"
#include "decoder_kernels.h"
#include "decoder_state.h"
#include "layer3.h"
#include "layer3_tables.h"
#include "synth.h"

namespace {

// Random values over many magnitudes and both signs, with some exact zeros of either sign.
struct wild_values {
    std::mt19937 rng;
    // A fixed seed per test, restarted for each level, keeps a failing trial number meaningful.
    explicit wild_values(unsigned seed) : rng(seed) {}
    double next()
    {
        // Three of the sixteen kinds are special values; the other thirteen fall through to the
        // ordinary random case below.
        const unsigned kind = rng() % 16;
        if (kind == 0)
            return 0.0;
        if (kind == 1)
            return -0.0;
        // Huge values, about 1.8e302 or -1e300, swallow small operands when added, so a kernel
        // that sums in another order than the plain form is likely to show different bits.
        if (kind == 2)
            return (rng() & 1) ? std::numeric_limits<double>::max() / 1e6 : -1e300;
        std::uniform_real_distribution<double> mant(-1.0, 1.0);
        std::uniform_int_distribution<int> exp(-30, 4);
        // The mantissa lies within -1 to 1 and is scaled by 2^-30 up to 2^4, so ordinary values
        // stay within 16 in magnitude.
        return std::ldexp(mant(rng), exp(rng));
    }
    void fill(double* p, int n)
    {
        for (int i = 0; i < n; i++)
            p[i] = next();
    }
};

template <class T>
bool same_bits(const T* a, const T* b, size_t n)
{
    // A byte comparison is stricter than ==: it tells 0.0 from -0.0, and it accepts two NaNs of
    // the same pattern, which == would call different. n counts elements, not bytes.
    return std::memcmp(a, b, sizeof(T) * n) == 0;
}

// The levels above plain that the processor runs (each against the plain form).
std::vector<CpuLevel> vector_levels()
{
    // On a processor that runs only the plain level this list is empty, and the loops over it do
    // nothing.
    std::vector<CpuLevel> levels;
    for (int i = 1; i < CPU_LEVEL_COUNT; i++)
        if (cpu_level_runs(static_cast<CpuLevel>(i)))
            levels.push_back(static_cast<CpuLevel>(i));
    return levels;
}

// Builds the shared tables once, before the first test of the suite. The tests must leave them
// unchanged, because the later ones use the same tables.
class KernelForms : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        make_decode_tables(DECODER_OUTPUT_SCALE);
        init_layer3(32);
    }
    const DecoderKernels& plain = decoder_kernels_at(CpuLevel::plain);
};

}  // namespace

TEST_F(KernelForms, EachLevelHasItsTable)
{
    // Addresses are compared, not contents: the plain level must hand out the very table the tests
    // take as their reference, and the default lookup must follow the active level.
    EXPECT_EQ(&decoder_kernels_at(CpuLevel::plain), &decoder_kernels_plain);
    EXPECT_EQ(&decoder_kernels(), &decoder_kernels_at(active_cpu_level()));
    // A level the processor runs has a table of its own.
    for (CpuLevel level : vector_levels())
        EXPECT_NE(&decoder_kernels_at(level), &decoder_kernels_at(static_cast<CpuLevel>(static_cast<int>(level) - 1)))
            << cpu_level_name(level);
}

TEST_F(KernelForms, SynthMatrix)
{
    for (CpuLevel level : vector_levels()) {
        const DecoderKernels& k = decoder_kernels_at(level);
        wild_values v(23);
        for (int trial = 0; trial < 2000; trial++) {
            double samples[32];
            v.fill(samples, 32);
            // All-zero input will hardly come up at random, so trial 0 forces it. The random fill
            // still runs first, which leaves the later trials' values independent of this case.
            if (trial == 0)
                std::memset(samples, 0, sizeof samples);
            // The two outputs differ in length, 17 and 16 values, and the comparisons below use
            // those same lengths.
            double plain0[17], plain1[16], got0[17], got1[16];
            plain.synth_matrix(plain0, plain1, samples);
            k.synth_matrix(got0, got1, samples);
            ASSERT_TRUE(same_bits(plain0, got0, 17)) << cpu_level_name(level) << ", trial " << trial;
            ASSERT_TRUE(same_bits(plain1, got1, 16)) << cpu_level_name(level) << ", trial " << trial;
        }
    }
}

// Both channels at once: each channel's columns as the one-channel plain form gives them.
TEST_F(KernelForms, SynthMatrixOfTwoChannels)
{
    // This loop starts at level 0, unlike vector_levels(): the plain table's two-channel form is a
    // function of its own and must also agree with two one-channel calls.
    for (int l = 0; l < CPU_LEVEL_COUNT; l++) {
        const CpuLevel level = static_cast<CpuLevel>(l);
        if (!cpu_level_runs(level))
            continue;
        const DecoderKernels& k = decoder_kernels_at(level);
        wild_values v(29);
        for (int trial = 0; trial < 1000; trial++) {
            double left[32], right[32];
            v.fill(left, 32);
            v.fill(right, 32);
            // Rows 0 and 1 take the left channel's outputs, rows 2 and 3 the right's. Odd rows get
            // only 16 values, so their 17th element stays unset and is left out of the comparison.
            double want[4][17], got[4][17];
            plain.synth_matrix(want[0], want[1], left);
            plain.synth_matrix(want[2], want[3], right);
            k.synth_matrix_two(got[0], got[1], got[2], got[3], left, right);
            for (int c = 0; c < 4; c++)
                ASSERT_TRUE(same_bits(want[c], got[c], c % 2 ? 16 : 17))
                    << cpu_level_name(level) << ", trial " << trial << " column " << c;
        }
    }
}

TEST_F(KernelForms, SynthWindowAtEveryOffset)
{
    for (CpuLevel level : vector_levels()) {
        const DecoderKernels& k = decoder_kernels_at(level);
        wild_values v(11);
        // The history is aligned to 64 bytes for all levels, so this test says nothing about a
        // less aligned one. A kernel must not rely on more than this.
        alignas(64) double history[SYNTH_HISTORY_SIZE];
        for (int trial = 0; trial < 200; trial++) {
            v.fill(history, SYNTH_HISTORY_SIZE);
            // Both ends are included, which makes 17 offsets, and all of them run on the same
            // history so that only the offset changes between calls.
            for (int q = 0; q <= 16; q++) {
                double want[32], got[32];
                plain.synth_window(history, q, want);
                k.synth_window(history, q, got);
                ASSERT_TRUE(same_bits(want, got, 32)) << cpu_level_name(level) << ", trial " << trial << " q " << q;
            }
        }
    }
}

// Sums in range, at the rounding edges, beyond the 16-bit range (the clip count), NaN and
// zeros of both signs.
TEST_F(KernelForms, SynthRoundAndClipCount)
{
    // The ties tell rounding rules apart: 2.5 becomes 2 when halves go to even and 3 when they go
    // away from zero. Values such as 32767.4 and 32767.5 lie on either side of the point where
    // rounding leaves the 16-bit range.
    const double edges[] = {32767.0, 32767.4, 32767.5, 32768.0, -32768.0, -32768.3, -32768.5,
                            -32769.0, 0.5,     -0.5,    1.5,     -1.5,     2.5,      -2.5,
                            0.0,      -0.0,    1e9,     -1e9,    0.49999,  -0.49999, std::nan("")};
    for (CpuLevel level : vector_levels()) {
        const DecoderKernels& k = decoder_kernels_at(level);
        std::mt19937 rng(5);
        for (int trial = 0; trial < 2000; trial++) {
            double sums[32];
            std::uniform_real_distribution<double> in_range(-32768.0, 32767.0);
            for (double& s : sums)
                s = in_range(rng);
            // Most slots stay in range (the fast way); some carry edge values.
            if (trial % 3 != 0) {
                // Between one and four edge values are placed, and two may fall on the same slot.
                // With 32 slots, most of them keep ordinary sums, so edge and ordinary values meet
                // within one vector.
                const int count = 1 + static_cast<int>(rng() % 4);
                for (int c = 0; c < count; c++)
                    sums[rng() % 32] = edges[rng() % (sizeof edges / sizeof edges[0])];
            }
            int16_t want[32], got[32];
            // Starting both counters at 3 tells adding from overwriting: after two clips an adding
            // form holds 5 and an overwriting one 2.
            int clip_want = 3, clip_got = 3;
            plain.synth_round(sums, want, &clip_want);
            k.synth_round(sums, got, &clip_got);
            ASSERT_TRUE(same_bits(want, got, 32)) << cpu_level_name(level) << ", trial " << trial;
            ASSERT_EQ(clip_want, clip_got) << cpu_level_name(level) << ", trial " << trial;
        }
    }
}

// Both channels rounded into interleaved pairs: as the plain rounding of each channel.
TEST_F(KernelForms, SynthRoundOfTwoChannels)
{
    for (int l = 0; l < CPU_LEVEL_COUNT; l++) {
        const CpuLevel level = static_cast<CpuLevel>(l);
        if (!cpu_level_runs(level))
            continue;
        const DecoderKernels& k = decoder_kernels_at(level);
        std::mt19937 rng(13);
        std::uniform_real_distribution<double> in_range(-32768.0, 32767.0);
        for (int trial = 0; trial < 2000; trial++) {
            double sums[2][32];
            for (auto& channel : sums)
                for (double& s : channel)
                    s = in_range(rng);
            // The comparison picks the channel: trials 1, 9, 17 put the clipping value in channel
            // 1, trials 5, 13, 21 in channel 0. Both sides of the range are hit, 32767.5 above and
            // -40000 below.
            if (trial % 4 == 1)
                sums[trial % 8 == 1][rng() % 32] = (rng() & 1) ? 32767.5 : -40000.0;
            // NaN goes into a random channel in trials 2, 6, 10 and so on. The remaining half of
            // the trials stays wholly in range.
            if (trial % 4 == 2)
                sums[rng() & 1][rng() % 32] = std::nan("");
            int16_t channel_pcm[2][32];
            // One counter runs through both plain calls, because the two-channel form reports a
            // single total for the pair.
            int clip_want = 2;
            plain.synth_round(sums[0], channel_pcm[0], &clip_want);
            plain.synth_round(sums[1], channel_pcm[1], &clip_want);
            unsigned char want[128], got[128];
            // A pair is 4 bytes, left sample first: sample 5 has its left half at bytes 20 and 21
            // and its right half at 22 and 23. Copying bytes keeps the host's byte order and needs
            // no alignment of the buffer.
            for (int j = 0; j < 32; j++) {
                std::memcpy(want + 4 * j, &channel_pcm[0][j], 2);
                std::memcpy(want + 4 * j + 2, &channel_pcm[1][j], 2);
            }
            int clip_got = 2;
            k.synth_round_two(sums[0], sums[1], got, &clip_got);
            ASSERT_TRUE(same_bits(want, got, sizeof want)) << cpu_level_name(level) << ", trial " << trial;
            ASSERT_EQ(clip_want, clip_got) << cpu_level_name(level) << ", trial " << trial;
        }
    }
}

// One channel rounded into its halves of the pairs: the other channel's bytes and those
// around the 32 pairs kept; in range, at the edges, clipping and NaN.
TEST_F(KernelForms, SynthRoundOfOneChannelKeepsTheOther)
{
    const double edges[] = {32767.5, -32768.5, 40000.0, -1e9, 0.5, -0.5, -0.0, std::nan("")};
    for (CpuLevel level : vector_levels()) {
        const DecoderKernels& k = decoder_kernels_at(level);
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> in_range(-32768.0, 32767.0);
        for (int trial = 0; trial < 400; trial++) {
            double sums[32];
            for (double& s : sums)
                s = in_range(rng);
            // Trials 1, 4, 7 and so on carry an edge value. Their numbers alternate between odd
            // and even, so edge values reach both channels, which are chosen from the lowest bit
            // of the trial number.
            if (trial % 3 == 1)
                sums[rng() % 32] = edges[rng() % (sizeof edges / sizeof edges[0])];
            // Four guard bytes stand on either side of the 128 bytes of pairs, and the kernels are
            // given the address after the first four. Both buffers begin with the same random
            // bytes and are compared whole, so a stray write to a guard or to the other channel's
            // half shows up.
            unsigned char want[128 + 8], got[128 + 8];
            for (unsigned char& b : want)
                b = static_cast<unsigned char>(rng());
            std::memcpy(got, want, sizeof want);
            const int channel = trial & 1;
            int clip_want = 1, clip_got = 1;
            plain.synth_round_channel(sums, channel, want + 4, &clip_want);
            k.synth_round_channel(sums, channel, got + 4, &clip_got);
            ASSERT_TRUE(same_bits(want, got, sizeof want)) << cpu_level_name(level) << ", trial " << trial;
            ASSERT_EQ(clip_want, clip_got) << cpu_level_name(level) << ", trial " << trial;
        }
    }
}

TEST_F(KernelForms, SplitChannelsOfEveryCount)
{
    std::mt19937 rng(9);
    // Offset 3 plus 1152 pairs ends at byte 4611, within the 4612 allocated.
    std::vector<unsigned char> pairs(4 * 1152 + 4);
    for (unsigned char& b : pairs)
        b = static_cast<unsigned char>(rng());
    for (CpuLevel level : vector_levels()) {
        const DecoderKernels& k = decoder_kernels_at(level);
        // Counts up to 40 go one by one to cover a kernel's leftover handling; later ones advance
        // by 37. That step is odd, so the remainder modulo any vector width that is a power of two
        // keeps changing.
        for (int count = 0; count <= 1152; count += (count < 40 ? 1 : 37)) {
            // Offsets 0 and 3 give the pairs two different alignments, the second at an odd
            // distance from the buffer's start. A kernel that needs aligned input would fail here.
            for (int offset = 0; offset < 4; offset += 3) {
                // The outputs are longer than the largest count and filled with 7. Comparing whole
                // vectors also catches values written beyond count, for instance by a last
                // full-width store.
                std::vector<int16_t> want_l(1160, 7), want_r(1160, 7), got_l(1160, 7), got_r(1160, 7);
                plain.split_channels(pairs.data() + offset, count, want_l.data(), want_r.data());
                k.split_channels(pairs.data() + offset, count, got_l.data(), got_r.data());
                ASSERT_EQ(want_l, got_l) << cpu_level_name(level) << ", count " << count;
                ASSERT_EQ(want_r, got_r) << cpu_level_name(level) << ", count " << count;
            }
        }
    }
}

TEST_F(KernelForms, AliasReductionOfEveryBoundaryCount)
{
    for (CpuLevel level : vector_levels()) {
        const DecoderKernels& k = decoder_kernels_at(level);
        wild_values v(31);
        // 32 subbands of 18 values have 31 boundaries between them, so 31 is the full case.
        for (int boundaries = 1; boundaries <= 31; boundaries++) {
            for (int trial = 0; trial < 20; trial++) {
                double want[576], got[576];
                v.fill(want, 576);
                // The kernel works in place, so both forms need their own copy of the input. All
                // 576 values are compared, including those above the last boundary asked for.
                std::memcpy(got, want, sizeof want);
                plain.alias_reduce(want, boundaries);
                k.alias_reduce(got, boundaries);
                ASSERT_TRUE(same_bits(want, got, 576))
                    << cpu_level_name(level) << ", boundaries " << boundaries << " trial " << trial;
            }
        }
    }
}

// Every subband count from an even subband, long blocks of types 0, 1 and 3 and short
// blocks: the outputs, the overlap kept and the input left as it was.
TEST_F(KernelForms, InverseMdctOfEveryCount)
{
    for (CpuLevel level : vector_levels()) {
        const DecoderKernels& k = decoder_kernels_at(level);
        wild_values v(37);
        for (int count = 1; count <= 32; count++) {
            for (int kind = 0; kind < 4; kind++) {
                // Kinds 0, 1 and 2 become block types 0, 1 and 3. Type 2 is the short one, which
                // has its own kernel without a block type argument, so bt plays no part when kind
                // is 3.
                const int bt = kind == 2 ? 3 : kind;  // 0, 1, 3 long; kind 3 short
                std::vector<double> in(576), prev(576);
                v.fill(in.data(), 576);
                v.fill(prev.data(), 576);
                // Both forms read the same input vector, the plain one first. Checking it against
                // this copy afterwards catches a change made by either.
                const std::vector<double> in_before = in;
                // Elements a form does not write keep the value 5.0. With a small count, a kernel
                // that writes more subbands than the plain form therefore differs in the
                // comparison, even if its results for the requested ones are right.
                std::vector<double> want_out(18 * 32, 5.0), got_out(18 * 32, 5.0);
                std::vector<double> want_next(576, 5.0), got_next(576, 5.0);
                if (kind == 3) {
                    plain.imdct_short(in.data(), prev.data(), want_next.data(), count, want_out.data());
                    k.imdct_short(in.data(), prev.data(), got_next.data(), count, got_out.data());
                } else {
                    plain.imdct_long(in.data(), prev.data(), want_next.data(), bt, count, want_out.data());
                    k.imdct_long(in.data(), prev.data(), got_next.data(), bt, count, got_out.data());
                }
                const std::string where = std::string(cpu_level_name(level)) + ", count " + std::to_string(count) +
                                          (kind == 3 ? " short" : " block type " + std::to_string(bt));
                ASSERT_TRUE(same_bits(want_out.data(), got_out.data(), want_out.size())) << where;
                ASSERT_TRUE(same_bits(want_next.data(), got_next.data(), want_next.size())) << where;
                ASSERT_TRUE(same_bits(in.data(), in_before.data(), in.size())) << where;
            }
        }
    }
}

// Subbands without values from every first subband to the top: outputs and next overlap,
// the values around them untouched.
TEST_F(KernelForms, OverlapOnlyFromEverySubband)
{
    for (CpuLevel level : vector_levels()) {
        const DecoderKernels& k = decoder_kernels_at(level);
        wild_values v(47);
        // The number of subbands handed over is 32 - first, from all 32 down to the top one alone,
        // so this covers all lengths as well as all starting positions.
        for (int first = 0; first < 32; first++) {
            std::vector<double> prev(576);
            v.fill(prev.data(), 576);
            std::vector<double> want_out(18 * 32, 5.0), got_out(18 * 32, 5.0);
            std::vector<double> want_next(576, 5.0), got_next(576, 5.0);
            // The pointers move by first, not by 18 * first: neighbouring subbands are
            // neighbouring elements, with 32 elements to a time slot. For first = 31 the last
            // slot's value is at 31 + 17 * 32 = 575, the end of the vector. Passing a shorter
            // vector would overrun it.
            plain.overlap_only(prev.data() + first, want_next.data() + first, 32 - first, want_out.data() + first);
            k.overlap_only(prev.data() + first, got_next.data() + first, 32 - first, got_out.data() + first);
            ASSERT_TRUE(same_bits(want_out.data(), got_out.data(), want_out.size()))
                << cpu_level_name(level) << ", first subband " << first;
            ASSERT_TRUE(same_bits(want_next.data(), got_next.data(), want_next.size()))
                << cpu_level_name(level) << ", first subband " << first;
        }
    }
}

TEST_F(KernelForms, MidSideOfEveryCount)
{
    for (CpuLevel level : vector_levels()) {
        const DecoderKernels& k = decoder_kernels_at(level);
        wild_values v(53);
        // Counts up to 40 go one by one, then in steps of 18, the number of values in a subband.
        for (int count = 0; count <= 576; count += (count < 40 ? 1 : 18)) {
            // One element more than the largest possible count, so there is always at least one
            // value behind the processed range that must survive.
            double want[2][577], got[2][577];
            v.fill(want[0], 577);
            v.fill(want[1], 577);
            // Mid/side conversion overwrites both channels, so the input is duplicated before
            // either form runs. The copy takes both rows at once, as they lie next to each other
            // in memory.
            std::memcpy(got, want, sizeof want);
            plain.mid_side(want[0], want[1], count);
            k.mid_side(got[0], got[1], count);
            // The comparison runs from the first row straight through the second, 2 * 577 values,
            // and so includes the elements from count onwards in both channels. With count 0
            // nothing may change.
            ASSERT_TRUE(same_bits(&want[0][0], &got[0][0], 2 * 577)) << cpu_level_name(level) << ", count " << count;
        }
    }
}
