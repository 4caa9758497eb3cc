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
#include "scalefactor_tables.h"

struct mupa_settings;
struct encoder_state;

constexpr int MAX_QUANTIZED_VALUE = 8206;               // largest codable quantized value (15 + 8191)
constexpr int POW43_TABLE_SIZE = MAX_QUANTIZED_VALUE + 2;   // 8208 entries of pow43 and adj43asm
constexpr int GAIN_TABLE_SIZE = 330;                    // entries of the gain tables (gains 0..329)
constexpr int UNCODABLE_BITS = 100000;            // bit count of a quantization that cannot be coded
constexpr int LOG_TABLE_SIZE = 512;           // log_table has LOG_TABLE_SIZE + 1 entries

// pow43[i] = i^(4/3): dequantized magnitude of quantized value i.
extern double pow43[POW43_TABLE_SIZE];
// Rounding correction of quantize_xrpow: adj43asm[i] moves the decision between
// i - 1 and i to the midpoint of their dequantized levels.
extern double adj43asm[POW43_TABLE_SIZE];

// Float-magic rounding: with 2^23 as an addend, the float sum with a value v in
// [0, 2^22) holds round(v) in its low mantissa bits.
constexpr double ROUNDING_OFFSET = 8388608.0;
constexpr int32_t ROUNDING_OFFSET_BITS = 0x4B000000;

inline int32_t float_bits(float f) {
    int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i;
}

// Nearest integer of a value in [0, 2^22) through the float-magic addend.
inline int round_magic(double v_plus_magic) {
    return float_bits(static_cast<float>(v_plus_magic)) - ROUNDING_OFFSET_BITS;
}

// Quantized magnitude of one value x (0 <= x <= 8206) by quantize_xrpow's
// two-stage rounding: the nearest integer n first, then the nearest integer of
// x + adj43asm[n].
inline int quantize_value(double x) {
    const double shifted = x + ROUNDING_OFFSET;
    return round_magic(shifted + adj43asm[round_magic(shifted)]);
}
// pow20[g] = 2^((g - 210)/4), the quantizer step of global gain g.
extern double pow20[GAIN_TABLE_SIZE];
// ipow20[g] = 2^(-0.1875 (g - 210)), the multiplier applied to |xr|^(3/4).
extern double ipow20[GAIN_TABLE_SIZE];
// iipow20[g] = 2^(0.1875 (g - 210)); iipow20_ points at entry 210 (signed offsets -210..119).
extern double iipow20[GAIN_TABLE_SIZE];
extern double* iipow20_;
// log_table[k] = log2(1 + k/512), for fast_log2.
extern float log_table[LOG_TABLE_SIZE + 1];

// Constant scalefactor tables: views of the shared copies in scalefactor_tables.
extern const unsigned char (&slen1_tab)[16];        // MPEG-1 slen1 by scalefac_compress
extern const unsigned char (&slen2_tab)[16];        // MPEG-1 slen2 by scalefac_compress
extern const int32_t (&nr_of_sfb_block)[6][3][4];   // MPEG-2 bands per scalefactor partition
extern const int32_t (&pretab)[LONG_BANDS];         // pre-emphasis of the long bands

// Scalefactor band boundaries of one output rate (long l[23] in lines 0..576, short
// s[14] in lines of one window 0..192). Rows 0-2: 22050, 24000, 16000 Hz;
// 3-5: 44100, 48000, 32000 Hz; 6-8: 11025, 12000, 8000 Hz. Each row is the shared band
// table of that rate.
struct sfBandIndex_rows {
    const scalefac_band_edges& operator[](int row) const {
        assert(row >= 0 && row < SCALEFAC_RATE_COUNT);
        return scalefac_bands[scalefac_slot_of_encoder_row[row]];
    }
};
inline constexpr sfBandIndex_rows sfBandIndex{};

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

// Quantize 576 values mag34[i] * istep; the caller guarantees no product above MAX_QUANTIZED_VALUE.
void quantize_xrpow(const double* mag34, int* ix, double istep);
void quantize_xrpow_ISO(const double* mag34, int* ix, double istep);
// The same on the first n lines only (n a multiple of 4, at most 576).
void quantize_xrpow_lines(const double* mag34, int* ix, double istep, int n);
void quantize_xrpow_ISO_lines(const double* mag34, int* ix, double istep, int n);

// Fill log_table (first call in the process only).
void init_log_table();

// Base-2 logarithm of a positive normal float, by table and linear interpolation
// (inline: the noise measurement and the mask addition call it per value).
inline float fast_log2(float x) {
    const uint32_t bits = static_cast<uint32_t>(float_bits(x));
    const int e = static_cast<int>((bits & 0x7F800000u) >> 23) - 127;
    const unsigned k = (bits >> 14) & 0x1FFu;  // top nine mantissa bits
    const float p = static_cast<float>(bits & 0x3FFFu) / 16384.0f;  // next fourteen
    return static_cast<float>(e) + (1.0f - p) * log_table[k] + p * log_table[k + 1];
}

#endif
