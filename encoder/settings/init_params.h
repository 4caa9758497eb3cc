// Parameter set-up: completes the settings and derives the internal
// configuration (mupa_init_params in mupa.h), and the rate-table searches.
#ifndef MUPA_INIT_PARAMS_H
#define MUPA_INIT_PARAMS_H

#include "encoder_state.h"
#include "rate_tables.h"

// Snaps the lowpass and highpass edges to the 32 subbands and computes the
// subband gains.
void mupa_init_params_ppflt(mupa_settings* settings);

// Suggested lowpass (and highpass) in Hz for a total bitrate in bit/s at a
// sample rate; channel factor 1.0 mono, 2.0 joint stereo, 3.0 stereo and
// dual channel. Either result pointer may be null.
void optimum_bandwidth(double* lowpass, double* highpass, uint32_t bitrate, int samplerate,
                       double channel_factor);

// Quality switches from `quality` (4, 6 and 8 become 3, 5 and 7).
void mupa_init_qval(mupa_settings* settings);

// The entry of indices 1-14 of row `version` nearest to kbps (the lower on
// equal distance).
int FindNearestBitrate(int kbps, int version, int samplerate);
// The smallest MPEG sample rate at least hz, else 48000.
int map2MP3Frequency(int hz);
// Sample-rate index 0-2 of hz and its version (1 MPEG-1, 0 MPEG-2 and 2.5);
// -1 and version 0 for any other rate.
int SmpFrqIndex(int hz, int* version);
// Index 0-16 of the nearest of the 17 bitrates 8..320 (the upper on equal
// distance).
int nearestBitrateFullIndex(int kbps);

// Processor probes: this build uses none of the special instruction sets.
int has_i387(void);
int has_MMX(void);
int has_3DNow(void);
int has_SIMD(void);
int has_SIMD2(void);

// Masking adjustments in dB of the VBR methods, by VBR_q.
extern const float dbQ0[10], dbQ1[10], dbQ2[10], dbQ3[10], dbQ4[10], dbQ5[10], dbQ6[10];
extern const double dbQ7[10];
extern const double dbQyb[10];
// Compression ratio the VBR methods assume, by VBR_q.
extern const double vbr_ratio_table[10];

#endif
