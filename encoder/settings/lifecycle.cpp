// Creation and destruction of the settings object and the internal state.
#include "settings/lifecycle.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "quantization/quantizer.h"

// Builds a settings object with default values and an attached internal state, and later takes
// both apart. mupa_init allocates the object and has mupa_init_old fill it; mupa_init_old also
// accepts an object the caller provides. mupa_close, mupa_encode_finish and mupa_discard_settings
// all end in release_settings, which frees the state and deletes the object itself only when
// library_owned is 1.
static_assert(std::is_trivially_copyable<mupa_settings>::value,
              "the settings object is a plain record, zero-filled by mupa_init_old");

namespace {

// Floating-point exceptions stay at the platform's defaults.
void disable_FPE() {}

// The release steps shared by mupa_close and mupa_encode_finish.
void release_settings(mupa_settings* settings) {
    encoder_state* state = settings->internal_state;
    // Slot 0 holds a C stream. It is set to null after closing because a caller-owned object
    // outlives this call and must not have it closed twice.
    if (settings->exp_ybpsytune2_pointer[0] != nullptr) {
        std::fclose(static_cast<FILE*>(settings->exp_ybpsytune2_pointer[0]));
        settings->exp_ybpsytune2_pointer[0] = nullptr;
    }
    if (state != nullptr) state->class_id = 0;
    freegfc(state);
    settings->internal_state = nullptr;
    // Has to come last, since settings is gone after the delete. A caller-owned object survives
    // with a null internal_state.
    if (settings->library_owned == 1) {
        settings->library_owned = 0;
        delete settings;
    }
}

}  // namespace

// Deletes the three side records before the state that points to them. Deleting null does nothing,
// so a state without some of its records can be passed too.
void freegfc(encoder_state* state) {
    if (state == nullptr) return;
    // Buffers that stages keep as std::vector or std::array members are
    // released by the state's destructor below.
    delete state->ath;
    delete state->vbr;
    delete state->psy;
    state->ath = nullptr;
    state->vbr = nullptr;
    state->psy = nullptr;
    delete state;
}

int mupa_init_old(mupa_settings* settings) {
    if (settings == nullptr) return mupa_err_invalid;
    disable_FPE();
    // Clears library_owned as well, so mupa_init can set that flag only after this call. Fields
    // not assigned below stay zero.
    std::memset(static_cast<void*>(settings), 0, sizeof *settings);

    // Value-initialisation zero-fills the plain parts of the state.
    encoder_state* state = new (std::nothrow) encoder_state();
    if (state == nullptr) return mupa_err_invalid;
    settings->internal_state = state;

    settings->num_samples = 0xFFFFFFFFu;
    settings->num_channels = 2;
    settings->in_samplerate = 44100;
    settings->out_samplerate = 0;
    settings->bWriteVbrTag = 1;
    settings->quality = -1;
    settings->mode = mode_not_set;
    settings->original = 1;
    settings->padding_type = padding_auto;
    settings->VBR = vbr_off;
    settings->VBR_q = 4;
    settings->VBR_mean_bitrate_kbps = 128;
    settings->lowpasswidth = -1;
    settings->highpasswidth = -1;
    settings->ATHtype = -1;
    settings->athaa_type = -1;
    settings->athaa_loudapprox = -1;
    settings->short_blocks = short_blocks_not_set;
    settings->useTemporal = -1;
    settings->asm_mmx = 1;
    settings->asm_3dnow = 1;
    settings->asm_sse = 1;

    state->resample_ratio = 1.0f;
    state->lowpass_band = 32;   // no subband removed
    state->highpass_band = -1;
    state->VBR_min_bitrate_index = 1;
    state->VBR_max_bitrate_index = 13;
    state->last_global_gain[0] = 180;
    state->last_global_gain[1] = 180;
    state->search_step = 4;
    state->masking_factor = 1.0;
    state->mf_samples_to_encode = 576 + 1152;  // encoder delay plus one frame
    state->mf_fill = 576 - 48;                 // the buffer starts with that many zeros
    return 0;
}

mupa_settings* mupa_init(void) {
    init_log_table();
    mupa_settings* settings = new (std::nothrow) mupa_settings();
    if (settings == nullptr) return nullptr;
    if (mupa_init_old(settings) != 0) {
        // A plain delete is enough: with a non-null object, mupa_init_old fails only when no state
        // was allocated.
        delete settings;
        return nullptr;
    }
    settings->library_owned = 1;
    return settings;
}

int mupa_close(mupa_settings* settings) {
    if (mupa_ready_state(settings) == nullptr) return mupa_err_not_initialised;
    release_settings(settings);
    return 0;
}

int mupa_encode_finish(mupa_settings* settings, unsigned char* out_buf, int size) {
    if (mupa_ready_state(settings) == nullptr) return mupa_err_not_initialised;
    const int result = mupa_encode_flush(settings, out_buf, size);
    // Runs even when the flush returned an error, provided the state still passes the check. The
    // result sits in a local because settings may be deleted here.
    if (mupa_ready_state(settings) != nullptr) release_settings(settings);
    return result;
}

void mupa_discard_settings(mupa_settings* settings) {
    if (settings == nullptr) return;
    release_settings(settings);
}
