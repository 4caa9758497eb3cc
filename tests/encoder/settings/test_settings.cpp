// The settings object: defaults, setter refusals, special accessors, life
// cycle, message channels and version texts.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "encoder_state.h"
#include "settings/lifecycle.h"
#include "mupa.h"

namespace {

// Owns a settings object from mupa_init and releases it whatever its state.
struct Settings {
    // mupa_init may yield null, so the destructor and the tests check the pointer. A test that
    // releases the object itself must set this to null, or the destructor would release it a
    // second time.
    mupa_settings* s = mupa_init();
    Settings() = default;
    // Two wrappers around one pointer would both release it at scope end, so copying is ruled out
    // at compile time.
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    ~Settings() {
        // mupa_close returns nonzero and frees nothing for an object that was never set up, which
        // is the state most of these tests leave it in; only then is mupa_discard_settings needed.
        // After a close that returns 0 the object is gone and must not be touched again.
        if (s != nullptr && mupa_close(s) != 0) mupa_discard_settings(s);
    }
    mupa_settings* operator->() const { return s; }
};

// Checked at compile time because 0xFFFFFFFF serves as the default count; in a signed 32-bit field
// the same bits would read as -1 and upset the frame arithmetic.
static_assert(std::is_same<decltype(mupa_settings::num_samples), uint32_t>::value,
              "num_samples is a 32-bit unsigned count");
// decltype does not evaluate its operand, so this call with a null pointer is never made; only the
// return type is examined.
static_assert(std::is_same<decltype(mupa_get_num_samples(nullptr)), uint32_t>::value,
              "num_samples is read back unsigned");

// ---- Defaults of a fresh object ----

struct DefaultCase {
    // Printed when a row fails, since the rows share one EXPECT_EQ and its line number alone would
    // not tell them apart.
    const char* name;
    // std::function lets getters returning int or float and lambdas reading a raw field share one
    // table. The widening to double is exact for 32-bit integers and for floats, so the comparison
    // needs no tolerance.
    std::function<double(const mupa_settings*)> read;
    double expected;
};

// Adding a setting means adding a row here. Rows that use a lambda read the field directly instead
// of going through a getter.
TEST(SettingsDefaults, FreshObjectHasTheDocumentedDefaults) {
    Settings s;
    ASSERT_NE(s.s, nullptr);
    // The rows named "view" are not fields: all three derive from short_blocks, whose default -1
    // reads as -1, -1 and 0. The total frame count is 0 here because framesize and out_samplerate
    // are still 0.
    const std::vector<DefaultCase> cases = {
        {"num_samples", [](const mupa_settings* p) { return double(mupa_get_num_samples(p)); }, 4294967295.0},
        {"num_channels", mupa_get_num_channels, 2},
        {"in_samplerate", mupa_get_in_samplerate, 44100},
        {"out_samplerate", mupa_get_out_samplerate, 0},
        {"scale", mupa_get_scale, 0},
        {"scale_left", mupa_get_scale_left, 0},
        {"scale_right", mupa_get_scale_right, 0},
        {"analysis", mupa_get_analysis, 0},
        {"bWriteVbrTag", mupa_get_bWriteVbrTag, 1},
        {"decode_only", mupa_get_decode_only, 0},
        {"ogg", mupa_get_ogg, 0},
        {"quality", mupa_get_quality, -1},
        {"mode", mupa_get_mode, 4},
        {"mode_automs", mupa_get_mode_automs, 0},
        {"force_ms", mupa_get_force_ms, 0},
        {"free_format", mupa_get_free_format, 0},
        {"brate", mupa_get_brate, 0},
        {"compression_ratio", mupa_get_compression_ratio, 0},
        {"copyright", mupa_get_copyright, 0},
        {"original", mupa_get_original, 1},
        {"error_protection", mupa_get_error_protection, 0},
        {"padding_type", mupa_get_padding_type, 2},
        {"extension", mupa_get_extension, 0},
        {"strict_ISO", mupa_get_strict_ISO, 0},
        {"disable_reservoir", mupa_get_disable_reservoir, 0},
        {"experimentalX", mupa_get_experimentalX, 0},
        {"experimentalY", mupa_get_experimentalY, 0},
        {"experimentalZ", mupa_get_experimentalZ, 0},
        {"exp_ybpsytune", mupa_get_exp_ybpsytune, 0},
        {"preset_expopts", [](const mupa_settings* p) { return double(p->preset_expopts); }, 0},
        {"preset", [](const mupa_settings* p) { return double(p->preset); }, 0},
        {"VBR", mupa_get_VBR, 0},
        {"VBR_q", mupa_get_VBR_q, 4},
        {"VBR_mean_bitrate_kbps", mupa_get_VBR_mean_bitrate_kbps, 128},
        {"VBR_min_bitrate_kbps", mupa_get_VBR_min_bitrate_kbps, 0},
        {"VBR_max_bitrate_kbps", mupa_get_VBR_max_bitrate_kbps, 0},
        {"VBR_hard_min", mupa_get_VBR_hard_min, 0},
        {"lowpassfreq", mupa_get_lowpassfreq, 0},
        {"highpassfreq", mupa_get_highpassfreq, 0},
        {"lowpasswidth", mupa_get_lowpasswidth, -1},
        {"highpasswidth", mupa_get_highpasswidth, -1},
        {"ATHonly", mupa_get_ATHonly, 0},
        {"ATHshort", mupa_get_ATHshort, 0},
        {"noATH", mupa_get_noATH, 0},
        {"ATHtype", mupa_get_ATHtype, -1},
        {"ATHlower", mupa_get_ATHlower, 0},
        {"athaa_type", mupa_get_athaa_type, -1},
        {"athaa_loudapprox", mupa_get_athaa_loudapprox, -1},
        {"athaa_sensitivity", mupa_get_athaa_sensitivity, 0},
        {"cwlimit", mupa_get_cwlimit, 0},
        {"short_blocks", [](const mupa_settings* p) { return double(p->short_blocks); }, -1},
        {"useTemporal", mupa_get_useTemporal, -1},
        {"interChRatio", mupa_get_interChRatio, 0},
        {"emphasis", mupa_get_emphasis, 0},
        {"msfix", [](const mupa_settings* p) { return double(p->msfix); }, 0},
        {"tune", [](const mupa_settings* p) { return double(p->tune); }, 0},
        {"tune_value", [](const mupa_settings* p) { return double(p->tune_value); }, 0},
        {"version", mupa_get_version, 0},
        {"encoder_delay", mupa_get_encoder_delay, 0},
        {"encoder_padding", mupa_get_encoder_padding, 0},
        {"framesize", mupa_get_framesize, 0},
        {"frameNum", mupa_get_frameNum, 0},
        {"library_owned", [](const mupa_settings* p) { return double(p->library_owned); }, 1},
        {"tag_frame_size", [](const mupa_settings* p) { return double(p->tag_frame_size); }, 0},
        {"tag_frame_count", [](const mupa_settings* p) { return double(p->tag_frame_count); }, 0},
        {"asm_mmx", [](const mupa_settings* p) { return double(p->asm_mmx); }, 1},
        {"asm_3dnow", [](const mupa_settings* p) { return double(p->asm_3dnow); }, 1},
        {"asm_sse", [](const mupa_settings* p) { return double(p->asm_sse); }, 1},
        {"no_short_blocks view", mupa_get_no_short_blocks, -1},
        {"force_short_blocks view", mupa_get_force_short_blocks, -1},
        {"allow_diff_short view", mupa_get_allow_diff_short, 0},
        {"substep", mupa_get_substep, 0},
        {"mf_samples_to_encode", mupa_get_mf_samples_to_encode, 1728},
        {"totalframes before set-up", mupa_get_totalframes, 0},
    };
    for (const DefaultCase& c : cases) {
        EXPECT_EQ(c.read(s.s), c.expected) << c.name;
    }
    // Sixteen slots per kind, matching the index range 0 to 15 that the slot setters accept. The
    // pointer slots must start null because slot 0 is closed as a file on release when one was
    // stored there.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(s->exp_ybpsytune2_int[i], 0) << i;
        EXPECT_EQ(s->exp_ybpsytune2_real[i], 0.0f) << i;
        EXPECT_EQ(s->exp_ybpsytune2_pointer[i], nullptr) << i;
    }
    // A null handler means no callback was chosen; messages then go to standard error, as the
    // message tests show.
    EXPECT_EQ(s->msgf, nullptr);
    EXPECT_EQ(s->debugf, nullptr);
    EXPECT_EQ(s->errorf, nullptr);
}

TEST(SettingsDefaults, FreshInternalStateHasTheDocumentedDefaults) {
    Settings s;
    const encoder_state* st = s->internal_state;
    ASSERT_NE(st, nullptr);
    // Zero marks an object that has not been set up. The life cycle tests write MUPA_CLASS_ID here
    // to make mupa_close accept the object.
    EXPECT_EQ(st->class_id, 0u);
    EXPECT_EQ(st->resample_ratio, 1.0f);
    EXPECT_EQ(st->lowpass_band, 32);
    EXPECT_EQ(st->highpass_band, -1);
    EXPECT_EQ(st->VBR_min_bitrate_index, 1);
    EXPECT_EQ(st->VBR_max_bitrate_index, 13);
    EXPECT_EQ(st->last_global_gain[0], 180);
    EXPECT_EQ(st->last_global_gain[1], 180);
    EXPECT_EQ(st->search_step, 4);
    EXPECT_EQ(st->masking_factor, 1.0);
    EXPECT_EQ(st->mf_samples_to_encode, 1728);
    EXPECT_EQ(st->mf_fill, 528);
    // These hang off the state as separate objects and do not exist yet, so releasing a fresh
    // state must cope with null in all three.
    EXPECT_EQ(st->ath, nullptr);
    EXPECT_EQ(st->vbr, nullptr);
    EXPECT_EQ(st->psy, nullptr);
    EXPECT_EQ(st->preset_tune.active, 0);
    // The frame input buffer starts as silence.
    for (int i = 0; i < FRAME_INPUT_SIZE; ++i) {
        // ASSERT rather than EXPECT, so a buffer full of garbage stops at its first bad sample
        // instead of printing a failure for thousands of them.
        ASSERT_EQ(st->mf_buffer[0][i], 0.0f);
        ASSERT_EQ(st->mf_buffer[1][i], 0.0f);
    }
}

TEST(SettingsDefaults, InitOldOnACallerObjectWipesItAndKeepsItCallerOwned) {
    mupa_settings own;
    // The fill pattern makes any field that mupa_init_old forgets to write show up as garbage;
    // zeroed memory would hide the omission behind the many defaults that are 0. The cast to void*
    // tells the compiler that overwriting the raw bytes is intended.
    std::memset(static_cast<void*>(&own), 0xA5, sizeof own);
    ASSERT_EQ(mupa_init_old(&own), 0);
    // The difference from mupa_init, which leaves 1 here. This field decides whether a release
    // also frees the settings object itself, which would be fatal for one on the stack.
    EXPECT_EQ(own.library_owned, 0);
    EXPECT_EQ(own.num_samples, 0xFFFFFFFFu);
    EXPECT_EQ(own.mode, mode_not_set);
    EXPECT_EQ(own.brate, 0);
    EXPECT_EQ(own.msgf, nullptr);
    EXPECT_EQ(own.exp_ybpsytune2_pointer[5], nullptr);
    ASSERT_NE(own.internal_state, nullptr);
    // Initialised is not the same as set up: class_id is still 0, so the close is refused and the
    // state has to be released by the discard below.
    EXPECT_EQ(mupa_close(&own), mupa_err_not_initialised);
    mupa_discard_settings(&own);  // frees the state only: the object is ours
    // The pointer is cleared and not merely freed, so the caller's surviving object does not keep
    // a dangling state.
    EXPECT_EQ(own.internal_state, nullptr);
    EXPECT_EQ(mupa_init_old(nullptr), mupa_err_invalid);
}

// ---- Setters that refuse values ----

struct IntRefusalCase {
    const char* name;
    int (*set)(mupa_settings*, int);
    int (*get)(const mupa_settings*);
    // Each of these must return mupa_err_invalid and leave the object byte for byte as it was.
    std::vector<int> refused;
    // Each of these must return 0 and read back as the same number. An empty list skips that check
    // for setters whose effect depends on the current policy.
    std::vector<int> accepted;
};

// Holds 2, 3 and 255 because a setter that only tested for nonzero would take them as true; flag
// setters must accept exactly 0 and 1.
const std::vector<int> kNotAFlag = {-1, 2, 3, 255, INT_MIN, INT_MAX};
const std::vector<int> kFlag = {0, 1};

TEST(SettingsSetters, RefusedValuesLeaveTheFieldUnchangedAndAcceptedOnesAreStored) {
    // The two short block rows have no accepted values because both setters edit one shared
    // policy, and clearing a flag need not read back as 0 from every starting point.
    // ShortBlockSetters walks through those transitions instead.
    const std::vector<IntRefusalCase> cases = {
        {"num_channels", mupa_set_num_channels, mupa_get_num_channels, {0, 3, -1, -2, INT_MIN, INT_MAX}, {1, 2}},
        {"analysis", mupa_set_analysis, mupa_get_analysis, kNotAFlag, kFlag},
        {"bWriteVbrTag", mupa_set_bWriteVbrTag, mupa_get_bWriteVbrTag, kNotAFlag, kFlag},
        {"decode_only", mupa_set_decode_only, mupa_get_decode_only, kNotAFlag, kFlag},
        {"ogg", mupa_set_ogg, mupa_get_ogg, kNotAFlag, kFlag},
        {"mode", mupa_set_mode, mupa_get_mode, {5, 6, -1, INT_MIN, INT_MAX}, {0, 1, 2, 3, 4}},
        {"mode_automs", mupa_set_mode_automs, mupa_get_mode_automs, kNotAFlag, kFlag},
        {"force_ms", mupa_set_force_ms, mupa_get_force_ms, kNotAFlag, kFlag},
        {"free_format", mupa_set_free_format, mupa_get_free_format, kNotAFlag, kFlag},
        {"copyright", mupa_set_copyright, mupa_get_copyright, kNotAFlag, kFlag},
        {"original", mupa_set_original, mupa_get_original, kNotAFlag, kFlag},
        {"error_protection", mupa_set_error_protection, mupa_get_error_protection, kNotAFlag, kFlag},
        {"padding_type", mupa_set_padding_type, mupa_get_padding_type, {4, -1, INT_MIN, INT_MAX}, {0, 1, 2, 3}},
        {"extension", mupa_set_extension, mupa_get_extension, kNotAFlag, kFlag},
        {"strict_ISO", mupa_set_strict_ISO, mupa_get_strict_ISO, kNotAFlag, kFlag},
        {"disable_reservoir", mupa_set_disable_reservoir, mupa_get_disable_reservoir, kNotAFlag, kFlag},
        {"VBR", mupa_set_VBR, mupa_get_VBR, {5, -1, INT_MIN, INT_MAX}, {0, 1, 2, 3, 4}},
        {"VBR_q", mupa_set_VBR_q, mupa_get_VBR_q, {10, -1, INT_MIN, INT_MAX}, {0, 1, 5, 9}},
        {"VBR_hard_min", mupa_set_VBR_hard_min, mupa_get_VBR_hard_min, kNotAFlag, kFlag},
        {"useTemporal", mupa_set_useTemporal, mupa_get_useTemporal, kNotAFlag, kFlag},
        {"emphasis", mupa_set_emphasis, mupa_get_emphasis, {2, 4, -1, INT_MIN, INT_MAX}, {0, 1, 3}},
        {"no_short_blocks", mupa_set_no_short_blocks, mupa_get_no_short_blocks, kNotAFlag, {}},
        {"force_short_blocks", mupa_set_force_short_blocks, mupa_get_force_short_blocks, kNotAFlag, {}},
        {"substep", mupa_set_substep, mupa_get_substep, {3, -1, INT_MIN, INT_MAX}, {0, 1, 2}},
    };
    for (const IntRefusalCase& c : cases) {
        for (int v : c.refused) {
            // A new object for every value keeps the cases independent: a value wrongly stored in
            // one round cannot become the unchanged state of the next.
            Settings s;
            // This copy is shallow: it holds the internal_state pointer, not what it points to.
            // The memcmp below therefore cannot notice a change inside the state.
            mupa_settings before = *s.s;
            // Substep is stored behind that pointer, so it is remembered separately and compared
            // after the call.
            const int before_state_substep = s->internal_state->substep_mode;
            EXPECT_EQ(c.set(s.s, v), mupa_err_invalid) << c.name << " = " << v;
            // Nothing at all changed.
            EXPECT_EQ(std::memcmp(&before, s.s, sizeof before), 0) << c.name << " = " << v;
            EXPECT_EQ(s->internal_state->substep_mode, before_state_substep) << c.name;
        }
        for (int v : c.accepted) {
            Settings s;
            EXPECT_EQ(c.set(s.s, v), 0) << c.name << " = " << v;
            EXPECT_EQ(c.get(s.s), v) << c.name << " = " << v;
        }
        // Passes a value the setter would otherwise accept, or 0 where the list is empty, so that
        // the refusal can only come from the null object.
        EXPECT_EQ(c.set(nullptr, c.accepted.empty() ? 0 : c.accepted[0]), mupa_err_invalid) << c.name;
    }
}

TEST(SettingsSetters, InterChRatioAcceptsZeroToOneAndRefusesTheRestAndNaN) {
    // NaN is the subtle entry: every ordered comparison with it is false, so a check written as
    // "below 0 or above 1" would let it through. The values -0.01 and 1.01 sit just outside the
    // two limits.
    const float refused[] = {-0.01f, 1.01f, -1e30f, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    for (float v : refused) {
        Settings s;
        // Starts from 0.25 instead of the default 0, so a setter that clamped the value or reset
        // the field on refusal would be caught. 0.25 is exact in binary, which makes the equality
        // test below sound.
        ASSERT_EQ(mupa_set_interChRatio(s.s, 0.25f), 0);
        EXPECT_EQ(mupa_set_interChRatio(s.s, v), mupa_err_invalid) << v;
        EXPECT_EQ(mupa_get_interChRatio(s.s), 0.25f) << v;
    }
    // Both ends of the range are included.
    for (float v : {0.0f, 0.5f, 1.0f}) {
        Settings s;
        EXPECT_EQ(mupa_set_interChRatio(s.s, v), 0);
        EXPECT_EQ(mupa_get_interChRatio(s.s), v);
    }
}

// Every plain accessor pair reaches its own field: set all of them to
// distinct values on one object, then read all back.
TEST(SettingsSetters, EveryPairReadsBackItsOwnField) {
    struct IntPair {
        const char* name;
        int (*set)(mupa_settings*, int);
        int (*get)(const mupa_settings*);
        int value;
    };
    struct FloatPair {
        const char* name;
        int (*set)(mupa_settings*, float);
        float (*get)(const mupa_settings*);
        float value;
    };
    // experimentalZ adds to its field instead of replacing it; it reads back as 13 only because it
    // starts at 0 and is set once. The brate of 96 stays below the 320 at which that setter also
    // changes the reservoir flag.
    const std::vector<IntPair> ints = {
        {"in_samplerate", mupa_set_in_samplerate, mupa_get_in_samplerate, 32000},
        {"num_channels", mupa_set_num_channels, mupa_get_num_channels, 1},
        {"out_samplerate", mupa_set_out_samplerate, mupa_get_out_samplerate, 22050},
        {"quality", mupa_set_quality, mupa_get_quality, 7},
        {"mode", mupa_set_mode, mupa_get_mode, 2},
        {"padding_type", mupa_set_padding_type, mupa_get_padding_type, 1},
        {"brate", mupa_set_brate, mupa_get_brate, 96},
        {"experimentalX", mupa_set_experimentalX, mupa_get_experimentalX, 11},
        {"experimentalY", mupa_set_experimentalY, mupa_get_experimentalY, 12},
        {"experimentalZ", mupa_set_experimentalZ, mupa_get_experimentalZ, 13},
        {"exp_ybpsytune", mupa_set_exp_ybpsytune, mupa_get_exp_ybpsytune, 0x1234},
        {"VBR", mupa_set_VBR, mupa_get_VBR, 3},
        {"VBR_q", mupa_set_VBR_q, mupa_get_VBR_q, 8},
        {"VBR_mean_bitrate_kbps", mupa_set_VBR_mean_bitrate_kbps, mupa_get_VBR_mean_bitrate_kbps, 150},
        {"VBR_min_bitrate_kbps", mupa_set_VBR_min_bitrate_kbps, mupa_get_VBR_min_bitrate_kbps, 40},
        {"VBR_max_bitrate_kbps", mupa_set_VBR_max_bitrate_kbps, mupa_get_VBR_max_bitrate_kbps, 256},
        {"lowpassfreq", mupa_set_lowpassfreq, mupa_get_lowpassfreq, 16000},
        {"lowpasswidth", mupa_set_lowpasswidth, mupa_get_lowpasswidth, 900},
        {"highpassfreq", mupa_set_highpassfreq, mupa_get_highpassfreq, 120},
        {"highpasswidth", mupa_set_highpasswidth, mupa_get_highpasswidth, 30},
        {"ATHonly", mupa_set_ATHonly, mupa_get_ATHonly, 21},
        {"ATHshort", mupa_set_ATHshort, mupa_get_ATHshort, 22},
        {"noATH", mupa_set_noATH, mupa_get_noATH, 23},
        {"ATHtype", mupa_set_ATHtype, mupa_get_ATHtype, 3},
        {"athaa_type", mupa_set_athaa_type, mupa_get_athaa_type, 2},
        {"athaa_loudapprox", mupa_set_athaa_loudapprox, mupa_get_athaa_loudapprox, 1},
        {"cwlimit", mupa_set_cwlimit, mupa_get_cwlimit, 9000},
        {"emphasis", mupa_set_emphasis, mupa_get_emphasis, 3},
    };
    // All of these are exact binary fractions, so they can be compared with EXPECT_EQ without a
    // tolerance.
    const std::vector<FloatPair> floats = {
        {"scale", mupa_set_scale, mupa_get_scale, 0.5f},
        {"scale_left", mupa_set_scale_left, mupa_get_scale_left, 0.75f},
        {"scale_right", mupa_set_scale_right, mupa_get_scale_right, 1.25f},
        {"compression_ratio", mupa_set_compression_ratio, mupa_get_compression_ratio, 9.5f},
        {"ATHlower", mupa_set_ATHlower, mupa_get_ATHlower, -3.5f},
        {"athaa_sensitivity", mupa_set_athaa_sensitivity, mupa_get_athaa_sensitivity, -11.0f},
        {"interChRatio", mupa_set_interChRatio, mupa_get_interChRatio, 0.125f},
    };
    Settings s;
    // All writes come before the first read. Reading back after each single write would miss a
    // setter that overwrites a neighbour's field.
    for (const IntPair& p : ints) ASSERT_EQ(p.set(s.s, p.value), 0) << p.name;
    for (const FloatPair& p : floats) ASSERT_EQ(p.set(s.s, p.value), 0) << p.name;
    // One below the default 0xFFFFFFFF, so it proves the write took place, and above INT_MAX, so
    // it would not survive a trip through a signed int.
    ASSERT_EQ(mupa_set_num_samples(s.s, 0xFFFFFFFEu), 0);
    for (const IntPair& p : ints) EXPECT_EQ(p.get(s.s), p.value) << p.name;
    for (const FloatPair& p : floats) EXPECT_EQ(p.get(s.s), p.value) << p.name;
    EXPECT_EQ(mupa_get_num_samples(s.s), 0xFFFFFFFEu);
    // Flags, each set to 1 away from its default where it has one.
    struct FlagPair {
        int (*set)(mupa_settings*, int);
        int (*get)(const mupa_settings*);
        int value;
    };
    // bWriteVbrTag and original default to 1, so they are set to 0; useTemporal defaults to -1, so
    // 0 is a change there too. Writing the default would prove nothing.
    const FlagPair flags[] = {
        {mupa_set_analysis, mupa_get_analysis, 1},       {mupa_set_bWriteVbrTag, mupa_get_bWriteVbrTag, 0},
        {mupa_set_decode_only, mupa_get_decode_only, 1}, {mupa_set_ogg, mupa_get_ogg, 1},
        {mupa_set_mode_automs, mupa_get_mode_automs, 1}, {mupa_set_force_ms, mupa_get_force_ms, 1},
        {mupa_set_free_format, mupa_get_free_format, 1}, {mupa_set_copyright, mupa_get_copyright, 1},
        {mupa_set_original, mupa_get_original, 0},       {mupa_set_error_protection, mupa_get_error_protection, 1},
        {mupa_set_extension, mupa_get_extension, 1},     {mupa_set_strict_ISO, mupa_get_strict_ISO, 1},
        {mupa_set_VBR_hard_min, mupa_get_VBR_hard_min, 1}, {mupa_set_useTemporal, mupa_get_useTemporal, 0},
    };
    // A second object, so these flags start from their defaults and not from what the pairs above
    // left behind.
    Settings f;
    for (const FlagPair& p : flags) ASSERT_EQ(p.set(f.s, p.value), 0);
    for (size_t i = 0; i < sizeof flags / sizeof flags[0]; ++i) EXPECT_EQ(flags[i].get(f.s), flags[i].value) << i;
    // Confirms that none of the flag setters above touched the reservoir before its own setter is
    // tried.
    EXPECT_EQ(mupa_get_disable_reservoir(f.s), 0);
    ASSERT_EQ(mupa_set_disable_reservoir(f.s, 1), 0);
    EXPECT_EQ(mupa_get_disable_reservoir(f.s), 1);
}

// ---- Accessors with side effects ----

TEST(SettingsSpecialAccessors, BrateAbove319DisablesTheReservoirForGood) {
    Settings s;
    // 319 and 320 bracket the threshold: the first leaves the reservoir enabled, the second
    // disables it as a side effect of storing the rate.
    EXPECT_EQ(mupa_set_brate(s.s, 319), 0);
    EXPECT_EQ(mupa_get_disable_reservoir(s.s), 0);
    EXPECT_EQ(mupa_set_brate(s.s, 320), 0);
    EXPECT_EQ(mupa_get_brate(s.s), 320);
    EXPECT_EQ(mupa_get_disable_reservoir(s.s), 1);
    // Going back to a low rate does not undo the side effect. A caller who tries 320 and then 128
    // still has disable_reservoir at 1.
    EXPECT_EQ(mupa_set_brate(s.s, 128), 0);
    EXPECT_EQ(mupa_get_disable_reservoir(s.s), 1);
}

TEST(SettingsSpecialAccessors, ExperimentalZAccumulates) {
    Settings s;
    // The setter adds its argument to the field: 0 + 1 + 1 gives 2, and adding -5 then gives -3.
    // Calling it twice with one value is therefore not the same as calling it once.
    EXPECT_EQ(mupa_set_experimentalZ(s.s, 1), 0);
    EXPECT_EQ(mupa_set_experimentalZ(s.s, 1), 0);
    EXPECT_EQ(mupa_get_experimentalZ(s.s), 2);
    EXPECT_EQ(mupa_set_experimentalZ(s.s, -5), 0);
    EXPECT_EQ(mupa_get_experimentalZ(s.s), -3);
}

TEST(SettingsSpecialAccessors, MsfixAndTune) {
    Settings s;
    mupa_set_msfix(s.s, 2.13);
    // Compared with the float literal because the value is kept in float precision; the double
    // 2.13 is a slightly different number and would not compare equal.
    EXPECT_EQ(s->msfix, 2.13f);
    mupa_set_tune(s.s, -1.5f);
    // Storing a tune value also raises this flag, which tells a chosen value apart from the
    // default 0.
    EXPECT_EQ(s->tune, 1);
    EXPECT_EQ(s->tune_value, -1.5f);
    mupa_set_msfix(nullptr, 1.0);  // ignored
    mupa_set_tune(nullptr, 1.0f);
}

TEST(SettingsSpecialAccessors, ShortBlockViewsByPolicy) {
    struct Row {
        int policy;
        int no_short;
        int force_short;
        int allow_diff;
    };
    // Policy -1 is unset and 7 is outside the known policies; both read as -1, -1, 0. Policy 2 is
    // the one reported as no short blocks, 3 as forced, and only 0 allows the channels to differ.
    const Row rows[] = {{-1, -1, -1, 0}, {0, 0, 0, 1}, {1, 0, 0, 0}, {2, 1, 0, 0}, {3, 0, 1, 0}, {7, -1, -1, 0}};
    for (const Row& r : rows) {
        Settings s;
        // Written straight to the field, since the rows for -1 and 7 need policies that the
        // setters are not seen to produce.
        s->short_blocks = static_cast<short_block_policy>(r.policy);
        EXPECT_EQ(mupa_get_no_short_blocks(s.s), r.no_short) << r.policy;
        EXPECT_EQ(mupa_get_force_short_blocks(s.s), r.force_short) << r.policy;
        EXPECT_EQ(mupa_get_allow_diff_short(s.s), r.allow_diff) << r.policy;
    }
}

TEST(SettingsSpecialAccessors, ShortBlockSetters) {
    // One object carries through the whole test, and each expectation depends on the policy left
    // by the step before, so the order of the calls matters.
    Settings s;
    EXPECT_EQ(mupa_set_allow_diff_short(s.s, 0), 0);
    EXPECT_EQ(s->short_blocks, short_blocks_coupled);
    // Unlike the strict flag setters, this one takes any nonzero value as true: 5 is accepted and
    // has the effect of 1.
    EXPECT_EQ(mupa_set_allow_diff_short(s.s, 5), 0);
    EXPECT_EQ(s->short_blocks, short_blocks_allowed);

    EXPECT_EQ(mupa_set_no_short_blocks(s.s, 1), 0);
    EXPECT_EQ(s->short_blocks, short_blocks_dispensed);
    // Clearing "force" leaves a policy other than forced alone.
    EXPECT_EQ(mupa_set_force_short_blocks(s.s, 0), 0);
    EXPECT_EQ(s->short_blocks, short_blocks_dispensed);
    // Setting "force" overrides whatever policy was there, here the dispensed one. Clearing it
    // next does not bring that policy back but falls to allowed.
    EXPECT_EQ(mupa_set_force_short_blocks(s.s, 1), 0);
    EXPECT_EQ(s->short_blocks, short_blocks_forced);
    EXPECT_EQ(mupa_set_force_short_blocks(s.s, 0), 0);
    EXPECT_EQ(s->short_blocks, short_blocks_allowed);
    EXPECT_EQ(mupa_set_no_short_blocks(s.s, 0), 0);
    EXPECT_EQ(s->short_blocks, short_blocks_allowed);
}

TEST(SettingsSpecialAccessors, AsmOptimizations) {
    Settings s;
    // The return value echoes the selector, not a status. The calls here show 1 selecting MMX, 2
    // selecting 3DNow! and 3 selecting SSE, each without disturbing the other two.
    EXPECT_EQ(mupa_set_asm_optimizations(s.s, 2, 0), 2);
    EXPECT_EQ(s->asm_3dnow, 0);
    EXPECT_EQ(s->asm_mmx, 1);
    EXPECT_EQ(s->asm_sse, 1);
    EXPECT_EQ(mupa_set_asm_optimizations(s.s, 1, 5), 1);  // only 1 means on
    EXPECT_EQ(s->asm_mmx, 0);
    EXPECT_EQ(mupa_set_asm_optimizations(s.s, 3, 0), 3);
    EXPECT_EQ(s->asm_sse, 0);
    EXPECT_EQ(mupa_set_asm_optimizations(s.s, 2, 1), 2);
    EXPECT_EQ(s->asm_3dnow, 1);
    // Unknown selectors are echoed just like known ones, so the return value cannot tell a caller
    // that nothing happened; only the byte comparison shows it.
    mupa_settings before = *s.s;
    EXPECT_EQ(mupa_set_asm_optimizations(s.s, 7, 1), 7);
    EXPECT_EQ(mupa_set_asm_optimizations(s.s, -1, 1), -1);
    EXPECT_EQ(std::memcmp(&before, s.s, sizeof before), 0);
}

TEST(SettingsSpecialAccessors, TuningSlotsReturnThePreviousContent) {
    Settings s;
    int marker = 0;
    // The result is the slot's old content, not an error code: 0 is the default being handed back,
    // and the second call returns the 42 stored by the first.
    EXPECT_EQ(mupa_set_exp_ybpsytune2_int(s.s, 15, 42), 0);
    EXPECT_EQ(mupa_set_exp_ybpsytune2_int(s.s, 15, 43), 42);
    EXPECT_EQ(s->exp_ybpsytune2_int[15], 43);
    EXPECT_EQ(mupa_set_exp_ybpsytune2_real(s.s, 0, 1.5f), 0.0f);
    EXPECT_EQ(mupa_set_exp_ybpsytune2_real(s.s, 0, 2.5f), 1.5f);
    EXPECT_EQ(s->exp_ybpsytune2_real[0], 2.5f);
    EXPECT_EQ(mupa_set_exp_ybpsytune2_pointer(s.s, 7, &marker), nullptr);
    // Taking the marker out again matters beyond the check: it is the address of a local int, and
    // the object should not hold it when it is released.
    EXPECT_EQ(mupa_set_exp_ybpsytune2_pointer(s.s, 7, nullptr), &marker);
    EXPECT_EQ(s->exp_ybpsytune2_pointer[7], nullptr);
}

TEST(SettingsSpecialAccessors, TuningSlotsRefuseIndicesOutside0To15) {
    Settings s;
    int marker = 0;
    // 16 is the first index past the end, the usual off-by-one, and INT_MIN and INT_MAX catch
    // index arithmetic that overflows.
    for (int index : {-1, 16, 17, INT_MIN, INT_MAX}) {
        mupa_settings before = *s.s;
        // A refused index returns 0 or null, the same as an empty slot, so the result alone does
        // not show the refusal. The memcmp proves that no neighbouring field was written.
        EXPECT_EQ(mupa_set_exp_ybpsytune2_int(s.s, index, 9), 0) << index;
        EXPECT_EQ(mupa_set_exp_ybpsytune2_real(s.s, index, 9.0f), 0.0f) << index;
        EXPECT_EQ(mupa_set_exp_ybpsytune2_pointer(s.s, index, &marker), nullptr) << index;
        EXPECT_EQ(std::memcmp(&before, s.s, sizeof before), 0) << index;
    }
}

TEST(SettingsSpecialAccessors, PresetNotuneClearsOnlyTheUseFlag) {
    Settings s;
    // Set by hand because a fresh state has active at 0, and clearing it would then prove nothing.
    s->internal_state->preset_tune.active = 1;
    s->internal_state->preset_tune.attack_threshold = 35;
    EXPECT_EQ(mupa_set_preset_notune(s.s, 123), 0);
    EXPECT_EQ(s->internal_state->preset_tune.active, 0);
    EXPECT_EQ(s->internal_state->preset_tune.attack_threshold, 35);
}

TEST(SettingsSpecialAccessors, SubstepLivesInTheInternalState) {
    Settings s;
    EXPECT_EQ(mupa_set_substep(s.s, 2), 0);
    // Since the value is kept in the state and not in the settings, the setter fails with
    // mupa_err_invalid on an object whose state pointer is null.
    EXPECT_EQ(s->internal_state->substep_mode, 2);
    EXPECT_EQ(mupa_get_substep(s.s), 2);
}

TEST(SettingsSpecialAccessors, TotalFramesUsesAnUnsignedSampleCount) {
    Settings s;
    // Frame size and output rate are written directly, so the formula can be checked without a
    // full parameter set-up; the input rate stays at its default 44100.
    s->framesize = 1152;
    s->out_samplerate = 44100;
    ASSERT_EQ(mupa_set_num_samples(s.s, 441000), 0);
    // Whole frames plus two: 441000 / 1152 is 382.8, which truncates to 382 and gives 384.
    EXPECT_EQ(mupa_get_totalframes(s.s), 2 + 441000 / 1152);
    // Unknown length: the largest unsigned count, not -1.
    ASSERT_EQ(mupa_set_num_samples(s.s, 0xFFFFFFFFu), 0);
    // 4294967295 / 1152 truncates to 3728270, plus two. Taken as -1, the quotient would truncate
    // to 0 and the total would be far too small.
    EXPECT_EQ(mupa_get_totalframes(s.s), 3728272);
    // Resampling to half the rate halves the frame count.
    s->out_samplerate = 22050;
    s->framesize = 576;
    ASSERT_EQ(mupa_set_num_samples(s.s, 441000), 0);
    // The sample count is first scaled by the ratio of the rates: 441000 * 22050 / 44100 = 220500.
    // Divided by 576 that gives 382 whole frames, so the total is again 384, because the frame
    // size was halved along with the rate.
    EXPECT_EQ(mupa_get_totalframes(s.s), 2 + 220500 / 576);
    // The input rate is the divisor of that ratio, so zero has to be caught before dividing; the
    // answer is then 0 frames.
    s->in_samplerate = 0;
    EXPECT_EQ(mupa_get_totalframes(s.s), 0);
    EXPECT_EQ(mupa_get_totalframes(nullptr), 0);
}

// ---- Life cycle ----

struct CloseProbe {
    // Counts closes instead of recording a flag, so a file closed twice shows as 2.
    int closes = 0;
};

int probe_close(void* cookie) {
    // The cookie is the CloseProbe given to fopencookie, which hands it back unchanged when the
    // stream is closed.
    static_cast<CloseProbe*>(cookie)->closes++;
    return 0;
}

FILE* probe_file(CloseProbe* probe) {
    // Zero-initialised, so the read, write and seek callbacks stay null, which fopencookie
    // permits; only the close is of interest. The stream keeps the probe's address, so the probe
    // must outlive it.
    cookie_io_functions_t io{};
    io.close = probe_close;
    return fopencookie(probe, "r", io);
}

TEST(SettingsLifeCycle, CloseOfAnObjectNeverSetUpIsRefused) {
    Settings s;
    CloseProbe probe;
    FILE* tuning = probe_file(&probe);
    ASSERT_NE(tuning, nullptr);
    // Slot 0 is the one whose stream the release closes, so the settings object is now responsible
    // for this file.
    mupa_set_exp_ybpsytune2_pointer(s.s, 0, tuning);
    encoder_state* state = s->internal_state;
    // The refusal has to come before any clean-up: a close that freed part of the object and then
    // returned an error would leave the later discard to free it twice.
    EXPECT_EQ(mupa_close(s.s), mupa_err_not_initialised);
    // Nothing freed, nothing closed.
    EXPECT_EQ(s->internal_state, state);
    EXPECT_EQ(s->library_owned, 1);
    EXPECT_EQ(probe.closes, 0);
    EXPECT_EQ(s->exp_ybpsytune2_pointer[0], tuning);
    // Done here and not left to the destructor: locals die in reverse order, so the probe would be
    // gone before the wrapper closed the file that points to it.
    mupa_discard_settings(s.s);  // closes the tuning file and frees everything
    s.s = nullptr;
    EXPECT_EQ(probe.closes, 1);
}

TEST(SettingsLifeCycle, EntryPointsRefuseNullAndUnsetObjects) {
    EXPECT_EQ(mupa_close(nullptr), mupa_err_not_initialised);
    EXPECT_EQ(mupa_encode_finish(nullptr, nullptr, 0), mupa_err_not_initialised);
    Settings s;
    unsigned char buf[16] = {};
    EXPECT_EQ(mupa_encode_finish(s.s, buf, sizeof buf), mupa_err_not_initialised);
    // A refused finish, like a refused close, leaves the state in place for the destructor to
    // release.
    EXPECT_NE(s->internal_state, nullptr);
    // An object whose state pointer is gone.
    mupa_settings orphan;
    ASSERT_EQ(mupa_init_old(&orphan), 0);
    // Kept aside because once the field is null, nothing reachable from the object leads to this
    // memory; freegfc releases it at the end.
    encoder_state* state = orphan.internal_state;
    orphan.internal_state = nullptr;
    EXPECT_EQ(mupa_close(&orphan), mupa_err_not_initialised);
    EXPECT_EQ(mupa_encode_finish(&orphan, buf, sizeof buf), mupa_err_not_initialised);
    EXPECT_EQ(mupa_get_size_mp3buffer(&orphan), 0);
    // The setters report mupa_err_invalid for a missing state, whereas close and finish report
    // mupa_err_not_initialised.
    EXPECT_EQ(mupa_set_substep(&orphan, 1), mupa_err_invalid);
    EXPECT_EQ(mupa_set_preset_notune(&orphan, 0), mupa_err_invalid);
    freegfc(state);
}

TEST(SettingsLifeCycle, CloseOfASetUpObjectClosesTheTuningFileAndFreesAll) {
    // A raw pointer instead of the wrapper, because the successful close below frees the object
    // and a destructor would then use freed memory.
    mupa_settings* s = mupa_init();
    ASSERT_NE(s, nullptr);
    CloseProbe probe;
    FILE* tuning = probe_file(&probe);
    ASSERT_NE(tuning, nullptr);
    mupa_set_exp_ybpsytune2_pointer(s, 0, tuning);
    s->internal_state->class_id = MUPA_CLASS_ID;  // as a successful set-up leaves it
    // Attached so that the close has a nested object to free as well; a fresh state has null here
    // and would not exercise that path.
    s->internal_state->ath = new ath_state();
    EXPECT_EQ(mupa_close(s), 0);  // the sanitizer build checks that all is freed
    // Only the probe may be examined now, since s points to freed memory.
    EXPECT_EQ(probe.closes, 1);
}

TEST(SettingsLifeCycle, CloseOfACallerOwnedObjectFreesOnlyTheState) {
    mupa_settings own;
    ASSERT_EQ(mupa_init_old(&own), 0);
    own.internal_state->class_id = MUPA_CLASS_ID;
    EXPECT_EQ(mupa_close(&own), 0);
    // The settings object belongs to the caller and remains readable; only its state is gone. The
    // null pointer is what makes the second close a refusal instead of a double free.
    EXPECT_EQ(own.internal_state, nullptr);
    EXPECT_EQ(own.library_owned, 0);
    EXPECT_EQ(mupa_close(&own), mupa_err_not_initialised);  // closed stays closed
}

TEST(SettingsLifeCycle, EncodeFinishOfASetUpObjectReleasesIt) {
    mupa_settings own;
    ASSERT_EQ(mupa_init_old(&own), 0);
    // Goes through the real set-up instead of writing class_id by hand, because finishing runs the
    // encoder's own code and needs a fully prepared state.
    ASSERT_EQ(mupa_init_params(&own), 0);
    std::vector<unsigned char> buf(16384);
    // Zero or more counts as success. The exact number is left open, since no samples were encoded
    // and the test is about the release.
    EXPECT_GE(mupa_encode_finish(&own, buf.data(), static_cast<int>(buf.size())), 0);
    // Finishing also releases the state, so no mupa_close follows, and a second finish is refused
    // like any object without a state.
    EXPECT_EQ(own.internal_state, nullptr);
    EXPECT_EQ(mupa_encode_finish(&own, buf.data(), 0), mupa_err_not_initialised);
}

// ---- Message channels ----

std::string g_captured;
// Shared by the tests as a global because the handler signature has no parameter for user data.
// Each test that relies on it must reset it first.
int g_calls = 0;

void capture(const char* format, va_list args) {
    char text[256];
    // Text longer than 255 characters is cut off, never written past the buffer, so expected
    // messages must stay shorter than that.
    std::vsnprintf(text, sizeof text, format, args);
    g_captured += text;
    ++g_calls;
}

TEST(SettingsMessages, HandlerCopiesInTheStateReceiveFormattedText) {
    Settings s;
    encoder_state* st = s->internal_state;
    g_captured.clear();
    g_calls = 0;
    // Placed directly in the state, where the message functions look, because this test does no
    // parameter set-up.
    st->report_msgf = capture;
    st->report_debugf = capture;
    st->report_errorf = capture;
    mupa_msgf(st, "a%d ", 1);
    mupa_debugf(st, "b%s ", "2");
    mupa_errorf(st, "c%.1f", 3.0);
    // One string collects all three messages, so the check covers their order as well as the
    // formatting of an integer, a string and a float.
    EXPECT_EQ(g_captured, "a1 b2 c3.0");
    EXPECT_EQ(g_calls, 3);
}

TEST(SettingsMessages, WithoutHandlersTextGoesToStandardError) {
    Settings s;
    encoder_state* st = s->internal_state;
    // A handler in the settings only takes effect at parameter set-up.
    ASSERT_EQ(mupa_set_errorf(s.s, capture), 0);
    EXPECT_EQ(s->errorf, capture);
    g_calls = 0;
    // Capturing must be ended by GetCapturedStderr, so the message calls stand between the two
    // with no assertion that could leave the test early.
    testing::internal::CaptureStderr();
    mupa_msgf(st, "info %d\n", 7);
    mupa_debugf(st, "debug\n");
    mupa_errorf(st, "error %s\n", "x");
    // With no state there is nowhere to look for a handler, yet the message must still come out on
    // standard error.
    mupa_errorf(nullptr, "no state\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "info 7\ndebug\nerror x\nno state\n");
    // Proves that the handler stored above was not used: the text went to standard error even
    // though errorf is set in the settings.
    EXPECT_EQ(g_calls, 0);
}

// ---- Version texts ----

TEST(SettingsVersion, TextsAndNumbers) {
    // The trailing space is part of this text and of the very short one, but not of the short one.
    EXPECT_STREQ(get_mupa_version(), "3.93 ");
    EXPECT_STREQ(get_mupa_short_version(), "3.93");
    EXPECT_STREQ(get_mupa_very_short_version(), "MUPA3.93 ");
    // Four letters, four characters of version and one space make 9, so a change in the version's
    // length has to be made here too.
    EXPECT_EQ(std::strlen(get_mupa_very_short_version()), 9u);
    EXPECT_STREQ(get_psy_version(), "0.89");
    ASSERT_NE(get_mupa_url(), nullptr);
    EXPECT_LE(std::strlen(get_mupa_url()), 59u);
    EXPECT_GT(std::strlen(get_mupa_url()), 0u);

    mupa_version_record r;
    // Filled with a nonzero pattern because most expected numbers are 0; a field the function
    // skipped would otherwise pass by accident.
    std::memset(&r, 0x5A, sizeof r);
    get_mupa_version_numerical(&r);
    const int expected[8] = {3, 93, 0, 0, 0, 89, 0, 0};
    const int got[8] = {r.major, r.minor, r.alpha, r.beta, r.psy_major, r.psy_minor, r.psy_alpha, r.psy_beta};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], expected[i]) << i;
    // ASSERT first, since the string comparison after it is about the text: features must be an
    // empty string and not a null pointer.
    ASSERT_NE(r.features, nullptr);
    EXPECT_STREQ(r.features, "");
    // Passes if it returns at all: a null record must be ignored.
    get_mupa_version_numerical(nullptr);
}

}  // namespace
