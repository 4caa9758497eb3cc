// The AVX2 forms of the Hartley-transform kernels: eight blocks, or eight
// lines of a stage, side by side, each value with the plain form's operations.
// (Compiled with -mavx2: everything but the table stays in this file.)
#include <immintrin.h>

#include "analysis/fft_kernels.h"

namespace {

#include "analysis/fft_bit_reversal.h"

constexpr bit_reversal<5> reverse_5{};
constexpr bit_reversal<3> reverse_3{};
constexpr bit_reversal<2> reverse_2{};


// The stage h of the transform on one block of 2h registers (eight blocks' values).
template <int H>
inline void merge_eight_blocks(__m256* e, const fft_twiddles& tw) {
    constexpr int stride = (FFT_MAX_POINTS / 2) / H;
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

// The pair pass and the stages h = 2 .. 16 inside blocks of 32 values, on
// eight blocks at once: lane b of d[j] is value j of block b. The pair pass
// and stage 2 run four values at a time in registers, stages 4 and 8 on each
// sixteen values, then stage 16: every value still meets its operations in
// the stage order.
inline void stages_of_eight_blocks(__m256 (&d)[32], const fft_twiddles& tw) {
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
inline void store_eight_blocks(const __m256 (&d)[32], float* const blocks[8]) {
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

// The first stages of eight blocks of 32 values.
void first_stages_of_eight_blocks(float* data, const fft_twiddles& tw) {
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

inline __m256 reversed8(__m256 v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }

// Lines 1 .. quarter of a later stage, eight lines k and their partners h - k
// at a time, each with the plain form's operations. The last group holds
// lines quarter - 7 .. quarter: line quarter (its own partner) takes the plain
// sum and difference, blended into lane 7 of both halves.
inline void later_stage_lines_wide(float* e, float* o, const float* sc, const float* ss, int h, int quarter) {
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

// The stages h = first .. size / 2 (first 16 or more), which merge blocks of 2h values.
void later_stages(float* data, int size, int first, const fft_twiddles& tw) {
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

// Transforms of fewer than 256 values take the SSE2 form.
void hartley_avx2(float* data, int n) {
    const int size = 2 * n;
    if (size < 256) {
        fft_hartley_sse2(data, n);
        return;
    }
    const fft_twiddles& tw = fft_twiddle_table();
    for (int base = 0; base < size; base += 256) first_stages_of_eight_blocks(data + base, tw);
    later_stages(data, size, 32, tw);
}

// Windowing and bit reversal fused with the first stages (as in the SSE2
// form). The 1024-point transform: four groups of eight blocks, block
// 4 reverse3(l) + reverse2(m) in lane l of group m.
void windowed_long_avx2(const sample_t* x, const float* w, float* out) {
    const fft_twiddles& tw = fft_twiddle_table();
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
    later_stages(out, 1024, 32, tw);
}

// One 256-point transform: one group of eight blocks, block reverse3(l) in lane l.
void windowed_short_avx2(const sample_t* x, const float* w, float* out) {
    const fft_twiddles& tw = fft_twiddle_table();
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
    later_stages(out, 256, 32, tw);
}

}  // namespace

const FftKernels fft_kernels_avx2 = {hartley_avx2, windowed_long_avx2, windowed_short_avx2};
