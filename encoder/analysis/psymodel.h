// The default psychoacoustic model: per analysis channel (left, right and,
// in joint stereo, mid and side) the energy and tonality of a long and three
// short Hartley spectra, spread over the partitions into masking thresholds
// with pre-echo control, the perceptual entropy, the band masking data, an
// attack decision and the block type.
//
// Each call analyses the block one granule ahead of the granule being
// encoded and hands out what the previous call found; its block-type
// decision may turn the handed-out type normal into start or stop into short.
#ifndef MUPA_PSYMODEL_H
#define MUPA_PSYMODEL_H

#include "coding_records.h"
#include "encoder_state.h"
#include "mupa.h"

// One granule's analysis. buffers: one sample pointer per coded channel, at
// sample 576 gr + 304 of the frame buffer (reads 1024 samples from there).
// Outputs, for the granule gr being encoded: *ms_ratio, masking_lr[gr][ch],
// masking_ms[gr][ch], pe[ch], pe_ms[ch], granule_energy[analysis channel],
// block_types[coded channel]; *ms_ratio_next gets the long mid/side ratio of
// the block just analysed. Returns 0, or -1 (nothing handed out) when the
// one-time set-up cannot allocate its tables.
int L3psycho_anal(mupa_settings* settings, const sample_t* const buffers[2], int gr,
                  double* ms_ratio, double* ms_ratio_next, masking_ratio masking_lr[2][2],
                  masking_ratio masking_ms[2][2], double pe[2], double pe_ms[2],
                  double granule_energy[4], int block_types[2]);

// Spectra of analysis channel c (0 left, 1 right, 2 mid, 3 side): the long
// and short Hartley transforms of the coded channels (mid and side are formed
// from them in place when c is 2), their power spectra into st->power_long /
// st->power_short, the long spectrum's energy above line 10 into
// st->total_energy[c], and the loudness that the ATH auto-adjustment reads.
// Shared by both psychoacoustic models.
void psy_channel_spectra(const mupa_settings* settings, encoder_state* st, int gr, int c,
                         const sample_t* const buffers[2]);

// Building blocks of the model, exposed for tests.

// Tonality measure of one spectral value (a, b: the Hartley pair, r its
// magnitude) against its linear extrapolation from the two previous values
// (a1, b1, r1) one back and (a2, b2, r2) two back: 0 for a perfect
// prediction, and 0 when all magnitudes are zero.
float psy_unpredictability(float a, float b, float r, float a1, float b1, float r1, float a2, float b2,
                           float r2);

// Tonality weight of a partition from its spread energy ecb and spread
// tonality-weighted energy ctb: 0 when ecb is 0, else between 10^-1.8 (tone)
// and 10^-0.6 (noise).
double psy_tonality_weight(double ecb, double ctb);

// Mid/side masking ratio of a block from the sum of the per-band spreads
// log10(max/min) of the left and right thresholds over band_count band values:
// 0.7 times their mean, at most 0.5.
double psy_mid_side_ratio(double spread_sum, int band_count);

#endif
