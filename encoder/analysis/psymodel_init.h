// Shared ground of the psychoacoustic models: the threshold-of-hearing curve,
// the Bark scale, the partition layout with its spreading functions, the
// equal-loudness measure and the process-wide mask-addition limits.
//
// The layout is built once per encoder instance, on the first analysed
// granule (psymodel_init); nothing is rebuilt later.
#ifndef MUPA_PSYMODEL_INIT_H
#define MUPA_PSYMODEL_INIT_H

#include <vector>

struct mupa_settings;
struct encoder_state;

constexpr int PSY_MAX_PARTS = 64;   // partitions per spectrum at most
constexpr int PSY_LONG_LINES = 513;  // lines 0..512 of the long power spectrum
constexpr int PSY_SHORT_LINES = 129; // lines 0..128 of a short power spectrum

// Partition layout of the long (1024-point) and short (256-point) spectra,
// written by L3para_read and psymodel_init, read by both models.
struct psy_partitions {
    int long_parts;       // partitions of lines 0..512
    int long_parts_used;  // band_high_part_l[21] + 1
    int short_parts;      // partitions of lines 0..128
    int short_parts_used; // band_high_part_s[12] + 1
    int long_part_lines[PSY_MAX_PARTS];
    // Long partitions starting below the state's tonality_last_line (their
    // energy is weighed by the tonality), and the line after the last of them.
    int long_tonal_parts;
    int long_tonal_end;
    int long_single_line_parts;  // leading long partitions of one line each (at most long_tonal_parts)
    int short_single_line_parts; // leading short partitions of one line each
    int short_part_lines[PSY_MAX_PARTS];
    double long_min_ratio[PSY_MAX_PARTS];  // lower limit of the mask-to-energy ratio
    double snr_s[PSY_MAX_PARTS];           // signal-to-mask factor per short partition
    // First and last masker partition with a non-zero spreading value, per row.
    int long_spread_range[PSY_MAX_PARTS][2];
    int short_spread_range[PSY_MAX_PARTS][2];
    // Spreading values packed row after row, each row over its range only.
    std::vector<double> long_spread;
    std::vector<double> short_spread;
    // Partition holding each band's lower and upper edge and their weights.
    int band_low_part_l[22], band_high_part_l[22];
    double band_low_weight_l[22], band_high_weight_l[22];
    int band_low_part_s[13], band_high_part_s[13];
    double band_low_weight_s[13], band_high_weight_s[13];
    double demask_l[22];  // stereo demasking factor per long band
    double demask_s[13];  // per short band
    double temporal_decay;  // temporal masking decay of short windows
};

// Full spreading matrices [maskee][masker] of both spectra; scratch of the set-up.
struct psy_spreading_matrices {
    double long_s3[PSY_MAX_PARTS][PSY_MAX_PARTS];
    double short_s3[PSY_MAX_PARTS][PSY_MAX_PARTS];
};

// Limits of the experimental model's nonlinear mask addition, set once per
// process by the first psymodel_init (thread-safe); zero before that.
extern double ma_max_i1;
extern double ma_min_i1;
extern double ma_max_i2;
extern double ma_min_i2;
extern double ma_max_m;

// Threshold of hearing in dB at f Hz, for curve parameter v.
double ATHformula_vorl(double f, double v);
// Threshold of hearing in dB at f Hz by the settings' ATHtype.
double ATHformula(double f, const mupa_settings* settings);
// Bark value of f Hz (negative counts as 0).
double freq2bark(double f);
// Spreading function of a Bark distance (maskee minus masker), normalised to
// 1.513044 at 0.
double s3_func(double bark);

// Builds the partition layout of output rate sfreq into the state's
// partitions, partition_ath, partition_values and equal_loudness, and the full
// spreading matrices into spread. Returns 0.
int L3para_read(mupa_settings* settings, double sfreq, psy_spreading_matrices* spread);

// One-time set-up of the models' state and partition layout. Returns 0, or -1
// when the spreading arrays cannot be allocated; a failed call leaves no
// packed array behind and may simply be repeated.
int psymodel_init(mupa_settings* settings);

// Equal-loudness weighted energy of a long power spectrum (513 values).
float psycho_loudness_approx(const float* power_long, const encoder_state* state);
// The same, and in the same pass *energy_above_10 = the plain sum of lines
// 11..512 in their order (two independent serial sums; side by side in the
// vector forms of the kernel).
float psycho_loudness_and_energy(const float* power_long, const encoder_state* state, float* energy_above_10);
// psycho_loudness_and_energy of two spectra (a into [0], b into [1]) with the
// same results; the vector forms run their four sums side by side.
void psycho_loudness_and_energy_two(const float* power_a, const float* power_b, const encoder_state* state,
                                    float loudness[2], float energy_above_10[2]);

#endif
