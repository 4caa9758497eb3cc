// Rate control of one frame: constant bitrate (iteration_loop), average
// bitrate (ABR_iteration_loop) and variable bitrate (VBR_iteration_loop).
//
// Each loop takes the frame's spectra in state->l3_side.gr[gr][ch].xr (block
// types set by the frame driver), leaves every granule quantized and its
// scalefactors and Huffman fields complete, writes the chosen bitrate_index
// and books the frame in the bit reservoir (ResvSize stays within
// 0..reservoir_max at the frame's end).
//
// Arguments shared by the loops: pe[gr][ch] perceptual entropy,
// side_energy_share[gr] the side channel's share of the granule's energy
// (mid/side frames, mode_ext 2), ratio[gr][ch] the masking records.
#ifndef MUPA_RATE_CONTROL_H
#define MUPA_RATE_CONTROL_H

#include "coding_records.h"

struct mupa_settings;
struct encoder_state;

// Entries of the VBR frame-budget table: bitrate indices 1..14 (entry 0 unused).
constexpr int VBR_FRAME_BITS_SIZE = 15;
// Bit-pressure rounds of one VBR frame at most (each lowers some max_bits by
// 10 percent, so the rounds end well before this on their own).
constexpr int MAX_BITPRESSURE_ROUNDS = 64;
// Smallest bit allowance of a VBR granule and channel.
constexpr int VBR_MIN_GRANULE_BITS = 126;

// Quantizes granule gr, channel ch of the newer variable-bitrate method
// (vbr_kvzq) within [min_bits, max_bits]; negative when it cannot be coded
// within them (the loop then applies bit pressure, and at last a fallback that
// always fits).
using vbr_granule_shaper = int (*)(encoder_state* state, const double mag34[576], int min_bits,
                                   int max_bits, const sfb_values* xmin, int gr, int ch);

void iteration_loop(mupa_settings* settings, const double pe[2][2],
                    const double side_energy_share[2], const masking_ratio ratio[2][2]);
void ABR_iteration_loop(mupa_settings* settings, const double pe[2][2],
                        const double side_energy_share[2], const masking_ratio ratio[2][2]);
void VBR_iteration_loop(mupa_settings* settings, const double pe[2][2],
                        const double side_energy_share[2], const masking_ratio ratio[2][2]);
// VBR_iteration_loop with another vbr_kvzq shaper (tests).
void VBR_iteration_loop_with(mupa_settings* settings, const double pe[2][2],
                             const double side_energy_share[2], const masking_ratio ratio[2][2],
                             vbr_granule_shaper shaper);

// The vbr_kvzq shaper VBR_iteration_loop uses: the one call site of the newer
// search (VBR_noise_shaping).
int vbr_kvzq_shaping(encoder_state* state, const double mag34[576], int min_bits, int max_bits,
                     const sfb_values* xmin, int gr, int ch);

// Left/right to mid/side of granule gr, in place:
// mid = (l + r)/sqrt(2), side = (l - r)/sqrt(2).
void mid_side_convert(encoder_state* state, int gr);

// Per granule and channel targets of the average bitrate mode; the per-channel
// mean bits at bitrate index 1 (for channels below the threshold of hearing);
// the frame budget at the highest allowed bitrate. Leaves bitrate_index 1.
void calc_target_bits(mupa_settings* settings, const double pe[2][2],
                      const double side_energy_share[2], int targ_bits[2][2],
                      int* analog_silence_bits, int* max_frame_bits);

// VBR limits of the frame: allowed distortion xmin, frame budgets of bitrate
// indices 1..VBR_max_bitrate_index, minimum and maximum bits and the count of
// bands above the ATH per granule and channel (granules prepared by
// init_outer_loop, mid/side converted when mode_ext is 2). Returns 1 when no
// band of the frame lies above the threshold of hearing (analog silence).
int VBR_prepare(mupa_settings* settings, const double pe[2][2], const double side_energy_share[2],
                const masking_ratio ratio[2][2], sfb_values xmin[2][2],
                int frame_bits[VBR_FRAME_BITS_SIZE], int* analog_mean_bits, int* min_mean_bits,
                int min_bits[2][2], int max_bits[2][2], int bands[2][2]);

// Older VBR search of one granule and channel: the smallest budget in
// [min_bits, max_bits] at which outer_loop leaves no band over the allowed
// distortion (binary search, 12-bit resolution). part2_3_length ends at most
// max_bits.
void granule_bit_search(mupa_settings* settings, granule_coding* gi, const sfb_values* xmin,
                        double mag34[576], int ch, int min_bits, int max_bits);

// One bit-pressure round: raises the allowed distortion of the upper bands and
// lowers every max_bits by 10 percent (not below min_bits). Returns how many
// max_bits it lowered (0: another round would change nothing).
int bitpressure_strategy(encoder_state* state, sfb_values xmin[2][2], const int min_bits[2][2],
                         int max_bits[2][2]);

#endif
