// Windowed Hartley transforms of the psychoacoustic models: one 1024-point
// Blackman-windowed spectrum and three 256-point Hann-windowed spectra per
// granule and channel, in single precision.
#ifndef MUPA_FFT_H
#define MUPA_FFT_H

#include "mupa.h"

struct encoder_state;

// Fills the two windows of the state (its transform is fht).
void init_fft(encoder_state* state);

// out[k] = sum_n window_l[n] x[n] cas(2 pi n k / 1024), k = 0..1023, with
// x = buffers[ch] (reads x[0..1023]).
void fft_long(const encoder_state* state, float out[1024], int ch, const sample_t* const buffers[2]);

// out[b][k] = sum_n window_s[n] x[192 (b + 1) + n] cas(2 pi n k / 256) for the
// windows b = 0, 1, 2 (reads x[192..831]).
void fft_short(const encoder_state* state, float out[3][256], int ch,
               const sample_t* const buffers[2]);

// In-place unnormalised Hartley transform of the 2n values of data, n a power
// of two up to 512. The input is expected in bit-reversed order (as fft_long
// and fft_short leave it after windowing); the output is in natural order.
void fht(float* data, int n);

#endif
