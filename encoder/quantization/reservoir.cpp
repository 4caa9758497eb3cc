// Bit reservoir and granule bit allocation.
#include "quantization/reservoir.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "encoder_state.h"
#include "mupa.h"

namespace {

inline bool experimental_model_on(const encoder_state* state) { return state->yb_psy.enabled != 0; }

// Size of the frame buffer in bits: the frame at the given bitrate (bit/s) for
// frames of the given samples, rounded to whole bytes.
inline int frame_buffer_bits(double bits_per_second, int samplerate, double samples) {
    // At 320000 bit/s, 44100 Hz and 1152 samples the frame has 8359.2 bits, or 1044.9 bytes. That
    // rounds to 1045 bytes, and the result is 8360 bits.
    return 8 * static_cast<int>(bits_per_second / (samplerate / samples) / 8 + 0.5);
}

}  // namespace

int ResvFrameBegin(mupa_settings* settings, encoder_side_info* l3_side, int mean_bits,
                   int bits_per_frame) {
    encoder_state* state = settings->internal_state;
    const int limit = settings->version == 1 ? RESV_LIMIT_MPEG1 : RESV_LIMIT_MPEG2;

    int maxmp3buf;
    if (settings->brate > 319) {
        maxmp3buf = frame_buffer_bits(settings->brate * 1000.0, settings->out_samplerate, 1152.0);
    } else if (settings->strict_ISO) {
        maxmp3buf = settings->version == 1 ? frame_buffer_bits(320000.0, settings->out_samplerate, 1152.0)
                                      : frame_buffer_bits(160000.0, settings->out_samplerate, 576.0);
    } else {
        maxmp3buf = 8 * 1440;
    }

    // A frame larger than the buffer would make the difference negative, so the reservoir is
    // closed. Otherwise a frame of 3344 bits in a buffer of 11520 leaves 8176, which limit may cut
    // further.
    if (bits_per_frame > maxmp3buf || settings->disable_reservoir)
        state->reservoir_max = 0;
    else
        state->reservoir_max = std::min(maxmp3buf - bits_per_frame, limit);

    // Only the part of ResvSize that this bitrate's reservoir can hold counts. ResvSize itself is
    // not changed, so the rate loops can call this for one bitrate after another to compare
    // budgets.
    const int full_frame_bits =
        std::min(mean_bits * state->granules_per_frame + std::min(state->ResvSize, state->reservoir_max),
                 maxmp3buf);
    l3_side->resv_drain_pre = 0;
    return full_frame_bits;
}

void ResvMaxBits(const mupa_settings* settings, int mean_bits, int* targ_bits, int* extra_bits) {
    const encoder_state* state = settings->internal_state;
    const int resv_size = state->ResvSize;
    const int resv_max = state->reservoir_max;
    int targ = mean_bits;
    int add;

    // A nearly full reservoir is spent at once; otherwise the granule saves 10 percent.
    if (resv_size > (resv_max * 9) / 10) {
        // With a maximum of 4000 and 3800 bits stored, the excess over 3600 is 200, and the target
        // rises by that amount.
        add = resv_size - (resv_max * 9) / 10;
        targ += add;
    } else {
        add = 0;
        if (!settings->disable_reservoir) targ = static_cast<int>(mean_bits - 0.1 * mean_bits);
    }

    // At most 60 percent of the reservoir's capacity may be lent, less what the target has already
    // taken. In the same case that is min(3800, 2400) - 200 = 2200.
    const int extra = std::min(resv_size, (resv_max * 6) / 10) - add;
    *targ_bits = targ;
    *extra_bits = extra > 0 ? extra : 0;
}

int on_pe(mupa_settings* settings, const double pe[2][2], const encoder_side_info* l3_side,
          int targ_bits[2], int mean_bits, int gr) {
    const encoder_state* state = settings->internal_state;
    const int channels = state->out_channels;
    assert(channels == 1 || channels == 2);
    assert(gr == 0 || gr == 1);
    int tbits, extra_bits;
    int add_bits[2] = {0, 0};

    ResvMaxBits(settings, mean_bits, &tbits, &extra_bits);
    const int max_bits = std::min(tbits + extra_bits, MAX_GRANULE_BITS);

    const int m = mean_bits / channels;
    const bool yb = experimental_model_on(state);
    int sum = 0;
    for (int ch = 0; ch < channels; ++ch) {
        targ_bits[ch] = std::min(MAX_GRANULE_BITS, tbits / channels);
        int add;
        if (yb) {
            // An entropy of 700 is neutral here. A target of 600 with entropy 1050 gives 900 - 600
            // = 300 extra bits.
            add = static_cast<int>(targ_bits[ch] * pe[gr][ch] / 700.0 - targ_bits[ch]);
        } else {
            add = static_cast<int>((pe[gr][ch] - 750) / 1.4);
            // Short blocks need a minimum of extra bits against pre-echo.
            if (l3_side->gr[gr][ch].block_type == 2 && add < m / 2) add = m / 2;
        }
        if (add > (3 * m) / 2) add = (3 * m) / 2;
        if (add < 0) add = 0;
        if (targ_bits[ch] + add > MAX_GRANULE_BITS) add = std::max(0, MAX_GRANULE_BITS - targ_bits[ch]);
        add_bits[ch] = add;
        sum += add;
    }
    // The additions shrink in proportion: with 300 bits available, wishes of 400 and 200 become
    // 200 and 100. extra_bits is never negative, so sum is above zero when it divides.
    if (sum > extra_bits) {
        for (int ch = 0; ch < channels; ++ch) add_bits[ch] = extra_bits * add_bits[ch] / sum;
    }
    for (int ch = 0; ch < channels; ++ch) targ_bits[ch] += add_bits[ch];
    return max_bits;
}

void reduce_side(int targ_bits[2], double side_energy_share, int mean_bits, int max_bits) {
    // Share of the bits to move: 0.33 of the total at no side energy, none at half.
    float fac = static_cast<float>(0.33 * (0.5 - side_energy_share) / 0.5);
    if (fac < 0.0f) fac = 0.0f;
    if (fac > 0.5f) fac = 0.5f;

    // Half of fac times the total moves. Targets of 1000 and 1000 with no side energy give 0.33 *
    // 0.5 * 2000 = 330.
    int move_bits = static_cast<int>(fac * 0.5 * (targ_bits[0] + targ_bits[1]));
    if (move_bits > MAX_GRANULE_BITS - targ_bits[0]) move_bits = MAX_GRANULE_BITS - targ_bits[0];
    if (move_bits < 0) move_bits = 0;

    // The side channel keeps at least 125 bits.
    if (targ_bits[1] >= 125) {
        if (targ_bits[1] - move_bits > 125) {
            // The mid channel gains only while it is below mean_bits, the mean of the whole
            // granule. Otherwise the side channel still gives up the bits and the granule's total
            // falls.
            if (targ_bits[0] < mean_bits) targ_bits[0] += move_bits;
            targ_bits[1] -= move_bits;
        } else {
            // With 200 side bits and 330 to move, only 75 go over and 125 stay.
            targ_bits[0] += targ_bits[1] - 125;
            targ_bits[1] = 125;
        }
    }

    const int sum = targ_bits[0] + targ_bits[1];
    if (sum > max_bits) {
        targ_bits[0] = (max_bits * targ_bits[0]) / sum;
        targ_bits[1] = (max_bits * targ_bits[1]) / sum;
    }
}

void ResvAdjust(encoder_state* state, const granule_coding* gi, encoder_side_info* /*l3_side*/,
                int mean_bits) {
    // A mean of 1672 bits in stereo credits 836 per channel, so a channel of 700 bits adds 136. A
    // longer one draws the reservoir down.
    state->ResvSize += mean_bits / state->out_channels - gi->part2_3_length;
}

void ResvFrameEnd(encoder_state* state, encoder_side_info* l3_side, int mean_bits) {
    // Halving an odd mean between two channels lost one bit.
    if (state->out_channels == 2 && (mean_bits & 1)) state->ResvSize += 1;

    l3_side->resv_drain_post = 0;
    l3_side->resv_drain_pre = 0;

    // Remainder toward zero, so it follows the sign of ResvSize.
    int stuffing = state->ResvSize % 8;
    // Take 1003 bits stored and a maximum of 800. The remainder is 3 and the excess 200, so 203
    // bits are drained and 800 stay. This uses the reservoir_max set by the last ResvFrameBegin.
    const int over = (state->ResvSize - stuffing) - state->reservoir_max;
    if (over > 0) stuffing += over;

    l3_side->resv_drain_post = stuffing;
    state->ResvSize -= stuffing;
}
