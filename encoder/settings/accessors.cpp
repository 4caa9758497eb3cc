// Setters and getters of the settings object. A setter stores its value and
// returns 0, or returns -1 and leaves the field unchanged when it refuses the
// value; a getter returns the field. A null settings object is refused by
// every setter and reads as zero.
#include <cmath>

#include "encoder_state.h"
#include "bitstream/bit_writer.h"
#include "settings/presets.h"

namespace {

// Reads and writes single fields of the settings object on behalf of the public API. Nearly all
// the work passes through a few helpers that take a pointer to member, so the null test and the
// range tests live in one place. Setters mostly record a wish: whether the fields agree with each
// other is checked later by mupa_init_params, which also writes its resolved values back into the
// same fields, so a getter may return something else after it has run. A few functions reach into
// internal_state instead and refuse to work, or read as zero, until that state exists.
template <typename T>
int store(mupa_settings* s, T mupa_settings::*field, T v) {
    if (s == nullptr) return mupa_err_invalid;
    s->*field = v;
    return 0;
}

// T{} is the zero of the field's own type, so one template serves int, float and uint32_t getters
// alike.
template <typename T>
T load(const mupa_settings* s, T mupa_settings::*field) {
    return s != nullptr ? s->*field : T{};
}

// Integer fields whose setter accepts only lo..hi (negative values included
// in the refusal: they would index tables or corrupt header bits).
int store_range(mupa_settings* s, int mupa_settings::*field, int v, int lo, int hi) {
    // The bounds are inclusive. The test comes before the null check inside store, but both
    // refusals give the same code.
    if (v < lo || v > hi) return mupa_err_invalid;
    return store(s, field, v);
}

// Accepts exactly 0 and 1. Other values are refused rather than folded to 1, so a flag that uses a
// negative number for "not chosen" cannot be put back to it through its setter.
int store_flag(mupa_settings* s, int mupa_settings::*field, int v) {
    return store_range(s, field, v, 0, 1);
}

template <typename E>
int store_enum(mupa_settings* s, E mupa_settings::*field, int v, int lo, int hi) {
    // The range is tested while the value is still an int, so no number outside lo..hi is ever
    // cast to the enumeration.
    if (v < lo || v > hi) return mupa_err_invalid;
    return store(s, field, static_cast<E>(v));
}

// The public getters return int, so the enumerator is converted here instead of going through
// load.
template <typename E>
int load_enum(const mupa_settings* s, E mupa_settings::*field) {
    return s != nullptr ? static_cast<int>(s->*field) : 0;
}

// Guards all three exp_ybpsytune2 arrays; a negative index has to be refused as well, since the
// index is a signed int used directly as a subscript.
bool valid_slot(int index) { return index >= 0 && index < 16; }

}  // namespace

// ---- Input and output format ----

int mupa_set_num_samples(mupa_settings* s, uint32_t v) { return store(s, &mupa_settings::num_samples, v); }
uint32_t mupa_get_num_samples(const mupa_settings* s) { return load(s, &mupa_settings::num_samples); }

// Stores any int, even zero or a negative one; mupa_init_params is what refuses an input rate that
// is not positive.
int mupa_set_in_samplerate(mupa_settings* s, int v) { return store(s, &mupa_settings::in_samplerate, v); }
int mupa_get_in_samplerate(const mupa_settings* s) { return load(s, &mupa_settings::in_samplerate); }

// With one channel mupa_init_params forces the mode to mono, so it does not matter whether this is
// called before or after mupa_set_mode.
int mupa_set_num_channels(mupa_settings* s, int v) { return store_range(s, &mupa_settings::num_channels, v, 1, 2); }
int mupa_get_num_channels(const mupa_settings* s) { return load(s, &mupa_settings::num_channels); }

int mupa_set_scale(mupa_settings* s, float v) { return store(s, &mupa_settings::scale, v); }
float mupa_get_scale(const mupa_settings* s) { return load(s, &mupa_settings::scale); }

int mupa_set_scale_left(mupa_settings* s, float v) { return store(s, &mupa_settings::scale_left, v); }
float mupa_get_scale_left(const mupa_settings* s) { return load(s, &mupa_settings::scale_left); }

int mupa_set_scale_right(mupa_settings* s, float v) { return store(s, &mupa_settings::scale_right, v); }
float mupa_get_scale_right(const mupa_settings* s) { return load(s, &mupa_settings::scale_right); }

int mupa_set_out_samplerate(mupa_settings* s, int v) { return store(s, &mupa_settings::out_samplerate, v); }
// Zero means the rate is still open; mupa_init_params then picks one and stores it here, so this
// getter reports the choice afterwards.
int mupa_get_out_samplerate(const mupa_settings* s) { return load(s, &mupa_settings::out_samplerate); }

// ---- Flags ----

int mupa_set_analysis(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::analysis, v); }
int mupa_get_analysis(const mupa_settings* s) { return load(s, &mupa_settings::analysis); }

int mupa_set_bWriteVbrTag(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::bWriteVbrTag, v); }
int mupa_get_bWriteVbrTag(const mupa_settings* s) { return load(s, &mupa_settings::bWriteVbrTag); }

int mupa_set_decode_only(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::decode_only, v); }
int mupa_get_decode_only(const mupa_settings* s) { return load(s, &mupa_settings::decode_only); }

int mupa_set_ogg(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::ogg, v); }
int mupa_get_ogg(const mupa_settings* s) { return load(s, &mupa_settings::ogg); }

// Not range-checked. A negative value asks mupa_init_params for its default of 2, and the
// variable-bitrate methods cap large values there.
int mupa_set_quality(mupa_settings* s, int v) { return store(s, &mupa_settings::quality, v); }
int mupa_get_quality(const mupa_settings* s) { return load(s, &mupa_settings::quality); }

// A mode left at mode_not_set is replaced in mupa_init_params by joint or plain stereo, depending
// on the compression ratio.
int mupa_set_mode(mupa_settings* s, int v) { return store_enum(s, &mupa_settings::mode, v, 0, 4); }
int mupa_get_mode(const mupa_settings* s) { return load_enum(s, &mupa_settings::mode); }

int mupa_set_mode_automs(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::mode_automs, v); }
int mupa_get_mode_automs(const mupa_settings* s) { return load(s, &mupa_settings::mode_automs); }

// Cleared again by mupa_init_params when the output is mono.
int mupa_set_force_ms(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::force_ms, v); }
int mupa_get_force_ms(const mupa_settings* s) { return load(s, &mupa_settings::force_ms); }

// Has effect only at constant bitrate, because mupa_init_params clears it when a variable or
// average method is selected.
int mupa_set_free_format(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::free_format, v); }
int mupa_get_free_format(const mupa_settings* s) { return load(s, &mupa_settings::free_format); }

// ---- Bitrate and header bits ----

int mupa_set_brate(mupa_settings* s, int v) {
    // Two fields may change, so the null test is made here and not left to store.
    if (s == nullptr) return mupa_err_invalid;
    // The value is not checked at this point. Setting 320 and then 128 leaves the reservoir
    // disabled, since nothing here turns it back on; call mupa_set_disable_reservoir with 0
    // afterwards to do that.
    s->brate = v;
    // The largest frames leave no room for a reservoir.
    if (v > 319) s->disable_reservoir = 1;
    return 0;
}
int mupa_get_brate(const mupa_settings* s) { return load(s, &mupa_settings::brate); }

// At constant bitrate a ratio above zero takes precedence: mupa_init_params computes brate from it
// and overwrites the stored bitrate.
int mupa_set_compression_ratio(mupa_settings* s, float v) { return store(s, &mupa_settings::compression_ratio, v); }
float mupa_get_compression_ratio(const mupa_settings* s) { return load(s, &mupa_settings::compression_ratio); }

int mupa_set_copyright(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::copyright, v); }
int mupa_get_copyright(const mupa_settings* s) { return load(s, &mupa_settings::copyright); }

int mupa_set_original(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::original, v); }
int mupa_get_original(const mupa_settings* s) { return load(s, &mupa_settings::original); }

// Turning this on makes mupa_init_params count two more bytes in sideinfo_bytes.
int mupa_set_error_protection(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::error_protection, v); }
int mupa_get_error_protection(const mupa_settings* s) { return load(s, &mupa_settings::error_protection); }

// Forced to padding_off by mupa_init_params when the rate control is not constant bitrate.
int mupa_set_padding_type(mupa_settings* s, int v) { return store_enum(s, &mupa_settings::padding_type, v, 0, 3); }
int mupa_get_padding_type(const mupa_settings* s) { return load_enum(s, &mupa_settings::padding_type); }

int mupa_set_extension(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::extension, v); }
int mupa_get_extension(const mupa_settings* s) { return load(s, &mupa_settings::extension); }

int mupa_set_strict_ISO(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::strict_ISO, v); }
int mupa_get_strict_ISO(const mupa_settings* s) { return load(s, &mupa_settings::strict_ISO); }

int mupa_set_disable_reservoir(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::disable_reservoir, v); }
int mupa_get_disable_reservoir(const mupa_settings* s) { return load(s, &mupa_settings::disable_reservoir); }

// The accepted values are 0, 1 and 3. The gap cannot be expressed as one range, so it is tested
// before store_range.
int mupa_set_emphasis(mupa_settings* s, int v) {
    // 2 is reserved by the standard.
    if (v == 2) return mupa_err_invalid;
    return store_range(s, &mupa_settings::emphasis, v, 0, 3);
}
int mupa_get_emphasis(const mupa_settings* s) { return load(s, &mupa_settings::emphasis); }

// ---- Experimental switches ----

int mupa_set_experimentalX(mupa_settings* s, int v) { return store(s, &mupa_settings::experimentalX, v); }
int mupa_get_experimentalX(const mupa_settings* s) { return load(s, &mupa_settings::experimentalX); }

// A nonzero value makes mupa_init_params leave measure_sfb21 at 0 for the variable-bitrate
// methods.
int mupa_set_experimentalY(mupa_settings* s, int v) { return store(s, &mupa_settings::experimentalY, v); }
int mupa_get_experimentalY(const mupa_settings* s) { return load(s, &mupa_settings::experimentalY); }

// Adds to the field instead of replacing it: calls with 1 and then 2 leave 3. Bit 0 of the sum is
// what mupa_init_qval tests. To return to zero, pass the negated current value.
int mupa_set_experimentalZ(mupa_settings* s, int v) {
    if (s == nullptr) return mupa_err_invalid;
    s->experimentalZ += v;  // a counter: presets and options accumulate
    return 0;
}
int mupa_get_experimentalZ(const mupa_settings* s) { return load(s, &mupa_settings::experimentalZ); }

// A packed word, stored as it is. mupa_init_params reads bit 0 as the enabling switch, bit 1 as a
// flag and then four signed 6-bit fields.
int mupa_set_exp_ybpsytune(mupa_settings* s, int v) { return store(s, &mupa_settings::exp_ybpsytune, v); }
int mupa_get_exp_ybpsytune(const mupa_settings* s) { return load(s, &mupa_settings::exp_ybpsytune); }

// ---- Rate control ----

int mupa_set_VBR(mupa_settings* s, int v) { return store_enum(s, &mupa_settings::VBR, v, 0, 4); }
// May differ from the value set: mupa_init_params turns vbr_kv into vbr_kvzq, and falls back to
// vbr_off when brate is above 319.
int mupa_get_VBR(const mupa_settings* s) { return load_enum(s, &mupa_settings::VBR); }

// The value indexes tables of ten entries in mupa_init_params, hence the bound of 9.
int mupa_set_VBR_q(mupa_settings* s, int v) { return store_range(s, &mupa_settings::VBR_q, v, 0, 9); }
int mupa_get_VBR_q(const mupa_settings* s) { return load(s, &mupa_settings::VBR_q); }

// Not checked here. mupa_init_params refuses a value of zero or less for average bitrate and
// otherwise pulls the mean into the minimum..maximum range.
int mupa_set_VBR_mean_bitrate_kbps(mupa_settings* s, int v) { return store(s, &mupa_settings::VBR_mean_bitrate_kbps, v); }
int mupa_get_VBR_mean_bitrate_kbps(const mupa_settings* s) { return load(s, &mupa_settings::VBR_mean_bitrate_kbps); }

// Zero asks for the lowest table entry. Another value must match a table bitrate exactly, which
// can only be tested in mupa_init_params, once the output rate has selected the table row.
int mupa_set_VBR_min_bitrate_kbps(mupa_settings* s, int v) { return store(s, &mupa_settings::VBR_min_bitrate_kbps, v); }
int mupa_get_VBR_min_bitrate_kbps(const mupa_settings* s) { return load(s, &mupa_settings::VBR_min_bitrate_kbps); }

// Zero asks for the highest table entry, so after mupa_init_params the getter returns 320 for
// version 1 and 160 for version 0.
int mupa_set_VBR_max_bitrate_kbps(mupa_settings* s, int v) { return store(s, &mupa_settings::VBR_max_bitrate_kbps, v); }
int mupa_get_VBR_max_bitrate_kbps(const mupa_settings* s) { return load(s, &mupa_settings::VBR_max_bitrate_kbps); }

int mupa_set_VBR_hard_min(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::VBR_hard_min, v); }
int mupa_get_VBR_hard_min(const mupa_settings* s) { return load(s, &mupa_settings::VBR_hard_min); }

// ---- Filters ----

int mupa_set_lowpassfreq(mupa_settings* s, int v) { return store(s, &mupa_settings::lowpassfreq, v); }
// Zero requests the automatic lowpass, whose frequency mupa_init_params writes back here. A
// negative value skips both that choice and the edge computation.
int mupa_get_lowpassfreq(const mupa_settings* s) { return load(s, &mupa_settings::lowpassfreq); }

// A width in Hz measured downwards from lowpassfreq. A negative width makes both filter edges
// coincide.
int mupa_set_lowpasswidth(mupa_settings* s, int v) { return store(s, &mupa_settings::lowpasswidth, v); }
int mupa_get_lowpasswidth(const mupa_settings* s) { return load(s, &mupa_settings::lowpasswidth); }

int mupa_set_highpassfreq(mupa_settings* s, int v) { return store(s, &mupa_settings::highpassfreq, v); }
int mupa_get_highpassfreq(const mupa_settings* s) { return load(s, &mupa_settings::highpassfreq); }

// A width in Hz measured upwards from highpassfreq; it is read only when that frequency is
// positive.
int mupa_set_highpasswidth(mupa_settings* s, int v) { return store(s, &mupa_settings::highpasswidth, v); }
int mupa_get_highpasswidth(const mupa_settings* s) { return load(s, &mupa_settings::highpasswidth); }

// ---- Psychoacoustics ----

int mupa_set_ATHonly(mupa_settings* s, int v) { return store(s, &mupa_settings::ATHonly, v); }
int mupa_get_ATHonly(const mupa_settings* s) { return load(s, &mupa_settings::ATHonly); }

int mupa_set_ATHshort(mupa_settings* s, int v) { return store(s, &mupa_settings::ATHshort, v); }
int mupa_get_ATHshort(const mupa_settings* s) { return load(s, &mupa_settings::ATHshort); }

int mupa_set_noATH(mupa_settings* s, int v) { return store(s, &mupa_settings::noATH, v); }
int mupa_get_noATH(const mupa_settings* s) { return load(s, &mupa_settings::noATH); }

// With -1 mupa_init_params chooses: 4 for the variable-bitrate methods or enabled yb_psy tuning,
// otherwise 2.
int mupa_set_ATHtype(mupa_settings* s, int v) { return store(s, &mupa_settings::ATHtype, v); }
int mupa_get_ATHtype(const mupa_settings* s) { return load(s, &mupa_settings::ATHtype); }

int mupa_set_ATHlower(mupa_settings* s, float v) { return store(s, &mupa_settings::ATHlower, v); }
float mupa_get_ATHlower(const mupa_settings* s) { return load(s, &mupa_settings::ATHlower); }

// A negative value leaves the choice to mupa_init_params, which takes 3 for the variable-bitrate
// methods and 0 otherwise.
int mupa_set_athaa_type(mupa_settings* s, int v) { return store(s, &mupa_settings::athaa_type, v); }
int mupa_get_athaa_type(const mupa_settings* s) { return load(s, &mupa_settings::athaa_type); }

int mupa_set_athaa_loudapprox(mupa_settings* s, int v) { return store(s, &mupa_settings::athaa_loudapprox, v); }
int mupa_get_athaa_loudapprox(const mupa_settings* s) { return load(s, &mupa_settings::athaa_loudapprox); }

// In decibels: mupa_init_params turns it into the factor 10^(-v/10), so 10 gives 0.1 and 0 gives
// 1.
int mupa_set_athaa_sensitivity(mupa_settings* s, float v) { return store(s, &mupa_settings::athaa_sensitivity, v); }
float mupa_get_athaa_sensitivity(const mupa_settings* s) { return load(s, &mupa_settings::athaa_sensitivity); }

// Zero or less means no explicit limit, and mupa_init_params supplies one.
int mupa_set_cwlimit(mupa_settings* s, int v) { return store(s, &mupa_settings::cwlimit, v); }
int mupa_get_cwlimit(const mupa_settings* s) { return load(s, &mupa_settings::cwlimit); }

int mupa_set_useTemporal(mupa_settings* s, int v) { return store_flag(s, &mupa_settings::useTemporal, v); }
int mupa_get_useTemporal(const mupa_settings* s) { return load(s, &mupa_settings::useTemporal); }

int mupa_set_interChRatio(mupa_settings* s, float v) {
    // Written so that NaN fails the test too.
    if (!(v >= 0.0f && v <= 1.0f)) return mupa_err_invalid;
    return store(s, &mupa_settings::interChRatio, v);
}
float mupa_get_interChRatio(const mupa_settings* s) { return load(s, &mupa_settings::interChRatio); }

// Returns nothing, so a null object is ignored silently.
void mupa_set_msfix(mupa_settings* s, double v) {
    if (s != nullptr) s->msfix = static_cast<float>(v);
}

// The flag and the value are set together, which lets a tune value of 0 differ from "never set".
// The value later replaces mask_adjust in mupa_init_params.
void mupa_set_tune(mupa_settings* s, float v) {
    if (s == nullptr) return;
    s->tune = 1;
    s->tune_value = v;
}

// ---- Message handlers ----

int mupa_set_msgf(mupa_settings* s, mupa_message_callback h) { return store(s, &mupa_settings::msgf, h); }
// Handlers are copied into the internal state by mupa_init_params, so one set after that call is
// not picked up until the next.
int mupa_set_debugf(mupa_settings* s, mupa_message_callback h) { return store(s, &mupa_settings::debugf, h); }
int mupa_set_errorf(mupa_settings* s, mupa_message_callback h) { return store(s, &mupa_settings::errorf, h); }

// ---- Presets ----

int mupa_set_preset(mupa_settings* s, int id) {
    if (s == nullptr) return mupa_err_invalid;
    // Recorded before apply_preset runs and not undone here if that call reports a refusal.
    s->preset = static_cast<preset_id>(id);
    return apply_preset(s, id);
}

// The argument is ignored: every successful call switches the tuning off. It needs the internal
// state, and mupa_init_params prints a warning if the preset had set preset_expopts.
int mupa_set_preset_notune(mupa_settings* s, int /*v*/) {
    if (s == nullptr || s->internal_state == nullptr) return mupa_err_invalid;
    s->internal_state->preset_tune.active = 0;
    return 0;
}

// ---- Processor features and tuning slots ----

int mupa_set_asm_optimizations(mupa_settings* s, int which, int mode) {
    // The return value is always the argument, so a caller cannot tell from it whether the feature
    // number was known.
    if (s == nullptr) return which;
    // Only a mode of exactly 1 switches on. The field is a permission, which mupa_init_params
    // combines with the result of the processor probe.
    const int on = (mode == 1) ? 1 : 0;
    switch (which) {
        case 1: s->asm_mmx = on; break;
        case 2: s->asm_3dnow = on; break;
        case 3: s->asm_sse = on; break;
        default: break;
    }
    return which;
}

// Returns the value replaced, not a status. A result of 0 can therefore mean either an old value
// of 0 or a refused call.
int mupa_set_exp_ybpsytune2_int(mupa_settings* s, int index, int v) {
    if (s == nullptr || !valid_slot(index)) return 0;
    const int previous = s->exp_ybpsytune2_int[index];
    s->exp_ybpsytune2_int[index] = v;
    return previous;
}

float mupa_set_exp_ybpsytune2_real(mupa_settings* s, int index, float v) {
    if (s == nullptr || !valid_slot(index)) return 0.0f;
    const float previous = s->exp_ybpsytune2_real[index];
    s->exp_ybpsytune2_real[index] = v;
    return previous;
}

// Only the pointer is stored; nothing is copied or released here. mupa_init_params reads slot 0 as
// a FILE*, so that slot must hold one or stay null.
void* mupa_set_exp_ybpsytune2_pointer(mupa_settings* s, int index, void* p) {
    if (s == nullptr || !valid_slot(index)) return nullptr;
    void* previous = s->exp_ybpsytune2_pointer[index];
    s->exp_ybpsytune2_pointer[index] = p;
    return previous;
}

// ---- Block switching ----

int mupa_set_allow_diff_short(mupa_settings* s, int v) {
    // This and the next two setters write the same short_blocks field, so the last call decides
    // the policy. Unlike the other two, this one takes any nonzero value as 1.
    if (s == nullptr) return mupa_err_invalid;
    s->short_blocks = (v == 0) ? short_blocks_coupled : short_blocks_allowed;
    return 0;
}

// Can read 0 after a setting of 1, because mupa_init_params changes allowed to coupled in joint
// stereo.
int mupa_get_allow_diff_short(const mupa_settings* s) {
    return (s != nullptr && s->short_blocks == short_blocks_allowed) ? 1 : 0;
}

int mupa_set_no_short_blocks(mupa_settings* s, int v) {
    if (s == nullptr || (v != 0 && v != 1)) return mupa_err_invalid;
    // Passing 0 does not restore an earlier policy: coupled and forced are both replaced by
    // allowed.
    s->short_blocks = v ? short_blocks_dispensed : short_blocks_allowed;
    return 0;
}

int mupa_get_no_short_blocks(const mupa_settings* s) {
    // Here a null object gives -1, the same answer as a policy that has not been chosen yet.
    if (s == nullptr) return -1;
    switch (s->short_blocks) {
        case short_blocks_dispensed: return 1;
        case short_blocks_allowed:
        case short_blocks_coupled:
        case short_blocks_forced: return 0;
        default: return -1;
    }
}

int mupa_set_force_short_blocks(mupa_settings* s, int v) {
    if (s == nullptr || (v != 0 && v != 1)) return mupa_err_invalid;
    if (v == 1) {
        s->short_blocks = short_blocks_forced;
    } else if (s->short_blocks == short_blocks_forced) {
        s->short_blocks = short_blocks_allowed;
    }
    return 0;
}

int mupa_get_force_short_blocks(const mupa_settings* s) {
    if (s == nullptr) return -1;
    switch (s->short_blocks) {
        case short_blocks_forced: return 1;
        case short_blocks_allowed:
        case short_blocks_coupled:
        case short_blocks_dispensed: return 0;
        default: return -1;
    }
}

// ---- Quantizer substep shaping (kept in the internal state) ----

int mupa_set_substep(mupa_settings* s, int v) {
    if (s == nullptr || s->internal_state == nullptr) return mupa_err_invalid;
    // The cast folds both bounds into one test: -1 becomes 4294967295 and fails like 3 does.
    if (static_cast<unsigned>(v) > 2u) return mupa_err_invalid;
    // Survives mupa_init_params only for qualities 2 to 9; the table rows for 0 and 1 store their
    // own substep mode.
    s->internal_state->substep_mode = v;
    return 0;
}

int mupa_get_substep(const mupa_settings* s) {
    if (s == nullptr || s->internal_state == nullptr) return 0;
    return s->internal_state->substep_mode;
}

// ---- Results ----

int mupa_get_version(const mupa_settings* s) { return load_enum(s, &mupa_settings::version); }
int mupa_get_encoder_delay(const mupa_settings* s) { return load(s, &mupa_settings::encoder_delay); }
int mupa_get_encoder_padding(const mupa_settings* s) { return load(s, &mupa_settings::encoder_padding); }
// Samples per frame as set by mupa_init_params: 1152 or 576, or 1024 with the ogg flag.
int mupa_get_framesize(const mupa_settings* s) { return load(s, &mupa_settings::framesize); }
int mupa_get_frameNum(const mupa_settings* s) { return load(s, &mupa_settings::frameNum); }

int mupa_get_mf_samples_to_encode(const mupa_settings* s) {
    if (s == nullptr || s->internal_state == nullptr) return 0;
    return s->internal_state->mf_samples_to_encode;
}

int mupa_get_size_mp3buffer(mupa_settings* s) {
    // The size is computed on demand, so the encoder has to be ready first; otherwise the answer
    // is 0.
    if (mupa_ready_state(s) == nullptr) return 0;
    int bytes = 0;
    compute_flushbits(s, &bytes);
    return bytes;
}

int mupa_get_totalframes(const mupa_settings* s) {
    if (s == nullptr) return 0;
    // The frame size is known only after mupa_init_params.
    const double denominator = static_cast<double>(s->in_samplerate) * s->framesize;
    // Rejects a zero or negative product, and so covers a call made before the frame size is
    // known.
    if (!(denominator > 0.0)) return 0;
    // Input samples are scaled to the output rate and divided by the frame size, plus two frames.
    // For 441000 samples at 44100 in and out with 1152 per frame: 2 + 382.8 gives 384 after
    // truncation.
    const double frames =
        2.0 + static_cast<double>(s->num_samples) * s->out_samplerate / denominator;
    // Converting a double outside the int range is undefined in C++, so such a count is reported
    // as 0.
    if (!(frames >= 0.0) || frames > 2147483647.0) return 0;
    return static_cast<int>(frames);
}
