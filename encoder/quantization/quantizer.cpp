// Quantizer tables, per-band threshold of hearing and noise measurement.
#include "quantization/quantizer.h"

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <mutex>

#include "encoder_state.h"
#include "mupa.h"
#include "analysis/psymodel_init.h"
#include "bitstream/bit_counting.h"
#include "quantization/quantizer_kernels.h"

double pow43[POW43_TABLE_SIZE];
double adj43asm[POW43_TABLE_SIZE];
double pow20[GAIN_TABLE_SIZE];
double ipow20[GAIN_TABLE_SIZE];
double iipow20[GAIN_TABLE_SIZE];
double* iipow20_;
float log_table[LOG_TABLE_SIZE + 1];

const unsigned char (&slen1_tab)[16] = scalefac_slen1;
const unsigned char (&slen2_tab)[16] = scalefac_slen2;
const int32_t (&nr_of_sfb_block)[6][3][4] = scalefac_partitions;
const int32_t (&pretab)[LONG_BANDS] = scalefac_pretab;

namespace {

// The band ATH never falls below this energy, whatever ATHlower asks for: the
// VBR ATH adjustment takes its logarithm.
constexpr double ATH_ENERGY_FLOOR = 1e-37;
// Nor does it exceed the start value of the band minimum.
constexpr double ATH_ENERGY_CEILING = 1e99;

constexpr double LOG10_2 = 0.30102999566398114;

// log10 of a noise ratio through fast_log2; ratios at or below 1e-20 count as 1e-20.
inline double ratio_log10(double r) {
    float f = r > 1e-20 ? (r < FLT_MAX ? static_cast<float>(r) : FLT_MAX) : 1e-20f;
    return fast_log2(f) * LOG10_2;
}

// Quantizer step of gain g: table for 0..329, computed directly otherwise.
inline double gain_step(int g) {
    if (static_cast<unsigned>(g) < static_cast<unsigned>(GAIN_TABLE_SIZE)) return pow20[g];
    return std::pow(2.0, (g - 210) * 0.25);
}

inline bool adjusts_ath(const mupa_settings* settings) {
    return settings->VBR == vbr_zq || settings->VBR == vbr_kvzq;
}

inline double adjusted_ath(const mupa_settings* settings, const ath_state* ath, double band_ath) {
    if (adjusts_ath(settings)) return athAdjust(ath->adjust_factor, band_ath, ath->ath_floor);
    return ath->adjust_factor * band_ath;
}

// Experimental model: extra factor on every allowed distortion at the two best
// qualities of constant and average bitrate.
inline bool yb_quiet_mode(const mupa_settings* settings) {
    return (settings->VBR == vbr_off || settings->VBR == vbr_abr) && settings->quality <= 1;
}

using band_task = noise_band;
static_assert(sizeof(band_task) == 16, "a band's figures compare as 16 bytes");

}  // namespace

void init_log_table() {
    static std::once_flag built;
    std::call_once(built, [] {
        for (int k = 0; k <= LOG_TABLE_SIZE; ++k)
            log_table[k] = static_cast<float>(std::log(1.0 + k / 512.0) / std::log(2.0));
    });
}

double ATHmdct(const mupa_settings* settings, double f) {
    const encoder_state* state = settings->internal_state;
    double ath = ATHformula(f, settings);
    ath -= state->yb_psy.enabled ? 100.0 : 114.0;
    ath -= settings->ATHlower;
    return std::pow(10.0, ath / 10.0);
}

void compute_ath(mupa_settings* settings, double l[LONG_BANDS], double s[SHORT_BANDS]) {
    encoder_state* state = settings->internal_state;
    const double rate = settings->out_samplerate;

    for (int sfb = 0; sfb < LONG_BANDS; ++sfb) {
        double amin = ATH_ENERGY_CEILING;
        for (int i = state->band_bounds.l[sfb]; i < state->band_bounds.l[sfb + 1]; ++i) {
            double ath = ATHmdct(settings, i * rate / 1152.0);
            if (ath < amin) amin = ath;
        }
        l[sfb] = amin > ATH_ENERGY_FLOOR ? amin : ATH_ENERGY_FLOOR;
    }
    for (int sfb = 0; sfb < SHORT_BANDS; ++sfb) {
        double amin = ATH_ENERGY_CEILING;
        for (int i = state->band_bounds.s[sfb]; i < state->band_bounds.s[sfb + 1]; ++i) {
            double ath = ATHmdct(settings, i * rate / 384.0);
            if (ath < amin) amin = ath;
        }
        s[sfb] = amin > ATH_ENERGY_FLOOR ? amin : ATH_ENERGY_FLOOR;
    }

    if (settings->noATH) {
        for (int sfb = 0; sfb < LONG_BANDS; ++sfb) l[sfb] = 1e-37;
        for (int sfb = 0; sfb < SHORT_BANDS; ++sfb) s[sfb] = 1e-37;
    }

    // Below -0.3 Hz the curve reads 3410 Hz, its lowest point.
    double lowest = ATHmdct(settings, -1.0);
    if (!(lowest > ATH_ENERGY_FLOOR)) lowest = ATH_ENERGY_FLOOR;
    if (lowest > ATH_ENERGY_CEILING) lowest = ATH_ENERGY_CEILING;
    state->ath->ath_floor = 10.0 * std::log10(lowest);
}

double athAdjust(double a, double x, double athFloor) {
    const double o = 90.30873362;
    const double p = 94.82444863;
    double u = 10.0 * std::log10(x);
    double v = a * a;
    double w = 0.0;
    u -= athFloor;
    if (v > 1e-20) w = 1.0 + 10.0 * std::log10(v) / o;
    if (w < 0.0) w = 0.0;
    // Summed from the left: the floor first, then the two offsets, one at a time.
    double db = u * w + athFloor;
    db += o;
    db -= p;
    return std::pow(10.0, 0.1 * db);
}

namespace {

// The power tables depend on nothing but their index: built once per process,
// then only read, by every encoder instance in every thread.
void build_power_tables() {
    pow43[0] = 0.0;
    for (int i = 1; i < POW43_TABLE_SIZE; ++i) pow43[i] = std::pow(static_cast<double>(i), 4.0 / 3.0);

    adj43asm[0] = 0.0;
    for (int i = 1; i < POW43_TABLE_SIZE; ++i)
        adj43asm[i] = (i - 0.5) - std::pow(0.5 * (pow43[i - 1] + pow43[i]), 0.75);

    iipow20_ = &iipow20[210];
    for (int g = 0; g < GAIN_TABLE_SIZE; ++g) {
        iipow20[g] = std::pow(2.0, (g - 210) * 0.1875);
        ipow20[g] = std::pow(2.0, (g - 210) * -0.1875);
        pow20[g] = std::pow(2.0, (g - 210) * 0.25);
    }
}

std::once_flag power_tables_built;

}  // namespace

void iteration_init(mupa_settings* settings) {
    encoder_state* state = settings->internal_state;
    if (state->quantizer_tables_built) return;
    state->quantizer_tables_built = 1;

    state->l3_side.main_data_begin = 0;
    compute_ath(settings, state->ath->band_ath_l, state->ath->band_ath_s);

    std::call_once(power_tables_built, build_power_tables);

    huffman_init(state);
}

int calc_xmin(const mupa_settings* settings, const masking_ratio* ratio, const granule_coding* gi,
              sfb_values* xmin) {
    const encoder_state* state = settings->internal_state;
    const ath_state* ath = state->ath;
    const bool yb = state->yb_psy.enabled != 0;
    const bool yb_quiet = yb && yb_quiet_mode(settings);
    const double masking = state->masking_factor;
    const double* xr = gi->xr;
    int ath_over = 0;
    int j = 0;

    assert(gi->noise_lmax >= 0 && gi->noise_lmax <= LONG_BANDS);
    assert(gi->noise_smax <= SHORT_BANDS);
    int widths[3 * SHORT_BANDS];
    float energies[3 * SHORT_BANDS];
    static_assert(3 * SHORT_BANDS >= LONG_BANDS, "room for the long bands");
    for (int sfb = 0; sfb < gi->noise_lmax; ++sfb)
        widths[sfb] = state->band_bounds.l[sfb + 1] - state->band_bounds.l[sfb];
    const QuantizerKernels& kernels = quantizer_kernels();
    kernels.band_energies(xr, widths, gi->noise_lmax, energies);
    for (int sfb = 0; sfb < gi->noise_lmax; ++sfb) {
        const double athv = adjusted_ath(settings, ath, ath->band_ath_l[sfb]);
        const int width = widths[sfb];
        float en0 = energies[sfb];
        j += width;
        if (!yb) en0 /= width;

        double x;
        if (settings->ATHonly) {
            x = athv;
        } else {
            const double e = ratio->energy.l[sfb];
            x = e > 0.0 ? en0 * ratio->threshold.l[sfb] * masking / e : e;
            if (x < athv) x = athv;
        }

        if (!yb) {
            xmin->l[sfb] = x * width;
        } else {
            float gain = sfb <= 6 ? state->yb_psy.bass_gain
                       : sfb <= 13 ? state->yb_psy.alto_gain
                       : sfb <= 20 ? state->yb_psy.treble_gain
                                   : state->yb_psy.sfb21_gain;
            x *= gain;
            if (yb_quiet) x *= 0.001;
            xmin->l[sfb] = x;
        }
        if (en0 > athv) ++ath_over;
    }

    assert(gi->short_band_start >= 0);
    // The windows of the short bands one after another: three per band.
    const int short_from = gi->short_band_start;
    const int windows = gi->noise_smax > short_from ? 3 * (gi->noise_smax - short_from) : 0;
    for (int w = 0; w < windows; ++w) {
        const int sfb = short_from + w / 3;
        widths[w] = state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb];
    }
    kernels.band_energies(xr + j, widths, windows, energies);
    for (int sfb = gi->short_band_start; sfb < gi->noise_smax; ++sfb) {
        const double athv = adjusted_ath(settings, ath, ath->band_ath_s[sfb]);
        const int width = state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb];
        for (int b = 0; b < 3; ++b) {
            float en0 = energies[3 * (sfb - short_from) + b];
            j += width;
            en0 /= width;

            double x;
            if (settings->ATHonly || settings->ATHshort) {
                x = athv;
            } else {
                const double e = ratio->energy.s[sfb][b];
                x = e > 0.0 ? en0 * ratio->threshold.s[sfb][b] * masking / e : e;
                if (x < athv) x = athv;
            }

            x *= width;
            if (yb) {
                float gain = sfb <= 5 ? state->yb_psy.bass_gain
                           : sfb <= 10 ? state->yb_psy.alto_gain
                                       : state->yb_psy.treble_gain;
                x *= gain;
                if (yb_quiet) x *= 0.001;
            }
            xmin->s[sfb][b] = x;
            if (en0 > athv) ++ath_over;
        }

        if (settings->useTemporal) {
            const double decay = state->partitions.temporal_decay;
            for (int b = 1; b < 3; ++b) {
                double t = (1.0 - decay) * xmin->s[sfb][b] + decay * xmin->s[sfb][b - 1];
                if (t > xmin->s[sfb][b]) xmin->s[sfb][b] = t;
            }
        }
    }
    assert(j <= 576);
    return ath_over;
}

int calc_noise(const encoder_state* state, const int ix[576], const granule_coding* gi,
               const sfb_values* xmin, const scalefactor_set* sf, sfb_values* distort,
               noise_result* res) {
    return calc_noise_with(state, ix, gi, xmin, sf, distort, res, true);
}

int calc_noise_with(const encoder_state* state, const int ix[576], const granule_coding* gi,
                    const sfb_values* xmin, const scalefactor_set* sf, sfb_values* distort,
                    noise_result* res, bool with_penalty) {
    return calc_noise_remembered(state, ix, gi, xmin, sf, distort, res, with_penalty, nullptr);
}

namespace {

// Lines where both the spectrum and the quantized value are 0 add exactly
// nothing to a noise sum: the first line (a multiple of 4) from which on all
// are 0, so that the zero top of the spectrum is not visited.
int nonzero_end(const double* xr, const int* ix) { return quantizer_kernels().nonzero_end(xr, ix); }

// The same line for the spectrum alone.
int spectrum_end(const double* xr) {
    int used = 576;
    while (used > 0 && xr[used - 1] == 0.0 && xr[used - 2] == 0.0 && xr[used - 3] == 0.0 &&
           xr[used - 4] == 0.0)
        used -= 4;
    return used;
}

// Whether the quantized values from line `from` (a multiple of 4) on are all 0.
bool zero_from(const int* ix, int from) { return quantizer_kernels().zero_from(ix, from); }

// Whether two bands have the same first line, lines and step, bit for bit
// (a step equal in value but not in bits only costs a measurement).
inline bool same_band(const band_task& a, const band_task& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What the memo knows of a band whose step and values it holds: its ratio
// and logarithm are redone only against a changed allowance.
inline void rematch_allowance(noise_memo* memo, int k, double allowed) {
    if (memo->allowed[k] == allowed) return;
    const double r = memo->noise[k] / allowed;
    memo->allowed[k] = allowed;
    memo->ratio[k] = r;
    memo->decibels[k] = ratio_log10(r);
    memo->has_penalty[k] = false;
}

// Bands whose step and values are those of the memo keep what it knows; the
// others are listed in fresh (their numbers in fresh_band) and the memo takes
// their step (the caller their values). Returns the number of fresh bands.
int match_bands(noise_memo* memo, const band_task* tasks, const double* allowed, int count,
                const int* ix, band_task* fresh, int* fresh_band, double* fresh_allowed) {
    const QuantizerKernels& kernels = quantizer_kernels();
    const int known = memo->bands;
    int n = 0;
    for (int k = 0; k < count; ++k) {
        const band_task& t = tasks[k];
        if (k < known && same_band(memo->band[k], t) && kernels.same_values(memo->ix + t.start, ix + t.start, t.lines)) {
            rematch_allowance(memo, k, allowed[k]);
            continue;
        }
        fresh[n] = t;
        fresh_band[n] = k;
        fresh_allowed[n] = allowed[k];
        ++n;
        memo->band[k] = t;
    }
    return n;
}


inline double penalty_term(double r) { return std::log(0.368 + 0.632 * r * r * r); }

// Sums of the band figures, added in band order.
struct noise_sums {
    int over = 0;
    double over_db = 0.0;
    double tot_db = 0.0;
    double max_ratio = 1e-20;
    double penalty = 1e-37;

    // d is ratio_log10(r), term the band's penalty term (with_penalty only).
    void add(double r, double d, double term, bool with_penalty) {
        if (r > max_ratio) max_ratio = r;
        if (with_penalty) penalty += term;
        tot_db += d;
        if (d > 0.0) {
            ++over;
            over_db += d;
        }
    }

    int finish(noise_result* res, bool with_penalty) const {
        res->bands_over = over;
        res->noise_over_sum = 10.0 * over_db;
        res->noise_sum = 10.0 * tot_db;
        res->noise_max = 10.0 * ratio_log10(max_ratio);
        res->penalty_sum = with_penalty ? static_cast<float>(penalty) : 0.0f;
        return over;
    }
};


// The measured bands in coding order: each one's first line, width, step and
// allowed distortion; their ratios go to distort (the long bands', then the
// short band-windows' side by side).
struct band_list {
    band_task tasks[LONG_BANDS + 3 * SHORT_BANDS];
    double allowed[LONG_BANDS + 3 * SHORT_BANDS];
    int count = 0;
    int long_count = 0;
    double* long_ratios;
    double* short_ratios;

    // used: the line from which on both spectrum and values are 0.
    band_list(const encoder_state* state, const granule_coding* gi, const sfb_values* xmin,
              const scalefactor_set* sf, sfb_values* distort, int used)
        : long_ratios(distort->l), short_ratios(&distort->s[0][0] + 3 * gi->short_band_start) {
        static constexpr int32_t no_pretab[LONG_BANDS] = {};
        const int shift = gi->scalefac_scale + 1;
        const int gain = gi->global_gain;
        auto lines_of = [used](int start, int width) {
            const int left = used - start;
            return left >= width ? width : (left > 0 ? left : 0);
        };
        const int* long_edges = state->band_bounds.l;
        assert(gi->noise_lmax >= 0 && gi->noise_lmax <= LONG_BANDS);
        long_count = gi->noise_lmax;
        const long_band_inputs in = {long_edges, sf->l, gi->preflag ? pretab : no_pretab, shift, gain,
                                     used,       xmin->l, long_count};
        quantizer_kernels().long_bands(&in, tasks, allowed);
        count = long_count;
        int j = long_edges[long_count] - long_edges[0];

        assert(gi->short_band_start >= 0 && gi->noise_smax <= SHORT_BANDS);
        const int window_gain[3] = {gain - 8 * gi->subblock_gain[0], gain - 8 * gi->subblock_gain[1],
                                    gain - 8 * gi->subblock_gain[2]};
        for (int sfb = gi->short_band_start; sfb < gi->noise_smax; ++sfb) {
            const int width = state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb];
            for (int b = 0; b < 3; ++b) {
                tasks[count] = {j, lines_of(j, width), gain_step(window_gain[b] - sf->s[sfb][b] * (1 << shift))};
                allowed[count] = xmin->s[sfb][b];
                ++count;
                j += width;
            }
        }
        assert(j <= 576);
    }

    double* ratio_slot(int k) const { return k < long_count ? long_ratios + k : short_ratios + (k - long_count); }
};

// The bands the caller changed (bit k for band k; the others keep the memo's
// values and step, with their noise unchanged whatever their zero top): each
// one's first line, lines, step and allowed distortion into fresh, its number
// into fresh_band; the others' allowances checked against the memo. Returns
// the number of changed bands.
int described_bands(const encoder_state* state, const granule_coding* gi, const sfb_values* xmin,
                    const scalefactor_set* sf, int used, uint64_t changed, int count, noise_memo* memo,
                    band_task* fresh, int* fresh_band, double* fresh_allowed) {
    static constexpr int32_t no_pretab[LONG_BANDS] = {};
    const int32_t* pre = gi->preflag ? pretab : no_pretab;
    const int shift = gi->scalefac_scale + 1;
    const int gain = gi->global_gain;
    const int* l = state->band_bounds.l;
    const int* s = state->band_bounds.s;
    const int long_count = gi->noise_lmax;
    const int first_short = gi->short_band_start;
    const double* short_allowed = &xmin->s[0][0] + 3 * first_short;
    int n = 0;
    for (int k = 0; k < count; ++k) {
        const double allowed = k < long_count ? xmin->l[k] : short_allowed[k - long_count];
        if ((changed >> k & 1) == 0) {
            rematch_allowance(memo, k, allowed);
            continue;
        }
        int start, width;
        double step;
        if (k < long_count) {
            start = l[k] - l[0];
            width = l[k + 1] - l[k];
            step = gain_step(gain - (sf->l[k] + pre[k]) * (1 << shift));
        } else {
            const int i = k - long_count;
            const int sfb = first_short + i / 3;
            const int w = i % 3;
            width = s[sfb + 1] - s[sfb];
            start = l[long_count] - l[0] + 3 * (s[sfb] - s[first_short]) + w * width;
            step = gain_step(gain - 8 * gi->subblock_gain[w] - sf->s[sfb][w] * (1 << shift));
        }
        const int left = used - start;
        fresh[n] = {start, left >= width ? width : (left > 0 ? left : 0), step};
        fresh_band[n] = k;
        fresh_allowed[n] = allowed;
        ++n;
    }
    return n;
}

}  // namespace

int calc_noise_remembered(const encoder_state* state, const int ix[576], const granule_coding* gi,
                          const sfb_values* xmin, const scalefactor_set* sf, sfb_values* distort,
                          noise_result* res, bool with_penalty, noise_memo* memo) {
    const double* xr = gi->xr;
    noise_sums sums;

    if (memo == nullptr) {
        band_list bands(state, gi, xmin, sf, distort, nonzero_end(xr, ix));
        double noise[LONG_BANDS + 3 * SHORT_BANDS];
        quantizer_kernels().bands_noise(xr, ix, bands.tasks, bands.count, noise);
        for (int k = 0; k < bands.count; ++k) {
            const double r = noise[k] / bands.allowed[k];
            *bands.ratio_slot(k) = r;
            sums.add(r, ratio_log10(r), with_penalty ? penalty_term(r) : 0.0, with_penalty);
        }
        return sums.finish(res, with_penalty);
    }

    // The spectrum's own zero top is that of the memo's first trial; the values
    // above it are nearly always 0 too.
    if (memo->bands == 0) memo->spectrum_end = spectrum_end(xr);
    const int used = zero_from(ix, memo->spectrum_end) ? memo->spectrum_end : nonzero_end(xr, ix);
    const int long_count = gi->noise_lmax;
    const int count = long_count + (gi->noise_smax > gi->short_band_start ? 3 * (gi->noise_smax - gi->short_band_start) : 0);
    double* long_ratios = distort->l;
    double* short_ratios = &distort->s[0][0] + 3 * gi->short_band_start;

    // Bands whose step and values are those of the memo keep its noise (and,
    // against an unchanged allowance, its ratio and logarithm); the others are
    // measured and noted in the memo. Where the caller says which bands it
    // changed since the memo's trial at this gain, only those are looked at;
    // otherwise every band's step and values are compared with the memo's.
    band_task fresh[LONG_BANDS + 3 * SHORT_BANDS];
    int fresh_band[LONG_BANDS + 3 * SHORT_BANDS];
    double fresh_allowed[LONG_BANDS + 3 * SHORT_BANDS];
    static_assert(LONG_BANDS + 3 * SHORT_BANDS <= 64, "a bit for every band");
    int n;
    if (memo->values_kept && memo->bands == count && memo->long_bands == long_count && memo->gain == gi->global_gain) {
        n = described_bands(state, gi, xmin, sf, used, memo->changed, count, memo, fresh, fresh_band, fresh_allowed);
        const QuantizerKernels& kernels = quantizer_kernels();
        for (int f = 0; f < n; ++f) {
            memo->band[fresh_band[f]] = fresh[f];
            kernels.copy_values(memo->ix + fresh[f].start, ix + fresh[f].start, fresh[f].lines);
        }
    } else {
        const band_list bands(state, gi, xmin, sf, distort, used);
        n = match_bands(memo, bands.tasks, bands.allowed, count, ix, fresh, fresh_band, fresh_allowed);
        // Every band's lines lie below used; the matched ones hold these values already.
        if (n > 0) std::memcpy(memo->ix, ix, sizeof(int) * static_cast<size_t>(used));
    }
    memo->bands = count;
    memo->long_bands = long_count;
    memo->gain = gi->global_gain;
    memo->values_kept = false;
    memo->changed = 0;

    double fresh_noise[LONG_BANDS + 3 * SHORT_BANDS];
    quantizer_kernels().bands_noise(xr, ix, fresh, n, fresh_noise);
    for (int f = 0; f < n; ++f) {
        const int k = fresh_band[f];
        const double r = fresh_noise[f] / fresh_allowed[f];
        memo->noise[k] = fresh_noise[f];
        memo->allowed[k] = fresh_allowed[f];
        memo->ratio[k] = r;
        memo->decibels[k] = ratio_log10(r);
        memo->has_penalty[k] = false;
    }

    auto account = [&](int k, double* slot) {
        if (with_penalty && !memo->has_penalty[k]) {
            memo->penalty[k] = penalty_term(memo->ratio[k]);
            memo->has_penalty[k] = true;
        }
        *slot = memo->ratio[k];
        sums.add(memo->ratio[k], memo->decibels[k], with_penalty ? memo->penalty[k] : 0.0, with_penalty);
    };
    for (int k = 0; k < long_count; ++k) account(k, long_ratios + k);
    for (int k = long_count; k < count; ++k) account(k, short_ratios + (k - long_count));
    return sums.finish(res, with_penalty);
}

// The products the caller guarantees inside the tables' range (checked in debug builds).
static void check_products(const double* mag34, double istep, int n) {
    for (int i = 0; i < n; ++i) assert(mag34[i] * istep >= 0.0 && mag34[i] * istep <= MAX_QUANTIZED_VALUE + 0.5);
    (void)mag34;
    (void)istep;
}

void quantize_xrpow_lines(const double* mag34, int* ix, double istep, int lines) {
    assert(lines >= 0 && lines <= 576 && lines % 4 == 0);
    check_products(mag34, istep, lines);
    quantizer_kernels().quantize_lines(mag34, ix, istep, lines);
}

void quantize_xrpow_ISO_lines(const double* mag34, int* ix, double istep, int lines) {
    assert(lines >= 0 && lines <= 576 && lines % 4 == 0);
    check_products(mag34, istep, lines);
    quantizer_kernels().quantize_lines_ISO(mag34, ix, istep, lines);
}

void quantize_xrpow(const double* mag34, int* ix, double istep) {
    quantize_xrpow_lines(mag34, ix, istep, 576);
}

void quantize_xrpow_ISO(const double* mag34, int* ix, double istep) {
    quantize_xrpow_ISO_lines(mag34, ix, istep, 576);
}
