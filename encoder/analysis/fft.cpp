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

// cos and sin of 2 pi j / 1024 for j = 0..255, in single precision; and the
// same values laid out per stage: stage_c[h / 2 + k] = c[k (512 / h)] for the
// stage merging blocks of 2h (h = 2, 4, ..., 512), so a stage reads them in order.
struct twiddles {
    float c[MAX_POINTS / 4];
    float s[MAX_POINTS / 4];
    float stage_c[MAX_POINTS / 2];
    float stage_s[MAX_POINTS / 2];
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
// values. They run on four blocks at once: after a transpose, lane b of d[j] is
// value j of block b, and every value goes through the scalar form's operations.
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
    for (int i = 0; i < Block; i += 2) {
        const __m128 a = d[i], b = d[i + 1];
        d[i] = _mm_add_ps(a, b);
        d[i + 1] = _mm_sub_ps(a, b);
    }
    for (int h = 2; h < Block; h *= 2) {
        const int stride = (MAX_POINTS / 2) / h;
        const int quarter = h / 2;
        for (int base = 0; base < Block; base += 2 * h) {
            __m128* e = d + base;
            __m128* o = e + h;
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
            for (int k = 1; k < quarter; ++k) {
                const int kk = h - k;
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
    }
    for (int q = 0; q < Block / 4; ++q) {
        __m128 r0 = d[4 * q], r1 = d[4 * q + 1], r2 = d[4 * q + 2], r3 = d[4 * q + 3];
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(data + 4 * q, r0);
        _mm_storeu_ps(data + Block + 4 * q, r1);
        _mm_storeu_ps(data + 2 * Block + 4 * q, r2);
        _mm_storeu_ps(data + 3 * Block + 4 * q, r3);
    }
}
#endif

#if MUPA_HAVE_AVX2_PATHS
// first_stages_of_four_blocks on eight blocks: lane b of d[j] is value j of
// block b (blocks 0-3 in the low half, 4-7 in the high half).
template <int Block>
MUPA_AVX2_FUNCTION void first_stages_of_eight_blocks(float* data, const twiddles& tw) {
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
    for (int i = 0; i < Block; i += 2) {
        const __m256 a = d[i], b = d[i + 1];
        d[i] = _mm256_add_ps(a, b);
        d[i + 1] = _mm256_sub_ps(a, b);
    }
    for (int h = 2; h < Block; h *= 2) {
        const int stride = (MAX_POINTS / 2) / h;
        const int quarter = h / 2;
        for (int base = 0; base < Block; base += 2 * h) {
            __m256* e = d + base;
            __m256* o = e + h;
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
            for (int k = 1; k < quarter; ++k) {
                const int kk = h - k;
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
    }
    for (int q = 0; q < Block / 4; ++q) {
        __m128 r0 = _mm256_castps256_ps128(d[4 * q]), r1 = _mm256_castps256_ps128(d[4 * q + 1]);
        __m128 r2 = _mm256_castps256_ps128(d[4 * q + 2]), r3 = _mm256_castps256_ps128(d[4 * q + 3]);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(data + 4 * q, r0);
        _mm_storeu_ps(data + Block + 4 * q, r1);
        _mm_storeu_ps(data + 2 * Block + 4 * q, r2);
        _mm_storeu_ps(data + 3 * Block + 4 * q, r3);
        __m128 u0 = _mm256_extractf128_ps(d[4 * q], 1), u1 = _mm256_extractf128_ps(d[4 * q + 1], 1);
        __m128 u2 = _mm256_extractf128_ps(d[4 * q + 2], 1), u3 = _mm256_extractf128_ps(d[4 * q + 3], 1);
        _MM_TRANSPOSE4_PS(u0, u1, u2, u3);
        _mm_storeu_ps(data + 4 * Block + 4 * q, u0);
        _mm_storeu_ps(data + 5 * Block + 4 * q, u1);
        _mm_storeu_ps(data + 6 * Block + 4 * q, u2);
        _mm_storeu_ps(data + 7 * Block + 4 * q, u3);
    }
}

MUPA_AVX2_FUNCTION inline __m256 reversed8(__m256 v) {
    return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// The SSE2 loop of a later stage with eight lines k (and their partners) per
// step, from k = 1 while eight remain; returns the first k left to do.
MUPA_AVX2_FUNCTION int later_stage_lines_wide(float* e, float* o, const float* sc, const float* ss,
                                              int h, int quarter) {
    int k = 1;
    for (; k + 8 <= quarter; k += 8) {
        const int kk = h - k - 7;  // lowest of the eight partners
        const __m256 c = _mm256_loadu_ps(sc + k);
        const __m256 s = _mm256_loadu_ps(ss + k);
        const __m256 ok = _mm256_loadu_ps(o + k);
        const __m256 okk = reversed8(_mm256_loadu_ps(o + kk));
        const __m256 t1 = _mm256_add_ps(_mm256_mul_ps(c, ok), _mm256_mul_ps(s, okk));
        const __m256 t2 = _mm256_sub_ps(_mm256_mul_ps(s, ok), _mm256_mul_ps(c, okk));
        const __m256 ek = _mm256_loadu_ps(e + k);
        const __m256 ekk = reversed8(_mm256_loadu_ps(e + kk));
        _mm256_storeu_ps(e + k, _mm256_add_ps(ek, t1));
        _mm256_storeu_ps(o + k, _mm256_sub_ps(ek, t1));
        _mm256_storeu_ps(e + kk, reversed8(_mm256_add_ps(ekk, t2)));
        _mm256_storeu_ps(o + kk, reversed8(_mm256_sub_ps(ekk, t2)));
    }
    return k;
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
            for (; base + 256 <= size; base += 256) first_stages_of_eight_blocks<32>(data + base, tw);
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
            {
                const float x = e[quarter], y = o[quarter];
                e[quarter] = x + y;
                o[quarter] = x - y;
            }
            int k = 1;
#if defined(__SSE2__)
            // Four lines k and their partners h - k at a time, each with the
            // scalar form's operations; the two ranges never overlap.
            const float* sc = tw.stage_c + quarter;
            const float* ss = tw.stage_s + quarter;
#if MUPA_HAVE_AVX2_PATHS
            if (wide) k = later_stage_lines_wide(e, o, sc, ss, h, quarter);
#endif
            for (; k + 4 <= quarter; k += 4) {
                const int kk = h - k - 3;  // lowest of the four partners
                const __m128 c = _mm_loadu_ps(sc + k);
                const __m128 s = _mm_loadu_ps(ss + k);
                const __m128 ok = _mm_loadu_ps(o + k);
                const __m128 okk = reversed(_mm_loadu_ps(o + kk));
                const __m128 t1 = _mm_add_ps(_mm_mul_ps(c, ok), _mm_mul_ps(s, okk));
                const __m128 t2 = _mm_sub_ps(_mm_mul_ps(s, ok), _mm_mul_ps(c, okk));
                const __m128 ek = _mm_loadu_ps(e + k);
                const __m128 ekk = reversed(_mm_loadu_ps(e + kk));
                _mm_storeu_ps(e + k, _mm_add_ps(ek, t1));
                _mm_storeu_ps(o + k, _mm_sub_ps(ek, t1));
                _mm_storeu_ps(e + kk, reversed(_mm_add_ps(ekk, t2)));
                _mm_storeu_ps(o + kk, reversed(_mm_sub_ps(ekk, t2)));
            }
#endif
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

void fft_long(const encoder_state* state, float out[1024], int ch, const sample_t* const buffers[2]) {
    const sample_t* x = buffers[ch];
    const float* w = state->fft_window_l;
    for (int i = 0; i < FFT_LONG_SIZE; ++i) out[reverse_long.index[i]] = w[i] * x[i];
    state->hartley_transform(out, FFT_LONG_SIZE / 2);
}

void fft_short(const encoder_state* state, float out[3][256], int ch,
               const sample_t* const buffers[2]) {
    const float* w = state->fft_window_s;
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
