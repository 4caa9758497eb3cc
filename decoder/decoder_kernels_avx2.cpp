// The decoder's kernels with AVX2: four doubles side by side, each lane with the plain
// form's operations in its order, so the same values. This file is compiled with -mavx2:
// everything but the table stays in the anonymous namespace and calls nothing inline from
// shared headers, so no AVX2 copy of shared code can reach other processors.
#include <immintrin.h>

#include "decoder_kernels.h"
#include "decoder_state.h"
#include "layer3_tables.h"

namespace {

#include "decoder_kernels_avx_lanes.h"

__attribute__((always_inline)) inline __m256d quad_scaled(__m256d v, int stage, int k)
{
    return _mm256_mul_pd(v, _mm256_load_pd(synth_tables.cos_quad[stage][k]));
}

// fast_dct of 2, 4 and 8 points (stages 4, 3 and 2) on four transforms side by side.
__attribute__((always_inline)) inline void quad_dct2(const __m256d* x, __m256d* X)
{
    X[0] = _mm256_add_pd(x[0], x[1]);
    X[1] = quad_scaled(_mm256_sub_pd(x[0], x[1]), 4, 0);
}

__attribute__((always_inline)) inline void quad_dct4(const __m256d* x, __m256d* X)
{
    __m256d g[2], h[2], G[2], H[2];
    #pragma GCC unroll 16
    for (int k = 0; k < 2; k++) {
        g[k] = _mm256_add_pd(x[k], x[3 - k]);
        h[k] = quad_scaled(_mm256_sub_pd(x[k], x[3 - k]), 3, k);
    }
    quad_dct2(g, G);
    quad_dct2(h, H);
    X[0] = G[0];
    X[1] = _mm256_add_pd(H[0], H[1]);
    X[2] = G[1];
    X[3] = H[1];
}

__attribute__((always_inline)) inline void quad_dct8(const __m256d* x, __m256d* X)
{
    __m256d g[4], h[4], G[4], H[4];
    #pragma GCC unroll 16
    for (int k = 0; k < 4; k++) {
        g[k] = _mm256_add_pd(x[k], x[7 - k]);
        h[k] = quad_scaled(_mm256_sub_pd(x[k], x[7 - k]), 2, k);
    }
    quad_dct4(g, G);
    quad_dct4(h, H);
    #pragma GCC unroll 16
    for (int m = 0; m < 3; m++) {
        X[2 * m] = G[m];
        X[2 * m + 1] = _mm256_add_pd(H[m], H[m + 1]);
    }
    X[6] = G[3];
    X[7] = H[3];
}

// First split of n points (n = 32 or 16, stage 0 or 1): sums and scaled differences, four
// k at a time.
__attribute__((always_inline)) inline void quad_split(const double* x, int n, int stage, double* sums, double* differences)
{
    #pragma GCC unroll 16
    for (int k = 0; k < n / 2; k += 4) {
        const __m256d a = _mm256_loadu_pd(x + k);
        const __m256d b = reversed(_mm256_loadu_pd(x + n - 4 - k));  // x[n-1-k] .. x[n-4-k]
        _mm256_storeu_pd(sums + k, _mm256_add_pd(a, b));
        _mm256_storeu_pd(differences + k, _mm256_mul_pd(_mm256_sub_pd(a, b), _mm256_loadu_pd(synth_tables.cos_factors[stage] + k)));
    }
}

// The plain matrixing with the four 8-point transforms after the first two splits side by
// side: the same operations on the same values.
void synth_matrix_avx2(double* out0, double* out1, const double* samples)
{
    alignas(32) double g[16], h[16];
    quad_split(samples, 32, 0, g, h);
    alignas(32) double gg[8], gh[8], hg[8], hh[8];
    quad_split(g, 16, 1, gg, gh);
    quad_split(h, 16, 1, hg, hh);
    __m256d quads[8];
    transpose4(_mm256_load_pd(gg), _mm256_load_pd(gh), _mm256_load_pd(hg), _mm256_load_pd(hh), quads);
    transpose4(_mm256_load_pd(gg + 4), _mm256_load_pd(gh + 4), _mm256_load_pd(hg + 4), _mm256_load_pd(hh + 4),
               quads + 4);
    __m256d results[8];
    quad_dct8(quads, results);
    // Back through the two splits: lanes 0 and 1 give G, lanes 2 and 3 give H. With
    // b[m] = (G[2m], G[2m + 1], H[2m], H[2m + 1]): lanes 0 and 2 of results[m], lanes 1 and
    // 3 of results[m] + results[m + 1] (m < 7).
    __m256d b[8];
    #pragma GCC unroll 8
    for (int m = 0; m < 7; m++)
        b[m] = _mm256_blend_pd(results[m], _mm256_add_pd(results[m], results[m + 1]), 0xA);
    b[7] = results[7];
    // G[4i .. 4i + 3] and H[4i .. 4i + 3].
    __m256d G[4], H[4];
    #pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        G[i] = _mm256_permute2f128_pd(b[2 * i], b[2 * i + 1], 0x20);
        H[i] = _mm256_permute2f128_pd(b[2 * i], b[2 * i + 1], 0x31);
    }
    // X[2m] = G[m], X[2m + 1] = H[m] + H[m + 1] (m < 15), X[31] = H[15]: the sums of H with
    // H moved down one, the last lane H[15] itself.
    __m256d X[8];
    #pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        const __m256d above = i < 3 ? _mm256_permute2f128_pd(H[i], H[i + 1], 0x21)
                                    : _mm256_permute2f128_pd(H[i], H[i], 0x01);
        __m256d sums = _mm256_add_pd(H[i], _mm256_shuffle_pd(H[i], above, 0x5));
        if (i == 3)
            sums = _mm256_blend_pd(sums, H[3], 0x8);
        const __m256d low = _mm256_unpacklo_pd(G[i], sums);
        const __m256d high = _mm256_unpackhi_pd(G[i], sums);
        X[2 * i] = _mm256_permute2f128_pd(low, high, 0x20);
        X[2 * i + 1] = _mm256_permute2f128_pd(low, high, 0x31);
    }
    // out0[r] = X[16 - r] (r = 0 .. 16), out1[r] = X[16 + r].
    _mm_store_sd(out0, _mm256_castpd256_pd128(X[4]));
    #pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        _mm256_storeu_pd(out0 + 13 - 4 * i, reversed(X[i]));
        _mm256_storeu_pd(out1 + 4 * i, X[4 + i]);
    }
}

// Four doubles worked on lane by lane.
struct lane_quad {
    __m256d v;
};
__attribute__((always_inline)) inline lane_quad operator+(lane_quad a, lane_quad b)
{
    return {_mm256_add_pd(a.v, b.v)};
}
__attribute__((always_inline)) inline lane_quad operator-(lane_quad a, lane_quad b)
{
    return {_mm256_sub_pd(a.v, b.v)};
}
__attribute__((always_inline)) inline lane_quad scaled(lane_quad v, int stage, int k)
{
    return {_mm256_mul_pd(v.v, _mm256_load_pd(synth_tables.cos_quad[stage][k]))};
}

#include "decoder_kernels_fast_dct.h"

// Stores one channel's two columns from the 16-point results as the SSE2 matrixing does:
// lane 0 the sums' transform G, lane 1 the differences' H; X[2m] = G[m], X[2m + 1] =
// H[m] + H[m + 1], X[31] = H[15]; out0[r] = X[16 - r], out1[r] = X[16 + r].
__attribute__((always_inline)) inline void store_columns(const __m128d* both, const __m128d* pair_sums, double* out0,
                                                        double* out1)
{
    #pragma GCC unroll 16
    for (int m = 0; m < 16; m++) {
        if (m <= 8)
            _mm_storel_pd(out0 + 16 - 2 * m, both[m]);
        if (m >= 8)
            _mm_storel_pd(out1 + 2 * m - 16, both[m]);
        if (m < 8)
            _mm_storeh_pd(out0 + 15 - 2 * m, pair_sums[m]);
        else if (m < 15)
            _mm_storeh_pd(out1 + 2 * m - 15, pair_sums[m]);
    }
    _mm_storeh_pd(out1 + 15, both[15]);
}

// The SSE2 matrixing of both channels at once: the left channel's two 16-point halves in
// lanes 0 and 1, the right one's in lanes 2 and 3. The same operations on the same values.
void synth_matrix_two_avx2(double* left0, double* left1, double* right0, double* right1, const double* left,
                           const double* right)
{
    lane_quad halves[16];
    #pragma GCC unroll 16
    for (int k = 0; k < 16; k += 2) {
        const __m256d x = _mm256_set_m128d(_mm_loadu_pd(right + k), _mm_loadu_pd(left + k));
        const __m256d mirrored = _mm256_set_m128d(_mm_loadu_pd(right + 30 - k), _mm_loadu_pd(left + 30 - k));
        const __m256d y = _mm256_shuffle_pd(mirrored, mirrored, 5);  // x[31 - k], x[30 - k] per channel
        const __m256d g = _mm256_add_pd(x, y);
        const __m256d h = _mm256_mul_pd(_mm256_sub_pd(x, y), _mm256_broadcast_pd(
            reinterpret_cast<const __m128d*>(synth_tables.cos_factors[0] + k)));
        halves[k].v = _mm256_unpacklo_pd(g, h);
        halves[k + 1].v = _mm256_unpackhi_pd(g, h);
    }
    lane_quad both[16];
    fast_dct<16, lane_quad>::run(halves, both, 1);
    __m128d left_both[16], right_both[16], left_sums[16], right_sums[16];
    #pragma GCC unroll 16
    for (int m = 0; m < 16; m++) {
        const __m256d pair_sum = _mm256_add_pd(both[m].v, both[m + 1 < 16 ? m + 1 : m].v);
        left_both[m] = _mm256_castpd256_pd128(both[m].v);
        right_both[m] = _mm256_extractf128_pd(both[m].v, 1);
        left_sums[m] = _mm256_castpd256_pd128(pair_sum);
        right_sums[m] = _mm256_extractf128_pd(pair_sum, 1);
    }
    store_columns(left_both, left_sums, left0, left1);
    store_columns(right_both, right_sums, right0, right1);
}

// History element of row r (0-16) in column k (0-15).
#define HIST(k, r) h[SYNTH_COLUMN_STRIDE * (k) + (r)]

// (p[3], x[0], x[1], x[2]): x moved up one lane, the last of p below it.
__attribute__((always_inline)) inline __m256d shifted_in(__m256d p, __m256d x)
{
    return _mm256_shuffle_pd(_mm256_permute2f128_pd(p, x, 0x21), x, 0x5);
}

// One term of four outputs: window values times history values.
__attribute__((always_inline)) inline __m256d quad_product(const double* w, const double* h)
{
    return _mm256_mul_pd(_mm256_load_pd(w), _mm256_loadu_pd(h));
}

// The SSE2 window sums four outputs at a time: outputs 0-15 in four groups (rows j to j + 3
// lie side by side in a column) and outputs 17-31 in four, reversed: outputs j + 3 .. j
// (lanes 0 to 3) read rows r - 3 .. r, r = 32 - j, output j's window starting at window +
// 496 + q - 32 (j - 17) and output j + 3's 96 values before it; the last group has a lane
// for row 0 whose sum is not used. The eight sums advance a term at a time side by side,
// so their chains of additions overlap; each lane's products and sums are the plain form's,
// in its order.
void synth_window_avx2(const double* h, int q, double* s)
{
    const __m256d negate = _mm256_set1_pd(-0.0);
    const double* first_half[4];
    const double (*second_half[4])[4];
    for (int g = 0; g < 4; g++) {
        first_half[g] = synth_tables.window_quads[16 - q + 32 * 4 * g];
        second_half[g] = synth_tables.window_quads + (496 + q - 32 * 4 * g - 96);
    }
    __m256d low[4], high[4];
    #pragma GCC unroll 4
    for (int g = 0; g < 4; g++) {
        low[g] = quad_product(first_half[g], &HIST(0, 4 * g));
        high[g] = _mm256_xor_pd(quad_product(second_half[g][-1], &HIST(0, 12 - 4 * g)), negate);
    }
    #pragma GCC unroll 15
    for (int k = 1; k < 16; k++) {
        const int offset = k == 15 ? 0 : -(k + 1);
        #pragma GCC unroll 4
        for (int g = 0; g < 4; g++) {
            const __m256d t = quad_product(first_half[g] + 4 * k, &HIST(k, 4 * g));
            low[g] = (k & 1) ? _mm256_sub_pd(low[g], t) : _mm256_add_pd(low[g], t);
            high[g] = _mm256_sub_pd(high[g], quad_product(second_half[g][offset], &HIST(k, 12 - 4 * g)));
        }
    }
    #pragma GCC unroll 4
    for (int g = 0; g < 4; g++)
        _mm256_storeu_pd(s + 4 * g, low[g]);
    // Outputs 16 + 4g .. 19 + 4g: the lowest output of the group before (output 16 itself
    // for g = 0), then the group's lanes 3 .. 1.
    __m256d before = _mm256_set1_pd(output_16(h, q));
    #pragma GCC unroll 4
    for (int g = 0; g < 4; g++) {
        const __m256d down = reversed(high[g]);
        _mm256_storeu_pd(s + 16 + 4 * g, shifted_in(before, down));
        before = down;
    }
}

// The SSE2 rounding four sums at a time; the same results.

// Whether one of the 32 sums lies outside [-32768, 32767] or is NaN (the compares are true
// when unordered).
__attribute__((always_inline)) inline bool any_outside(const double* sums)
{
    const __m256d top = _mm256_set1_pd(32767.0);
    const __m256d bottom = _mm256_set1_pd(-32768.0);
    __m256d outside = _mm256_setzero_pd();
    #pragma GCC unroll 8
    for (int j = 0; j < 32; j += 4) {
        const __m256d v = _mm256_loadu_pd(sums + j);
        outside = _mm256_or_pd(outside, _mm256_or_pd(_mm256_cmp_pd(v, top, _CMP_NLE_UQ),
                                                     _mm256_cmp_pd(v, bottom, _CMP_NGE_UQ)));
    }
    return _mm256_movemask_pd(outside) != 0;
}

// Eight sums within range rounded to eight 16-bit samples.
__attribute__((always_inline)) inline __m128i rounded_eight(const double* sums)
{
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d a = _mm256_loadu_pd(sums);
    const __m256d b = _mm256_loadu_pd(sums + 4);
    const __m128i first = _mm256_cvttpd_epi32(_mm256_add_pd(a, _mm256_or_pd(_mm256_and_pd(a, sign), half)));
    const __m128i second = _mm256_cvttpd_epi32(_mm256_add_pd(b, _mm256_or_pd(_mm256_and_pd(b, sign), half)));
    return _mm_packs_epi32(first, second);
}

#include "decoder_kernels_rounding.h"

#undef HIST

__attribute__((always_inline)) inline __m256d four(const double (&c)[4]) { return _mm256_load_pd(c); }

__attribute__((always_inline)) inline void dct9_four_subbands(const __m256d a[9], __m256d d[9])
{
    __m256d pe[5];
    __m256d po[4];
    #pragma GCC unroll 5
    for (int n = 0; n < 5; n++) {
        const double (*c)[4] = hybrid_tables.dct9_even_four[n];
        __m256d sum = _mm256_add_pd(_mm256_mul_pd(a[0], four(c[0])), _mm256_mul_pd(a[2], four(c[1])));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(a[4], four(c[2])));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(a[6], four(c[3])));
        pe[n] = _mm256_add_pd(sum, _mm256_mul_pd(a[8], four(c[4])));
    }
    #pragma GCC unroll 4
    for (int n = 0; n < 4; n++) {
        const double (*c)[4] = hybrid_tables.dct9_odd_four[n];
        __m256d sum = _mm256_add_pd(_mm256_mul_pd(a[1], four(c[0])), _mm256_mul_pd(a[3], four(c[1])));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(a[5], four(c[2])));
        po[n] = _mm256_add_pd(sum, _mm256_mul_pd(a[7], four(c[3])));
    }
    #pragma GCC unroll 4
    for (int n = 0; n < 4; n++) {
        d[n] = _mm256_add_pd(pe[n], po[n]);
        d[8 - n] = _mm256_sub_pd(pe[n], po[n]);
    }
    d[4] = pe[4];
}

// The plain dct36 of four long-block subbands from an even one at once, one per lane.
void dct36_four_subbands(const double* in, const double* prev, double* next, int block_type, double* out)
{
    const double (*wintab)[4] = hybrid_tables.window_quads[block_type & 3];
    __m256d x[18];
    gather_four(in, x);
    __m256d u[18];
    u[0] = x[0];
    #pragma GCC unroll 17
    for (int m = 1; m < 18; m++)
        u[m] = _mm256_add_pd(x[m], x[m - 1]);
    __m256d a[9];
    __m256d b[9];
    #pragma GCC unroll 9
    for (int j = 0; j < 9; j++)
        a[j] = u[2 * j];
    b[0] = u[1];
    #pragma GCC unroll 8
    for (int j = 1; j < 9; j++)
        b[j] = _mm256_add_pd(u[2 * j + 1], u[2 * j - 1]);
    __m256d e[9];
    __m256d o[9];
    dct9_four_subbands(a, e);
    dct9_four_subbands(b, o);
    __m256d c[18];
    #pragma GCC unroll 9
    for (int n = 0; n < 9; n++) {
        const __m256d on = _mm256_mul_pd(o[n], four(hybrid_tables.tfcos36_four[n]));
        c[n] = _mm256_add_pd(e[n], on);
        c[17 - n] = _mm256_sub_pd(e[n], on);
    }
    __m256d p[18];
    #pragma GCC unroll 18
    for (int i = 0; i < 18; i++)
        p[i] = _mm256_loadu_pd(prev + 32 * i);
    #pragma GCC unroll 9
    for (int i = 0; i < 9; i++)
        _mm256_storeu_pd(out + 32 * i, _mm256_add_pd(p[i], _mm256_mul_pd(four(wintab[i]), c[i + 9])));
    #pragma GCC unroll 9
    for (int i = 9; i < 18; i++)
        _mm256_storeu_pd(out + 32 * i, _mm256_add_pd(p[i], _mm256_mul_pd(four(wintab[i]), c[26 - i])));
    __m256d kept[18];
    #pragma GCC unroll 9
    for (int i = 18; i < 27; i++)
        kept[i - 18] = _mm256_mul_pd(four(wintab[i]), c[26 - i]);
    #pragma GCC unroll 9
    for (int i = 27; i < 36; i++)
        kept[i - 18] = _mm256_mul_pd(four(wintab[i]), c[i - 27]);
    #pragma GCC unroll 18
    for (int t = 0; t < 18; t++)
        _mm256_storeu_pd(next + 32 * t, kept[t]);
}


void imdct_long_avx2(const double* in, const double* prev, double* next, int block_type, int count, double* out)
{
    int sb = 0;
    for (; sb + 3 < count; sb += 4)
        dct36_four_subbands(in + 18 * sb, prev + sb, next + sb, block_type, out + sb);
    if (sb < count)
        decoder_kernels_sse2.imdct_long(in + 18 * sb, prev + sb, next + sb, block_type, count - sb,
                                        out + sb);
}

// Sixteen pairs at a time: the low halves of the 32-bit pairs are the left samples (the packs
// work per 128-bit half, so the four 64-bit quarters are put back in order).
void split_channels_avx2(const unsigned char* pairs, int count, int16_t* left, int16_t* right)
{
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + 4 * i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + 4 * i + 32));
        const __m256i l = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16),
                                             _mm256_srai_epi32(_mm256_slli_epi32(b, 16), 16));
        const __m256i r = _mm256_packs_epi32(_mm256_srai_epi32(a, 16), _mm256_srai_epi32(b, 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(left + i), _mm256_permute4x64_epi64(l, 0xD8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(right + i), _mm256_permute4x64_epi64(r, 0xD8));
    }
    decoder_kernels_sse2.split_channels(pairs + 4 * i, count - i, left + i, right + i);
}

// Four butterflies at a time: lines i .. i + 3 above the boundary and their mirrors below.
void alias_reduce_avx2(double* xr, int boundaries)
{
    const __m256d cs[2] = {_mm256_loadu_pd(aa_cs), _mm256_loadu_pd(aa_cs + 4)};
    const __m256d ca[2] = {_mm256_loadu_pd(aa_ca), _mm256_loadu_pd(aa_ca + 4)};
    for (int sb = 1; sb <= boundaries; sb++) {
        double* b = xr + 18 * sb;
        #pragma GCC unroll 2
        for (int half = 0; half < 2; half++) {
            const int i = 4 * half;
            const __m256d u = reversed(_mm256_loadu_pd(b - 4 - i));  // b[-1 - i] .. b[-4 - i]
            const __m256d d = _mm256_loadu_pd(b + i);
            const __m256d new_u = _mm256_sub_pd(_mm256_mul_pd(u, cs[half]), _mm256_mul_pd(d, ca[half]));
            const __m256d new_d = _mm256_add_pd(_mm256_mul_pd(d, cs[half]), _mm256_mul_pd(u, ca[half]));
            _mm256_storeu_pd(b - 4 - i, reversed(new_u));
            _mm256_storeu_pd(b + i, new_d);
        }
    }
}

// Without a four-lane form of its own: the SSE2 one.
void imdct_short_avx2(const double* in, const double* prev, double* next, int count, double* out)
{
    decoder_kernels_sse2.imdct_short(in, prev, next, count, out);
}

// Four subbands at a time.
void overlap_only_avx2(const double* prev, double* next, int count, double* out)
{
    int sb = 0;
    for (; sb + 3 < count; sb += 4) {
        #pragma GCC unroll 18
        for (int t = 0; t < 18; t++) {
            _mm256_storeu_pd(out + sb + 32 * t, _mm256_loadu_pd(prev + sb + 32 * t));
            _mm256_storeu_pd(next + sb + 32 * t, _mm256_setzero_pd());
        }
    }
    decoder_kernels_sse2.overlap_only(prev + sb, next + sb, count - sb, out + sb);
}

// Four lines at a time.
void mid_side_avx2(double* left, double* right, int count)
{
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d a = _mm256_loadu_pd(left + i);
        const __m256d b = _mm256_loadu_pd(right + i);
        _mm256_storeu_pd(left + i, _mm256_add_pd(a, b));
        _mm256_storeu_pd(right + i, _mm256_sub_pd(a, b));
    }
    decoder_kernels_sse2.mid_side(left + i, right + i, count - i);
}

}  // namespace

const DecoderKernels decoder_kernels_avx2 = {
    synth_matrix_avx2, synth_matrix_two_avx2, synth_window_avx2, synth_round_lanes, synth_round_two_lanes,
    synth_round_channel_lanes,
    split_channels_avx2, alias_reduce_avx2, imdct_long_avx2, imdct_short_avx2,
    overlap_only_avx2, mid_side_avx2,
};
