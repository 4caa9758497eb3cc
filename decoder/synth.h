// Polyphase synthesis filterbank: 32 subband samples of one channel -> 32 PCM samples.
#ifndef MUPA_DECODER_SYNTH_H
#define MUPA_DECODER_SYNTH_H

#include <cstdint>

struct decoder_state;

// Output scale the decoder builds its tables with (InitMP3): full scale as the conformance
// references have it, a subband value of 1.0 giving 32768.
constexpr long DECODER_OUTPUT_SCALE = 32768;

// The synthesis window sums and the inverse MDCT use SSE2 where the processor always has
// it (x86-64), the plain path elsewhere; both give the same values. Defining
// MUPA_DECODER_SSE2 as 0 selects the plain one.
#ifndef MUPA_DECODER_SSE2
#if defined(__SSE2__)
#define MUPA_DECODER_SSE2 1
#else
#define MUPA_DECODER_SSE2 0
#endif
#endif

// Where the compiler can build AVX code for x86-64 (GCC and Clang), the window sums also have
// a four-lane AVX path, taken when the processor has AVX (a check at table building); the
// same values again. Defining MUPA_DECODER_AVX as 0 leaves it out.
#ifndef MUPA_DECODER_AVX
#if MUPA_DECODER_SSE2 && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MUPA_DECODER_AVX 1
#else
#define MUPA_DECODER_AVX 0
#endif
#endif

// Builds the cosine tables and the scaled window `decwin` for the output scale.
void make_decode_tables(long scale);

// Matrixing of 32 subband samples into two history columns (17 and 16 values, rows 0 up).
void dct64(double* out0, double* out1, const double* samples);
void dct64_plain(double* out0, double* out1, const double* samples);

// The 32 window sums of one time slot from a history buffer (16 columns of 17 rows, a
// column every SYNTH_COLUMN_STRIDE values) at window offset q (0-16).
void synth_window_plain(const double* history, int q, double* sums);
// The 32 sums rounded to 16-bit samples as synth_round_clip does, clips counted in *clip.
void synth_round_plain(const double* sums, int16_t* pcm, int* clip);
#if MUPA_DECODER_SSE2
// The same two steps with SSE2; the same results.
void dct64_sse2(double* out0, double* out1, const double* samples);
void synth_window_sse2(const double* history, int q, double* sums);
void synth_round_sse2(const double* sums, int16_t* pcm, int* clip);
#endif
#if MUPA_DECODER_AVX
// Whether the processor runs AVX, and the window sums with it (only when it does).
bool synth_avx_available();
void synth_window_avx(const double* history, int q, double* sums);
void synth_round_avx(const double* sums, int16_t* pcm, int* clip);
void dct64_avx(double* out0, double* out1, const double* samples);
// Whether the processor runs AVX-512 (foundation), and the window sums eight outputs at a
// time with it (only when it does); the same values.
bool synth_avx512_available();
void synth_window_avx512(const double* history, int q, double* sums);
#endif

// One time slot of channel 0 or 1: writes 32 16-bit samples interleaved (left at even,
// right at odd positions) at byte offset *pnt of `out`, advances *pnt by 128 and returns
// the number of clipped samples. Two-channel callers pass channel 0 a copy of the offset
// and channel 1 the real one.
int synth_1to1(decoder_state* mp, const double* band_samples, int channel, unsigned char* out, int* pnt);

// One time slot of a one-channel stream: 32 consecutive samples at *pnt, *pnt += 64.
int synth_1to1_mono(decoder_state* mp, const double* band_samples, unsigned char* out, int* pnt);

// The 32 window sums of one time slot before rounding (the same steps as synth_1to1).
void synth_1to1_sums(decoder_state* mp, const double* band_samples, int channel, double* sums);

// One window sum as a 16-bit sample: above 32767.0 or below -32768.0 it is clipped and
// *clip counted; otherwise rounded half away from zero.
int16_t synth_round_clip(double sum, int* clip);

#endif
