/*
 * Keeps the starting values of the front end's global settings in one constant; the global
 * instance, the full reset and the partial reset before each option pass copy from it, so a
 * changed default reaches all of them.
 */
#include "frontend_settings.h"

namespace {

// Values are matched to fields by position, so their order must follow the struct's.
constexpr frontend_settings kInitialFrontendSettings = {
    0,              // silent
    1,              // brhist
    0.0f,           // update_interval
    0,              // disable_wav_header
    0,              // mp3_delay
    0,              // mp3_delay_set
    -1,             // enc_delay
    -1,             // enc_padding
    0,              // swapbytes
    input_unknown,  // input_format
    16,             // in_bitwidth
    1,              // in_signed
    0,              // in_endian
};

}  // namespace

// Constant-initialized, so it is valid before any dynamic initializer runs.
frontend_settings g_frontend = kInitialFrontendSettings;

void frontend_settings_init(frontend_settings* fs)
{
    *fs = kInitialFrontendSettings;
}

void frontend_settings_reset_pass(frontend_settings* fs)
{
    fs->silent = kInitialFrontendSettings.silent;
    fs->brhist = kInitialFrontendSettings.brhist;
    fs->disable_wav_header = kInitialFrontendSettings.disable_wav_header;
    fs->mp3_delay = kInitialFrontendSettings.mp3_delay;
    fs->mp3_delay_set = kInitialFrontendSettings.mp3_delay_set;
    fs->enc_delay = kInitialFrontendSettings.enc_delay;
    fs->enc_padding = kInitialFrontendSettings.enc_padding;
}
