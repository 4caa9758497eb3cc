// Scalefactor field widths, their bit cost and the final clean-up of a
// granule's scalefactors (silent bands, coarse scale, MPEG-1 sharing).
#ifndef MUPA_SCALEFACTOR_STORE_H
#define MUPA_SCALEFACTOR_STORE_H

#include <cstdint>

struct encoder_state;
struct granule_coding;
struct scalefactor_set;
struct encoder_side_info;

// 2^slen1 and 2^slen2 of each MPEG-1 scalefac_compress value: the bounds of the
// scalefactors of bands 0-10 (short 0-5) and 11-20 (short 6-11).
constexpr int32_t slen1_n[16] = {1, 1, 1, 1, 8, 2, 2, 2, 4, 4, 4, 8, 8, 8, 16, 16};
constexpr int32_t slen2_n[16] = {1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8, 2, 4, 8, 4, 8};
// Scalefactor bits by scalefac_compress: 18 (slen1 + slen2) for short granules,
// 17 slen1 + 18 slen2 for mixed ones, 11 slen1 + 10 slen2 for long ones.
constexpr int32_t scale_short[16] = {0, 18, 36, 54, 54, 36, 54, 72, 54, 72, 90, 72, 90, 108, 108, 126};
constexpr int32_t scale_mixed[16] = {0, 18, 36, 54, 51, 35, 53, 71, 52, 70, 88, 69, 87, 105, 104, 122};
constexpr int32_t scale_long[16] = {0, 10, 20, 30, 33, 21, 31, 41, 32, 42, 52, 43, 53, 63, 64, 74};
// First long band of each of the four sharing groups, and the end of the last.
constexpr int32_t scfsi_band[5] = {0, 6, 11, 16, 21};
// Largest codable scalefactor of each MPEG-2 partition, by partition-table row.
constexpr int32_t max_range_sfac_tab[6][4] = {
    {15, 15, 7, 7}, {15, 15, 7, 0}, {7, 3, 0, 0}, {15, 31, 31, 0}, {7, 7, 7, 0}, {3, 3, 0, 0},
};
// Bits needed for a value 0-15.
constexpr int32_t log2tab[16] = {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4};

// MPEG-1: chooses scalefac_compress (cheapest, lowest on ties) and part2_length
// for scalefactors sf of granule gi; may switch preflag on (taking pretab off
// bands 11-20 of a long granule). Returns 0, or 2 with part2_length 100000 when
// no field width holds them.
int scale_bitcount(scalefactor_set* sf, granule_coding* gi);

// MPEG-2 and 2.5: chooses the partition row, slen[], scalefac_compress and
// part2_length. Returns the number of partitions whose largest scalefactor is
// above the partition's limit (0: codable); nothing changes when it is not 0.
int scale_bitcount_lsf(const encoder_state* state, const scalefactor_set* sf, granule_coding* gi);

// Final clean-up of granule gr, channel ch of side once its quantization is
// settled; keeps part2_3_length = part2_length + Huffman bits.
void best_scalefac_store(const encoder_state* state, int gr, int ch, encoder_side_info* side);

// MPEG-1 scalefactor sharing of granule 1 with granule 0 for channel ch.
void scfsi_calc(int ch, encoder_side_info* side);

#endif
