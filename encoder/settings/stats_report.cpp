// Configuration report, listing of the internal switches, and the bitrate,
// stereo-mode and block-type histograms.
#include "settings/stats_report.h"

#include <cmath>
#include <cstring>

#include "encoder_state.h"
#include "mupa.h"

namespace {

// Counts encoded frames in two histograms held by encoder_state and turns the encoder's settings
// into readable reports. updateStats adds a frame both to the row of its bitrate index and to the
// totals row, so the count getters copy cells without summing. clear_stats zeroes both tables and
// starts a new count. A getter called with null settings, a null array or no internal state leaves
// the caller's array untouched. The two print functions read settings and state, send their text
// through mupa_msgf and do not use the histograms.
constexpr int HIST_BITRATES = 14;  // bitrate indices 1-14 reported by the getters

// Joint entry check of the getters. A missing internal state also comes back as null, because that
// pointer is returned unchanged, so one null test in the caller covers all three cases.
const encoder_state* hist_state(const mupa_settings* settings, const void* array) {
    if (settings == nullptr || array == nullptr) return nullptr;
    return settings->internal_state;
}

// Unlisted values get a text too, so the result can go straight to a %s.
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

// The numbering is not in version order: 1 is MPEG-1, 0 is MPEG-2 and 2 is MPEG-2.5. The same
// number selects the row of bitrate_table in mupa_bitrate_kbps.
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

void clear_stats(encoder_state* state) {
    // sizeof covers the whole table only while these members are arrays; with pointers it would
    // clear just the size of a pointer.
    std::memset(state->stereo_mode_hist, 0, sizeof state->stereo_mode_hist);
    std::memset(state->block_type_hist, 0, sizeof state->block_type_hist);
}

void updateStats(encoder_state* state) {
    const int b = state->bitrate_index;
    // Index 15 has to be refused along with larger ones: it is the totals row, and a frame stored
    // there would be counted twice in the totals.
    if (b < 0 || b >= HIST_TOTAL_ROW) return;

    // Column 4 counts every accepted frame, mono included, so it can exceed the sum of columns
    // 0-3, which grow for two-channel frames with a mode_ext of 0-3.
    state->stereo_mode_hist[b][4]++;
    state->stereo_mode_hist[HIST_TOTAL_ROW][4]++;
    if (state->out_channels == 2 && state->mode_ext >= 0 && state->mode_ext <= 3) {
        state->stereo_mode_hist[b][state->mode_ext]++;
        state->stereo_mode_hist[HIST_TOTAL_ROW][state->mode_ext]++;
    }
    // A stereo frame with two granules adds 4 to column 5, one for each granule and channel. The
    // limits of 2 keep the indices within two granules and two channels whatever the state holds.
    for (int gr = 0; gr < state->granules_per_frame && gr < 2; ++gr) {
        for (int ch = 0; ch < state->out_channels && ch < 2; ++ch) {
            const granule_coding& gi = state->l3_side.gr[gr][ch];
            // The mixed flag takes precedence over the block type, so a mixed granule is counted
            // in column 4 and not under its own type.
            const int t = gi.mixed_block_flag ? static_cast<int>(hist_mixed) : gi.block_type;
            // Leaving before any increment keeps column 5 equal to the sum of columns 0-4 in each
            // row.
            if (t < 0 || t > hist_mixed) continue;
            state->block_type_hist[b][t]++;
            state->block_type_hist[b][5]++;
            state->block_type_hist[HIST_TOTAL_ROW][t]++;
            state->block_type_hist[HIST_TOTAL_ROW][5]++;
        }
    }
}

// Slot i holds the frames of bitrate index i + 1, so index 9 lands in slot 8. Frames with index 0
// are in the totals row but are not reported here.
void mupa_bitrate_hist(const mupa_settings* settings, int bitrate_count[14]) {
    const encoder_state* state = hist_state(settings, bitrate_count);
    if (state == nullptr) return;
    for (int i = 0; i < HIST_BITRATES; ++i) bitrate_count[i] = state->stereo_mode_hist[i + 1][4];
}

// Gives the bitrate that belongs to each slot of mupa_bitrate_hist, using the same shift by one.
// The values come from a table, not from counted frames, and a version outside 0-2 fills the array
// with zeros.
void mupa_bitrate_kbps(const mupa_settings* settings, int bitrate_kbps[14]) {
    const encoder_state* state = hist_state(settings, bitrate_kbps);
    if (state == nullptr) return;
    const int row = settings->version;
    for (int i = 0; i < HIST_BITRATES; ++i)
        bitrate_kbps[i] = row >= 0 && row <= 2 ? bitrate_table[row][i + 1] : 0;
}

// Reads the totals row, so frames with bitrate index 0 are included, unlike in the getters split
// by bitrate.
void mupa_stereo_mode_hist(const mupa_settings* settings, int stereo_mode_count[4]) {
    const encoder_state* state = hist_state(settings, stereo_mode_count);
    if (state == nullptr) return;
    for (int k = 0; k < 4; ++k) stereo_mode_count[k] = state->stereo_mode_hist[HIST_TOTAL_ROW][k];
}

void mupa_bitrate_stereo_mode_hist(const mupa_settings* settings, int bitrate_stmode_count[14][4]) {
    const encoder_state* state = hist_state(settings, bitrate_stmode_count);
    if (state == nullptr) return;
    for (int i = 0; i < HIST_BITRATES; ++i)
        for (int k = 0; k < 4; ++k) bitrate_stmode_count[i][k] = state->stereo_mode_hist[i + 1][k];
}

void mupa_block_type_hist(const mupa_settings* settings, int btype_count[6]) {
    const encoder_state* state = hist_state(settings, btype_count);
    if (state == nullptr) return;
    for (int k = 0; k < 6; ++k) btype_count[k] = state->block_type_hist[HIST_TOTAL_ROW][k];
}

// Column 5 of each slot is the number of granules counted at that bitrate, which lets a caller
// work out shares without adding up the types.
void mupa_bitrate_block_type_hist(const mupa_settings* settings, int bitrate_btype_count[14][6]) {
    const encoder_state* state = hist_state(settings, bitrate_btype_count);
    if (state == nullptr) return;
    for (int i = 0; i < HIST_BITRATES; ++i)
        for (int k = 0; k < 6; ++k) bitrate_btype_count[i][k] = state->block_type_hist[i + 1][k];
}

// ---------------------------------------------------------------- printouts

void mupa_print_config(mupa_settings* settings) {
    if (settings == nullptr || settings->internal_state == nullptr) return;
    encoder_state* state = settings->internal_state;
    const double out_samplerate = settings->out_samplerate;
    // The ratio is input rate over output rate: an output of 22050 Hz with a ratio of 2 gives an
    // input of 44100 Hz, printed as 44.1 kHz.
    const double in_samplerate = settings->out_samplerate * state->resample_ratio;

    mupa_msgf(state, "MUPA version %s (%s)\n", get_mupa_version(), get_mupa_url());

    // The mask leaves out bit 0x01, so a processor reporting i387 alone prints no feature line.
    if (state->cpu_features & 0x1E) {
        mupa_msgf(state, "CPU features:");
        if (state->cpu_features & 0x01) mupa_msgf(state, " i387");
        if (state->cpu_features & 0x02) mupa_msgf(state, ", MMX");
        if (state->cpu_features & 0x04) mupa_msgf(state, ", 3DNow!");
        if (state->cpu_features & 0x08) mupa_msgf(state, ", SIMD");
        if (state->cpu_features & 0x10) mupa_msgf(state, ", SIMD2");
        mupa_msgf(state, "\n");
    }

    if (settings->num_channels == 2 && state->out_channels == 1)
        mupa_msgf(state, "Autoconverting from stereo to mono. Setting encoding to mono mode.\n");

    if (state->resample_ratio != 1.0f)
        mupa_msgf(state, "Resampling:  input %g kHz  output %g kHz\n", 1.e-3 * in_samplerate,
                  1.e-3 * out_samplerate);

    if (state->filter_type != 0) {
        mupa_msgf(state, "polyphase filters disabled\n");
    } else {
        // Band edges are stored as fractions of half the output rate: 0.5 at 44100 Hz is printed
        // as 11025 Hz. The highpass is tested by its end, so a band that starts at 0 is still
        // reported.
        if (state->highpass_end > 0.0)
            mupa_msgf(state, "Using polyphase highpass filter, transition band: %5.0f Hz - %5.0f Hz\n",
                      0.5 * state->highpass_start * out_samplerate,
                      0.5 * state->highpass_end * out_samplerate);
        if (state->lowpass_start > 0.0)
            mupa_msgf(state, "Using polyphase lowpass  filter, transition band: %5.0f Hz - %5.0f Hz\n",
                      0.5 * state->lowpass_start * out_samplerate,
                      0.5 * state->lowpass_end * out_samplerate);
        else
            mupa_msgf(state, "polyphase lowpass filter disabled\n");
    }

    if (settings->free_format) {
        mupa_msgf(state, "Warning: many decoders cannot handle free format bitstreams\n");
        // Nested because the second warning adds to the first; 320 kbps itself does not trigger
        // it.
        if (settings->brate > 320)
            mupa_msgf(state, "Warning: many decoders cannot handle free format bitrates >320 kbps "
                           "(see documentation)\n");
    }
}

void mupa_print_internals(mupa_settings* settings) {
    if (settings == nullptr || settings->internal_state == nullptr) return;
    encoder_state* state = settings->internal_state;

    mupa_msgf(state, "\nmisc:\n\n");
    mupa_msgf(state, "\tscaling: %f\n", static_cast<double>(settings->scale));
    mupa_msgf(state, "\tch0 (left) scaling: %f\n", static_cast<double>(settings->scale_left));
    mupa_msgf(state, "\tch1 (right) scaling: %f\n", static_cast<double>(settings->scale_right));
    mupa_msgf(state, "\tfilter type: %d\n", state->filter_type);
    mupa_msgf(state, "\tquantization: %s\n", state->quantization ? "xr^3/4" : "ISO");
    // Values other than 1 and 2 are all shown as normal.
    const char* search = state->huffman_search == 1   ? "best (outside loop)"
                         : state->huffman_search == 2 ? "best (inside loop, slow)"
                                                    : "normal";
    mupa_msgf(state, "\thuffman search: %s\n", search);
    mupa_msgf(state, "\texperimental X=%d Y=%d Z=%d\n", settings->experimentalX, settings->experimentalY,
              settings->experimentalZ);
    mupa_msgf(state, "\t...\n");

    mupa_msgf(state, "\nstream format:\n\n");
    mupa_msgf(state, "\tMPEG-%s Layer 3\n", mpeg_name(settings->version));
    mupa_msgf(state, "\t%d channel - %s\n", state->out_channels, mode_name(settings->mode));
    mupa_msgf(state, "\tpadding: %s\n", padding_name(settings->padding_type));

    // The default mark is tested first, so free format is not mentioned when VBR is vbr_zq.
    const char* suffix = settings->VBR == vbr_zq ? "(default)" : settings->free_format ? "(free format)" : "";
    switch (settings->VBR) {
        case vbr_off: mupa_msgf(state, "\tconstant bitrate - CBR %s\n", suffix); break;
        case vbr_kv: mupa_msgf(state, "\tvariable bitrate - VBR kv %s\n", suffix); break;
        case vbr_zq: mupa_msgf(state, "\tvariable bitrate - VBR zq %s\n", suffix); break;
        case vbr_abr: mupa_msgf(state, "\tvariable bitrate - ABR %s\n", suffix); break;
        case vbr_kvzq: mupa_msgf(state, "\tvariable bitrate - VBR kvzq %s\n", suffix); break;
        default: mupa_msgf(state, "\t ?? oops, some new one ?? \n"); break;
    }
    if (settings->bWriteVbrTag) mupa_msgf(state, "\tusing MUPA Tag\n");
    mupa_msgf(state, "\t...\n");

    mupa_msgf(state, "\npsychoacoustic:\n\n");
    // psy, vbr and ath may be null here; each then prints as 0, so a 0 in the listing can also
    // mean that the structure does not exist.
    const double tonality_limit = state->psy != nullptr ? state->psy->tonality_limit : 0.0;
    mupa_msgf(state, "\ttonality estimation limit: %f Hz\n", tonality_limit);
    mupa_msgf(state, "\tusing short blocks: %s\n", short_blocks_name(settings->short_blocks));
    const double mask_adjust = state->vbr != nullptr ? state->vbr->mask_adjust : 0.0;
    mupa_msgf(state, "\tadjust masking: %f dB\n", mask_adjust);
    mupa_msgf(state, "\tpsymodel: %d\n", state->psymodel);
    mupa_msgf(state, "\tnoise shaping: %d\n", state->noise_shaping);
    mupa_msgf(state, "\t ^ amplification: %d\n", state->amplification_mode);
    mupa_msgf(state, "\t ^ stopping: %d\n", state->stopping_rule);

    // The order decides when several switches are set: noATH hides ATHonly, which in turn hides
    // ATHshort.
    const char* ath = settings->noATH      ? "not used"
                      : settings->ATHonly  ? "the only masking"
                      : settings->ATHshort ? "the only masking for short blocks"
                                      : "using";
    mupa_msgf(state, "\tATH: %s\n", ath);
    mupa_msgf(state, "\t ^ type: %d\n", static_cast<int>(settings->ATHtype));
    mupa_msgf(state, "\t ^ adjust type: %d\n", state->ath != nullptr ? state->ath->adjust_type : 0);
    mupa_msgf(state, "\t ^ adapt threshold type: %d\n", static_cast<int>(settings->athaa_loudapprox));

    if (state->yb_psy.enabled) {
        mupa_msgf(state, "\texperimental psy tunings by Yelena Brask\n");
        // The gains are stored as power factors and shown in decibels: 1 gives 0 dB and 2 gives
        // about 3.01 dB.
        mupa_msgf(state, "\t   adjust masking bass=%g dB, alto=%g dB, treble=%g dB, sfb21=%g dB\n",
                  10 * std::log10(static_cast<double>(state->yb_psy.bass_gain)),
                  10 * std::log10(static_cast<double>(state->yb_psy.alto_gain)),
                  10 * std::log10(static_cast<double>(state->yb_psy.treble_gain)),
                  10 * std::log10(static_cast<double>(state->yb_psy.sfb21_gain)));
    }

    mupa_msgf(state, "\tusing temporal masking effect: %s\n", settings->useTemporal ? "yes" : "no");
    mupa_msgf(state, "\tinterchannel masking ratio: %f\n", static_cast<double>(settings->interChRatio));
    mupa_msgf(state, "\t...\n");
    mupa_msgf(state, "\n");
}
