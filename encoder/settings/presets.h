// Presets: named and average-bitrate presets, and the expert tuning record
// that the named presets switch on.
#ifndef MUPA_PRESETS_H
#define MUPA_PRESETS_H

#include "mupa.h"

// Expert tuning of the named presets, kept in encoder_state::preset_tune.
// Zero until mupa_set_preset_expopts writes it; every field but `active`
// counts only while `active` is above 0.
struct preset_tuning {
    int active;                  // 1 after mupa_set_preset_expopts, 0 after mupa_set_preset_notune
    int attack_threshold;        // attack threshold of analysis channels 0-2
    int attack_threshold_side;   // attack threshold of the side channel
    double ms_mask_scale;        // mid/side masking factor
    int compare_mode;            // quantization comparison mode (written per granule)
    double compare_tot_margin;   // total-noise margin of the comparison
    double compare_max_margin;   // maximum-noise margin of the comparison
    double step_slope;           // above 0: slope of the new-VBR step estimate
    int compare_mode_switched;   // comparison mode of non-normal blocks
    int compare_mode_alt;        // comparison mode at high ATH adjustment; -1 or less unused
    double alt_level;            // ATH adjustment level of compare_mode_alt
    double msfix_alt;            // mid/side limit of the experimental model
    int ath_switch;              // written per frame by the ATH auto-adjustment
    double ath_switch_level;     // level compared by the ATH auto-adjustment
    double safe_sensitivity_db;  // dB divisor of the loudness scaling
};

// One row of the average-bitrate presets.
struct abr_preset_row {
    int kbps;
    int z_increment;
    int experimental_x;
    int lowpass;
    int safe_joint;
    double msfix;
    double bass_db;
    double scale;
};

constexpr int ABR_PRESET_ROWS = 17;
extern const abr_preset_row abr_preset_table[ABR_PRESET_ROWS];

// Applies preset id (named 1000-1007, average bitrate 8-320); returns id.
int apply_preset(mupa_settings* settings, int id);
// Average-bitrate preset of the nearest table row; returns kbps.
int apply_abr_preset(mupa_settings* settings, int kbps);

#endif
