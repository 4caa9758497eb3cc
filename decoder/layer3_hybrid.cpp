// Layer III frame decoding: stereo processing, alias reduction and the hybrid filterbank
// (fast inverse MDCT with windowing and overlap-add), then the polyphase synthesis.
#include <algorithm>

#include "bit_reader.h"
#include "layer3.h"
#include "layer3_tables.h"
#include "synth.h"

#if MUPA_DECODER_SSE2
#include <emmintrin.h>
#endif
#if MUPA_DECODER_AVX
#include <immintrin.h>
#endif

void III_i_stereo(double xr[2][576], const int* scf, const granule_info* gi, int slot, int ms, int lsf)
{
    if (slot < 0 || slot >= RATE_SLOTS)
        slot = 0;
    const band_info& bi = bandInfo[slot];
    const double* tab1;
    const double* tab2;
    if (lsf) {
        const int p = gi->scalefac_compress & 1;
        tab1 = ms ? pow1_2[p] : pow1_1[p];
        tab2 = ms ? pow2_2[p] : pow2_1[p];
    } else {
        tab1 = ms ? tan1_2 : tan1_1;
        tab2 = ms ? tan2_2 : tan2_1;
    }
    // Splits channel 0's `count` values from `pos` on (spaced `step` apart) by the position
    // held in scale factor k. An illegal position leaves the band as decoded: in MPEG-1
    // position 7 (and the unused 8-15, whose ratios are meaningless); in MPEG-2/2.5 the
    // largest value of the scale factor's field (2^length - 1) and anything beyond the tables.
    auto split = [&](int pos, int count, int step, int k) {
        const int is_pos = scf[k];
        if (lsf ? (is_pos == intensity_illegal[k] || is_pos >= IS_POSITIONS_LSF) : (is_pos >= 7 || is_pos < 0))
            return;
        const double t1 = tab1[is_pos];
        const double t2 = tab2[is_pos];
        for (int i = 0; i < count; i++, pos += step) {
            const double v = xr[0][pos];
            xr[0][pos] = v * t1;
            xr[1][pos] = v * t2;
        }
    };

    if (gi->block_type == 2) {
        const int long_part = lsf ? 6 : 8;
        const bool mixed = gi->mixed_block_flag != 0;
        auto scf_index = [&](int band, int w) { return mixed ? long_part + 3 * (band - 3) + w : 3 * band + w; };
        // The top band takes the position of the band below it; in MPEG-2/2.5, when that
        // band is not intensity-coded, its own (always zero, always legal) position.
        auto last_short = [&](int w) { return lsf && gi->short_bound[w] > 11 ? 12 : 11; };
        int max_short = 0;
        for (int w = 0; w < 3; w++) {
            int sfb = std::max(gi->short_bound[w], mixed ? 3 : 0);
            max_short = std::max(max_short, gi->short_bound[w]);
            for (; sfb < 12; sfb++)
                split(bi.short_edges_x3[sfb] + w, bi.short_widths[sfb], 3, scf_index(sfb, w));
            if (sfb == 12)
                split(bi.short_edges_x3[12] + w, bi.short_widths[12], 3, scf_index(last_short(w), w));
        }
        if (mixed && max_short <= 3) {
            for (int sfb = std::max(gi->long_bound, 0); sfb < long_part; sfb++)
                split(bi.long_edges[sfb], bi.long_widths[sfb], 1, sfb);
        }
    } else {
        int sfb = std::max(gi->long_bound, 0);
        for (; sfb < 21; sfb++)
            split(bi.long_edges[sfb], bi.long_widths[sfb], 1, sfb);
        if (sfb == 21)
            split(bi.long_edges[21], bi.long_widths[21], 1, lsf && gi->long_bound > 20 ? 21 : 20);
    }
}

void alias_reduction(double xr[576], const granule_info* gi)
{
    int boundaries;
    if (gi->block_type == 2) {
        if (!gi->mixed_block_flag)
            return;
        boundaries = 1;
    } else {
        boundaries = gi->subband_bound - 1;
    }
    boundaries = std::min(boundaries, 31);
#if MUPA_DECODER_SSE2
    // Two butterflies at a time: lines i, i + 1 above the boundary and their mirrors below.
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
#else
    for (int sb = 1; sb <= boundaries; sb++) {
        double* b = xr + 18 * sb;
        for (int i = 0; i < 8; i++) {
            const double u = b[-1 - i];
            const double d = b[i];
            b[-1 - i] = u * aa_cs[i] - d * aa_ca[i];
            b[i] = d * aa_cs[i] + u * aa_ca[i];
        }
    }
#endif
}

namespace {

// 9-point cosine transform D(n) = sum over m of a[m] cos(pi m (2n + 1) / 18), n = 0..8.
inline void dct9(const double a[9], double d[9])
{
    double pe[5];
    double po[4];
    for (int n = 0; n < 5; n++) {
        const double* c = dct9_even[n];
        pe[n] = a[0] * c[0] + a[2] * c[1] + a[4] * c[2] + a[6] * c[3] + a[8] * c[4];
    }
    for (int n = 0; n < 4; n++) {
        const double* c = dct9_odd[n];
        po[n] = a[1] * c[0] + a[3] * c[1] + a[5] * c[2] + a[7] * c[3];
    }
    for (int n = 0; n < 4; n++) {
        d[n] = pe[n] + po[n];
        d[8 - n] = pe[n] - po[n];
    }
    d[4] = pe[4];
}

}  // namespace

// The 36-point inverse MDCT x(i) = sum over k of X(k) cos(pi / 72 (2i + 19)(2k + 1)) is an
// 18-point DCT-IV read out with symmetries. With u(m) = X(m) + X(m - 1), the DCT-IV equals
// C(n) / (2 cos(pi (2n + 1) / 72)), C the 18-point cosine transform of u, whose factor the
// window carries. C splits into even inputs (a 9-point transform) and odd inputs (a 9-point
// DCT-IV, reduced the same way to a 9-point transform scaled by tfcos36).
void dct36_plain(double* in, const double* prev, double* next, const double* wintab, double* out)
{
    for (int m = 17; m > 0; m--)
        in[m] += in[m - 1];
    double a[9];
    double b[9];
    for (int j = 0; j < 9; j++)
        a[j] = in[2 * j];
    b[0] = in[1];
    for (int j = 1; j < 9; j++)
        b[j] = in[2 * j + 1] + in[2 * j - 1];
    double e[9];
    double o[9];
    dct9(a, e);
    dct9(b, o);
    double c[18];
    for (int n = 0; n < 9; n++) {
        const double on = o[n] * tfcos36[n];
        c[n] = e[n] + on;
        c[17 - n] = e[n] - on;
    }
    // Output i reads C at i + 9 (i < 9), 26 - i (9 <= i < 27), i - 27 (i >= 27).
    for (int i = 0; i < 9; i++)
        out[32 * i] = prev[i] + wintab[i] * c[i + 9];
    for (int i = 9; i < 18; i++)
        out[32 * i] = prev[i] + wintab[i] * c[26 - i];
    for (int i = 18; i < 27; i++)
        next[i - 18] = wintab[i] * c[26 - i];
    for (int i = 27; i < 36; i++)
        next[i - 18] = wintab[i] * c[i - 27];
}

#if MUPA_DECODER_SSE2
namespace {

// dct9 of two inputs at once, one per lane, in the same steps.
inline void dct9_pair(const __m128d a[9], __m128d d[9])
{
    __m128d pe[5];
    __m128d po[4];
    auto times = [](__m128d v, double c) { return _mm_mul_pd(v, _mm_set1_pd(c)); };
    for (int n = 0; n < 5; n++) {
        const double* c = dct9_even[n];
        __m128d sum = _mm_add_pd(times(a[0], c[0]), times(a[2], c[1]));
        sum = _mm_add_pd(sum, times(a[4], c[2]));
        sum = _mm_add_pd(sum, times(a[6], c[3]));
        pe[n] = _mm_add_pd(sum, times(a[8], c[4]));
    }
    for (int n = 0; n < 4; n++) {
        const double* c = dct9_odd[n];
        __m128d sum = _mm_add_pd(times(a[1], c[0]), times(a[3], c[1]));
        sum = _mm_add_pd(sum, times(a[5], c[2]));
        po[n] = _mm_add_pd(sum, times(a[7], c[3]));
    }
    for (int n = 0; n < 4; n++) {
        d[n] = _mm_add_pd(pe[n], po[n]);
        d[8 - n] = _mm_sub_pd(pe[n], po[n]);
    }
    d[4] = pe[4];
}

}  // namespace

// dct36_plain with its two 9-point transforms side by side (even inputs in lane 0, odd
// in lane 1): the same values.
void dct36_sse2(double* in, const double* prev, double* next, const double* wintab, double* out)
{
    for (int m = 17; m > 0; m--)
        in[m] += in[m - 1];
    __m128d ab[9];
    ab[0] = _mm_set_pd(in[1], in[0]);
    for (int j = 1; j < 9; j++)
        ab[j] = _mm_set_pd(in[2 * j + 1] + in[2 * j - 1], in[2 * j]);
    __m128d eo[9];
    dct9_pair(ab, eo);
    double c[18];
    for (int n = 0; n < 9; n++) {
        const double e = _mm_cvtsd_f64(eo[n]);
        const double on = _mm_cvtsd_f64(_mm_unpackhi_pd(eo[n], eo[n])) * tfcos36[n];
        c[n] = e + on;
        c[17 - n] = e - on;
    }
    for (int i = 0; i < 9; i++)
        out[32 * i] = prev[i] + wintab[i] * c[i + 9];
    for (int i = 9; i < 18; i++)
        out[32 * i] = prev[i] + wintab[i] * c[26 - i];
    for (int i = 18; i < 27; i++)
        next[i - 18] = wintab[i] * c[26 - i];
    for (int i = 27; i < 36; i++)
        next[i - 18] = wintab[i] * c[i - 27];
}
#endif

#if MUPA_DECODER_AVX
namespace {

#define MUPA_AVX_INLINE __attribute__((target("avx"), always_inline)) inline

// The coefficients four times over and the windows of four subbands from an even one
// (win, win1, win, win1).
alignas(32) double dct9_even_four[5][5][4];
alignas(32) double dct9_odd_four[4][4][4];
alignas(32) double tfcos36_four[9][4];
alignas(32) double window_quads[4][36][4];
bool hybrid_avx = false;

MUPA_AVX_INLINE __m256d four(const double (&c)[4]) { return _mm256_load_pd(c); }

MUPA_AVX_INLINE void dct9_four_subbands(const __m256d a[9], __m256d d[9])
{
    __m256d pe[5];
    __m256d po[4];
    #pragma GCC unroll 5
    for (int n = 0; n < 5; n++) {
        const double (*c)[4] = dct9_even_four[n];
        __m256d sum = _mm256_add_pd(_mm256_mul_pd(a[0], four(c[0])), _mm256_mul_pd(a[2], four(c[1])));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(a[4], four(c[2])));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(a[6], four(c[3])));
        pe[n] = _mm256_add_pd(sum, _mm256_mul_pd(a[8], four(c[4])));
    }
    #pragma GCC unroll 4
    for (int n = 0; n < 4; n++) {
        const double (*c)[4] = dct9_odd_four[n];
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

// Rows r0..r3 of a 4 x 4 block to its columns.
MUPA_AVX_INLINE void transpose4(__m256d r0, __m256d r1, __m256d r2, __m256d r3, __m256d* c)
{
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
    const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
    const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
    c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The 18 lines of four subbands (18 apart) as 18 vectors, line m of subband sb + lane.
MUPA_AVX_INLINE void gather_four(const double* p, __m256d* x)
{
    #pragma GCC unroll 4
    for (int m = 0; m < 16; m += 4)
        transpose4(_mm256_loadu_pd(p + m), _mm256_loadu_pd(p + 18 + m), _mm256_loadu_pd(p + 36 + m),
                   _mm256_loadu_pd(p + 54 + m), x + m);
    x[16] = _mm256_set_pd(p[54 + 16], p[36 + 16], p[18 + 16], p[16]);
    x[17] = _mm256_set_pd(p[54 + 17], p[36 + 17], p[18 + 17], p[17]);
}

}  // namespace

// dct36_plain of four subbands at once (sb even), one per lane: the same values.
__attribute__((target("avx"))) void dct36_four_subbands_avx(const double* in, const double* prev, double* next,
                                                            int block_type, double* out)
{
    const double (*wintab)[4] = window_quads[block_type & 3];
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
        const __m256d on = _mm256_mul_pd(o[n], four(tfcos36_four[n]));
        c[n] = _mm256_add_pd(e[n], on);
        c[17 - n] = _mm256_sub_pd(e[n], on);
    }
    __m256d p[18];
    gather_four(prev, p);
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
    // Back to subband order: lane s of kept[t] is next[18 s + t].
    #pragma GCC unroll 4
    for (int t = 0; t < 16; t += 4) {
        __m256d rows[4];
        transpose4(kept[t], kept[t + 1], kept[t + 2], kept[t + 3], rows);
        for (int sub = 0; sub < 4; sub++)
            _mm256_storeu_pd(next + 18 * sub + t, rows[sub]);
    }
    for (int t = 16; t < 18; t++) {
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, kept[t]);
        for (int sub = 0; sub < 4; sub++)
            next[18 * sub + t] = lanes[sub];
    }
}

bool hybrid_avx_available()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}
#endif

#if MUPA_DECODER_SSE2
namespace {

// The transforms' coefficients twice over and the windows of an even and an odd subband
// (win, win1) side by side, for two subbands at once.
alignas(16) double dct9_even_twice[5][5][2];
alignas(16) double dct9_odd_twice[4][4][2];
alignas(16) double tfcos36_twice[9][2];
alignas(16) double window_pairs[4][36][2];

inline __m128d twice(const double (&c)[2]) { return _mm_load_pd(c); }

// dct9 of one subband in each lane, in the same steps.
inline void dct9_two_subbands(const __m128d a[9], __m128d d[9])
{
    __m128d pe[5];
    __m128d po[4];
    #pragma GCC unroll 18
    for (int n = 0; n < 5; n++) {
        const double (*c)[2] = dct9_even_twice[n];
        __m128d sum = _mm_add_pd(_mm_mul_pd(a[0], twice(c[0])), _mm_mul_pd(a[2], twice(c[1])));
        sum = _mm_add_pd(sum, _mm_mul_pd(a[4], twice(c[2])));
        sum = _mm_add_pd(sum, _mm_mul_pd(a[6], twice(c[3])));
        pe[n] = _mm_add_pd(sum, _mm_mul_pd(a[8], twice(c[4])));
    }
    #pragma GCC unroll 18
    for (int n = 0; n < 4; n++) {
        const double (*c)[2] = dct9_odd_twice[n];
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

}  // namespace

void build_hybrid_pair_tables()
{
    for (int n = 0; n < 5; n++)
        for (int k = 0; k < 5; k++)
            dct9_even_twice[n][k][0] = dct9_even_twice[n][k][1] = dct9_even[n][k];
    for (int n = 0; n < 4; n++)
        for (int k = 0; k < 4; k++)
            dct9_odd_twice[n][k][0] = dct9_odd_twice[n][k][1] = dct9_odd[n][k];
    for (int n = 0; n < 9; n++)
        tfcos36_twice[n][0] = tfcos36_twice[n][1] = tfcos36[n];
    for (int bt = 0; bt < 4; bt++)
        for (int i = 0; i < 36; i++) {
            window_pairs[bt][i][0] = win[bt][i];
            window_pairs[bt][i][1] = win1[bt][i];
        }
#if MUPA_DECODER_AVX
    for (int n = 0; n < 5; n++)
        for (int k = 0; k < 5; k++)
            for (int lane = 0; lane < 4; lane++)
                dct9_even_four[n][k][lane] = dct9_even[n][k];
    for (int n = 0; n < 4; n++)
        for (int k = 0; k < 4; k++)
            for (int lane = 0; lane < 4; lane++)
                dct9_odd_four[n][k][lane] = dct9_odd[n][k];
    for (int n = 0; n < 9; n++)
        for (int lane = 0; lane < 4; lane++)
            tfcos36_four[n][lane] = tfcos36[n];
    for (int bt = 0; bt < 4; bt++)
        for (int i = 0; i < 36; i++)
            for (int lane = 0; lane < 4; lane++)
                window_quads[bt][i][lane] = (lane & 1) ? win1[bt][i] : win[bt][i];
    hybrid_avx = hybrid_avx_available();
#endif
}

void dct36_two_subbands_sse2(const double* in, const double* prev, double* next, int block_type, double* out)
{
    const double (*wintab)[2] = window_pairs[block_type & 3];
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
        const __m128d on = _mm_mul_pd(o[n], twice(tfcos36_twice[n]));
        c[n] = _mm_add_pd(e[n], on);
        c[17 - n] = _mm_sub_pd(e[n], on);
    }
    auto emit = [&](int i, __m128d v) { _mm_storeu_pd(out + 32 * i, _mm_add_pd(two_subbands(prev, i), v)); };
    auto keep = [&](int i, __m128d v) {
        _mm_storel_pd(next + i - 18, v);
        _mm_storeh_pd(next + i, v);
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
#else
void build_hybrid_pair_tables() {}
#endif

void dct36(double* in, const double* prev, double* next, const double* wintab, double* out)
{
#if MUPA_DECODER_SSE2
    dct36_sse2(in, prev, next, wintab, out);
#else
    dct36_plain(in, prev, next, wintab, out);
#endif
}

// The 12-point inverse MDCT of each short window the same way: a 6-point DCT-IV from a
// 6-point cosine transform, split into two 3-point ones (tfcos12 for the odd half).
// Window w (inputs in[3k + w]) lands at offset 6 + 6w of the 36 positions.
void dct12(const double* in, const double* prev, double* next, const double* wintab, double* out)
{
    double y[36] = {};
    for (int w = 0; w < 3; w++) {
        double u[6];
        u[0] = in[w];
        for (int m = 1; m < 6; m++)
            u[m] = in[3 * m + w] + in[3 * (m - 1) + w];
        // Even inputs u0, u2, u4.
        const double e0 = u[0] + u[2] * COS6_1 + u[4] * COS6_2;
        const double e1 = u[0] - u[4];
        const double e2 = u[0] - u[2] * COS6_1 + u[4] * COS6_2;
        // Odd inputs u1, u3, u5 as a 3-point DCT-IV.
        const double v0 = u[1];
        const double v1 = u[3] + u[1];
        const double v2 = u[5] + u[3];
        const double o0 = (v0 + v1 * COS6_1 + v2 * COS6_2) * tfcos12[0];
        const double o1 = (v0 - v2) * tfcos12[1];
        const double o2 = (v0 - v1 * COS6_1 + v2 * COS6_2) * tfcos12[2];
        double c[6];
        c[0] = e0 + o0;
        c[5] = e0 - o0;
        c[1] = e1 + o1;
        c[4] = e1 - o1;
        c[2] = e2 + o2;
        c[3] = e2 - o2;
        double* yw = y + 6 + 6 * w;
        for (int i = 0; i < 3; i++)
            yw[i] += wintab[i] * c[i + 3];
        for (int i = 3; i < 9; i++)
            yw[i] += wintab[i] * c[8 - i];
        for (int i = 9; i < 12; i++)
            yw[i] += wintab[i] * c[i - 9];
    }
    for (int i = 0; i < 18; i++)
        out[32 * i] = prev[i] + y[i];
    for (int i = 18; i < 36; i++)
        next[i - 18] = y[i];
}

#if MUPA_DECODER_SSE2
void dct12_two_subbands_sse2(const double* in, const double* prev, double* next, double* out)
{
    const double (*wintab)[2] = window_pairs[2];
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
        _mm_storeu_pd(out + 32 * i, _mm_add_pd(two_subbands(prev, i), y[i]));
    #pragma GCC unroll 18
    for (int i = 18; i < 36; i++) {
        _mm_storel_pd(next + i - 18, y[i]);
        _mm_storeh_pd(next + i, y[i]);
    }
}
#endif


void III_hybrid(decoder_state* mp, double fsIn[576], double tsOut[18][32], int ch, const granule_info* gi)
{
    const int b = mp->overlap_select[ch] & 1;
    mp->overlap_select[ch] = 1 - b;
    const double* prev = mp->imdct_overlap[b][ch];
    double* next = mp->imdct_overlap[1 - b][ch];
    double* out = &tsOut[0][0];

    const int bound = std::clamp(gi->subband_bound, 0, 32);
    int sb = 0;
    // The mixed block flag (read only with window switching) puts the two lowest subbands
    // on the normal window whatever the block type.
    if (gi->mixed_block_flag) {
#if MUPA_DECODER_SSE2
        dct36_two_subbands_sse2(fsIn, prev, next, 0, out);
        sb = 2;
#else
        for (; sb < 2; sb++)
            dct36(fsIn + 18 * sb, prev + 18 * sb, next + 18 * sb, (sb & 1) ? win1[0] : win[0], out + sb);
#endif
    }
    const int bt = gi->block_type & 3;
#if MUPA_DECODER_SSE2
    // Long blocks four subbands at a time with AVX, then two at a time, from an even one.
    if (bt != 2) {
#if MUPA_DECODER_AVX
        if (hybrid_avx) {
            for (; sb + 3 < bound; sb += 4)
                dct36_four_subbands_avx(fsIn + 18 * sb, prev + 18 * sb, next + 18 * sb, bt, out + sb);
        }
#endif
        for (; sb + 1 < bound; sb += 2)
            dct36_two_subbands_sse2(fsIn + 18 * sb, prev + 18 * sb, next + 18 * sb, bt, out + sb);
    } else {
        // Short blocks two subbands at a time, from an even one.
        for (; sb + 1 < bound; sb += 2)
            dct12_two_subbands_sse2(fsIn + 18 * sb, prev + 18 * sb, next + 18 * sb, out + sb);
    }
#endif
    for (; sb < bound; sb++) {
        const double* w = (sb & 1) ? win1[bt] : win[bt];
        if (bt == 2)
            dct12(fsIn + 18 * sb, prev + 18 * sb, next + 18 * sb, w, out + sb);
        else
            dct36(fsIn + 18 * sb, prev + 18 * sb, next + 18 * sb, w, out + sb);
    }
    for (; sb < 32; sb++) {
        for (int t = 0; t < 18; t++) {
            out[32 * t + sb] = prev[18 * sb + t];
            next[18 * sb + t] = 0.0;
        }
    }
}

int do_layer3(decoder_state* mp, unsigned char* pcm_sample, int* pcm_point)
{
    frame_header* fr = &mp->header;
    const int stereo = fr->channels == 2 ? 2 : 1;
    const int slot = (fr->rate_slot >= 0 && fr->rate_slot < RATE_SLOTS) ? fr->rate_slot : 0;
    const int ms = fr->mode == MODE_JOINT_STEREO && (fr->mode_ext & 2);
    const int is = fr->mode == MODE_JOINT_STEREO && (fr->mode_ext & 1);
    const int granules = fr->lsf ? 1 : 2;
    int clip = 0;

    if (set_pointer(mp, sideinfo.main_data_begin) < 0)
        return 0;

    int scalefacs[2][SCALEFAC_MAX] = {};
    for (int gr = 0; gr < granules; gr++) {
        granule_info* gi0 = &sideinfo.ch_gr[0][gr];
        int part2 = fr->lsf ? III_get_scale_factors_2(scalefacs[0], gi0, 0)
                            : III_get_scale_factors_1(scalefacs[0], gi0);
        if (III_dequantize_sample(hybridIn[0], scalefacs[0], gi0, slot, part2))
            return clip;
        if (stereo == 2) {
            granule_info* gi1 = &sideinfo.ch_gr[1][gr];
            part2 = fr->lsf ? III_get_scale_factors_2(scalefacs[1], gi1, is)
                            : III_get_scale_factors_1(scalefacs[1], gi1);
            if (III_dequantize_sample(hybridIn[1], scalefacs[1], gi1, slot, part2))
                return clip;
            if (ms) {
                // Lines past both channels' subband bounds are +0.0 in both, and their sum
                // and difference too: only the lines below the higher bound change.
                const int lines = 18 * std::min(32, std::max(gi0->subband_bound, gi1->subband_bound));
                for (int i = 0; i < lines; i++) {
                    const double a = hybridIn[0][i];
                    const double b = hybridIn[1][i];
                    hybridIn[0][i] = a + b;
                    hybridIn[1][i] = a - b;
                }
            }
            if (is)
                III_i_stereo(hybridIn, scalefacs[1], gi1, slot, ms, fr->lsf);
            if (ms || is) {
                const int m = std::max(gi0->subband_bound, gi1->subband_bound);
                gi0->subband_bound = gi1->subband_bound = m;
            }
        }
        for (int ch = 0; ch < stereo; ch++) {
            granule_info* gi = &sideinfo.ch_gr[ch][gr];
            alias_reduction(hybridIn[ch], gi);
            III_hybrid(mp, hybridIn[ch], hybridOut[ch], ch, gi);
        }
        for (int t = 0; t < 18; t++) {
            if (stereo == 1) {
                clip += synth_1to1_mono(mp, hybridOut[0][t], pcm_sample, pcm_point);
            } else {
                int p1 = *pcm_point;
                clip += synth_1to1(mp, hybridOut[0][t], 0, pcm_sample, &p1);
                clip += synth_1to1(mp, hybridOut[1][t], 1, pcm_sample, pcm_point);
            }
        }
    }
    return clip;
}
