// Windowed fast Hartley transforms (radix 2, decimation in time).
#include "analysis/fft.h"

#include <cmath>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "encoder_state.h"
#include "wide_vectors.h"

#if MUPA_HAVE_AVX2_PATHS
#include <immintrin.h>
#endif

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int MAX_POINTS = 1024;

template <int Bits>
struct bit_reversal {
    int index[1 << Bits];
    constexpr bit_reversal() : index() {
        for (int i = 0; i < (1 << Bits); ++i) {
            int r = 0;
            for (int b = 0; b < Bits; ++b) {
                if (i & (1 << b)) r |= 1 << (Bits - 1 - b);
            }
            index[i] = r;
        }
    }
};

constexpr bit_reversal<10> reverse_long{};
constexpr bit_reversal<8> reverse_short{};
constexpr bit_reversal<5> reverse_5{};
constexpr bit_reversal<3> reverse_3{};
constexpr bit_reversal<2> reverse_2{};

// cos and sin of 2 pi j / 1024 for j = 0..255, in single precision; and the
// same values laid out per stage: stage_c[h / 2 + k] = c[k (512 / h)] for the
// stage merging blocks of 2h (h = 2, 4, ..., 512), so a stage reads them in order.
struct twiddles {
    float c[MAX_POINTS / 4];
    float s[MAX_POINTS / 4];
    // Eight entries past the end: the last group of a stage reads one value
    // beyond its own, for a lane whose result is replaced.
    float stage_c[MAX_POINTS / 2 + 8] = {};
    float stage_s[MAX_POINTS / 2 + 8] = {};
    twiddles() {
        for (int j = 0; j < MAX_POINTS / 4; ++j) {
            c[j] = static_cast<float>(std::cos(2.0 * PI * j / MAX_POINTS));
            s[j] = static_cast<float>(std::sin(2.0 * PI * j / MAX_POINTS));
        }
        for (int h = 2; h < MAX_POINTS; h *= 2) {
            const int stride = (MAX_POINTS / 2) / h;
            for (int k = 0; k < h / 2; ++k) {
                stage_c[h / 2 + k] = c[k * stride];
                stage_s[h / 2 + k] = s[k * stride];
            }
        }
    }
};

#if defined(__SSE2__)
inline __m128 reversed(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
#endif

const twiddles& twiddle_table() {
    static const twiddles table;
    return table;
}

#if defined(__SSE2__)
// The pair pass and the stages h = 2 .. Block / 2 stay inside blocks of Block
// values. They run on four blocks at once: lane b of d[j] is value j of block
// b, and every value goes through the scalar form's operations.
// The stage h of fht on one block of 2h registers (four blocks' values).
template <int H>
inline void merge_four_blocks(__m128* e, const twiddles& tw) {
    constexpr int stride = (MAX_POINTS / 2) / H;
    constexpr int quarter = H / 2;
    __m128* o = e + H;
    {
        const __m128 x = e[0], y = o[0];
        e[0] = _mm_add_ps(x, y);
        o[0] = _mm_sub_ps(x, y);
    }
    {
        const __m128 x = e[quarter], y = o[quarter];
        e[quarter] = _mm_add_ps(x, y);
        o[quarter] = _mm_sub_ps(x, y);
    }
#pragma GCC unroll 8
    for (int k = 1; k < quarter; ++k) {
        const int kk = H - k;
        const __m128 c = _mm_set1_ps(tw.c[k * stride]);
        const __m128 s = _mm_set1_ps(tw.s[k * stride]);
        const __m128 t1 = _mm_add_ps(_mm_mul_ps(c, o[k]), _mm_mul_ps(s, o[kk]));
        const __m128 t2 = _mm_sub_ps(_mm_mul_ps(s, o[k]), _mm_mul_ps(c, o[kk]));
        const __m128 ek = e[k];
        const __m128 ekk = e[kk];
        e[k] = _mm_add_ps(ek, t1);
        o[k] = _mm_sub_ps(ek, t1);
        e[kk] = _mm_add_ps(ekk, t2);
        o[kk] = _mm_sub_ps(ekk, t2);
    }
}

// The pair pass and the stages h = 2 .. Block / 2 stay inside blocks of Block
// values. They run on four blocks at once: lane b of d[j] is value j of block
// b, and every value goes through the scalar form's operations. The pair pass
// and stage 2 run four values at a time in registers, stages 4 and 8 on each
// sixteen values, then stage 16: every value still meets its operations in
// the stage order.
template <int Block>
inline void stages_of_four_blocks(__m128 (&d)[Block], const twiddles& tw) {
    static_assert(Block == 16 || Block == 32, "blocks of 16 or 32 values");
#pragma GCC unroll 8
    for (int g = 0; g < Block; g += 4) {
        const __m128 a0 = d[g], a1 = d[g + 1], a2 = d[g + 2], a3 = d[g + 3];
        const __m128 p0 = _mm_add_ps(a0, a1), p1 = _mm_sub_ps(a0, a1);
        const __m128 p2 = _mm_add_ps(a2, a3), p3 = _mm_sub_ps(a2, a3);
        d[g] = _mm_add_ps(p0, p2);
        d[g + 2] = _mm_sub_ps(p0, p2);
        d[g + 1] = _mm_add_ps(p1, p3);
        d[g + 3] = _mm_sub_ps(p1, p3);
    }
    for (int g = 0; g < Block; g += 16) {
        merge_four_blocks<4>(d + g, tw);
        merge_four_blocks<4>(d + g + 8, tw);
        merge_four_blocks<8>(d + g, tw);
    }
    if constexpr (Block == 32) merge_four_blocks<16>(d, tw);
}

// Lane b of d[j] back as value j of the block at blocks[b].
template <int Block>
inline void store_four_blocks(const __m128 (&d)[Block], float* const blocks[4]) {
    for (int q = 0; q < Block / 4; ++q) {
        __m128 r0 = d[4 * q], r1 = d[4 * q + 1], r2 = d[4 * q + 2], r3 = d[4 * q + 3];
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(blocks[0] + 4 * q, r0);
        _mm_storeu_ps(blocks[1] + 4 * q, r1);
        _mm_storeu_ps(blocks[2] + 4 * q, r2);
        _mm_storeu_ps(blocks[3] + 4 * q, r3);
    }
}

template <int Block>
void first_stages_of_four_blocks(float* data, const twiddles& tw) {
    __m128 d[Block];
    for (int q = 0; q < Block / 4; ++q) {
        __m128 r0 = _mm_loadu_ps(data + 4 * q);
        __m128 r1 = _mm_loadu_ps(data + Block + 4 * q);
        __m128 r2 = _mm_loadu_ps(data + 2 * Block + 4 * q);
        __m128 r3 = _mm_loadu_ps(data + 3 * Block + 4 * q);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        d[4 * q] = r0;
        d[4 * q + 1] = r1;
        d[4 * q + 2] = r2;
        d[4 * q + 3] = r3;
    }
    stages_of_four_blocks<Block>(d, tw);
    float* const blocks[4] = {data, data + Block, data + 2 * Block, data + 3 * Block};
    store_four_blocks<Block>(d, blocks);
}
#endif

#if defined(__SSE2__)
// later_stage_lines_wide with four lines at a time; the last group holds lines
// quarter - 3 .. quarter, line quarter in lane 3.
void later_stage_lines(float* e, float* o, const float* sc, const float* ss, int h, int quarter) {
    const __m128 last = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
    for (int k = 1;; k += 4) {
        const int kk = h - k - 3;  // lowest of the four partners
        const __m128 c = _mm_loadu_ps(sc + k);
        const __m128 s = _mm_loadu_ps(ss + k);
        const __m128 ok = _mm_loadu_ps(o + k);
        const __m128 okk = reversed(_mm_loadu_ps(o + kk));
        const __m128 t1 = _mm_add_ps(_mm_mul_ps(c, ok), _mm_mul_ps(s, okk));
        const __m128 t2 = _mm_sub_ps(_mm_mul_ps(s, ok), _mm_mul_ps(c, okk));
        const __m128 ek = _mm_loadu_ps(e + k);
        const __m128 ekk = reversed(_mm_loadu_ps(e + kk));
        if (k + 4 <= quarter) {
            _mm_storeu_ps(e + k, _mm_add_ps(ek, t1));
            _mm_storeu_ps(o + k, _mm_sub_ps(ek, t1));
            _mm_storeu_ps(e + kk, reversed(_mm_add_ps(ekk, t2)));
            _mm_storeu_ps(o + kk, reversed(_mm_sub_ps(ekk, t2)));
            continue;
        }
        const __m128 sum = _mm_and_ps(last, _mm_add_ps(ek, ok));
        const __m128 diff = _mm_and_ps(last, _mm_sub_ps(ek, ok));
        _mm_storeu_ps(e + k, _mm_or_ps(_mm_andnot_ps(last, _mm_add_ps(ek, t1)), sum));
        _mm_storeu_ps(o + k, _mm_or_ps(_mm_andnot_ps(last, _mm_sub_ps(ek, t1)), diff));
        _mm_storeu_ps(e + kk, reversed(_mm_or_ps(_mm_andnot_ps(last, _mm_add_ps(ekk, t2)), sum)));
        _mm_storeu_ps(o + kk, reversed(_mm_or_ps(_mm_andnot_ps(last, _mm_sub_ps(ekk, t2)), diff)));
        return;
    }
}
#endif

#if MUPA_HAVE_AVX2_PATHS
// merge_four_blocks on eight blocks.
template <int H>
MUPA_AVX2_FUNCTION inline void merge_eight_blocks(__m256* e, const twiddles& tw) {
    constexpr int stride = (MAX_POINTS / 2) / H;
    constexpr int quarter = H / 2;
    __m256* o = e + H;
    {
        const __m256 x = e[0], y = o[0];
        e[0] = _mm256_add_ps(x, y);
        o[0] = _mm256_sub_ps(x, y);
    }
    {
        const __m256 x = e[quarter], y = o[quarter];
        e[quarter] = _mm256_add_ps(x, y);
        o[quarter] = _mm256_sub_ps(x, y);
    }
#pragma GCC unroll 8
    for (int k = 1; k < quarter; ++k) {
        const int kk = H - k;
        const __m256 c = _mm256_set1_ps(tw.c[k * stride]);
        const __m256 s = _mm256_set1_ps(tw.s[k * stride]);
        const __m256 t1 = _mm256_add_ps(_mm256_mul_ps(c, o[k]), _mm256_mul_ps(s, o[kk]));
        const __m256 t2 = _mm256_sub_ps(_mm256_mul_ps(s, o[k]), _mm256_mul_ps(c, o[kk]));
        const __m256 ek = e[k];
        const __m256 ekk = e[kk];
        e[k] = _mm256_add_ps(ek, t1);
        o[k] = _mm256_sub_ps(ek, t1);
        e[kk] = _mm256_add_ps(ekk, t2);
        o[kk] = _mm256_sub_ps(ekk, t2);
    }
}

// stages_of_four_blocks<32> on eight blocks: lane b of d[j] is value j of block b.
MUPA_AVX2_FUNCTION inline void stages_of_eight_blocks(__m256 (&d)[32], const twiddles& tw) {
#pragma GCC unroll 8
    for (int g = 0; g < 32; g += 4) {
        const __m256 a0 = d[g], a1 = d[g + 1], a2 = d[g + 2], a3 = d[g + 3];
        const __m256 p0 = _mm256_add_ps(a0, a1), p1 = _mm256_sub_ps(a0, a1);
        const __m256 p2 = _mm256_add_ps(a2, a3), p3 = _mm256_sub_ps(a2, a3);
        d[g] = _mm256_add_ps(p0, p2);
        d[g + 2] = _mm256_sub_ps(p0, p2);
        d[g + 1] = _mm256_add_ps(p1, p3);
        d[g + 3] = _mm256_sub_ps(p1, p3);
    }
    for (int g = 0; g < 32; g += 16) {
        merge_eight_blocks<4>(d + g, tw);
        merge_eight_blocks<4>(d + g + 8, tw);
        merge_eight_blocks<8>(d + g, tw);
    }
    merge_eight_blocks<16>(d, tw);
}

// Lane b of d[j] back as value j of the block at blocks[b].
MUPA_AVX2_FUNCTION inline void store_eight_blocks(const __m256 (&d)[32], float* const blocks[8]) {
    for (int q = 0; q < 8; ++q) {
        __m128 r0 = _mm256_castps256_ps128(d[4 * q]), r1 = _mm256_castps256_ps128(d[4 * q + 1]);
        __m128 r2 = _mm256_castps256_ps128(d[4 * q + 2]), r3 = _mm256_castps256_ps128(d[4 * q + 3]);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(blocks[0] + 4 * q, r0);
        _mm_storeu_ps(blocks[1] + 4 * q, r1);
        _mm_storeu_ps(blocks[2] + 4 * q, r2);
        _mm_storeu_ps(blocks[3] + 4 * q, r3);
        __m128 u0 = _mm256_extractf128_ps(d[4 * q], 1), u1 = _mm256_extractf128_ps(d[4 * q + 1], 1);
        __m128 u2 = _mm256_extractf128_ps(d[4 * q + 2], 1), u3 = _mm256_extractf128_ps(d[4 * q + 3], 1);
        _MM_TRANSPOSE4_PS(u0, u1, u2, u3);
        _mm_storeu_ps(blocks[4] + 4 * q, u0);
        _mm_storeu_ps(blocks[5] + 4 * q, u1);
        _mm_storeu_ps(blocks[6] + 4 * q, u2);
        _mm_storeu_ps(blocks[7] + 4 * q, u3);
    }
}

// first_stages_of_four_blocks on eight blocks of 32 values.
MUPA_AVX2_FUNCTION void first_stages_of_eight_blocks(float* data, const twiddles& tw) {
    constexpr int Block = 32;
    __m256 d[Block];
    for (int q = 0; q < Block / 4; ++q) {
        __m128 r0 = _mm_loadu_ps(data + 4 * q);
        __m128 r1 = _mm_loadu_ps(data + Block + 4 * q);
        __m128 r2 = _mm_loadu_ps(data + 2 * Block + 4 * q);
        __m128 r3 = _mm_loadu_ps(data + 3 * Block + 4 * q);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        __m128 u0 = _mm_loadu_ps(data + 4 * Block + 4 * q);
        __m128 u1 = _mm_loadu_ps(data + 5 * Block + 4 * q);
        __m128 u2 = _mm_loadu_ps(data + 6 * Block + 4 * q);
        __m128 u3 = _mm_loadu_ps(data + 7 * Block + 4 * q);
        _MM_TRANSPOSE4_PS(u0, u1, u2, u3);
        d[4 * q] = _mm256_insertf128_ps(_mm256_castps128_ps256(r0), u0, 1);
        d[4 * q + 1] = _mm256_insertf128_ps(_mm256_castps128_ps256(r1), u1, 1);
        d[4 * q + 2] = _mm256_insertf128_ps(_mm256_castps128_ps256(r2), u2, 1);
        d[4 * q + 3] = _mm256_insertf128_ps(_mm256_castps128_ps256(r3), u3, 1);
    }
    stages_of_eight_blocks(d, tw);
    float* const blocks[8] = {data,             data + Block,     data + 2 * Block, data + 3 * Block,
                              data + 4 * Block, data + 5 * Block, data + 6 * Block, data + 7 * Block};
    store_eight_blocks(d, blocks);
}

MUPA_AVX2_FUNCTION inline __m256 reversed8(__m256 v) {
    return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// Lines 1 .. quarter of a later stage, eight lines k and their partners h - k
// at a time, each with the scalar form's operations. The last group holds
// lines quarter - 7 .. quarter: line quarter (its own partner) takes the plain
// sum and difference, blended into lane 7 of both halves.
MUPA_AVX2_FUNCTION inline void later_stage_lines_wide(float* e, float* o, const float* sc, const float* ss,
                                               int h, int quarter) {
    for (int k = 1;; k += 8) {
        const int kk = h - k - 7;  // lowest of the eight partners
        const __m256 c = _mm256_loadu_ps(sc + k);
        const __m256 s = _mm256_loadu_ps(ss + k);
        const __m256 ok = _mm256_loadu_ps(o + k);
        const __m256 okk = reversed8(_mm256_loadu_ps(o + kk));
        const __m256 t1 = _mm256_add_ps(_mm256_mul_ps(c, ok), _mm256_mul_ps(s, okk));
        const __m256 t2 = _mm256_sub_ps(_mm256_mul_ps(s, ok), _mm256_mul_ps(c, okk));
        const __m256 ek = _mm256_loadu_ps(e + k);
        const __m256 ekk = reversed8(_mm256_loadu_ps(e + kk));
        if (k + 8 <= quarter) {
            _mm256_storeu_ps(e + k, _mm256_add_ps(ek, t1));
            _mm256_storeu_ps(o + k, _mm256_sub_ps(ek, t1));
            _mm256_storeu_ps(e + kk, reversed8(_mm256_add_ps(ekk, t2)));
            _mm256_storeu_ps(o + kk, reversed8(_mm256_sub_ps(ekk, t2)));
            continue;
        }
        const __m256 sum = _mm256_add_ps(ek, ok);   // lane 7: e[quarter] + o[quarter]
        const __m256 diff = _mm256_sub_ps(ek, ok);  // lane 7: e[quarter] - o[quarter]
        _mm256_storeu_ps(e + k, _mm256_blend_ps(_mm256_add_ps(ek, t1), sum, 0x80));
        _mm256_storeu_ps(o + k, _mm256_blend_ps(_mm256_sub_ps(ek, t1), diff, 0x80));
        _mm256_storeu_ps(e + kk, reversed8(_mm256_blend_ps(_mm256_add_ps(ekk, t2), sum, 0x80)));
        _mm256_storeu_ps(o + kk, reversed8(_mm256_blend_ps(_mm256_sub_ps(ekk, t2), diff, 0x80)));
        return;
    }
}
#endif

void later_stages(float* data, int size, int first, const twiddles& tw);
#if MUPA_HAVE_AVX2_PATHS
MUPA_AVX2_FUNCTION void later_stages_wide(float* data, int size, int first, const twiddles& tw);
#endif

// Windowing and bit reversal fused with the first stages. Value j of block b
// of a transform of 2^(5 + r) points is the windowed sample i with
// i = 2^r reverse5(j) + reverse_r(b): for the blocks whose reverse_r(b) are
// consecutive, lane by lane, that is one run of consecutive samples, so each
// register of first-stage values is one product of window and samples.
#if defined(__SSE2__)
// The 1024-point transform: four groups of eight (AVX2) or eight groups of
// four blocks, blocks 4 reverse3(l) + reverse2(m) (of eight) or
// 8 reverse2(l) + reverse3(m) (of four) in lane l of group m.
void windowed_first_stages_long(const sample_t* x, const float* w, float* out, const twiddles& tw) {
    for (int m = 0; m < 8; ++m) {
        __m128 d[32];
#pragma GCC unroll 32
        for (int j = 0; j < 32; ++j) {
            const int i = 32 * reverse_5.index[j] + 4 * m;
            d[j] = _mm_mul_ps(_mm_loadu_ps(w + i), _mm_loadu_ps(x + i));
        }
        stages_of_four_blocks<32>(d, tw);
        float* const blocks[4] = {out + 32 * (8 * reverse_2.index[0] + reverse_3.index[m]),
                                  out + 32 * (8 * reverse_2.index[1] + reverse_3.index[m]),
                                  out + 32 * (8 * reverse_2.index[2] + reverse_3.index[m]),
                                  out + 32 * (8 * reverse_2.index[3] + reverse_3.index[m])};
        store_four_blocks<32>(d, blocks);
    }
}

// One 256-point transform: two groups of four blocks, block reverse3(4 g + l)
// in lane l of group g. The window is stored as its first half, w[255 - i] = w[i].
void windowed_first_stages_short(const sample_t* x, const float* w, float* out, const twiddles& tw) {
    for (int g = 0; g < 2; ++g) {
        __m128 d[32];
#pragma GCC unroll 32
        for (int j = 0; j < 32; ++j) {
            const int i = 8 * reverse_5.index[j] + 4 * g;
            const __m128 wj = i < 128 ? _mm_loadu_ps(w + i) : reversed(_mm_loadu_ps(w + 252 - i));
            d[j] = _mm_mul_ps(wj, _mm_loadu_ps(x + i));
        }
        stages_of_four_blocks<32>(d, tw);
        float* const blocks[4] = {out + 32 * reverse_3.index[4 * g], out + 32 * reverse_3.index[4 * g + 1],
                                  out + 32 * reverse_3.index[4 * g + 2], out + 32 * reverse_3.index[4 * g + 3]};
        store_four_blocks<32>(d, blocks);
    }
}
#endif

#if MUPA_HAVE_AVX2_PATHS
MUPA_AVX2_FUNCTION void windowed_first_stages_long_wide(const sample_t* x, const float* w, float* out,
                                                        const twiddles& tw) {
    for (int m = 0; m < 4; ++m) {
        __m256 d[32];
#pragma GCC unroll 32
        for (int j = 0; j < 32; ++j) {
            const int i = 32 * reverse_5.index[j] + 8 * m;
            d[j] = _mm256_mul_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(x + i));
        }
        stages_of_eight_blocks(d, tw);
        float* blocks[8];
        for (int l = 0; l < 8; ++l) blocks[l] = out + 32 * (4 * reverse_3.index[l] + reverse_2.index[m]);
        store_eight_blocks(d, blocks);
    }
}

MUPA_AVX2_FUNCTION void windowed_first_stages_short_wide(const sample_t* x, const float* w, float* out,
                                                         const twiddles& tw) {
    __m256 d[32];
#pragma GCC unroll 32
    for (int j = 0; j < 32; ++j) {
        const int i = 8 * reverse_5.index[j];
        const __m256 wj = i < 128 ? _mm256_loadu_ps(w + i) : reversed8(_mm256_loadu_ps(w + 248 - i));
        d[j] = _mm256_mul_ps(wj, _mm256_loadu_ps(x + i));
    }
    stages_of_eight_blocks(d, tw);
    float* blocks[8];
    for (int l = 0; l < 8; ++l) blocks[l] = out + 32 * reverse_3.index[l];
    store_eight_blocks(d, blocks);
}
#endif

}  // namespace

void init_fft(encoder_state* state) {
    for (int i = 0; i < FFT_LONG_SIZE; ++i) {
        state->fft_window_l[i] = static_cast<float>(0.42 - 0.5 * std::cos(2.0 * PI * (i + 0.5) / FFT_LONG_SIZE) +
                                                    0.08 * std::cos(4.0 * PI * (i + 0.5) / FFT_LONG_SIZE));
    }
    for (int i = 0; i < FFT_SHORT_SIZE / 2; ++i) {
        state->fft_window_s[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * PI * (i + 0.5) / FFT_SHORT_SIZE)));
    }
    state->hartley_transform = fht;
    twiddle_table();
}

void fht(float* data, int n) {
    const int size = 2 * n;
    if (n < 1 || size > MAX_POINTS || (size & (size - 1)) != 0) return;
    const twiddles& tw = twiddle_table();

#if MUPA_HAVE_AVX2_PATHS
    const bool wide = wide_vectors_in_use();
#endif
    int first = 2;  // the first stage still to run
#if defined(__SSE2__)
    if (size >= 128) {
        int base = 0;
#if MUPA_HAVE_AVX2_PATHS
        if (wide)
            for (; base + 256 <= size; base += 256) first_stages_of_eight_blocks(data + base, tw);
#endif
        for (; base < size; base += 128) first_stages_of_four_blocks<32>(data + base, tw);
        first = 32;
    } else if (size >= 64) {
        first_stages_of_four_blocks<16>(data, tw);
        first = 16;
    }
#endif
    if (first == 2) {
        for (int i = 0; i < size; i += 2) {
            const float a = data[i];
            const float b = data[i + 1];
            data[i] = a + b;
            data[i + 1] = a - b;
        }
    }
    later_stages(data, size, first, tw);
}

namespace {

// The stages h = first .. size / 2 of fht, which merge blocks of 2h values.
void later_stages(float* data, int size, int first, const twiddles& tw) {
#if MUPA_HAVE_AVX2_PATHS
    const bool wide = wide_vectors_in_use();
    if (wide && first >= 16) {
        later_stages_wide(data, size, first, tw);
        return;
    }
#endif
    // Each stage merges the transforms E (first half) and O (second half) of
    // blocks of 2h values: H[k] = E[k] + cos(t k) O[k] + sin(t k) O[h - k],
    // t = 2 pi / 2h, with lines k and h - k handled together.
    for (int h = first; h < size; h *= 2) {
        const int stride = (MAX_POINTS / 2) / h;
        const int quarter = h / 2;
        for (int base = 0; base < size; base += 2 * h) {
            float* e = data + base;
            float* o = e + h;
            {
                const float x = e[0], y = o[0];
                e[0] = x + y;
                o[0] = x - y;
            }
#if defined(__SSE2__)
            if (quarter >= 8) {
                const float* sc = tw.stage_c + quarter;
                const float* ss = tw.stage_s + quarter;
#if MUPA_HAVE_AVX2_PATHS
                if (wide)
                    later_stage_lines_wide(e, o, sc, ss, h, quarter);
                else
#endif
                    later_stage_lines(e, o, sc, ss, h, quarter);
                continue;
            }
#endif
            {
                const float x = e[quarter], y = o[quarter];
                e[quarter] = x + y;
                o[quarter] = x - y;
            }
            int k = 1;
            for (; k < quarter; ++k) {
                const int kk = h - k;
                const float c = tw.c[k * stride];
                const float s = tw.s[k * stride];
                const float t1 = c * o[k] + s * o[kk];
                const float t2 = s * o[k] - c * o[kk];
                const float ek = e[k];
                const float ekk = e[kk];
                e[k] = ek + t1;
                o[k] = ek - t1;
                e[kk] = ekk + t2;
                o[kk] = ekk - t2;
            }
        }
    }
}

#if MUPA_HAVE_AVX2_PATHS
// later_stages with the AVX2 line groups, for first >= 16.
MUPA_AVX2_FUNCTION void later_stages_wide(float* data, int size, int first, const twiddles& tw) {
    for (int h = first; h < size; h *= 2) {
        const int quarter = h / 2;
        const float* sc = tw.stage_c + quarter;
        const float* ss = tw.stage_s + quarter;
        for (int base = 0; base < size; base += 2 * h) {
            float* e = data + base;
            float* o = e + h;
            const float x = e[0], y = o[0];
            e[0] = x + y;
            o[0] = x - y;
            later_stage_lines_wide(e, o, sc, ss, h, quarter);
        }
    }
}
#endif

}  // namespace

void fft_long(const encoder_state* state, float out[1024], int ch, const sample_t* const buffers[2]) {
    const sample_t* x = buffers[ch];
    const float* w = state->fft_window_l;
#if defined(__SSE2__)
    if (state->hartley_transform == fht) {
        const twiddles& tw = twiddle_table();
#if MUPA_HAVE_AVX2_PATHS
        if (wide_vectors_in_use())
            windowed_first_stages_long_wide(x, w, out, tw);
        else
#endif
            windowed_first_stages_long(x, w, out, tw);
        later_stages(out, FFT_LONG_SIZE, 32, tw);
        return;
    }
#endif
    for (int i = 0; i < FFT_LONG_SIZE; ++i) out[reverse_long.index[i]] = w[i] * x[i];
    state->hartley_transform(out, FFT_LONG_SIZE / 2);
}

void fft_short(const encoder_state* state, float out[3][256], int ch,
               const sample_t* const buffers[2]) {
    const float* w = state->fft_window_s;
#if defined(__SSE2__)
    if (state->hartley_transform == fht) {
        const twiddles& tw = twiddle_table();
#if MUPA_HAVE_AVX2_PATHS
        const bool wide = wide_vectors_in_use();
#endif
        for (int b = 0; b < 3; ++b) {
            const sample_t* x = buffers[ch] + 192 * (b + 1);
#if MUPA_HAVE_AVX2_PATHS
            if (wide)
                windowed_first_stages_short_wide(x, w, out[b], tw);
            else
#endif
                windowed_first_stages_short(x, w, out[b], tw);
            later_stages(out[b], FFT_SHORT_SIZE, 32, tw);
        }
        return;
    }
#endif
    for (int b = 0; b < 3; ++b) {
        const sample_t* x = buffers[ch] + 192 * (b + 1);
        float* y = out[b];
        for (int i = 0; i < FFT_SHORT_SIZE / 2; ++i) {
            y[reverse_short.index[i]] = w[i] * x[i];
            y[reverse_short.index[FFT_SHORT_SIZE - 1 - i]] = w[i] * x[FFT_SHORT_SIZE - 1 - i];
        }
        state->hartley_transform(y, FFT_SHORT_SIZE / 2);
    }
}
