// The decoder's kernels: the loops of the synthesis and of the Layer III hybrid stage that
// have vector forms. One table per instruction-set level, each in a file of its own; every
// form gives the same values bit for bit as the plain one.
#ifndef MUPA_DECODER_KERNELS_H
#define MUPA_DECODER_KERNELS_H

#include <cstdint>

#include "cpu_level.h"

struct DecoderKernels {
    // Matrixing of 32 subband samples into two history columns (17 and 16 values, rows 0 up).
    void (*synth_matrix)(double* out0, double* out1, const double* samples);
    // The same for a time slot of both channels (left and right samples into their columns).
    void (*synth_matrix_two)(double* left0, double* left1, double* right0, double* right1, const double* left,
                             const double* right);
    // The 32 window sums of one time slot from a history buffer (16 columns of 17 rows, a
    // column every SYNTH_COLUMN_STRIDE values) at window offset q (0-16).
    void (*synth_window)(const double* history, int q, double* sums);
    // The 32 sums as 16-bit samples (synth_round_clip), clips counted in *clip.
    void (*synth_round)(const double* sums, int16_t* pcm, int* clip);
    // The 32 sums of each channel rounded so into 32 interleaved pairs at `pairs`.
    void (*synth_round_two)(const double* left, const double* right, unsigned char* pairs, int* clip);
    // The 32 sums of one channel (0 left, 1 right) rounded so into its halves of 32
    // interleaved pairs at `pairs`, the other channel's halves kept.
    void (*synth_round_channel)(const double* sums, int channel, unsigned char* pairs, int* clip);
    // `count` interleaved pairs split into the left and right arrays.
    void (*split_channels)(const unsigned char* pairs, int count, int16_t* left, int16_t* right);
    // Alias reduction of a spectrum across subband boundaries 1 .. `boundaries` (at most 31).
    void (*alias_reduce)(double* xr, int boundaries);
    // Inverse MDCT, window and overlap-add of `count` long-block subbands (block type 0, 1
    // or 3) from an even one: `in` holds 18 values a subband; `prev` (the overlap of the
    // granule before), `next` (the overlap kept) and `out` 18 time slots of 32 subbands, each
    // pointing at the first subband's first slot; `in` stays as it is.
    void (*imdct_long)(const double* in, const double* prev, double* next, int block_type, int count,
                       double* out);
    // The same for short-block subbands (three 12-point transforms each).
    void (*imdct_short)(const double* in, const double* prev, double* next, int count, double* out);
    // `count` subbands without spectral values: the previous overlap out as it is, the next
    // one zero (`prev`, `next` and `out` as for the inverse MDCT, from any subband).
    void (*overlap_only)(const double* prev, double* next, int count, double* out);
    // Mid/side to left/right of the first `count` lines: left + right, left - right.
    void (*mid_side)(double* left, double* right, int count);
};

// The kernels of the level in use, and of a given level (for the tests).
const DecoderKernels& decoder_kernels();
const DecoderKernels& decoder_kernels_at(CpuLevel level);

// Each level's table (the x86 ones exist on x86 builds only).
extern const DecoderKernels decoder_kernels_plain;
extern const DecoderKernels decoder_kernels_sse2;
extern const DecoderKernels decoder_kernels_avx2;
extern const DecoderKernels decoder_kernels_avx512;

// Tables the kernels read, built by make_decode_tables: the cosine factors of the 32-point
// matrixing, 1 / (2 cos((2k + 1) pi / d)) for d = 64, 32, 16, 8, 4 (stage 0-4), and the
// window in the order the filter reads it, scaled, with the sign pattern folded in; the
// lane copies hold the same values for two and four lanes.
struct synth_kernel_tables {
    alignas(32) double cos_factors[5][16];
    alignas(32) double window[512 + 32];
    // window[m], window[m + 32]: the window values of two neighbouring outputs.
    alignas(16) double window_pairs[512][2];
    // window[m + 32 lane] for lanes 0-3: four neighbouring outputs.
    alignas(32) double window_quads[448][4];
    // window[m + 32 lane] for lanes 0-7: eight neighbouring outputs.
    alignas(64) double window_octs[320][8];
    // The cosine factors two and four times over.
    alignas(16) double cos_twice[5][16][2];
    alignas(32) double cos_quad[5][16][4];
};
extern synth_kernel_tables synth_tables;

// The hybrid stage's tables in lane form, built by build_hybrid_pair_tables from the Layer
// III tables: coefficients two and four times over, and the windows of an even and an odd
// subband side by side (win, win1; four lanes win, win1, win, win1).
struct hybrid_kernel_tables {
    alignas(16) double dct9_even_twice[5][5][2];
    alignas(16) double dct9_odd_twice[4][4][2];
    alignas(16) double tfcos36_twice[9][2];
    alignas(16) double window_pairs[4][36][2];
    alignas(32) double dct9_even_four[5][5][4];
    alignas(32) double dct9_odd_four[4][4][4];
    alignas(32) double tfcos36_four[9][4];
    alignas(32) double window_quads[4][36][4];
};
extern hybrid_kernel_tables hybrid_tables;

#endif
