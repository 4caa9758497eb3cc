// The decoder's window sums with AVX-512: eight doubles side by side, each lane with the
// plain form's operations in its order, so the same values (the other kernels are the AVX2
// ones). Compiled with -mavx512f: everything but the table stays in the anonymous
// namespace and calls nothing inline from shared headers.
#include <immintrin.h>

#include "decoder_kernels.h"
#include "decoder_state.h"

namespace {

#include "decoder_kernels_avx_lanes.h"

// History element of row r (0-16) in column k (0-15).
#define HIST(k, r) h[SYNTH_COLUMN_STRIDE * (k) + (r)]

// One term of eight outputs: window values times history values.
__attribute__((always_inline)) inline __m512d oct_product(const double* w, const double* h)
{
    return _mm512_mul_pd(_mm512_load_pd(w), _mm512_loadu_pd(h));
}

// The AVX2 window sums with eight lanes: outputs 0-7 and 8-15
// (rows 0-7 and 8-15 of a column side by side) and 24 .. 17 (rows 8 .. 15) eight at a time,
// outputs 28 .. 25 four at a time, the rest as the AVX2 form does them. The same products
// and sums per lane.
void synth_window_avx512(const double* h, int q, double* s)
{
    const __m512d negate8 = _mm512_set1_pd(-0.0);
    const __m256d negate4 = _mm256_set1_pd(-0.0);
    const double (*first_half[2])[8] = {synth_tables.window_octs + (16 - q), synth_tables.window_octs + (16 - q + 256)};
    // Outputs 24 .. 17: rows 8 .. 15, output 17's window at decwin + 496 + q, 224 values on.
    const double (*upper)[8] = synth_tables.window_octs + (496 + q - 224);
    // Outputs 28 .. 25: rows 4 .. 7, output 25's window at decwin + 496 + q - 256.
    const double (*lower)[4] = synth_tables.window_quads + (496 + q - 256 - 96);
    __m512d low[2];
    low[0] = oct_product(first_half[0][0], &HIST(0, 0));
    low[1] = oct_product(first_half[1][0], &HIST(0, 8));
    // The first product negated by flipping its sign bit, as the other paths do.
    __m512d high = _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(oct_product(upper[-1], &HIST(0, 8))),
                                                        _mm512_castpd_si512(negate8)));
    __m256d rest = _mm256_xor_pd(quad_product(lower[-1], &HIST(0, 4)), negate4);
    #pragma GCC unroll 15
    for (int k = 1; k < 16; k++) {
        #pragma GCC unroll 2
        for (int g = 0; g < 2; g++) {
            const __m512d t = oct_product(first_half[g][k], &HIST(k, 8 * g));
            low[g] = (k & 1) ? _mm512_sub_pd(low[g], t) : _mm512_add_pd(low[g], t);
        }
        const int offset = k == 15 ? 0 : -(k + 1);
        high = _mm512_sub_pd(high, oct_product(upper[offset], &HIST(k, 8)));
        rest = _mm256_sub_pd(rest, quad_product(lower[offset], &HIST(k, 4)));
    }
    _mm512_storeu_pd(s, low[0]);
    _mm512_storeu_pd(s + 8, low[1]);
    const double s16 = output_16(h, q);
    // Lanes in reverse order, output 17 first and 25 first: each half of the eight lanes
    // (output 17 in lane 7) reversed.
    alignas(64) double upper_sums[8];
    _mm512_store_pd(upper_sums, high);
    __m256d quads[3];
    quads[0] = reversed(_mm256_load_pd(upper_sums + 4));
    quads[1] = reversed(_mm256_load_pd(upper_sums));
    quads[2] = reversed(rest);
    store_upper_outputs(h, q, s16, quads, s);
}

#undef HIST

// The kernels without an eight-lane form of their own take the AVX2 ones.
void synth_matrix_avx512(double* out0, double* out1, const double* samples)
{
    decoder_kernels_avx2.synth_matrix(out0, out1, samples);
}

void synth_matrix_two_avx512(double* left0, double* left1, double* right0, double* right1, const double* left,
                             const double* right)
{
    decoder_kernels_avx2.synth_matrix_two(left0, left1, right0, right1, left, right);
}

void synth_round_avx512(const double* sums, int16_t* pcm, int* clip)
{
    decoder_kernels_avx2.synth_round(sums, pcm, clip);
}

void synth_round_two_avx512(const double* left, const double* right, unsigned char* pairs, int* clip)
{
    decoder_kernels_avx2.synth_round_two(left, right, pairs, clip);
}

void interleave_channel_avx512(const int16_t* pcm, int channel, unsigned char* pairs)
{
    decoder_kernels_avx2.interleave_channel(pcm, channel, pairs);
}

void split_channels_avx512(const unsigned char* pairs, int count, int16_t* left, int16_t* right)
{
    decoder_kernels_avx2.split_channels(pairs, count, left, right);
}

void alias_reduce_avx512(double* xr, int boundaries)
{
    decoder_kernels_avx2.alias_reduce(xr, boundaries);
}

void imdct_long_avx512(const double* in, const double* prev, double* next, int block_type, int count, double* out)
{
    decoder_kernels_avx2.imdct_long(in, prev, next, block_type, count, out);
}

void imdct_short_avx512(const double* in, const double* prev, double* next, int count, double* out)
{
    decoder_kernels_avx2.imdct_short(in, prev, next, count, out);
}

}  // namespace

const DecoderKernels decoder_kernels_avx512 = {
    synth_matrix_avx512, synth_matrix_two_avx512, synth_window_avx512, synth_round_avx512, synth_round_two_avx512,
    interleave_channel_avx512,
    split_channels_avx512, alias_reduce_avx512, imdct_long_avx512, imdct_short_avx512,
};
