// The vector paths of the synthesis and the inverse MDCT against the plain ones: the same
// values bit for bit, on random data of every scale and at every ring position. The plain
// paths are what other processors run (and test_decoder_plain runs end to end).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "decoder_state.h"
#include "layer3.h"
#include "layer3_tables.h"
#include "synth.h"

namespace {

// Random values over many magnitudes and both signs, with some exact zeros of either sign.
struct wild_values {
    std::mt19937 rng;
    // A fixed seed makes the sequence repeat from run to run, so the trial number in a failure
    // message is enough to find the failing data again.
    explicit wild_values(unsigned seed) : rng(seed) {}
    double next()
    {
        // One draw picks the case: 0 gives +0.0, 1 gives -0.0, and the other 14 of 16 fall through
        // to a scaled random value.
        const unsigned kind = rng() % 16;
        if (kind == 0)
            return 0.0;
        if (kind == 1)
            return -0.0;
        std::uniform_real_distribution<double> mant(-1.0, 1.0);
        std::uniform_int_distribution<int> exp(-30, 4);
        // Scaling by a power of two spreads the magnitudes: 0.75 becomes about 7e-10 with exponent
        // -30 and 12 with exponent 4. Adding terms of such different size rounds differently in
        // another order, so a reordered sum shows in the last bits.
        return std::ldexp(mant(rng), exp(rng));
    }
};

// Compares the bytes, not the values: 0.0 and -0.0 count as different although == calls them
// equal, and two NaNs match if their bits do. n counts doubles.
bool same_bits(const double* a, const double* b, int n)
{
    return std::memcmp(a, b, sizeof(double) * static_cast<size_t>(n)) == 0;
}

class VectorPaths : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the tests share the tables built here.
    static void SetUpTestSuite()
    {
        make_decode_tables(DECODER_OUTPUT_SCALE);
        init_layer3(32);
    }
};

}  // namespace

TEST_F(VectorPaths, WindowSumsEqualThePlainPath)
{
#if MUPA_DECODER_SSE2
    wild_values v(11);
    // 64 bytes is the width of an AVX-512 register, so the array also suits aligned loads of that
    // size.
    alignas(64) double history[SYNTH_HISTORY_SIZE];
    for (int trial = 0; trial < 200; trial++) {
        for (double& h : history)
            h = v.next();
        // q takes 17 values, both ends included, on the same history.
        for (int q = 0; q <= 16; q++) {
            double plain[32], vec[32];
            synth_window_plain(history, q, plain);
            synth_window_sse2(history, q, vec);
            ASSERT_TRUE(same_bits(plain, vec, 32)) << "SSE2, trial " << trial << " q " << q;
#if MUPA_DECODER_AVX
            // The build can hold code that this processor cannot run, so each wider path is also
            // checked at run time. Where it is unavailable it is left out quietly and the test can
            // still pass on the SSE2 comparison.
            if (synth_avx_available()) {
                synth_window_avx(history, q, vec);
                ASSERT_TRUE(same_bits(plain, vec, 32)) << "AVX, trial " << trial << " q " << q;
            }
            if (synth_avx512_available()) {
                synth_window_avx512(history, q, vec);
                ASSERT_TRUE(same_bits(plain, vec, 32)) << "AVX-512, trial " << trial << " q " << q;
            }
#endif
        }
    }
#else
    GTEST_SKIP() << "built without the vector paths";
#endif
}

// Sums in range, at the rounding edges, beyond the 16-bit range (the clip count) and
// zeros of both signs.
TEST_F(VectorPaths, RoundingEqualsThePlainPath)
{
#if MUPA_DECODER_SSE2
    std::mt19937 rng(5);
    // The halves tell rounding rules apart: 0.5, 1.5 and 2.5 become 0, 2 and 2 when ties go to
    // even, but 1, 2 and 3 when they go away from zero. 32767.4 and 32767.5 lie on either side of
    // the decision at the upper limit.
    const double edges[] = {32767.0, 32767.4, 32767.5, 32768.0, -32768.0, -32768.3, -32768.5, -32769.0,
                            0.5,     -0.5,    1.5,     -1.5,    2.5,      -2.5,     0.0,      -0.0,
                            1e9,     -1e9,    0.49999, -0.49999};
    for (int trial = 0; trial < 2000; trial++) {
        double sums[32];
        // Whatever is drawn here rounds to a value that fits 16 bits, so only the edge values
        // below can need clipping.
        std::uniform_real_distribution<double> in_range(-32768.0, 32767.0);
        for (double& s : sums)
            s = in_range(rng);
        // Most slots stay in range (the fast path); some carry edge values.
        if (trial % 3 != 0) {
            // Replaces one to four slots; the same slot may be drawn twice, so count is an upper
            // limit. Trials 0, 3, 6 and so on skip this and stay wholly in range.
            const int count = 1 + static_cast<int>(rng() % 4);
            for (int c = 0; c < count; c++)
                sums[rng() % 32] = edges[rng() % (sizeof edges / sizeof edges[0])];
        }
        int16_t plain[32], vec[32];
        // Both counts start at 3, not 0, so a path that stores its count instead of adding to the
        // caller's shows up against one that adds.
        int clip_plain = 3, clip_vec = 3;
        synth_round_plain(sums, plain, &clip_plain);
        synth_round_sse2(sums, vec, &clip_vec);
        ASSERT_EQ(std::memcmp(plain, vec, sizeof plain), 0) << "SSE2, trial " << trial;
        ASSERT_EQ(clip_plain, clip_vec) << "SSE2, trial " << trial;
#if MUPA_DECODER_AVX
        if (synth_avx_available()) {
            // The SSE2 call may have raised the count; without this reset the AVX count would
            // start from its result.
            clip_vec = 3;
            synth_round_avx(sums, vec, &clip_vec);
            ASSERT_EQ(std::memcmp(plain, vec, sizeof plain), 0) << "AVX, trial " << trial;
            ASSERT_EQ(clip_plain, clip_vec) << "AVX, trial " << trial;
        }
#endif
    }
#else
    GTEST_SKIP() << "built without the vector paths";
#endif
}

TEST_F(VectorPaths, MatrixingEqualsThePlainPath)
{
#if MUPA_DECODER_SSE2
    wild_values v(23);
    for (int trial = 0; trial < 2000; trial++) {
        double samples[32];
        for (double& s : samples)
            s = v.next();
        // The two output halves differ in length, 17 and 16 values, and both are compared in full.
        double plain0[17], plain1[16], vec0[17], vec1[16];
        dct64_plain(plain0, plain1, samples);
        // The paths read the same samples with no copy in between, so the comparison relies on the
        // transforms leaving their input unchanged.
        dct64_sse2(vec0, vec1, samples);
        ASSERT_TRUE(same_bits(plain0, vec0, 17)) << "SSE2, trial " << trial;
        ASSERT_TRUE(same_bits(plain1, vec1, 16)) << "SSE2, trial " << trial;
#if MUPA_DECODER_AVX
        if (synth_avx_available()) {
            dct64_avx(vec0, vec1, samples);
            ASSERT_TRUE(same_bits(plain0, vec0, 17)) << "AVX, trial " << trial;
            ASSERT_TRUE(same_bits(plain1, vec1, 16)) << "AVX, trial " << trial;
        }
#endif
    }
#else
    GTEST_SKIP() << "built without the vector paths";
#endif
}

// dct36 one subband at a time (plain and SSE2) and two at a time, for the long block types
// with the even and odd windows.
TEST_F(VectorPaths, InverseMdctEqualsThePlainPath)
{
#if MUPA_DECODER_SSE2
    wild_values v(37);
    for (int trial = 0; trial < 500; trial++) {
        // Type 2 is left out because short blocks go through dct12, which has its own test below.
        // Trial 4 gives type 1, trial 5 gives type 3.
        const int bt = (trial % 3 == 2) ? 3 : trial % 3;  // 0, 1, 3
        double in[36], prev[36];
        for (double& x : in)
            x = v.next();
        for (double& x : prev)
            x = v.next();
        // The output is 18 rows of 32 and subband sb starts at column sb. Both arrays start zeroed
        // and are compared whole, so a stray write into another column shows as well.
        double plain_out[18 * 32] = {}, plain_next[36] = {};
        for (int sb = 0; sb < 2; sb++) {
            // Each call works on its own copy, so in stays intact for the later kernels even if a
            // transform overwrites its input.
            double copy[18];
            std::memcpy(copy, in + 18 * sb, sizeof copy);
            // The odd subband takes its window from win1. The two-subband kernel below is given
            // only bt and has to make the same choice itself.
            dct36_plain(copy, prev + 18 * sb, plain_next + 18 * sb, sb ? win1[bt] : win[bt], plain_out + sb);
        }
        double one_out[18 * 32] = {}, one_next[36] = {};
        for (int sb = 0; sb < 2; sb++) {
            double copy[18];
            std::memcpy(copy, in + 18 * sb, sizeof copy);
            dct36_sse2(copy, prev + 18 * sb, one_next + 18 * sb, sb ? win1[bt] : win[bt], one_out + sb);
        }
        double two_out[18 * 32] = {}, two_next[36] = {};
        // This is the last use of in and prev in the trial, so they are passed without a copy.
        dct36_two_subbands_sse2(in, prev, two_next, bt, two_out);
        ASSERT_TRUE(same_bits(plain_out, one_out, 18 * 32)) << "one subband, trial " << trial;
        ASSERT_TRUE(same_bits(plain_next, one_next, 36)) << "one subband, trial " << trial;
        ASSERT_TRUE(same_bits(plain_out, two_out, 18 * 32)) << "two subbands, trial " << trial;
        ASSERT_TRUE(same_bits(plain_next, two_next, 36)) << "two subbands, trial " << trial;
    }
#else
    GTEST_SKIP() << "built without the vector paths";
#endif
}

// Four subbands at once (AVX) against four plain dct36 calls.
TEST_F(VectorPaths, InverseMdctOfFourSubbandsEqualsThePlainPath)
{
#if MUPA_DECODER_AVX
    // This whole test depends on AVX, so without it the test is reported as skipped rather than
    // passing with nothing compared.
    if (!hybrid_avx_available())
        GTEST_SKIP() << "the processor has no AVX";
    wild_values v(41);
    for (int trial = 0; trial < 500; trial++) {
        const int bt = (trial % 3 == 2) ? 3 : trial % 3;  // 0, 1, 3
        double in[72], prev[72];
        for (double& x : in)
            x = v.next();
        for (double& x : prev)
            x = v.next();
        double plain_out[18 * 32] = {}, plain_next[72] = {};
        for (int sb = 0; sb < 4; sb++) {
            double copy[18];
            std::memcpy(copy, in + 18 * sb, sizeof copy);
            // Subbands 0 and 2 take win, 1 and 3 take win1, the same alternation as in the
            // two-subband test.
            dct36_plain(copy, prev + 18 * sb, plain_next + 18 * sb, (sb & 1) ? win1[bt] : win[bt], plain_out + sb);
        }
        double four_out[18 * 32] = {}, four_next[72] = {};
        dct36_four_subbands_avx(in, prev, four_next, bt, four_out);
        ASSERT_TRUE(same_bits(plain_out, four_out, 18 * 32)) << "trial " << trial;
        ASSERT_TRUE(same_bits(plain_next, four_next, 72)) << "trial " << trial;
    }
#else
    GTEST_SKIP() << "built without the AVX paths";
#endif
}

// Short blocks: two subbands at once against two plain dct12 calls.
TEST_F(VectorPaths, ShortBlockInverseMdctEqualsThePlainPath)
{
#if MUPA_DECODER_SSE2
    wild_values v(43);
    for (int trial = 0; trial < 500; trial++) {
        double in[36], prev[36];
        for (double& x : in)
            x = v.next();
        for (double& x : prev)
            x = v.next();
        double plain_out[18 * 32] = {}, plain_next[36] = {};
        // The input is passed without a copy and read again by the vector kernel, so dct12 must
        // leave both in and prev unchanged.
        for (int sb = 0; sb < 2; sb++)
            dct12(in + 18 * sb, prev + 18 * sb, plain_next + 18 * sb, sb ? win1[2] : win[2], plain_out + sb);
        double two_out[18 * 32] = {}, two_next[36] = {};
        // No block type is passed: this kernel has to match the type 2 windows, win[2] for the
        // first subband and win1[2] for the second.
        dct12_two_subbands_sse2(in, prev, two_next, two_out);
        ASSERT_TRUE(same_bits(plain_out, two_out, 18 * 32)) << "trial " << trial;
        ASSERT_TRUE(same_bits(plain_next, two_next, 36)) << "trial " << trial;
    }
#else
    GTEST_SKIP() << "built without the vector paths";
#endif
}
