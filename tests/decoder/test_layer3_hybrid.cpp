// Layer III tables, fast inverse transforms against the direct IMDCT with the plain
// windows, alias reduction, intensity stereo and the hybrid filterbank's overlap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>

#include "layer3.h"
#include "layer3_tables.h"
#include "scalefactor_tables.h"

namespace {

class Layer3Tables : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_layer3(32); }
};

// The standard windows by block type (no factors folded in).
double plain_window(int type, int i)
{
    const double pi = M_PI;
    switch (type) {
    case 0:
        return std::sin(pi / 36 * (i + 0.5));
    case 1:
        if (i < 18)
            return std::sin(pi / 36 * (i + 0.5));
        if (i < 24)
            return 1.0;
        if (i < 30)
            return std::sin(pi / 12 * (i - 18 + 0.5));
        return 0.0;
    case 3:
        if (i < 6)
            return 0.0;
        if (i < 12)
            return std::sin(pi / 12 * (i - 6 + 0.5));
        if (i < 18)
            return 1.0;
        return std::sin(pi / 36 * (i + 0.5));
    default:
        return std::sin(pi / 12 * (i + 0.5));
    }
}

TEST_F(Layer3Tables, BandInfoFromSharedEdges)
{
    // Spot values of the printed table and the derived widths.
    EXPECT_EQ(bandInfo[0].long_edges[21], 418);
    EXPECT_EQ(bandInfo[2].long_edges[21], 550);
    EXPECT_EQ(bandInfo[8].long_edges[17], 566);
    EXPECT_EQ(bandInfo[1].short_edges_x3[12], 3 * 126);
    EXPECT_EQ(bandInfo[5].short_edges_x3[11], 3 * 134);
    EXPECT_EQ(bandInfo[3].short_edges_x3[11], 3 * 132);
    const int slot_hz[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
    for (int s = 0; s < RATE_SLOTS; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(scalefac_rate_hz[s], slot_hz[s]);
        EXPECT_EQ(bandInfo[s].long_edges[22], 576);
        EXPECT_EQ(bandInfo[s].short_edges_x3[13], 576);
        for (int b = 0; b < 22; b++)
            EXPECT_EQ(bandInfo[s].long_widths[b], bandInfo[s].long_edges[b + 1] - bandInfo[s].long_edges[b]);
        for (int b = 0; b < 13; b++)
            EXPECT_EQ(3 * bandInfo[s].short_widths[b], bandInfo[s].short_edges_x3[b + 1] - bandInfo[s].short_edges_x3[b]);
    }
    // The encoder's row order: row 0 = 22050 Hz is slot 3, row 3 = 44100 Hz slot 0.
    const int rows_hz[9] = {22050, 24000, 16000, 44100, 48000, 32000, 11025, 12000, 8000};
    for (int r = 0; r < 9; r++)
        EXPECT_EQ(scalefac_rate_hz[scalefac_slot_of_encoder_row[r]], rows_hz[r]);
}

// Every walk list visits each of the 576 positions exactly once, and a mixed list's long
// part ends where short band 3 begins (36 lines, 72 at 8000 Hz).
TEST_F(Layer3Tables, WalkListsCoverTheSpectrum)
{
    for (int s = 0; s < RATE_SLOTS; s++) {
        for (int kind = 0; kind < 3; kind++) {
            SCOPED_TRACE(testing::Message() << "slot " << s << " kind " << kind);
            int seen[576] = {};
            int entries = 0;
            int long_lines = 0;
            for (const band_walk_entry* m = map[s][kind]; m < mapend[s][kind]; m++, entries++) {
                const int step = m->window == 3 ? 1 : 3;
                if (m->window == 3)
                    long_lines += 2 * m->pairs;
                for (int i = 0; i < 2 * m->pairs; i++) {
                    const int p = m->pos + i * step;
                    ASSERT_GE(p, 0);
                    ASSERT_LT(p, 576);
                    seen[p]++;
                }
            }
            for (int p = 0; p < 576; p++)
                ASSERT_EQ(seen[p], 1) << "position " << p;
            EXPECT_LE(entries, SCALEFAC_MAX);
            if (kind == 0) {
                EXPECT_EQ(long_lines, s == 8 ? 72 : 36);
            }
        }
    }
}

TEST_F(Layer3Tables, Limits)
{
    // min(32, (edge + 7) / 18 + 1) and min(32, (3 edge - 1) / 18 + 1).
    EXPECT_EQ(longLimit[0][0], 1);
    EXPECT_EQ(longLimit[0][8], 3);     // edge 36
    EXPECT_EQ(longLimit[0][21], 24);   // edge 418
    EXPECT_EQ(longLimit[0][22], 32);   // edge 576
    EXPECT_EQ(shortLimit[0][0], 1);    // edge 0
    EXPECT_EQ(shortLimit[0][3], 2);    // edge 12 -> 36 lines
    EXPECT_EQ(shortLimit[0][13], 32);
    EXPECT_EQ(shortLimit[8][3], 4);    // edge 24 -> 72 lines
}

TEST_F(Layer3Tables, GainAndPowerTables)
{
    EXPECT_DOUBLE_EQ(gainpow2[256 - 210], 1.0);
    EXPECT_DOUBLE_EQ(gainpow2[0], std::pow(2.0, -0.25 * (-256 + 210)));
    EXPECT_DOUBLE_EQ(gainpow2[GAINPOW2_SIZE - 1], std::pow(2.0, -0.25 * (121 + 210)));
    EXPECT_DOUBLE_EQ(ispow[0], 0.0);
    EXPECT_DOUBLE_EQ(ispow[1], 1.0);
    EXPECT_DOUBLE_EQ(ispow[8], 16.0);
    EXPECT_NEAR(ispow[8206] / std::pow(8206.0, 4.0 / 3.0), 1.0, 1e-15);
}

TEST_F(Layer3Tables, ScaleFactorLengthCodes)
{
    auto lens = [](unsigned c) {
        return std::vector<int>{int(c & 7), int((c >> 3) & 7), int((c >> 6) & 7), int((c >> 9) & 7),
                                int((c >> 12) & 7), int((c >> 15) & 1)};
    };
    EXPECT_EQ(lens(n_slen2[80 * 4 + 16 * 3 + 4 * 2 + 1]), (std::vector<int>{4, 3, 2, 1, 0, 0}));
    EXPECT_EQ(lens(n_slen2[400 + 20 * 2 + 4 * 4 + 3]), (std::vector<int>{2, 4, 3, 0, 1, 0}));
    EXPECT_EQ(lens(n_slen2[500 + 3 * 3 + 2]), (std::vector<int>{3, 2, 0, 0, 2, 1}));
    EXPECT_EQ(lens(i_slen2[36 * 4 + 6 * 5 + 5]), (std::vector<int>{4, 5, 5, 0, 3, 0}));
    EXPECT_EQ(lens(i_slen2[180 + 16 * 3 + 4 * 2 + 1]), (std::vector<int>{3, 2, 1, 0, 4, 0}));
    EXPECT_EQ(lens(i_slen2[244 + 3 * 3 + 2]), (std::vector<int>{3, 2, 0, 0, 5, 0}));
    // Every MPEG-2 layout holds at most 39 scale factors.
    for (int kind = 0; kind < 3; kind++) {
        for (int t = 0; t < 6; t++) {
            int sum = 0;
            for (int p = 0; p < 4; p++)
                sum += stab[kind][t][p];
            EXPECT_LE(sum + 2 * kind + 1, SCALEFAC_MAX);
        }
    }
    EXPECT_EQ(slen[0][4], 3);
    EXPECT_EQ(slen[1][4], 0);
    EXPECT_EQ(slen[0][15], 4);
    EXPECT_EQ(slen[1][15], 3);
    EXPECT_EQ(pretab1[17], 3);
    EXPECT_EQ(pretab1[21], 0);
}

// The stored windows are the standard windows times the fast transforms' output factors.
TEST_F(Layer3Tables, WindowsCarryTheTransformFactors)
{
    for (int t : {0, 1, 3}) {
        for (int i = 0; i < 36; i++) {
            const double f = 0.5 / std::cos(M_PI * (2 * i + 19) / 72);
            EXPECT_NEAR(win[t][i], plain_window(t, i) * f, 1e-12) << t << " " << i;
            EXPECT_EQ(win1[t][i], (i & 1) ? -win[t][i] : win[t][i]);
        }
    }
    for (int i = 0; i < 12; i++) {
        EXPECT_NEAR(win[2][i], plain_window(2, i) * 0.5 / std::cos(M_PI * (2 * i + 7) / 24), 1e-12);
        EXPECT_EQ(win1[2][i], (i & 1) ? -win[2][i] : win[2][i]);
    }
    // Zero spans of the start and stop windows stay exactly zero.
    for (int i = 30; i < 36; i++)
        EXPECT_EQ(win[1][i], 0.0);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(win[3][i], 0.0);
}

// dct36 and dct12 (with the stored windows) equal the direct IMDCT windowed by the plain
// windows and overlap-added; odd subbands also invert every odd time sample.
TEST_F(Layer3Tables, FastTransformsMatchDirectImdct)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> d(-1000.0, 1000.0);
    for (int type : {0, 1, 2, 3}) {
        for (int odd = 0; odd < 2; odd++) {
            for (int trial = 0; trial < 20; trial++) {
                SCOPED_TRACE(testing::Message() << "type " << type << " odd " << odd);
                double in[18];
                double prev[18 * 32] = {};
                for (int k = 0; k < 18; k++) {
                    in[k] = d(rng);
                    prev[32 * k] = d(rng);
                }
                // Direct result z[0..35].
                double z[36] = {};
                if (type != 2) {
                    for (int i = 0; i < 36; i++) {
                        double s = 0.0;
                        for (int k = 0; k < 18; k++)
                            s += in[k] * std::cos(M_PI / 72 * (2 * i + 19) * (2 * k + 1));
                        z[i] = s * plain_window(type, i);
                    }
                } else {
                    for (int w = 0; w < 3; w++)
                        for (int i = 0; i < 12; i++) {
                            double s = 0.0;
                            for (int k = 0; k < 6; k++)
                                s += in[3 * k + w] * std::cos(M_PI / 24 * (2 * i + 7) * (2 * k + 1));
                            z[6 + 6 * w + i] += s * plain_window(2, i);
                        }
                }
                double copy[18];
                std::memcpy(copy, in, sizeof in);
                double out[18 * 32] = {};
                double next[18 * 32];
                const double* wt = odd ? win1[type] : win[type];
                if (type == 2)
                    dct12(copy, prev, next, wt, out);
                else
                    dct36(copy, prev, next, wt, out);
                for (int i = 0; i < 18; i++) {
                    const double sign = (odd && (i & 1)) ? -1.0 : 1.0;
                    EXPECT_NEAR(out[32 * i], prev[32 * i] + sign * z[i], 1e-8) << "out " << i;
                    EXPECT_NEAR(next[32 * i], sign * z[18 + i], 1e-8) << "next " << i;
                }
            }
        }
    }
}

TEST_F(Layer3Tables, AliasReductionButterflies)
{
    double xr[576] = {};
    xr[17] = 1.0;  // last line of subband 0
    xr[18] = 2.0;  // first line of subband 1
    granule_info gi = {};
    gi.block_type = 0;
    gi.subband_bound = 2;
    alias_reduction(xr, &gi);
    EXPECT_DOUBLE_EQ(xr[17], 1.0 * aa_cs[0] - 2.0 * aa_ca[0]);
    EXPECT_DOUBLE_EQ(xr[18], 2.0 * aa_cs[0] + 1.0 * aa_ca[0]);
    EXPECT_NEAR(aa_cs[0], 1.0 / std::sqrt(1.36), 1e-15);
    EXPECT_NEAR(aa_ca[0], -0.6 / std::sqrt(1.36), 1e-15);
    // Pure short blocks are left alone; mixed blocks only at the first boundary.
    double s[576];
    for (int i = 0; i < 576; i++)
        s[i] = i;
    gi.block_type = 2;
    gi.subband_bound = 32;
    alias_reduction(s, &gi);
    for (int i = 0; i < 576; i++)
        ASSERT_EQ(s[i], i);
    gi.mixed_block_flag = 1;
    alias_reduction(s, &gi);
    EXPECT_NE(s[17], 17.0);
    EXPECT_EQ(s[35], 35.0);
    EXPECT_EQ(s[36], 36.0);
}

TEST_F(Layer3Tables, IntensityStereoLongBands)
{
    static double xr[2][576];
    for (int i = 0; i < 576; i++) {
        xr[0][i] = 1.0;
        xr[1][i] = 0.0;
    }
    int scf[SCALEFAC_MAX] = {};
    for (int b = 0; b < 21; b++)
        scf[b] = b % 8;  // positions 0..7 cycling; 7 leaves the band alone
    granule_info gi = {};
    gi.block_type = 0;
    gi.long_bound = 2;
    III_i_stereo(xr, scf, &gi, 0, 0, 0);
    const band_info& bi = bandInfo[0];
    for (int b = 0; b < 22; b++) {
        const int pos = b < 21 ? scf[b] : scf[20];
        const int first = bi.long_edges[b];
        SCOPED_TRACE(b);
        if (b < 2 || pos == 7) {
            EXPECT_EQ(xr[0][first], 1.0);
            EXPECT_EQ(xr[1][first], 0.0);
        } else {
            const double t = std::tan(pos * M_PI / 12);
            EXPECT_NEAR(xr[0][first], t / (1 + t), 1e-12);
            EXPECT_NEAR(xr[1][first], 1 / (1 + t), 1e-12);
        }
    }
}

// MPEG-2 intensity positions: the largest value of the scale factor's field marks a band
// as not intensity-coded; every other position of a 5-bit field (up to 30) has its ratios,
// and a position beyond the tables is treated as illegal too.
TEST_F(Layer3Tables, IntensityStereoMpeg2Positions)
{
    static double xr[2][576];
    int scf[SCALEFAC_MAX] = {};
    struct pcase {
        int is_pos;
        int field_bits;
    };
    const pcase cases[] = {{0, 5}, {1, 5}, {2, 5}, {7, 5}, {15, 5}, {16, 5}, {30, 5},
                           {31, 5}, {7, 3}, {3, 2}, {0, 0}, {40, 5}};
    granule_info gi = {};
    gi.block_type = 0;
    gi.scalefac_compress = 1;  // intensity scale 1: base 2^-0.5
    for (const pcase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.is_pos << " in " << c.field_bits << " bits");
        for (int i = 0; i < 576; i++) {
            xr[0][i] = 2.0;
            xr[1][i] = 0.0;
        }
        for (int b = 0; b < 22; b++) {
            scf[b] = b < 21 ? c.is_pos : 0;
            intensity_illegal[b] = b < 21 ? (1 << c.field_bits) - 1 : -1;
        }
        III_i_stereo(xr, scf, &gi, 3, 0, 1);
        double l = 1.0;
        double r = 1.0;
        if (c.is_pos == (1 << c.field_bits) - 1 || c.is_pos >= 32) {
            r = 0.0;
        } else if (c.is_pos & 1) {
            l = std::pow(std::pow(2.0, -0.5), (c.is_pos + 1) / 2);
        } else if (c.is_pos) {
            r = std::pow(std::pow(2.0, -0.5), c.is_pos / 2);
        }
        for (int i = 0; i < 576; i++) {
            ASSERT_NEAR(xr[0][i], 2.0 * l, 1e-12) << i;
            ASSERT_NEAR(xr[1][i], 2.0 * r, 1e-12) << i;
        }
    }
}

// The top long band takes band 20's position; when band 20 carries data of its own (not
// intensity-coded), MPEG-2 gives band 21 position 0 (equal split), MPEG-1 band 20's value.
TEST_F(Layer3Tables, IntensityStereoTopBand)
{
    static double xr[2][576];
    int scf[SCALEFAC_MAX] = {};
    const band_info& bi = bandInfo[3];
    for (int lsf = 0; lsf < 2; lsf++) {
        for (int i = 0; i < 576; i++) {
            xr[0][i] = 1.0;
            xr[1][i] = i < bi.long_edges[21] ? 3.0 : 0.0;
        }
        scf[20] = 2;  // a real scale factor of band 20
        scf[21] = 0;
        intensity_illegal[20] = 15;
        intensity_illegal[21] = -1;
        granule_info gi = {};
        gi.long_bound = 21;
        III_i_stereo(xr, scf, &gi, lsf ? 3 : 0, 0, lsf);
        const int top = lsf ? bi.long_edges[21] : bandInfo[0].long_edges[21];
        if (lsf) {
            EXPECT_DOUBLE_EQ(xr[0][top], 1.0);
            EXPECT_DOUBLE_EQ(xr[1][top], 1.0);
        } else {
            const double t = std::tan(2 * M_PI / 12);
            EXPECT_NEAR(xr[0][top], t / (1 + t), 1e-12);
            EXPECT_NEAR(xr[1][top], 1 / (1 + t), 1e-12);
        }
        EXPECT_DOUBLE_EQ(xr[0][top - 1], 1.0);  // band 20 as decoded
        // Right channel data in band 21: no intensity at all.
        gi.long_bound = 22;
        xr[0][575] = 5.0;
        xr[1][575] = 4.0;
        III_i_stereo(xr, scf, &gi, lsf ? 3 : 0, 0, lsf);
        EXPECT_EQ(xr[0][575], 5.0);
        EXPECT_EQ(xr[1][575], 4.0);
    }
}

TEST_F(Layer3Tables, HybridOfSilenceEmitsTheOverlapThenZeros)
{
    auto st = std::make_unique<decoder_state>();
    std::memset(st.get(), 0, sizeof(decoder_state));
    for (int i = 0; i < 576; i++)
        st->imdct_overlap[0][1][i] = i + 1.0;
    static double in[576];
    static double out[18][32];
    std::memset(in, 0, sizeof in);
    granule_info gi = {};
    gi.subband_bound = 32;
    III_hybrid(st.get(), in, out, 1, &gi);
    for (int sb = 0; sb < 32; sb++)
        for (int t = 0; t < 18; t++)
            ASSERT_NEAR(out[t][sb], 32 * t + sb + 1.0, 1e-9);
    EXPECT_EQ(st->overlap_select[1], 1);
    gi.subband_bound = 0;  // nothing transformed: the overlap passes straight through
    III_hybrid(st.get(), in, out, 1, &gi);
    for (int sb = 0; sb < 32; sb++)
        for (int t = 0; t < 18; t++)
            ASSERT_EQ(out[t][sb], 0.0);
    EXPECT_EQ(st->overlap_select[1], 0);
    EXPECT_EQ(st->overlap_select[0], 0);  // the other channel untouched
}

}  // namespace
