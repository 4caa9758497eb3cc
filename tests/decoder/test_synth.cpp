// Polyphase synthesis against a direct implementation of the standard's filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decoder_state.h"
#include "synth.h"
#include "synthesis_window.h"

namespace {

// The standard's window D[0..511] with its printed signs.
double window_D(int i)
{
    const double h = synthesis_window(i);
    const int block = i / 64;
    return (block & 1) ? -h : h;
}

// Direct synthesis: 1024-value vector shifted by 64 per call, matrixing, window, 16 sums.
struct direct_synth {
    std::vector<double> V = std::vector<double>(1024, 0.0);
    void run(const double* s, double* out)
    {
        for (int i = 1023; i >= 64; i--)
            V[i] = V[i - 64];
        for (int i = 0; i < 64; i++) {
            double sum = 0;
            for (int k = 0; k < 32; k++)
                sum += std::cos((16 + i) * (2 * k + 1) * M_PI / 64) * s[k];
            V[i] = sum;
        }
        double U[512];
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 32; j++) {
                U[i * 64 + j] = V[i * 128 + j];
                U[i * 64 + 32 + j] = V[i * 128 + 96 + j];
            }
        for (int j = 0; j < 32; j++) {
            double sum = 0;
            for (int i = 0; i < 16; i++)
                sum += U[j + 32 * i] * window_D(j + 32 * i);
            out[j] = sum * 32767.0;
        }
    }
};

struct SynthTest : ::testing::Test {
    std::unique_ptr<decoder_state> st{new decoder_state()};
    void SetUp() override
    {
        std::memset(st.get(), 0, sizeof(decoder_state));
        st->synth_pos = 1;
        make_decode_tables(32767);
    }
};

int16_t sample_at(const unsigned char* buf, int idx)
{
    int16_t v;
    std::memcpy(&v, buf + 2 * idx, 2);
    return v;
}

}  // namespace

TEST(SynthTables, WindowIsSymmetricPrototype)
{
    // The stored prototype is the standard's window with the alternate blocks negated.
    EXPECT_EQ(synthesis_window_h32[0], 0);
    EXPECT_EQ(synthesis_window_h32[256], 75038);
    EXPECT_EQ(synthesis_window_h32[1], -1);
    EXPECT_DOUBLE_EQ(synthesis_window(300), synthesis_window(212));
    EXPECT_NEAR(window_D(256), 1.144989014, 1e-9);
    EXPECT_NEAR(window_D(100), -synthesis_window(100), 0);
}

// The fast matrixing and the folded window equal the direct filter, slot for slot, with
// no time offset, on both channels.
TEST_F(SynthTest, MatchesDirectSynthesisOnRandomInput)
{
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    direct_synth ref[2];
    double maxrel = 0;
    for (int slot = 0; slot < 60; slot++) {
        double s[2][32];
        for (int c = 0; c < 2; c++)
            for (int k = 0; k < 32; k++)
                s[c][k] = u(rng);
        for (int c = 0; c < 2; c++) {
            double got[32], want[32];
            synth_1to1_sums(st.get(), s[c], c, got);
            ref[c].run(s[c], want);
            double peak = 0;
            for (int j = 0; j < 32; j++)
                peak = std::max(peak, std::fabs(want[j]));
            ASSERT_GT(peak, 0.0);
            for (int j = 0; j < 32; j++)
                maxrel = std::max(maxrel, std::fabs(got[j] - want[j]) / peak);
        }
    }
    EXPECT_LT(maxrel, 1e-9);
}

// The written samples are the rounded sums.
TEST_F(SynthTest, SamplesAreRoundedSums)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-0.05, 0.05);
    direct_synth ref;
    for (int slot = 0; slot < 30; slot++) {
        double s[32];
        for (int k = 0; k < 32; k++)
            s[k] = u(rng);
        unsigned char out[64];
        int pnt = 0;
        synth_1to1_mono(st.get(), s, out, &pnt);
        EXPECT_EQ(pnt, 64);
        double want[32];
        ref.run(s, want);
        for (int j = 0; j < 32; j++) {
            const double frac = std::fabs(want[j] - std::trunc(want[j]));
            if (std::fabs(frac - 0.5) < 1e-6)
                continue;
            const long r = static_cast<long>(want[j] > 0 ? want[j] + 0.5 : want[j] - 0.5);
            ASSERT_EQ(sample_at(out, j), r) << slot << " " << j;
        }
    }
}

namespace {

// Strongest bin of a 1024-point DFT of pcm[start ..].
int strongest_bin(const std::vector<double>& pcm, int start)
{
    const int N = 1024;
    int best = -1;
    double bestp = -1;
    for (int b = 0; b <= N / 2; b++) {
        double re = 0, im = 0;
        for (int n = 0; n < N; n++) {
            const double a = 2 * M_PI * b * n / N;
            re += pcm[start + n] * std::cos(a);
            im -= pcm[start + n] * std::sin(a);
        }
        const double p = re * re + im * im;
        if (p > bestp) {
            bestp = p;
            best = b;
        }
    }
    return best;
}

std::vector<double> synth_one_subband(decoder_state* st, int k, double (*value)(int slot))
{
    std::vector<double> pcm;
    for (int t = 0; t < 80; t++) {
        double s[32] = {0};
        s[k] = value(t);
        unsigned char out[64];
        int pnt = 0;
        synth_1to1_mono(st, s, out, &pnt);
        for (int j = 0; j < 32; j++)
            pcm.push_back(sample_at(out, j));
    }
    return pcm;
}

}  // namespace

// Subband k covers k fs/64 .. (k + 1) fs/64, bins 16k .. 16(k + 1) of 1024. A sinusoid at a
// quarter of the subband sample rate comes out as a tone at the band centre, (2k + 1) fs/128.
TEST_F(SynthTest, SubbandCentreInputGivesToneAtCentreFrequency)
{
    for (int k : {0, 1, 3, 10, 17, 30, 31}) {
        SetUp();
        auto pcm = synth_one_subband(st.get(), k, [](int t) { return 0.4 * std::cos(M_PI * t / 2); });
        EXPECT_EQ(strongest_bin(pcm, 1024), (2 * k + 1) * 8) << "subband " << k;
    }
}

// A constant in subband k repeats every 32 samples, so its energy sits on the one multiple
// of fs/32 inside the subband's passband.
TEST_F(SynthTest, ConstantInOneSubbandStaysInItsBand)
{
    for (int k : {0, 3, 10, 31}) {
        SetUp();
        auto pcm = synth_one_subband(st.get(), k, [](int) { return 0.4; });
        const int bin = strongest_bin(pcm, 1024);
        EXPECT_GE(bin, 16 * k) << "subband " << k;
        EXPECT_LE(bin, 16 * (k + 1)) << "subband " << k;
        EXPECT_EQ(bin % 32, 0) << "subband " << k;
    }
}

TEST_F(SynthTest, SilenceGivesExactZeros)
{
    double s[32] = {0};
    unsigned char out[128];
    std::memset(out, 0x55, sizeof out);
    for (int t = 0; t < 20; t++) {
        int pnt = 0, pnt0 = 0;
        EXPECT_EQ(synth_1to1(st.get(), s, 0, out, &pnt0), 0);
        EXPECT_EQ(synth_1to1(st.get(), s, 1, out, &pnt), 0);
    }
    for (int j = 0; j < 64; j++)
        EXPECT_EQ(sample_at(out, j), 0);
}

TEST_F(SynthTest, FirstCallUsesRingPositionZeroAndChannelsShareIt)
{
    double s[32] = {0};
    unsigned char out[128];
    int pnt = 0, pnt0 = 0;
    synth_1to1(st.get(), s, 0, out, &pnt0);
    EXPECT_EQ(st->synth_pos, 0);
    synth_1to1(st.get(), s, 1, out, &pnt);
    EXPECT_EQ(st->synth_pos, 0);
    pnt0 = 0;
    synth_1to1(st.get(), s, 0, out, &pnt0);
    EXPECT_EQ(st->synth_pos, 15);
}

TEST(SynthRounding, RoundsHalfAwayAndCountsClips)
{
    struct Case {
        double sum;
        int16_t want;
        int clips;
    } cases[] = {
        {32767.4, 32767, 1}, {32767.0, 32767, 0}, {-32768.3, -32768, 1}, {-32768.0, -32768, 0},
        {2.5, 3, 0},         {-2.5, -3, 0},       {0.0, 0, 0},           {1e9, 32767, 1},
        {2.4999, 2, 0},      {-0.4, 0, 0},
    };
    for (const Case& c : cases) {
        int clip = 0;
        EXPECT_EQ(synth_round_clip(c.sum, &clip), c.want) << c.sum;
        EXPECT_EQ(clip, c.clips) << c.sum;
    }
}

// Two channels: channel 1 fills the odd samples of the same pairs.
TEST_F(SynthTest, StereoInterleavesIntoSamePairs)
{
    unsigned char out[128 * 4];
    int pnt = 0;
    for (int t = 0; t < 4; t++) {
        double l[32] = {0}, r[32] = {0};
        l[2] = 0.4;  // right stays silent
        int p0 = pnt;
        synth_1to1(st.get(), l, 0, out, &p0);
        synth_1to1(st.get(), r, 1, out, &pnt);
    }
    EXPECT_EQ(pnt, 512);
    bool any = false;
    for (int j = 0; j < 128; j++) {
        EXPECT_EQ(sample_at(out, 2 * j + 1), 0);
        any = any || sample_at(out, 2 * j) != 0;
    }
    EXPECT_TRUE(any);
}

// Both channels in one call: the same bytes, clip counts, ring position and history as
// synth_1to1 of channel 0 then channel 1, over more slots than the ring holds, with loud
// slots that clip.
TEST_F(SynthTest, StereoSlotEqualsTheTwoChannelCalls)
{
    std::unique_ptr<decoder_state> other{new decoder_state()};
    std::memcpy(other.get(), st.get(), sizeof(decoder_state));
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> value(-0.6, 0.6);
    unsigned char one[128 * 40], two[128 * 40];
    int pnt_one = 0, pnt_two = 0, total_clips = 0;
    for (int t = 0; t < 40; t++) {
        double l[32], r[32];
        for (int i = 0; i < 32; i++) {
            l[i] = value(rng) * (t % 7 >= 3 ? 40.0 : 1.0);
            r[i] = value(rng);
        }
        int p0 = pnt_one;
        int clips = synth_1to1(st.get(), l, 0, one, &p0);
        clips += synth_1to1(st.get(), r, 1, one, &pnt_one);
        ASSERT_EQ(synth_1to1_stereo(other.get(), l, r, two, &pnt_two), clips) << "slot " << t;
        total_clips += clips;
    }
    EXPECT_GT(total_clips, 0);
    EXPECT_EQ(pnt_one, pnt_two);
    EXPECT_EQ(std::memcmp(one, two, sizeof one), 0);
    EXPECT_EQ(std::memcmp(st.get(), other.get(), sizeof(decoder_state)), 0);
}
