// Bit reservoir and granule bit allocation.
//
// A frame may leave bits unused and lend them to later frames (the main data
// begins up to 511 bytes, MPEG-2/2.5: 255 bytes, before its header). These
// routines keep the account (encoder_state::ResvSize, reservoir_max) and give
// each granule and channel its bit targets.
//
// Per frame: getframebits; ResvFrameBegin; per granule on_pe (or the average
// bitrate targets), quantization and ResvAdjust per channel; ResvFrameEnd.
#ifndef MUPA_RESERVOIR_H
#define MUPA_RESERVOIR_H

#include "coding_records.h"
#include "layer3_limits.h"
#include "bitstream/frame_size.h"

struct mupa_settings;
struct encoder_state;


// Fixes reservoir_max for the frame and clears resv_drain_pre; returns the most
// bits the whole frame may use.
int ResvFrameBegin(mupa_settings* settings, encoder_side_info* l3_side, int mean_bits,
                   int bits_per_frame);

// Target bits of one granule (all channels) and the extra bits it may draw.
void ResvMaxBits(const mupa_settings* settings, int mean_bits, int* targ_bits, int* extra_bits);

// Per-channel targets of granule gr from the perceptual entropy; returns the
// granule's maximum bits.
int on_pe(mupa_settings* settings, const double pe[2][2], const encoder_side_info* l3_side,
          int targ_bits[2], int mean_bits, int gr);

// Moves target bits from the side to the mid channel of a mid/side granule;
// side_energy_share is the side channel's share of the energy (0..1).
void reduce_side(int targ_bits[2], double side_energy_share, int mean_bits, int max_bits);

// Books one quantized granule and channel.
void ResvAdjust(encoder_state* state, const granule_coding* gi, encoder_side_info* l3_side,
                int mean_bits);

// Closes the frame: alignment remainder and overflow become stuffing bits
// (resv_drain_post).
void ResvFrameEnd(encoder_state* state, encoder_side_info* l3_side, int mean_bits);

#endif
