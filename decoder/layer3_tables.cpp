// Layer III decoder tables: built from the shared scalefactor data and formulas by
// init_layer3, which every InitMP3 runs.
#include "layer3.h"
#include "layer3_tables.h"

#include <cmath>
#include <cstdio>

#include "decoder_state.h"
#include "huffman_trees.h"
#include "scalefactor_tables.h"

// Fills the global lookup tables that Layer III decoding reads, so that powers, cosines, band
// layouts and stereo ratios are computed once per initialisation. init_layer3 is the entry point:
// it bounds the subband limit, fills the power tables itself and then runs one builder per group
// of tables. Within a builder the order matters, because later tables are derived from earlier
// ones: the band walks from the widths, win1 from win, the 9-point coefficients from COS9. The
// arrays are plain shared globals, so another run overwrites them for every user.
double gainpow2[GAINPOW2_SIZE];
double ispow[ISPOW_SIZE];
double ispow_signed[32];
band_info bandInfo[RATE_SLOTS];
band_walk_entry mapbuf0[RATE_SLOTS][WALK_MAX];
band_walk_entry mapbuf1[RATE_SLOTS][WALK_MAX];
band_walk_entry mapbuf2[RATE_SLOTS][22];
const band_walk_entry* map[RATE_SLOTS][3];
const band_walk_entry* mapend[RATE_SLOTS][3];
uint8_t long_pair_band[RATE_SLOTS][288];
int long_walk_pairs[RATE_SLOTS];
int longLimit[RATE_SLOTS][23];
int shortLimit[RATE_SLOTS][14];
int slen[2][16];
int stab[3][6][4];
const int32_t pretab2[22] = {};
unsigned int n_slen2[512];
unsigned int i_slen2[256];
double aa_cs[8];
double aa_ca[8];
double win[4][36];
double win1[4][36];
double COS9[9];
double tfcos36[9];
double tfcos12[3];
double COS6_1;
double COS6_2;
double dct9_even[5][5];
double dct9_odd[4][4];
double tan1_1[16], tan2_1[16], tan1_2[16], tan2_2[16];
double pow1_1[2][IS_POSITIONS_LSF], pow2_1[2][IS_POSITIONS_LSF];
double pow1_2[2][IS_POSITIONS_LSF], pow2_2[2][IS_POSITIONS_LSF];

namespace {

const double Ci[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};

void build_band_tables(int down_sample_sblimit)
{
    for (int j = 0; j < RATE_SLOTS; j++) {
        const scalefac_band_edges& e = scalefac_bands[j];
        band_info& bi = bandInfo[j];
        for (int i = 0; i < 23; i++)
            bi.long_edges[i] = e.l[i];
        for (int i = 0; i < 22; i++)
            bi.long_widths[i] = e.l[i + 1] - e.l[i];
        for (int i = 0; i < 14; i++)
            bi.short_edges_x3[i] = 3 * e.s[i];
        for (int i = 0; i < 13; i++)
            bi.short_widths[i] = e.s[i + 1] - e.s[i];

        // Mixed blocks: the long part ends where short band 3 begins.
        const int long_part = j < 3 ? 8 : 6;
        // The mixed walk has 8 + 30 = 38 entries for slots 0 to 2 and 6 + 30 = 36 for the others,
        // so its end must be taken from mapend.
        band_walk_entry* mp0 = mapbuf0[j];
        int n = 0;
        int p = 0;
        for (int b = 0; b < long_part; b++) {
            const int l = bi.long_widths[b] / 2;
            mp0[n++] = {static_cast<int16_t>(l), static_cast<int16_t>(p), 3, static_cast<int16_t>(b)};
            p += 2 * l;
        }
        for (int b = 3; b < 13; b++) {
            // A short band's three windows are interleaved: window w starts at p + w, and the band
            // takes 3 * 2 * l positions. With width 4, l is 2, the windows start at p, p + 1 and p
            // + 2, and p moves on by 12.
            const int l = bi.short_widths[b] / 2;
            for (int w = 0; w < 3; w++)
                mp0[n++] = {static_cast<int16_t>(l), static_cast<int16_t>(p + w), static_cast<int16_t>(w),
                            static_cast<int16_t>(b)};
            p += 6 * l;
        }
        map[j][0] = mp0;
        mapend[j][0] = mp0 + n;

        // 13 bands of 3 windows give 39 entries, which fills WALK_MAX exactly.
        band_walk_entry* mp1 = mapbuf1[j];
        n = 0;
        p = 0;
        for (int b = 0; b < 13; b++) {
            const int l = bi.short_widths[b] / 2;
            for (int w = 0; w < 3; w++)
                mp1[n++] = {static_cast<int16_t>(l), static_cast<int16_t>(p + w), static_cast<int16_t>(w),
                            static_cast<int16_t>(b)};
            p += 6 * l;
        }
        map[j][1] = mp1;
        mapend[j][1] = mp1 + n;

        band_walk_entry* mp2 = mapbuf2[j];
        p = 0;
        for (int b = 0; b < 22; b++) {
            const int l = bi.long_widths[b] / 2;
            mp2[b] = {static_cast<int16_t>(l), static_cast<int16_t>(p), 3, static_cast<int16_t>(b)};
            p += 2 * l;
        }
        map[j][2] = mp2;
        mapend[j][2] = mp2 + 22;
        // Expands the long walk to one band number per pair, so a pair index finds its band
        // without a search. The count must restart at zero on every initialisation, and the 288
        // cap keeps the writes inside the row.
        long_walk_pairs[j] = 0;
        for (int b = 0; b < 22; b++)
            for (int k = 0; k < mp2[b].pairs && long_walk_pairs[j] < 288; k++)
                long_pair_band[j][long_walk_pairs[j]++] = static_cast<uint8_t>(b);

        for (int i = 0; i < 23; i++) {
            int v = (bi.long_edges[i] + 7) / 18 + 1;
            longLimit[j][i] = v > down_sample_sblimit ? down_sample_sblimit : v;
        }
        for (int i = 0; i < 14; i++) {
            // Here only the lines below the edge count: 18 gives 1 and 21 gives 2. Edge 0 also
            // gives 1, since -1 / 18 truncates to 0.
            int v = (bi.short_edges_x3[i] - 1) / 18 + 1;
            shortLimit[j][i] = v > down_sample_sblimit ? down_sample_sblimit : v;
        }
    }
}

void build_scalefactor_tables()
{
    for (int i = 0; i < 16; i++) {
        slen[0][i] = scalefac_slen1[i];
        slen[1][i] = scalefac_slen2[i];
    }
    // The shared data is indexed by table first, this copy by block kind first.
    for (int kind = 0; kind < 3; kind++)
        for (int t = 0; t < 6; t++)
            for (int p = 0; p < 4; p++)
                stab[kind][t][p] = scalefac_partitions[t][kind][p];

    auto pack = [](int a, int b, int c, int d, int table, int preflag) {
        return static_cast<unsigned int>(a | (b << 3) | (c << 6) | (d << 9) | (table << 12) | (preflag << 15));
    };
    // Each index is a mixed-radix number whose digits are the lengths. Index 93 is 80 * 1 + 16 * 0
    // + 4 * 3 + 1, so it packs 1, 0, 3, 1 into 1 + 192 + 512 = 705. The three ranges, 0-399,
    // 400-499 and 500-511, fill the table without gaps, and only the last sets the preflag.
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++)
            for (int k = 0; k < 4; k++)
                for (int l = 0; l < 4; l++)
                    n_slen2[80 * i + 16 * j + 4 * k + l] = pack(i, j, k, l, 0, 0);
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++)
            for (int k = 0; k < 4; k++)
                n_slen2[400 + 20 * i + 4 * j + k] = pack(i, j, k, 0, 1, 0);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 3; j++)
            n_slen2[500 + 3 * i + j] = pack(i, j, 0, 0, 2, 1);
    // The same scheme with ranges 0-179, 180-243 and 244-255, which select stab tables 3, 4 and 5.
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 6; j++)
            for (int k = 0; k < 6; k++)
                i_slen2[36 * i + 6 * j + k] = pack(i, j, k, 0, 3, 0);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            for (int k = 0; k < 4; k++)
                i_slen2[180 + 16 * i + 4 * j + k] = pack(i, j, k, 0, 4, 0);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 3; j++)
            i_slen2[244 + 3 * i + j] = pack(i, j, 0, 0, 5, 0);
}

void build_hybrid_tables()
{
    const double pi = M_PI;
    for (int i = 0; i < 8; i++) {
        // Dividing by this root makes cs * cs + ca * ca equal 1, so each butterfly is a rotation
        // that keeps the energy.
        const double sq = std::sqrt(1.0 + Ci[i] * Ci[i]);
        aa_cs[i] = 1.0 / sq;
        aa_ca[i] = Ci[i] / sq;
    }

    // Standard windows times the output factors of the fast 36- and 12-point transforms.
    for (int i = 0; i < 36; i++) {
        // 2 * i + 19 is odd and so never reaches 36, where the cosine would be zero. The factor
        // turns negative from i = 9 on.
        const double f = 0.5 / std::cos(pi * (2 * i + 19) / 72.0);
        const double wlong = std::sin(pi / 36.0 * (i + 0.5));
        win[0][i] = wlong * f;
        double w1;
        if (i < 18)
            w1 = wlong;
        else if (i < 24)
            w1 = 1.0;
        else if (i < 30)
            w1 = std::sin(pi / 12.0 * (i - 18 + 0.5));
        else
            w1 = 0.0;
        // Type 1 rises like a long window, stays at 1, falls like a short one and ends in zeros;
        // type 3 is its mirror image.
        win[1][i] = w1 * f;
        double w3;
        if (i < 6)
            w3 = 0.0;
        else if (i < 12)
            w3 = std::sin(pi / 12.0 * (i - 6 + 0.5));
        else if (i < 18)
            w3 = 1.0;
        else
            w3 = wlong;
        win[3][i] = w3 * f;
        // Clears the whole row first; the 12-point loop below then fills only positions 0 to 11.
        win[2][i] = 0.0;
    }
    for (int i = 0; i < 12; i++)
        win[2][i] = std::sin(pi * (2 * i + 1) / 24.0) * 0.5 / std::cos(pi * (2 * i + 7) / 24.0);

    // Limits the negation to the used length, so the zero tail of the short window does not become
    // -0.0.
    static const int len[4] = {36, 36, 12, 36};
    for (int j = 0; j < 4; j++) {
        for (int i = 0; i < 36; i++)
            win1[j][i] = (i < len[j] && (i & 1)) ? -win[j][i] : win[j][i];
    }

    for (int i = 0; i < 9; i++)
        COS9[i] = std::cos(i * pi / 18.0);
    for (int i = 0; i < 9; i++)
        tfcos36[i] = 0.5 / std::cos((2 * i + 1) * pi / 36.0);
    for (int i = 0; i < 3; i++)
        tfcos12[i] = 0.5 / std::cos((2 * i + 1) * pi / 12.0);
    COS6_1 = std::cos(pi / 6.0);
    COS6_2 = std::cos(pi / 3.0);

    // cos(pi m (2n + 1) / 18) through COS9: reduce the angle m (2n + 1) (units of pi / 18).
    auto cos18 = [](int a) {
        // Folds any non-negative angle into COS9's range by symmetry. For n = 3, m = 1 the even
        // table asks for 14, which becomes 4 with the sign flipped: cos 140° = -cos 40°.
        a %= 36;
        double s = 1.0;
        if (a > 18)
            a = 36 - a;
        if (a > 9) {
            a = 18 - a;
            s = -1.0;
        }
        // COS9 stops at index 8, so the right angle is answered here, as an exact zero.
        // dct9_odd[1][1], with angle 3 * 3, needs it.
        return a == 9 ? 0.0 : s * COS9[a];
    };
    for (int n = 0; n < 5; n++)
        for (int m = 0; m < 5; m++)
            dct9_even[n][m] = cos18(2 * m * (2 * n + 1));
    for (int n = 0; n < 4; n++)
        for (int m = 0; m < 4; m++)
            dct9_odd[n][m] = cos18((2 * m + 1) * (2 * n + 1));
}

void build_stereo_tables()
{
    const double pi = M_PI;
    for (int i = 0; i < 16; i++) {
        // The two ratios share the signal between the channels and add up to 1: position 0 gives 0
        // and 1, position 3 (t = 1) gives 0.5 each.
        const double t = std::tan(i * pi / 12.0);
        tan1_1[i] = t / (1.0 + t);
        tan2_1[i] = 1.0 / (1.0 + t);
        tan1_2[i] = M_SQRT2 * t / (1.0 + t);
        tan2_2[i] = M_SQRT2 * 1.0 / (1.0 + t);
    }
    for (int j = 0; j < 2; j++) {
        // The step is 2^-0.25 for scale 0 and 2^-0.5 for scale 1. Odd positions attenuate through
        // pow1, even ones through pow2, and the other factor stays 1. For scale 1, position 3
        // gives pow1 = 0.5 and position 4 gives pow2 = 0.5.
        const double base = std::pow(2.0, -0.25 * (j + 1.0));
        for (int i = 0; i < IS_POSITIONS_LSF; i++) {
            double p1 = 1.0;
            double p2 = 1.0;
            if (i > 0) {
                if (i & 1)
                    p1 = std::pow(base, (i + 1) * 0.5);
                else
                    p2 = std::pow(base, i * 0.5);
            }
            pow1_1[j][i] = p1;
            pow2_1[j][i] = p2;
            pow1_2[j][i] = M_SQRT2 * p1;
            pow2_2[j][i] = M_SQRT2 * p2;
        }
    }
}

}  // namespace

void init_layer3(int down_sample_sblimit)
{
    // A limit outside 1 to 32 means all 32 subbands.
    if (down_sample_sblimit < 1 || down_sample_sblimit > 32)
        down_sample_sblimit = 32;
    // The exponent is zero at i = -210, so gainpow2[46] is 1.0; each step of four halves the
    // value.
    for (int i = -256; i < GAINPOW2_SIZE - 256; i++)
        gainpow2[i + 256] = std::pow(2.0, -0.25 * (i + 210));
    for (int i = 0; i < ISPOW_SIZE; i++)
        ispow[i] = std::pow(static_cast<double>(i), 4.0 / 3.0);
    for (int x = 0; x < 16; x++) {
        ispow_signed[2 * x] = ispow[x];
        // Negating ispow[0] would store -0.0, hence the separate case.
        ispow_signed[2 * x + 1] = x ? -ispow[x] : 0.0;
    }
    build_band_tables(down_sample_sblimit);
    build_scalefactor_tables();
    build_hybrid_tables();
    build_hybrid_pair_tables();
    build_stereo_tables();
    // A failure is only printed: init_layer3 returns nothing, so its caller gets no status.
    if (init_huffman_trees() != 0)
        std::fprintf(stderr, "Layer III Huffman tables are damaged\n");
}
