// Frame size in bits of the frame about to be written.
#include "bitstream/frame_size.h"

#include <cassert>
#include <cstdint>

#include "encoder_state.h"
#include "mupa.h"

int getframebits(const mupa_settings* settings, int* bits_per_frame, int* mean_bits) {
    const encoder_state* state = settings->internal_state;
    assert(settings->out_samplerate > 0);
    assert(state->bitrate_index >= 0 && state->bitrate_index < 16);
    const int kbps = state->bitrate_index != 0 ? bitrate_table[settings->version][state->bitrate_index]
                                             : settings->brate;
    // 64-bit product: a free-format bitrate is not bounded by the table.
    const int64_t bytes =
        static_cast<int64_t>(settings->version + 1) * 72000 * kbps / settings->out_samplerate + state->padding;
    const int bits = static_cast<int>(8 * bytes);
    const int mean = (bits - 8 * state->sideinfo_bytes) / state->granules_per_frame;
    *bits_per_frame = bits;
    *mean_bits = mean;
    return mean;
}
