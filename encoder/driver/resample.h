// Input resampler: a polyphase windowed-sinc interpolator that brings the
// input to the output sample rate while samples enter the frame buffer.
//
// One Blackman-windowed sinc filter is precomputed for each of 2b + 1
// fractional positions (b = out_samplerate / gcd(in, out), at most 320); each
// output sample uses the filter of the nearest position. The tail of each
// channel's input and the fractional input time are carried between calls,
// so feeding the input in pieces of any size gives the same output.
#ifndef MUPA_RESAMPLE_H
#define MUPA_RESAMPLE_H

#include "mupa.h"

struct encoder_state;

constexpr int RESAMPLE_MAX_B = 320;  // phase resolution limit: at most 641 filter rows

// Filter figures of the two rates, as the filters are built from them.
struct resample_design {
    int b;         // phase resolution; the table has 2b + 1 rows
    int order;     // L: 31, or 32 when the ratio is within 0.0001 of a whole number (L + 1 taps)
    double fc;     // cut-off relative to half the input rate: min(1, 1 / ratio)
    double ratio;  // input samples per output sample
};

// Euclid's algorithm on the magnitudes; gcd(0, 0) is 0.
int gcd(int a, int b);

// The design for the given rates and ratio (ratio: in / out as the set-up stored it).
resample_design resample_design_for(int in_samplerate, int out_samplerate, double ratio);

// Resamples channel ch (0 or 1): writes at most `wanted` samples to out, reading at
// most `available` samples of in, and stores in *used the input samples consumed.
// Builds the filters on the first call (the ratio, filter length and cut-off are
// fixed then). Returns the samples written, or mupa_err_no_memory when the
// filters or history cannot be allocated (nothing is consumed then). A ratio of 0
// or below produces nothing and consumes the whole input.
int fill_buffer_resample(mupa_settings* settings, sample_t* out, int wanted, const sample_t* in,
                         int available, int* used, int ch);

// For tests: while set, building the resampler's filters fails as if memory were exhausted.
extern bool resample_alloc_fails;

#endif
