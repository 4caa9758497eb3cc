// Minimal stand-ins for routines of stages not built yet. Each returns a
// neutral value; the stage that builds the real routine deletes its
// stand-in here.
#include "encoder_state.h"

// Encoding calls: nothing to flush.
int mupa_encode_flush(mupa_settings* settings, unsigned char* /*mp3buf*/, int /*size*/) {
    if (mupa_ready_state(settings) == nullptr) return mupa_err_not_initialised;
    return 0;
}

// Encoding calls: nothing queued at the start of a stream.
int mupa_init_bitstream(mupa_settings* /*settings*/) { return 0; }
