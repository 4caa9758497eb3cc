// Noise-shaping quantization loop of one granule and channel.
//
// outer_loop searches the global gain whose Huffman bits meet the budget, then
// repeatedly fits the bits, measures the noise of every band, keeps the best
// result by the selected comparison, amplifies the bands whose noise is too
// high and checks that the scalefactors can still be coded.
#ifndef MUPA_NOISE_SHAPING_LOOP_H
#define MUPA_NOISE_SHAPING_LOOP_H

#include "coding_records.h"
#include "quantization/quantizer.h"

struct mupa_settings;
struct encoder_state;

constexpr int MAX_GLOBAL_GAIN = 255;  // 8-bit side-information field

// Counts the Huffman bits of gi at its global gain, quantizing mag34 into ix
// (count_bits, or a stand-in in tests).
using bit_counter = int (*)(const encoder_state* state, int* ix, const double* mag34,
                            granule_coding* gi);

// Prepares gi (block_type and mixed_block_flag set) for quantization; reorders a
// short-block spectrum band-major.
void init_outer_loop(encoder_state* state, granule_coding* gi);

// Quantizes gi within targ_bits bits. mag34: |xr|^(3/4) of gi's spectrum, left
// carrying the amplifications (restored with gi for VBR zq and kvzq). ch selects
// last_global_gain. Returns the best result's bands_over (100 without noise shaping).
int outer_loop(mupa_settings* settings, granule_coding* gi, const sfb_values* xmin,
               double mag34[576], int ch, int targ_bits);

// outer_loop with another bit counter.
int outer_loop_with(mupa_settings* settings, granule_coding* gi, const sfb_values* xmin,
                    double mag34[576], int ch, int targ_bits, bit_counter count);

// Global gain whose bit count comes nearest the target, from last_global_gain[ch]
// with the step search_step; updates both. Leaves the last counted gain in gi
// and its quantization in ix; returns its bit count.
int step_size_search(encoder_state* state, granule_coding* gi, int ix[576],
                     const double mag34[576], int desired_rate, int ch, bit_counter count);

// 1 when calc is a better quantization than best by the selected comparison mode.
int quantization_compare(const mupa_settings* settings, const granule_coding* gi,
                         const noise_result* best, const noise_result* calc);

// Every coded band carries a non-zero amplification.
int all_bands_amplified(const granule_coding* gi, const scalefactor_set* scalefac);

// Amplifies the bands whose noise ratio reaches the trigger; returns them, bit
// k for band k of the noise measurement (the long bands, then the short
// band-windows from gi->noise_lmax on). Where line_groups is given, it gets
// bit g set for each sixteen-line group of mag34 (lines 16 g to 16 g + 15)
// that holds an amplified line.
uint64_t amp_scalefac_bands(mupa_settings* settings, granule_coding* gi, scalefactor_set* scalefac,
                            const sfb_values* distort, double mag34[576], uint64_t* line_groups = nullptr);

// Switches gi to the coarse scalefactor scale, halving its scalefactors.
void inc_scalefac_scale(encoder_state* state, granule_coding* gi, scalefactor_set* scalefac,
                        double mag34[576]);

// Raises the subblock gain of every short window whose scalefactors are too
// large; 1 when a window's gain is already 7.
int inc_subblock_gain(encoder_state* state, granule_coding* gi, scalefactor_set* scalefac,
                      double mag34[576]);

// Checks that the scalefactors can be coded, switching scale or subblock gains
// when noise shaping allows it; 0 when the loop may go on. *reshaped tells
// whether it changed scalefactors, gains, mag34 or the half-step flags.
int noise_balance(mupa_settings* settings, granule_coding* gi, scalefactor_set* scalefac,
                  double mag34[576], bool* reshaped);

#endif
