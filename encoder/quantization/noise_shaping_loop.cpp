// Noise-shaping quantization loop of one granule and channel.
#include "quantization/noise_shaping_loop.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "encoder_state.h"
#include "mupa.h"
#include "bitstream/scalefactor_store.h"
#include "bitstream/bit_counting.h"
#include "quantization/quantizer_kernels.h"

namespace {

// Amplification of one scalefactor step on |xr|^(3/4): 2^(0.375) at the fine
// scale (2 gain steps), 2^(0.75) at the coarse scale (4 steps).
constexpr double IFQSTEP34_FINE = 1.2968395546510096;
constexpr double IFQSTEP34_COARSE = 1.6817928305074292;

enum search_direction { SEARCH_NONE, SEARCH_UP, SEARCH_DOWN };

inline bool restores_mag34(const mupa_settings* settings) {
    return settings->VBR == vbr_zq || settings->VBR == vbr_kvzq;
}

inline int scalefactor_status(encoder_state* state, scalefactor_set* scalefac, granule_coding* gi) {
    return state->is_mpeg1 ? scale_bitcount(scalefac, gi) : scale_bitcount_lsf(state, scalefac, gi);
}

inline void scale_lines(double* mag34, int n, double factor) { quantizer_kernels().scale_lines(mag34, n, factor); }

// The all-zero quantization: no Huffman bits at all, so it fits any budget.
int code_as_silence(granule_coding* gi, int ix[576]) {
    std::fill(ix, ix + 576, 0);
    gi->big_values = 0;
    gi->count1 = 0;
    gi->count1bits = 0;
    gi->count1table_select = 0;
    return 0;
}

// For its lifetime the bit counts find mag34's zero top and largest value
// without visiting it again: mag34 must not change meanwhile.
class unchanged_spectrum {
public:
    unchanged_spectrum(encoder_state* state, const double* mag34)
        : state_(state), before_(announce_counted_spectrum(state, mag34)) {}
    ~unchanged_spectrum() { forget_counted_spectrum(state_, before_); }
    unchanged_spectrum(const unchanged_spectrum&) = delete;
    unchanged_spectrum& operator=(const unchanged_spectrum&) = delete;

private:
    encoder_state* state_;
    const double* before_;
};

// Raises the global gain one step at a time until the Huffman bits fit. Never
// beyond 255; returns -1 when even 255 does not fit.
int fit_bits(encoder_state* state, granule_coding* gi, int ix[576], const double* mag34,
             int huff_bits, int bits, bit_counter count) {
    if (bits <= huff_bits) return bits;
    const unchanged_spectrum fixed(state, mag34);
    while (bits > huff_bits) {
        if (gi->global_gain >= MAX_GLOBAL_GAIN) return -1;
        gi->global_gain += 1;
        bits = count(state, ix, mag34, gi);
    }
    return bits;
}

// Noise ratio above 1.0 in band 21 (long, start, stop blocks) or short band 12.
bool sfb21_too_noisy(const granule_coding* gi, const sfb_values* distort) {
    if (gi->block_type != 2) return gi->noise_lmax > LONG_SCALEFAC_BANDS && distort->l[LONG_SCALEFAC_BANDS] > 1.0;
    if (gi->noise_smax <= SHORT_SCALEFAC_BANDS) return false;
    for (int w = 0; w < 3; ++w)
        if (distort->s[SHORT_SCALEFAC_BANDS][w] > 1.0) return true;
    return false;
}

}  // namespace

void init_outer_loop(encoder_state* state, granule_coding* gi) {
    gi->part2_3_length = 0;
    gi->big_values = 0;
    gi->count1 = 0;
    gi->global_gain = 210;
    gi->scalefac_compress = 0;
    gi->table_select[0] = gi->table_select[1] = gi->table_select[2] = 0;
    gi->subblock_gain[0] = gi->subblock_gain[1] = gi->subblock_gain[2] = 0;
    gi->region0_count = 0;
    gi->region1_count = 0;
    gi->preflag = 0;
    gi->scalefac_scale = 0;
    gi->count1table_select = 0;
    gi->part2_length = 0;

    const int sfb21 = state->measure_sfb21 ? 1 : 0;
    if (gi->block_type != 2) {
        gi->long_band_end = LONG_SCALEFAC_BANDS;
        gi->short_band_start = SHORT_SCALEFAC_BANDS;
        gi->noise_lmax = LONG_SCALEFAC_BANDS + sfb21;
        gi->noise_smax = 0;
    } else {
        gi->short_band_start = 0;
        gi->long_band_end = 0;
        gi->noise_smax = SHORT_SCALEFAC_BANDS + sfb21;
        if (gi->mixed_block_flag) {
            gi->short_band_start = 3;
            gi->long_band_end = state->is_mpeg1 ? 8 : 6;
        }
        gi->noise_lmax = gi->long_band_end;

        // Window-interleaved (line 3k + w is line k of window w) to band-major.
        double interleaved[576];
        std::memcpy(interleaved, gi->xr, sizeof interleaved);
        // The long part of a mixed block ends where the short part begins.
        int j = state->band_bounds.l[gi->long_band_end];
        assert(j == 3 * state->band_bounds.s[gi->short_band_start]);
        for (int sfb = gi->short_band_start; sfb < SHORT_BANDS; ++sfb) {
            const int start = state->band_bounds.s[sfb];
            const int end = state->band_bounds.s[sfb + 1];
            for (int w = 0; w < 3; ++w)
                for (int k = start; k < end && j < 576; ++k) gi->xr[j++] = interleaved[3 * k + w];
        }
    }

    std::memset(&gi->scalefac, 0, sizeof gi->scalefac);
    gi->count1bits = 0;
    gi->sfb_partition_table = nr_of_sfb_block[0][0];
    gi->slen[0] = gi->slen[1] = gi->slen[2] = gi->slen[3] = 0;
}

int step_size_search(encoder_state* state, granule_coding* gi, int ix[576], const double mag34[576],
                     int desired_rate, int ch, bit_counter count) {
    assert(ch == 0 || ch == 1);
    // Start inside the coded range with a step that ends the search.
    const int start = std::min(std::max(state->last_global_gain[ch], 0), MAX_GLOBAL_GAIN);
    int step = state->search_step > 0 ? state->search_step : 4;
    search_direction direction = SEARCH_NONE;
    bool gone_over = false;
    int gain = start;
    int bits;
    const unchanged_spectrum fixed(state, mag34);

    for (;;) {
        gi->global_gain = gain;
        bits = count(state, ix, mag34, gi);
        if (step == 1) break;
        if (gone_over) step /= 2;

        if (bits > desired_rate) {
            if (direction == SEARCH_DOWN && !gone_over) {
                gone_over = true;
                step /= 2;
            }
            gain += step;
            direction = SEARCH_UP;
            if (gain > MAX_GLOBAL_GAIN) break;
        } else if (bits < desired_rate) {
            if (direction == SEARCH_UP && !gone_over) {
                gone_over = true;
                step /= 2;
            }
            gain -= step;
            direction = SEARCH_DOWN;
            if (gain < 0) break;
        } else {
            break;
        }
    }

    // A large change starts the next search with a large step; gain is the
    // search variable's last value, even past the range.
    state->search_step = std::abs(start - gain) >= 4 ? 4 : 2;
    state->last_global_gain[ch] = gi->global_gain;
    return bits;
}

namespace {

// The comparison method quantization_compare uses.
int compare_mode_of(const mupa_settings* settings) {
    const encoder_state* state = settings->internal_state;
    return state->preset_tune.active > 0 ? state->preset_tune.compare_mode : settings->experimentalX;
}

// Method 8 is the only one that reads penalty_sum.
constexpr int PENALTY_COMPARE_MODE = 8;

}  // namespace

int quantization_compare(const mupa_settings* settings, const granule_coding* gi,
                         const noise_result* best, const noise_result* calc) {
    const encoder_state* state = settings->internal_state;
    const bool tuned = state->preset_tune.active > 0;
    const int mode = compare_mode_of(settings);

    const double co = calc->bands_over, bo = best->bands_over;
    const double con = calc->noise_over_sum, bon = best->noise_over_sum;
    const double ct = calc->noise_sum, bt = best->noise_sum;
    const double cm = calc->noise_max, bm = best->noise_max;
    bool better;

    switch (mode) {
    default:
    case 0:
        better = co < bo || (co == bo && (con < bon || (con == bon && ct < bt)));
        break;
    case 1:
        better = cm < bm;
        break;
    case 2:
        better = ct < bt;
        break;
    case 3:
        if (tuned && gi->block_type != 0)
            better = ct < bt - state->preset_tune.compare_tot_margin &&
                     cm < bm - state->preset_tune.compare_max_margin;
        else
            better = ct < bt && cm < bm;
        break;
    case 4:
        better = (cm <= 0 && bm > 2) ||
                 (cm <= 0 && bm < 0 && bm > cm - 2 && ct < bt) ||
                 (cm <= 0 && bm > 0 && bm > cm - 2 && ct < bt + bon) ||
                 (cm > 0 && bm > -0.5 && bm > cm - 1 && ct + con < bt + bon) ||
                 (cm > 0 && bm > -1 && bm > cm - 1.5 && ct + 2 * con < bt + 2 * bon);
        break;
    case 5:
        better = con < bon || (con == bon && ct < bt);
        break;
    case 6:
        better = con < bon || (con == bon && (cm < bm || (cm == bm && ct <= bt)));
        break;
    case 7:
        better = co < bo || con < bon;
        break;
    case PENALTY_COMPARE_MODE:
        better = std::max<double>(calc->penalty_sum, 1e-20) < std::max<double>(best->penalty_sum, 1e-20);
        break;
    }
    return better ? 1 : 0;
}

int all_bands_amplified(const granule_coding* gi, const scalefactor_set* scalefac) {
    for (int sfb = 0; sfb < gi->long_band_end; ++sfb)
        if (scalefac->l[sfb] == 0) return 0;
    for (int sfb = gi->short_band_start; sfb < SHORT_SCALEFAC_BANDS; ++sfb)
        for (int w = 0; w < 3; ++w)
            if (scalefac->s[sfb][w] + gi->subblock_gain[w] == 0) return 0;
    return 1;
}

namespace {

// Bit i set for each of the n values v[i] at or above the trigger (n <= 64).
inline uint64_t at_or_above(const double* v, int n, double trigger) {
    return quantizer_kernels().at_or_above(v, n, trigger);
}

// Largest of `largest` and the n values (those that compare; NaN never does).
inline double largest_ratio(double largest, const double* v, int n) {
    return quantizer_kernels().largest_ratio(largest, v, n);
}

inline int lowest_bit(uint64_t bits) { return __builtin_ctzll(bits); }

}  // namespace

uint64_t amp_scalefac_bands(mupa_settings* settings, granule_coding* gi, scalefactor_set* scalefac,
                            const sfb_values* distort, double mag34[576], uint64_t* line_groups) {
    encoder_state* state = settings->internal_state;
    uint64_t unasked;
    uint64_t& groups = line_groups != nullptr ? *line_groups : unasked;
    groups = 0;
    // Amplifies the width lines from start, noting their groups.
    auto amplify = [&](int start, int width, double factor) {
        scale_lines(mag34 + start, width, factor);
        if (width > 0) groups |= (uint64_t{2} << ((start + width - 1) >> 4)) - (uint64_t{1} << (start >> 4));
    };
    const double ifqstep34 = gi->scalefac_scale == 0 ? IFQSTEP34_FINE : IFQSTEP34_COARSE;
    const int amp_mode = state->amplification_mode;
    const bool half_steps = state->substep_mode == 2;
    scalefactor_set& half = state->half_step_flags;

    // Trigger: the largest noise ratio of the coded bands, then relaxed by mode.
    // (The short ratios of the coded bands are contiguous, window by window.)
    const int long_bands = gi->long_band_end;
    const int first_short = gi->short_band_start;
    const int short_count = first_short < SHORT_SCALEFAC_BANDS ? 3 * (SHORT_SCALEFAC_BANDS - first_short) : 0;
    const double* short_ratios = &distort->s[0][0] + 3 * first_short;
    static_assert(sizeof(distort->s[0]) == 3 * sizeof(double), "windows of a band side by side");
    double trigger = largest_ratio(0.0, distort->l, long_bands);
    trigger = largest_ratio(trigger, short_ratios, short_count);

    switch (amp_mode) {
    case 2:
        break;
    case 1:
        trigger = trigger > 1.0 ? std::pow(trigger, 0.5) : trigger * 0.95;
        break;
    default:
        trigger = trigger > 1.0 ? 1.0 : trigger * 0.95;
        break;
    }

    // The bands at or above the trigger, in order; the others stay as they are.
    uint64_t changed = 0;
    const int* long_edges = state->band_bounds.l;
    for (uint64_t bits = at_or_above(distort->l, long_bands, trigger); bits != 0; bits &= bits - 1) {
        const int sfb = lowest_bit(bits);
        changed |= uint64_t{1} << sfb;
        if (half_steps) {
            half.l[sfb] ^= 1;
            if (half.l[sfb] == 0 && amp_mode == 2) return changed;
        }
        scalefac->l[sfb] += 1;
        amplify(long_edges[sfb] - long_edges[0], long_edges[sfb + 1] - long_edges[sfb], ifqstep34);
        if (amp_mode == 2) return changed;
    }

    const int* short_edges = state->band_bounds.s;
    const int short_start = long_edges[long_bands] - long_edges[0];
    for (uint64_t bits = at_or_above(short_ratios, short_count, trigger); bits != 0; bits &= bits - 1) {
        const int i = lowest_bit(bits);
        const int sfb = first_short + i / 3;
        const int w = i % 3;
        const int width = short_edges[sfb + 1] - short_edges[sfb];
        changed |= uint64_t{1} << (gi->noise_lmax + i);
        if (half_steps) {
            half.s[sfb][w] ^= 1;
            if (half.s[sfb][w] == 0 && amp_mode == 2) return changed;
        }
        scalefac->s[sfb][w] += 1;
        amplify(short_start + 3 * (short_edges[sfb] - short_edges[first_short]) + w * width, width, ifqstep34);
        if (amp_mode == 2) return changed;
    }
    return changed;
}

void inc_scalefac_scale(encoder_state* state, granule_coding* gi, scalefactor_set* scalefac,
                        double mag34[576]) {
    const double ifqstep34 = IFQSTEP34_FINE;
    int j = 0;
    for (int sfb = 0; sfb < gi->long_band_end; ++sfb) {
        const int width = state->band_bounds.l[sfb + 1] - state->band_bounds.l[sfb];
        int s = scalefac->l[sfb] + (gi->preflag ? pretab[sfb] : 0);
        if (s & 1) {
            s += 1;
            scale_lines(mag34 + j, width, ifqstep34);
        }
        scalefac->l[sfb] = s >> 1;
        j += width;
    }
    gi->preflag = 0;

    for (int sfb = gi->short_band_start; sfb < SHORT_SCALEFAC_BANDS; ++sfb) {
        const int width = state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb];
        for (int w = 0; w < 3; ++w) {
            int s = scalefac->s[sfb][w];
            if (s & 1) {
                s += 1;
                scale_lines(mag34 + j, width, ifqstep34);
            }
            scalefac->s[sfb][w] = s >> 1;
            j += width;
        }
    }
    gi->scalefac_scale = 1;
}

int inc_subblock_gain(encoder_state* state, granule_coding* gi, scalefactor_set* scalefac,
                      double mag34[576]) {
    for (int w = 0; w < 3; ++w) {
        int s1 = 0, s2 = 0;
        for (int sfb = gi->short_band_start; sfb < 6; ++sfb) s1 = std::max(s1, scalefac->s[sfb][w]);
        for (int sfb = std::max(6, gi->short_band_start); sfb < SHORT_SCALEFAC_BANDS; ++sfb)
            s2 = std::max(s2, scalefac->s[sfb][w]);

        // Widths 4 and 3 bits hold them: nothing to do for this window.
        if (s1 <= 15 && s2 <= 7) continue;

        if (gi->subblock_gain[w] >= 7) return 1;
        gi->subblock_gain[w] += 1;

        for (int sfb = gi->short_band_start; sfb < SHORT_BANDS; ++sfb) {
            int s = scalefac->s[sfb][w];
            if (s < 0) continue;
            s -= 4 >> gi->scalefac_scale;
            if (s >= 0) {
                scalefac->s[sfb][w] = s;
                continue;
            }
            // The zeroed scalefactor no longer carries its part of the gain:
            // restore it on the lines (s is -8..-2 gain steps here).
            scalefac->s[sfb][w] = 0;
            const int width = state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb];
            const int j = 3 * state->band_bounds.s[sfb] + width * w;
            const int g = 210 + s * (1 << (gi->scalefac_scale + 1));
            assert(g >= 0 && g < GAIN_TABLE_SIZE);
            scale_lines(mag34 + j, width, ipow20[g]);
        }
    }
    return 0;
}

int noise_balance(mupa_settings* settings, granule_coding* gi, scalefactor_set* scalefac,
                  double mag34[576], bool* reshaped) {
    encoder_state* state = settings->internal_state;
    *reshaped = false;
    int status = scalefactor_status(state, scalefac, gi);
    if (status == 0 || state->noise_shaping <= 1) return status;

    const preset_tuning& tune = state->preset_tune;
    if (tune.active > 0 && tune.alt_level > state->ath->adjust_factor) return status;

    *reshaped = true;
    std::memset(&state->half_step_flags, 0, sizeof state->half_step_flags);
    if (gi->scalefac_scale == 0) {
        inc_scalefac_scale(state, gi, scalefac, mag34);
        status = 0;
    } else if (gi->block_type == 2) {
        status = inc_subblock_gain(state, gi, scalefac, mag34);
        if (status == 0 && all_bands_amplified(gi, scalefac)) status = 1;
    }
    if (status == 0) status = scalefactor_status(state, scalefac, gi);
    return status;
}

int outer_loop(mupa_settings* settings, granule_coding* gi, const sfb_values* xmin, double mag34[576],
               int ch, int targ_bits) {
    return outer_loop_with(settings, gi, xmin, mag34, ch, targ_bits, count_bits);
}

int outer_loop_with(mupa_settings* settings, granule_coding* gi, const sfb_values* xmin,
                    double mag34[576], int ch, int targ_bits, bit_counter count) {
    encoder_state* state = settings->internal_state;
    const bool keep_mag34 = restores_mag34(settings);
    int ix[576];
    // The best trial's record, without its spectrum (which the trials leave as
    // it is) and its quantized values (gi->quantized holds the best trial's
    // whenever the record is saved or restored): the fields from scalefac on.
    constexpr size_t trial_fields = offsetof(granule_coding, scalefac);
    static_assert(offsetof(granule_coding, quantized) < trial_fields &&
                      offsetof(granule_coding, xr) < trial_fields,
                  "the spectrum and quantized values come first");
    unsigned char saved_fields[sizeof(granule_coding) - trial_fields];
    double saved_mag34[576];
    sfb_values distort;
    std::memset(&distort, 0, sizeof distort);
    noise_result best{};
    best.bands_over = 100;
    noise_result current{};
    noise_memo memo;  // gi->xr stays as it is through the trials
    memo.bands = 0;
    // With the plain counter the quantized values are those of mag34 at the
    // gain: a band that neither amplification nor balance touched keeps its
    // values while the gain stays, and the memo need not compare them.
    const bool values_follow_bands = count == count_bits;
    // With the plain counter and no half-step shaping, ix after a count is the
    // plain quantization of mag34, which a later count at the same gain reuses.
    const bool remembering = count == count_bits && !state->substep_mode;
    quantized_memo quantized;
    quantized.gain = -1;
    quantized.current = false;
    quantized.groups = ALL_LINE_GROUPS;
    bool saved = false;
    int age = 0;

    // The penalty sums cost a logarithm per band; only one comparison reads them.
    const bool with_penalty = compare_mode_of(settings) == PENALTY_COMPARE_MODE;

    int bits = step_size_search(state, gi, ix, mag34, targ_bits, ch, count);

    for (int iteration = 1;; ++iteration) {
        const int huff_bits = targ_bits - gi->part2_length;
        bool silent = false;
        if (iteration == 1) {
            // Not even the coarsest step fits (or there is no budget at all):
            // the granule is coded silent, which costs no Huffman bits.
            bits = huff_bits < 0 ? -1 : fit_bits(state, gi, ix, mag34, huff_bits, bits, count);
            if (bits < 0) {
                bits = code_as_silence(gi, ix);
                silent = true;
            }
        } else {
            // A later trial that cannot fit ends with the best result saved.
            if (huff_bits < 0) break;
            // At an unchanged gain only the amplified lines need quantizing again.
            const int first = remembering && gi->global_gain == quantized.gain
                                  ? count_bits_after_change(state, ix, mag34, gi, &quantized)
                                  : count(state, ix, mag34, gi);
            bits = fit_bits(state, gi, ix, mag34, huff_bits, first, count);
            if (bits < 0) break;
        }
        gi->part2_3_length = bits;

        if (state->noise_shaping == 0) {
            std::copy(ix, ix + 576, gi->quantized);
            break;
        }

        calc_noise_remembered(state, ix, gi, xmin, &gi->scalefac, &distort, &current, with_penalty,
                              &memo);

        const bool better = iteration == 1 || quantization_compare(settings, gi, &best, &current);
        if (better) {
            best = current;
            std::copy(ix, ix + 576, gi->quantized);
            saved = false;
            age = 0;
        } else {
            ++age;
        }
        if (silent) break;

        if (state->stopping_rule == 0 && settings->experimentalX == 0 &&
            (current.bands_over == 0 || best.bands_over == 0))
            break;
        if (age > 3 && best.bands_over == 0) break;
        if (state->measure_sfb21 && sfb21_too_noisy(gi, &distort)) break;

        if (better) {
            std::memcpy(saved_fields, reinterpret_cast<const unsigned char*>(gi) + trial_fields,
                        sizeof saved_fields);
            if (keep_mag34) std::copy(mag34, mag34 + 576, saved_mag34);
            saved = true;
        }

        // ix holds the quantization of mag34 at this gain (the last count).
        if (remembering) remember_quantization(mag34, gi, &quantized);
        uint64_t amplified_groups = 0;
        memo.changed = amp_scalefac_bands(settings, gi, &gi->scalefac, &distort, mag34, &amplified_groups);
        if (all_bands_amplified(gi, &gi->scalefac)) break;
        bool reshaped = false;
        if (noise_balance(settings, gi, &gi->scalefac, mag34, &reshaped) != 0) break;
        memo.values_kept = values_follow_bands && !reshaped;
        // Without a reshape, only the amplified lines differ from the last count's.
        quantized.groups = reshaped ? ALL_LINE_GROUPS : amplified_groups;
    }

    if (saved) {
        std::memcpy(reinterpret_cast<unsigned char*>(gi) + trial_fields, saved_fields,
                    sizeof saved_fields);
        if (keep_mag34) std::copy(saved_mag34, saved_mag34 + 576, mag34);
    }
    gi->part2_3_length += gi->part2_length;
    return best.bands_over;
}
