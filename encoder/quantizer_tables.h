// The quantizer's tables and line quantizers, read by the quantization loop and by the
// bit counting: the power tables (process-wide, built by the first iteration_init and
// only read after that), the scalefactor tables and the band boundaries.
#ifndef MUPA_QUANTIZER_TABLES_H
#define MUPA_QUANTIZER_TABLES_H

#include <cassert>
#include <cstdint>

#include "coding_records.h"
#include "fast_math.h"
#include "scalefactor_tables.h"

constexpr int MAX_QUANTIZED_VALUE = 8206;               // largest codable quantized value (15 + 8191)
constexpr int POW43_TABLE_SIZE = MAX_QUANTIZED_VALUE + 2;   // 8208 entries of pow43 and adj43asm
constexpr int GAIN_TABLE_SIZE = 330;                    // entries of the gain tables (gains 0..329)
constexpr int UNCODABLE_BITS = 100000;            // bit count of a quantization that cannot be coded

// pow43[i] = i^(4/3): dequantized magnitude of quantized value i.
extern double pow43[POW43_TABLE_SIZE];
// Rounding correction of quantize_xrpow: adj43asm[i] moves the decision between
// i - 1 and i to the midpoint of their dequantized levels.
extern double adj43asm[POW43_TABLE_SIZE];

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

// Quantize 576 values mag34[i] * istep; the caller guarantees no product above MAX_QUANTIZED_VALUE.
void quantize_xrpow(const double* mag34, int* ix, double istep);
void quantize_xrpow_ISO(const double* mag34, int* ix, double istep);
// The same on the first n lines only (n a multiple of 4, at most 576).
void quantize_xrpow_lines(const double* mag34, int* ix, double istep, int n);
void quantize_xrpow_ISO_lines(const double* mag34, int* ix, double istep, int n);

#endif
