// Test support of the psychoacoustic and filterbank tests: a settings object
// with its internal state and side records, set up by hand for one output
// rate (no parameter set-up needed), and the standard's decoder-side
// transforms written directly from their formulas.
#ifndef MUPA_TEST_PSY_SUPPORT_H
#define MUPA_TEST_PSY_SUPPORT_H

#include <cmath>
#include <vector>

#include "encoder_state.h"
#include "scalefactor_tables.h"
#include "synthesis_window.h"

namespace psy_test {

constexpr double PI = 3.14159265358979323846;

// A hand-made encoder instance for one output rate.
struct instance {
    mupa_settings settings{};
    encoder_state* state = nullptr;

    explicit instance(int rate, int channels = 2, channel_mode mode = mode_stereo) {
        state = new encoder_state();
        settings.internal_state = state;
        state->ath = new ath_state();
        state->vbr = new vbr_tuning();
        state->psy = new psy_tuning();
        settings.out_samplerate = rate;
        settings.in_samplerate = rate;
        settings.num_channels = channels;
        settings.mode = channels == 1 ? mode_mono : mode;
        settings.ATHtype = 2;
        settings.athaa_loudapprox = 2;
        settings.short_blocks = short_blocks_allowed;
        settings.VBR = vbr_off;
        settings.VBR_q = 4;
        state->psy->tonality_limit = 8871.7f;
        state->out_channels = channels;
        state->in_channels = channels;
        state->granules_per_frame = rate > 24000 ? 2 : 1;
        state->lowpass_band = 32;
        state->highpass_band = -1;
        state->lowpass_start_band = 0;
        state->lowpass_end_band = -1;
        state->highpass_start_band = 0;
        state->highpass_end_band = -1;
        for (int slot = 0; slot < SCALEFAC_RATE_COUNT; ++slot) {
            if (scalefac_rate_hz[slot] == rate) {
                for (int i = 0; i < 23; ++i) state->band_bounds.l[i] = scalefac_bands[slot].l[i];
                for (int i = 0; i < 14; ++i) state->band_bounds.s[i] = scalefac_bands[slot].s[i];
            }
        }
    }
    ~instance() {
        delete state->ath;
        delete state->vbr;
        delete state->psy;
        delete state;
    }
    instance(const instance&) = delete;
    instance& operator=(const instance&) = delete;
};

// The standard's synthesis window D[i], i = 0..511, with its sign pattern.
inline double standard_D(int i) {
    const double h = synthesis_window(i);
    return ((i / 64) & 1) ? -h : h;
}

// The standard's polyphase synthesis, directly from its definition:
// matrixing into a 1024-value vector, window D, 16-term sums.
struct direct_synthesis {
    std::vector<double> v = std::vector<double>(1024, 0.0);
    // 32 subband samples (standard scale) in, 32 output samples out.
    void step(const double s[32], double out[32]) {
        for (int i = 1023; i >= 64; --i) v[i] = v[i - 64];
        for (int i = 0; i < 64; ++i) {
            double sum = 0.0;
            for (int k = 0; k < 32; ++k) sum += std::cos((16 + i) * (2 * k + 1) * PI / 64.0) * s[k];
            v[i] = sum;
        }
        double u[512];
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 32; ++j) {
                u[64 * i + j] = v[128 * i + j];
                u[64 * i + 32 + j] = v[128 * i + 96 + j];
            }
        }
        for (int j = 0; j < 32; ++j) {
            double sum = 0.0;
            for (int i = 0; i < 16; ++i) sum += u[j + 32 * i] * standard_D(j + 32 * i);
            out[j] = sum;
        }
    }
};

// The standard's block windows (type 0, 1, 3: 36 values; 2: the 12 of a short window).
inline double block_window(int type, int i) {
    switch (type) {
    case 1:
        if (i < 18) return std::sin(PI / 36 * (i + 0.5));
        if (i < 24) return 1.0;
        if (i < 30) return std::sin(PI / 12 * (i - 18 + 0.5));
        return 0.0;
    case 2:
        return std::sin(PI / 12 * (i + 0.5));
    case 3:
        if (i < 6) return 0.0;
        if (i < 12) return std::sin(PI / 12 * (i - 6 + 0.5));
        if (i < 18) return 1.0;
        return std::sin(PI / 36 * (i + 0.5));
    default:
        return std::sin(PI / 36 * (i + 0.5));
    }
}

// Standard IMDCT of n/2 lines, windowed: x[i] = w[i] sum X[k] cos(pi/(2n)(2i + 1 + n/2)(2k + 1)).
inline void windowed_imdct(const double* X, int n, int type, double* x) {
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int k = 0; k < n / 2; ++k) sum += X[k] * std::cos(PI / (2.0 * n) * (2 * i + 1 + n / 2.0) * (2 * k + 1));
        x[i] = sum * block_window(type, i);
    }
}

// One block's 36 time values of one subband from its 18 coded lines, as a
// decoder forms them: standard IMDCT, windows, short-window overlap. Gives
// the standard subband samples / 32768 for input in 16-bit units.
inline void inverse_block(const double* xr, int type, double out[36]) {
    for (int i = 0; i < 36; ++i) out[i] = 0.0;
    if (type != 2) {
        windowed_imdct(xr, 36, type, out);
        return;
    }
    for (int v = 0; v < 3; ++v) {
        double X[6], x[12];
        for (int k = 0; k < 6; ++k) X[k] = xr[3 * k + v];
        windowed_imdct(X, 12, 2, x);
        for (int i = 0; i < 12; ++i) out[6 + 6 * v + i] += x[i];
    }
}

// The decoder's alias reduction of one band boundary (the inverse of the encoder's).
inline void decoder_alias_reduce(double* xr, int b) {
    static const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
    for (int i = 0; i < 8; ++i) {
        const double cs = 1.0 / std::sqrt(1.0 + c[i] * c[i]);
        const double ca = c[i] / std::sqrt(1.0 + c[i] * c[i]);
        const double bu = xr[18 * b - 1 - i];
        const double bd = xr[18 * b + i];
        xr[18 * b - 1 - i] = bu * cs - bd * ca;
        xr[18 * b + i] = bd * cs + bu * ca;
    }
}

// Decoder-side hybrid synthesis of one channel: 576 lines per granule in,
// 576 samples (input / 32768) out.
struct hybrid_synthesis {
    double overlap[32][18] = {};
    direct_synthesis poly;
    void granule(const double xr_in[576], int type, double pcm[576]) {
        double xr[576];
        for (int i = 0; i < 576; ++i) xr[i] = xr_in[i];
        if (type != 2) {
            for (int b = 1; b < 32; ++b) decoder_alias_reduce(xr, b);
        }
        double sub[18][32];
        for (int b = 0; b < 32; ++b) {
            double t[36];
            inverse_block(xr + 18 * b, type, t);
            for (int s = 0; s < 18; ++s) {
                double value = t[s] + overlap[b][s];
                overlap[b][s] = t[18 + s];
                if ((b & 1) && (s & 1)) value = -value;
                sub[s][b] = value;
            }
        }
        for (int s = 0; s < 18; ++s) poly.step(sub[s], pcm + 32 * s);
    }
};

}  // namespace psy_test

#endif
