// Minimal stand-ins for routines of stages not built yet. Each returns a
// neutral value; the stage that builds the real routine deletes its
// stand-in here.
#include "encoder_state.h"
#include "presets.h"

// Encoding calls: nothing to flush.
int mupa_encode_flush(mupa_settings* /*settings*/, unsigned char* /*mp3buf*/, int /*size*/) {
    return 0;
}

// Presets: nothing applied.
int apply_preset(mupa_settings* /*settings*/, int id) { return id; }

int mupa_set_preset_expopts(mupa_settings* /*settings*/, int /*v*/) { return 0; }
