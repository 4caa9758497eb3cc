// Kernels of the default psychoacoustic model, one table per instruction-set
// level (psymodel_kernels_plain.cpp, _sse2.cpp, _avx2.cpp); every form gives
// the same bits as the plain one.
#ifndef MUPA_PSYMODEL_KERNELS_H
#define MUPA_PSYMODEL_KERNELS_H

#include "coding_records.h"
#include "cpu_level.h"
#include "encoder_state.h"

// The last two long spectra of an analysis channel, per line: the Hartley
// pair (a, b) and the magnitude r, [0] one back, [1] two back.
struct tonality_history_rows {
    float* a[2];
    float* b[2];
    float* r[2];
};

// What the long thresholds read and write, per partition b < used.
struct long_threshold_rows {
    int used;                         // partitions with thresholds
    const double* energy_pairs;       // {eb, cb} of partition b at [2b]
    const double (*spread_pairs)[2];  // spread {eb, cb}
    const double* weight;             // tonality weights
    const double* partition_ath;
    double* prev;   // the spread threshold one block back, replaced
    double* prev2;  // two blocks back, replaced
    bool pending_short;
    bool vbr_limit;
    double* pe_floor;                 // out: max(threshold, ath)
    double* floor_ratio;              // out: pe_floor / eb
    double (*energy_threshold)[2];    // out: {eb, threshold}
};

struct PsyKernels {
    // p[j] = (X[j]^2 + X[n - j]^2) / 2 for j = 1 .. half - 1 (single precision).
    void (*half_power)(const float* X, int n, int half, float* p);
    // Mid (l + r) / sqrt 2 into l and side (l - r) / sqrt 2 into r, n values
    // (a multiple of 8).
    void (*mid_side)(float* l, float* r, int n);
    // totals[0], totals[1]: the serial float sums of pa[from .. to - 1] and pb[from .. to - 1].
    void (*energy_sums_two)(const float* pa, const float* pb, int from, int to, float totals[2]);
    // Loudness of a long power spectrum by the equal-loudness weights w, with
    // the energy of lines 11 .. 512 into *energy_above_10.
    float (*loudness_and_energy)(const float* power, const float* w, float* energy_above_10);
    // The same of two spectra, their sums side by side.
    void (*loudness_and_energy_two)(const float* power_a, const float* power_b, const float* w, float loudness[2],
                                    float energy_above_10[2]);
    // Tonality of the long lines 0 .. first - 1 (psy_unpredictability against
    // the history, which the new values then replace).
    void (*long_tonality)(const float* X, const float* power, int first, float* tonality,
                          const tonality_history_rows& history);
    // Tonality of the lines j, j + 4, ... from `first` below `last` from the
    // three short spectra (window 0 one back, window 2 two back), each value
    // written to four lines (none at or above FFT_LONG_LINES).
    void (*short_tonality)(const float (*Y)[FFT_SHORT_SIZE], const float (*power)[FFT_SHORT_LINES], int first,
                           int last, float* tonality);
    // The long partitions' {energy, tonality-weighted energy} at energy_pairs[2b].
    void (*long_partition_energies)(const psy_partitions& parts, const float* power, const float* tonality,
                                    double* energy_pairs);
    // The short windows of one analysis channel: partition energies of the
    // three windows, their spread thresholds with the pre-echo limits (window
    // 0 against the last block's window 2; prev and prev2 replaced), the band
    // values energy_s / threshold_s; attack[w] the energy of lines 64 .. 128.
    void (*short_window_masking)(const psy_partitions& parts, const double* short_spread,
                                 const float (*power)[FFT_SHORT_LINES], double* prev, double* prev2,
                                 bool pending_short, double attack[3], double (*energy_s)[3],
                                 double (*threshold_s)[3]);
    // Spread sums of the long partitions for channels 0 .. channels - 1 (1, 2
    // or 4): for each partition b, the sum over k of spread(b, k) times the
    // pair {eb, cb} of partition k, added in the order of k.
    void (*spread_channels)(const psy_partitions& parts, const double* long_spread,
                            const double (*energy)[2 * PSY_MAX_PARTS], int channels,
                            double (*spread)[PSY_MAX_PARTS][2]);
    // The long thresholds with their pre-echo limits.
    void (*long_thresholds)(const long_threshold_rows& rows);
    // The mid/side limit against left and right of every band value of the
    // four analysis channels' thresholds (threshold[2] and [3] changed).
    void (*mid_side_limit)(sfb_values* threshold, const psy_partitions& parts, const double* partition_ath,
                           double msfix, double ath_scale);
};

extern const PsyKernels psy_kernels_plain;
extern const PsyKernels psy_kernels_sse2;
extern const PsyKernels psy_kernels_avx2;

// The table of the level in use, and of a given level (for the tests).
const PsyKernels& psy_kernels();
const PsyKernels& psy_kernels_at(CpuLevel level);

// Forms one level shares with the next: the plain mid/side limit (SSE2) and
// the SSE2 kernels without an AVX2 form of their own.
void psy_mid_side_limit_plain(sfb_values* threshold, const psy_partitions& parts, const double* partition_ath,
                              double msfix, double ath_scale);
float psy_loudness_and_energy_sse2(const float* power, const float* w, float* energy_above_10);
void psy_loudness_and_energy_two_sse2(const float* power_a, const float* power_b, const float* w,
                                      float loudness[2], float energy_above_10[2]);
void psy_energy_sums_two_sse2(const float* pa, const float* pb, int from, int to, float totals[2]);
void psy_long_tonality_sse2(const float* X, const float* power, int first, float* tonality,
                            const tonality_history_rows& history);
void psy_short_tonality_rest_sse2(const float (*Y)[FFT_SHORT_SIZE], const float (*power)[FFT_SHORT_LINES], int first,
                             int last, float* tonality);
void psy_long_partition_sums_sse2(const psy_partitions& parts, const double (*line_pairs)[2],
                                  const double* line_power, double* energy_pairs);
void psy_spread_channels_sse2(const psy_partitions& parts, const double* long_spread,
                              const double (*energy)[2 * PSY_MAX_PARTS], int channels,
                              double (*spread)[PSY_MAX_PARTS][2]);
void psy_long_thresholds_sse2(const long_threshold_rows& rows);

#endif
