// Configuration report, listing of the internal switches, and the bitrate,
// stereo-mode and block-type histograms.
#include "stats_report.h"

#include <cmath>
#include <cstring>

#include "encoder_state.h"
#include "mupa.h"

namespace {

// Keeps per-bitrate statistics of the encoded frames and prints the encoder's configuration. For
// each frame, updateStats raises cells in two tables of encoder_state, whose rows are bitrate
// indices and whose last row holds running totals; clear_stats resets them. The getters pass
// through hist_state and then copy rows into the caller's arrays, leaving out row 0.
// mupa_print_config reports what a user would want to know, mupa_print_internals lists the
// switches in groups, and both return silently without settings or internal state.
constexpr int HIST_BITRATES = 14;  // bitrate indices 1-14 reported by the getters

// The array is passed as an untyped pointer because it is tested for null and nothing else, so
// getters with one- and two-dimensional arrays can share the check.
const encoder_state* hist_state(const mupa_settings* settings, const void* array) {
    if (settings == nullptr || array == nullptr) return nullptr;
    return settings->internal_state;
}

const char* mode_name(int mode) {
    switch (mode) {
        case 0: return "stereo";
        case 1: return "joint stereo";
        case 2: return "dual channel";
        case 3: return "mono";
        case 4: return "not set (error)";
        default: return "unknown (error)";
    }
}

// The fallback text keeps an unexpected setting visible in the listing instead of handing a null
// to %s.
const char* padding_name(int padding) {
    switch (padding) {
        case 0: return "off";
        case 1: return "all";
        case 2: return "auto";
        default: return "(error)";
    }
}

const char* short_blocks_name(int policy) {
    switch (policy) {
        case 0: return "allowed";
        case 1: return "channel coupled";
        case 2: return "dispensed";
        case 3: return "forced";
        default: return "?";
    }
}

// Versions 0-2 are also the rows of bitrate_table, so a change of numbering here has to be matched
// there.
const char* mpeg_name(int version) {
    switch (version) {
        case 1: return "1";
        case 0: return "2";
        case 2: return "2.5";
        default: return "?";
    }
}

}  // namespace

// ---------------------------------------------------------------- statistics

void clear_stats(encoder_state* gfc) {
    // Both tables are cleared together, since updateStats fills them from the same frames and
    // their rows should describe the same set.
    std::memset(gfc->stereo_mode_hist, 0, sizeof gfc->stereo_mode_hist);
    std::memset(gfc->block_type_hist, 0, sizeof gfc->block_type_hist);
}

void updateStats(encoder_state* gfc) {
    const int b = gfc->bitrate_index;
    // Row 15 is reserved for the totals, so the highest index accepted is 14. A refused frame
    // changes neither table.
    if (b < 0 || b >= HIST_TOTAL_ROW) return;

    // For a two-channel frame with index 9 and mode_ext 2, rows 9 and 15 each gain one in column 4
    // and one in column 2.
    gfc->stereo_mode_hist[b][4]++;
    gfc->stereo_mode_hist[HIST_TOTAL_ROW][4]++;
    // mode_ext serves directly as the column number, so it must be 0-3; 4 would raise the column
    // that counts all frames a second time.
    if (gfc->out_channels == 2 && gfc->mode_ext >= 0 && gfc->mode_ext <= 3) {
        gfc->stereo_mode_hist[b][gfc->mode_ext]++;
        gfc->stereo_mode_hist[HIST_TOTAL_ROW][gfc->mode_ext]++;
    }
    // Block types are counted per granule and channel, not per frame, so these numbers are not
    // comparable with the frame counts above.
    for (int gr = 0; gr < gfc->granules_per_frame && gr < 2; ++gr) {
        for (int ch = 0; ch < gfc->out_channels && ch < 2; ++ch) {
            const granule_coding& gi = gfc->l3_side.gr[gr][ch];
            // A mixed granule has a block type as well; testing the flag first gives it one column
            // and avoids counting it twice.
            const int t = gi.mixed_block_flag ? static_cast<int>(hist_mixed) : gi.block_type;
            if (t < 0 || t > hist_mixed) continue;
            // The four increments belong together: type and sum, each in the bitrate's row and in
            // the totals row. The getters rely on this, as they add up nothing themselves.
            gfc->block_type_hist[b][t]++;
            gfc->block_type_hist[b][5]++;
            gfc->block_type_hist[HIST_TOTAL_ROW][t]++;
            gfc->block_type_hist[HIST_TOTAL_ROW][5]++;
        }
    }
}

void mupa_bitrate_hist(const mupa_settings* settings, int bitrate_count[14]) {
    const encoder_state* gfc = hist_state(settings, bitrate_count);
    if (gfc == nullptr) return;
    // Row 0 is skipped by the + 1, so the 14 slots can sum to less than the number of frames
    // counted in the totals row.
    for (int i = 0; i < HIST_BITRATES; ++i) bitrate_count[i] = gfc->stereo_mode_hist[i + 1][4];
}

void mupa_bitrate_kbps(const mupa_settings* settings, int bitrate_kbps[14]) {
    const encoder_state* gfc = hist_state(settings, bitrate_kbps);
    if (gfc == nullptr) return;
    // The version is checked before it is used as a row, and an unknown one yields 0 kbps in every
    // slot. Slot i matches slot i of the per-bitrate counts.
    const int row = settings->version;
    for (int i = 0; i < HIST_BITRATES; ++i)
        bitrate_kbps[i] = row >= 0 && row <= 2 ? bitrate_table[row][i + 1] : 0;
}

void mupa_stereo_mode_hist(const mupa_settings* settings, int stereo_mode_count[4]) {
    const encoder_state* gfc = hist_state(settings, stereo_mode_count);
    if (gfc == nullptr) return;
    // Mono frames raise none of these four columns, so the sum is the number of two-channel frames
    // with a valid mode_ext.
    for (int k = 0; k < 4; ++k) stereo_mode_count[k] = gfc->stereo_mode_hist[HIST_TOTAL_ROW][k];
}

void mupa_bitrate_stereo_mode_hist(const mupa_settings* settings, int bitrate_stmode_count[14][4]) {
    const encoder_state* gfc = hist_state(settings, bitrate_stmode_count);
    if (gfc == nullptr) return;
    for (int i = 0; i < HIST_BITRATES; ++i)
        for (int k = 0; k < 4; ++k) bitrate_stmode_count[i][k] = gfc->stereo_mode_hist[i + 1][k];
}

void mupa_block_type_hist(const mupa_settings* settings, int btype_count[6]) {
    const encoder_state* gfc = hist_state(settings, btype_count);
    if (gfc == nullptr) return;
    // Six values are copied: five block types and, in the last, their sum.
    for (int k = 0; k < 6; ++k) btype_count[k] = gfc->block_type_hist[HIST_TOTAL_ROW][k];
}

void mupa_bitrate_block_type_hist(const mupa_settings* settings, int bitrate_btype_count[14][6]) {
    const encoder_state* gfc = hist_state(settings, bitrate_btype_count);
    if (gfc == nullptr) return;
    for (int i = 0; i < HIST_BITRATES; ++i)
        for (int k = 0; k < 6; ++k) bitrate_btype_count[i][k] = gfc->block_type_hist[i + 1][k];
}

// ---------------------------------------------------------------- printouts

void mupa_print_config(mupa_settings* gfp) {
    if (gfp == nullptr || gfp->internal_state == nullptr) return;
    encoder_state* gfc = gfp->internal_state;
    const double out_samplerate = gfp->out_samplerate;
    // The input rate is derived from the output rate and the ratio, so 32000 Hz with a ratio of
    // 1.5 is shown as an input of 48 kHz.
    const double in_samplerate = gfp->out_samplerate * gfc->resample_ratio;

    mupa_msgf(gfc, "MUPA version %s (%s)\n", get_mupa_version(), get_mupa_url());

    // Bits 0x02 to 0x10 decide whether the line appears at all; i387 is named only alongside at
    // least one of them.
    if (gfc->cpu_features & 0x1E) {
        mupa_msgf(gfc, "CPU features:");
        if (gfc->cpu_features & 0x01) mupa_msgf(gfc, " i387");
        if (gfc->cpu_features & 0x02) mupa_msgf(gfc, ", MMX");
        if (gfc->cpu_features & 0x04) mupa_msgf(gfc, ", 3DNow!");
        if (gfc->cpu_features & 0x08) mupa_msgf(gfc, ", SIMD");
        if (gfc->cpu_features & 0x10) mupa_msgf(gfc, ", SIMD2");
        mupa_msgf(gfc, "\n");
    }

    if (gfp->num_channels == 2 && gfc->out_channels == 1)
        mupa_msgf(gfc, "Autoconverting from stereo to mono. Setting encoding to mono mode.\n");

    // An exact comparison: a ratio that differs from 1 at all is reported as resampling.
    if (gfc->resample_ratio != 1.0f)
        mupa_msgf(gfc, "Resampling:  input %g kHz  output %g kHz\n", 1.e-3 * in_samplerate,
                  1.e-3 * out_samplerate);

    if (gfc->filter_type != 0) {
        mupa_msgf(gfc, "polyphase filters disabled\n");
    } else {
        // The factor 0.5 turns a fraction of half the sample rate into hertz: 0.25 at 48000 Hz is
        // 6000 Hz. An inactive highpass prints nothing, while an inactive lowpass gets its own
        // line.
        if (gfc->highpass_end > 0.0)
            mupa_msgf(gfc, "Using polyphase highpass filter, transition band: %5.0f Hz - %5.0f Hz\n",
                      0.5 * gfc->highpass_start * out_samplerate,
                      0.5 * gfc->highpass_end * out_samplerate);
        if (gfc->lowpass_start > 0.0)
            mupa_msgf(gfc, "Using polyphase lowpass  filter, transition band: %5.0f Hz - %5.0f Hz\n",
                      0.5 * gfc->lowpass_start * out_samplerate,
                      0.5 * gfc->lowpass_end * out_samplerate);
        else
            mupa_msgf(gfc, "polyphase lowpass filter disabled\n");
    }

    if (gfp->free_format) {
        mupa_msgf(gfc, "Warning: many decoders cannot handle free format bitstreams\n");
        // Checked inside the free format branch, so a high brate without free format brings no
        // warning.
        if (gfp->brate > 320)
            mupa_msgf(gfc, "Warning: many decoders cannot handle free format bitrates >320 kbps "
                           "(see documentation)\n");
    }
}

void mupa_print_internals(mupa_settings* gfp) {
    if (gfp == nullptr || gfp->internal_state == nullptr) return;
    encoder_state* gfc = gfp->internal_state;

    mupa_msgf(gfc, "\nmisc:\n\n");
    mupa_msgf(gfc, "\tscaling: %f\n", static_cast<double>(gfp->scale));
    mupa_msgf(gfc, "\tch0 (left) scaling: %f\n", static_cast<double>(gfp->scale_left));
    mupa_msgf(gfc, "\tch1 (right) scaling: %f\n", static_cast<double>(gfp->scale_right));
    mupa_msgf(gfc, "\tfilter type: %d\n", gfc->filter_type);
    mupa_msgf(gfc, "\tquantization: %s\n", gfc->quantization ? "xr^3/4" : "ISO");
    // Anything but 1 or 2, including values out of range, is listed as normal.
    const char* search = gfc->huffman_search == 1   ? "best (outside loop)"
                         : gfc->huffman_search == 2 ? "best (inside loop, slow)"
                                                    : "normal";
    mupa_msgf(gfc, "\thuffman search: %s\n", search);
    mupa_msgf(gfc, "\texperimental X=%d Y=%d Z=%d\n", gfp->experimentalX, gfp->experimentalY,
              gfp->experimentalZ);
    mupa_msgf(gfc, "\t...\n");

    mupa_msgf(gfc, "\nstream format:\n\n");
    mupa_msgf(gfc, "\tMPEG-%s Layer 3\n", mpeg_name(gfp->version));
    mupa_msgf(gfc, "\t%d channel - %s\n", gfc->out_channels, mode_name(gfp->mode));
    mupa_msgf(gfc, "\tpadding: %s\n", padding_name(gfp->padding_type));

    // vbr_zq wins over free format in this choice. The default branch of the switch below prints
    // no suffix.
    const char* suffix = gfp->VBR == vbr_zq ? "(default)" : gfp->free_format ? "(free format)" : "";
    switch (gfp->VBR) {
        case vbr_off: mupa_msgf(gfc, "\tconstant bitrate - CBR %s\n", suffix); break;
        case vbr_kv: mupa_msgf(gfc, "\tvariable bitrate - VBR kv %s\n", suffix); break;
        case vbr_zq: mupa_msgf(gfc, "\tvariable bitrate - VBR zq %s\n", suffix); break;
        case vbr_abr: mupa_msgf(gfc, "\tvariable bitrate - ABR %s\n", suffix); break;
        case vbr_kvzq: mupa_msgf(gfc, "\tvariable bitrate - VBR kvzq %s\n", suffix); break;
        default: mupa_msgf(gfc, "\t ?? oops, some new one ?? \n"); break;
    }
    if (gfp->bWriteVbrTag) mupa_msgf(gfc, "\tusing MUPA Tag\n");
    mupa_msgf(gfc, "\t...\n");

    mupa_msgf(gfc, "\npsychoacoustic:\n\n");
    // The pointer is tested first so that the listing still works when the structure is absent;
    // the 0 printed then is a placeholder, not a setting. vbr and ath are treated the same way
    // below.
    const double tonality_limit = gfc->psy != nullptr ? gfc->psy->tonality_limit : 0.0;
    mupa_msgf(gfc, "\ttonality estimation limit: %f Hz\n", tonality_limit);
    mupa_msgf(gfc, "\tusing short blocks: %s\n", short_blocks_name(gfp->short_blocks));
    const double mask_adjust = gfc->vbr != nullptr ? gfc->vbr->mask_adjust : 0.0;
    mupa_msgf(gfc, "\tadjust masking: %f dB\n", mask_adjust);
    mupa_msgf(gfc, "\tpsymodel: %d\n", gfc->psymodel);
    mupa_msgf(gfc, "\tnoise shaping: %d\n", gfc->noise_shaping);
    mupa_msgf(gfc, "\t ^ amplification: %d\n", gfc->amplification_mode);
    mupa_msgf(gfc, "\t ^ stopping: %d\n", gfc->stopping_rule);

    // The first switch that is set wins, so noATH together with ATHonly is listed as not used.
    const char* ath = gfp->noATH      ? "not used"
                      : gfp->ATHonly  ? "the only masking"
                      : gfp->ATHshort ? "the only masking for short blocks"
                                      : "using";
    mupa_msgf(gfc, "\tATH: %s\n", ath);
    // The cast gives %d the int it expects, whatever type the setting has.
    mupa_msgf(gfc, "\t ^ type: %d\n", static_cast<int>(gfp->ATHtype));
    mupa_msgf(gfc, "\t ^ adjust type: %d\n", gfc->ath != nullptr ? gfc->ath->adjust_type : 0);
    mupa_msgf(gfc, "\t ^ adapt threshold type: %d\n", static_cast<int>(gfp->athaa_loudapprox));

    if (gfc->yb_psy.enabled) {
        mupa_msgf(gfc, "\texperimental psy tunings by Yelena Brask\n");
        // Ten times the base-10 logarithm turns a gain into decibels, so 10 is shown as 10 dB and
        // 0.5 as about -3.01 dB; a gain of 0 has no finite value.
        mupa_msgf(gfc, "\t   adjust masking bass=%g dB, alto=%g dB, treble=%g dB, sfb21=%g dB\n",
                  10 * std::log10(static_cast<double>(gfc->yb_psy.bass_gain)),
                  10 * std::log10(static_cast<double>(gfc->yb_psy.alto_gain)),
                  10 * std::log10(static_cast<double>(gfc->yb_psy.treble_gain)),
                  10 * std::log10(static_cast<double>(gfc->yb_psy.sfb21_gain)));
    }

    mupa_msgf(gfc, "\tusing temporal masking effect: %s\n", gfp->useTemporal ? "yes" : "no");
    mupa_msgf(gfc, "\tinterchannel masking ratio: %f\n", static_cast<double>(gfp->interChRatio));
    mupa_msgf(gfc, "\t...\n");
    mupa_msgf(gfc, "\n");
}
