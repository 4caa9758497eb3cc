// The decoder's window sums and long-block inverse MDCT with AVX-512: eight doubles side by
// side, each lane with the plain form's operations in its order, so the same values (the
// other kernels are the AVX2 ones). Compiled with -mavx512f: everything but the table stays in the anonymous
// namespace and calls nothing inline from shared headers.
// GCC 12 warns of the undefined upper lanes some AVX-512 intrinsics start from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "decoder_kernels.h"
#include "decoder_state.h"
#include "layer3_tables.h"

namespace {

#include "decoder_kernels_avx_lanes.h"

// History element of row r (0-16) in column k (0-15).
#define HIST(k, r) h[SYNTH_COLUMN_STRIDE * (k) + (r)]

// One term of eight outputs: window values times history values.
__attribute__((always_inline)) inline __m512d oct_product(const double* w, const double* h)
{
    return _mm512_mul_pd(_mm512_load_pd(w), _mm512_loadu_pd(h));
}

// The window sums eight outputs at a time: outputs 0-7 and 8-15 (rows 0-7 and 8-15 of a
// column side by side), 24 .. 17 (rows 8 .. 15) and 31 .. 25 (rows 1 .. 7, with a lane
// for row 0 whose sum is not used); output 16 alone. The same products and sums per lane.
void synth_window_avx512(const double* h, int q, double* s)
{
    const __m512i negate = _mm512_castpd_si512(_mm512_set1_pd(-0.0));
    const double (*first_half[2])[8] = {synth_tables.window_octs + (16 - q), synth_tables.window_octs + (16 - q + 256)};
    // Output j > 16 reads row 32 - j with its window at window + 496 + q - 32 (j - 17), the
    // lane for row r 32 values after the one for row r - 1: outputs 24 .. 17 (rows 8 .. 15)
    // from window + 496 + q - 224, outputs 32 .. 25 (rows 0 .. 7) from window + 16 + q.
    const double (*upper[2])[8] = {synth_tables.window_octs + (16 + q), synth_tables.window_octs + (496 + q - 224)};
    __m512d low[2], high[2];
    #pragma GCC unroll 2
    for (int g = 0; g < 2; g++) {
        low[g] = oct_product(first_half[g][0], &HIST(0, 8 * g));
        // The first product negated by flipping its sign bit, as the other forms do.
        high[g] = _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(oct_product(upper[g][-1], &HIST(0, 8 * g))),
                                                       negate));
    }
    #pragma GCC unroll 15
    for (int k = 1; k < 16; k++) {
        const int offset = k == 15 ? 0 : -(k + 1);
        #pragma GCC unroll 2
        for (int g = 0; g < 2; g++) {
            const __m512d t = oct_product(first_half[g][k], &HIST(k, 8 * g));
            low[g] = (k & 1) ? _mm512_sub_pd(low[g], t) : _mm512_add_pd(low[g], t);
            high[g] = _mm512_sub_pd(high[g], oct_product(upper[g][offset], &HIST(k, 8 * g)));
        }
    }
    _mm512_storeu_pd(s, low[0]);
    _mm512_storeu_pd(s + 8, low[1]);
    // Outputs 16-23: output 16, then 17 .. 23 from lanes 7 .. 1 of high[1]; outputs 24-31:
    // output 24 (lane 0 of high[1]), then 25 .. 31 from lanes 7 .. 1 of high[0].
    const __m512i down = _mm512_set_epi64(1, 2, 3, 4, 5, 6, 7, 8);
    const __m512d s16 = _mm512_set1_pd(output_16(h, q));
    _mm512_storeu_pd(s + 16, _mm512_permutex2var_pd(high[1], down, s16));
    _mm512_storeu_pd(s + 24, _mm512_permutex2var_pd(high[0], down, high[1]));
}

#undef HIST

// The 18 lines of eight subbands (18 apart) as 18 vectors, line m of subband sb + lane.
__attribute__((always_inline)) inline void gather_eight(const double* p, __m512d* x)
{
    __m256d low[18], high[18];
    gather_four(p, low);
    gather_four(p + 72, high);
    #pragma GCC unroll 18
    for (int m = 0; m < 18; m++)
        x[m] = _mm512_insertf64x4(_mm512_castpd256_pd512(low[m]), high[m], 1);
}

__attribute__((always_inline)) inline void dct9_eight_subbands(const __m512d a[9], __m512d d[9])
{
    __m512d pe[5];
    __m512d po[4];
    #pragma GCC unroll 5
    for (int n = 0; n < 5; n++) {
        const double* c = dct9_even[n];
        __m512d sum = _mm512_add_pd(_mm512_mul_pd(a[0], _mm512_set1_pd(c[0])), _mm512_mul_pd(a[2], _mm512_set1_pd(c[1])));
        sum = _mm512_add_pd(sum, _mm512_mul_pd(a[4], _mm512_set1_pd(c[2])));
        sum = _mm512_add_pd(sum, _mm512_mul_pd(a[6], _mm512_set1_pd(c[3])));
        pe[n] = _mm512_add_pd(sum, _mm512_mul_pd(a[8], _mm512_set1_pd(c[4])));
    }
    #pragma GCC unroll 4
    for (int n = 0; n < 4; n++) {
        const double* c = dct9_odd[n];
        __m512d sum = _mm512_add_pd(_mm512_mul_pd(a[1], _mm512_set1_pd(c[0])), _mm512_mul_pd(a[3], _mm512_set1_pd(c[1])));
        sum = _mm512_add_pd(sum, _mm512_mul_pd(a[5], _mm512_set1_pd(c[2])));
        po[n] = _mm512_add_pd(sum, _mm512_mul_pd(a[7], _mm512_set1_pd(c[3])));
    }
    #pragma GCC unroll 4
    for (int n = 0; n < 4; n++) {
        d[n] = _mm512_add_pd(pe[n], po[n]);
        d[8 - n] = _mm512_sub_pd(pe[n], po[n]);
    }
    d[4] = pe[4];
}

// The plain dct36 of eight long-block subbands from an even one at once, one per lane.
void dct36_eight_subbands(const double* in, const double* prev, double* next, int block_type, double* out)
{
    const double (*wintab)[4] = hybrid_tables.window_quads[block_type & 3];
    // The four-lane windows (win, win1, win, win1) twice over.
    auto eight = [](const double (&w)[4]) { return _mm512_broadcast_f64x4(_mm256_load_pd(w)); };
    __m512d x[18];
    gather_eight(in, x);
    __m512d u[18];
    u[0] = x[0];
    #pragma GCC unroll 17
    for (int m = 1; m < 18; m++)
        u[m] = _mm512_add_pd(x[m], x[m - 1]);
    __m512d a[9];
    __m512d b[9];
    #pragma GCC unroll 9
    for (int j = 0; j < 9; j++)
        a[j] = u[2 * j];
    b[0] = u[1];
    #pragma GCC unroll 8
    for (int j = 1; j < 9; j++)
        b[j] = _mm512_add_pd(u[2 * j + 1], u[2 * j - 1]);
    __m512d e[9];
    __m512d o[9];
    dct9_eight_subbands(a, e);
    dct9_eight_subbands(b, o);
    __m512d c[18];
    #pragma GCC unroll 9
    for (int n = 0; n < 9; n++) {
        const __m512d on = _mm512_mul_pd(o[n], _mm512_set1_pd(tfcos36[n]));
        c[n] = _mm512_add_pd(e[n], on);
        c[17 - n] = _mm512_sub_pd(e[n], on);
    }
    __m512d p[18];
    gather_eight(prev, p);
    #pragma GCC unroll 9
    for (int i = 0; i < 9; i++)
        _mm512_storeu_pd(out + 32 * i, _mm512_add_pd(p[i], _mm512_mul_pd(eight(wintab[i]), c[i + 9])));
    #pragma GCC unroll 9
    for (int i = 9; i < 18; i++)
        _mm512_storeu_pd(out + 32 * i, _mm512_add_pd(p[i], _mm512_mul_pd(eight(wintab[i]), c[26 - i])));
    __m512d kept[18];
    #pragma GCC unroll 9
    for (int i = 18; i < 27; i++)
        kept[i - 18] = _mm512_mul_pd(eight(wintab[i]), c[26 - i]);
    #pragma GCC unroll 9
    for (int i = 27; i < 36; i++)
        kept[i - 18] = _mm512_mul_pd(eight(wintab[i]), c[i - 27]);
    // Back to subband order: lane s of kept[t] is next[18 s + t].
    #pragma GCC unroll 4
    for (int t = 0; t < 16; t += 4) {
        __m256d rows[4];
        transpose4(_mm512_castpd512_pd256(kept[t]), _mm512_castpd512_pd256(kept[t + 1]),
                   _mm512_castpd512_pd256(kept[t + 2]), _mm512_castpd512_pd256(kept[t + 3]), rows);
        for (int sub = 0; sub < 4; sub++)
            _mm256_storeu_pd(next + 18 * sub + t, rows[sub]);
        transpose4(_mm512_extractf64x4_pd(kept[t], 1), _mm512_extractf64x4_pd(kept[t + 1], 1),
                   _mm512_extractf64x4_pd(kept[t + 2], 1), _mm512_extractf64x4_pd(kept[t + 3], 1), rows);
        for (int sub = 0; sub < 4; sub++)
            _mm256_storeu_pd(next + 18 * (sub + 4) + t, rows[sub]);
    }
    for (int t = 16; t < 18; t++) {
        alignas(64) double lanes[8];
        _mm512_store_pd(lanes, kept[t]);
        for (int sub = 0; sub < 8; sub++)
            next[18 * sub + t] = lanes[sub];
    }
}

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
    int sb = 0;
    for (; sb + 7 < count; sb += 8)
        dct36_eight_subbands(in + 18 * sb, prev + 18 * sb, next + 18 * sb, block_type, out + sb);
    if (sb < count)
        decoder_kernels_avx2.imdct_long(in + 18 * sb, prev + 18 * sb, next + 18 * sb, block_type, count - sb,
                                        out + sb);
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
