// The SSE2 forms of the Hartley-transform kernels: four blocks, or four lines
// of a stage, side by side, each value with the plain form's operations.
#include <emmintrin.h>

#include "analysis/fft_kernels.h"

namespace {

#include "analysis/fft_bit_reversal.h"

constexpr bit_reversal<5> reverse_5{};
constexpr bit_reversal<3> reverse_3{};
constexpr bit_reversal<2> reverse_2{};

inline __m128 reversed(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }

// The stage h of the transform on one block of 2h registers (four blocks' values).
template <int H>
inline void merge_four_blocks(__m128* e, const fft_twiddles& tw) {
    constexpr int stride = (FFT_MAX_POINTS / 2) / H;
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
// b. The pair pass and stage 2 run four values at a time in registers, stages
// 4 and 8 on each sixteen values, then stage 16: every value still meets its
// operations in the stage order.
template <int Block>
inline void stages_of_four_blocks(__m128 (&d)[Block], const fft_twiddles& tw) {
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
void first_stages_of_four_blocks(float* data, const fft_twiddles& tw) {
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

// Lines 1 .. quarter of a later stage, four lines k and their partners h - k
// at a time, each with the plain form's operations. The last group holds
// lines quarter - 3 .. quarter: line quarter (its own partner) takes the plain
// sum and difference, put into lane 3.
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

// The stages h = first .. size / 2, which merge blocks of 2h values.
void later_stages(float* data, int size, int first, const fft_twiddles& tw) {
    for (int h = first; h < size; h *= 2) {
        const int stride = (FFT_MAX_POINTS / 2) / h;
        const int quarter = h / 2;
        for (int base = 0; base < size; base += 2 * h) {
            float* e = data + base;
            float* o = e + h;
            {
                const float x = e[0], y = o[0];
                e[0] = x + y;
                o[0] = x - y;
            }
            if (quarter >= 8) {
                later_stage_lines(e, o, tw.stage_c + quarter, tw.stage_s + quarter, h, quarter);
                continue;
            }
            {
                const float x = e[quarter], y = o[quarter];
                e[quarter] = x + y;
                o[quarter] = x - y;
            }
            for (int k = 1; k < quarter; ++k) {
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

}  // namespace

void fft_hartley_sse2(float* data, int n) {
    const int size = 2 * n;
    const fft_twiddles& tw = fft_twiddle_table();
    int first = 2;  // the first stage still to run
    if (size >= 128) {
        for (int base = 0; base < size; base += 128) first_stages_of_four_blocks<32>(data + base, tw);
        first = 32;
    } else if (size >= 64) {
        first_stages_of_four_blocks<16>(data, tw);
        first = 16;
    } else {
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

// Windowing and bit reversal fused with the first stages. Value j of block b
// of a transform of 2^(5 + r) points is the windowed sample i with
// i = 2^r reverse5(j) + reverse_r(b): for the blocks whose reverse_r(b) are
// consecutive, lane by lane, that is one run of consecutive samples, so each
// register of first-stage values is one product of window and samples.
// The 1024-point transform: eight groups of four blocks, block
// 8 reverse2(l) + reverse3(m) in lane l of group m.
void windowed_long_sse2(const sample_t* x, const float* w, float* out) {
    const fft_twiddles& tw = fft_twiddle_table();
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
    later_stages(out, 1024, 32, tw);
}

// One 256-point transform: two groups of four blocks, block reverse3(4 g + l)
// in lane l of group g.
void windowed_short_sse2(const sample_t* x, const float* w, float* out) {
    const fft_twiddles& tw = fft_twiddle_table();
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
    later_stages(out, 256, 32, tw);
}

}  // namespace

const FftKernels fft_kernels_sse2 = {fft_hartley_sse2, windowed_long_sse2, windowed_short_sse2};
