// Parameter set-up: settings in, settings and internal configuration out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "encoder_state.h"
#include "settings/init_params.h"
#include "settings/lifecycle.h"
#include "mupa.h"

namespace {

// Owns one settings object for the length of a test. Library calls take the raw pointer s.s, while
// the arrow operator reaches the public fields and st() the internal state.
struct Settings {
    mupa_settings* s = mupa_init();
    Settings() = default;
    // A copy would hold the same pointer, and the object would then be closed twice.
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    ~Settings() {
        // mupa_close refuses an object that has not been set up and leaves it alive, as run_cases
        // checks after each failed set-up. Such an object still has to be released here, through
        // mupa_discard_settings.
        if (s != nullptr && mupa_close(s) != 0) mupa_discard_settings(s);
    }
    mupa_settings* operator->() const { return s; }
    encoder_state* st() const { return s->internal_state; }
};

// The callbacks receive no user pointer, so the captured text has to go into globals. They append
// to it, and each test clears the string before the call it observes.
std::string g_msg;
std::string g_err;
void capture_msg(const char* format, va_list args) {
    char text[1024];
    // Text beyond 1023 characters would be cut off, which an exact comparison of a longer message
    // would then show as a failure.
    std::vsnprintf(text, sizeof text, format, args);
    g_msg += text;
}
void capture_err(const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    g_err += text;
}

using Reader = std::function<double(const mupa_settings*)>;

// Named views of the settings and of the internal configuration.
const std::map<std::string, Reader>& readers() {
    // Built once, at the first call. Integers, enums, flags and floats all come back as double,
    // which holds these values exactly, so one comparison serves every field. Most readers follow
    // internal pointers and need a live object, but not a successful set-up.
    static const std::map<std::string, Reader> r = {
        {"brate", [](const mupa_settings* s) { return s->brate; }},
        {"out_samplerate", [](const mupa_settings* s) { return s->out_samplerate; }},
        {"mode", [](const mupa_settings* s) { return s->mode; }},
        {"lowpassfreq", [](const mupa_settings* s) { return s->lowpassfreq; }},
        {"quality", [](const mupa_settings* s) { return s->quality; }},
        {"framesize", [](const mupa_settings* s) { return s->framesize; }},
        {"encoder_delay", [](const mupa_settings* s) { return s->encoder_delay; }},
        {"version", [](const mupa_settings* s) { return s->version; }},
        {"compression_ratio", [](const mupa_settings* s) { return s->compression_ratio; }},
        {"VBR", [](const mupa_settings* s) { return s->VBR; }},
        {"padding_type", [](const mupa_settings* s) { return s->padding_type; }},
        {"free_format", [](const mupa_settings* s) { return s->free_format; }},
        {"ATHtype", [](const mupa_settings* s) { return s->ATHtype; }},
        {"cwlimit", [](const mupa_settings* s) { return s->cwlimit; }},
        {"short_blocks", [](const mupa_settings* s) { return s->short_blocks; }},
        {"useTemporal", [](const mupa_settings* s) { return s->useTemporal; }},
        {"athaa_loudapprox", [](const mupa_settings* s) { return s->athaa_loudapprox; }},
        {"VBR_min_bitrate_kbps", [](const mupa_settings* s) { return s->VBR_min_bitrate_kbps; }},
        {"VBR_max_bitrate_kbps", [](const mupa_settings* s) { return s->VBR_max_bitrate_kbps; }},
        {"VBR_mean_bitrate_kbps", [](const mupa_settings* s) { return s->VBR_mean_bitrate_kbps; }},
        {"force_ms", [](const mupa_settings* s) { return s->force_ms; }},
        {"bWriteVbrTag", [](const mupa_settings* s) { return s->bWriteVbrTag; }},
        {"set_up", [](const mupa_settings* s) { return s->internal_state->class_id == MUPA_CLASS_ID; }},
        {"bitrate_index", [](const mupa_settings* s) { return s->internal_state->bitrate_index; }},
        {"samplerate_index", [](const mupa_settings* s) { return s->internal_state->samplerate_index; }},
        {"granules", [](const mupa_settings* s) { return s->internal_state->granules_per_frame; }},
        {"in_channels", [](const mupa_settings* s) { return s->internal_state->in_channels; }},
        {"out_channels", [](const mupa_settings* s) { return s->internal_state->out_channels; }},
        {"resample_ratio", [](const mupa_settings* s) { return s->internal_state->resample_ratio; }},
        {"sideinfo_bytes", [](const mupa_settings* s) { return s->internal_state->sideinfo_bytes; }},
        {"is_mpeg1", [](const mupa_settings* s) { return s->internal_state->is_mpeg1; }},
        {"measure_sfb21", [](const mupa_settings* s) { return s->internal_state->measure_sfb21; }},
        {"VBR_min_index", [](const mupa_settings* s) { return s->internal_state->VBR_min_bitrate_index; }},
        {"VBR_max_index", [](const mupa_settings* s) { return s->internal_state->VBR_max_bitrate_index; }},
        {"lowpass_band", [](const mupa_settings* s) { return s->internal_state->lowpass_band; }},
        {"highpass_band", [](const mupa_settings* s) { return s->internal_state->highpass_band; }},
        {"band_l1", [](const mupa_settings* s) { return s->internal_state->band_bounds.l[1]; }},
        {"band_s1", [](const mupa_settings* s) { return s->internal_state->band_bounds.s[1]; }},
        {"adjust_type", [](const mupa_settings* s) { return s->internal_state->ath->adjust_type; }},
        {"mask_adjust", [](const mupa_settings* s) { return s->internal_state->vbr->mask_adjust; }},
        {"variant", [](const mupa_settings* s) { return s->internal_state->vbr->variant; }},
        {"smoothing", [](const mupa_settings* s) { return s->internal_state->vbr->smoothing; }},
        {"tonality_patch", [](const mupa_settings* s) { return s->internal_state->psy->tonality_patch; }},
        {"tonality_limit", [](const mupa_settings* s) { return s->internal_state->psy->tonality_limit; }},
        {"yb_enabled", [](const mupa_settings* s) { return s->internal_state->yb_psy.enabled; }},
        {"athaa_factor", [](const mupa_settings* s) { return s->internal_state->athaa_sensitivity_factor; }},
    };
    return r;
}

// The field must be a key of readers(). Where the library stores a float, the value is written as
// a float literal: 11.025f widened to double equals the stored number, 11.025 would not.
struct Expect {
    const char* field;
    double value;
};

// One row of a table test: setup runs on a fresh object before mupa_init_params, result is that
// call's expected return value, and expects lists the fields to compare. Fields that are not
// listed are not checked.
struct InitCase {
    const char* name;
    std::function<void(mupa_settings*)> setup;
    int result;
    std::vector<Expect> expects;
};

void run_cases(const std::vector<InitCase>& cases) {
    for (const InitCase& c : cases) {
        // A new object for each row keeps settings from leaking into the next one.
        Settings s;
        ASSERT_NE(s.s, nullptr);
        c.setup(s.s);
        EXPECT_EQ(mupa_init_params(s.s), c.result) << c.name;
        for (const Expect& e : c.expects) {
            auto it = readers().find(e.field);
            // An unknown name must stop here, before the iterator is used. The assertion leaves
            // run_cases, so the rows after it do not run.
            ASSERT_NE(it, readers().end()) << e.field;
            // The comparison is exact, without tolerance, and also runs for refused set-ups, where
            // it can show how far the steps had come.
            EXPECT_EQ(it->second(s.s), e.value) << c.name << ": " << e.field;
        }
        if (c.result != 0) {
            // A failed set-up leaves the object in the created state.
            EXPECT_NE(s->internal_state->class_id, MUPA_CLASS_ID) << c.name;
            // The refused close does not free the object; the destructor of Settings repeats the
            // call and then discards it.
            EXPECT_EQ(mupa_close(s.s), mupa_err_not_initialised) << c.name;
        }
    }
}

// Stands in the table where the defaults are wanted without any setter call.
void nothing(mupa_settings*) {}

TEST(InitParams, SettingsInSettingsOut) {
    // The compression ratio is 16-bit output PCM over bitrate: 44100 * 32 / 128000 = 11.025, and
    // the same for 22050 Hz at 64 kbit/s. sideinfo_bytes includes the 4-byte header: 4 + 32 = 36
    // for MPEG-1 stereo, 4 + 17 = 21 for MPEG-1 mono or MPEG-2 stereo. Ratio 8 asks for 176
    // kbit/s, midway between 160 and 192; the lower one is taken and the ratio is then recomputed
    // as 8.82.
    run_cases({
        {"44.1 kHz stereo defaults", nothing, 0,
         {{"brate", 128}, {"out_samplerate", 44100}, {"mode", mode_joint_stereo}, {"lowpassfreq", 15402},
          {"quality", 2}, {"framesize", 1152}, {"encoder_delay", 576}, {"version", 1},
          {"compression_ratio", 11.025f}, {"bitrate_index", 9}, {"samplerate_index", 0}, {"granules", 2},
          {"in_channels", 2}, {"out_channels", 2}, {"sideinfo_bytes", 36}, {"is_mpeg1", 1},
          {"resample_ratio", 1.0f}, {"ATHtype", 2}, {"adjust_type", 0}, {"measure_sfb21", 0},
          {"short_blocks", short_blocks_coupled}, {"useTemporal", 1}, {"athaa_loudapprox", 2},
          {"band_l1", 4}, {"band_s1", 4}, {"lowpass_band", 22}, {"highpass_band", -1},
          {"tonality_limit", 8871.7f}, {"tonality_patch", 0}, {"athaa_factor", 1.0f}, {"set_up", 1}}},
        {"-b 64 resamples to 22050 Hz MPEG-2", [](mupa_settings* s) { mupa_set_brate(s, 64); }, 0,
         {{"brate", 64}, {"out_samplerate", 22050}, {"version", 0}, {"framesize", 576}, {"granules", 1},
          {"bitrate_index", 8}, {"samplerate_index", 0}, {"sideinfo_bytes", 21}, {"is_mpeg1", 0},
          {"mode", mode_joint_stereo}, {"compression_ratio", 11.025f}, {"lowpassfreq", 8833},
          {"resample_ratio", 2.0f}, {"encoder_delay", 576}, {"band_l1", 6}}},
        {"24 kbit/s goes to 8000 Hz MPEG-2.5", [](mupa_settings* s) { mupa_set_brate(s, 24); }, 0,
         {{"brate", 24}, {"out_samplerate", 8000}, {"version", 0}, {"framesize", 576}, {"granules", 1},
          {"bitrate_index", 3}, {"samplerate_index", 2}, {"band_l1", 12}, {"band_s1", 8},
          {"resample_ratio", 5.5125f}, {"lowpassfreq", 4000}}},
        {"compression ratio 8 picks the lower of two equally near bitrates",
         [](mupa_settings* s) { mupa_set_compression_ratio(s, 8.0f); }, 0,
         {{"brate", 160}, {"out_samplerate", 44100}, {"bitrate_index", 10},
          {"compression_ratio", static_cast<float>(1411200.0 / 160000.0)}, {"mode", mode_joint_stereo},
          {"lowpassfreq", 18477}}},
        {"compression ratio 20 keeps the rate and lowers the bitrate",
         [](mupa_settings* s) { mupa_set_compression_ratio(s, 20.0f); }, 0,
         {{"brate", 64}, {"out_samplerate", 44100}, {"bitrate_index", 5}}},
        {"a bitrate given with a ratio is replaced", [](mupa_settings* s) {
             // The ratio wins over the 320 set here: 1411.2 / 11.025 = 128 kbit/s.
             mupa_set_brate(s, 320);
             mupa_set_compression_ratio(s, 11.025f);
         }, 0, {{"brate", 128}}},
        {"mono input", [](mupa_settings* s) { mupa_set_num_channels(s, 1); mupa_set_force_ms(s, 1); }, 0,
         {{"mode", mode_mono}, {"out_channels", 1}, {"in_channels", 1}, {"force_ms", 0}, {"brate", 64},
          {"sideinfo_bytes", 21}, {"lowpassfreq", 13673}, {"short_blocks", short_blocks_allowed}}},
        {"stereo keeps its mode and gets the stereo bandwidth",
         [](mupa_settings* s) { mupa_set_mode(s, mode_stereo); }, 0,
         {{"mode", mode_stereo}, {"lowpassfreq", 13846}, {"short_blocks", short_blocks_allowed}}},
        {"CRC adds two side-information bytes", [](mupa_settings* s) { mupa_set_error_protection(s, 1); }, 0,
         {{"sideinfo_bytes", 38}}},
        {"free format accepts an off-table bitrate", [](mupa_settings* s) {
             // 100 kbit/s lies between the table's 96 and 112. In free format the frame header
             // carries index 0 instead, and the bitrate is kept as given.
             mupa_set_free_format(s, 1);
             mupa_set_brate(s, 100);
         }, 0, {{"bitrate_index", 0}, {"brate", 100}, {"out_samplerate", 32000}, {"lowpassfreq", 12725}}},
        {"zq at 320 kbit/s falls back to CBR with padding off", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_zq);
             // 320 is the last entry of the MPEG-1 table, index 14, so a variable bitrate has
             // nothing above it to use.
             mupa_set_brate(s, 320);
         }, 0, {{"VBR", vbr_off}, {"padding_type", padding_off}, {"brate", 320}, {"bitrate_index", 14}}},
        {"kvzq VBR_q 3 gives ratio 8.2 and joint stereo", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_kvzq);
             // Together with the next row this pins the change of the default mode: ratio 8.2
             // still gives joint stereo, 7.3 gives plain stereo.
             mupa_set_VBR_q(s, 3);
         }, 0,
         {{"compression_ratio", 8.2f}, {"mode", mode_joint_stereo}, {"cwlimit", 18522}, {"tonality_limit", 18522},
          {"ATHtype", 4}, {"adjust_type", 3}, {"measure_sfb21", 1}, {"VBR_min_index", 1}, {"VBR_max_index", 14},
          {"VBR_min_bitrate_kbps", 32}, {"VBR_max_bitrate_kbps", 320}, {"padding_type", padding_off},
          {"lowpassfreq", 18783}}},
        {"kvzq VBR_q 2 gives ratio 7.3 and stereo", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_kvzq);
             mupa_set_VBR_q(s, 2);
         }, 0, {{"compression_ratio", 7.3f}, {"mode", mode_stereo}}},
        {"kv becomes kvzq", [](mupa_settings* s) { mupa_set_VBR(s, vbr_kv); }, 0,
         {{"VBR", vbr_kvzq}, {"compression_ratio", 9.1f}}},
        {"automatic mid/side below ratio 6.6 is plain stereo", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_kvzq);
             mupa_set_VBR_q(s, 0);
             // Joint stereo is asked for outright, so the change to plain stereo comes from the
             // automatic mid/side rule and not from the choice of a default mode.
             mupa_set_mode(s, mode_joint_stereo);
             mupa_set_mode_automs(s, 1);
         }, 0, {{"mode", mode_stereo}}},
        {"zq resolves ATH, adjustment and quality", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_zq);
             mupa_set_VBR_q(s, 0);
             // Quality 8 becomes 5 here, while the constant bitrate rows of
             // EachQualityLevelsSwitches resolve it to 7: this VBR mode sets its own limit on the
             // level.
             mupa_set_quality(s, 8);
         }, 0,
         {{"quality", 5}, {"ATHtype", 4}, {"adjust_type", 3}, {"measure_sfb21", 1}, {"tonality_patch", 1},
          {"mask_adjust", -2.0}, {"free_format", 0}}},
        {"zq with the experimental tuning uses dbQyb", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_zq);
             mupa_set_VBR_q(s, 6);
             mupa_set_exp_ybpsytune(s, 1);
             // Compared with the case before, the masking adjustment comes from another table and
             // measure_sfb21 turns from 1 to 0. The expected 1.4 is a double, so a value that had
             // passed through float would not match.
             mupa_set_experimentalY(s, 1);
         }, 0, {{"mask_adjust", 1.4}, {"tonality_patch", 0}, {"yb_enabled", 1}, {"measure_sfb21", 0}}},
        {"ABR keeps its mean inside the range", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_abr);
             // The mean of 200 is above the maximum and is pulled down to 160, but the ratio is
             // still the one for 200, 1411.2 / 200 = 7.056. It is therefore worked out before the
             // mean is limited.
             mupa_set_VBR_mean_bitrate_kbps(s, 200);
             mupa_set_VBR_max_bitrate_kbps(s, 160);
             mupa_set_VBR_min_bitrate_kbps(s, 64);
         }, 0,
         {{"VBR_mean_bitrate_kbps", 160}, {"VBR_min_index", 5}, {"VBR_max_index", 10},
          {"compression_ratio", static_cast<float>(1411200.0 / 200000.0)}}},
        {"ABR at a low mean resamples", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_abr);
             // The low mean brings the output down to 16000 Hz, an MPEG-2 rate, so the default
             // maximum becomes 160, the top of that table, and not 320.
             mupa_set_VBR_mean_bitrate_kbps(s, 40);
         }, 0, {{"out_samplerate", 16000}, {"VBR_max_bitrate_kbps", 160}, {"version", 0}}},
        {"Ogg output: 1024 samples, no tag frame", [](mupa_settings* s) { mupa_set_ogg(s, 1); }, 0,
         {{"framesize", 1024}, {"bWriteVbrTag", 0}, {"encoder_delay", 576}}},
        {"ATH sensitivity factor", [](mupa_settings* s) { mupa_set_athaa_sensitivity(s, -10.0f); }, 0,
         {{"athaa_factor", 10.0f}}},
        {"tune replaces the masking adjustment", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_zq);
             // 2.5 has an exact float form, so the widened value equals the double in the table.
             mupa_set_tune(s, 2.5f);
         }, 0, {{"mask_adjust", 2.5}}},
    });
}

TEST(InitParams, Refusals) {
    // Most rows check only the return value here; run_cases adds that a refused object is not
    // marked as set up and cannot be closed.
    run_cases({
        {"input rate 0", [](mupa_settings* s) { mupa_set_in_samplerate(s, 0); }, -1, {}},
        {"negative input rate", [](mupa_settings* s) { mupa_set_in_samplerate(s, -44100); }, -1, {}},
        {"negative output rate", [](mupa_settings* s) { mupa_set_out_samplerate(s, -1); }, -1, {}},
        {"output rate not an MPEG rate", [](mupa_settings* s) { mupa_set_out_samplerate(s, 44000); }, -1,
         {{"lowpassfreq", 15404}, {"brate", 128}}},  // steps before the rate check have run
        {"CBR bitrate not in the table", [](mupa_settings* s) { mupa_set_brate(s, 100); }, -1, {}},
        {"CBR bitrate of another version", [](mupa_settings* s) {
             // 144 is found in the MPEG-2 bitrate table but not in the MPEG-1 table, and the fixed
             // 44100 Hz output selects MPEG-1.
             mupa_set_brate(s, 144);
             mupa_set_out_samplerate(s, 44100);
         }, -1, {}},
        {"free format above 640", [](mupa_settings* s) {
             mupa_set_free_format(s, 1);
             mupa_set_brate(s, 700);
         }, -1, {}},
        {"free format below 8 set by the ratio", [](mupa_settings* s) {
             mupa_set_free_format(s, 1);
             // 1411.2 / 200 is about 7 kbit/s, below the lower limit of 8, so the limits also
             // apply to a bitrate that comes from the ratio.
             mupa_set_compression_ratio(s, 200.0f);
         }, -1, {}},
        {"free format above 640 set by the ratio", [](mupa_settings* s) {
             mupa_set_free_format(s, 1);
             // 1411.2 / 2 is about 706 kbit/s, above the upper limit of 640.
             mupa_set_compression_ratio(s, 2.0f);
         }, -1, {}},
        // 48 kHz stereo: 36 bytes of header and side information (38 with CRC).
        {"free-format frame of header and side information only", [](mupa_settings* s) {
             mupa_set_in_samplerate(s, 48000);
             // The output rate is fixed because a low bitrate would otherwise pick a lower rate,
             // as 24 kbit/s does above, and the frame would then be longer: 144000 * 12 / 48000
             // gives 36 bytes only at 48 kHz.
             mupa_set_out_samplerate(s, 48000);
             mupa_set_free_format(s, 1);
             mupa_set_brate(s, 12);  // 36-byte frames
         }, -1, {}},
        {"free-format frame shorter than its side information", [](mupa_settings* s) {
             mupa_set_in_samplerate(s, 48000);
             mupa_set_out_samplerate(s, 48000);
             mupa_set_free_format(s, 1);
             // The CRC raises the need to 38 bytes while the frame stays at 36, so the room left
             // would be negative rather than zero.
             mupa_set_error_protection(s, 1);
             mupa_set_brate(s, 12);
         }, -1, {}},
        {"ABR mean 0", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_abr);
             // The compression ratio is derived from the mean, so a mean of 0 has to be refused
             // before it is used as a divisor.
             mupa_set_VBR_mean_bitrate_kbps(s, 0);
         }, -1, {}},
        {"ABR mean negative", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_abr);
             mupa_set_VBR_mean_bitrate_kbps(s, -128);
         }, -1, {}},
        {"CBR without bitrate and ratio", [](mupa_settings* s) { mupa_set_compression_ratio(s, -1.0f); }, -1, {}},
        {"CBR with a negative bitrate", [](mupa_settings* s) { mupa_set_brate(s, -64); }, -1, {}},
        {"VBR minimum above maximum", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_kvzq);
             // Both values are in the MPEG-1 table, so only their order can cause the refusal.
             mupa_set_VBR_min_bitrate_kbps(s, 256);
             mupa_set_VBR_max_bitrate_kbps(s, 128);
         }, -1, {}},
        {"VBR minimum not in the table", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_zq);
             mupa_set_VBR_min_bitrate_kbps(s, 100);
         }, -1, {}},
        {"VBR maximum not in the table", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_zq);
             // A maximum above the table's 320 is refused, not lowered to it.
             mupa_set_VBR_max_bitrate_kbps(s, 330);
         }, -1, {}},
        {"VBR_q written past the setter", [](mupa_settings* s) {
             mupa_set_VBR(s, vbr_zq);
             // Writing the field directly avoids the setter, so the refusal must come from a range
             // check in mupa_init_params itself. 10 is one above the highest VBR_q these tests
             // use.
             s->VBR_q = 10;
         }, -1, {}},
    });
    // A null pointer has a code of its own, distinct from the -1 for refused settings.
    EXPECT_EQ(mupa_init_params(nullptr), mupa_err_not_initialised);
}

TEST(InitParams, EachQualityLevelsSwitches) {
    struct Row {
        // quality is the level asked for and resolved the level left in the settings afterwards:
        // 4, 6 and 8 go down to 3, 5 and 7. The remaining columns are the switches expected for
        // that level.
        int quality, resolved, psymodel, quantization, noise_shaping, amplification, substep, stopping, huffman;
    };
    // substep -1: what mupa_set_substep stored (1 here) stays.
    const Row rows[] = {
        {0, 0, 1, 1, 1, 2, 2, 1, 1},  {1, 1, 1, 1, 1, 2, 1, 1, 1},  {2, 2, 1, 1, 1, 1, -1, 1, 1},
        {3, 3, 1, 1, 1, 0, -1, 0, 1}, {4, 3, 1, 1, 1, 0, -1, 0, 1}, {5, 5, 1, 0, 1, 0, -1, 0, 0},
        {6, 5, 1, 0, 1, 0, -1, 0, 0}, {7, 7, 1, 0, 0, 0, -1, 0, 0}, {8, 7, 1, 0, 0, 0, -1, 0, 0},
        {9, 9, 0, 0, 0, 0, -1, 0, 0},
    };
    for (const Row& r : rows) {
        Settings s;
        mupa_set_quality(s.s, r.quality);
        // Stored before set-up so that the rows marked -1 can show that the value survives, while
        // level 0 has to replace it with 2.
        mupa_set_substep(s.s, 1);
        // A value other than 0 is planted here, so finding 0 afterwards proves that set-up writes
        // the field.
        s.st()->filter_type = 5;
        ASSERT_EQ(mupa_init_params(s.s), 0) << r.quality;
        const encoder_state* st = s.st();
        EXPECT_EQ(s->quality, r.resolved) << r.quality;
        EXPECT_EQ(st->filter_type, 0) << r.quality;
        EXPECT_EQ(st->psymodel, r.psymodel) << r.quality;
        EXPECT_EQ(st->quantization, r.quantization) << r.quality;
        EXPECT_EQ(st->noise_shaping, r.noise_shaping) << r.quality;
        EXPECT_EQ(st->amplification_mode, r.amplification) << r.quality;
        EXPECT_EQ(st->substep_mode, r.substep < 0 ? 1 : r.substep) << r.quality;
        EXPECT_EQ(st->stopping_rule, r.stopping) << r.quality;
        EXPECT_EQ(st->huffman_search, r.huffman) << r.quality;
    }
    // Bit 0 of experimentalZ asks for noise-shaping mode 2 at any quality.
    for (int q : {2, 9}) {
        Settings s;
        mupa_set_quality(s.s, q);
        // 3 sets bits 0 and 1, so the mode must follow bit 0 even when another bit is set. Without
        // it the table above gives mode 1 at quality 2 and mode 0 at quality 9.
        mupa_set_experimentalZ(s.s, 3);
        ASSERT_EQ(mupa_init_params(s.s), 0);
        EXPECT_EQ(s.st()->noise_shaping, 2) << q;
    }
}

TEST(InitParams, KvzqExperimentalXPicksVariant) {
    struct Row {
        int x, variant, smoothing, patch;
        const float* table;
    };
    // The variant alone does not identify a row: 5 keeps variant 0 but smooths differently, and 9
    // shares variant 4 with 4 but reads another table. 7 has no tuning of its own and gets the
    // same results as 0.
    const Row rows[] = {{1, 1, 0, 1, dbQ1}, {2, 2, 0, 0, dbQ2}, {3, 3, 1, 1, dbQ3}, {4, 4, 1, 1, dbQ4},
                        {5, 0, 2, 1, dbQ5}, {9, 4, 0, 1, dbQ6}, {0, 0, 1, 1, dbQ0}, {7, 0, 1, 1, dbQ0}};
    for (const Row& r : rows) {
        // Both ends and the middle of each table are read, so an index that is off by one shows
        // up.
        for (int q : {0, 4, 9}) {
            Settings s;
            mupa_set_VBR(s.s, vbr_kvzq);
            mupa_set_VBR_q(s.s, q);
            mupa_set_experimentalX(s.s, r.x);
            ASSERT_EQ(mupa_init_params(s.s), 0);
            EXPECT_EQ(s.st()->vbr->variant, r.variant) << r.x;
            EXPECT_EQ(s.st()->vbr->smoothing, r.smoothing) << r.x;
            EXPECT_EQ(s.st()->psy->tonality_patch, r.patch) << r.x;
            // The float table's value, widened: not the nearest double.
            EXPECT_EQ(s.st()->vbr->mask_adjust, static_cast<double>(r.table[q])) << r.x << " q" << q;
        }
    }
    // Pins one entry of a float table against the widened -0.7f, which differs from the double
    // -0.7. dbQ7 below is compared with a plain double, so its entry must not have been rounded to
    // float.
    EXPECT_EQ(static_cast<double>(dbQ1[2]), static_cast<double>(-0.7f));
    EXPECT_EQ(dbQ7[2], -0.66);
}

TEST(InitParams, KvzqAtQuality9SwitchesTo7WithAnError) {
    Settings s;
    mupa_set_VBR(s.s, vbr_kvzq);
    mupa_set_quality(s.s, 9);
    mupa_set_errorf(s.s, capture_err);
    // The globals outlive each test, so text from an earlier one could still be here.
    g_err.clear();
    ASSERT_EQ(mupa_init_params(s.s), 0);
    // In the quality table above, level 9 runs without the psychoacoustic model and level 7 is the
    // next one that has it. Set-up still succeeds; the error callback is the only sign of the
    // change.
    EXPECT_EQ(s->quality, 7);
    EXPECT_EQ(g_err, "VBR needs a psymodel, switching to quality level 7\n");
}

TEST(InitParams, LowpassTransitionSnapsToSubbands) {
    Settings s;
    mupa_set_lowpassfreq(s.s, 16000);
    // In units of 1/31 of half the sample rate, 16000 Hz is 16000 / 22050 * 31 = 22.49, and the
    // edge 1000 Hz lower is 21.09. Only subband 22 lies between them, and 23 is the first one cut
    // completely.
    mupa_set_lowpasswidth(s.s, 1000);
    ASSERT_EQ(mupa_init_params(s.s), 0);
    const encoder_state* st = s.st();
    EXPECT_EQ(st->lowpass_band, 23);
    EXPECT_EQ(st->lowpass_start_band, 22);
    EXPECT_EQ(st->lowpass_end_band, 22);
    // The snapped edges are 22 - 0.75 = 21.25 and 23, so subband 22 falls inside the slope and
    // gets a partial gain.
    EXPECT_DOUBLE_EQ(st->lowpass_start, 21.25 / 31);
    EXPECT_DOUBLE_EQ(st->lowpass_end, 23.0 / 31);
    for (int b = 0; b < 22; ++b) EXPECT_EQ(st->lowpass_gain[b], 1.0) << b;
    // The slope is a quarter cosine: (22 - 21.25) / 1.75 is 0.43 of the way down, which gives a
    // gain of about 0.78. The minus sign does not matter because the cosine is even.
    const double expected = std::cos(3.14159265358979323846 / 2 * (21.25 / 31 - 22.0 / 31) / (1.75 / 31));
    EXPECT_NEAR(st->lowpass_gain[22], expected, 1e-12);
    for (int b = 23; b < 32; ++b) EXPECT_EQ(st->lowpass_gain[b], 0.0) << b;
}

TEST(InitParams, HighpassTransitionSnapsToSubbands) {
    Settings s;
    mupa_set_highpassfreq(s.s, 1000);
    // The width extends upwards here, while the lowpass width extends downwards: 1000 Hz is 1.41
    // and 1500 Hz is 2.11 in subband units. Subbands 0 and 1 are removed, and only 2 lies on the
    // slope.
    mupa_set_highpasswidth(s.s, 500);
    ASSERT_EQ(mupa_init_params(s.s), 0);
    const encoder_state* st = s.st();
    EXPECT_EQ(st->highpass_band, 1);
    EXPECT_EQ(st->highpass_start_band, 2);
    EXPECT_EQ(st->highpass_end_band, 2);
    EXPECT_DOUBLE_EQ(st->highpass_start, 1.0 / 31);
    // The upper edge is snapped to 2 + 0.75, the mirror image of the lowpass rule.
    EXPECT_DOUBLE_EQ(st->highpass_end, 2.75 / 31);
    EXPECT_EQ(st->highpass_gain[0], 0.0);
    EXPECT_EQ(st->highpass_gain[1], 0.0);
    EXPECT_GT(st->highpass_gain[2], 0.0);
    EXPECT_LT(st->highpass_gain[2], 1.0);
    for (int b = 3; b < 32; ++b) EXPECT_EQ(st->highpass_gain[b], 1.0) << b;
}

TEST(InitParams, TooSmallHighpassIsDisabledWithAWarning) {
    Settings s;
    // 10 Hz is about 0.014 of a subband step, far too low for the filter bank to separate. The
    // filter is dropped with a message, and set-up still returns 0.
    mupa_set_highpassfreq(s.s, 10);
    mupa_set_msgf(s.s, capture_msg);
    g_msg.clear();
    ASSERT_EQ(mupa_init_params(s.s), 0);
    EXPECT_EQ(g_msg, "Warning: highpass filter disabled.  highpass frequency too small\n");
    EXPECT_EQ(s.st()->highpass_start, 0.0);
    EXPECT_EQ(s.st()->highpass_end, 0.0);
    EXPECT_EQ(s.st()->highpass_band, -1);
    EXPECT_EQ(s.st()->highpass_start_band, 0);
    // A start of 0 with an end of -1 is an empty range, so a loop from start to end does not run.
    EXPECT_EQ(s.st()->highpass_end_band, -1);
}

TEST(InitParams, ExperimentalTuningBitsBecomeBandGains) {
    Settings s;
    // bass -1 (63), alto +4, treble -8 (56), band 21 +12.
    const int bits = 1 | 2 | (63 << 2) | (4 << 8) | (56 << 14) | (12 << 20);
    // After the two flag bits come four fields of six bits, at bits 2, 8, 14 and 20. They are
    // signed in two's complement, so 63 reads as -1 and 56 as -8.
    mupa_set_exp_ybpsytune(s.s, bits);
    ASSERT_EQ(mupa_init_params(s.s), 0);
    const yb_psy_state& yb = s.st()->yb_psy;
    EXPECT_EQ(yb.enabled, 1);
    EXPECT_EQ(yb.safe_joint, 1);
    // One step is a fortieth of a decade, or a quarter of a decibel in power. The cast matches the
    // stored float, so the comparison can be exact.
    EXPECT_EQ(yb.bass_gain, static_cast<float>(std::pow(10.0, -1 / 40.0)));
    EXPECT_EQ(yb.alto_gain, static_cast<float>(std::pow(10.0, 4 / 40.0)));
    EXPECT_EQ(yb.treble_gain, static_cast<float>(std::pow(10.0, -8 / 40.0)));
    // The band 21 field is added to the treble field: -8 + 12 = 4.
    EXPECT_EQ(yb.sfb21_gain, static_cast<float>(std::pow(10.0, 4 / 40.0)));
    for (float pe : yb.pe_history) EXPECT_EQ(pe, 700.0f);
    EXPECT_EQ(s->ATHtype, 4);
}

TEST(InitParams, PresetWarningWhenItsTuningIsSwitchedOff) {
    Settings s;
    mupa_set_preset(s.s, preset_standard);
    mupa_set_preset_notune(s.s, 0);
    mupa_set_msgf(s.s, capture_msg);
    g_msg.clear();
    ASSERT_EQ(mupa_init_params(s.s), 0);
    EXPECT_EQ(g_msg,
              "\n*** WARNING ***\n\nSpecialized tunings for the preset you are using have been deactivated.\n"
              "This is *NOT* recommended and will lead to a decrease in quality!\n\n*** WARNING ***\n\n");
    // The same preset with its tuning left alone must stay silent, which shows that the warning
    // comes from the switch and not from the preset.
    Settings quiet;
    mupa_set_preset(quiet.s, preset_standard);
    mupa_set_msgf(quiet.s, capture_msg);
    g_msg.clear();
    ASSERT_EQ(mupa_init_params(quiet.s), 0);
    EXPECT_EQ(g_msg, "");
}

int g_closes = 0;
// Serves as the close function of a custom stream; returning 0 tells fclose that closing
// succeeded.
int count_close(void*) {
    ++g_closes;
    return 0;
}

TEST(InitParams, SetUpObjectClosesItsTuningFile) {
    // A plain pointer is used because the test closes the object itself; the destructor of
    // Settings would close it a second time.
    mupa_settings* s = mupa_init();
    ASSERT_NE(s, nullptr);
    cookie_io_functions_t io{};
    io.close = count_close;
    // fopencookie, a GNU extension, makes a stream whose close runs count_close, so closing the
    // file can be observed without a real one. The cookie is not needed and stays null.
    FILE* tuning = fopencookie(nullptr, "r", io);
    ASSERT_NE(tuning, nullptr);
    mupa_set_exp_ybpsytune2_pointer(s, 0, tuning);
    ASSERT_EQ(mupa_init_params(s), 0);
    EXPECT_EQ(s->internal_state->yb_psy.tuning_file, tuning);
    EXPECT_EQ(s->internal_state->yb_psy.tuning_file_on, 1);
    EXPECT_EQ(s->internal_state->class_id, MUPA_CLASS_ID);
    // Reset just before the close, so only what mupa_close does is counted.
    g_closes = 0;
    EXPECT_EQ(mupa_close(s), 0);
    // The settings object takes over the file once it is set up, so the caller must not close it
    // again.
    EXPECT_EQ(g_closes, 1);
}

TEST(InitParams, SecondCallReusesSideRecordsAndNeverWidensTheBands) {
    Settings s;
    mupa_set_lowpassfreq(s.s, 10000);
    ASSERT_EQ(mupa_init_params(s.s), 0);
    // Kept to compare addresses later: the second set-up has to work on the same record, not
    // allocate another.
    const ath_state* ath = s.st()->ath;
    const int narrow = s.st()->lowpass_band;
    // 10000 / 22050 * 31 = 14.06, so subband 15 is the first one cut.
    EXPECT_EQ(narrow, 15);
    // On a fresh object 20000 Hz would be 28.12 and cut from subband 29 on. Here the earlier limit
    // of 15 stays, so a wider band needs a new object.
    mupa_set_lowpassfreq(s.s, 20000);
    ASSERT_EQ(mupa_init_params(s.s), 0);
    EXPECT_EQ(s.st()->ath, ath);
    EXPECT_EQ(s.st()->lowpass_band, narrow);
}

// ---- Rate tables and their searches ----

TEST(RateTables, BitrateIndexSearchesIndices1To14) {
    EXPECT_EQ(BitrateIndex(0, 1, 44100), -1);  // free format is not a bitrate
    EXPECT_EQ(BitrateIndex(-1, 1, 44100), -1);
    EXPECT_EQ(BitrateIndex(32, 1, 44100), 1);
    EXPECT_EQ(BitrateIndex(320, 1, 44100), 14);
    EXPECT_EQ(BitrateIndex(160, 0, 22050), 14);
    EXPECT_EQ(BitrateIndex(8, 2, 8000), 1);
    EXPECT_EQ(BitrateIndex(100, 1, 44100), -1);
    // Only versions 0 to 2 have a table row; another version gives -1, just like an unknown
    // bitrate.
    EXPECT_EQ(BitrateIndex(128, 3, 44100), -1);
    for (int v = 0; v < 3; ++v) {
        // Each table entry must lead back to its own index. The sample rate is 0 here, so the
        // result must not depend on it.
        for (int i = 1; i <= 14; ++i) EXPECT_EQ(BitrateIndex(bitrate_table[v][i], v, 0), i);
    }
}

TEST(RateTables, FindNearestBitratePrefersTheLowerOnATie) {
    struct Row {
        int kbps, version, expected;
    };
    // 36 is midway between 32 and 40 and goes down to 32, while 37 goes up. Values outside the
    // table end at its nearest edge: 1000 gives 320, and -50 gives 8 for MPEG-2.
    const Row rows[] = {{0, 1, 32},    {33, 1, 32},   {36, 1, 32},  {37, 1, 40},  {176, 1, 160},
                        {177, 1, 192}, {1000, 1, 320}, {-50, 0, 8}, {152, 0, 144}, {153, 0, 160},
                        {12, 2, 8},   {13, 2, 16}};
    for (const Row& r : rows) EXPECT_EQ(FindNearestBitrate(r.kbps, r.version, 0), r.expected) << r.kbps;
}

TEST(RateTables, SampleRates) {
    struct Row {
        int hz, mapped;
    };
    // Rates are rounded up to the next supported one, not to the nearest: 8001 becomes 11025.
    // Below 8000 and above 48000 the end of the range is used.
    const Row rows[] = {{-5, 8000},     {0, 8000},      {8000, 8000},   {8001, 11025}, {11025, 11025},
                        {11026, 12000}, {15999, 16000}, {20000, 22050}, {23000, 24000}, {30000, 32000},
                        {42777, 44100}, {44101, 48000}, {96000, 48000}};
    for (const Row& r : rows) EXPECT_EQ(map2MP3Frequency(r.hz), r.mapped) << r.hz;

    struct Index {
        int hz, index, version;
    };
    const Index idx[] = {{44100, 0, 1}, {48000, 1, 1}, {32000, 2, 1}, {22050, 0, 0}, {24000, 1, 0},
                         {16000, 2, 0}, {11025, 0, 0}, {12000, 1, 0}, {8000, 2, 0},  {44000, -1, 0},
                         {0, -1, 0}};
    for (const Index& r : idx) {
        // The 7 is not a valid version, so the check below proves that the function writes its
        // output, including 0 for an unknown rate.
        int version = 7;
        EXPECT_EQ(SmpFrqIndex(r.hz, &version), r.index) << r.hz;
        EXPECT_EQ(version, r.version) << r.hz;
        // The table agrees: MPEG-2.5 rates are in row 2.
        if (r.index >= 0) {
            // Version 0 stands for both MPEG-2 and MPEG-2.5, so the rate itself has to tell the
            // two table rows apart.
            const int row = r.hz < 16000 ? 2 : r.version;
            EXPECT_EQ(samplerate_table[row][r.index], r.hz);
        }
    }
}

TEST(RateTables, NearestBitrateFullIndexPrefersTheUpperOnATie) {
    EXPECT_EQ(nearestBitrateFullIndex(0), 0);
    // 12 is midway between 8 and 16 and takes the upper index, the opposite of FindNearestBitrate,
    // which returns 8 for it. Likewise 144, midway between 128 and 160, goes up to 12.
    EXPECT_EQ(nearestBitrateFullIndex(12), 1);
    EXPECT_EQ(nearestBitrateFullIndex(11), 0);
    EXPECT_EQ(nearestBitrateFullIndex(144), 12);
    EXPECT_EQ(nearestBitrateFullIndex(320), 16);
    EXPECT_EQ(nearestBitrateFullIndex(1000), 16);
}

TEST(RateTables, TableShapes) {
    for (int v = 0; v < 3; ++v) {
        EXPECT_EQ(bitrate_table[v][0], 0);
        EXPECT_EQ(bitrate_table[v][15], -1);
        // Strictly rising entries mean that a bitrate occurs once in a row, so BitrateIndex has
        // just one answer. The zero for free format and the -1 at the end stay outside this range.
        for (int i = 2; i <= 14; ++i) EXPECT_GT(bitrate_table[v][i], bitrate_table[v][i - 1]);
        EXPECT_EQ(samplerate_table[v][3], -1);
    }
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bitrate_table[2][i], bitrate_table[0][i]);
}

// ---- Bandwidth ----

TEST(OptimumBandwidth, LowpassAndHighpass) {
    double lowpass = 0, highpass = 0;
    // The bitrate is in bit/s here, not kbit/s as in the settings, and the results come back
    // through the pointers. The lowpass agrees with the 15402 of the default case in
    // SettingsInSettingsOut.
    optimum_bandwidth(&lowpass, &highpass, 128000, 44100, 2.0);
    EXPECT_EQ(static_cast<int>(lowpass), 15402);  // the quotient stays in double
    EXPECT_NEAR(highpass, 320000 / lowpass, 1e-9);
    // Far above the knee the result is compressed, then limited to half the rate.
    optimum_bandwidth(&lowpass, &highpass, 320000, 44100, 2.0);
    EXPECT_EQ(lowpass, 22050.0);
    EXPECT_EQ(highpass, 0.0);
    optimum_bandwidth(&lowpass, &highpass, 112000, 48000, 1.0);
    EXPECT_GT(lowpass, 18400);
    EXPECT_LT(lowpass, 24000);
    // The lowpass was just required to be above 18400, so the highpass expected here is 0; the
    // formula is for values up to 18000.
    EXPECT_NEAR(highpass, lowpass <= 18000 ? 180 - 0.01 * lowpass : 0.0, 1e-9);
    // A bitrate below the overhead wraps around: no lowpass at all.
    optimum_bandwidth(&lowpass, nullptr, 1000, 44100, 2.0);
    EXPECT_EQ(lowpass, 22050.0);
    // Either output may be left out. This call has no result to compare and only has to return.
    optimum_bandwidth(nullptr, nullptr, 1000, 44100, 2.0);
}

}  // namespace
