// Encoding calls and stream control: the sample intake behind the public
// encode calls (conversion, scaling, down-mix, resampling into the frame
// buffer, one frame encoded whenever a frame plus its look-ahead is
// buffered), the end-of-stream and gapless flushes, and the restart of the
// bitstream between gapless files. The public calls are declared in mupa.h.
#ifndef MUPA_ENCODE_CALLS_H
#define MUPA_ENCODE_CALLS_H

#include <cstdint>

#include "mupa.h"

// Samples a stream of input_samples samples at in_samplerate has once brought to
// out_samplerate: ceil(input_samples x out / in), exactly; 0 for rates of 0 or less.
int64_t resampled_length(int in_samplerate, int out_samplerate, int64_t input_samples);

// Moves samples of in0 (and in1 with two coded channels) into mf0 / mf1 behind
// the buffer's current fill, resampling when the rates differ. *used: input
// samples consumed; *produced: samples added to each buffer. Returns 0, or
// mupa_err_no_memory when the resampler cannot be set up.
int fill_buffer(mupa_settings* settings, sample_t* mf0, sample_t* mf1, const sample_t* in0,
                const sample_t* in1, int n, int* used, int* produced);

#endif
