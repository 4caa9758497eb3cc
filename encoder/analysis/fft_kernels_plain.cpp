// The plain forms of the Hartley-transform kernels, and the twiddles all forms share.
#include <cmath>

#include "analysis/fft_kernels.h"

namespace {

constexpr double PI = 3.14159265358979323846;

#include "analysis/fft_bit_reversal.h"

constexpr bit_reversal<10> reverse_long{};
constexpr bit_reversal<8> reverse_short{};

struct twiddle_builder {
    fft_twiddles t{};
    twiddle_builder() {
        for (int j = 0; j < FFT_MAX_POINTS / 4; ++j) {
            t.c[j] = static_cast<float>(std::cos(2.0 * PI * j / FFT_MAX_POINTS));
            t.s[j] = static_cast<float>(std::sin(2.0 * PI * j / FFT_MAX_POINTS));
        }
        for (int h = 2; h < FFT_MAX_POINTS; h *= 2) {
            const int stride = (FFT_MAX_POINTS / 2) / h;
            for (int k = 0; k < h / 2; ++k) {
                t.stage_c[h / 2 + k] = t.c[k * stride];
                t.stage_s[h / 2 + k] = t.s[k * stride];
            }
        }
    }
};

// Radix 2, decimation in time: the pair pass, then each stage merges the
// transforms E (first half) and O (second half) of blocks of 2h values:
// H[k] = E[k] + cos(t k) O[k] + sin(t k) O[h - k], t = 2 pi / 2h, with lines
// k and h - k handled together.
void hartley_plain(float* data, int n) {
    const int size = 2 * n;
    const fft_twiddles& tw = fft_twiddle_table();
    for (int i = 0; i < size; i += 2) {
        const float a = data[i];
        const float b = data[i + 1];
        data[i] = a + b;
        data[i + 1] = a - b;
    }
    for (int h = 2; h < size; h *= 2) {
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

void windowed_long_plain(const sample_t* x, const float* w, float* out) {
    for (int i = 0; i < 1024; ++i) out[reverse_long.index[i]] = w[i] * x[i];
    hartley_plain(out, 512);
}

void windowed_short_plain(const sample_t* x, const float* w, float* out) {
    for (int i = 0; i < 128; ++i) {
        out[reverse_short.index[i]] = w[i] * x[i];
        out[reverse_short.index[255 - i]] = w[i] * x[255 - i];
    }
    hartley_plain(out, 128);
}

}  // namespace

const fft_twiddles& fft_twiddle_table() {
    static const twiddle_builder table;
    return table.t;
}

const FftKernels fft_kernels_plain = {hartley_plain, windowed_long_plain, windowed_short_plain};
