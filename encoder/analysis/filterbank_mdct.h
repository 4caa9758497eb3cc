// Analysis filterbank and MDCT: the polyphase analysis filterbank (32
// subbands), the subband gains of the polyphase lowpass and highpass, the MDCT
// of each subband (18 lines, or three short transforms of 6 lines) and the
// encoder's alias-reduction butterflies.
//
// Scales: subband samples are kept multiplied by 1/2.384e-6; long-block lines
// are the standard MDCT divided by 9 x 32768, short-block lines the standard
// short MDCT divided by 3 x 32768 (input in 16-bit sample units).
#ifndef MUPA_FILTERBANK_MDCT_H
#define MUPA_FILTERBANK_MDCT_H

#include "mupa.h"

struct encoder_state;

// Position of band b in the output of window_subband:
// order[2k + j] = 2 x (k with its four bits reversed) + j.
extern const int order[32];

// One filterbank step: reads x[-286 .. 224] (x[224] the newest sample) and
// writes the 32 subband samples x 1/2.384e-6 to out, band b at out[order[b]].
void window_subband(const sample_t* x, double out[32]);

// Spectra of every granule and coded channel of one frame into l3_side's xr,
// from the frame's samples w0 (and w1 with two coded channels), each read at
// w[0 .. 576 x granules_per_frame + 478]; carries the subband history.
void mdct_sub48(encoder_state* state, const sample_t* w0, const sample_t* w1);

// Building blocks of mdct_sub48. y holds one band's 36 subband samples in
// time order (18 of the previous granule, then 18 new ones).
// Long block of type 0, 1 or 3: 18 lines.
void mdct_long(const double y[36], int block_type, double xr[18]);
// Short block: three windows of 6 lines, stored xr[3k + window].
void mdct_short(const double y[36], double xr[18]);
// Encoder alias reduction between band b - 1 and band b of xr (b = 1..31).
void alias_reduce_band(double* xr, int b);

#endif
