// The plain forms of the default psychoacoustic model's kernels.
#include <algorithm>
#include <cmath>

#include "analysis/psymodel.h"
#include "analysis/psymodel_kernels.h"

namespace {

// Turns spectra into power, tonality, partition energies, spread sums and thresholds with scalar
// loops whose order of operations the vector forms repeat. Tonality weights the line powers,
// partitions add them up, spreading mixes neighbouring partitions, and the threshold steps compare
// the result with that of earlier blocks. Those earlier values sit in caller-owned rows that are
// read first and then overwritten, so each block of a channel should pass through once and in
// order. Reordering a sum or swapping operands here can change results in the last bit and break
// the match with the other forms.
constexpr float SQRT_HALF = 0.70710677f;
// Applied once to the finished sum, not to each term. The SSE2 file keeps its own copy, so a
// change has to be made in both.
constexpr float LOUDNESS_SCALE = 8.974871e-12f;

// The operand order of the vector forms' minimum and maximum, ties and NaNs alike.
inline double min_of(double a, double b) { return a < b ? a : b; }
// If either operand is NaN the comparison is false and b is returned, so operand order matters:
// max_of(1e-37, NaN) is NaN, while max_of(NaN, 1e-37) is 1e-37.
inline double max_of(double a, double b) { return a > b ? a : b; }

void half_power_plain(const float* X, int n, int half, float* p) {
    for (int j = 1; j < half; ++j) p[j] = (X[j] * X[j] + X[n - j] * X[n - j]) * 0.5f;
}

void mid_side_plain(float* l, float* r, int n) {
    for (int j = 0; j < n; ++j) {
        // Both values are copied first, because l[j] is overwritten before the difference is
        // formed.
        const float a = l[j], b = r[j];
        l[j] = (a + b) * SQRT_HALF;
        r[j] = (a - b) * SQRT_HALF;
    }
}

void energy_sums_two_plain(const float* pa, const float* pb, int from, int to, float totals[2]) {
    float total_a = 0.0f, total_b = 0.0f;
    for (int j = from; j < to; ++j) {
        total_a += pa[j];
        total_b += pb[j];
    }
    totals[0] = total_a;
    totals[1] = total_b;
}

float loudness_and_energy_plain(const float* power, const float* w, float* energy_above_10) {
    float loudness = 0.0f, energy = 0.0f;
    int i = 0;
    for (; i < 11; ++i) loudness += power[i] * w[i];
    for (; i < 512; ++i) {
        loudness += power[i] * w[i];
        energy += power[i];
    }
    *energy_above_10 = energy + power[512];
    return loudness * LOUDNESS_SCALE;
}

void loudness_and_energy_two_plain(const float* power_a, const float* power_b, const float* w, float loudness[2],
                                   float energy_above_10[2]) {
    loudness[0] = loudness_and_energy_plain(power_a, w, &energy_above_10[0]);
    loudness[1] = loudness_and_energy_plain(power_b, w, &energy_above_10[1]);
}

// Row 0 of the history is the previous call's block and row 1 the one before. The prediction reads
// both before they are shifted, and row 1 takes row 0's values before row 0 is replaced. A second
// call on the same block would compare it with itself.
void long_tonality_plain(const float* X, const float* power, int first, float* tonality,
                         const tonality_history_rows& h) {
    for (int j = 0; j < first; ++j) {
        const float a = X[j];
        const float b = j == 0 ? X[0] : X[FFT_LONG_SIZE - j];
        const float r = std::sqrt(power[j]);
        tonality[j] = psy_unpredictability(a, b, r, h.a[0][j], h.b[0][j], h.r[0][j], h.a[1][j], h.b[1][j], h.r[1][j]);
        h.a[1][j] = h.a[0][j];
        h.b[1][j] = h.b[0][j];
        h.r[1][j] = h.r[0][j];
        h.a[0][j] = a;
        h.b[0][j] = b;
        h.r[0][j] = r;
    }
}

void short_tonality_plain(const float (*Y)[FFT_SHORT_SIZE], const float (*power)[FFT_SHORT_LINES], int first,
                          int last, float* tonality) {
    for (int j = first; j < last; j += 4) {
        const int k = (j + 2) / 4;
        const float c_k = psy_unpredictability(Y[1][k], Y[1][FFT_SHORT_SIZE - k], std::sqrt(power[1][k]), Y[0][k],
                                               Y[0][FFT_SHORT_SIZE - k], std::sqrt(power[0][k]), Y[2][k],
                                               Y[2][FFT_SHORT_SIZE - k], std::sqrt(power[2][k]));
        for (int i = 0; i < 4 && j + i < FFT_LONG_LINES; ++i) tonality[j + i] = c_k;
    }
}

// Partitions of one line: 0 plus that line; then serial sums. The energy of
// the partitions past the tonal ones stands for the weighted one at 0.4.
void long_partition_energies_plain(const psy_partitions& parts, const float* power, const float* tonality,
                                   double* energy_pairs) {
    int b = 0;
    for (; b < parts.long_single_line_parts; ++b) {
        const double p = power[b];
        energy_pairs[2 * b] = 0.0 + p;
        energy_pairs[2 * b + 1] = 0.0 + p * tonality[b];
    }
    // Each single-line partition used up one line, so the next unread line has the number b.
    int j = b;
    for (; b < parts.long_tonal_parts; ++b) {
        const int end = j + parts.long_part_lines[b];
        double e = 0.0, t = 0.0;
        for (; j < end; ++j) {
            const double p = power[j];
            e += p;
            t += p * tonality[j];
        }
        energy_pairs[2 * b] = e;
        energy_pairs[2 * b + 1] = t;
    }
    // tonality is not read from here on, so it only needs valid values for the lines of the tonal
    // partitions.
    for (; b < parts.long_parts; ++b) {
        const int end = j + parts.long_part_lines[b];
        double e = 0.0;
        for (; j < end; ++j) e += power[j];
        energy_pairs[2 * b] = e;
        energy_pairs[2 * b + 1] = 0.4 * e;
    }
}

void short_window_masking_plain(const psy_partitions& parts, const double* short_spread,
                                const float (*power)[FFT_SHORT_LINES], double* prev, double* prev2,
                                bool pending_short, double attack[3], double (*energy_s)[3],
                                double (*threshold_s)[3]) {
    double energy[PSY_MAX_PARTS][3];
    double thr[PSY_MAX_PARTS][3];
    int i = 0;
    for (int b = 0; b < parts.short_parts; ++b) {
        const int end = i + parts.short_part_lines[b];
        double e[3] = {0.0, 0.0, 0.0};
        for (; i < end; ++i)
            for (int w = 0; w < 3; ++w) e[w] += power[w][i];
        for (int w = 0; w < 3; ++w) energy[b][w] = e[w];
    }
    for (int w = 0; w < 3; ++w) {
        double sum = 0.0;
        for (int j = 64; j < FFT_SHORT_LINES; ++j) sum += power[w][j];
        attack[w] = sum;
    }
    // The coefficients lie row after row without gaps. s runs on across partitions, and a wrong
    // range would shift all later rows.
    const double* s = short_spread;
    for (int b = 0; b < parts.short_parts_used; ++b) {
        double ecb[3] = {0.0, 0.0, 0.0};
        for (int k = parts.short_spread_range[b][0]; k <= parts.short_spread_range[b][1]; ++k, ++s)
            for (int w = 0; w < 3; ++w) ecb[w] += *s * energy[k][w];
        for (int w = 0; w < 3; ++w) ecb[w] *= parts.snr_s[b];
        // Window w is limited by window w - 1 and w - 2, window 0 by the last block's.
        double t[3] = {min_of(2.0 * prev[b], ecb[0]), min_of(2.0 * ecb[0], ecb[1]), min_of(2.0 * ecb[1], ecb[2])};
        // Adds a limit of 16 times the value two windows back. With prev2 = 0.1, prev = 1 and
        // ecb[0] = 10, t[0] falls from 2 to 1.6.
        if (pending_short) {
            t[0] = min_of(16.0 * prev2[b], t[0]);
            t[1] = min_of(16.0 * prev[b], t[1]);
            t[2] = min_of(16.0 * ecb[0], t[2]);
        }
        for (int w = 0; w < 3; ++w) thr[b][w] = max_of(1e-37, t[w]);
        prev2[b] = ecb[1];
        prev[b] = ecb[2];
    }
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        const int lo = parts.band_low_part_s[sb], hi = parts.band_high_part_s[sb];
        const double wlo = parts.band_low_weight_s[sb], whi = parts.band_high_weight_s[sb];
        for (int w = 0; w < 3; ++w) {
            double es = wlo * energy[lo][w] + whi * energy[hi][w];
            double ts = wlo * thr[lo][w] + whi * thr[hi][w];
            for (int b = lo + 1; b < hi; ++b) {
                es += energy[b][w];
                ts += thr[b][w];
            }
            energy_s[sb][w] = es;
            threshold_s[sb][w] = ts;
        }
    }
}

void spread_channels_plain(const psy_partitions& parts, const double* long_spread,
                           const double (*energy)[2 * PSY_MAX_PARTS], int channels,
                           double (*spread)[PSY_MAX_PARTS][2]) {
    for (int c = 0; c < channels; ++c) {
        // The table is shared by the channels, so each one starts again at its first row.
        const double* s = long_spread;
        for (int b = 0; b < parts.long_parts_used; ++b) {
            double eb = 0.0, cb = 0.0;
            for (int k = parts.long_spread_range[b][0]; k <= parts.long_spread_range[b][1]; ++k, ++s) {
                eb += *s * energy[c][2 * k];
                cb += *s * energy[c][2 * k + 1];
            }
            spread[c][b][0] = eb;
            spread[c][b][1] = cb;
        }
    }
}

// With prev = 1, prev2 = 0.5 and ecb = 10, the limits are 2 and 8, so limited is 2. With
// pending_short set thr stays at 10, but vbr_limit still applies the factor 2 and stores 2. The
// floor values x are fixed before that and do not see it.
void long_thresholds_plain(const long_threshold_rows& rows) {
    for (int b = 0; b < rows.used; ++b) {
        const double e = rows.energy_pairs[2 * b];
        const double ecb = rows.spread_pairs[b][0] * rows.weight[b];
        const double twice = 2.0 * rows.prev[b], sixteen_times = 16.0 * rows.prev2[b];
        const double limited = min_of(min_of(sixteen_times, twice), ecb);
        double thr = rows.pending_short ? ecb : limited;
        const double x = max_of(rows.partition_ath[b], thr);
        rows.pe_floor[b] = x;
        rows.floor_ratio[b] = x / e;
        if (rows.vbr_limit) {
            double t = min_of(twice, ecb);
            if (!rows.pending_short) t = min_of(sixteen_times, t);
            thr = max_of(t, 1e-37);
        }
        rows.energy_threshold[b][0] = e;
        rows.energy_threshold[b][1] = thr;
        // prev moves to prev2 before it is replaced, and it receives ecb, not the limited
        // threshold.
        rows.prev2[b] = rows.prev[b];
        rows.prev[b] = ecb;
    }
}

}  // namespace

void psy_mid_side_limit_plain(sfb_values* threshold, const psy_partitions& parts, const double* partition_ath,
                              double msfix, double ath_scale) {
    // Scales mid and side together so that their mean does not exceed msfix times the left and
    // then the right threshold. t0 and t1 are only read.
    const auto limit = [&](double& t0, double& t1, double& t2, double& t3, int part) {
        const double a = partition_ath[part] * ath_scale;
        const double L = std::max(t0, a), R = std::max(t1, a);
        double M = std::max(t2, a), S = std::max(t3, a);
        double half = (M + S) * 0.5;
        // (With M = S = 0 the scaling changes nothing; it is skipped rather
        // than divided by zero.)
        if (half > 0.0 && L * msfix < half) {
            const double f = L * msfix / half;
            M *= f;
            S *= f;
            half = (M + S) * 0.5;
        }
        if (half > 0.0 && R * msfix < half) {
            const double f = R * msfix / half;
            M *= f;
            S *= f;
        }
        // The minimum undoes any raise to the ATH, so t2 and t3 can only fall.
        t2 = std::min(M, t2);
        t3 = std::min(S, t3);
    };
    sfb_values* t = threshold;
    for (int sb = 0; sb < LONG_BANDS; ++sb) {
        limit(t[0].l[sb], t[1].l[sb], t[2].l[sb], t[3].l[sb], (parts.band_low_part_l[sb] + parts.band_high_part_l[sb]) / 2);
    }
    // Short bands index the long partitions' ATH by their short partition numbers.
    for (int sb = 0; sb < SHORT_BANDS; ++sb) {
        const int part = (parts.band_low_part_s[sb] + parts.band_high_part_s[sb]) / 2;
        for (int w = 0; w < 3; ++w) limit(t[0].s[sb][w], t[1].s[sb][w], t[2].s[sb][w], t[3].s[sb][w], part);
    }
}

const PsyKernels psy_kernels_plain = {half_power_plain,
                                      mid_side_plain,
                                      energy_sums_two_plain,
                                      loudness_and_energy_plain,
                                      loudness_and_energy_two_plain,
                                      long_tonality_plain,
                                      short_tonality_plain,
                                      long_partition_energies_plain,
                                      short_window_masking_plain,
                                      spread_channels_plain,
                                      long_thresholds_plain,
                                      psy_mid_side_limit_plain};
