// Quantizer tables, per-band threshold of hearing and noise measurement.
//
// The power tables and the logarithm table are process-wide and built once per
// process (the power tables by the first iteration_init, the logarithm table by
// the first mupa_init), then only read, also by encoders in other threads.
#ifndef MUPA_QUANTIZER_H
#define MUPA_QUANTIZER_H

#include <cassert>
#include <cstdint>
#include <cstring>

#include "coding_records.h"
#include "fast_math.h"
#include "quantizer_tables.h"
#include "scalefactor_tables.h"

struct mupa_settings;
struct encoder_state;

// Summary of one trial quantization (filled by calc_noise).
struct noise_result {
    int32_t bands_over;       // bands whose noise exceeds the allowed distortion
    double noise_over_sum;    // dB sum over those bands
    double noise_sum;         // dB sum over all measured bands
    double noise_max;         // largest noise ratio in dB
    float penalty_sum;        // sum of ln(0.368 + 0.632 r^3), plus 1e-37
};

// Once per encoder instance, on its first frame: band ATH and Huffman set-up;
// the first call in the process also builds the power tables.
void iteration_init(mupa_settings* settings);

// Threshold of hearing as an energy at frequency f (Hz).
double ATHmdct(const mupa_settings* settings, double f);

// Band ATH energies into l[22] and s[13], and ath_floor (dB) into the ATH record.
void compute_ath(mupa_settings* settings, double l[LONG_BANDS], double s[SHORT_BANDS]);

// ATH energy x adjusted by factor a for the VBR methods zq and kvzq.
double athAdjust(double a, double x, double athFloor);

// Allowed distortion of every measured band of gi into xmin; returns the number of
// bands (short: band-windows) whose energy exceeds the band's ATH.
int calc_xmin(const mupa_settings* settings, const masking_ratio* ratio,
              const granule_coding* gi, sfb_values* xmin);

// Noise of quantization ix of gi's spectrum against xmin, with scalefactors sf.
// Writes each measured band's linear noise ratio into distort; returns bands_over.
int calc_noise(const encoder_state* state, const int ix[576], const granule_coding* gi,
               const sfb_values* xmin, const scalefactor_set* sf, sfb_values* distort,
               noise_result* res);
// The same; without with_penalty the logarithms of penalty_sum are skipped and
// penalty_sum is 0 (for callers whose comparison does not read it).
int calc_noise_with(const encoder_state* state, const int ix[576], const granule_coding* gi,
                    const sfb_values* xmin, const scalefactor_set* sf, sfb_values* distort,
                    noise_result* res, bool with_penalty);

// One band of a noise measurement: its first line, the lines measured and the
// step of its dequantized values.
struct noise_band {
    int start;
    int lines;
    double step;
};

// What the noise measurement of one spectrum keeps between trial quantizations:
// each band's step, quantized values and noise. A band whose step and values
// are those of the last trial gets the same noise again without the lines being
// visited (the noise is a function of exactly these numbers and the spectrum).
// Start with bands = 0 (again for every new gi->xr); valid while gi->xr stays the
// same.
//
// The caller that changes the bands between two trials may say which: with
// values_kept set, the quantized values of every band outside `changed` (bit k
// for band k of the measurement: the long bands, then the short band-windows)
// are those of the last measured trial at an unchanged global gain, and only
// the others' values are compared. Each measurement clears both again.
struct noise_memo {
    int bands;                           // entries below are valid for bands 0..bands-1
    int spectrum_end;                    // gi->xr is 0 from this line on (set when bands is 0)
    int long_bands;                      // long bands of the last measured trial (the rest short)
    int gain;                            // the global gain of the last measured trial
    bool values_kept = false;
    uint64_t changed = 0;
    noise_band band[LONG_BANDS + 3 * SHORT_BANDS];
    double noise[LONG_BANDS + 3 * SHORT_BANDS];
    // What the band's noise gave against its allowed distortion: the ratio,
    // its logarithm and (once measured, has_penalty set) its penalty term.
    double allowed[LONG_BANDS + 3 * SHORT_BANDS];
    double ratio[LONG_BANDS + 3 * SHORT_BANDS];
    double decibels[LONG_BANDS + 3 * SHORT_BANDS];
    double penalty[LONG_BANDS + 3 * SHORT_BANDS];
    bool has_penalty[LONG_BANDS + 3 * SHORT_BANDS];
    int ix[576];                         // the values of the last measured trial
};

// calc_noise_with, taking each band's noise from the memo where its step and
// values are unchanged, and keeping this trial's in it.
int calc_noise_remembered(const encoder_state* state, const int ix[576], const granule_coding* gi,
                          const sfb_values* xmin, const scalefactor_set* sf, sfb_values* distort,
                          noise_result* res, bool with_penalty, noise_memo* memo);

#endif
