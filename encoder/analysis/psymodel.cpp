// The default psychoacoustic model (psychoacoustic model 2 on Hartley
// spectra); its loops over lines and partitions run through the kernel table
// of the instruction-set level in use.
#include "analysis/psymodel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "analysis/fft.h"
#include "analysis/psymodel_init.h"
#include "analysis/psymodel_kernels.h"
#include "encoder_state.h"

namespace {

const PsyKernels* const psy_forms[CPU_LEVEL_COUNT] = {&psy_kernels_plain, MUPA_X86_FORM(psy_kernels_sse2),
                                                      MUPA_X86_FORM(psy_kernels_avx2), nullptr};

// Block-type decision of one coded channel: the new type, and the pending
// type of the granule handed out, possibly changed (normal -> start, stop -> short).
int next_block_type(int use_long, int* pending) {
    if (use_long) return *pending == 2 ? 3 : 0;
    if (*pending == 0) *pending = 1;
    if (*pending == 3) *pending = 2;
    return 2;
}

// Applies f(t0, t1, t2, t3, e0, e1, e2, e3, band factor, band ath) to every
// band value (22 long, 13 x 3 short) of the four analysis channels.
template <typename F>
void for_each_band_value(encoder_state* st, F f) {
    for (int sb = 0; sb < LONG_BANDS; ++sb) {
        f(st->threshold[0].l[sb], st->threshold[1].l[sb], st->threshold[2].l[sb], st->threshold[3].l[sb],
          st->energy[0].l[sb], st->energy[1].l[sb], st->energy[2].l[sb], st->energy[3].l[sb], true, sb);
    }
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        for (int w = 0; w < 3; ++w) {
            f(st->threshold[0].s[sb][w], st->threshold[1].s[sb][w], st->threshold[2].s[sb][w],
              st->threshold[3].s[sb][w], st->energy[0].s[sb][w], st->energy[1].s[sb][w],
              st->energy[2].s[sb][w], st->energy[3].s[sb][w], false, sb);
        }
    }
}

}  // namespace

const PsyKernels& psy_kernels() {
    static const PsyKernels& kernels = pick_kernels(psy_forms);
    return kernels;
}

const PsyKernels& psy_kernels_at(CpuLevel level) { return pick_kernels(psy_forms, level); }

namespace {

// The spectra of psy_channel_spectra without the energy and loudness.
void channel_spectra_only(encoder_state* st, int c, const sample_t* const buffers[2]) {
    const PsyKernels& kernels = psy_kernels();
    if (c < 2) {
        fft_long(st, st->fft_out_long[c], c, buffers);
        fft_short(st, st->fft_out_short[c], c, buffers);
    } else if (c == 2) {
        kernels.mid_side(st->fft_out_long[0], st->fft_out_long[1], FFT_LONG_SIZE);
        kernels.mid_side(st->fft_out_short[0][0], st->fft_out_short[1][0], 3 * FFT_SHORT_SIZE);
    }
    const float* X = st->fft_out_long[c & 1];
    const float(*Y)[FFT_SHORT_SIZE] = st->fft_out_short[c & 1];

    float* pl = st->power_long;
    pl[0] = X[0] * X[0];
    kernels.half_power(X, FFT_LONG_SIZE, FFT_LONG_LINES, pl);
    for (int w = 0; w < 3; ++w) {
        float* ps = st->power_short[w];
        ps[0] = Y[w][0] * Y[w][0];
        kernels.half_power(Y[w], FFT_SHORT_SIZE, FFT_SHORT_LINES, ps);
    }
}

// Loudness is taken from the left and right channels only, so mid and side use the plain energy
// sum whatever the setting.
inline bool wants_loudness(const mupa_settings* settings, int c) { return settings->athaa_loudapprox == 2 && c < 2; }

// The energy above line 10 of channel c's long power spectrum pl, with the
// loudness (when wanted) in the same pass.
void channel_energy(const mupa_settings* settings, encoder_state* st, int gr, int c, const float* pl) {
    float total = 0.0f;
    if (wants_loudness(settings, c)) {
        // The loudness is handed out one call late, like the thresholds: the value of the previous
        // call moves into granule_loudness before the new one replaces it in next_loudness.
        // Swapping these two lines would pair a granule with its successor's loudness.
        st->granule_loudness[gr][c] = st->next_loudness[c];
        st->next_loudness[c] = psycho_loudness_and_energy(pl, st, &total);
    } else {
        // (One serial sum, four terms per step.)
        int j = 11;
        for (; j + 4 <= FFT_LONG_LINES; j += 4) {
            total += pl[j];
            total += pl[j + 1];
            total += pl[j + 2];
            total += pl[j + 3];
        }
        // Up to three lines remain after the unrolled loop. They are added in the same ascending
        // order, because single-precision sums depend on the order of their terms.
        for (; j < FFT_LONG_LINES; ++j) total += pl[j];
    }
    st->total_energy[c] = total;
}

// channel_energy of channels c and c + 1 (the same kind: both with loudness
// or both without), their sums side by side; pa and pb their spectra.
void channel_energy_two(const mupa_settings* settings, encoder_state* st, int gr, int c, const float* pa,
                        const float* pb) {
    if (wants_loudness(settings, c)) {
        float loudness[2], total[2];
        psycho_loudness_and_energy_two(pa, pb, st, loudness, total);
        for (int i = 0; i < 2; ++i) {
            st->granule_loudness[gr][c + i] = st->next_loudness[c + i];
            st->next_loudness[c + i] = loudness[i];
            st->total_energy[c + i] = total[i];
        }
        return;
    }
    float totals[2];
    psy_kernels().energy_sums_two(pa, pb, 11, FFT_LONG_LINES, totals);
    st->total_energy[c] = totals[0];
    st->total_energy[c + 1] = totals[1];
}

}  // namespace

// Does for one channel what L3psycho_anal spreads over its channel loop, where energies are taken
// in pairs. The same order applies: channels 0 and 1 first, then 2, then 3. On return st holds the
// channel's long and short power spectra, its total energy and, where wanted, its loudness.
void psy_channel_spectra(const mupa_settings* settings, encoder_state* st, int gr, int c,
                         const sample_t* const buffers[2]) {
    channel_spectra_only(st, c, buffers);
    channel_energy(settings, st, gr, c, st->power_long);
}

// Measures how far a line lies from a prediction made from two earlier values, as distance over
// the sum of the magnitudes: about 0 for a steady line, about 1 for one that appears from nothing.
// A Hartley pair (a, b) stands for the complex value ((a + b) / 2, (a - b) / 2), whose magnitude
// is r. The prediction has magnitude 2 r1 - r2 and twice the first phase minus the second.
float psy_unpredictability(float a, float b, float r, float a1, float b1, float r1, float a2, float b2,
                           float r2) {
    // Intermediates in double: a product of three small magnitudes never
    // underflows to a zero divisor.
    double p, q, d;
    // (p, q) becomes the square of the first earlier value, which doubles its phase: the real part
    // is a1 b1, the imaginary part (a1^2 - b1^2) / 2, and the length r1^2 goes to d. A zero r1 has
    // no phase, so the unit vector (1, 0) is used instead and d stays nonzero.
    if (r1 != 0.0f) {
        p = static_cast<double>(a1) * b1;
        q = (static_cast<double>(a1) * a1 - static_cast<double>(b1) * b1) * 0.5;
        d = static_cast<double>(r1) * r1;
    } else {
        p = 1.0;
        q = 0.0;
        d = 1.0;
    }
    if (r2 != 0.0f) {
        // Multiplies (p, q) by the conjugate of the second earlier value, which subtracts its
        // phase. The shared term u saves multiplications: pn works out as p (a2 + b2) / 2 + q (a2
        // - b2) / 2. The new values go through pn and qn because both formulas need the old p and
        // q.
        const double u = (q + p) * (static_cast<double>(a2) + b2) * 0.5;
        const double pn = -static_cast<double>(b2) * q + u;
        const double qn = -static_cast<double>(a2) * p + u;
        p = pn;
        q = qn;
        d *= r2;
    }
    // Dividing by d brings (p, q) to unit length, and the extrapolated magnitude then scales it.
    // With all nine arguments equal to 1 the prediction is (1, 0), the same as the new value, and
    // the result is 0. With r1 = r2 = 0 the prediction is zero and the result is 1 for any nonzero
    // r.
    const double extrapolated = 2.0 * r1 - static_cast<double>(r2);
    const double f = extrapolated / d;
    p *= f;
    q *= f;
    const double denom = r + std::fabs(extrapolated);
    // The divisor is zero only when the new magnitude and the extrapolated one are both zero.
    // Silence is thus reported as perfectly predictable instead of as 0 / 0.
    if (denom == 0.0) return 0.0f;
    const double x = (static_cast<double>(a) + b) * 0.5 - p;
    const double y = (static_cast<double>(a) - b) * 0.5 - q;
    return static_cast<float>(std::sqrt(x * x + y * y) / denom);
}

namespace {

// Turns a tonality of 0..1 into a power factor: 0.2302585093 is ln(10) / 10, so the result is
// 10^(-dB / 10) with dB running linearly from 6 at tau = 0 to 18 at tau = 1. The ends are about
// 0.251 and 0.0158, so a tonal masker hides less than a noisy one.
double weight_of_tau(double tau) { return std::exp(-0.2302585093 * (18.0 * tau + 6.0 * (1.0 - tau))); }

// rho at or above this gives tau < 0, at or below (and above 0) tau > 1, with
// margins far beyond the logarithm's rounding (the exact ends are
// e^(-0.299/0.43) = 0.498900 and e^(-1.299/0.43) = 0.048756).
constexpr double RHO_TAU0 = 0.4994;
constexpr double RHO_TAU1 = 0.0487;

// The weights at the ends, by the same expression.
const double WEIGHT_TAU0 = weight_of_tau(0.0);
const double WEIGHT_TAU1 = weight_of_tau(1.0);

// ctb / ecb is the mean unpredictability weighted by energy. For a ratio of 0.2, tau = -0.299 +
// 0.692 = 0.393, which means 10.7 dB and a weight of about 0.085. Zero energy returns 0 before the
// division.
inline double tonality_weight(double ecb, double ctb) {
    if (ecb == 0.0) return 0.0;
    const double rho = ctb / ecb;
    // tau = -0.299 - 0.43 ln(rho), clamped to [0, 1]; rho <= 0 is the tonal end.
    // Where the clamp surely applies, the logarithm and exponential are skipped.
    // (A NaN ratio takes the tonal end.)
    if (rho >= RHO_TAU0) return WEIGHT_TAU0;
    // Written as a negated comparison so that a NaN, for which every ordered comparison is false,
    // also lands here and not in the logarithm.
    if (!(rho > RHO_TAU1)) return WEIGHT_TAU1;
    double tau = -0.299 - 0.43 * std::log(rho);
    if (tau < 0.0) tau = 0.0;
    if (tau > 1.0) tau = 1.0;
    return weight_of_tau(tau);
}

}  // namespace

double psy_mid_side_ratio(double spread_sum, int band_count) {
    // The mean first, then the factor: the other grouping differs in the last bit.
    const double mean = spread_sum / band_count;
    // The cap of 0.5 is reached at a mean of about 0.714. A mean of 0.5 gives 0.35, a mean of 1
    // gives 0.5. band_count must not be zero.
    return std::min(0.5, 0.7 * mean);
}

double psy_tonality_weight(double ecb, double ctb) { return tonality_weight(ecb, ctb); }

namespace {

// The steps of one granule's analysis, in the order L3psycho_anal takes them.

// The channel layout and the scratch of one call.
struct granule_analysis {
    int coded;      // coded channels
    bool joint;     // joint stereo: mid and side analysed too
    int numchn;     // analysis channels
    bool vbr_limit;
    int use_long[2] = {1, 1};
    // Per channel: {eb, cb} of each partition, their spread sums, the attack sums.
    alignas(32) double energy_all[4][2 * PSY_MAX_PARTS];
    alignas(32) double spread_all[4][PSY_MAX_PARTS][2];
    double attack_all[4][3];
    alignas(16) float first_power_long[FFT_LONG_LINES];
};

// The previous call's results of analysis channel c.
void hand_out_previous(const encoder_state* st, int c, int gr, masking_ratio masking_lr[2][2],
                       masking_ratio masking_ms[2][2], double pe[2], double pe_ms[2]) {
    if (c < 2) {
        pe[c] = st->saved_pe[c];
        masking_lr[gr][c].threshold = st->threshold[c];
        masking_lr[gr][c].energy = st->energy[c];
    } else {
        pe_ms[c - 2] = st->saved_pe[c];
        masking_ms[gr][c - 2].threshold = st->threshold[c];
        masking_ms[gr][c - 2].energy = st->energy[c];
    }
}

// The spectra of channel c and their energies. (The energies of channels 0
// and 1, and of 2 and 3, side by side once the second's spectrum is there;
// the first's long spectrum is kept.)
void channel_spectra(const mupa_settings* settings, encoder_state* st, int gr, int c,
                     const sample_t* const buffers[2], granule_analysis& g) {
    channel_spectra_only(st, c, buffers);
    if (c + 1 < g.numchn && c % 2 == 0) {
        std::memcpy(g.first_power_long, st->power_long, sizeof g.first_power_long);
    } else if (c % 2 == 1) {
        channel_energy_two(settings, st, gr, c - 1, g.first_power_long, st->power_long);
    } else {
        channel_energy(settings, st, gr, c, st->power_long);
    }
}

// The tonality of the lowest lines, predicted from the last two long
// spectra; of the higher lines across the three short windows (window 0 one
// back, window 2 two back, window 1 the new value).
void channel_tonality(encoder_state* st, int c) {
    const PsyKernels& kernels = psy_kernels();
    const tonality_history_rows history = {
        {st->tonality_history[0][c][0], st->tonality_history[0][c][1]},
        {st->tonality_history[1][c][0], st->tonality_history[1][c][1]},
        {st->tonality_history[2][c][0], st->tonality_history[2][c][1]}};
    kernels.long_tonality(st->fft_out_long[c & 1], st->power_long, st->tonality_first_line, st->tonality, history);
    kernels.short_tonality(st->fft_out_short[c & 1], st->power_short, st->tonality_first_line,
                           st->tonality_last_line, st->tonality);
}

// The long thresholds of channel c and its perceptual entropy, in three
// passes over the partitions (their spread sums already there): the tonality
// weights (one by one, they may call log and exp); the thresholds and
// pre-echo limits; the entropy terms in order.
// energy_threshold gets {eb, thr} of each partition for the band values.
double long_thresholds(encoder_state* st, int c, int chn, const granule_analysis& g,
                       double (*energy_threshold)[2]) {
    const psy_partitions& parts = st->partitions;
    const int used = parts.long_parts_used;
    const double(*spread_pairs)[2] = g.spread_all[c];
    const double* const energy_pairs = g.energy_all[c];
    alignas(16) double weight[PSY_MAX_PARTS + 1];
    const bool tonality_patch = st->psy->tonality_patch != 0;
    for (int b = 0; b < used; ++b) {
        double tb = tonality_weight(spread_pairs[b][0], spread_pairs[b][1]);
        tb = std::min(tb, parts.long_min_ratio[b]);
        if (tonality_patch) {
            if (b > 5) tb = std::min(tb, 1.8699422 * st->psy->partition_values[b / 2]);
            st->psy->partition_values[b] = tb;
        }
        weight[b] = tb;
    }
    alignas(16) double pe_floor[PSY_MAX_PARTS + 1];     // max(thr, ath)
    alignas(16) double floor_ratio[PSY_MAX_PARTS + 1];  // pe_floor / eb
    const long_threshold_rows rows = {used,
                                      energy_pairs,
                                      spread_pairs,
                                      weight,
                                      st->ath->partition_ath,
                                      st->thr_long_prev[c],
                                      st->thr_long_prev2[c],
                                      st->pending_block_type[chn] == 2,
                                      g.vbr_limit,
                                      pe_floor,
                                      floor_ratio,
                                      energy_threshold};
    psy_kernels().long_thresholds(rows);
    double pe_c = 0.0;
    for (int b = 0; b < used; ++b) {
        if (energy_pairs[2 * b] > pe_floor[b]) pe_c -= parts.long_part_lines[b] * std::log(floor_ratio[b]);
    }
    return pe_c;
}

// The attack decision of channel c from its short windows' energies.
void attack_detection(const mupa_settings* settings, encoder_state* st, int c, granule_analysis& g) {
    const double* m = g.attack_all[c];
    const double mn = std::min(m[0], std::min(m[1], m[2]));
    const double mx = static_cast<float>(std::max(m[0], std::max(m[1], m[2])));
    if (mx > mn) st->saved_pe[c] = std::max(st->saved_pe[c], 400.0 * std::log(mx / (1e-12 + mn)));
    if (c < 2) {
        int ul = 1;
        if (st->saved_pe[c] > 3000.0) ul = 0;
        if (mx > 30.0 * mn) {
            ul = 0;
        } else if (mx > 10.0 * mn && st->saved_pe[c] > 1000.0) {
            ul = 0;
        }
        if (settings->short_blocks == short_blocks_dispensed) ul = 1;
        if (settings->short_blocks == short_blocks_forced) ul = 0;
        g.use_long[c] = ul;
    }
}

// The long band values of channel c from the partitions' {eb, thr}.
void long_band_values(encoder_state* st, int c, const double (*energy_threshold)[2]) {
    const psy_partitions& parts = st->partitions;
    for (int sb = 0; sb < LONG_BANDS; ++sb) {
        const int lo = parts.band_low_part_l[sb], hi = parts.band_high_part_l[sb];
        const double wlo = parts.band_low_weight_l[sb], whi = parts.band_high_weight_l[sb];
        double e = wlo * energy_threshold[lo][0] + whi * energy_threshold[hi][0];
        double t = wlo * energy_threshold[lo][1] + whi * energy_threshold[hi][1];
        for (int b = lo + 1; b < hi; ++b) {
            e += energy_threshold[b][0];
            t += energy_threshold[b][1];
        }
        st->energy[c].l[sb] = e;
        st->threshold[c].l[sb] = t;
    }
}

// Each channel's masking raised by the other's.
void inter_channel_masking(const mupa_settings* settings, encoder_state* st, int coded) {
    const double r = settings->interChRatio;
    if (r != 0.0 && coded == 2) {
        for (int sb = 0; sb < LONG_BANDS; ++sb) {
            const double t0 = st->threshold[0].l[sb], t1 = st->threshold[1].l[sb];
            st->threshold[0].l[sb] = t0 + r * t1;
            st->threshold[1].l[sb] = t1 + r * t0;
        }
        for (int sb = 0; sb < SHORT_BANDS; ++sb) {
            for (int w = 0; w < 3; ++w) {
                const double t0 = st->threshold[0].s[sb][w], t1 = st->threshold[1].s[sb][w];
                st->threshold[0].s[sb][w] = t0 + r * t1;
                st->threshold[1].s[sb][w] = t1 + r * t0;
            }
        }
    }
}

// Mid/side demasking where left and right thresholds are alike, the limit
// of mid and side against left and right, and the mid/side ratios of this block.
void mid_side_masking(const mupa_settings* settings, encoder_state* st, double* ratio_l, double* ratio_s) {
    const psy_partitions& parts = st->partitions;
    // ---- Mid/side demasking where left and right thresholds are alike ----
    for_each_band_value(st, [&](double& t0, double& t1, double& t2, double& t3, double&, double&, double& e2,
                                double& e3, bool is_long, int sb) {
        if (t0 <= 1.58 * t1 && t1 <= 1.58 * t0) {
            const double m = is_long ? parts.demask_l[sb] : parts.demask_s[sb];
            const double mid = t2, side = t3;
            t2 = std::max(mid, std::min(side, m * e3));
            t3 = std::max(side, std::min(mid, m * e2));
        }
    });

    // ---- Mid/side limit against left and right ----
    if (settings->msfix != 0.0f) {
        const double msfix = settings->msfix;
        const double ath_scale = std::pow(10.0, -settings->ATHlower / 10.0);
        psy_kernels().mid_side_limit(st->threshold, parts, st->ath->partition_ath, msfix, ath_scale);
    }

    // ---- Mid/side ratios of this block ----
    auto spread_db = [](double a, double b) {
        const double x1 = std::min(a, b), x2 = std::max(a, b);
        return x2 >= 1000.0 * x1 ? 3.0 : std::log10(x2 / x1);
    };
    double sum = 0.0;
    for (int sb = 5; sb < LONG_BANDS; ++sb) sum += spread_db(st->threshold[0].l[sb], st->threshold[1].l[sb]);
    *ratio_l = psy_mid_side_ratio(sum, LONG_BANDS - 5);
    sum = 0.0;
    for (int sb = 3; sb < SHORT_BANDS; ++sb) {
        for (int w = 0; w < 3; ++w) sum += spread_db(st->threshold[0].s[sb][w], st->threshold[1].s[sb][w]);
    }
    *ratio_s = psy_mid_side_ratio(sum, (SHORT_BANDS - 3) * 3);
}

// The block types handed out and the mid/side ratio of the granule encoded.
void decide_block_types(const mupa_settings* settings, encoder_state* st, granule_analysis& g, double ratio_l,
                        double ratio_s, double* ms_ratio, double* ms_ratio_next, int block_types[2]) {
    const int coded = g.coded;
    int* use_long = g.use_long;
    if (settings->short_blocks == short_blocks_coupled && coded == 2) {
        if (use_long[0] == 0 || use_long[1] == 0) use_long[0] = use_long[1] = 0;
    }
    bool all_short = true;
    for (int ch = 0; ch < coded; ++ch) {
        const int fresh = next_block_type(use_long[ch], &st->pending_block_type[ch]);
        block_types[ch] = st->pending_block_type[ch];
        if (block_types[ch] != 2) all_short = false;
        st->pending_block_type[ch] = fresh;
    }

    *ms_ratio = all_short ? st->saved_ms_ratio_s : st->saved_ms_ratio_l;
    st->saved_ms_ratio_s = ratio_s;
    st->saved_ms_ratio_l = ratio_l;
    *ms_ratio_next = ratio_l;
}

}  // namespace

int L3psycho_anal(mupa_settings* settings, const sample_t* const buffers[2], int gr,
                  double* ms_ratio, double* ms_ratio_next, masking_ratio masking_lr[2][2],
                  masking_ratio masking_ms[2][2], double pe[2], double pe_ms[2],
                  double granule_energy[4], int block_types[2]) {
    encoder_state* st = settings->internal_state;
    if (!st->psy_init_done) {
        if (psymodel_init(settings) != 0) return -1;
        init_fft(st);
        st->psy_init_done = 1;
    }
    const PsyKernels& kernels = psy_kernels();
    const psy_partitions& parts = st->partitions;
    granule_analysis g;
    g.coded = std::min(st->out_channels, 2);
    g.joint = settings->mode == mode_joint_stereo && g.coded == 2;
    g.numchn = g.joint ? 4 : g.coded;
    g.vbr_limit = settings->VBR == vbr_zq || settings->VBR == vbr_kvzq;

    for (int c = 0; c < g.numchn; ++c) granule_energy[c] = st->total_energy[c];

    // The channels in two passes: up to the partition energies and the short
    // windows (which use the channel's spectra, rebuilt for every channel),
    // then the long thresholds. Between them the spread sums of all channels
    // side by side, each sum in its own order.
    for (int c = 0; c < g.numchn; ++c) {
        hand_out_previous(st, c, gr, masking_lr, masking_ms, pe, pe_ms);
        const int chn = c < 2 ? c : c - 2;  // coded channel whose block type applies
        channel_spectra(settings, st, gr, c, buffers, g);
        channel_tonality(st, c);
        kernels.long_partition_energies(parts, st->power_long, st->tonality, g.energy_all[c]);
        kernels.short_window_masking(parts, parts.short_spread.data(), st->power_short, st->thr_short_prev[c],
                                     st->thr_short_prev2[c], st->pending_block_type[chn] == 2, g.attack_all[c],
                                     st->energy[c].s, st->threshold[c].s);
    }

    kernels.spread_channels(parts, parts.long_spread.data(), g.energy_all, g.numchn, g.spread_all);

    for (int c = 0; c < g.numchn; ++c) {
        const int chn = c < 2 ? c : c - 2;
        alignas(16) double energy_threshold[PSY_MAX_PARTS][2];  // {eb, thr} for the band values
        st->saved_pe[c] = long_thresholds(st, c, chn, g, energy_threshold);
        attack_detection(settings, st, c, g);
        long_band_values(st, c, energy_threshold);
    }

    inter_channel_masking(settings, st, g.coded);

    double ratio_l = 0.0, ratio_s = 0.0;
    if (g.joint) mid_side_masking(settings, st, &ratio_l, &ratio_s);

    decide_block_types(settings, st, g, ratio_l, ratio_s, ms_ratio, ms_ratio_next, block_types);
    return 0;
}
