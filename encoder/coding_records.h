// Layer III coding records: one frame's coding decisions, carried from the
// psychoacoustic analysis through quantization to the frame formatter.
#ifndef MUPA_CODING_RECORDS_H
#define MUPA_CODING_RECORDS_H

#include <cstdint>

// Long bands 0-21 (22 with band 21) and short bands 0-12 by window.
constexpr int LONG_BANDS = 22;
constexpr int SHORT_BANDS = 13;
constexpr int LONG_SCALEFAC_BANDS = 21;
constexpr int SHORT_SCALEFAC_BANDS = 12;

// One value per scalefactor band.
struct sfb_values {
    double l[LONG_BANDS];
    double s[SHORT_BANDS][3];
};

// Masking handed from the psychoacoustic model to the quantizer.
struct masking_ratio {
    sfb_values threshold;
    sfb_values energy;
};

// Scalefactors of one granule and channel (also the shape of half_step_flags).
struct scalefactor_set {
    int32_t l[LONG_BANDS];
    int32_t s[SHORT_BANDS][3];
};

// One granule and channel. Field order is fixed.
struct granule_coding {
    double xr[576];             // MDCT spectrum (short blocks band-major after init_outer_loop)
    int32_t quantized[576];     // quantized magnitudes, signs taken from xr on output
    scalefactor_set scalefac;
    int32_t part2_3_length;     // scalefactor + Huffman bits, at most 4095
    int32_t big_values;         // lines in the big-values region (side info carries half)
    int32_t count1;             // end of the nonzero region, in lines
    int32_t global_gain;        // 0-255; step 2^((g-210)/4)
    int32_t scalefac_compress;
    int32_t block_type;         // 0 normal, 1 start, 2 short, 3 stop
    int32_t mixed_block_flag;
    int32_t table_select[3];
    int32_t subblock_gain[3];
    int32_t region0_count;
    int32_t region1_count;
    int32_t preflag;
    int32_t scalefac_scale;
    int32_t count1table_select;
    int32_t part2_length;       // scalefactor bits alone
    int32_t long_band_end;      // 21 long, 0 short, 8 mixed MPEG-1, 6 mixed MPEG-2/2.5
    int32_t short_band_start;   // 12 long, 0 short, 3 mixed
    int32_t noise_lmax;
    int32_t noise_smax;
    int32_t count1bits;
    const int32_t* sfb_partition_table;  // row of nr_of_sfb_block
    int32_t slen[4];
};

// One frame's side information.
struct encoder_side_info {
    int32_t main_data_begin;
    int32_t private_bits;
    int32_t resv_drain_pre;
    int32_t resv_drain_post;
    int32_t scfsi[2][4];
    granule_coding gr[2][2];
};

#endif
