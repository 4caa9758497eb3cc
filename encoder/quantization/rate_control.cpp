// Rate control loops: constant, average and variable bitrate.
#include "quantization/rate_control.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "encoder_state.h"
#include "mupa.h"
#include "quantization/noise_shaping_loop.h"
#include "quantization/quantizer.h"
#include "quantization/quantizer_kernels.h"
#include "quantization/reservoir.h"
#include "bitstream/scalefactor_store.h"
#include "bitstream/bit_counting.h"
#include "quantization/vbr_scalefactor_search.h"

namespace {

// Scaling by 1/sqrt(2) keeps the energy of the pair, a*a + b*b, and makes the conversion its own
// inverse.
constexpr double SQRT2_HALF = 0.7071067811865476;

// Truncation of a perceptual entropy to int; not-a-number and values beyond
// the int range (which the model never produces) are held inside it.
int pe_to_int(double pe) {
    // The negated test also catches not-a-number, which becomes 0. Converting a double outside the
    // int range is undefined behaviour, so both ends are cut before the cast.
    if (!(pe > -1e9)) return pe != pe ? 0 : -1000000000;
    if (pe > 1e9) return 1000000000;
    return static_cast<int>(pe);
}

inline int clamp_bits(int bits) { return std::min(std::max(bits, 0), MAX_GRANULE_BITS); }

// Prepares one channel for quantization: clears the half-step flags and
// computes mag34 = |xr|^(3/4). Returns false for a silent channel, whose
// quantized values are then set to zero.
bool init_mag34(encoder_state* state, granule_coding* gi, double mag34[576]) {
    // The flags belong to the state, not to the channel, so they are cleared before each coding
    // run; otherwise those of the channel coded before would carry over.
    std::memset(&state->half_step_flags, 0, sizeof state->half_step_flags);
    // The running sum of the magnitudes never falls, so it exceeds 1e-20 as
    // soon as one magnitude does, unless a NaN makes it NaN: only without such
    // a line (or with a NaN) is the sum itself needed.
    bool large = false;
    bool nan = false;
    quantizer_kernels().mag34(gi->xr, mag34, &large, &nan);
    if (large && !nan) return true;
    // Many tiny lines can still add up to a signal: 576 magnitudes of 1e-22 sum to 5.76e-20, which
    // passes. A NaN sum fails the comparison, so such a channel is treated as silent.
    double sum = 0.0;
    for (int i = 0; i < 576; ++i) sum += std::fabs(gi->xr[i]);
    if (sum > 1e-20) return true;
    std::fill(gi->quantized, gi->quantized + 576, 0);
    return false;
}

// Final steps of one quantized granule and channel, then its reservoir booking.
void finish_channel(mupa_settings* settings, int gr, int ch, int mean_bits, bool huffman_divide) {
    encoder_state* state = settings->internal_state;
    granule_coding* gi = &state->l3_side.gr[gr][ch];
    best_scalefac_store(state, gr, ch, &state->l3_side);
    if (state->huffman_search == 1 && huffman_divide) best_huffman_divide(state, gi);
    // ResvAdjust subtracts part2_3_length as it stands now, so it has to come after the steps
    // above. A later change of the length would leave ResvSize out of step with the bits written.
    ResvAdjust(state, gi, &state->l3_side, mean_bits);
}

// Frame budget (bits the frame may use, reservoir included) at the state's
// bitrate_index; the frame's mean bits per granule into *mean_bits.
int frame_budget(mupa_settings* settings, int* mean_bits) {
    encoder_state* state = settings->internal_state;
    int bits_per_frame;
    getframebits(settings, &bits_per_frame, mean_bits);
    // ResvFrameBegin also sets reservoir_max for this bitrate, and ResvFrameEnd relies on it. The
    // last call before the frame is booked must therefore be made with the bitrate_index that is
    // finally used.
    return ResvFrameBegin(settings, &state->l3_side, *mean_bits, bits_per_frame);
}

int frame_bits_used(const encoder_state* state) {
    int used = 0;
    for (int gr = 0; gr < state->granules_per_frame; ++gr)
        for (int ch = 0; ch < state->out_channels; ++ch)
            used += state->l3_side.gr[gr][ch].part2_3_length;
    return used;
}

// Codes again, from their state after init_outer_loop (fresh), the granules
// of a frame that uses more than budget bits: each gets a share of the budget
// in proportion to what it used and outer_loop keeps it within that share, so
// the frame fits.
void requantize_to_budget(mupa_settings* settings, const granule_coding fresh[2][2],
                          const sfb_values xmin[2][2], int budget) {
    encoder_state* state = settings->internal_state;
    double mag34[576];
    int64_t used = 0;
    for (int gr = 0; gr < state->granules_per_frame; ++gr)
        for (int ch = 0; ch < state->out_channels; ++ch)
            used += state->l3_side.gr[gr][ch].part2_3_length;
    if (used <= budget) return;
    // A negative budget is treated as no room, so all shares become 0.
    const int64_t room = std::max(budget, 0);
    for (int gr = 0; gr < state->granules_per_frame; ++gr) {
        for (int ch = 0; ch < state->out_channels; ++ch) {
            granule_coding* gi = &state->l3_side.gr[gr][ch];
            // An empty granule has nothing to give up. The skip also avoids a division by zero
            // when used is 0.
            if (gi->part2_3_length == 0) continue;
            // With 4000 bits used and a budget of 3000, a granule of 1000 bits gets 3000 * 1000 /
            // 4000 = 750. Rounding down keeps the sum of the shares within the budget, and the
            // 64-bit product cannot overflow.
            const int share = clamp_bits(static_cast<int>(room * gi->part2_3_length / used));
            *gi = fresh[gr][ch];
            if (init_mag34(state, gi, mag34)) outer_loop(settings, gi, &xmin[gr][ch], mag34, ch, share);
        }
    }
}

}  // namespace

// Call this exactly once per granule and before init_outer_loop and calc_xmin, which are to work
// on the spectrum that is coded. A second call would turn mid/side back into left/right.
void mid_side_convert(encoder_state* state, int gr) {
    double* l = state->l3_side.gr[gr][0].xr;
    double* r = state->l3_side.gr[gr][1].xr;
    for (int i = 0; i < 576; ++i) {
        // Both inputs are read before either is written, since the results replace them in place.
        // Equal inputs of 1.0 give mid 1.414 and side 0.
        const double a = l[i];
        const double b = r[i];
        l[i] = (a + b) * SQRT2_HALF;
        r[i] = (a - b) * SQRT2_HALF;
    }
}

// ---------------------------------------------------------------- constant bitrate

void iteration_loop(mupa_settings* settings, const double pe[2][2], const double side_energy_share[2],
                    const masking_ratio ratio[2][2]) {
    encoder_state* state = settings->internal_state;
    encoder_side_info* l3_side = &state->l3_side;
    double mag34[576];
    int bits_per_frame, mean_bits;

    getframebits(settings, &bits_per_frame, &mean_bits);
    ResvFrameBegin(settings, l3_side, mean_bits, bits_per_frame);

    for (int gr = 0; gr < state->granules_per_frame; ++gr) {
        int targ_bits[2];
        // on_pe reads ResvSize, which finish_channel has updated for the granule before. Bits
        // saved in granule 0 are thus available to granule 1, so the granules must be allocated,
        // coded and booked in order.
        const int max_bits = on_pe(settings, pe, l3_side, targ_bits, mean_bits, gr);
        if (state->mode_ext == 2) {
            mid_side_convert(state, gr);
            // The shift from side to mid comes after the allocation and is bounded by the max_bits
            // that on_pe returned for the whole granule.
            reduce_side(targ_bits, side_energy_share[gr], mean_bits, max_bits);
        }
        for (int ch = 0; ch < state->out_channels; ++ch) {
            granule_coding* gi = &l3_side->gr[gr][ch];
            init_outer_loop(state, gi);
            if (init_mag34(state, gi, mag34)) {
                sfb_values xmin;
                calc_xmin(settings, &ratio[gr][ch], gi, &xmin);
                outer_loop(settings, gi, &xmin, mag34, ch, clamp_bits(targ_bits[ch]));
            }
            // This runs for a silent channel too, so that the bits it did not need are credited to
            // the reservoir.
            finish_channel(settings, gr, ch, mean_bits, true);
        }
    }
    ResvFrameEnd(state, l3_side, mean_bits);
}

// ---------------------------------------------------------------- average bitrate

void calc_target_bits(mupa_settings* settings, const double pe[2][2], const double side_energy_share[2],
                      int targ_bits[2][2], int* analog_silence_bits, int* max_frame_bits) {
    encoder_state* state = settings->internal_state;
    const int channels = state->out_channels;
    const int granules = state->granules_per_frame;
    int mean_bits;

    state->bitrate_index = state->VBR_max_bitrate_index;
    *max_frame_bits = frame_budget(settings, &mean_bits);

    // Only getframebits is called for index 1, not frame_budget, so reservoir_max keeps the value
    // of the highest bitrate.
    state->bitrate_index = 1;
    int bits_per_frame;
    getframebits(settings, &bits_per_frame, &mean_bits);
    *analog_silence_bits = mean_bits / channels;

    // A compression ratio of 11 gives 0.93, and 5.5 or less gives 1.00. The lower limit of 0.90 is
    // reached at a ratio of about 13.4. Base targets below the mean leave room for the additions
    // made for high entropy.
    double res_factor = 0.93 + 0.07 * (11.0 - settings->compression_ratio) / 5.5;
    if (res_factor < 0.90) res_factor = 0.90;
    if (res_factor > 1.00) res_factor = 1.00;

    // Mean bits of one granule and channel at the average bitrate.
    const int64_t frame_bits_avg =
        static_cast<int64_t>(settings->VBR_mean_bitrate_kbps) * settings->framesize * 1000 / settings->out_samplerate;
    // At 128 kbps, 1152 samples and 44100 Hz a frame has 3343 bits. With 32 bytes of side
    // information, 3343 - 256 = 3087 bits remain, or 771 for each of four granule channels.
    const int mean = static_cast<int>((frame_bits_avg - 8 * state->sideinfo_bytes) / (channels * granules));

    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            targ_bits[gr][ch] = static_cast<int>(res_factor * mean);
            // An entropy of 1400 adds (1400 - 700) / 1.4 = 500 bits. Unlike in on_pe, the minimum
            // for short blocks applies only once the entropy exceeds the threshold.
            if (pe[gr][ch] > 700) {
                int add = pe_to_int((pe[gr][ch] - 700) / 1.4);
                if (state->l3_side.gr[gr][ch].block_type == 2 && add < mean / 2) add = mean / 2;
                if (add > (3 * mean) / 2) add = (3 * mean) / 2;
                // This cut follows the upper one because a negative mean, where the side
                // information outweighs the frame, would make the upper limit negative.
                if (add < 0) add = 0;
                targ_bits[gr][ch] += add;
            }
        }
    }

    // reduce_side expects the mean of the whole granule, hence mean * channels. Its last argument
    // also holds the two channels together to MAX_GRANULE_BITS.
    if (state->mode_ext == 2) {
        for (int gr = 0; gr < granules; ++gr)
            reduce_side(targ_bits[gr], side_energy_share[gr], mean * channels, MAX_GRANULE_BITS);
    }

    int64_t sum = 0;
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            // Clamping comes before summing, so a negative target cannot hide an excess in the
            // others.
            targ_bits[gr][ch] = clamp_bits(targ_bits[gr][ch]);
            sum += targ_bits[gr][ch];
        }
    }
    // All targets shrink by the same ratio: for a sum of 8000 and a budget of 6000, a target of
    // 2000 becomes 1500. Rounding down keeps the new sum within the budget.
    if (sum > *max_frame_bits) {
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch)
                targ_bits[gr][ch] = static_cast<int>(*max_frame_bits * int64_t{targ_bits[gr][ch]} / sum);
    }
}

void ABR_iteration_loop(mupa_settings* settings, const double pe[2][2],
                        const double side_energy_share[2], const masking_ratio ratio[2][2]) {
    encoder_state* state = settings->internal_state;
    encoder_side_info* l3_side = &state->l3_side;
    double mag34[576];
    sfb_values xmin[2][2];
    granule_coding fresh[2][2];
    int targ_bits[2][2];
    int analog_silence_bits, max_frame_bits;

    // All targets of the frame are fixed before anything is coded. Unlike in iteration_loop, the
    // result of one granule does not affect the target of the next.
    calc_target_bits(settings, pe, side_energy_share, targ_bits, &analog_silence_bits, &max_frame_bits);

    int used = 0;
    for (int gr = 0; gr < state->granules_per_frame; ++gr) {
        if (state->mode_ext == 2) mid_side_convert(state, gr);
        for (int ch = 0; ch < state->out_channels; ++ch) {
            granule_coding* gi = &l3_side->gr[gr][ch];
            init_outer_loop(state, gi);
            // The copy is taken after the conversion and init_outer_loop but before outer_loop
            // changes the record, so requantize_to_budget can start over from it.
            fresh[gr][ch] = *gi;
            if (init_mag34(state, gi, mag34)) {
                // A count of 0 means that no band lies above the threshold of hearing. The small
                // silence target then replaces the one derived from the entropy.
                if (calc_xmin(settings, &ratio[gr][ch], gi, &xmin[gr][ch]) == 0)
                    targ_bits[gr][ch] = analog_silence_bits;
                outer_loop(settings, gi, &xmin[gr][ch], mag34, ch, clamp_bits(targ_bits[gr][ch]));
            }
            used += gi->part2_3_length;
        }
    }

    // The lowest allowed bitrate whose frame holds the bits; never past the
    // highest allowed one (the table's index 15 is no bitrate).
    int mean_bits = 0;
    int budget = 0;
    // Each budget includes what the reservoir can lend. With 5000 bits used and budgets of 3344,
    // 4180 and 5016, the third index is taken. Stopping there leaves mean_bits and reservoir_max
    // matching the chosen index.
    for (state->bitrate_index = state->VBR_min_bitrate_index;
         state->bitrate_index <= state->VBR_max_bitrate_index; ++state->bitrate_index) {
        budget = frame_budget(settings, &mean_bits);
        if (budget >= used) break;
    }
    if (state->bitrate_index > state->VBR_max_bitrate_index) {
        // Channels below the ATH got their targets after the scaling to the
        // highest budget: code the frame again within that budget.
        state->bitrate_index = state->VBR_max_bitrate_index;
        budget = frame_budget(settings, &mean_bits);
        requantize_to_budget(settings, fresh, xmin, budget);
    }

    // Booking waits until here because ResvAdjust credits each channel with its part of mean_bits,
    // which is known only once the bitrate is chosen.
    for (int gr = 0; gr < state->granules_per_frame; ++gr)
        for (int ch = 0; ch < state->out_channels; ++ch) finish_channel(settings, gr, ch, mean_bits, true);
    ResvFrameEnd(state, l3_side, mean_bits);
}

// ---------------------------------------------------------------- variable bitrate

int VBR_prepare(mupa_settings* settings, const double pe[2][2], const double side_energy_share[2],
                const masking_ratio ratio[2][2], sfb_values xmin[2][2],
                int frame_bits[VBR_FRAME_BITS_SIZE], int* analog_mean_bits, int* min_mean_bits,
                int min_bits[2][2], int max_bits[2][2], int bands[2][2]) {
    encoder_state* state = settings->internal_state;
    encoder_side_info* l3_side = &state->l3_side;
    const int channels = state->out_channels;
    const int max_index = state->VBR_max_bitrate_index;
    assert(max_index >= 1 && max_index < VBR_FRAME_BITS_SIZE);
    int mean_bits, bits_per_frame;

    state->bitrate_index = max_index;
    // This is the frame budget per granule with the reservoir's loan included, so it can exceed
    // the plain mean. on_pe and reduce_side receive it as their mean below.
    const int avg = frame_budget(settings, &mean_bits) / state->granules_per_frame;

    state->bitrate_index = state->VBR_min_bitrate_index;
    getframebits(settings, &bits_per_frame, &mean_bits);
    *min_mean_bits = mean_bits / channels;

    state->bitrate_index = 1;
    getframebits(settings, &bits_per_frame, &mean_bits);
    *analog_mean_bits = mean_bits / channels;

    frame_bits[0] = 0;
    // The order matters: the last pass is max_index, which leaves bitrate_index and reservoir_max
    // at the highest bitrate. on_pe reads that reservoir_max further down.
    for (int i = 1; i <= max_index; ++i) {
        state->bitrate_index = i;
        frame_bits[i] = frame_budget(settings, &mean_bits);
    }
    for (int i = max_index + 1; i < VBR_FRAME_BITS_SIZE; ++i) frame_bits[i] = frame_bits[max_index];

    const bool yb = state->yb_psy.enabled != 0;
    const double mask_adjust = state->vbr != nullptr ? state->vbr->mask_adjust : 0.0;
    int analog_silence = 1;
    int64_t sum = 0;
    for (int gr = 0; gr < state->granules_per_frame; ++gr) {
        const int granule_max = on_pe(settings, pe, l3_side, max_bits[gr], avg, gr);
        if (state->mode_ext == 2) {
            mid_side_convert(state, gr);
            reduce_side(max_bits[gr], side_energy_share[gr], avg, granule_max);
        }
        for (int ch = 0; ch < channels; ++ch) {
            granule_coding* gi = &l3_side->gr[gr][ch];
            double adjust = 0.0;
            // The correction in decibels grows with the entropy. At 1050 the exponent is 0 and s
            // is 2, giving 0.59 for block type 0 and 1.14 for the others. At very low entropy it
            // falls slightly below zero.
            if (yb && settings->VBR == vbr_zq) {
                const double s = 1.0 + std::exp(3.5 - pe[gr][ch] / 300.0);
                adjust = gi->block_type == 0 ? 1.28 / s - 0.05 : 2.56 / s - 0.14;
            }
            // Decibels become a power ratio. With mask_adjust 0 and adjust 0.59 the factor is
            // about 0.87.
            state->masking_factor = std::pow(10.0, (mask_adjust - adjust) * 0.1);

            init_outer_loop(state, gi);
            bands[gr][ch] = calc_xmin(settings, &ratio[gr][ch], gi, &xmin[gr][ch]);
            if (bands[gr][ch] != 0) analog_silence = 0;

            max_bits[gr][ch] = clamp_bits(max_bits[gr][ch]);
            if (yb) {
                min_bits[gr][ch] = VBR_MIN_GRANULE_BITS;
            } else {
                const int m = std::max(*min_mean_bits, VBR_MIN_GRANULE_BITS);
                const int64_t p = pe_to_int(pe[gr][ch]);
                // For a long block with entropy 1000 and 22 bands this gives (1000 - 350) * 22 /
                // 22 = 650 bits. Entropies below 350 give a negative value, and m then decides.
                // The product is 64-bit because the entropy may be as large as 1e9.
                int64_t x = ((p - 350) * bands[gr][ch]) / (gi->block_type == 2 ? 39 : 22);
                if (state->mode_ext == 2 && ch == 1) {
                    // The side channel's minimum shrinks with its share of the energy. At share 0,
                    // f is 0.33 and 650 becomes 327; at one half it stays unchanged.
                    const double f = 0.66 * (0.5 - side_energy_share[gr]);
                    x = static_cast<int64_t>(static_cast<double>(x) * (1 - f) / (1 + f));
                }
                // The cap follows the sample rate: 1820 bits at 44100 Hz, 1980 at 48000 Hz.
                x = std::min<int64_t>(x, (1820 * int64_t{settings->out_samplerate}) / 44100);
                min_bits[gr][ch] = analog_silence && !settings->VBR_hard_min
                                       ? *analog_mean_bits
                                       : static_cast<int>(std::max<int64_t>(m, x));
            }
            sum += max_bits[gr][ch];
        }
    }

    // This scaling makes the maxima sum to no more than the highest budget. The last resort of
    // VBR_iteration_loop_with depends on that.
    if (sum > frame_bits[max_index]) {
        for (int gr = 0; gr < state->granules_per_frame; ++gr)
            for (int ch = 0; ch < channels; ++ch)
                max_bits[gr][ch] = static_cast<int>(frame_bits[max_index] * int64_t{max_bits[gr][ch]} / sum);
    }
    // Scaling may have pushed a maximum below its minimum. The minimum yields, so
    // granule_bit_search and the shaper never get an inverted range.
    for (int gr = 0; gr < state->granules_per_frame; ++gr)
        for (int ch = 0; ch < channels; ++ch)
            if (min_bits[gr][ch] > max_bits[gr][ch]) min_bits[gr][ch] = max_bits[gr][ch];

    if (*min_mean_bits < VBR_MIN_GRANULE_BITS) *min_mean_bits = VBR_MIN_GRANULE_BITS;
    return analog_silence;
}

void granule_bit_search(mupa_settings* settings, granule_coding* gi, const sfb_values* xmin,
                        double mag34[576], int ch, int min_bits, int max_bits) {
    encoder_state* state = settings->internal_state;
    const int measure_sfb21 = state->measure_sfb21;
    // The attempts leave the spectrum gi->xr as it is: the record is saved and
    // restored from the quantized values on.
    constexpr size_t attempt_fields = offsetof(granule_coding, quantized);
    // The byte copies below start at quantized and run to the end of the record. A field placed
    // before quantized other than xr would be missed by them, so this stops the build if the
    // layout changes.
    static_assert(offsetof(granule_coding, xr) == 0 && attempt_fields == sizeof(double) * 576,
                  "the spectrum comes first");
    unsigned char saved[sizeof(granule_coding) - attempt_fields];
    double saved_mag34[576];
    int found = 0;
    int hi = max_bits;
    int lo = min_bits;
    // The attempts near the top of the range leave band 21 unmeasured.
    const int limit = hi - 42;
    int attempt = (hi + lo) / 2;
    // At least one attempt is made, even when min_bits equals max_bits; without it the granule
    // would stay unquantized.
    do {
        state->measure_sfb21 = attempt <= limit ? measure_sfb21 : 0;
        const int over = outer_loop(settings, gi, xmin, mag34, ch, attempt);
        if (over <= 0) {
            found = 1;
            std::memcpy(saved, reinterpret_cast<const unsigned char*>(gi) + attempt_fields, sizeof saved);
            std::copy(mag34, mag34 + 576, saved_mag34);
            // The new upper end comes from the bits really used, not from the attempt. In a range
            // of 200 to 1000, attempt 600 succeeding with 560 bits sets hi to 528, and the next
            // attempt is 364.
            hi = gi->part2_3_length - 32;
        } else {
            lo = attempt + 32;
            // A failed attempt has overwritten the record and mag34, so the last good result is
            // put back. The function thus ends with the smallest success it found, or with its
            // last attempt if none succeeded.
            if (found) {
                found = 2;
                std::memcpy(reinterpret_cast<unsigned char*>(gi) + attempt_fields, saved, sizeof saved);
                std::copy(saved_mag34, saved_mag34 + 576, mag34);
            }
        }
        attempt = (hi + lo) / 2;
    } while (hi - lo > 12);
    // The setting is shared by all granules, so the value found on entry is put back.
    state->measure_sfb21 = measure_sfb21;
}

int bitpressure_strategy(encoder_state* state, sfb_values xmin[2][2], const int min_bits[2][2],
                         int max_bits[2][2]) {
    int lowered = 0;
    for (int gr = 0; gr < state->granules_per_frame; ++gr) {
        for (int ch = 0; ch < state->out_channels; ++ch) {
            sfb_values* x = &xmin[gr][ch];
            if (state->l3_side.gr[gr][ch].block_type != 2) {
                // The factor is 1 for band 0 and rises with the square of the band number, staying
                // below 1.029. It is applied in place, so repeated rounds compound.
                for (int b = 0; b < LONG_BANDS; ++b) x->l[b] *= 1 + 0.029 * b * b / LONG_BANDS / LONG_BANDS;
            } else {
                for (int b = 0; b < SHORT_BANDS; ++b)
                    for (int w = 0; w < 3; ++w) x->s[b][w] *= 1 + 0.029 * b * b / SHORT_BANDS / SHORT_BANDS;
            }
            const int before = max_bits[gr][ch];
            // A maximum of 1000 with a minimum of 800 falls to 900, and with a minimum of 950 it
            // falls to 950. Once it equals the minimum it no longer counts as lowered, which is
            // how the rounds come to an end.
            max_bits[gr][ch] = min_bits[gr][ch] > 0.9 * before ? min_bits[gr][ch]
                                                                : static_cast<int>(0.9 * before);
            if (max_bits[gr][ch] < before) ++lowered;
        }
    }
    return lowered;
}

int vbr_kvzq_shaping(encoder_state* state, const double mag34[576], int min_bits, int max_bits,
                     const sfb_values* xmin, int gr, int ch) {
    return VBR_noise_shaping(state, mag34, min_bits, max_bits, xmin, gr, ch);
}

void VBR_iteration_loop(mupa_settings* settings, const double pe[2][2],
                        const double side_energy_share[2], const masking_ratio ratio[2][2]) {
    VBR_iteration_loop_with(settings, pe, side_energy_share, ratio, vbr_kvzq_shaping);
}

void VBR_iteration_loop_with(mupa_settings* settings, const double pe[2][2],
                             const double side_energy_share[2], const masking_ratio ratio[2][2],
                             vbr_granule_shaper shaper) {
    encoder_state* state = settings->internal_state;
    encoder_side_info* l3_side = &state->l3_side;
    const int granules = state->granules_per_frame;
    const int channels = state->out_channels;
    double mag34[576];
    sfb_values xmin[2][2];
    granule_coding fresh[2][2];
    int frame_bits[VBR_FRAME_BITS_SIZE];
    int analog_mean_bits, min_mean_bits;
    int min_bits[2][2], max_bits[2][2], bands[2][2];

    const int analog_silence = VBR_prepare(settings, pe, side_energy_share, ratio, xmin, frame_bits,
                                           &analog_mean_bits, &min_mean_bits, min_bits, max_bits,
                                           bands);
    // VBR_prepare has already converted and initialised the granules, so these copies are the
    // starting point for every later recoding.
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) fresh[gr][ch] = l3_side->gr[gr][ch];

    // A frame of analog silence may go below the configured minimum bitrate, down to index 1,
    // unless VBR_hard_min forbids it.
    const int start_index =
        analog_silence && !settings->VBR_hard_min ? 1 : state->VBR_min_bitrate_index;
    // The search stops at the highest index even if the bits do not fit there, so callers still
    // have to compare them with the budget.
    auto choose_index = [&](int used) {
        int index = start_index;
        while (index < state->VBR_max_bitrate_index && used > frame_bits[index]) ++index;
        return index;
    };

    int mean_bits = 0;
    for (int round = 0;; ++round) {
        int used = 0;
        for (int gr = 0; gr < granules; ++gr) {
            for (int ch = 0; ch < channels; ++ch) {
                granule_coding* gi = &l3_side->gr[gr][ch];
                // Every round computes mag34 and clears the flags again, because the buffer last
                // held another channel.
                const bool energy = init_mag34(state, gi, mag34);
                if (!energy || max_bits[gr][ch] == 0) {
                    // Not quantized: coded empty.
                    *gi = fresh[gr][ch];
                    std::fill(gi->quantized, gi->quantized + 576, 0);
                    continue;
                }
                if (settings->VBR == vbr_kvzq) {
                    // A granule the search could not code, or one longer than
                    // the side information can carry, counts as too large.
                    if (shaper(state, mag34, min_bits[gr][ch], max_bits[gr][ch], &xmin[gr][ch], gr,
                               ch) < 0 ||
                        gi->part2_3_length > MAX_GRANULE_BITS)
                        gi->part2_3_length = UNCODABLE_BITS;
                } else {
                    granule_bit_search(settings, gi, &xmin[gr][ch], mag34, ch, min_bits[gr][ch],
                                       max_bits[gr][ch]);
                }
                used += gi->part2_3_length;
            }
        }

        // frame_budget is called again for the chosen index because VBR_prepare left the state at
        // the highest one. This sets the mean_bits and reservoir_max that the booking uses.
        state->bitrate_index = choose_index(used);
        const int budget = frame_budget(settings, &mean_bits);
        if (used <= budget) break;

        // On the last permitted round the strategy is not called, so max_bits keeps the values the
        // last coding used. Otherwise the next round codes with looser distortion limits and
        // smaller maxima.
        if (round + 1 < MAX_BITPRESSURE_ROUNDS &&
            bitpressure_strategy(state, xmin, min_bits, max_bits) != 0)
            continue;

        // Bit pressure changes nothing any more: every granule over its
        // maximum is coded again by the noise-shaping loop within it. The
        // maxima sum to at most the highest frame budget, so the frame fits.
        for (int gr = 0; gr < granules; ++gr) {
            for (int ch = 0; ch < channels; ++ch) {
                granule_coding* gi = &l3_side->gr[gr][ch];
                // Granules marked UNCODABLE_BITS are meant to be caught here as well, and their
                // record is replaced whole from the fresh copy.
                if (gi->part2_3_length <= max_bits[gr][ch]) continue;
                *gi = fresh[gr][ch];
                if (init_mag34(state, gi, mag34))
                    outer_loop(settings, gi, &xmin[gr][ch], mag34, ch, max_bits[gr][ch]);
            }
        }
        // The recoding has shortened the frame, so a lower bitrate may now hold it. The total is
        // counted again from the records, as used still includes the old lengths.
        state->bitrate_index = choose_index(frame_bits_used(state));
        const int last_budget = frame_budget(settings, &mean_bits);
        requantize_to_budget(settings, fresh, xmin, last_budget);
        break;
    }

    // For these two modes finish_channel leaves out best_huffman_divide, whatever huffman_search
    // says.
    const bool huffman_divide = settings->VBR != vbr_kv && settings->VBR != vbr_kvzq;
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) finish_channel(settings, gr, ch, mean_bits, huffman_divide);
    ResvFrameEnd(state, l3_side, mean_bits);
}
