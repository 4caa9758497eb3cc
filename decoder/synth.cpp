// Polyphase synthesis: fast 32-point cosine transform into a ring of history columns,
// then the window with the output scale folded in.
#include "synth.h"

#include <cmath>
#include <cstring>

#if MUPA_DECODER_SSE2
#include <emmintrin.h>
#endif
#if MUPA_DECODER_AVX
#include <immintrin.h>
#endif

#include "decoder_state.h"
#include "synthesis_window.h"

namespace {

// 1 / (2 cos((2k + 1) pi / d)) for d = 64, 32, 16, 8, 4.
double cos64[16], cos32[8], cos16[4], cos8[2], cos4[1];
double* const pnts[5] = {cos64, cos32, cos16, cos8, cos4};

// The window in the order the filter reads it, scaled, with the sign pattern folded in.
double decwin[512 + 32];

#if MUPA_DECODER_SSE2
// decwin[m] and decwin[m + 32] side by side: the window values of two neighbouring
// outputs for one product each.
alignas(16) double window_pairs[512][2];
#endif

#if MUPA_DECODER_AVX
// decwin[m], decwin[m + 32], decwin[m + 64], decwin[m + 96]: four neighbouring outputs.
alignas(32) double window_quads[448][4];
// decwin[m + 32 lane] for lanes 0-7: eight neighbouring outputs.
alignas(64) double window_octs[320][8];
// The processor runs AVX, AVX-512 (checked once, by make_decode_tables).
bool use_avx = false;
bool use_avx512 = false;
// The cosine factors of pnts four times over.
alignas(32) double cos_quad[5][16][4];
#endif

#if MUPA_DECODER_SSE2
// Two doubles worked on lane by lane.
struct lane_pair {
    __m128d v;
};
inline lane_pair operator+(lane_pair a, lane_pair b) { return {_mm_add_pd(a.v, b.v)}; }
inline lane_pair operator-(lane_pair a, lane_pair b) { return {_mm_sub_pd(a.v, b.v)}; }

// The cosine factors of pnts twice over, for both lanes.
alignas(16) double cos_twice[5][16][2];

inline lane_pair scaled(lane_pair v, int stage, int k) { return {_mm_mul_pd(v.v, _mm_load_pd(cos_twice[stage][k]))}; }
#endif

inline double scaled(double v, int stage, int k) { return v * pnts[stage][k]; }

// Unnormalised DCT-II of N points, X[m] = sum x[k] cos(pi m (2k + 1) / (2N)), by halving:
// sums go to the even outputs, scaled differences to the odd ones. T is double, or with
// SSE2 a pair of doubles holding two transforms side by side (the same steps per lane).
template <int N, typename T>
struct fast_dct {
    __attribute__((always_inline)) static inline void run(const T* x, T* X, int stage)
    {
        T g[N / 2], h[N / 2], G[N / 2], H[N / 2];
        #pragma GCC unroll 16
        for (int k = 0; k < N / 2; k++) {
            g[k] = x[k] + x[N - 1 - k];
            h[k] = scaled(x[k] - x[N - 1 - k], stage, k);
        }
        fast_dct<N / 2, T>::run(g, G, stage + 1);
        fast_dct<N / 2, T>::run(h, H, stage + 1);
        #pragma GCC unroll 16
        for (int m = 0; m < N / 2 - 1; m++) {
            X[2 * m] = G[m];
            X[2 * m + 1] = H[m] + H[m + 1];
        }
        X[N - 2] = G[N / 2 - 1];
        X[N - 1] = H[N / 2 - 1];
    }
};

template <typename T>
struct fast_dct<1, T> {
    static void run(const T* x, T* X, int) { X[0] = x[0]; }
};

}  // namespace

int16_t synth_round_clip(double sum, int* clip)
{
    if (sum > 32767.0) {
        (*clip)++;
        return 32767;
    }
    if (sum < -32768.0) {
        (*clip)++;
        return -32768;
    }
    return static_cast<int16_t>(sum > 0.0 ? sum + 0.5 : sum - 0.5);
}

void make_decode_tables(long scale)
{
    for (int i = 0; i < 5; i++) {
        const int kr = 0x10 >> i;
        const int divv = 0x40 >> i;
        for (int k = 0; k < kr; k++)
            pnts[i][k] = 1.0 / (2.0 * std::cos(M_PI * (k * 2.0 + 1.0) / divv));
    }
    std::memset(decwin, 0, sizeof decwin);
    int p = 0;
    double f = -static_cast<double>(scale);
    for (int i = 0; i < 512; i++) {
        const double c = synthesis_window(i < 256 ? i : 512 - i);
        if (p < 528) {
            decwin[p] = c * f;
            decwin[p + 16] = c * f;
        }
        if (i % 32 == 31)
            p -= 1023;
        if (i % 64 == 63)
            f = -f;
        p += 32;
    }
#if MUPA_DECODER_SSE2
    for (int i = 0; i < 5; i++)
        for (int k = 0; k < (0x10 >> i); k++)
            cos_twice[i][k][0] = cos_twice[i][k][1] = pnts[i][k];
    for (int m = 0; m < 512; m++) {
        window_pairs[m][0] = decwin[m];
        window_pairs[m][1] = decwin[m + 32];
    }
#endif
#if MUPA_DECODER_AVX
    for (int m = 0; m < 448; m++)
        for (int lane = 0; lane < 4; lane++)
            window_quads[m][lane] = decwin[m + 32 * lane];
    for (int i = 0; i < 5; i++)
        for (int k = 0; k < (0x10 >> i); k++)
            for (int lane = 0; lane < 4; lane++)
                cos_quad[i][k][lane] = pnts[i][k];
    for (int m = 0; m < 320; m++)
        for (int lane = 0; lane < 8; lane++)
            window_octs[m][lane] = decwin[m + 32 * lane];
    use_avx = synth_avx_available();
    use_avx512 = use_avx && synth_avx512_available();
#endif
}

void dct64_plain(double* out0, double* out1, const double* samples)
{
    // X[m] for m = 0..31; the synthesis needs V[16 + i] = X[16 + i] and -V[32 + r] = X[16 - r].
    double X[32];
    fast_dct<32, double>::run(samples, X, 0);
    for (int r = 0; r <= 16; r++)
        out0[r] = X[16 - r];
    for (int r = 0; r < 16; r++)
        out1[r] = X[16 + r];
}

#if MUPA_DECODER_SSE2
// dct64_plain with the two 16-point halves of the first split side by side: the sums in
// lane 0, the scaled differences in lane 1. The same operations on the same values.
void dct64_sse2(double* out0, double* out1, const double* samples)
{
    lane_pair halves[16];
    #pragma GCC unroll 16
    for (int k = 0; k < 16; k += 2) {
        const __m128d x = _mm_loadu_pd(samples + k);
        const __m128d mirrored = _mm_loadu_pd(samples + 30 - k);
        const __m128d y = _mm_shuffle_pd(mirrored, mirrored, 1);  // x[31 - k], x[30 - k]
        const __m128d g = _mm_add_pd(x, y);
        const __m128d h = _mm_mul_pd(_mm_sub_pd(x, y), _mm_loadu_pd(cos64 + k));  // cos64[k], cos64[k + 1]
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
#endif

#if MUPA_DECODER_AVX
#define MUPA_AVX_INLINE __attribute__((target("avx"), always_inline)) inline

MUPA_AVX_INLINE __m256d quad_scaled(__m256d v, int stage, int k)
{
    return _mm256_mul_pd(v, _mm256_load_pd(cos_quad[stage][k]));
}

// fast_dct of 2, 4 and 8 points (stages 4, 3 and 2) on four transforms side by side.
MUPA_AVX_INLINE void quad_dct2(const __m256d* x, __m256d* X)
{
    X[0] = _mm256_add_pd(x[0], x[1]);
    X[1] = quad_scaled(_mm256_sub_pd(x[0], x[1]), 4, 0);
}

MUPA_AVX_INLINE void quad_dct4(const __m256d* x, __m256d* X)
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

MUPA_AVX_INLINE void quad_dct8(const __m256d* x, __m256d* X)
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

// The four values of a 4-double vector in reverse order.
MUPA_AVX_INLINE __m256d reversed(__m256d v)
{
    return _mm256_permute_pd(_mm256_permute2f128_pd(v, v, 1), 5);
}

// First split of n points (n = 32 or 16, stage 0 or 1): sums and scaled differences, four
// k at a time.
MUPA_AVX_INLINE void quad_split(const double* x, int n, int stage, double* sums, double* differences)
{
    #pragma GCC unroll 16
    for (int k = 0; k < n / 2; k += 4) {
        const __m256d a = _mm256_loadu_pd(x + k);
        const __m256d b = reversed(_mm256_loadu_pd(x + n - 4 - k));  // x[n-1-k] .. x[n-4-k]
        _mm256_storeu_pd(sums + k, _mm256_add_pd(a, b));
        _mm256_storeu_pd(differences + k, _mm256_mul_pd(_mm256_sub_pd(a, b), _mm256_loadu_pd(pnts[stage] + k)));
    }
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

// dct64_plain with the four 8-point transforms after the first two splits side by side
// where the processor has AVX: the same operations on the same values.
__attribute__((target("avx"))) void dct64_avx(double* out0, double* out1, const double* samples)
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
    alignas(32) double r[8][4];
    #pragma GCC unroll 16
    for (int m = 0; m < 8; m++)
        _mm256_store_pd(r[m], results[m]);
    // Back through the two splits: lanes 0 and 1 give G, lanes 2 and 3 give H.
    double G[16], H[16];
    #pragma GCC unroll 16
    for (int m = 0; m < 7; m++) {
        G[2 * m] = r[m][0];
        G[2 * m + 1] = r[m][1] + r[m + 1][1];
        H[2 * m] = r[m][2];
        H[2 * m + 1] = r[m][3] + r[m + 1][3];
    }
    G[14] = r[7][0];
    G[15] = r[7][1];
    H[14] = r[7][2];
    H[15] = r[7][3];
    double X[32];
    #pragma GCC unroll 16
    for (int m = 0; m < 15; m++) {
        X[2 * m] = G[m];
        X[2 * m + 1] = H[m] + H[m + 1];
    }
    X[30] = G[15];
    X[31] = H[15];
    #pragma GCC unroll 16
    for (int r0 = 0; r0 <= 16; r0++)
        out0[r0] = X[16 - r0];
    #pragma GCC unroll 16
    for (int r1 = 0; r1 < 16; r1++)
        out1[r1] = X[16 + r1];
}
#endif

void dct64(double* out0, double* out1, const double* samples)
{
#if MUPA_DECODER_AVX
    if (use_avx) {
        dct64_avx(out0, out1, samples);
        return;
    }
#endif
#if MUPA_DECODER_SSE2
    dct64_sse2(out0, out1, samples);
#else
    dct64_plain(out0, out1, samples);
#endif
}

// History element of row r (0-16) in column k (0-15).
#define HIST(k, r) h[SYNTH_COLUMN_STRIDE * (k) + (r)]

void synth_window_plain(const double* h, int q, double* s)
{
    const double* w = decwin + 16 - q;
    for (int j = 0; j < 16; j++, w += 32) {
        double sum = w[0] * HIST(0, j);
        sum -= w[1] * HIST(1, j);
        sum += w[2] * HIST(2, j);
        sum -= w[3] * HIST(3, j);
        sum += w[4] * HIST(4, j);
        sum -= w[5] * HIST(5, j);
        sum += w[6] * HIST(6, j);
        sum -= w[7] * HIST(7, j);
        sum += w[8] * HIST(8, j);
        sum -= w[9] * HIST(9, j);
        sum += w[10] * HIST(10, j);
        sum -= w[11] * HIST(11, j);
        sum += w[12] * HIST(12, j);
        sum -= w[13] * HIST(13, j);
        sum += w[14] * HIST(14, j);
        sum -= w[15] * HIST(15, j);
        s[j] = sum;
    }
    {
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
    // Outputs 17-31 read rows 15 down to 1 and the window backwards.
    w = decwin + 496 + q;
    for (int j = 17; j < 32; j++, w -= 32) {
        const int r = 32 - j;
        double sum = -w[-1] * HIST(0, r);
        sum -= w[-2] * HIST(1, r);
        sum -= w[-3] * HIST(2, r);
        sum -= w[-4] * HIST(3, r);
        sum -= w[-5] * HIST(4, r);
        sum -= w[-6] * HIST(5, r);
        sum -= w[-7] * HIST(6, r);
        sum -= w[-8] * HIST(7, r);
        sum -= w[-9] * HIST(8, r);
        sum -= w[-10] * HIST(9, r);
        sum -= w[-11] * HIST(10, r);
        sum -= w[-12] * HIST(11, r);
        sum -= w[-13] * HIST(12, r);
        sum -= w[-14] * HIST(13, r);
        sum -= w[-15] * HIST(14, r);
        sum -= w[0] * HIST(15, r);
        s[j] = sum;
    }
}

void synth_round_plain(const double* sums, int16_t* pcm, int* clip)
{
    for (int j = 0; j < 32; j++)
        pcm[j] = synth_round_clip(sums[j], clip);
}

#if MUPA_DECODER_SSE2
// Output 31 (row 1) as the plain path sums it; the vector paths have no partner lane for it.
inline double output_31(const double* h, int q)
{
    const double* w = decwin + 496 + q - 32 * 14;
    double sum = -w[-1] * HIST(0, 1);
    sum -= w[-2] * HIST(1, 1);
    sum -= w[-3] * HIST(2, 1);
    sum -= w[-4] * HIST(3, 1);
    sum -= w[-5] * HIST(4, 1);
    sum -= w[-6] * HIST(5, 1);
    sum -= w[-7] * HIST(6, 1);
    sum -= w[-8] * HIST(7, 1);
    sum -= w[-9] * HIST(8, 1);
    sum -= w[-10] * HIST(9, 1);
    sum -= w[-11] * HIST(10, 1);
    sum -= w[-12] * HIST(11, 1);
    sum -= w[-13] * HIST(12, 1);
    sum -= w[-14] * HIST(13, 1);
    sum -= w[-15] * HIST(14, 1);
    sum -= w[0] * HIST(15, 1);
    return sum;
}

// Two outputs at once, one per lane: the same products and sums in the same order as the
// plain path, so the same values. Outputs j and j + 1 use rows j and j + 1, which lie side
// by side in a column, and window values 32 apart (window_pairs).
void synth_window_sse2(const double* h, int q, double* s)
{
    const __m128d negate = _mm_set1_pd(-0.0);
    #pragma GCC unroll 16
    for (int j = 0; j < 16; j += 2) {
        const double* w = window_pairs[16 - q + 32 * j];
        auto term = [&](int k) { return _mm_mul_pd(_mm_load_pd(w + 2 * k), _mm_load_pd(&HIST(k, j))); };
        __m128d sum = term(0);
        sum = _mm_sub_pd(sum, term(1));
        sum = _mm_add_pd(sum, term(2));
        sum = _mm_sub_pd(sum, term(3));
        sum = _mm_add_pd(sum, term(4));
        sum = _mm_sub_pd(sum, term(5));
        sum = _mm_add_pd(sum, term(6));
        sum = _mm_sub_pd(sum, term(7));
        sum = _mm_add_pd(sum, term(8));
        sum = _mm_sub_pd(sum, term(9));
        sum = _mm_add_pd(sum, term(10));
        sum = _mm_sub_pd(sum, term(11));
        sum = _mm_add_pd(sum, term(12));
        sum = _mm_sub_pd(sum, term(13));
        sum = _mm_add_pd(sum, term(14));
        sum = _mm_sub_pd(sum, term(15));
        _mm_storeu_pd(s + j, sum);
    }
    {
        const double* w = decwin + 16 - q + 512;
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
    // Outputs j + 1 and j (lanes 0 and 1) read rows r - 1 and r, r = 32 - j; output j's
    // window starts at decwin + base, output j + 1's 32 values before it.
    #pragma GCC unroll 16
    for (int j = 17; j < 31; j += 2) {
        const int r = 32 - j;
        const int base = 496 + q - 32 * (j - 17) - 32;
        auto term = [&](int offset, int k) {
            return _mm_mul_pd(_mm_load_pd(window_pairs[base + offset]), _mm_load_pd(&HIST(k, r - 1)));
        };
        __m128d sum = _mm_xor_pd(term(-1, 0), negate);
        sum = _mm_sub_pd(sum, term(-2, 1));
        sum = _mm_sub_pd(sum, term(-3, 2));
        sum = _mm_sub_pd(sum, term(-4, 3));
        sum = _mm_sub_pd(sum, term(-5, 4));
        sum = _mm_sub_pd(sum, term(-6, 5));
        sum = _mm_sub_pd(sum, term(-7, 6));
        sum = _mm_sub_pd(sum, term(-8, 7));
        sum = _mm_sub_pd(sum, term(-9, 8));
        sum = _mm_sub_pd(sum, term(-10, 9));
        sum = _mm_sub_pd(sum, term(-11, 10));
        sum = _mm_sub_pd(sum, term(-12, 11));
        sum = _mm_sub_pd(sum, term(-13, 12));
        sum = _mm_sub_pd(sum, term(-14, 13));
        sum = _mm_sub_pd(sum, term(-15, 14));
        sum = _mm_sub_pd(sum, term(0, 15));
        _mm_storeh_pd(s + j, sum);
        _mm_storel_pd(s + j + 1, sum);
    }
    s[31] = output_31(h, q);
}

// As synth_round_plain, two sums at a time. When every sum lies within the 16-bit range
// (the usual case) no sum clips, and adding half with the sum's sign and cutting off the
// fraction rounds as synth_round_clip does (a zero of either sign gives 0 both ways);
// otherwise the plain path rounds the slot.
void synth_round_sse2(const double* sums, int16_t* pcm, int* clip)
{
    __m128d highest = _mm_loadu_pd(sums);
    __m128d lowest = highest;
    #pragma GCC unroll 16
    for (int j = 2; j < 32; j += 2) {
        const __m128d v = _mm_loadu_pd(sums + j);
        highest = _mm_max_pd(highest, v);
        lowest = _mm_min_pd(lowest, v);
    }
    const __m128d out = _mm_or_pd(_mm_cmpgt_pd(highest, _mm_set1_pd(32767.0)),
                                  _mm_cmplt_pd(lowest, _mm_set1_pd(-32768.0)));
    // A NaN sum also takes the plain path (max and min pass it on, only ordered compares).
    const __m128d unordered = _mm_or_pd(_mm_cmpunord_pd(highest, highest), _mm_cmpunord_pd(lowest, lowest));
    if (_mm_movemask_pd(_mm_or_pd(out, unordered)) != 0) {
        synth_round_plain(sums, pcm, clip);
        return;
    }
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d half = _mm_set1_pd(0.5);
    #pragma GCC unroll 16
    for (int j = 0; j < 32; j += 8) {
        __m128i words[4];
        #pragma GCC unroll 16
        for (int g = 0; g < 4; g++) {
            const __m128d v = _mm_loadu_pd(sums + j + 2 * g);
            const __m128d offset = _mm_or_pd(_mm_and_pd(v, sign), half);
            words[g] = _mm_cvttpd_epi32(_mm_add_pd(v, offset));
        }
        const __m128i low = _mm_unpacklo_epi64(words[0], words[1]);
        const __m128i high = _mm_unpacklo_epi64(words[2], words[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + j), _mm_packs_epi32(low, high));
    }
}
#endif

#if MUPA_DECODER_AVX
bool synth_avx_available()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

// (p[3], x[0], x[1], x[2]): x moved up one lane, the last of p below it.
MUPA_AVX_INLINE __m256d shifted_in(__m256d p, __m256d x)
{
    return _mm256_shuffle_pd(_mm256_permute2f128_pd(p, x, 0x21), x, 0x5);
}

// One term of four outputs: window values times history values.
__attribute__((target("avx"), always_inline)) inline __m256d quad_product(const double* w, const double* h)
{
    return _mm256_mul_pd(_mm256_load_pd(w), _mm256_loadu_pd(h));
}

// Outputs 29 and 30 (rows 3 and 2) and 31 (row 1) as the SSE2 path does them, then outputs
// 16-31 (s16 and the three groups of four in quads, highest first) stored four at a time on
// the same boundaries as the first half, so the rounding reads each group back from one store.
__attribute__((target("avx"), always_inline)) inline void store_upper_outputs(const double* h, int q, double s16,
                                                                             const __m256d quads[3], double* s)
{
    __m128d pair;
    {
        const int r = 3;
        const int base = 496 + q - 32 * 12 - 32;
        auto term = [&](int offset, int k) {
            return _mm_mul_pd(_mm_load_pd(window_pairs[base + offset]), _mm_load_pd(&HIST(k, r - 1)));
        };
        const __m128d negate2 = _mm_set1_pd(-0.0);
        __m128d sum = _mm_xor_pd(term(-1, 0), negate2);
        sum = _mm_sub_pd(sum, term(-2, 1));
        sum = _mm_sub_pd(sum, term(-3, 2));
        sum = _mm_sub_pd(sum, term(-4, 3));
        sum = _mm_sub_pd(sum, term(-5, 4));
        sum = _mm_sub_pd(sum, term(-6, 5));
        sum = _mm_sub_pd(sum, term(-7, 6));
        sum = _mm_sub_pd(sum, term(-8, 7));
        sum = _mm_sub_pd(sum, term(-9, 8));
        sum = _mm_sub_pd(sum, term(-10, 9));
        sum = _mm_sub_pd(sum, term(-11, 10));
        sum = _mm_sub_pd(sum, term(-12, 11));
        sum = _mm_sub_pd(sum, term(-13, 12));
        sum = _mm_sub_pd(sum, term(-14, 13));
        sum = _mm_sub_pd(sum, term(-15, 14));
        sum = _mm_sub_pd(sum, term(0, 15));
        pair = sum;  // outputs 30 and 29
    }
    const double s31 = output_31(h, q);
    const __m256d first = _mm256_set_pd(s16, 0.0, 0.0, 0.0);
    const __m256d last = _mm256_set_pd(0.0, s31, _mm_cvtsd_f64(pair), _mm_cvtsd_f64(_mm_unpackhi_pd(pair, pair)));
    _mm256_storeu_pd(s + 16, shifted_in(first, quads[0]));
    _mm256_storeu_pd(s + 20, shifted_in(quads[0], quads[1]));
    _mm256_storeu_pd(s + 24, shifted_in(quads[1], quads[2]));
    _mm256_storeu_pd(s + 28, shifted_in(quads[2], last));
}

// synth_window_sse2 four outputs at a time where the processor has AVX: rows j to j + 3
// lie side by side in a column. The same products and sums per lane.
__attribute__((target("avx"))) void synth_window_avx(const double* h, int q, double* s)
{
    const __m256d negate = _mm256_set1_pd(-0.0);
    // Outputs 0-15 in four groups (rows j to j + 3 lie side by side in a column) and outputs
    // 17-28 in three, reversed: outputs j + 3 .. j (lanes 0 to 3) read rows r - 3 .. r,
    // r = 32 - j, output j's window starting at decwin + 496 + q - 32 (j - 17) and output
    // j + 3's 96 values before it. The seven sums advance a term at a time side by side, so
    // their chains of additions overlap; each lane's products and sums are the plain
    // path's, in its order.
    const double* first_half[4];
    for (int g = 0; g < 4; g++)
        first_half[g] = window_quads[16 - q + 32 * 4 * g];
    const double (*second_half[3])[4];
    for (int g = 0; g < 3; g++)
        second_half[g] = window_quads + (496 + q - 32 * 4 * g - 96);
    __m256d low[4], high[3];
    #pragma GCC unroll 4
    for (int g = 0; g < 4; g++)
        low[g] = quad_product(first_half[g], &HIST(0, 4 * g));
    #pragma GCC unroll 3
    for (int g = 0; g < 3; g++)
        high[g] = _mm256_xor_pd(quad_product(second_half[g][-1], &HIST(0, 15 - 4 * g - 3)), negate);
    #pragma GCC unroll 15
    for (int k = 1; k < 16; k++) {
        #pragma GCC unroll 4
        for (int g = 0; g < 4; g++) {
            const __m256d t = quad_product(first_half[g] + 4 * k, &HIST(k, 4 * g));
            low[g] = (k & 1) ? _mm256_sub_pd(low[g], t) : _mm256_add_pd(low[g], t);
        }
        const int offset = k == 15 ? 0 : -(k + 1);
        #pragma GCC unroll 3
        for (int g = 0; g < 3; g++)
            high[g] = _mm256_sub_pd(high[g], quad_product(second_half[g][offset], &HIST(k, 15 - 4 * g - 3)));
    }
    #pragma GCC unroll 4
    for (int g = 0; g < 4; g++)
        _mm256_storeu_pd(s + 4 * g, low[g]);
    double s16;
    {
        const double* w = decwin + 16 - q + 512;
        double sum = w[0] * HIST(0, 16);
        sum += w[2] * HIST(2, 16);
        sum += w[4] * HIST(4, 16);
        sum += w[6] * HIST(6, 16);
        sum += w[8] * HIST(8, 16);
        sum += w[10] * HIST(10, 16);
        sum += w[12] * HIST(12, 16);
        sum += w[14] * HIST(14, 16);
        s16 = sum;
    }
    // Lanes in reverse order: output j first.
    __m256d quads[3];
    #pragma GCC unroll 3
    for (int g = 0; g < 3; g++) {
        const __m256d halves_swapped = _mm256_permute2f128_pd(high[g], high[g], 1);
        quads[g] = _mm256_permute_pd(halves_swapped, 5);
    }
    store_upper_outputs(h, q, s16, quads, s);
}

bool synth_avx512_available()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

// One term of eight outputs: window values times history values.
__attribute__((target("avx512f"), always_inline)) inline __m512d oct_product(const double* w, const double* h)
{
    return _mm512_mul_pd(_mm512_load_pd(w), _mm512_loadu_pd(h));
}

// synth_window_avx with eight lanes where the processor has AVX-512: outputs 0-7 and 8-15
// (rows 0-7 and 8-15 of a column side by side) and 24 .. 17 (rows 8 .. 15) eight at a time,
// outputs 28 .. 25 four at a time, the rest as the AVX path does them. The same products
// and sums per lane.
__attribute__((target("avx512f"))) void synth_window_avx512(const double* h, int q, double* s)
{
    const __m512d negate8 = _mm512_set1_pd(-0.0);
    const __m256d negate4 = _mm256_set1_pd(-0.0);
    const double (*first_half[2])[8] = {window_octs + (16 - q), window_octs + (16 - q + 256)};
    // Outputs 24 .. 17: rows 8 .. 15, output 17's window at decwin + 496 + q, 224 values on.
    const double (*upper)[8] = window_octs + (496 + q - 224);
    // Outputs 28 .. 25: rows 4 .. 7, output 25's window at decwin + 496 + q - 256.
    const double (*lower)[4] = window_quads + (496 + q - 256 - 96);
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
    double s16;
    {
        const double* w = decwin + 16 - q + 512;
        double sum = w[0] * HIST(0, 16);
        sum += w[2] * HIST(2, 16);
        sum += w[4] * HIST(4, 16);
        sum += w[6] * HIST(6, 16);
        sum += w[8] * HIST(8, 16);
        sum += w[10] * HIST(10, 16);
        sum += w[12] * HIST(12, 16);
        sum += w[14] * HIST(14, 16);
        s16 = sum;
    }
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

// synth_round_sse2 four sums at a time where the processor has AVX; the same results.
__attribute__((target("avx"))) void synth_round_avx(const double* sums, int16_t* pcm, int* clip)
{
    __m256d highest = _mm256_loadu_pd(sums);
    __m256d lowest = highest;
    #pragma GCC unroll 8
    for (int j = 4; j < 32; j += 4) {
        const __m256d v = _mm256_loadu_pd(sums + j);
        highest = _mm256_max_pd(highest, v);
        lowest = _mm256_min_pd(lowest, v);
    }
    const __m256d out = _mm256_or_pd(_mm256_cmp_pd(highest, _mm256_set1_pd(32767.0), _CMP_GT_OQ),
                                     _mm256_cmp_pd(lowest, _mm256_set1_pd(-32768.0), _CMP_LT_OQ));
    const __m256d unordered = _mm256_or_pd(_mm256_cmp_pd(highest, highest, _CMP_UNORD_Q),
                                           _mm256_cmp_pd(lowest, lowest, _CMP_UNORD_Q));
    if (_mm256_movemask_pd(_mm256_or_pd(out, unordered)) != 0) {
        synth_round_plain(sums, pcm, clip);
        return;
    }
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d half = _mm256_set1_pd(0.5);
    #pragma GCC unroll 4
    for (int j = 0; j < 32; j += 8) {
        const __m256d a = _mm256_loadu_pd(sums + j);
        const __m256d b = _mm256_loadu_pd(sums + j + 4);
        const __m128i first = _mm256_cvttpd_epi32(_mm256_add_pd(a, _mm256_or_pd(_mm256_and_pd(a, sign), half)));
        const __m128i second = _mm256_cvttpd_epi32(_mm256_add_pd(b, _mm256_or_pd(_mm256_and_pd(b, sign), half)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + j), _mm_packs_epi32(first, second));
    }
}
#endif

#undef HIST

namespace {

inline void synth_window(const double* h, int q, double* s)
{
#if MUPA_DECODER_AVX
    if (use_avx512) {
        synth_window_avx512(h, q, s);
        return;
    }
    if (use_avx) {
        synth_window_avx(h, q, s);
        return;
    }
#endif
#if MUPA_DECODER_SSE2
    synth_window_sse2(h, q, s);
#else
    synth_window_plain(h, q, s);
#endif
}

inline void synth_round(const double* sums, int16_t* pcm, int* clip)
{
#if MUPA_DECODER_AVX
    if (use_avx) {
        synth_round_avx(sums, pcm, clip);
        return;
    }
#endif
#if MUPA_DECODER_SSE2
    synth_round_sse2(sums, pcm, clip);
#else
    synth_round_plain(sums, pcm, clip);
#endif
}

// Matrixing of one time slot into the channel's history ring, then the window sums.
inline void synth_sums(decoder_state* mp, const double* band_samples, int channel, double* s)
{
    double (*buf)[SYNTH_HISTORY_SIZE] = mp->synth_history[channel & 1];
    int pos = mp->synth_pos;
    if (channel == 0)
        pos = (pos - 1) & 15;

    const double* h;
    int q;
    if (pos & 1) {
        dct64(buf[1] + SYNTH_COLUMN_STRIDE * ((pos + 1) & 15), buf[0] + SYNTH_COLUMN_STRIDE * pos, band_samples);
        h = buf[0];
        q = pos;
    } else {
        dct64(buf[0] + SYNTH_COLUMN_STRIDE * pos, buf[1] + SYNTH_COLUMN_STRIDE * (pos + 1), band_samples);
        h = buf[1];
        q = pos + 1;
    }
    if (channel == 0)
        mp->synth_pos = pos;
    synth_window(h, q, s);
}

}  // namespace

void synth_1to1_sums(decoder_state* mp, const double* band_samples, int channel, double* sums)
{
    synth_sums(mp, band_samples, channel, sums);
}

int synth_1to1(decoder_state* mp, const double* band_samples, int channel, unsigned char* out, int* pnt)
{
    double sums[32];
    synth_sums(mp, band_samples, channel, sums);
    int clip = 0;
    int16_t pcm[32];
    synth_round(sums, pcm, &clip);
#if MUPA_DECODER_SSE2
    // Four sample pairs (one 32-bit word each, left in the low half) at a time: this
    // channel's half replaced, the other channel's kept.
    unsigned char* o = out + *pnt;
    const bool right = (channel & 1) != 0;
    const __m128i keep = _mm_set1_epi32(right ? 0x0000FFFF : static_cast<int>(0xFFFF0000u));
    const __m128i zero = _mm_setzero_si128();
    for (int j = 0; j < 32; j += 8) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm + j));
        __m128i first = _mm_unpacklo_epi16(p, zero);
        __m128i second = _mm_unpackhi_epi16(p, zero);
        if (right) {
            first = _mm_slli_epi32(first, 16);
            second = _mm_slli_epi32(second, 16);
        }
        __m128i* at = reinterpret_cast<__m128i*>(o + 4 * j);
        _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(at), keep), first));
        _mm_storeu_si128(at + 1, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(at + 1), keep), second));
    }
#else
    unsigned char* o = out + *pnt + (channel & 1) * 2;
    for (int j = 0; j < 32; j++, o += 4)
        std::memcpy(o, pcm + j, 2);
#endif
    *pnt += 128;
    return clip;
}

int synth_1to1_mono(decoder_state* mp, const double* band_samples, unsigned char* out, int* pnt)
{
    double sums[32];
    synth_sums(mp, band_samples, 0, sums);
    int clip = 0;
    int16_t pcm[32];
    synth_round(sums, pcm, &clip);
    std::memcpy(out + *pnt, pcm, sizeof pcm);
    *pnt += 64;
    return clip;
}
