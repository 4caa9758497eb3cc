// Frame encoding driver and the ATH auto-adjustment.
#include "driver/encoder_frame.h"

#include <algorithm>
#include <cmath>

#include "bitstream/bit_writer.h"
#include "bitstream/frame_formatter.h"
#include "encoder_state.h"
#include "analysis/filterbank_mdct.h"
#include "analysis/psymodel.h"
#include "analysis/psymodel_yb.h"
#include "quantization/quantizer.h"
#include "quantization/rate_control.h"
#include "quantization/reservoir.h"
#include "settings/stats_report.h"
#include "tags/vbr_tag_writer.h"

// Turns one frame of buffered samples into coded bytes. For each granule the psychoacoustic model
// gives block types, masking and perceptual entropy; then come the ATH adjustment, the MDCT, the
// left/right or mid/side choice, rate control, formatting and the copy to the caller. The steps
// communicate through encoder_state, so their order matters: block types must be stored before the
// transform and the stereo decision read them. Mask ratios, padding balance, entropy history and
// the ATH factor carry over between frames, so frames must be encoded once each and in stream
// order.
const float fircoef[19] = {
    -0.0207887f, -0.0378413f, -0.0432472f, -0.031183f, 7.79609e-18f, 0.0467745f, 0.10091f,
    0.151365f,   0.187098f,   0.2f,        0.187098f, 0.151365f,    0.10091f,   0.0467745f,
    7.79609e-18f, -0.031183f, -0.0432472f, -0.0378413f, -0.0207887f};

namespace {

// Runs the rate-control loop of the VBR mode.
void rate_control(mupa_settings* settings, double pe[2][2], double side_energy_share[2],
                  masking_ratio ratio[2][2]) {
    switch (settings->VBR) {
        case vbr_abr:
            ABR_iteration_loop(settings, pe, side_energy_share, ratio);
            break;
        case vbr_kv:
        case vbr_zq:
        case vbr_kvzq:
            VBR_iteration_loop(settings, pe, side_energy_share, ratio);
            break;
        default:  // vbr_off and any unknown method
            iteration_loop(settings, pe, side_energy_share, ratio);
            break;
    }
}

// One-time set-up of the first frame: padding balance, filterbank history
// primed with a frame of silence, quantizer tables, ATH adjustment.
void first_frame_setup(mupa_settings* settings, const sample_t* frame_left,
                       const sample_t* frame_right) {
    encoder_state* st = settings->internal_state;
    st->frame_driver_primed = 1;
    const int gpf = st->granules_per_frame;

    // 32-bit arithmetic as the header's length formula; a rate of 0 leaves no remainder.
    const int64_t product = static_cast<int64_t>(settings->version + 1) * 72000 * settings->brate;
    // With version 1, brate 128 and 44100 Hz the product is 18432000 and the remainder 42300. The
    // balance starts at that same value.
    st->pad_remainder = settings->out_samplerate != 0
                            ? static_cast<int>(product % settings->out_samplerate)
                            : 0;
    st->pad_balance = st->pad_remainder;
    // Unless padding is automatic, choose_padding leaves this value alone and it holds for every
    // later frame.
    st->padding = settings->padding_type == padding_all ? 1 : 0;

    // Priming: one frame of zeros, then the first 862 samples of the frame.
    constexpr int PRIME = 576 * 2 + 862;
    // Sized for two granules (2014 samples); with one granule only the first 1438 are filled or
    // zeroed for use. The caller's frame must hold at least 862 readable samples, which the
    // intake's fill threshold ensures.
    sample_t prime[2][PRIME] = {};
    const int lead = 576 * gpf;
    for (int i = 0; i < 862; ++i) prime[0][lead + i] = frame_left[i];
    if (st->out_channels == 2)
        for (int i = 0; i < 862; ++i) prime[1][lead + i] = frame_right[i];
    // These short types serve the priming transform only: the coded granules and channels get
    // their real types before the frame's own mdct_sub48.
    for (auto& row : st->l3_side.gr)
        for (granule_coding& gi : row) gi.block_type = 2;
    mdct_sub48(st, prime[0], prime[1]);

    iteration_init(settings);

    ath_state* ath = st->ath;
    // A fall to 10^-1.2 (about 0.063) per second, expressed per frame: two granules at 44100 Hz
    // give about 0.930. Adjustment type 2 uses it.
    ath->decay_factor = std::pow(10.0, -1.2 * 576 * gpf / settings->out_samplerate);
    ath->adjust_factor = 0.01;
    ath->adjust_floor = 1.0;
}

// Automatic padding: the balance falls by the remainder per frame and each
// wrap-around pads one frame; the first frame is never padded.
void choose_padding(mupa_settings* settings, encoder_state* st) {
    if (settings->padding_type != padding_auto) return;
    // Continuing with remainder 42300 at 44100 Hz: frame one reaches 0 and is not padded, frame
    // two reaches -42300, wraps to 1800 and is padded, frame three wraps to 3600 and is padded
    // too.
    st->pad_balance -= st->pad_remainder;
    if (st->pad_balance < 0) {
        st->pad_balance += settings->out_samplerate;
        st->padding = 1;
    } else {
        st->padding = 0;
    }
}

}  // namespace

// Mid/side decision of a joint-stereo frame: 2 for mid/side, else 0.
int decide_mode_ext(const mupa_settings* settings, const encoder_state* st, double prev_ms_ratio,
                    double next_ms_ratio, const double pe[2][2], const double pe_ms[2][2]) {
    // A stereo or dual-channel header must never carry mid/side data.
    if (settings->mode != mode_joint_stereo || st->out_channels != 2) return 0;
    // Forcing is tested ahead of the block types and ratios, so neither can turn it down.
    if (settings->force_ms) return 2;
    const int gpf = st->granules_per_frame;
    const encoder_side_info& side = st->l3_side;
    // The first and last granule cover the whole frame, as there are at most two. Channels with
    // different block types are kept as left/right.
    if (side.gr[0][0].block_type != side.gr[0][1].block_type ||
        side.gr[gpf - 1][0].block_type != side.gr[gpf - 1][1].block_type)
        return 0;

    const double r0 = st->ms_mask_ratio[0];
    double ave_a, ave_b;
    if (gpf == 2) {
        const double r1 = st->ms_mask_ratio[1];
        // ave_a also takes in the granule on either side of the frame, which damps switching back
        // and forth; ave_b looks at this frame alone.
        ave_a = 0.25 * (prev_ms_ratio + r0 + r1 + next_ms_ratio);
        ave_b = 0.5 * (r0 + r1);
    } else {
        ave_a = 0.33 * (prev_ms_ratio + r0 + next_ms_ratio);
        ave_b = r0;
    }
    double t_a = 0.35;
    double t_b = 0.45;
    if (settings->mode_automs && settings->compression_ratio < 11.025) {
        // The limits shrink linearly with the compression ratio: full at 11.025, about 0.185 and
        // 0.238 at 8.8, and 0 at 6.3 or below, where no non-negative ratio can pass.
        const double f = std::max(0.0, (settings->compression_ratio - 6.3) / 4.725);
        t_a *= f;
        t_b *= f;
    }
    const bool experimental = st->yb_psy.enabled != 0;
    if (!((ave_a < t_a && ave_b < t_b) || experimental)) return 0;

    // Sums truncated to int after every addition.
    int32_t sum_ms = 0;
    int32_t sum_lr = 0;
    for (int gr = 0; gr < gpf; ++gr) {
        for (int ch = 0; ch < 2; ++ch) {
            // Entropies of 100.6 and 200.7 add up to 300 here, not 301, because the first sum is
            // already cut to 100.
            sum_ms = static_cast<int32_t>(sum_ms + pe_ms[gr][ch]);
            sum_lr = static_cast<int32_t>(sum_lr + pe[gr][ch]);
        }
    }
    if (experimental) return sum_ms <= sum_lr ? 2 : 0;
    // Mid/side may cost up to 7 percent more entropy and still win; the experimental tuning above
    // allows no excess.
    return sum_ms <= 1.07 * sum_lr ? 2 : 0;
}

// Perceptual-entropy smoothing of the experimental tuning (CBR and ABR).
void smooth_pe(const mupa_settings* settings, encoder_state* st, double pe[2][2]) {
    if (!st->yb_psy.enabled || (settings->VBR != vbr_off && settings->VBR != vbr_abr)) return;
    float* hist = st->yb_psy.pe_history;
    // Oldest entry first: the shift frees slot 18 for this frame's mean entropy per granule and
    // channel.
    for (int i = 0; i < 18; ++i) hist[i] = hist[i + 1];
    const int gpf = st->granules_per_frame;
    const int nch = st->out_channels;
    float sum = 0.0f;
    for (int gr = 0; gr < gpf; ++gr)
        for (int ch = 0; ch < nch; ++ch) sum += static_cast<float>(pe[gr][ch]);
    hist[18] = sum / static_cast<float>(gpf * nch);
    float f = 0.0f;
    // The symmetric filter weighs the frame nine back most and the newest slightly negatively, so
    // a sudden rise after silence can give a sum below 0. The taps add up to about 0.906: a steady
    // entropy of 670 gives about 607, and the entropies are then scaled by about 1.10.
    for (int i = 0; i < 19; ++i) f += fircoef[i] * hist[i];
    // A history of silence (or worse) leaves the entropies as they are.
    if (!(f > 0.0f)) return;
    for (int gr = 0; gr < gpf; ++gr)
        for (int ch = 0; ch < nch; ++ch) pe[gr][ch] *= 670.0 / f;
}


// Moves ath->adjust_factor once per frame according to the loudness. Types 1 to 3 start from the
// previous frame's factor, so an extra call would speed up its decay. Type 0, an unknown type or
// an unknown loudness method sets it to 1.0.
void adjust_ATH(mupa_settings* settings, const double granule_energy[2][4]) {
    encoder_state* st = settings->internal_state;
    ath_state* ath = st->ath;
    if (ath->adjust_type == 0) {
        ath->adjust_factor = 1.0;
        return;
    }
    const int gpf = st->granules_per_frame;
    const int nch = st->out_channels;
    float loudness;
    if (settings->athaa_loudapprox == 1) {
        double peak = 0.0;
        for (int gr = 0; gr < gpf; ++gr)
            for (int ch = 0; ch < nch; ++ch) peak = std::max(peak, granule_energy[gr][ch]);
        loudness = static_cast<float>(peak * 4.464285714285715e-15);  // 0.25 / 5.6e13
    } else if (settings->athaa_loudapprox == 2) {
        float l[2];
        // A single channel is doubled so that the halving below gives its own loudness, while two
        // channels give their mean: 0.4 and 0.2 become 0.3.
        for (int gr = 0; gr < gpf; ++gr)
            l[gr] = nch == 2 ? st->granule_loudness[gr][0] + st->granule_loudness[gr][1]
                             : 2.0f * st->granule_loudness[gr][0];
        const float level = gpf == 2 ? std::max(l[0], l[1]) : l[0];
        loudness = level * 0.5f;
    } else {
        ath->adjust_factor = 1.0;
        return;
    }

    const bool preset = st->preset_tune.active > 0;
    // x steers the factor; y only decides the preset's ath_switch in type 3.
    const float x = loudness * st->athaa_sensitivity_factor;
    float y = loudness;
    if (preset)
        y = static_cast<float>(loudness * std::pow(10.0, -st->preset_tune.safe_sensitivity_db / 10.0));

    double& af = ath->adjust_factor;
    switch (ath->adjust_type) {
        case 1: {
            // The limits on the root correspond to x above 0.25 and above 0.09. Loud frames
            // restore 1.0 at once, while quieter ones lower the factor by 4.5 or 7 percent per
            // frame down to 0.3 or 0.01.
            const double q = std::sqrt(static_cast<double>(x));
            if (q > 0.5) {
                af = 1.0;
            } else if (q > 0.3) {
                af = std::max(af * 0.955, 0.3);
            } else {
                af = std::max(af * 0.93, 0.01);
            }
            break;
        }
        case 2: {
            // Quantizes x to 1/1024 steps, at least one: x = 0.1 gives 102, or about 0.0996. The
            // factor rises to this level at once but falls only by decay_factor per frame.
            int n = static_cast<int>(std::min(x, 1.0f) * 32768 * 0.03125);
            if (n == 0) n = 1;
            af = std::max(af * ath->decay_factor, n / 1024.0);
            break;
        }
        case 3:
            if (x > 0.03125) {
                // A rise takes two frames: the first loud frame lifts the factor to the floor left
                // by the frame before, and the floor of 1.0 set below lets a second one reach 1.0.
                if (af >= 1.0)
                    af = 1.0;
                else if (af < ath->adjust_floor)
                    af = ath->adjust_floor;
                if (preset) st->preset_tune.ath_switch = y > st->preset_tune.ath_switch_level ? 1 : 0;
                ath->adjust_floor = 1.0;
            } else {
                // The line meets 1.0 at x = 0.03125, so there is no jump at the branch limit.
                const double target = 31.98 * x + 0.000625;
                if (af >= target) {
                    // Falls gradually: from 1.0 towards a target of 0.32 the first step gives
                    // about 0.949.
                    af = std::max(af * (0.075 * target + 0.925), target);
                } else if (ath->adjust_floor >= target) {
                    // A rise is held back to the lower of this target and the previous one. With
                    // factor 0.1, floor 0.2 and target 0.5 the factor becomes 0.2, and 0.5 only if
                    // the next target is as high.
                    af = target;
                } else if (af < ath->adjust_floor) {
                    af = ath->adjust_floor;
                }
                ath->adjust_floor = target;
            }
            break;
        default:
            af = 1.0;
            break;
    }
}

int encode_mp3_frame_room(mupa_settings* settings, const sample_t* frame_left,
                          const sample_t* frame_right, unsigned char* out, int room) {
    encoder_state* st = settings->internal_state;
    const int gpf = st->granules_per_frame;
    const int nch = st->out_channels;
    // The right pointer may be null with one channel; the alias keeps the granule offsets below on
    // a real buffer.
    if (nch < 2) frame_right = frame_left;  // never read for one coded channel

    masking_ratio masking_lr[2][2] = {};
    masking_ratio masking_ms[2][2] = {};
    double pe[2][2] = {};
    double pe_ms[2][2] = {};
    double granule_energy[2][4] = {};
    double side_energy_share[2] = {0.5, 0.5};
    double next_ms_ratio = 0.0;
    double prev_ms_ratio = 0.0;

    st->mode_ext = 0;
    if (!st->frame_driver_primed) first_frame_setup(settings, frame_left, frame_right);
    choose_padding(settings, st);

    if (st->psymodel) {
        // Must be read before the loop overwrites it: until then this slot holds the last granule
        // of the previous frame.
        prev_ms_ratio = st->ms_mask_ratio[gpf - 1];
        for (int gr = 0; gr < gpf; ++gr) {
            const sample_t* const buffers[2] = {frame_left + 576 * gr + 304,
                                                frame_right + 576 * gr + 304};
            int block_types[2] = {0, 0};
            const auto model = st->yb_psy.enabled ? L3psycho_anal_yb : L3psycho_anal;
            const int rc = model(settings, buffers, gr, &st->ms_mask_ratio[gr], &next_ms_ratio,
                                 masking_lr, masking_ms, pe[gr], pe_ms[gr], granule_energy[gr],
                                 block_types);
            if (rc != 0) return mupa_err_psymodel;
            for (int ch = 0; ch < nch; ++ch) st->l3_side.gr[gr][ch].block_type = block_types[ch];
            if (settings->mode == mode_joint_stereo) {
                const double e = granule_energy[gr][2] + granule_energy[gr][3];
                // Entry 3's share of entries 2 and 3: energies of 3 and 1 give 0.25, and silence
                // gives 0 without dividing.
                side_energy_share[gr] = e > 0.0 ? granule_energy[gr][3] / e : e;
            }
        }
    } else {
        for (auto& row : st->l3_side.gr)
            for (granule_coding& gi : row) gi.block_type = 0;
        // Equal entropies on both sides mean the entropy comparison of the stereo decision cannot
        // rule out mid/side.
        for (int gr = 0; gr < 2; ++gr)
            for (int ch = 0; ch < 2; ++ch) pe[gr][ch] = pe_ms[gr][ch] = 700.0;
    }

    adjust_ATH(settings, granule_energy);

    for (auto& row : st->l3_side.gr)
        for (granule_coding& gi : row) gi.mixed_block_flag = 0;

    mdct_sub48(st, frame_left, frame_right);

    st->mode_ext = decide_mode_ext(settings, st, prev_ms_ratio, next_ms_ratio, pe, pe_ms);
    const bool ms = st->mode_ext == 2;
    double(*pe_use)[2] = ms ? pe_ms : pe;
    masking_ratio(*masking)[2] = ms ? masking_ms : masking_lr;

    // Scales the chosen entropies in place, so it has to follow the stereo decision, which
    // compares the unsmoothed ones.
    smooth_pe(settings, st, pe_use);
    rate_control(settings, pe_use, side_energy_share, masking);

    int bits_per_frame = 0;
    int mean_bits = 0;
    getframebits(settings, &bits_per_frame, &mean_bits);
    const int rc = format_bitstream(settings, bits_per_frame);
    if (rc < 0) return rc;
    // A negative result is still followed by the tag and statistics updates, since the frame is
    // already in the bitstream; a formatting error returns before them.
    const int copied = copy_buffer(st, out, room, 1);
    if (settings->bWriteVbrTag) AddVbrFrame(settings);
    updateStats(st);
    return copied;
}

// Leaves frameNum to the caller, which advances it even when the frame fails.
int mupa_encode_mp3_frame(mupa_settings* settings, const sample_t* frame_left,
                          const sample_t* frame_right, unsigned char* out, int out_size) {
    return encode_mp3_frame_room(settings, frame_left, frame_right, out,
                                 mupa_room_left(out_size, 0));
}
