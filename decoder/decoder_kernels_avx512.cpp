// The decoder's window sums, matrixing of both channels and long-block inverse MDCT with
// AVX-512: eight doubles side by side, each lane with the plain form's operations in its
// order, so the same values (the other kernels are the AVX2 ones). Compiled with -mavx512f:
// everything but the table stays in the anonymous namespace and calls nothing inline from
// shared headers.
// GCC 12 warns of the undefined upper lanes some AVX-512 intrinsics start from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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

// The AVX2 matrixing of both channels at once: the left channel's four lanes in lanes 0-3,
// the right one's in lanes 4-7, every step within its half. The same operations on the same
// values.

// Per half: lanes 0, 1 of a then 0, 1 of b (low), lanes 2, 3 of a then 2, 3 of b (high),
// lanes 2, 3 of a then 0, 1 of b (middle).
__attribute__((always_inline)) inline __m512d low_halves(__m512d a, __m512d b)
{
    return _mm512_permutex2var_pd(a, _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0), b);
}
__attribute__((always_inline)) inline __m512d high_halves(__m512d a, __m512d b)
{
    return _mm512_permutex2var_pd(a, _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2), b);
}
__attribute__((always_inline)) inline __m512d middle_halves(__m512d a, __m512d b)
{
    return _mm512_permutex2var_pd(a, _mm512_set_epi64(13, 12, 7, 6, 9, 8, 3, 2), b);
}
// Each half's four values in reverse order.
__attribute__((always_inline)) inline __m512d reversed_halves(__m512d v)
{
    return _mm512_permutex_pd(v, 0x1B);
}
__attribute__((always_inline)) inline __m512d two_channels(const double* left, const double* right)
{
    return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(left)), _mm256_loadu_pd(right), 1);
}
__attribute__((always_inline)) inline __m512d scaled_eight(__m512d v, int stage, int k)
{
    return _mm512_mul_pd(v, _mm512_set1_pd(synth_tables.cos_factors[stage][k]));
}

// Rows r0..r3 of a 4 x 4 block to its columns, in each half.
__attribute__((always_inline)) inline void transpose4_halves(__m512d r0, __m512d r1, __m512d r2, __m512d r3,
                                                             __m512d* c)
{
    const __m512d t0 = _mm512_unpacklo_pd(r0, r1);
    const __m512d t1 = _mm512_unpackhi_pd(r0, r1);
    const __m512d t2 = _mm512_unpacklo_pd(r2, r3);
    const __m512d t3 = _mm512_unpackhi_pd(r2, r3);
    c[0] = low_halves(t0, t2);
    c[1] = low_halves(t1, t3);
    c[2] = high_halves(t0, t2);
    c[3] = high_halves(t1, t3);
}

// The fast DCT of 8 points (stages 2-4) on the eight lanes side by side.
__attribute__((always_inline)) inline void dct8_eight(const __m512d* x, __m512d* X)
{
    __m512d g[4], h[4];
    #pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        g[k] = _mm512_add_pd(x[k], x[7 - k]);
        h[k] = scaled_eight(_mm512_sub_pd(x[k], x[7 - k]), 2, k);
    }
    __m512d G[4], H[4];
    const __m512d* halves[2] = {g, h};
    __m512d* results[2] = {G, H};
    #pragma GCC unroll 2
    for (int part = 0; part < 2; part++) {
        const __m512d* y = halves[part];
        __m512d gg[2], hh[2];
        #pragma GCC unroll 2
        for (int k = 0; k < 2; k++) {
            gg[k] = _mm512_add_pd(y[k], y[3 - k]);
            hh[k] = scaled_eight(_mm512_sub_pd(y[k], y[3 - k]), 3, k);
        }
        const __m512d G0 = _mm512_add_pd(gg[0], gg[1]);
        const __m512d G1 = scaled_eight(_mm512_sub_pd(gg[0], gg[1]), 4, 0);
        const __m512d H0 = _mm512_add_pd(hh[0], hh[1]);
        const __m512d H1 = scaled_eight(_mm512_sub_pd(hh[0], hh[1]), 4, 0);
        __m512d* Y = results[part];
        Y[0] = G0;
        Y[1] = _mm512_add_pd(H0, H1);
        Y[2] = G1;
        Y[3] = H1;
    }
    #pragma GCC unroll 3
    for (int m = 0; m < 3; m++) {
        X[2 * m] = G[m];
        X[2 * m + 1] = _mm512_add_pd(H[m], H[m + 1]);
    }
    X[6] = G[3];
    X[7] = H[3];
}

void synth_matrix_two_avx512(double* left0, double* left1, double* right0, double* right1, const double* left,
                             const double* right)
{
    // First split (32 points, stage 0), four k at a time.
    __m512d g[4], h[4];
    #pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        const __m512d a = two_channels(left + 4 * i, right + 4 * i);
        const __m512d b = reversed_halves(two_channels(left + 28 - 4 * i, right + 28 - 4 * i));
        const __m512d factors = _mm512_broadcast_f64x4(_mm256_loadu_pd(synth_tables.cos_factors[0] + 4 * i));
        g[i] = _mm512_add_pd(a, b);
        h[i] = _mm512_mul_pd(_mm512_sub_pd(a, b), factors);
    }
    // Second split (16 points, stage 1) of both halves.
    __m512d gg[2], gh[2], hg[2], hh[2];
    #pragma GCC unroll 2
    for (int i = 0; i < 2; i++) {
        const __m512d factors = _mm512_broadcast_f64x4(_mm256_loadu_pd(synth_tables.cos_factors[1] + 4 * i));
        const __m512d bg = reversed_halves(g[3 - i]);
        const __m512d bh = reversed_halves(h[3 - i]);
        gg[i] = _mm512_add_pd(g[i], bg);
        gh[i] = _mm512_mul_pd(_mm512_sub_pd(g[i], bg), factors);
        hg[i] = _mm512_add_pd(h[i], bh);
        hh[i] = _mm512_mul_pd(_mm512_sub_pd(h[i], bh), factors);
    }
    __m512d quads[8];
    transpose4_halves(gg[0], gh[0], hg[0], hh[0], quads);
    transpose4_halves(gg[1], gh[1], hg[1], hh[1], quads + 4);
    __m512d results[8];
    dct8_eight(quads, results);
    // Back through the two splits as the AVX2 form does it, in each half.
    __m512d b[8];
    #pragma GCC unroll 7
    for (int m = 0; m < 7; m++)
        b[m] = _mm512_mask_blend_pd(0xAA, results[m], _mm512_add_pd(results[m], results[m + 1]));
    b[7] = results[7];
    __m512d G[4], H[4];
    #pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        G[i] = low_halves(b[2 * i], b[2 * i + 1]);
        H[i] = high_halves(b[2 * i], b[2 * i + 1]);
    }
    __m512d X[8];
    #pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        const __m512d above = i < 3 ? middle_halves(H[i], H[i + 1]) : _mm512_permutex_pd(H[i], 0x4E);
        __m512d sums = _mm512_add_pd(H[i], _mm512_shuffle_pd(H[i], above, 0x55));
        if (i == 3)
            sums = _mm512_mask_blend_pd(0x88, sums, H[3]);
        const __m512d lo = _mm512_unpacklo_pd(G[i], sums);
        const __m512d hi = _mm512_unpackhi_pd(G[i], sums);
        X[2 * i] = low_halves(lo, hi);
        X[2 * i + 1] = high_halves(lo, hi);
    }
    // out0[r] = X[16 - r] (r = 0 .. 16), out1[r] = X[16 + r], per channel.
    _mm_store_sd(left0, _mm512_castpd512_pd128(X[4]));
    _mm_store_sd(right0, _mm256_castpd256_pd128(_mm512_extractf64x4_pd(X[4], 1)));
    #pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        const __m512d down = reversed_halves(X[i]);
        _mm256_storeu_pd(left0 + 13 - 4 * i, _mm512_castpd512_pd256(down));
        _mm256_storeu_pd(right0 + 13 - 4 * i, _mm512_extractf64x4_pd(down, 1));
        _mm256_storeu_pd(left1 + 4 * i, _mm512_castpd512_pd256(X[4 + i]));
        _mm256_storeu_pd(right1 + 4 * i, _mm512_extractf64x4_pd(X[4 + i], 1));
    }
}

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
    #pragma GCC unroll 18
    for (int i = 0; i < 18; i++)
        p[i] = _mm512_loadu_pd(prev + 32 * i);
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
    #pragma GCC unroll 18
    for (int t = 0; t < 18; t++)
        _mm512_storeu_pd(next + 32 * t, kept[t]);
}

// The kernels without an eight-lane form of their own take the AVX2 ones.
void synth_matrix_avx512(double* out0, double* out1, const double* samples)
{
    decoder_kernels_avx2.synth_matrix(out0, out1, samples);
}


void synth_round_avx512(const double* sums, int16_t* pcm, int* clip)
{
    decoder_kernels_avx2.synth_round(sums, pcm, clip);
}

void synth_round_two_avx512(const double* left, const double* right, unsigned char* pairs, int* clip)
{
    decoder_kernels_avx2.synth_round_two(left, right, pairs, clip);
}

void synth_round_channel_avx512(const double* sums, int channel, unsigned char* pairs, int* clip)
{
    decoder_kernels_avx2.synth_round_channel(sums, channel, pairs, clip);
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
        dct36_eight_subbands(in + 18 * sb, prev + sb, next + sb, block_type, out + sb);
    if (sb < count)
        decoder_kernels_avx2.imdct_long(in + 18 * sb, prev + sb, next + sb, block_type, count - sb,
                                        out + sb);
}

void imdct_short_avx512(const double* in, const double* prev, double* next, int count, double* out)
{
    decoder_kernels_avx2.imdct_short(in, prev, next, count, out);
}

void overlap_only_avx512(const double* prev, double* next, int count, double* out)
{
    decoder_kernels_avx2.overlap_only(prev, next, count, out);
}

void mid_side_avx512(double* left, double* right, int count)
{
    decoder_kernels_avx2.mid_side(left, right, count);
}

}  // namespace

const DecoderKernels decoder_kernels_avx512 = {
    synth_matrix_avx512, synth_matrix_two_avx512, synth_window_avx512, synth_round_avx512, synth_round_two_avx512,
    synth_round_channel_avx512,
    split_channels_avx512, alias_reduce_avx512, imdct_long_avx512, imdct_short_avx512,
    overlap_only_avx512, mid_side_avx512,
};
