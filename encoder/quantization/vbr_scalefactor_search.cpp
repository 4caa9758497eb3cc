// Newer variable-bitrate quantization: per-band step search and scalefactor
// shaping of one granule and channel.
#include "quantization/vbr_scalefactor_search.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "encoder_state.h"
#include "quantization/quantizer.h"
#include "quantization/reservoir.h"
#include "quantization/vbr_search_kernels.h"
#include "bitstream/scalefactor_store.h"

namespace {

constexpr int SEARCH_ROUNDS = 7;
constexpr int SCRATCH_SIZE = 192;  // vbr_tuning::noise_scratch
constexpr int GRANULE_LINES = 576;

// Squared error of one line quantized with multiplier istep and step `step`,
// or -1 when the product is above the largest codable value (or not a number).
inline double line_error(double xr, double mag34, double istep, double step) {
    const double x = mag34 * istep;
    if (!(x <= MAX_QUANTIZED_VALUE)) return -1.0;
    const double e = std::fabs(xr) - pow43[quantize_value(x)] * step;
    return e * e;
}

// Criterion numbers of the step search.
constexpr int CRIT_UPPER_AVERAGE = 0;
constexpr int CRIT_QUANTILE = 1;
constexpr int CRIT_THREE_STEP = 2;

// One band's step index by the criterion.
int band_step(int criterion, const double* xr, const double* mag34, double xmin, int bw,
              double slope, double* scratch) {
    switch (criterion) {
    case CRIT_UPPER_AVERAGE: return find_scalefac_mq(xr, mag34, xmin, bw, 0, scratch);
    case CRIT_QUANTILE: return find_scalefac_mq(xr, mag34, xmin, bw, 1, scratch);
    case CRIT_THREE_STEP: return find_scalefac_ave(xr, mag34, xmin, bw);
    case 3:
    case 4:
    case 5: return find_scalefac(xr, mag34, xmin, bw);
    default: return calc_scalefac(xmin, bw, slope);
    }
}

// Variant of the search: the preset tuning's comparison mode when it is on,
// else the configured variant.
int search_variant(const encoder_state* state) {
    if (state->preset_tune.active > 0) return state->preset_tune.compare_mode;
    return state->vbr != nullptr ? state->vbr->variant : 0;
}

double estimate_slope(const encoder_state* state) {
    return state->preset_tune.active > 0 ? state->preset_tune.step_slope : 0.0;
}

int smoothing_mode(const encoder_state* state) {
    return state->vbr != nullptr ? state->vbr->smoothing : 0;
}

// The tuning record's work area, else (no record) the caller's.
double* noise_scratch(encoder_state* state, double* local) {
    return state->vbr != nullptr ? state->vbr->noise_scratch : local;
}

// Smoothing of the n indices *idx[0..n) by mode; *lo_out and *hi_out receive
// the smallest and largest index that the mode reports.
void smooth_indices(int mode, int* const* idx, int n, int* lo_out, int* hi_out) {
    if (mode == 1) {
        // Indices far above the median are lowered to 2 x median - lowest.
        int lo = 1000, hi = -1000;
        int copy[LONG_BANDS];
        for (int i = 0; i < n; ++i) {
            lo = std::min(lo, *idx[i]);
            hi = std::max(hi, *idx[i]);
            copy[i] = *idx[i];
        }
        const int md = select_kth_int(copy, n, (n + 1) / 2);
        const int m = 2 * md - lo;
        for (int i = 0; i < n; ++i)
            if (*idx[i] > m) *idx[i] = m;
        *lo_out = lo;
        *hi_out = std::min(hi, m);
        return;
    }
    if (mode == 2 && n >= 2) {
        // No index more than MAX_SF_DELTA above a neighbour.
        *idx[0] = std::min(*idx[0], *idx[1] + MAX_SF_DELTA);
        for (int i = 1; i < n - 1; ++i)
            *idx[i] = std::min({*idx[i], *idx[i - 1] + MAX_SF_DELTA, *idx[i + 1] + MAX_SF_DELTA});
        *idx[n - 1] = std::min(*idx[n - 1], *idx[n - 2] + MAX_SF_DELTA);
    }
    int lo = 10000, hi = -10000;
    for (int i = 0; i < n; ++i) {
        lo = std::min(lo, *idx[i]);
        hi = std::max(hi, *idx[i]);
    }
    *lo_out = lo;
    *hi_out = hi;
}

// The coarse scalefactor scale and the larger overshoots take part only under
// full noise shaping with the preset tuning on, its ATH switch off and the
// ATH adjustment at full level.
bool coarse_scale_allowed(const encoder_state* state) {
    return state->noise_shaping == 2 && state->preset_tune.active > 0 &&
           state->preset_tune.ath_switch == 0 && state->ath != nullptr &&
           state->ath->adjust_factor >= 1.0;
}

inline int ceil_div(int value, int divisor) { return (value + divisor - 1) / divisor; }

// Factor 2^(0.1875 amp) of an amplification amp >= 0.
inline double amplification(int amp) {
    return amp < GAIN_TABLE_SIZE - 210 ? iipow20_[amp] : std::pow(2.0, 0.1875 * amp);
}

void amplify(const double* in, double* out, int n, int amp) {
    if (amp == 0) {
        std::copy(in, in + n, out);
        return;
    }
    const double fac = amplification(amp);
    for (int i = 0; i < n; ++i) out[i] = in[i] * fac;
}

inline bool codable_bits(int huffman_bits, int part2_length) {
    return huffman_bits < UNCODABLE_BITS && huffman_bits + part2_length <= MAX_GRANULE_BITS;
}

// One shaping pass: scalefactor check and bit count. 0, -1 or -2.
int count_pass(encoder_state* state, granule_coding* gi, const double* mag34_amp,
               bit_counter count) {
    const int bad = state->is_mpeg1 ? scale_bitcount(&gi->scalefac, gi)
                                    : scale_bitcount_lsf(state, &gi->scalefac, gi);
    if (bad) return -1;
    const int bits = count(state, gi->quantized, mag34_amp, gi);
    gi->part2_3_length = bits;
    if (bits >= UNCODABLE_BITS) return -2;
    gi->part2_3_length = bits + gi->part2_length;
    if (state->huffman_search == 1) best_huffman_divide(state, gi);
    return 0;
}

}  // namespace

int vbr_search_criterion(int variant) {
    static constexpr unsigned char map[5] = {2, 1, 0, 3, 6};
    return variant >= 0 && variant < 5 ? map[variant] : 6;
}

double select_kth(double* values, int n, int k) {
    if (n <= 0) return 0.0;
    k = std::clamp(k, 0, n - 1);
    std::nth_element(values, values + k, values + n);
    return values[k];
}

int select_kth_int(int* values, int n, int k) {
    if (n <= 0) return 0;
    k = std::clamp(k, 0, n - 1);
    std::nth_element(values, values + k, values + n);
    return values[k];
}

double calc_sfb_noise(const double* xr, const double* mag34, int bw, int sf) {
    const double step = pow20[sf];
    const double istep = ipow20[sf];
    double sum = 0.0;
    for (int j = 0; j < bw; ++j) {
        const double e = line_error(xr[j], mag34[j], istep, step);
        if (e < 0.0) return -1.0;
        sum += e;
    }
    return sum;
}

double calc_sfb_noise_mq(const double* xr, const double* mag34, int bw, int sf, int mq,
                         double* scratch) {
    // The standard band tables never have a band wider than the scratch area.
    assert(bw <= SCRATCH_SIZE);
    if (bw > SCRATCH_SIZE || bw <= 0) return calc_sfb_noise(xr, mag34, bw, sf);
    const double step = pow20[sf];
    const double istep = ipow20[sf];
    double sum = 0.0, largest = 0.0;
    for (int j = 0; j < bw; ++j) {
        const double e = line_error(xr[j], mag34[j], istep, step);
        if (e < 0.0) return -1.0;
        scratch[j] = e;
        sum += e;
        largest = std::max(largest, e);
    }
    if (mq == 1) return bw * select_kth(scratch, bw, (13 * bw) / 16);

    const double mean = sum / bw;
    double acc = largest;
    int above = 0;
    for (int j = 0; j < bw; ++j) {
        if (scratch[j] > mean) {
            acc += scratch[j];
            ++above;
        }
    }
    return bw * acc / (1 + above);
}

double calc_sfb_noise_ave(const double* xr, const double* mag34, int bw, int sf) {
    const double step = pow20[sf];
    const double istep = ipow20[sf];
    const double step_m = step * facm1, istep_m = istep * fac34m1;
    const double step_p = step * facp1, istep_p = istep * fac34p1;
    double sum = 0.0, sum_m = 0.0, sum_p = 0.0;
    for (int j = 0; j < bw; ++j) {
        // The finest of the three steps decides whether the band can be coded.
        const double e_m = line_error(xr[j], mag34[j], istep_m, step_m);
        if (e_m < 0.0) return -1.0;
        sum_m += e_m;
        sum += line_error(xr[j], mag34[j], istep, step);
        sum_p += line_error(xr[j], mag34[j], istep_p, step_p);
    }
    return std::max({sum_m, sum, sum_p});
}

namespace {

// Outcome of one search round at an index.
enum class round_result { too_fine, within, over };

// Seven rounds of halving steps from 128; the coarsest index whose noise stayed
// within xmin, else the index where the search ended (never tested itself).
template <class Classify>
int binary_step_search(Classify classify) {
    int sf = 128, delta = 128, found = 10000;
    for (int round = 0; round < SEARCH_ROUNDS; ++round) {
        delta /= 2;
        switch (classify(sf)) {
        case round_result::too_fine: sf += delta; break;
        case round_result::within:
            found = sf;
            sf += delta;
            break;
        case round_result::over: sf -= delta; break;
        }
    }
    return found <= 255 ? found : sf;
}

round_result classify_noise(double n, double xmin) {
    if (n < 0.0) return round_result::too_fine;
    return n <= xmin ? round_result::within : round_result::over;
}

// Largest 3/4 power of a band, or -1 when one is not a number (the searches
// then measure every round in full).
double band_peak(const double* mag34, int bw) {
    double peak = 0.0;
    for (int j = 0; j < bw; ++j) {
        if (!(mag34[j] >= 0.0)) return -1.0;
        peak = std::max(peak, mag34[j]);
    }
    return peak;
}

// A round is too fine exactly when the band's largest product is: the
// products keep the order of the magnitudes.
inline bool peak_too_fine(double peak, double istep) { return !(peak * istep <= MAX_QUANTIZED_VALUE); }

}  // namespace

// The searches decide each round as the noise measures above would, but stop
// measuring as soon as the answer is known: a round is too fine when the
// band's peak is, and a sum of squared errors that has passed xmin stays
// above it.
int find_scalefac(const double* xr, const double* mag34, double xmin, int bw) {
    const double peak = band_peak(mag34, bw);
    if (peak < 0.0)
        return binary_step_search(
            [&](int sf) { return classify_noise(calc_sfb_noise(xr, mag34, bw, sf), xmin); });
    return binary_step_search([&](int sf) {
        const double step = pow20[sf];
        const double istep = ipow20[sf];
        if (peak_too_fine(peak, istep)) return round_result::too_fine;
        double sum = 0.0;
        for (int j = 0; j < bw; ++j) {
            sum += line_error(xr[j], mag34[j], istep, step);
            if (sum > xmin) return round_result::over;
        }
        return sum <= xmin ? round_result::within : round_result::over;
    });
}

int find_scalefac_mq(const double* xr, const double* mag34, double xmin, int bw, int mq,
                     double* scratch) {
    const double peak = band_peak(mag34, bw);
    return binary_step_search([&](int sf) {
        if (peak >= 0.0 && peak_too_fine(peak, ipow20[sf])) return round_result::too_fine;
        return classify_noise(calc_sfb_noise_mq(xr, mag34, bw, sf, mq, scratch), xmin);
    });
}

int find_scalefac_ave(const double* xr, const double* mag34, double xmin, int bw) {
    // The band once, padded with zero lines to a multiple of four: the
    // magnitudes of xr and the 3/4 powers, for every round; with the largest
    // 3/4 power (-1 when one is not a number, as band_peak gives).
    alignas(32) double abs_xr[GRANULE_LINES + 4];
    alignas(32) double powers[GRANULE_LINES + 4];
    const int width = std::clamp(bw, 0, GRANULE_LINES);
    double peak = 0.0;
    bool nan_xr = false, nan_power = false;
    for (int j = 0; j < width; ++j) {
        const double m = mag34[j];
        nan_power |= !(m >= 0.0);
        peak = peak < m ? m : peak;
        nan_xr |= std::isnan(xr[j]);
        abs_xr[j] = std::fabs(xr[j]);
        powers[j] = m;
    }
    if (nan_power) peak = -1.0;
    if (bw > GRANULE_LINES) peak = band_peak(mag34, bw);
    const bool ordinary = !nan_xr && bw <= GRANULE_LINES;
    const int lines = (width + 3) & ~3;
    for (int j = width; j < lines; ++j) abs_xr[j] = powers[j] = 0.0;
    if (peak < 0.0)
        return binary_step_search(
            [&](int sf) { return classify_noise(calc_sfb_noise_ave(xr, mag34, bw, sf), xmin); });
    if (!ordinary)
        return binary_step_search([&](int sf) {
            // A NaN in xr (the sums may turn NaN) or a band wider than a
            // granule: every line tested.
            const double step = pow20[sf];
            const double istep = ipow20[sf];
            const double step_m = step * facm1, istep_m = istep * fac34m1;
            const double step_p = step * facp1, istep_p = istep * fac34p1;
            if (peak_too_fine(peak, istep_m)) return round_result::too_fine;
            double sum = 0.0, sum_m = 0.0, sum_p = 0.0;
            for (int j = 0; j < bw; ++j) {
                sum_m += line_error(xr[j], mag34[j], istep_m, step_m);
                sum += line_error(xr[j], mag34[j], istep, step);
                sum_p += line_error(xr[j], mag34[j], istep_p, step_p);
                if (sum_m > xmin || sum > xmin || sum_p > xmin) return round_result::over;
            }
            return std::max({sum_m, sum, sum_p}) <= xmin ? round_result::within
                                                         : round_result::over;
        });

    const VbrSearchKernels& kernels = vbr_search_kernels();
    return binary_step_search([&](int sf) {
        const double step = pow20[sf];
        const double istep = ipow20[sf];
        const double isteps[3] = {istep * fac34m1, istep, istep * fac34p1};
        const double steps[3] = {step * facm1, step, step * facp1};
        // The finest step has the largest products.
        if (peak_too_fine(peak, isteps[0])) return round_result::too_fine;
        return kernels.three_step_within(abs_xr, powers, lines, isteps, steps, xmin)
                   ? round_result::within
                   : round_result::over;
    });
}

int calc_scalefac(double xmin, int bw, double slope) {
    const double c = slope > 0.0 ? slope : DEFAULT_STEP_SLOPE;
    const double ratio = xmin / bw;
    double offset;
    if (!(ratio > 0.0))
        offset = -STEP_ESTIMATE_LIMIT;  // nothing allowed (or not a number): finest step
    else
        offset = c * std::log10(ratio) - 0.5;
    // NaN (an infinite or absurd slope) and infinities stay inside int range.
    if (!(offset >= -STEP_ESTIMATE_LIMIT)) offset = -STEP_ESTIMATE_LIMIT;
    if (offset > STEP_ESTIMATE_LIMIT) offset = STEP_ESTIMATE_LIMIT;
    return static_cast<int>(offset) + 210;
}

void long_block_sf(encoder_state* state, const granule_coding* gi, const sfb_values* xmin,
                   const double mag34[576], const double xr[576], scalefactor_set* step_idx,
                   int* step_min, int* step_max) {
    const int criterion = vbr_search_criterion(search_variant(state));
    const double slope = estimate_slope(state);
    double local_scratch[SCRATCH_SIZE];
    double* scratch = noise_scratch(state, local_scratch);
    const int n = std::clamp(static_cast<int>(gi->noise_lmax), 0, LONG_BANDS);
    const int* bounds = state->band_bounds.l;

    for (int sfb = 0; sfb < n; ++sfb) {
        const int start = bounds[sfb];
        const int bw = bounds[sfb + 1] - start;
        step_idx->l[sfb] =
            band_step(criterion, xr + start, mag34 + start, xmin->l[sfb], bw, slope, scratch);
    }
    if (!state->measure_sfb21) step_idx->l[LONG_SCALEFAC_BANDS] = step_idx->l[LONG_SCALEFAC_BANDS - 1];

    int* idx[LONG_BANDS];
    for (int i = 0; i < n; ++i) idx[i] = &step_idx->l[i];
    smooth_indices(smoothing_mode(state), idx, n, step_min, step_max);
}

void short_block_sf(encoder_state* state, const granule_coding* gi, const sfb_values* xmin,
                    const double mag34[576], const double xr[576], scalefactor_set* step_idx,
                    int* step_min, int* step_max) {
    const int criterion = vbr_search_criterion(search_variant(state));
    const double slope = estimate_slope(state);
    double local_scratch[SCRATCH_SIZE];
    double* scratch = noise_scratch(state, local_scratch);
    const int first = std::clamp(static_cast<int>(gi->short_band_start), 0, SHORT_BANDS);
    const int end = std::clamp(static_cast<int>(gi->noise_smax), first, SHORT_BANDS);
    const int* bounds = state->band_bounds.s;

    int j = 3 * bounds[first];
    for (int sfb = first; sfb < end; ++sfb) {
        const int bw = bounds[sfb + 1] - bounds[sfb];
        for (int w = 0; w < 3; ++w) {
            step_idx->s[sfb][w] = band_step(criterion, xr + j, mag34 + j, xmin->s[sfb][w], bw,
                                            slope, scratch);
            j += bw;
        }
    }
    if (!state->measure_sfb21)
        for (int w = 0; w < 3; ++w) step_idx->s[SHORT_SCALEFAC_BANDS][w] = step_idx->s[SHORT_SCALEFAC_BANDS - 1][w];

    *step_max = -10000;
    *step_min = 10000;
    for (int w = 0; w < 3; ++w) {
        int* idx[SHORT_BANDS];
        int n = 0;
        for (int sfb = first; sfb < end; ++sfb) idx[n++] = &step_idx->s[sfb][w];
        int lo = 0, hi = 0;
        smooth_indices(smoothing_mode(state), idx, n, &lo, &hi);
        *step_min = std::min(*step_min, lo);
        *step_max = std::max(*step_max, hi);
    }
}

void long_block_scalefacs(const encoder_state* state, granule_coding* gi,
                          scalefactor_set* step_idx, int* step_max) {
    const int V = *step_max;
    const int n = state->measure_sfb21 ? LONG_BANDS : LONG_SCALEFAC_BANDS;
    const int* pre_range = state->is_mpeg1 ? max_range_long : max_range_long_lsf_pretab;

    int o0 = 0, o1 = 0, o0p = 0, o1p = 0;
    for (int sfb = 0; sfb < n; ++sfb) {
        const int v = V - step_idx->l[sfb];
        const int mr = max_range_long[sfb];
        const int mp = pretab[sfb] + pre_range[sfb];
        o0 = std::max(o0, v - 2 * mr);
        o1 = std::max(o1, v - 4 * mr);
        o0p = std::max(o0p, v - 2 * mp);
        o1p = std::max(o1p, v - 4 * mp);
    }
    int mover = std::min(o0, o0p);
    if (coarse_scale_allowed(state)) mover = std::min({mover, o1, o1p});

    if (mover == o0) {
        gi->scalefac_scale = 0;
        gi->preflag = 0;
    } else if (mover == o0p) {
        gi->scalefac_scale = 0;
        gi->preflag = 1;
    } else if (mover == o1) {
        gi->scalefac_scale = 1;
        gi->preflag = 0;
    } else {
        gi->scalefac_scale = 1;
        gi->preflag = 1;
    }

    const int G = V - mover;
    gi->global_gain = std::clamp(G, 0, MAX_GLOBAL_GAIN);
    for (int sfb = 0; sfb < LONG_BANDS; ++sfb) step_idx->l[sfb] -= G;

    const int ifqstep = gi->scalefac_scale ? 4 : 2;
    if (gi->preflag)
        for (int sfb = 11; sfb < LONG_SCALEFAC_BANDS; ++sfb) step_idx->l[sfb] += pretab[sfb] * ifqstep;

    // MPEG-2 and 2.5 with pre-emphasis have smaller fields.
    const int* cap = (!state->is_mpeg1 && gi->preflag) ? max_range_long_lsf_pretab
                                                       : max_range_long;
    for (int sfb = 0; sfb < LONG_SCALEFAC_BANDS; ++sfb) {
        // Bands at or above the global gain keep the scalefactor they hold.
        if (step_idx->l[sfb] < 0)
            gi->scalefac.l[sfb] = std::min(ceil_div(-step_idx->l[sfb], ifqstep), cap[sfb]);
    }
    gi->scalefac.l[LONG_SCALEFAC_BANDS] = 0;
    *step_max = G;
}

void short_block_scalefacs(const encoder_state* state, granule_coding* gi,
                           scalefactor_set* step_idx, int* step_max) {
    const int V = *step_max;
    const int n = state->measure_sfb21 ? SHORT_BANDS : SHORT_SCALEFAC_BANDS;
    constexpr int MAX_SUBBLOCK_AMP = 8 * 7;

    int o0 = 0, o1 = 0;
    for (int sfb = 0; sfb < n; ++sfb) {
        const int mr = max_range_short[sfb];
        for (int w = 0; w < 3; ++w) {
            const int v = V - step_idx->s[sfb][w];
            o0 = std::max(o0, v - 2 * mr - MAX_SUBBLOCK_AMP);
            o1 = std::max(o1, v - 4 * mr - MAX_SUBBLOCK_AMP);
        }
    }
    int mover = o0;
    if (coarse_scale_allowed(state)) mover = std::min(o0, o1);
    gi->scalefac_scale = mover == o0 ? 0 : 1;

    const int G = V - mover;
    gi->global_gain = std::clamp(G, 0, MAX_GLOBAL_GAIN);
    for (int sfb = 0; sfb < SHORT_BANDS; ++sfb)
        for (int w = 0; w < 3; ++w) step_idx->s[sfb][w] -= G;

    const int ifqstep = gi->scalefac_scale ? 4 : 2;
    for (int w = 0; w < 3; ++w) {
        int m1 = 0, m2 = 0, lo = 1000;
        for (int sfb = 0; sfb < SHORT_SCALEFAC_BANDS; ++sfb) {
            const int d = -step_idx->s[sfb][w];
            if (sfb < 6)
                m1 = std::max(m1, d);
            else
                m2 = std::max(m2, d);
            lo = std::min(lo, d);
        }
        const int over = std::max(m1 - 15 * ifqstep, m2 - 7 * ifqstep);
        int gain = 0;
        if (lo > 0) gain = static_cast<int>(std::floor(0.125 * lo + 0.001));
        if (over > 0) gain = std::max(gain, ceil_div(over, 8));
        gain = std::min(gain, 7);
        gi->subblock_gain[w] = gain;

        for (int sfb = 0; sfb < SHORT_SCALEFAC_BANDS; ++sfb) {
            step_idx->s[sfb][w] += 8 * gain;
            if (step_idx->s[sfb][w] < 0)
                gi->scalefac.s[sfb][w] = std::min(ceil_div(-step_idx->s[sfb][w], ifqstep),
                                                  max_range_short[sfb]);
        }
        gi->scalefac.s[SHORT_SCALEFAC_BANDS][w] = 0;
    }

    // A gain common to the three windows moves into the global gain.
    int k = std::min({gi->subblock_gain[0], gi->subblock_gain[1], gi->subblock_gain[2]});
    k = std::min(k, static_cast<int>(gi->global_gain) / 8);
    k = std::max(k, 0);
    gi->global_gain -= 8 * k;
    for (int w = 0; w < 3; ++w) gi->subblock_gain[w] -= k;
    *step_max = G - 8 * k;
}

void long_block_xr34(const encoder_state* state, const granule_coding* gi,
                     const double mag34[576], double mag34_amp[576]) {
    const int ifqstep = gi->scalefac_scale ? 4 : 2;
    const int bands = gi->mixed_block_flag ? std::clamp(static_cast<int>(gi->noise_lmax), 0, LONG_BANDS)
                                           : LONG_BANDS;
    const int* bounds = state->band_bounds.l;
    for (int sfb = 0; sfb < bands; ++sfb) {
        int amp = ifqstep * gi->scalefac.l[sfb];
        if (gi->preflag) amp += ifqstep * pretab[sfb];
        const int start = bounds[sfb];
        amplify(mag34 + start, mag34_amp + start, bounds[sfb + 1] - start, amp);
    }
}

void short_block_xr34(const encoder_state* state, const granule_coding* gi,
                      const double mag34[576], double mag34_amp[576]) {
    const int ifqstep = gi->scalefac_scale ? 4 : 2;
    const int first = std::clamp(static_cast<int>(gi->short_band_start), 0, SHORT_BANDS);
    const int* bounds = state->band_bounds.s;
    int j = 3 * bounds[first];
    for (int sfb = first; sfb < SHORT_BANDS; ++sfb) {
        const int bw = bounds[sfb + 1] - bounds[sfb];
        for (int w = 0; w < 3; ++w) {
            const int amp = ifqstep * gi->scalefac.s[sfb][w] + 8 * gi->subblock_gain[w];
            amplify(mag34 + j, mag34_amp + j, bw, amp);
            j += bw;
        }
    }
}

namespace {

enum class block_kind { long_blocks, short_blocks };

// Shaping passes shared by both block kinds: the indices are searched once,
// then compressed toward the finest (too few bits) or coarsest (too many)
// index in up to M0 further passes.
int shaping_passes(block_kind kind, encoder_state* state, const double mag34[576],
                   double mag34_amp[576], int min_bits, int max_bits, const sfb_values* xmin,
                   int gr, int ch, bit_counter count) {
    granule_coding* gi = &state->l3_side.gr[gr][ch];
    const bool is_long = kind == block_kind::long_blocks;

    scalefactor_set step_idx{};
    int lo = 0, hi = 0;
    if (is_long)
        long_block_sf(state, gi, xmin, mag34, gi->xr, &step_idx, &lo, &hi);
    else
        short_block_sf(state, gi, xmin, mag34, gi->xr, &step_idx, &lo, &hi);

    scalefactor_set step_idx2 = step_idx;
    int lo2 = lo, hi2 = hi;
    int M0 = std::min((hi - lo) / 2, 16);
    if (is_long) M0 = std::max(M0, 1);
    int M = M0;

    for (;;) {
        if (is_long) {
            long_block_scalefacs(state, gi, &step_idx2, &hi2);
            long_block_xr34(state, gi, mag34, mag34_amp);
        } else {
            short_block_scalefacs(state, gi, &step_idx2, &hi2);
            short_block_xr34(state, gi, mag34, mag34_amp);
        }
        const int result = count_pass(state, gi, mag34_amp, count);

        --M;
        if (M < 0 || lo2 == hi2) return result;

        auto rescale = [&](int anchor) {
            if (is_long) {
                for (int i = 0; i < LONG_BANDS; ++i)
                    step_idx2.l[i] = (step_idx.l[i] - anchor) * M / M0 + anchor;
            } else {
                for (int sfb = 0; sfb < SHORT_BANDS; ++sfb)
                    for (int w = 0; w < 3; ++w)
                        step_idx2.s[sfb][w] = (step_idx.s[sfb][w] - anchor) * M / M0 + anchor;
            }
        };
        if (gi->part2_3_length < min_bits) {
            // Too few bits: move every index toward the finest.
            lo2 = lo;
            hi2 = (hi - lo) * M / M0 + lo;
            rescale(lo);
        } else if (gi->part2_3_length > max_bits) {
            // Too many bits: move every index toward the coarsest.
            hi2 = hi;
            lo2 = (lo - hi) * M / M0 + hi;
            rescale(hi);
        } else {
            return result;
        }
        if (result == -1) return -1;
    }
}

}  // namespace

int long_block_shaping(encoder_state* state, const double mag34[576], double mag34_amp[576],
                       int min_bits, int max_bits, const sfb_values* xmin, int gr, int ch,
                       bit_counter count) {
    return shaping_passes(block_kind::long_blocks, state, mag34, mag34_amp, min_bits, max_bits,
                          xmin, gr, ch, count);
}

int short_block_shaping(encoder_state* state, const double mag34[576], double mag34_amp[576],
                        int min_bits, int max_bits, const sfb_values* xmin, int gr, int ch,
                        bit_counter count) {
    return shaping_passes(block_kind::short_blocks, state, mag34, mag34_amp, min_bits, max_bits,
                          xmin, gr, ch, count);
}

int VBR_noise_shaping_with(encoder_state* state, const double mag34[576], int min_bits,
                           int max_bits, const sfb_values* xmin, int gr, int ch,
                           bit_counter count) {
    assert(gr >= 0 && gr < 2 && ch >= 0 && ch < 2);
    if (gr < 0 || gr > 1 || ch < 0 || ch > 1) return -1;  // no such granule
    granule_coding* gi = &state->l3_side.gr[gr][ch];
    double mag34_amp[576];
    // Lines outside the shaped bands (none for standard layouts) stay as they are.
    std::copy(mag34, mag34 + 576, mag34_amp);

    const int shaped = gi->block_type == 2
                           ? short_block_shaping(state, mag34, mag34_amp, min_bits, max_bits,
                                                 xmin, gr, ch, count)
                           : long_block_shaping(state, mag34, mag34_amp, min_bits, max_bits,
                                                xmin, gr, ch, count);
    if (shaped == -1) return -1;

    if (gi->part2_3_length < min_bits) {
        // Too few bits: a finer global gain.
        const int target = min_bits - gi->part2_length;
        const int bits =
            step_size_search(state, gi, gi->quantized, mag34_amp, target, ch, count);
        gi->part2_3_length = bits + gi->part2_length;
        // The Huffman division works on the quantization just counted; an
        // uncodable count left nothing quantized to divide.
        if (state->huffman_search == 1 && bits < UNCODABLE_BITS) best_huffman_divide(state, gi);
    }

    if (gi->part2_3_length > max_bits) {
        // Too many bits: a coarser global gain, then single steps up to gain 255.
        const int target = std::max(0, max_bits - gi->part2_length);
        int bits = step_size_search(state, gi, gi->quantized, mag34_amp, target, ch, count);
        while (bits > target && gi->global_gain < MAX_GLOBAL_GAIN) {
            ++gi->global_gain;
            bits = count(state, gi->quantized, mag34_amp, gi);
        }
        if (!codable_bits(bits, gi->part2_length)) {
            // Not even gain 255 gives a codable granule: the rate loop's
            // fallback codes it.
            gi->part2_3_length = bits < UNCODABLE_BITS ? bits + gi->part2_length : bits;
            return -2;
        }
        gi->part2_3_length = bits + gi->part2_length;
        if (state->huffman_search == 1) best_huffman_divide(state, gi);
    }

    return gi->part2_length >= UNCODABLE_BITS ? -2 : 0;
}

int VBR_noise_shaping(encoder_state* state, const double mag34[576], int min_bits, int max_bits,
                      const sfb_values* xmin, int gr, int ch) {
    return VBR_noise_shaping_with(state, mag34, min_bits, max_bits, xmin, gr, ch, count_bits);
}
