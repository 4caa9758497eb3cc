// Named and average-bitrate presets. A preset only calls the setters (and
// writes the expert tuning record), so a setter called later overrides it.
#include "settings/presets.h"

#include "encoder_state.h"

// Turns a preset number into a series of setter calls and, for most named presets, into values in
// the state's preset_tune record. apply_preset picks the case; the standard, extreme and medium
// presets set the VBR method first, because mupa_set_preset_expopts reads it to choose between two
// tunings, and then apply the shared tail. Numbers from 8 to 320 go to apply_abr_preset, which
// takes its tuning from the nearest row of this table. The rows must stay in ascending kbps, since
// the search stops at the first larger one.
const abr_preset_row abr_preset_table[ABR_PRESET_ROWS] = {
    // kbps  Z  X  lowpass  safe joint  msfix  bass dB  scale
    {8, 1, 6, 2000, 0, 0, -3, 0.85},
    {16, 1, 6, 3700, 0, 0, -3, 0.85},
    {24, 1, 1, 3900, 0, 0, -3, 0.85},
    {32, 1, 1, 5500, 0, 0, -3, 0.85},
    {40, 1, 1, 7000, 0, 0, -3, 0.85},
    {48, 1, 1, 7500, 0, 0, -3, 0.85},
    {56, 1, 1, 10000, 0, 0, -3, 0.85},
    {64, 1, 1, 11000, 0, 0, -3, 0.85},
    {80, 1, 1, 13500, 0, 0, -3, 0.85},
    {96, 1, 1, 15300, 0, 0, -4, 0.85},
    {112, 1, 1, 16000, 0, 0, -5, 0.87},
    {128, 1, 1, 17500, 0, 0, -6, 0.93},
    {160, 1, 1, 18000, 0, 0, -4, 0.95},
    {192, 1, 1, 19500, 1, 1.7, -2, 0.97},
    {224, 1, 1, 20000, 1, 1.25, 0, 0.98},
    {256, 0, 3, 20500, 1, 0, 0, 1.0},
    {320, 0, 3, 21000, 1, 0, 0, 1.0},
};

namespace {

// Only adds bits to the current value and cannot clear any. A field several bits wide therefore
// comes out as given only if it was zero before.
void or_ybpsytune(mupa_settings* s, int mask) {
    mupa_set_exp_ybpsytune(s, mupa_get_exp_ybpsytune(s) | mask);
}

// The settings shared by the named presets after their VBR method and expert
// options: quality 2, the lowpass, joint stereo, the lowest VBR bitrate.
void named_tail(mupa_settings* s, int lowpass, int vbr_min) {
    mupa_set_quality(s, 2);
    mupa_set_lowpassfreq(s, lowpass);
    mupa_set_mode(s, mode_joint_stereo);
    mupa_set_VBR_min_bitrate_kbps(s, vbr_min);
}

// The medium presets add a lower ATH sensitivity, a mid/side limit and a
// coarser VBR quality.
void medium_extras(mupa_settings* s) {
    // Must follow mupa_set_preset_expopts with option 3, which sets msfix to 2.13 and VBR_q to 2;
    // the calls here replace them with 3.0 and 3.
    mupa_set_athaa_sensitivity(s, -11.0f);
    mupa_set_msfix(s, 3.0);
    mupa_set_VBR_q(s, 3);
    mupa_set_experimentalY(s, 1);
}

}  // namespace

// Needs the internal state, because the tuning record lives there. An option other than 1, 2 or 3
// is still stored, still switches the record on and still returns 0, but writes no tuning values.
// Each case writes just the fields it names, so the others keep what an earlier call left in them.
int mupa_set_preset_expopts(mupa_settings* s, int v) {
    if (s == nullptr || s->internal_state == nullptr) return mupa_err_invalid;
    preset_tuning& t = s->internal_state->preset_tune;
    t.active = 1;
    s->preset_expopts = v;
    const bool kvzq = mupa_get_VBR(s) == vbr_kvzq;
    switch (v) {
        case 1:
            mupa_set_experimentalX(s, 3);
            mupa_set_ATHtype(s, 2);
            or_ybpsytune(s, 3);
            t.attack_threshold = 35;
            t.attack_threshold_side = 150;
            t.ms_mask_scale = 0.5;
            t.compare_mode_switched = 3;
            t.compare_mode_alt = 3;
            t.alt_level = 2.0;
            break;
        case 2:
            // The vbr_kvzq method is tuned through the step slope and comparison mode 4; any other
            // method gets mode 3 with the two noise margins instead.
            if (kvzq) {
                mupa_set_experimentalX(s, 2);
                t.step_slope = 9.0;
                t.compare_mode_switched = 4;
                t.compare_mode_alt = 0;
                t.ath_switch_level = 0.0;
                t.safe_sensitivity_db = 8.0;
            } else {
                mupa_set_experimentalX(s, 3);
                t.compare_tot_margin = 600.0;
                t.compare_max_margin = 60.0;
                t.compare_mode_switched = 3;
                t.compare_mode_alt = 1;
            }
            mupa_set_experimentalZ(s, 1);
            mupa_set_VBR_q(s, 2);
            // The band 21 part counts quarter decibels from bit 20 upward: 0xC is 12 quarters, or
            // 3 dB, and the 0xF of option 3 is 15 quarters, or 3.75 dB. Bit 0 is the on switch and
            // bit 1 safe joint.
            or_ybpsytune(s, 0xC00003);  // on, safe joint, band 21 +3 dB
            mupa_set_ATHtype(s, 2);
            t.attack_threshold = 35;
            t.attack_threshold_side = 150;
            t.ms_mask_scale = 0.5;
            t.alt_level = 1.0;
            t.msfix_alt = 2.13;
            break;
        case 3:
            if (kvzq) {
                t.compare_mode_switched = 4;
                t.step_slope = 9.0;
                t.compare_mode_alt = 0;
                mupa_set_ATHlower(s, -2.0f);
                t.ath_switch_level = 0.0;
                t.safe_sensitivity_db = 8.0;
            } else {
                t.compare_mode_switched = 3;
                t.compare_tot_margin = 600.0;
                t.compare_max_margin = 60.0;
                mupa_set_ATHlower(s, -1.0f);
            }
            mupa_set_experimentalZ(s, 1);
            mupa_set_experimentalX(s, 1);
            or_ybpsytune(s, 0xF00003);  // on, safe joint, band 21 +3.75 dB
            mupa_set_VBR_q(s, 2);
            // Option 3 passes 2.13 through the ordinary setter, whereas option 2 stores it in the
            // msfix_alt field of the tuning record.
            mupa_set_msfix(s, 2.13f);
            mupa_set_ATHtype(s, 4);
            t.attack_threshold = 35;
            t.attack_threshold_side = 150;
            t.ms_mask_scale = 0.5;
            t.alt_level = 1.0;
            break;
        default:
            break;
    }
    return 0;
}

int apply_abr_preset(mupa_settings* s, int kbps) {
    // Nearest row; on equal distance the upper one.
    int row = ABR_PRESET_ROWS - 1;
    // Starting at 1 keeps r - 1 valid. For 100 kbps the first larger row is 112, which is 12 away
    // while 96 is 4 away, so 96 wins; 104 is 8 from both and takes 112. Below 8 the first row is
    // chosen, and from 320 up the last row stands.
    for (int r = 1; r < ABR_PRESET_ROWS; ++r) {
        if (abr_preset_table[r].kbps > kbps) {
            const int upper = abr_preset_table[r].kbps;
            const int lower = abr_preset_table[r - 1].kbps;
            row = (upper - kbps <= kbps - lower) ? r : r - 1;
            break;
        }
    }
    const abr_preset_row& p = abr_preset_table[row];

    mupa_set_VBR(s, vbr_abr);
    // The encoder gets the requested bitrate held to 8..320, not that of the row: 100 stays 100
    // although its tuning comes from the 96 row.
    int mean = kbps;
    if (mean > 319) mean = 320;
    if (mean <= 8) mean = 8;
    mupa_set_VBR_mean_bitrate_kbps(s, mean);
    mupa_set_brate(s, mean);

    or_ybpsytune(s, 1);
    mupa_set_experimentalZ(s, p.z_increment);
    mupa_set_experimentalX(s, p.experimental_x);
    mupa_set_quality(s, 2);
    mupa_set_lowpassfreq(s, p.lowpass);
    mupa_set_mode(s, mode_joint_stereo);
    if (p.safe_joint > 0) or_ybpsytune(s, 2);
    // A zero in the row means the current msfix is left alone, not set to zero.
    if (p.msfix > 0) mupa_set_msfix(s, p.msfix);
    if (p.bass_db != 0) {
        // Six-bit two's complement field in quarter decibels (bits 2-7).
        int k = static_cast<int>(p.bass_db * 4.0);
        // Brings a negative value into 0..63, so that its sign bits do not spill into the fields
        // above bit 7. For -3 dB, k is -12, becomes 52, and is stored as 52 << 2, or 208.
        if (k < 0) k += 64;
        or_ybpsytune(s, k << 2);
    }
    if (p.scale != 1.0) mupa_set_scale(s, static_cast<float>(p.scale));
    mupa_set_ATHtype(s, 2);
    return kbps;
}

int apply_preset(mupa_settings* s, int id) {
    if (s == nullptr) return id;
    switch (id) {
        case preset_kerrow:
            or_ybpsytune(s, 1);
            mupa_set_scale(s, 0.98f);
            or_ybpsytune(s, 0x800000);  // band 21 +2 dB
            mupa_set_VBR(s, vbr_kvzq);
            mupa_set_VBR_q(s, 1);
            mupa_set_quality(s, 2);
            mupa_set_lowpassfreq(s, 19500);
            mupa_set_mode(s, mode_joint_stereo);
            mupa_set_ATHtype(s, 3);
            mupa_set_VBR_min_bitrate_kbps(s, 96);
            return id;
        case preset_standard:
            mupa_set_VBR(s, vbr_zq);
            mupa_set_preset_expopts(s, 3);
            named_tail(s, 19000, 128);
            return id;
        case preset_extreme:
            mupa_set_VBR(s, vbr_zq);
            mupa_set_preset_expopts(s, 2);
            named_tail(s, 19500, 128);
            return id;
        case preset_insane:
            // Constant 320 kbit/s; the VBR method is left as it was.
            mupa_set_preset_expopts(s, 1);
            mupa_set_brate(s, 320);
            mupa_set_quality(s, 2);
            mupa_set_mode(s, mode_joint_stereo);
            mupa_set_lowpassfreq(s, 20500);
            return id;
        case preset_standard_fast:
            // Differs from preset_standard only in the VBR method, which also makes
            // mupa_set_preset_expopts take its vbr_kvzq branch.
            mupa_set_VBR(s, vbr_kvzq);
            mupa_set_preset_expopts(s, 3);
            named_tail(s, 19000, 128);
            return id;
        case preset_extreme_fast:
            mupa_set_VBR(s, vbr_kvzq);
            mupa_set_preset_expopts(s, 2);
            named_tail(s, 19500, 128);
            return id;
        case preset_medium:
            mupa_set_VBR(s, vbr_zq);
            mupa_set_preset_expopts(s, 3);
            named_tail(s, 18000, 64);
            medium_extras(s);
            return id;
        case preset_medium_fast:
            mupa_set_VBR(s, vbr_kvzq);
            mupa_set_preset_expopts(s, 3);
            named_tail(s, 18000, 64);
            medium_extras(s);
            return id;
        default:
            break;
    }
    // Any other number changes no setting and is handed back as it came, so the return value does
    // not show whether a preset was applied.
    if (id >= 8 && id <= 320) return apply_abr_preset(s, id);
    return id;
}
