// The decoder's kernels with SSE2: two doubles side by side, each lane with the plain
// form's operations in its order, so the same values.
#include <emmintrin.h>

#include "decoder_kernels.h"
#include "decoder_state.h"
#include "layer3_tables.h"

namespace {

// Two doubles worked on lane by lane.
struct lane_pair {
    __m128d v;
};
inline lane_pair operator+(lane_pair a, lane_pair b) { return {_mm_add_pd(a.v, b.v)}; }
inline lane_pair operator-(lane_pair a, lane_pair b) { return {_mm_sub_pd(a.v, b.v)}; }

inline lane_pair scaled(lane_pair v, int stage, int k)
{
    return {_mm_mul_pd(v.v, _mm_load_pd(synth_tables.cos_twice[stage][k]))};
}

#include "decoder_kernels_fast_dct.h"


// The plain matrixing with the two 16-point halves of the first split side by side: the sums in
// lane 0, the scaled differences in lane 1. The same operations on the same values.
void synth_matrix_sse2(double* out0, double* out1, const double* samples)
{
    lane_pair halves[16];
    #pragma GCC unroll 16
    for (int k = 0; k < 16; k += 2) {
        const __m128d x = _mm_loadu_pd(samples + k);
        const __m128d mirrored = _mm_loadu_pd(samples + 30 - k);
        const __m128d y = _mm_shuffle_pd(mirrored, mirrored, 1);  // x[31 - k], x[30 - k]
        const __m128d g = _mm_add_pd(x, y);
        const __m128d h = _mm_mul_pd(_mm_sub_pd(x, y), _mm_loadu_pd(synth_tables.cos_factors[0] + k));
        halves[k].v = _mm_unpacklo_pd(g, h);
        halves[k + 1].v = _mm_unpackhi_pd(g, h);
    }
    lane_pair both[16];
    fast_dct<16, lane_pair>::run(halves, both, 1);
    // X[2m] = G[m] (lane 0), X[2m + 1] = H[m] + H[m + 1] (lane 1 of the pair sum), X[31] = H[15];
    // out0[r] = X[16 - r], out1[r] = X[16 + r].
    #pragma GCC unroll 16
    for (int m = 0; m < 16; m++) {
        const __m128d pair_sum = _mm_add_pd(both[m].v, both[m + 1 < 16 ? m + 1 : m].v);
        if (m <= 8)
            _mm_storel_pd(out0 + 16 - 2 * m, both[m].v);
        if (m >= 8)
            _mm_storel_pd(out1 + 2 * m - 16, both[m].v);
        if (m < 8)
            _mm_storeh_pd(out0 + 15 - 2 * m, pair_sum);
        else if (m < 15)
            _mm_storeh_pd(out1 + 2 * m - 15, pair_sum);
    }
    _mm_storeh_pd(out1 + 15, both[15].v);
}

// History element of row r (0-16) in column k (0-15).
#define HIST(k, r) h[SYNTH_COLUMN_STRIDE * (k) + (r)]

// Two outputs at once, one per lane: the same products and sums in the same order as the
// plain form, so the same values. Outputs j and j + 1 use rows j and j + 1, which lie side
// by side in a column, and window values 32 apart (window_pairs). Each pair of rows 2i,
// 2i + 1 serves outputs 2i, 2i + 1 and outputs 32 - 2i, 31 - 2i (output 32 - 2i for i > 0;
// the sum for i = 0 is not used), so each history value is loaded once.
void synth_window_sse2(const double* h, int q, double* s)
{
    const __m128d negate = _mm_set1_pd(-0.0);
    #pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        // Output 31 - 2i's window starts at window + 16 + q + 64 i, output 32 - 2i's 32
        // values before it.
        const double (*low)[2] = synth_tables.window_pairs + (16 - q + 64 * i);
        const double (*high)[2] = synth_tables.window_pairs + (16 + q + 64 * i);
        __m128d rows = _mm_load_pd(&HIST(0, 2 * i));
        __m128d low_sum = _mm_mul_pd(_mm_load_pd(low[0]), rows);
        __m128d high_sum = _mm_xor_pd(_mm_mul_pd(_mm_load_pd(high[-1]), rows), negate);
        #pragma GCC unroll 15
        for (int k = 1; k < 16; k++) {
            rows = _mm_load_pd(&HIST(k, 2 * i));
            const __m128d t = _mm_mul_pd(_mm_load_pd(low[k]), rows);
            low_sum = (k & 1) ? _mm_sub_pd(low_sum, t) : _mm_add_pd(low_sum, t);
            high_sum = _mm_sub_pd(high_sum, _mm_mul_pd(_mm_load_pd(high[k == 15 ? 0 : -(k + 1)]), rows));
        }
        _mm_storeu_pd(s + 2 * i, low_sum);
        _mm_storeh_pd(s + 31 - 2 * i, high_sum);
        if (i > 0)
            _mm_storel_pd(s + 32 - 2 * i, high_sum);
    }
    {
        const double* w = synth_tables.window + 16 - q + 512;
        double sum = w[0] * HIST(0, 16);
        sum += w[2] * HIST(2, 16);
        sum += w[4] * HIST(4, 16);
        sum += w[6] * HIST(6, 16);
        sum += w[8] * HIST(8, 16);
        sum += w[10] * HIST(10, 16);
        sum += w[12] * HIST(12, 16);
        sum += w[14] * HIST(14, 16);
        s[16] = sum;
    }
}

// As the plain rounding, two sums at a time. When every sum lies within the 16-bit range
// (the usual case) no sum clips, and adding half with the sum's sign and cutting off the
// fraction rounds as synth_round_clip does (a zero of either sign gives 0 both ways);
// otherwise the plain form rounds the slot.

// Whether one of the 32 sums lies outside [-32768, 32767] or is NaN (the compares are true
// when unordered).
__attribute__((always_inline)) inline bool any_outside(const double* sums)
{
    const __m128d top = _mm_set1_pd(32767.0);
    const __m128d bottom = _mm_set1_pd(-32768.0);
    __m128d outside = _mm_setzero_pd();
    #pragma GCC unroll 16
    for (int j = 0; j < 32; j += 2) {
        const __m128d v = _mm_loadu_pd(sums + j);
        outside = _mm_or_pd(outside, _mm_or_pd(_mm_cmpnle_pd(v, top), _mm_cmpnge_pd(v, bottom)));
    }
    return _mm_movemask_pd(outside) != 0;
}

// Eight sums within range rounded to eight 16-bit samples.
__attribute__((always_inline)) inline __m128i rounded_eight(const double* sums)
{
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d half = _mm_set1_pd(0.5);
    __m128i words[4];
    #pragma GCC unroll 4
    for (int g = 0; g < 4; g++) {
        const __m128d v = _mm_loadu_pd(sums + 2 * g);
        const __m128d offset = _mm_or_pd(_mm_and_pd(v, sign), half);
        words[g] = _mm_cvttpd_epi32(_mm_add_pd(v, offset));
    }
    const __m128i low = _mm_unpacklo_epi64(words[0], words[1]);
    const __m128i high = _mm_unpacklo_epi64(words[2], words[3]);
    return _mm_packs_epi32(low, high);
}

#include "decoder_kernels_rounding.h"

void synth_matrix_two_sse2(double* left0, double* left1, double* right0, double* right1, const double* left,
                           const double* right)
{
    synth_matrix_sse2(left0, left1, left);
    synth_matrix_sse2(right0, right1, right);
}

#undef HIST


// Eight pairs at a time: the low halves of the 32-bit pairs are the left samples.
void split_channels_sse2(const unsigned char* pairs, int count, int16_t* left, int16_t* right)
{
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 4 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 4 * i + 16));
        const __m128i l = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                                          _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
        const __m128i r = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(left + i), l);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(right + i), r);
    }
    decoder_kernels_plain.split_channels(pairs + 4 * i, count - i, left + i, right + i);
}

// Two butterflies at a time: lines i, i + 1 above the boundary and their mirrors below.
void alias_reduce_sse2(double* xr, int boundaries)
{
    for (int sb = 1; sb <= boundaries; sb++) {
        double* b = xr + 18 * sb;
        #pragma GCC unroll 4
        for (int i = 0; i < 8; i += 2) {
            const __m128d below = _mm_loadu_pd(b - 2 - i);
            const __m128d u = _mm_shuffle_pd(below, below, 1);  // b[-1 - i], b[-2 - i]
            const __m128d d = _mm_loadu_pd(b + i);
            const __m128d cs = _mm_loadu_pd(aa_cs + i);
            const __m128d ca = _mm_loadu_pd(aa_ca + i);
            const __m128d new_u = _mm_sub_pd(_mm_mul_pd(u, cs), _mm_mul_pd(d, ca));
            const __m128d new_d = _mm_add_pd(_mm_mul_pd(d, cs), _mm_mul_pd(u, ca));
            _mm_storeu_pd(b - 2 - i, _mm_shuffle_pd(new_u, new_u, 1));
            _mm_storeu_pd(b + i, new_d);
        }
    }
}

inline __m128d twice(const double (&c)[2]) { return _mm_load_pd(c); }

// dct9 of one subband in each lane, in the same steps.
inline void dct9_two_subbands(const __m128d a[9], __m128d d[9])
{
    __m128d pe[5];
    __m128d po[4];
    #pragma GCC unroll 5
    for (int n = 0; n < 5; n++) {
        const double (*c)[2] = hybrid_tables.dct9_even_twice[n];
        __m128d sum = _mm_add_pd(_mm_mul_pd(a[0], twice(c[0])), _mm_mul_pd(a[2], twice(c[1])));
        sum = _mm_add_pd(sum, _mm_mul_pd(a[4], twice(c[2])));
        sum = _mm_add_pd(sum, _mm_mul_pd(a[6], twice(c[3])));
        pe[n] = _mm_add_pd(sum, _mm_mul_pd(a[8], twice(c[4])));
    }
    #pragma GCC unroll 18
    for (int n = 0; n < 4; n++) {
        const double (*c)[2] = hybrid_tables.dct9_odd_twice[n];
        __m128d sum = _mm_add_pd(_mm_mul_pd(a[1], twice(c[0])), _mm_mul_pd(a[3], twice(c[1])));
        sum = _mm_add_pd(sum, _mm_mul_pd(a[5], twice(c[2])));
        po[n] = _mm_add_pd(sum, _mm_mul_pd(a[7], twice(c[3])));
    }
    #pragma GCC unroll 18
    for (int n = 0; n < 4; n++) {
        d[n] = _mm_add_pd(pe[n], po[n]);
        d[8 - n] = _mm_sub_pd(pe[n], po[n]);
    }
    d[4] = pe[4];
}

// Subband values of line i of subband sb (lane 0) and sb + 1 (lane 1), 18 apart.
inline __m128d two_subbands(const double* p, int i) { return _mm_loadh_pd(_mm_load_sd(p + i), p + 18 + i); }


// Two long-block subbands from an even one at once, one per lane.
void dct36_two_subbands(const double* in, const double* prev, double* next, int block_type, double* out)
{
    const double (*wintab)[2] = hybrid_tables.window_pairs[block_type & 3];
    __m128d u[18];
    __m128d last = two_subbands(in, 0);
    u[0] = last;
    #pragma GCC unroll 18
    for (int m = 1; m < 18; m++) {
        const __m128d x = two_subbands(in, m);
        u[m] = _mm_add_pd(x, last);
        last = x;
    }
    __m128d a[9];
    __m128d b[9];
    #pragma GCC unroll 18
    for (int j = 0; j < 9; j++)
        a[j] = u[2 * j];
    b[0] = u[1];
    #pragma GCC unroll 18
    for (int j = 1; j < 9; j++)
        b[j] = _mm_add_pd(u[2 * j + 1], u[2 * j - 1]);
    __m128d e[9];
    __m128d o[9];
    dct9_two_subbands(a, e);
    dct9_two_subbands(b, o);
    __m128d c[18];
    #pragma GCC unroll 18
    for (int n = 0; n < 9; n++) {
        const __m128d on = _mm_mul_pd(o[n], twice(hybrid_tables.tfcos36_twice[n]));
        c[n] = _mm_add_pd(e[n], on);
        c[17 - n] = _mm_sub_pd(e[n], on);
    }
    auto emit = [&](int i, __m128d v) { _mm_storeu_pd(out + 32 * i, _mm_add_pd(_mm_loadu_pd(prev + 32 * i), v)); };
    auto keep = [&](int i, __m128d v) {
        _mm_storeu_pd(next + 32 * (i - 18), v);
    };
    #pragma GCC unroll 18
    for (int i = 0; i < 9; i++)
        emit(i, _mm_mul_pd(twice(wintab[i]), c[i + 9]));
    #pragma GCC unroll 18
    for (int i = 9; i < 18; i++)
        emit(i, _mm_mul_pd(twice(wintab[i]), c[26 - i]));
    #pragma GCC unroll 18
    for (int i = 18; i < 27; i++)
        keep(i, _mm_mul_pd(twice(wintab[i]), c[26 - i]));
    #pragma GCC unroll 18
    for (int i = 27; i < 36; i++)
        keep(i, _mm_mul_pd(twice(wintab[i]), c[i - 27]));
}

// Two short-block subbands from an even one at once, one per lane.
void dct12_two_subbands(const double* in, const double* prev, double* next, double* out)
{
    const double (*wintab)[2] = hybrid_tables.window_pairs[2];
    const __m128d cos6_1 = _mm_set1_pd(COS6_1);
    const __m128d cos6_2 = _mm_set1_pd(COS6_2);
    __m128d y[36];
    for (__m128d& v : y)
        v = _mm_setzero_pd();
    #pragma GCC unroll 3
    for (int w = 0; w < 3; w++) {
        __m128d u[6];
        u[0] = two_subbands(in, w);
        #pragma GCC unroll 5
        for (int m = 1; m < 6; m++)
            u[m] = _mm_add_pd(two_subbands(in, 3 * m + w), two_subbands(in, 3 * (m - 1) + w));
        const __m128d e0 = _mm_add_pd(_mm_add_pd(u[0], _mm_mul_pd(u[2], cos6_1)), _mm_mul_pd(u[4], cos6_2));
        const __m128d e1 = _mm_sub_pd(u[0], u[4]);
        const __m128d e2 = _mm_add_pd(_mm_sub_pd(u[0], _mm_mul_pd(u[2], cos6_1)), _mm_mul_pd(u[4], cos6_2));
        const __m128d v0 = u[1];
        const __m128d v1 = _mm_add_pd(u[3], u[1]);
        const __m128d v2 = _mm_add_pd(u[5], u[3]);
        const __m128d o0 = _mm_mul_pd(_mm_add_pd(_mm_add_pd(v0, _mm_mul_pd(v1, cos6_1)), _mm_mul_pd(v2, cos6_2)),
                                      _mm_set1_pd(tfcos12[0]));
        const __m128d o1 = _mm_mul_pd(_mm_sub_pd(v0, v2), _mm_set1_pd(tfcos12[1]));
        const __m128d o2 = _mm_mul_pd(_mm_add_pd(_mm_sub_pd(v0, _mm_mul_pd(v1, cos6_1)), _mm_mul_pd(v2, cos6_2)),
                                      _mm_set1_pd(tfcos12[2]));
        __m128d c[6];
        c[0] = _mm_add_pd(e0, o0);
        c[5] = _mm_sub_pd(e0, o0);
        c[1] = _mm_add_pd(e1, o1);
        c[4] = _mm_sub_pd(e1, o1);
        c[2] = _mm_add_pd(e2, o2);
        c[3] = _mm_sub_pd(e2, o2);
        __m128d* yw = y + 6 + 6 * w;
        auto add_term = [&](int i, int k) { yw[i] = _mm_add_pd(yw[i], _mm_mul_pd(twice(wintab[i]), c[k])); };
        #pragma GCC unroll 3
        for (int i = 0; i < 3; i++)
            add_term(i, i + 3);
        #pragma GCC unroll 6
        for (int i = 3; i < 9; i++)
            add_term(i, 8 - i);
        #pragma GCC unroll 3
        for (int i = 9; i < 12; i++)
            add_term(i, i - 9);
    }
    #pragma GCC unroll 18
    for (int i = 0; i < 18; i++)
        _mm_storeu_pd(out + 32 * i, _mm_add_pd(_mm_loadu_pd(prev + 32 * i), y[i]));
    #pragma GCC unroll 18
    for (int i = 18; i < 36; i++) {
        _mm_storeu_pd(next + 32 * (i - 18), y[i]);
    }
}

void imdct_long_sse2(const double* in, const double* prev, double* next, int block_type, int count, double* out)
{
    int sb = 0;
    for (; sb + 1 < count; sb += 2)
        dct36_two_subbands(in + 18 * sb, prev + sb, next + sb, block_type, out + sb);
    if (sb < count)
        decoder_kernels_plain.imdct_long(in + 18 * sb, prev + sb, next + sb, block_type, 1, out + sb);
}

void imdct_short_sse2(const double* in, const double* prev, double* next, int count, double* out)
{
    int sb = 0;
    for (; sb + 1 < count; sb += 2)
        dct12_two_subbands(in + 18 * sb, prev + sb, next + sb, out + sb);
    if (sb < count)
        decoder_kernels_plain.imdct_short(in + 18 * sb, prev + sb, next + sb, 1, out + sb);
}

// Two subbands at a time.
void overlap_only_sse2(const double* prev, double* next, int count, double* out)
{
    int sb = 0;
    for (; sb + 1 < count; sb += 2) {
        #pragma GCC unroll 18
        for (int t = 0; t < 18; t++) {
            _mm_storeu_pd(out + sb + 32 * t, _mm_loadu_pd(prev + sb + 32 * t));
            _mm_storeu_pd(next + sb + 32 * t, _mm_setzero_pd());
        }
    }
    decoder_kernels_plain.overlap_only(prev + sb, next + sb, count - sb, out + sb);
}

// Two lines at a time.
void mid_side_sse2(double* left, double* right, int count)
{
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m128d a = _mm_loadu_pd(left + i);
        const __m128d b = _mm_loadu_pd(right + i);
        _mm_storeu_pd(left + i, _mm_add_pd(a, b));
        _mm_storeu_pd(right + i, _mm_sub_pd(a, b));
    }
    decoder_kernels_plain.mid_side(left + i, right + i, count - i);
}

}  // namespace

const DecoderKernels decoder_kernels_sse2 = {
    synth_matrix_sse2, synth_matrix_two_sse2, synth_window_sse2, synth_round_lanes, synth_round_two_lanes,
    synth_round_channel_lanes,
    split_channels_sse2, alias_reduce_sse2, imdct_long_sse2, imdct_short_sse2,
    overlap_only_sse2, mid_side_sse2,
};
