// The experimental psychoacoustic model: tonality from the peak-to-average
// ratio of neighbouring partitions (or masking factors read from a tuning
// file), nonlinear addition of the masking contributions, pre-echo control
// weighted by the rate-control state, attack detection in the time domain on
// a high-pass filtered signal, a regression estimate of the perceptual
// entropy and a mid/side threshold limit against left and right.
//
// Like the default model it analyses the block one granule ahead and hands
// out what the previous call found.
#ifndef MUPA_PSYMODEL_YB_H
#define MUPA_PSYMODEL_YB_H

#include <cmath>
#include <cstdio>

#include "coding_records.h"
#include "mupa.h"

struct encoder_state;

// Geometric interpolation y (x / y)^r between a history value x and the
// current value y: x for r = 1, y for r = 0, 0 for y = 0 (r != 1). The
// callers keep x, y and r at 0 or above; a quotient too large for a double
// is taken apart into powers so the result stays finite.
inline double YB_INTERP(double x, double y, double r) {
    if (r == 1.0) return x;
    if (y == 0.0) return 0.0;
    const double q = x / y;
    if (std::isfinite(q)) return y * std::pow(q, r);
    return std::pow(y, 1.0 - r) * std::pow(x, r);
}

// Constant tables of the model (exposed for tests).
extern const double yb_tab[20];       // masking-energy factor by tonality index
extern const double yb_table1[25];    // distant partitions, well above the ATH
extern const double yb_table2[9];     // near partitions
extern const double yb_table3[14];    // distant partitions, near the ATH
extern const double yb_pcQyb[10];     // pre-echo exponent by VBR quality
extern const float yb_fircoef[21];    // high-pass filter of the attack detector
extern const double yb_regcoef_l[23]; // perceptual-entropy regression, long bands
extern const double yb_regcoef_s[14]; // the same, short bands

// Result codes of one tuning-file record.
enum yb_record_status : int {
    yb_record_ok = 0,
    yb_record_truncated = 1,    // the file ended before the record was complete
    yb_record_wrong_letter = 2, // the record belongs to another channel (or a stray character)
    yb_record_bad_number = 3,   // a value that does not parse
    yb_record_bad_value = 4     // a NaN, an infinity or a negative factor
};

// Reads one record of the tuning file: the letter of analysis channel c
// ('L', 'R', 'M', 'S') as the very next character, then `parts` numbers into
// x[0 .. parts-1] (finite, 0 or more). Judged by conversion counts alone, so
// a complete last record at the end of the file is accepted. Elements of x
// at parts and above are left as they are.
int yb_read_tuning_record(FILE* file, int c, int parts, double* x);

// Pre-echo exponent of the settings' rate-control state, between 0 and 1.
float yb_pre_echo_exponent(const mupa_settings* settings, const encoder_state* state);

// Sixteenths of a decade of |r| (by fast_log2, truncated) capped at 25, the
// index of the mask-addition tables: computed directly, and through the table
// the mask addition uses (built on first use; the logarithm table must be
// filled by then). Both give the same for every float.
int yb_sixteenths_direct(float r);
int yb_sixteenths(float r);

// Adds the masking contribution term of masker partition k to the running
// sum acc of maskee partition b; ath is the masker's partition ATH.
double yb_mask_add(double acc, double term, int b, int k, double ath);

// Attack positions of the four groups (the previous granule's last three
// sub-blocks, then this granule's three) from the twelve energy rises, each
// the position 1-3 of the first rise strictly above threshold, else 0.
void yb_attack_groups(const double rise[12], double threshold, int attack[4]);

// Resolves the attack groups against the previous granule's group 2: an
// attack in group 0 right after one there is dropped, and an attack in a
// group clears the next. Returns 1 when the granule may use long blocks (no
// attack left and no attack at position 3 of the previous group 2), else 0.
int yb_resolve_attacks(int attack[4], int prev_group2);

// Stereo demasking of one band: where the left and right thresholds tL, tR
// lie within a factor 1.58 of each other, the mid and side thresholds are
// raised towards the other one, at most to mld times the other's energy.
void yb_stereo_demask(double tL, double tR, double& tM, double& tS, double eM, double eS, double mld);

// One granule's analysis; the arguments are those of L3psycho_anal (the
// mid/side ratios are left untouched). Returns 0; -1 when the one-time
// set-up cannot allocate its tables (nothing handed out); -2 when the tuning
// file has no valid record for the channel analysed (reported once through
// the error channel; every later call returns -2 at once).
int L3psycho_anal_yb(mupa_settings* settings, const sample_t* const buffers[2], int gr,
                     double* ms_ratio, double* ms_ratio_next, masking_ratio masking_lr[2][2],
                     masking_ratio masking_ms[2][2], double pe[2], double pe_ms[2],
                     double granule_energy[4], int block_types[2]);

#endif
