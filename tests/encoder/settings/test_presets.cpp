// Presets: the average-bitrate rows, the named presets and the expert
// tuning sets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "encoder_state.h"
#include "settings/lifecycle.h"
#include "mupa.h"
#include "settings/presets.h"

namespace {

// Owns one settings object per test. Copying is deleted because two owners would release the same
// pointer. The destructor falls back to mupa_discard_settings when mupa_close returns non-zero.
// Nothing here tests s for null before a dereference, so the tests rely on mupa_init succeeding.
struct Settings {
    mupa_settings* s = mupa_init();
    Settings() = default;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    ~Settings() {
        if (s != nullptr && mupa_close(s) != 0) mupa_discard_settings(s);
    }
    mupa_settings* operator->() const { return s; }
    const preset_tuning& tune() const { return s->internal_state->preset_tune; }
};

// The row an average bitrate uses: the nearest, the upper one on a tie.
const abr_preset_row& expected_row(int kbps) {
    // Starts from the first row and replaces it only for a smaller distance, or for an equal
    // distance with a higher bitrate. The second condition makes the result independent of the
    // order of the table.
    const abr_preset_row* best = &abr_preset_table[0];
    for (const abr_preset_row& r : abr_preset_table) {
        const int d = std::abs(r.kbps - kbps);
        const int best_d = std::abs(best->kbps - kbps);
        if (d < best_d || (d == best_d && r.kbps > best->kbps)) best = &r;
    }
    return *best;
}

TEST(AbrPresets, EveryBitrateIdSetsItsRow) {
    // Each id gets a fresh object, so a field that one preset leaves untouched cannot pass on the
    // strength of a value set by the previous id.
    for (int id = 8; id <= 320; ++id) {
        Settings s;
        ASSERT_EQ(mupa_set_preset(s.s, id), id);
        const abr_preset_row& row = expected_row(id);
        EXPECT_EQ(s->preset, id);
        EXPECT_EQ(mupa_get_VBR(s.s), vbr_abr) << id;
        EXPECT_EQ(mupa_get_VBR_mean_bitrate_kbps(s.s), id) << id;
        EXPECT_EQ(mupa_get_brate(s.s), id) << id;
        EXPECT_EQ(mupa_get_disable_reservoir(s.s), id >= 320 ? 1 : 0) << id;
        EXPECT_EQ(mupa_get_quality(s.s), 2) << id;
        EXPECT_EQ(mupa_get_mode(s.s), mode_joint_stereo) << id;
        EXPECT_EQ(mupa_get_ATHtype(s.s), 2) << id;
        EXPECT_EQ(mupa_get_lowpassfreq(s.s), row.lowpass) << id;
        EXPECT_EQ(mupa_get_experimentalZ(s.s), row.z_increment) << id;
        EXPECT_EQ(mupa_get_experimentalX(s.s), row.experimental_x) << id;
        // A row scale of 1.0 means no scaling and is expected to read back as 0, not as 1.
        EXPECT_EQ(mupa_get_scale(s.s), row.scale != 1.0 ? static_cast<float>(row.scale) : 0.0f) << id;
        EXPECT_EQ(s->msfix, static_cast<float>(row.msfix)) << id;
        // The bass gain is held in quarter decibels as a six-bit two's complement number. A gain
        // of -4 dB gives -16, and masking with 63 turns that into 48.
        const int bass = static_cast<int>(row.bass_db * 4.0) & 63;
        // Bit 0 is set for every row, bit 1 carries the safe joint flag, and the bass gain starts
        // at bit 2.
        EXPECT_EQ(mupa_get_exp_ybpsytune(s.s), 1 | (row.safe_joint ? 2 : 0) | (bass << 2)) << id;
        EXPECT_EQ(s.tune().active, 0) << id;  // no expert tuning
    }
}

// The loop above takes its expectations from abr_preset_table itself, so a wrong entry in the
// table would pass there. The literals here pin one row independently.
TEST(AbrPresets, Row128) {
    Settings s;
    EXPECT_EQ(mupa_set_preset(s.s, 128), 128);
    EXPECT_EQ(s->VBR, vbr_abr);
    EXPECT_EQ(s->VBR_mean_bitrate_kbps, 128);
    EXPECT_EQ(s->brate, 128);
    EXPECT_EQ(s->lowpassfreq, 17500);
    EXPECT_EQ(s->scale, 0.93f);
    EXPECT_EQ(s->ATHtype, 2);
    EXPECT_EQ(s->experimentalZ, 1);
    EXPECT_EQ(s->experimentalX, 1);
    EXPECT_EQ((s->exp_ybpsytune >> 2) & 63, 40);  // -6 dB: k = -24, stored as 40
    // The sum is 161. Bit 1 is clear, so this row does not ask for safe joint stereo.
    EXPECT_EQ(s->exp_ybpsytune, 1 | (40 << 2));
}

// 120 lies 8 away from both 112 and 128, while 119 is 7 from 112 and 9 from 128. Only the tuning
// comes from the chosen row; the mean bitrate stays at the requested 120.
TEST(AbrPresets, TieBetweenRowsTakesTheUpperOne) {
    Settings s;
    EXPECT_EQ(mupa_set_preset(s.s, 120), 120);
    EXPECT_EQ(s->VBR_mean_bitrate_kbps, 120);
    EXPECT_EQ(s->lowpassfreq, 17500);  // row 128
    EXPECT_EQ(s->scale, 0.93f);
    Settings low;
    EXPECT_EQ(mupa_set_preset(low.s, 119), 119);
    EXPECT_EQ(low->lowpassfreq, 16000);  // row 112
}

// Calls apply_abr_preset directly, because mupa_set_preset does not pass 330 on, as the next test
// shows. The return value is the number asked for, while the stored bitrate is clamped at either
// end: 330 becomes 320 and 5 becomes 8.
TEST(AbrPresets, AboveTheTableClampsToRow320) {
    Settings s;
    EXPECT_EQ(apply_abr_preset(s.s, 330), 330);
    EXPECT_EQ(s->VBR_mean_bitrate_kbps, 320);
    EXPECT_EQ(s->brate, 320);
    EXPECT_EQ(s->disable_reservoir, 1);
    EXPECT_EQ(s->lowpassfreq, 21000);
    EXPECT_EQ(s->experimentalX, 3);
    Settings low;
    EXPECT_EQ(apply_abr_preset(low.s, 5), 5);
    EXPECT_EQ(low->VBR_mean_bitrate_kbps, 8);
    EXPECT_EQ(low->lowpassfreq, 2000);
}

TEST(AbrPresets, IdsOutsideThePresetsChangeOnlyThePreset) {
    // 7 and 321 sit directly outside the average-bitrate range of 8 to 320, so they catch an
    // off-by-one in either bound.
    for (int id : {7, 0, -5, 321, 330, 999, 1008, 100000}) {
        Settings s;
        Settings fresh;
        EXPECT_EQ(mupa_set_preset(s.s, id), id);
        EXPECT_EQ(s->preset, id);
        // The preset number is the one permitted difference, so it is levelled before the byte
        // comparison.
        s->preset = fresh->preset;
        // Compare everything but the two objects' own state pointers.
        encoder_state* own = s->internal_state;
        // Both objects point at the same state until the restore below. The comparison must stay
        // an EXPECT: an ASSERT would return early, and both destructors would then release one
        // state.
        s->internal_state = fresh->internal_state;
        EXPECT_EQ(std::memcmp(s.s, fresh.s, sizeof(mupa_settings)), 0) << id;
        s->internal_state = own;
        EXPECT_EQ(s.tune().active, 0) << id;
    }
}

// ---- Named presets ----

struct NamedExpect {
    int id;
    // The rows below are initialised by position, so a new member has to be inserted at the same
    // place here and in every row.
    int vbr, vbr_q, lowpass, ath_type, vbr_min, expopts, x, y, z, ybpsytune;
    float msfix, ath_lower, athaa_sensitivity, scale;
    int brate, disable_reservoir;
    // Expert tuning record
    int active, attack, attack_side, switched, alt;
    // These are doubles and are compared exactly: 2.13 in msfix_alt must be stored in double
    // precision, whereas the msfix member above is a float.
    double ms_mask, tot_margin, max_margin, step_slope, alt_level, msfix_alt, ath_switch_level, safe_db;
};

TEST(NamedPresets, EachSetsItsFields) {
    // The rows with VBR 2 use the margins 600 and 60. The fast rows use VBR 4, zero margins, a
    // step slope of 9 and a safe sensitivity of 8 dB. Both extreme rows use expert set 2 and still
    // differ in X, 3 against 2, because that set looks at the VBR method.
    const NamedExpect rows[] = {
        // id             VBR q  lowpass ATH min  eo X  Y  Z  ybpsytune
        {preset_kerrow, 4, 1, 19500, 3, 96, 0, 0, 0, 0, 0x800001, 0.0f, 0.0f, 0.0f, 0.98f, 0, 0,
         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {preset_standard, 2, 2, 19000, 4, 128, 3, 1, 0, 1, 0xF00003, 2.13f, -1.0f, 0.0f, 0.0f, 0, 0,
         1, 35, 150, 3, 0, 0.5, 600.0, 60.0, 0, 1.0, 0, 0, 0},
        {preset_extreme, 2, 2, 19500, 2, 128, 2, 3, 0, 1, 0xC00003, 0.0f, 0.0f, 0.0f, 0.0f, 0, 0,
         1, 35, 150, 3, 1, 0.5, 600.0, 60.0, 0, 1.0, 2.13, 0, 0},
        {preset_insane, 0, 4, 20500, 2, 0, 1, 3, 0, 0, 3, 0.0f, 0.0f, 0.0f, 0.0f, 320, 1,
         1, 35, 150, 3, 3, 0.5, 0, 0, 0, 2.0, 0, 0, 0},
        {preset_standard_fast, 4, 2, 19000, 4, 128, 3, 1, 0, 1, 0xF00003, 2.13f, -2.0f, 0.0f, 0.0f, 0, 0,
         1, 35, 150, 4, 0, 0.5, 0, 0, 9.0, 1.0, 0, 0.0, 8.0},
        {preset_extreme_fast, 4, 2, 19500, 2, 128, 2, 2, 0, 1, 0xC00003, 0.0f, 0.0f, 0.0f, 0.0f, 0, 0,
         1, 35, 150, 4, 0, 0.5, 0, 0, 9.0, 1.0, 2.13, 0.0, 8.0},
        {preset_medium, 2, 3, 18000, 4, 64, 3, 1, 1, 1, 0xF00003, 3.0f, -1.0f, -11.0f, 0.0f, 0, 0,
         1, 35, 150, 3, 0, 0.5, 600.0, 60.0, 0, 1.0, 0, 0, 0},
        {preset_medium_fast, 4, 3, 18000, 4, 64, 3, 1, 1, 1, 0xF00003, 3.0f, -2.0f, -11.0f, 0.0f, 0, 0,
         1, 35, 150, 4, 0, 0.5, 0, 0, 9.0, 1.0, 0, 0.0, 8.0},
    };
    for (const NamedExpect& e : rows) {
        Settings s;
        ASSERT_EQ(mupa_set_preset(s.s, e.id), e.id);
        EXPECT_EQ(s->preset, e.id);
        EXPECT_EQ(s->VBR, e.vbr) << e.id;
        EXPECT_EQ(s->VBR_q, e.vbr_q) << e.id;
        EXPECT_EQ(s->quality, 2) << e.id;
        EXPECT_EQ(s->mode, mode_joint_stereo) << e.id;
        EXPECT_EQ(s->lowpassfreq, e.lowpass) << e.id;
        EXPECT_EQ(s->ATHtype, e.ath_type) << e.id;
        EXPECT_EQ(s->VBR_min_bitrate_kbps, e.vbr_min) << e.id;
        EXPECT_EQ(s->preset_expopts, e.expopts) << e.id;
        EXPECT_EQ(s->experimentalX, e.x) << e.id;
        EXPECT_EQ(s->experimentalY, e.y) << e.id;
        EXPECT_EQ(s->experimentalZ, e.z) << e.id;
        EXPECT_EQ(s->exp_ybpsytune, e.ybpsytune) << e.id;
        EXPECT_EQ(s->msfix, e.msfix) << e.id;
        EXPECT_EQ(s->ATHlower, e.ath_lower) << e.id;
        EXPECT_EQ(s->athaa_sensitivity, e.athaa_sensitivity) << e.id;
        EXPECT_EQ(s->scale, e.scale) << e.id;
        EXPECT_EQ(s->brate, e.brate) << e.id;
        EXPECT_EQ(s->disable_reservoir, e.disable_reservoir) << e.id;
        const preset_tuning& t = s.tune();
        EXPECT_EQ(t.active, e.active) << e.id;
        EXPECT_EQ(t.attack_threshold, e.attack) << e.id;
        EXPECT_EQ(t.attack_threshold_side, e.attack_side) << e.id;
        EXPECT_EQ(t.compare_mode_switched, e.switched) << e.id;
        EXPECT_EQ(t.compare_mode_alt, e.alt) << e.id;
        EXPECT_EQ(t.ms_mask_scale, e.ms_mask) << e.id;
        EXPECT_EQ(t.compare_tot_margin, e.tot_margin) << e.id;
        EXPECT_EQ(t.compare_max_margin, e.max_margin) << e.id;
        EXPECT_EQ(t.step_slope, e.step_slope) << e.id;
        EXPECT_EQ(t.alt_level, e.alt_level) << e.id;
        EXPECT_EQ(t.msfix_alt, e.msfix_alt) << e.id;
        EXPECT_EQ(t.ath_switch_level, e.ath_switch_level) << e.id;
        EXPECT_EQ(t.safe_sensitivity_db, e.safe_db) << e.id;
        // Zero for every preset, so these two have no column in the table.
        EXPECT_EQ(t.compare_mode, 0) << e.id;
        EXPECT_EQ(t.ath_switch, 0) << e.id;
    }
}

// The table expects VBR 0 for this preset only because a fresh object starts there. A method
// chosen beforehand has to survive, which shows that the preset does not write the field.
TEST(NamedPresets, InsaneLeavesTheVbrMethodAlone) {
    Settings s;
    mupa_set_VBR(s.s, vbr_kvzq);
    EXPECT_EQ(mupa_set_preset(s.s, preset_insane), preset_insane);
    EXPECT_EQ(s->VBR, vbr_kvzq);
    EXPECT_EQ(s->disable_reservoir, 1);
}

// ---- Expert tuning sets ----

TEST(PresetExpopts, SetTwoDependsOnTheVbrMethod) {
    // The method has to be set before the expert set is applied, since experimentalX is picked
    // during that call.
    Settings fast;
    mupa_set_VBR(fast.s, vbr_kvzq);
    EXPECT_EQ(mupa_set_preset_expopts(fast.s, 2), 0);
    EXPECT_EQ(fast->experimentalX, 2);
    Settings old;
    mupa_set_VBR(old.s, vbr_zq);
    EXPECT_EQ(mupa_set_preset_expopts(old.s, 2), 0);
    EXPECT_EQ(old->experimentalX, 3);
}

TEST(PresetExpopts, OtherSetsOnlyMarkTheTuningActive) {
    // Values without a tuning set of their own are still accepted: the call returns 0, stores the
    // number and raises the active flag.
    for (int v : {0, 4, -1}) {
        Settings s;
        Settings fresh;
        EXPECT_EQ(mupa_set_preset_expopts(s.s, v), 0);
        EXPECT_EQ(s.tune().active, 1);
        EXPECT_EQ(s->preset_expopts, v);
        preset_tuning zero{};
        zero.active = 1;
        EXPECT_EQ(std::memcmp(&s.tune(), &zero, sizeof zero), 0) << v;
        // Undoes the one expected change in the public settings, so the comparison below covers
        // the remaining bytes. The state pointer is swapped and restored as in the preset test
        // above.
        s->preset_expopts = 0;
        encoder_state* own = s->internal_state;
        s->internal_state = fresh->internal_state;
        EXPECT_EQ(std::memcmp(s.s, fresh.s, sizeof(mupa_settings)), 0) << v;
        s->internal_state = own;
    }
}

// Each of these sets adds 1 to experimentalZ instead of assigning it: two calls with set 3 give 2,
// and set 2 raises that to 3. Applying a set again is therefore not neutral.
TEST(PresetExpopts, RepeatedSetsAccumulate) {
    Settings s;
    mupa_set_preset_expopts(s.s, 3);
    mupa_set_preset_expopts(s.s, 3);
    EXPECT_EQ(s->experimentalZ, 2);
    // Cleared so that bits left by set 3 cannot show in the final value. What remains is the
    // contribution of set 2, the same 0xC00003 as in the extreme rows.
    mupa_set_exp_ybpsytune(s.s, 0);
    mupa_set_preset_expopts(s.s, 2);
    EXPECT_EQ(s->experimentalZ, 3);
    EXPECT_EQ(s->exp_ybpsytune, 0xC00003);
}

// Only the active flag drops. The thresholds and the set number stay stored, so code that reads
// the record has to check active first.
TEST(PresetExpopts, NotuneClearsTheUseFlagOnly) {
    Settings s;
    mupa_set_preset(s.s, preset_extreme);
    EXPECT_EQ(mupa_set_preset_notune(s.s, 1), 0);
    EXPECT_EQ(s.tune().active, 0);
    EXPECT_EQ(s.tune().attack_threshold, 35);
    EXPECT_EQ(s->preset_expopts, 2);
}

// ---- Presets through the parameter set-up ----

TEST(PresetsThenSetUp, AbrPresetIsCompletedByTheSetUp) {
    // The preset comes before mupa_init_params, which must keep the preset's lowpass and ATH type
    // while filling in what it left open, such as the output rate and the bitrate index range 1 to
    // 14.
    Settings s;
    mupa_set_preset(s.s, 128);
    ASSERT_EQ(mupa_init_params(s.s), 0);
    EXPECT_EQ(s->VBR, vbr_abr);
    EXPECT_EQ(s->lowpassfreq, 17500);
    EXPECT_EQ(s->out_samplerate, 44100);
    EXPECT_EQ(s->ATHtype, 2);
    EXPECT_EQ(s->internal_state->yb_psy.enabled, 1);
    EXPECT_EQ(s->internal_state->VBR_min_bitrate_index, 1);
    EXPECT_EQ(s->internal_state->VBR_max_bitrate_index, 14);
}

TEST(PresetsThenSetUp, EveryNamedPresetSetsUp) {
    // Relies on the named ids being consecutive. A preset numbered outside these two ends would
    // not be covered.
    for (int id = preset_kerrow; id <= preset_medium_fast; ++id) {
        Settings s;
        mupa_set_preset(s.s, id);
        EXPECT_EQ(mupa_init_params(s.s), 0) << id;
        EXPECT_EQ(s->internal_state->class_id, MUPA_CLASS_ID) << id;
    }
}

}  // namespace
