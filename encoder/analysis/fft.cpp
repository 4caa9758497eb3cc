// Windowed fast Hartley transforms (radix 2, decimation in time), through the
// kernel table of the instruction-set level in use.
#include "analysis/fft.h"

#include <cmath>

#include "analysis/fft_kernels.h"
#include "encoder_state.h"

namespace {

// Prepares the analysis windows and passes each transform to the kernel table chosen for the
// processor. init_fft must fill a state's windows before fft_long or fft_short reads them; fht
// needs no state.
constexpr double PI = 3.14159265358979323846;

const FftKernels* const fft_forms[CPU_LEVEL_COUNT] = {&fft_kernels_plain, MUPA_X86_FORM(fft_kernels_sse2),
                                                      MUPA_X86_FORM(fft_kernels_avx2), nullptr};

}  // namespace

const FftKernels& fft_kernels() {
    // The static reference fixes the choice at the first call, so later calls skip the selection.
    static const FftKernels& kernels = pick_kernels(fft_forms);
    return kernels;
}

const FftKernels& fft_kernels_at(CpuLevel level) { return pick_kernels(fft_forms, level); }

void init_fft(encoder_state* state) {
    for (int i = 0; i < FFT_LONG_SIZE; ++i) {
        state->fft_window_l[i] = static_cast<float>(0.42 - 0.5 * std::cos(2.0 * PI * (i + 0.5) / FFT_LONG_SIZE) +
                                                    0.08 * std::cos(4.0 * PI * (i + 0.5) / FFT_LONG_SIZE));
    }
    for (int i = 0; i < FFT_SHORT_SIZE / 2; ++i) {
        // The half-sample offset makes the window symmetric, so 128 values describe all 256.
        state->fft_window_s[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * PI * (i + 0.5) / FFT_SHORT_SIZE)));
    }
    state->hartley_transform = fht;
    // Called only to build the shared twiddles now rather than during the first transform.
    fft_twiddle_table();
}

void fht(float* data, int n) {
    const int size = 2 * n;
    // Unsupported sizes return with data untouched: n = 3 gives size 6, and 6 & 5 is 4, not zero.
    if (n < 1 || size > FFT_MAX_POINTS || (size & (size - 1)) != 0) return;
    fft_kernels().hartley(data, n);
}

void fft_long(const encoder_state* state, float out[1024], int ch, const sample_t* const buffers[2]) {
    fft_kernels().windowed_long(buffers[ch], state->fft_window_l, out);
}

void fft_short(const encoder_state* state, float out[3][256], int ch, const sample_t* const buffers[2]) {
    const FftKernels& kernels = fft_kernels();
    // The windows start at 192, 384 and 576, so neighbours overlap by 64 samples.
    for (int b = 0; b < 3; ++b) kernels.windowed_short(buffers[ch] + 192 * (b + 1), state->fft_window_s, out[b]);
}
