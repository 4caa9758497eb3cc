// Tables of the Layer III decoder, built by init_layer3 (or constant).
#ifndef MUPA_DECODER_LAYER3_TABLES_H
#define MUPA_DECODER_LAYER3_TABLES_H

#include <cstdint>

#include "scalefactor_tables.h"

constexpr int GAINPOW2_SIZE = 378;
constexpr int ISPOW_SIZE = 8207;  // every magnitude an escape can give: 15 + 8191
constexpr int RATE_SLOTS = 9;

// gainpow2[256 + i] = 2^(-0.25 (i + 210)), i = -256 .. 121.
extern double gainpow2[GAINPOW2_SIZE];
// ispow[i] = i^(4/3).
extern double ispow[ISPOW_SIZE];
// ispow[x] and -ispow[x] at 2x and 2x + 1 for x = 0..15; both +0.0 for x = 0.
extern double ispow_signed[32];

// Scalefactor bands of one rate slot: edges and widths in lines (short: per window; the
// short edges are also given times 3, the interleaved position of a short band).
struct band_info {
    int long_edges[23];
    int long_widths[22];
    int short_edges_x3[14];   // edge x 3
    int short_widths[13];
};
extern band_info bandInfo[RATE_SLOTS];

// One step of a band walk: a band's pairs, its first position, its window (3 = long band)
// and its band number.
struct band_walk_entry {
    int16_t pairs;
    int16_t pos;
    int16_t window;
    int16_t band;
};

// Walk lists per rate slot: 0 mixed, 1 short, 2 long; map[slot][kind] .. mapend[slot][kind].
constexpr int WALK_MAX = 39;
extern band_walk_entry mapbuf0[RATE_SLOTS][WALK_MAX];  // mixed
extern band_walk_entry mapbuf1[RATE_SLOTS][WALK_MAX];  // short
extern band_walk_entry mapbuf2[RATE_SLOTS][22];        // long
extern const band_walk_entry* map[RATE_SLOTS][3];
extern const band_walk_entry* mapend[RATE_SLOTS][3];

// Long band of each of the 288 pairs of a long-block granule, and how many pairs the
// long band walk covers (288 where it covers the whole spectrum).
extern uint8_t long_pair_band[RATE_SLOTS][288];
extern int long_walk_pairs[RATE_SLOTS];

// Subbands up to a long / short band edge.
extern int longLimit[RATE_SLOTS][23];
extern int shortLimit[RATE_SLOTS][14];

// MPEG-1 slen1/slen2 by scalefac_compress.
extern int slen[2][16];
// MPEG-2/2.5 scale factors per partition: [long, short, mixed][table 0-5][partition].
extern int stab[3][6][4];
// Pre-emphasis of the long bands (the shared table) and its all-zero counterpart.
inline const int32_t* const pretab1 = scalefac_pretab;
extern const int32_t pretab2[22];
// Packed MPEG-2/2.5 scale-factor lengths: four 3-bit lengths, the stab table (bits 12-14)
// and the preflag (bit 15).
extern unsigned int n_slen2[512];
extern unsigned int i_slen2[256];

// Alias reduction.
extern double aa_cs[8];
extern double aa_ca[8];

// IMDCT windows by block type, with the factors of the fast transforms folded in;
// win1 has every odd position negated (odd subbands).
extern double win[4][36];
extern double win1[4][36];

// Constants of the fast transforms.
extern double COS9[9];
extern double tfcos36[9];
extern double tfcos12[3];
extern double COS6_1;
extern double COS6_2;
// 9-point cosine transform coefficients: even inputs (m = 0, 2, .., 8) and odd inputs
// (m = 1, 3, 5, 7) for outputs n = 0 .. 4 / 0 .. 3.
extern double dct9_even[5][5];
extern double dct9_odd[4][4];

// Intensity stereo ratios: MPEG-1 by position; MPEG-2/2.5 by [intensity scale][position],
// for every position a 5-bit scale factor can hold. The _2 variants carry sqrt(2) for
// frames that also use mid/side.
constexpr int IS_POSITIONS_LSF = 32;
extern double tan1_1[16], tan2_1[16], tan1_2[16], tan2_2[16];
extern double pow1_1[2][IS_POSITIONS_LSF], pow2_1[2][IS_POSITIONS_LSF];
extern double pow1_2[2][IS_POSITIONS_LSF], pow2_2[2][IS_POSITIONS_LSF];

#endif
