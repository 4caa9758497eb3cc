// Frame encoding driver: turns one frame of buffered samples into one Layer III
// frame. Per frame: padding decision, psychoacoustic analysis (one granule
// ahead), automatic adjustment of the threshold of hearing, filterbank and
// MDCT, the mid/side decision, the rate-control loop of the VBR mode, the
// formatter, and the hand-over of the finished bytes.
#ifndef MUPA_ENCODER_FRAME_H
#define MUPA_ENCODER_FRAME_H

#include "mupa.h"

struct encoder_state;

// Coefficients of the 19-tap smoothing filter of the perceptual entropy
// (experimental tuning); symmetric, their sum is about 0.906.
extern const float fircoef[19];

// Encodes one frame. frame_left and frame_right point at the frame's first
// sample in each channel's frame buffer, which must hold the frame and its
// look-ahead: 576 x granules_per_frame + 862 samples (the right one is read
// only with two coded channels). out_size 0 means large enough. Returns the
// bytes placed in out, mupa_err_invalid when out_size is too small (the frame
// stays queued), or mupa_err_psymodel when the analysis cannot set itself up.
// The caller counts the frame in frameNum.
int mupa_encode_mp3_frame(mupa_settings* settings, const sample_t* frame_left,
                          const sample_t* frame_right, unsigned char* out, int out_size);

// The same with the room of copy_buffer (see mupa_room_left in bitstream.h).
int encode_mp3_frame_room(mupa_settings* settings, const sample_t* frame_left,
                          const sample_t* frame_right, unsigned char* out, int room);

// Moves the ATH adjustment factor by the frame's loudness (granule_energy:
// [granule][left, right, mid, side]). Once per frame, after the analysis.
void adjust_ATH(mupa_settings* settings, const double granule_energy[2][4]);

// Mid/side decision of the frame (l3_side's block types and ms_mask_ratio
// set): 2 for mid/side, else 0. Only joint stereo may code mid/side.
// pe, pe_ms: [granule][channel] perceptual entropies of the two codings.
int decide_mode_ext(const mupa_settings* settings, const encoder_state* state,
                    double prev_ms_ratio, double next_ms_ratio, const double pe[2][2],
                    const double pe_ms[2][2]);

// Smoothing of the used perceptual entropies by their history (experimental
// tuning with vbr_off or vbr_abr only): scales them by 670 / f, f the filtered
// history, when f > 0.
void smooth_pe(const mupa_settings* settings, encoder_state* state, double pe[2][2]);

#endif
