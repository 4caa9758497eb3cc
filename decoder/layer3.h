// Layer III decoding: side information, scale factors, Huffman decoding and dequantisation,
// stereo processing, alias reduction and the hybrid filterbank.
#ifndef MUPA_DECODER_LAYER3_H
#define MUPA_DECODER_LAYER3_H

#include "decoder_state.h"
#include "frame_header.h"

// Scale factors of one granule and channel: 22 long bands, or 13 short bands x 3 windows
// (mixed blocks: the long part first), in the order the band walk uses them.
constexpr int SCALEFAC_MAX = 39;

// Side information of one granule and channel.
struct granule_info {
    int scfsi;              // -1 read every scale factor; MPEG-1 granule 1: the four selection bits
    int part2_3_length;     // bits of scale factors and Huffman data
    int big_values;         // pairs in the big-value regions, at most 288
    int scalefac_compress;  // 4 bits (MPEG-1) or 9 bits (MPEG-2/2.5)
    int block_type;         // 0 normal, 1 start, 2 short, 3 stop
    int mixed_block_flag;
    int table_select[3];
    int short_bound[3];     // per window: 1 + highest short band with data (set by dequantisation)
    int long_bound;         // 1 + highest long band with data
    int subband_bound;      // subbands holding nonzero values
    int region1_start;      // in pairs
    int region2_start;      // in pairs
    int preflag;
    int scalefac_scale;
    int count1table_select;
    int window_gain[3];     // gainpow2 positions of the short windows
    int gain_base;          // gainpow2 position: 256 - global gain (+2 with mid/side)
};

struct layer3_side_info {
    int main_data_begin;
    int private_bits;
    granule_info ch_gr[2][2];  // [channel][granule]; MPEG-2/2.5 use granule 0 only
};

extern layer3_side_info sideinfo;

// MPEG-2/2.5 intensity stereo: per scale factor of the second channel, its largest value
// (2^length - 1), which marks a band as not intensity-coded. Set by III_get_scale_factors_2.
extern int intensity_illegal[SCALEFAC_MAX];

// Spectra (32 subbands x 18 lines) and subband samples (18 time slots x 32 subbands).
extern double hybridIn[2][576];
extern double hybridOut[2][18][32];

// Side information parsers; `ms` is the mid/side flag, `slot` the rate slot.
void III_get_side_info_1(layer3_side_info* si, int stereo, int ms, int slot);
void III_get_side_info_2(layer3_side_info* si, int stereo, int ms, int slot);

// Scale factors of one granule and channel; return the bits read (the part 2 length).
int III_get_scale_factors_1(int* scf, granule_info* gi);
int III_get_scale_factors_2(int* scf, granule_info* gi, int i_stereo);

// Huffman decoding and dequantisation of one granule and channel into xr[576]. Returns 0,
// or 1 when the Huffman data ran past the granule's part2_3_length.
int III_dequantize_sample(double xr[576], const int* scf, granule_info* gi, int slot, int part2bits);

// Intensity stereo over both spectra, from the second channel's scale factors and side info.
void III_i_stereo(double xr[2][576], const int* scf, const granule_info* gi, int slot, int ms, int lsf);

// Alias reduction of one channel's spectrum.
void alias_reduction(double xr[576], const granule_info* gi);

// Hybrid filterbank of one channel: spectrum -> 18 time slots of 32 subband samples.
void III_hybrid(decoder_state* mp, double fsIn[576], double tsOut[18][32], int ch, const granule_info* gi);

// Inverse transforms of one subband with windowing and overlap-add (the plain forms of the
// decoder's inverse MDCT kernels). `in` holds the 18 spectral values; `prev` the previous
// overlap, `next` receives the new one and `out` the 18 output samples, each 18 values
// spaced 32 apart (a subband of 18 time slots).
void dct36(const double* in, const double* prev, double* next, const double* wintab, double* out);
void dct12(const double* in, const double* prev, double* next, const double* wintab, double* out);
// Builds the lane forms of the hybrid tables the kernels read (init_layer3).
void build_hybrid_pair_tables();

#endif
