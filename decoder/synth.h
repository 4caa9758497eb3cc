// Polyphase synthesis filterbank: 32 subband samples of one channel -> 32 PCM samples.
#ifndef MUPA_DECODER_SYNTH_H
#define MUPA_DECODER_SYNTH_H

#include <cstdint>

struct decoder_state;

// Output scale the decoder builds its tables with (InitMP3): full scale as the conformance
// references have it, a subband value of 1.0 giving 32768.
constexpr long DECODER_OUTPUT_SCALE = 32768;

// Builds the cosine tables and the scaled window for the output scale (synth_tables).
void make_decode_tables(long scale);

// One time slot of channel 0 or 1: writes 32 16-bit samples interleaved (left at even,
// right at odd positions) at byte offset *pnt of `out`, advances *pnt by 128 and returns
// the number of clipped samples. Two-channel callers pass channel 0 a copy of the offset
// and channel 1 the real one.
int synth_1to1(decoder_state* mp, const double* band_samples, int channel, unsigned char* out, int* pnt);

// One time slot of both channels at once: the same samples as synth_1to1 of channel 0 and
// then channel 1, written to byte offset *pnt; *pnt += 128.
int synth_1to1_stereo(decoder_state* mp, const double* left, const double* right, unsigned char* out, int* pnt);

// One time slot of a one-channel stream: 32 consecutive samples at *pnt, *pnt += 64.
int synth_1to1_mono(decoder_state* mp, const double* band_samples, unsigned char* out, int* pnt);

// The 32 window sums of one time slot before rounding (the same steps as synth_1to1).
void synth_1to1_sums(decoder_state* mp, const double* band_samples, int channel, double* sums);

// One window sum as a 16-bit sample: above 32767.0 or below -32768.0 it is clipped and
// *clip counted; otherwise rounded half away from zero.
int16_t synth_round_clip(double sum, int* clip);

#endif
