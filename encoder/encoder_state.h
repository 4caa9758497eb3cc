// The encoder library's internal state: one zero-filled block per settings
// object, reached only through mupa_settings::internal_state.
//
// Each group below belongs to one stage of the pipeline; the stage's own file
// documents the fields it reads and writes. Add a stage's fields in its group.
#ifndef MUPA_ENCODER_STATE_H
#define MUPA_ENCODER_STATE_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "coding_records.h"
#include "mupa.h"
#include "settings/presets.h"
#include "analysis/psymodel_init.h"
#include "bitstream/output_records.h"

constexpr uint32_t MUPA_CLASS_ID = 0xFFF88E3Bu;

// Sizes shared by several stages.
constexpr int FRAME_INPUT_SIZE = 3984;      // frame input buffer per channel (1152 + look-ahead)
constexpr int FFT_LONG_SIZE = 1024;         // long FFT
constexpr int FFT_SHORT_SIZE = 256;         // short FFT
constexpr int FFT_LONG_LINES = 513;         // power lines of the long FFT (0..512)
constexpr int FFT_SHORT_LINES = 129;        // power lines of the short FFT (0..128)
// Ring of prepared frame headers. A header waits while the main data of its
// frame fits into the reservoir space ahead of it; every frame has room for at
// least one byte of main data and the reservoir reaches back at most 511 bytes,
// so at most 511 headers wait when the next one is composed, and one slot stays
// free to tell a full ring from an empty one.
constexpr int MAX_HEADER_BUF = 511 + 2;
constexpr int MAX_HEADER_SIDE_BYTES = 40;   // header + side info bytes, with CRC

// Side records (allocated by mupa_init_params, freed by freegfc).
struct ath_state {
    int adjust_type;
    double adjust_factor;
    double adjust_floor;
    double decay_factor;
    double ath_floor;
    double band_ath_l[22];
    double band_ath_s[13];
    double partition_ath[64];
    float equal_loudness[512];
};

struct vbr_tuning {
    double noise_scratch[192];
    double mask_adjust;
    int variant;
    int smoothing;
};

struct psy_tuning {
    int tonality_patch;
    float tonality_limit;
    double partition_values[64];
};

// State of the experimental psychoacoustic model and the values of its tuning
// that other stages read (field order fixed).
struct yb_psy_state {
    int32_t enabled;                 // experimental tuning on (bit 0 of exp_ybpsytune)
    int32_t safe_joint;              // bit 1 of exp_ybpsytune
    float prev_subblock_energy[4][9];
    float prev_short_thr[4][13][3];
    int32_t prev_attacks[4][3];
    float pe_long[4];
    float pe_short[4];
    float pe_history[19];            // mean perceptual entropy of the last 19 frames
    float bass_gain, alto_gain, treble_gain, sfb21_gain;  // factors on the allowed distortion
    int32_t tuning_file_on;
    FILE* tuning_file;               // owned by the settings (pointer slot 0), closed by mupa_close
    int32_t tuning_file_error;       // a bad record was met: every later analysis fails at once
};

struct encoder_state {
    // ---- Identity and messages ----
    uint32_t class_id;
    mupa_message_callback report_msgf;
    mupa_message_callback report_debugf;
    mupa_message_callback report_errorf;
    mupa_settings* owner_settings;

    // ---- Initialisation flags ----
    int frame_driver_primed;   // first frame set-up done (frame driver)
    int quantizer_tables_built;  // iteration_init ran
    int resampler_ready;       // resampler filters built

    // ---- Stream format ----
    int padding;               // padding bit of the current frame
    int pad_remainder;         // ((version + 1) x 72000 x brate) mod out_samplerate (frame driver)
    int pad_balance;           // running balance of the automatic padding (frame driver)
    int granules_per_frame;    // 2 above 24000 Hz output, else 1
    int in_channels;
    int out_channels;

    // ---- Frame input buffer ----
    float mf_buffer[2][FRAME_INPUT_SIZE];
    int mf_fill;                  // samples per channel in mf_buffer
    int mf_samples_to_encode;     // real samples (plus the initial 1728) not yet covered by frames
    sample_t in_buffer[2][1152];  // one block of the caller's samples, converted, scaled, mixed

    // ---- Output checksum ----
    uint16_t music_crc;

    // ---- Rate indices and filters ----
    int VBR_min_bitrate_index;
    int VBR_max_bitrate_index;
    float resample_ratio;
    int bitrate_index;
    int samplerate_index;
    int mode_ext;
    double lowpass_start, lowpass_end;
    double highpass_start, highpass_end;
    int lowpass_band, highpass_band;
    int lowpass_start_band, lowpass_end_band;
    int highpass_start_band, highpass_end_band;
    double lowpass_gain[32];
    double highpass_gain[32];

    // ---- Quality switches ----
    int filter_type;
    int quantization;
    int noise_shaping;
    int amplification_mode;
    int substep_mode;
    int psymodel;
    int stopping_rule;
    int huffman_search;

    // ---- Bit writer and header ring ----
    bit_stream_state bitbuf;                       // output bit buffer
    prepared_header header_ring[MAX_HEADER_BUF];   // headers composed ahead of their position
    int header_prep_slot;                          // slot of the next frame's header
    int header_write_slot;                         // slot the writer inserts next
    int ancillary_bit;                             // next alternating stuffing bit

    // ---- Side information ----
    encoder_side_info l3_side;

    // ---- Stereo ratios ----
    double ms_mask_ratio[2];       // per granule, mid/side masking ratio handed out by the model
    float granule_loudness[2][2];  // [granule][channel] loudness handed out by the model

    // ---- ID3 record ----
    id3tag_data tag_spec;

    // ---- Quantizer state ----
    int last_global_gain[2];
    int search_step;
    double masking_factor;
    int8_t region_split[576];  // default region0/region1_count by big-values length (huffman_init)

    // ---- Band flags ----
    int measure_sfb21;
    int is_mpeg1;

    // ---- Resampler state ----
    // Filters fixed when built: phase resolution b, order L, cut-off and ratio.
    int resample_b;
    int resample_order;
    double resample_fc;
    double resample_built_ratio;
    std::vector<float> resample_filters;     // rows 0..2b of L + 1 coefficients, row-major
    std::vector<float> resample_history[2];  // per channel, the last L + 1 input samples
    double resample_time[2];                 // per channel, input time of the next call's start
    // Samples of the stream taken in by the resampler and given out by it (per
    // channel); the flush tops the output up to the exact ceil(in x out / in_rate).
    int64_t resample_input_total;
    int64_t resample_output_total;

    // ---- Frame layout ----
    int sideinfo_bytes;
    struct {
        int l[23];
        int s[14];
    } band_bounds;

    // ---- Reservoir ----
    int ResvSize;
    int reservoir_max;

    // ---- Filterbank history ----
    // Subband samples [channel][half][slot][position] of the analysis
    // filterbank, kept x 1/2.384e-6; granule gr writes half 1 - gr.
    double subband_samples[2][2][18][32];

    // ---- Psychoacoustic state ----
    psy_partitions partitions;   // partition layout and spreading functions
    int psy_init_done;           // psymodel_init and init_fft have run
    int psy_alloc_fail_at;       // test hook: allocation n of psymodel_init fails (0 never)
    float fft_window_l[FFT_LONG_SIZE];         // Blackman window of the long FFT
    float fft_window_s[FFT_SHORT_SIZE / 2];   // first half of the short FFT's Hann window
    float tonality[FFT_LONG_LINES];            // tonality measure per long line
    int tonality_first_line;             // lines below: predicted from the long spectra
    int tonality_last_line;              // lines at and above keep their values
    sfb_values threshold[4];     // per analysis channel, of the granule analysed last
    sfb_values energy[4];
    double saved_pe[4];
    float total_energy[4];       // energy of lines 11..512
    double thr_long_prev[4][PSY_MAX_PARTS];
    double thr_long_prev2[4][PSY_MAX_PARTS];
    double thr_short_prev[4][PSY_MAX_PARTS];
    double thr_short_prev2[4][PSY_MAX_PARTS];
    int pending_block_type[2];   // block type chosen for the granule analysed last
    double saved_ms_ratio_l;
    double saved_ms_ratio_s;
    // Values a, b, r of lines 0..5 of the last two long spectra [value][channel][age][line].
    float tonality_history[3][4][2][FFT_LONG_LINES];
    float fft_out_long[2][FFT_LONG_SIZE];
    float fft_out_short[2][3][FFT_SHORT_SIZE];
    float power_long[FFT_LONG_LINES];
    float power_short[3][FFT_SHORT_LINES];
    float next_loudness[2];      // loudness of the granule analysed last

    // ---- ATH sensitivity ----
    float athaa_sensitivity_factor;

    // ---- Half-step flags ----
    scalefactor_set half_step_flags;  // 0/1 per band and window of the granule being coded

    // ---- Histograms ----
    // Rows: bitrate index 0-14, row 15 totals. Columns: stereo mode 0-3 and all
    // frames; block type 0-3, mixed, and all granules.
    int stereo_mode_hist[16][5];
    int block_type_hist[16][6];

    // ---- Processor features and routines ----
    int cpu_features;
    void (*hartley_transform)(float* data, int n);  // always fht
    // Cheapest Huffman table for pairs [begin, end): adds its cost to *bits, returns the table
    // (or -1 with *bits = 100000 for a value that no table codes). Set by huffman_init.
    int (*table_chooser)(const int* begin, const int* end, int* bits);
    // While a search counts one spectrum at several gains without changing it:
    // that spectrum, its lines up to the zero top and its largest value, found
    // once for all the counts (mag34 is null at all other times).
    struct {
        const double* mag34 = nullptr;
        int lines = 0;
        double largest = 0.0;
    } counted_spectrum;

    // ---- Experimental model ----
    yb_psy_state yb_psy;

    // ---- Preset tuning ----
    preset_tuning preset_tune;  // written by mupa_set_preset_expopts

    // ---- Seek table ----
    vbr_seek_table VBR_seek_table;

    // ---- Side records ----
    ath_state* ath;
    vbr_tuning* vbr;
    psy_tuning* psy;
};

// Message channels of the library (handlers copied at mupa_init_params).
void mupa_msgf(encoder_state* state, const char* format, ...);
void mupa_debugf(encoder_state* state, const char* format, ...);
void mupa_errorf(encoder_state* state, const char* format, ...);

// The internal state of a settings object that mupa_init_params has set up,
// else null (null settings, no state, or class_id not set). Encode, flush and
// close calls start with it and return mupa_err_not_initialised on null.
inline encoder_state* mupa_ready_state(const mupa_settings* settings) {
    if (settings == nullptr || settings->internal_state == nullptr) return nullptr;
    if (settings->internal_state->class_id != MUPA_CLASS_ID) return nullptr;
    return settings->internal_state;
}

#endif
