// Parameter set-up: checks and completes the settings, derives the internal
// configuration the frame pipeline reads, and owns the rate tables.
#include "settings/init_params.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "bitstream/bit_writer.h"
#include "quantization/quantizer.h"

const float dbQ0[10] = {-2.0f, -1.0f, -0.66f, -0.33f, 0.0f, 0.33f, 0.66f, 1.0f, 1.33f, 1.66f};
const float dbQ1[10] = {-2.0f, -1.4f, -0.7f, 0.0f, 0.7f, 1.5f, 2.3f, 3.1f, 4.0f, 5.0f};
const float dbQ2[10] = {-1.0f, -0.6f, -0.3f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
const float dbQ3[10] = {-2.0f, -1.0f, -0.66f, -0.33f, 0.0f, 0.33f, 0.66f, 1.0f, 1.33f, 1.66f};
const float dbQ4[10] = {-6.0f, -4.75f, -3.5f, -2.25f, -1.0f, 0.25f, 1.5f, 2.75f, 4.0f, 5.25f};
const float dbQ5[10] = {-2.0f, -1.0f, -0.66f, -0.33f, 0.0f, 0.33f, 0.66f, 1.0f, 1.33f, 1.66f};
const float dbQ6[10] = {-6.0f, -4.75f, -3.5f, -2.25f, -1.0f, 0.25f, 1.5f, 2.75f, 4.0f, 5.25f};
const double dbQ7[10] = {-2.0, -1.0, -0.66, -0.33, 0.0, 0.33, 0.66, 1.0, 1.33, 1.66};
const double dbQyb[10] = {-4.0, -3.0, -2.0, -1.0, 0.0, 0.7, 1.4, 2.1, 2.8, 3.5};

// Nominal compression ratio by VBR_q, standing in for a bitrate that is not known in advance. It
// steers the channel mode and the automatic lowpass: with the mode left open, quality 2 (7.3)
// gives plain stereo and quality 3 (8.2) joint stereo.
const double vbr_ratio_table[10] = {5.7, 6.5, 7.3, 8.2, 9.1, 10, 11, 12, 13, 14};

// These probes answer 0, so bind_settings ends with cpu_features at 0 whatever the asm_ settings
// ask for. The VBR search kernels do not depend on them: they are picked by active_cpu_level.
int has_i387(void) { return 0; }
int has_MMX(void) { return 0; }
int has_3DNow(void) { return 0; }
int has_SIMD(void) { return 0; }
int has_SIMD2(void) { return 0; }

namespace {

bool valid_version_row(int version) { return version >= 0 && version <= 2; }

constexpr double kPi = 3.14159265358979323846;

}  // namespace

// ---- Rate-table searches ----

int FindNearestBitrate(int kbps, int version, int /*samplerate*/) {
    // An unknown version uses row 1, which keeps the table index in range.
    if (!valid_version_row(version)) version = 1;
    // The search starts at entry 1 because index 0 stands for free format in resolve_rate_indices;
    // the result is therefore one of entries 1 to 14, even for a zero or negative request.
    int best = bitrate_table[version][1];
    for (int i = 2; i <= 14; ++i) {
        // The distances are taken in long long, so an extreme kbps cannot overflow the
        // subtraction.
        const int candidate = bitrate_table[version][i];
        // Strictly nearer only: on equal distance the lower one stays.
        if (std::abs(static_cast<long long>(candidate) - kbps) <
            std::abs(static_cast<long long>(best) - kbps)) {
            best = candidate;
        }
    }
    return best;
}

// Rounds up to the first listed rate not below hz; anything above 44100 gives 48000, and zero or
// less gives 8000. Callers pass 0.97 times the input rate, so an input slightly above a standard
// rate still maps down to it: 45000 becomes 43650 and then 44100.
int map2MP3Frequency(int hz) {
    static const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100};
    for (int rate : rates) {
        if (hz <= rate) return rate;
    }
    return 48000;
}

// Returns -1 with version 0 for a rate outside the nine. The three lowest rates share index and
// version with their doubles (11025 and 22050 both give 0 and 0), so a caller that must tell them
// apart has to look at the rate itself, as set_up_frame_layout does.
int SmpFrqIndex(int hz, int* version) {
    int v = 0;
    int index = -1;
    switch (hz) {
        case 44100: v = 1; index = 0; break;
        case 48000: v = 1; index = 1; break;
        case 32000: v = 1; index = 2; break;
        case 22050: case 11025: index = 0; break;
        case 24000: case 12000: index = 1; break;
        case 16000: case 8000: index = 2; break;
        default: break;
    }
    if (version != nullptr) *version = v;
    return index;
}

// Finds the first pair of neighbours whose upper one exceeds kbps and picks the nearer. 72 lies 8
// from both 64 and 80 and gives index 8 (80), while 71 gives index 7 (64). Below 8 the distance to
// the lower entry is negative, so index 0 is returned; 320 and above give 16.
int nearestBitrateFullIndex(int kbps) {
    static const int full[17] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    for (int i = 0; i < 16; ++i) {
        if (full[i + 1] > kbps) {
            // The upper one on equal distance.
            return (full[i + 1] - kbps <= kbps - full[i]) ? i + 1 : i;
        }
    }
    return 16;
}

// ---- Bandwidth ----

void optimum_bandwidth(double* lowpass, double* highpass, uint32_t bitrate, int samplerate,
                       double channel_factor) {
    // Header and side-information bits per second.
    const int64_t rate = samplerate;
    // Bits a frame spends before main data: 168 is 8 * (4 + 17) and 288 is 8 * (4 + 32), the sizes
    // set_up_frame_layout stores for MPEG-1; 104 and 168 are the MPEG-2 pair. A channel_factor of
    // exactly 1.0 means mono. Stereo at 44100 Hz costs 44100 * 288 / 1152 = 11025 bit/s.
    int64_t overhead;
    if (samplerate >= 32000) {
        overhead = channel_factor == 1.0 ? rate * 168 / 1152 : rate * 288 / 1152;
    } else {
        overhead = channel_factor == 1.0 ? rate * 104 / 576 : rate * 168 / 576;
    }
    const uint32_t net_bits = bitrate - static_cast<uint32_t>(overhead);

    double net = net_bits;
    // Turns the total into the rate of one channel: joint stereo (factor 2) divides by 1.75,
    // separate channels (factor 3) by 2.0, and mono stays whole.
    if (channel_factor >= 2.0) net = net / (1.75 + 0.25 * (channel_factor - 2.0));

    // For 128000 bit/s joint stereo at 44100 Hz, net is 116975 / 1.75 = 66843, x is about 33421
    // and f comes to about 15400 Hz.
    const double x = 0.5 * net;
    double f = x / std::log10(0.004425 * x);
    // Beyond 18400 Hz the cutoff grows at a quarter of the slope, so 20400 becomes 18900.
    if (f > 18400) f = 18400 + 0.25 * (f - 18400);

    // Either result pointer may be null. Only the lowpass is held to half the sample rate; the
    // highpass below is derived from the uncapped f.
    if (lowpass != nullptr) {
        const double half = 0.5 * samplerate;
        *lowpass = f > half ? half : f;
    }
    if (highpass != nullptr) {
        // The pieces meet at their borders: both of the first two give 20 Hz at f = 16000, and the
        // second reaches 0 at 18000.
        if (f <= 16000) {
            *highpass = 320000 / f;
        } else if (f <= 18000) {
            *highpass = 180 - 0.01 * f;
        } else {
            *highpass = 0;
        }
    }
}

// ---- Subband filters ----

void mupa_init_params_ppflt(mupa_settings* settings) {
    // Edges are fractions of half the output rate, and subband b is placed at b / 31. A filter is
    // active only when its tested edge is above 0.
    encoder_state* st = settings->internal_state;

    if (st->lowpass_start > 0) {
        // The edges are narrowed to float before being compared with the double freq. For an edge
        // very close to some b / 31 this decides on which side the subband falls, so changing the
        // type can move a band.
        const float s = static_cast<float>(st->lowpass_start);
        const float e = static_cast<float>(st->lowpass_end);
        // 999 and -1 mean that no subband lies in the transition. They are also stored as the band
        // range, where start above end makes it empty and skips the second gain loop.
        int minband = 999;
        int maxband = -1;
        for (int b = 0; b < 32; ++b) {
            const double freq = b / 31.0;
            double gain = 1.0;
            // lowpass_band ends as the lowest silenced subband. It is only ever lowered here, so
            // its incoming value remains when no subband reaches the edge.
            if (freq >= e) {
                gain = 0.0;
                if (b < st->lowpass_band) st->lowpass_band = b;
            }
            // Inside the transition the gain follows a quarter cosine, from 1 at s down to 0 at e.
            // These values only hold until the edges are snapped.
            if (s < freq && freq < e) {
                if (b < minband) minband = b;
                if (b > maxband) maxband = b;
                gain = std::cos(kPi / 2 * (s - freq) / (e - s));
            }
            st->lowpass_gain[b] = gain;
        }
        // Snap the edges to the subbands found.
        st->lowpass_start = ((minband == 999 ? st->lowpass_band : minband) - 0.75) / 31.0;
        // With a 16000 Hz cutoff at 44100 Hz and no width, both edges are 0.7256, or 22.49
        // subbands. Subband 23 is the first silenced one, so with an incoming lowpass_band of at
        // least 23 the edges become 22.25 / 31 and 23 / 31.
        st->lowpass_end = st->lowpass_band / 31.0;
        st->lowpass_start_band = minband;
        st->lowpass_end_band = maxband;
        // The edges have moved, so the transition gains are computed again and replace those of
        // the first loop. If only subband 22 is in transition and 23 is silenced, the edges are
        // 21.25 and 23, and subband 22 gets cos(pi/2 * 0.75/1.75), about 0.78.
        for (int b = minband; b <= maxband; ++b) {
            const double freq = b / 31.0;
            st->lowpass_gain[b] = std::cos(kPi / 2 * (st->lowpass_start - freq) /
                                           (st->lowpass_end - st->lowpass_start));
        }
    } else {
        // The range 0 to -1 is empty, which marks the filter as off; the gains are not written in
        // this case.
        st->lowpass_start_band = 0;
        st->lowpass_end_band = -1;
    }

    // Such an edge lies below subband 1, so the filter could act on nothing but subband 0. At
    // 44100 Hz the limit is about 480 Hz. Zeroing highpass_end sends the code into the
    // switched-off branch below.
    if (st->highpass_end > 0 && st->highpass_end < 0.675 / 31) {
        st->highpass_start = 0;
        st->highpass_end = 0;
        mupa_msgf(st, "Warning: highpass filter disabled.  highpass frequency too small\n");
    }
    if (st->highpass_end > 0) {
        int minband = 999;
        int maxband = -1;
        for (int b = 0; b < 32; ++b) {
            const double freq = b / 31.0;
            double gain = 1.0;
            // The mirror image of the lowpass: highpass_band ends as the highest silenced subband
            // and is only ever raised from its incoming value.
            if (freq <= st->highpass_start) {
                gain = 0.0;
                if (b > st->highpass_band) st->highpass_band = b;
            }
            if (st->highpass_start < freq && freq < st->highpass_end) {
                if (b < minband) minband = b;
                if (b > maxband) maxband = b;
                gain = std::cos(kPi / 2 * (st->highpass_end - freq) /
                                (st->highpass_end - st->highpass_start));
            }
            st->highpass_gain[b] = gain;
        }
        st->highpass_start = st->highpass_band / 31.0;
        st->highpass_end = ((maxband == -1 ? st->highpass_band : maxband) + 0.75) / 31.0;
        st->highpass_start_band = minband;
        st->highpass_end_band = maxband;
        // As for the lowpass, the gains must follow the snapped edges, which now run from the last
        // silenced subband to 0.75 above the last transition subband.
        for (int b = minband; b <= maxband; ++b) {
            const double freq = b / 31.0;
            st->highpass_gain[b] = std::cos(kPi / 2 * (st->highpass_end - freq) /
                                            (st->highpass_end - st->highpass_start));
        }
    } else {
        st->highpass_start_band = 0;
        st->highpass_end_band = -1;
    }
}

// ---- Quality switches ----

void mupa_init_qval(mupa_settings* settings) {
    encoder_state* st = settings->internal_state;
    struct Switches {
        int psymodel, quantization, noise_shaping, amplification, substep, stopping, huffman;
    };
    constexpr int kKeep = -1;  // substep: leave what mupa_set_substep stored
    // Rows 4, 6 and 8 must stay equal to rows 3, 5 and 7: the row is fetched with the original
    // quality, while the stored quality is lowered by one.
    static const Switches table[10] = {
        {1, 1, 1, 2, 2, 1, 1},      // 0
        {1, 1, 1, 2, 1, 1, 1},      // 1
        {1, 1, 1, 1, kKeep, 1, 1},  // 2
        {1, 1, 1, 0, kKeep, 0, 1},  // 3
        {1, 1, 1, 0, kKeep, 0, 1},  // 4 (becomes 3)
        {1, 0, 1, 0, kKeep, 0, 0},  // 5
        {1, 0, 1, 0, kKeep, 0, 0},  // 6 (becomes 5)
        {1, 0, 0, 0, kKeep, 0, 0},  // 7
        {1, 0, 0, 0, kKeep, 0, 0},  // 8 (becomes 7)
        {0, 0, 0, 0, kKeep, 0, 0},  // 9
    };
    // A quality outside 0..9 leaves the switches as they were. mupa_init_params avoids the
    // negative case by filling in an unset quality before it calls this.
    const int q = settings->quality;
    if (q >= 0 && q <= 9) {
        if (q == 4 || q == 6 || q == 8) settings->quality = q - 1;
        const Switches& w = table[q];
        st->filter_type = 0;
        st->psymodel = w.psymodel;
        st->quantization = w.quantization;
        st->noise_shaping = w.noise_shaping;
        st->amplification_mode = w.amplification;
        if (w.substep != kKeep) st->substep_mode = w.substep;
        st->stopping_rule = w.stopping;
        st->huffman_search = w.huffman;
    }
    // Has to follow the table, whose noise_shaping value it overrides; it applies even when no row
    // was taken.
    if (settings->experimentalZ & 1) st->noise_shaping = 2;
}

// ---- The set-up ----

namespace {

// One 6-bit two's-complement field of exp_ybpsytune in quarter decibels.
int ybpsytune_field(int bits, int shift) {
    // The mask gives 0..63 and the upper half is shifted down to negative values: 31 stays 31, 32
    // becomes -32 and 63 becomes -1.
    const int k = (bits >> shift) & 63;
    return k >= 32 ? k - 64 : k;
}

// k / 4 decibels as a power ratio, 10^(dB/10): k = 0 gives 1 and k = 4 (1 dB) gives about 1.26.
float quarter_db_gain(int k) { return static_cast<float>(std::pow(10.0, k / 40.0)); }

int adjust_type_or(const mupa_settings* s, int fallback) {
    return s->athaa_type >= 0 ? s->athaa_type : fallback;
}

}  // namespace

namespace {

// Identity, message handlers and processor features.
void bind_settings(mupa_settings* s, encoder_state* st) {
    st->owner_settings = s;
    // Stays 0 until mupa_init_params has passed its last failing step, so a failed set-up,
    // including a repeated one, leaves the state without its valid mark.
    st->class_id = 0;
    st->report_msgf = s->msgf;
    st->report_debugf = s->debugf;
    st->report_errorf = s->errorf;

    int features = has_i387() ? 1 : 0;
    if (s->asm_3dnow && has_3DNow()) features |= 4;
    if (s->asm_mmx && has_MMX()) features |= 2;
    if (s->asm_sse) {
        if (has_SIMD()) features |= 8;
        if (has_SIMD2()) features |= 16;
    }
    st->cpu_features = features;
}

// The side records, kept for later calls.
int allocate_side_records(encoder_state* st) {
    // Each record is created only when absent, so a later call keeps the contents of the existing
    // one. If a later allocation fails, those already made stay attached to st and are reused on
    // the next attempt.
    if (st->ath == nullptr) st->ath = new (std::nothrow) ath_state();
    if (st->ath == nullptr) return mupa_err_no_memory;
    if (st->vbr == nullptr) st->vbr = new (std::nothrow) vbr_tuning();
    if (st->vbr == nullptr) return mupa_err_no_memory;
    if (st->psy == nullptr) st->psy = new (std::nothrow) psy_tuning();
    if (st->psy == nullptr) return mupa_err_no_memory;
    return 0;
}

// Rates that no later step can use (the setters accept any rate).
bool rates_usable(const mupa_settings* s) {
    // An output rate of 0 is accepted because it means "choose one". The checks on VBR and VBR_q
    // below protect the table lookups by quality further on.
    if (s->in_samplerate <= 0 || s->out_samplerate < 0) return false;
    return s->VBR >= vbr_off && s->VBR <= vbr_kvzq && s->VBR_q >= 0 && s->VBR_q <= 9;
}

// Input and output channels.
void resolve_channels(mupa_settings* s, encoder_state* st) {
    st->in_channels = s->num_channels;
    // Mono input forces mono mode, but the reverse does not hold: with mode_mono and two input
    // channels, in_channels stays 2 while out_channels becomes 1.
    if (s->num_channels == 1) s->mode = mode_mono;
    st->mode_ext = 0;
    st->out_channels = s->mode == mode_mono ? 1 : 2;
    if (s->mode == mode_mono) s->force_ms = 0;
}

// The bitrate, or the compression ratio it comes from.
int resolve_bitrate(mupa_settings* s, encoder_state* st) {
    const int channels = st->out_channels;
    if (s->VBR != vbr_off) {
        s->free_format = 0;
        s->padding_type = padding_off;
        if (s->brate > 319) s->VBR = vbr_off;  // constant 320 kbit/s with padding off
    }
    // Tested anew rather than as an else, because a VBR request above 319 kbit/s was just turned
    // into constant bitrate and must pass through this branch.
    if (s->VBR == vbr_off) {
        // The default ratio corresponds to 16 * 44100 * 2 / (1000 * 11.025) = 128 kbit/s for 44100
        // Hz stereo.
        if (s->brate == 0 && s->compression_ratio == 0) s->compression_ratio = 11.025f;
        // A positive ratio takes precedence over a bitrate that was also set. It needs the output
        // rate, so that is fixed here if still open.
        if (s->compression_ratio > 0) {
            if (s->out_samplerate == 0) {
                s->out_samplerate = map2MP3Frequency(static_cast<int>(0.97 * s->in_samplerate));
            }
            s->brate = static_cast<int>(16.0 * s->out_samplerate * channels /
                                        (1000.0 * s->compression_ratio));
            // The version is needed now to pick the bitrate row. resolve_rate_indices derives it
            // again, since on other paths the output rate is chosen only later.
            int version = 0;
            st->samplerate_index = SmpFrqIndex(s->out_samplerate, &version);
            s->version = static_cast<mpeg_version>(version);
            if (!s->free_format) s->brate = FindNearestBitrate(s->brate, version, s->out_samplerate);
        }
        // A free-format frame must still hold a legal bitrate; CBR needs one.
        if (s->free_format && (s->brate < 8 || s->brate > 640)) return mupa_err_invalid;
        // Beyond this point brate is a divisor, so it must be positive; the mean bitrate is
        // checked below for the same reason.
        if (s->brate <= 0) return mupa_err_invalid;
    } else if (s->VBR == vbr_abr && s->VBR_mean_bitrate_kbps <= 0) {
        return mupa_err_invalid;
    }
    return 0;
}

// The output rate when still open, never lowered below what was chosen.
void resolve_output_rate(mupa_settings* s, int channels) {
    if (s->out_samplerate != 0) return;
    s->out_samplerate = map2MP3Frequency(static_cast<int>(0.97 * s->in_samplerate));
    if (s->VBR == vbr_off && s->brate > 0) {
        s->compression_ratio = static_cast<float>(16.0 * s->out_samplerate * channels /
                                                  (1000.0 * s->brate));
        // Above 13:1 the rate is lowered to aim at 10:1. For 64 kbit/s stereo from 44100 Hz the
        // ratio is 22.05, so 64 * 10000 / 32 = 20000 is rounded up to 22050 Hz, which brings the
        // ratio to 11.025.
        if (s->compression_ratio > 13.0) {
            s->out_samplerate =
                map2MP3Frequency(static_cast<int>(s->brate * 10000.0 / (16 * channels)));
        }
    }
    if (s->VBR == vbr_abr) {
        s->compression_ratio = static_cast<float>(16.0 * s->out_samplerate * channels /
                                                  (1000.0 * s->VBR_mean_bitrate_kbps));
        if (s->compression_ratio > 13.0) {
            s->out_samplerate = map2MP3Frequency(
                static_cast<int>(s->VBR_mean_bitrate_kbps * 10000.0 / (16 * channels)));
        }
    }
}

// Frame size, delay, resampling ratio and the compression ratio the
// method works at.
void set_frame_size_and_ratio(mupa_settings* s, encoder_state* st) {
    const int out = s->out_samplerate;
    const int channels = st->out_channels;
    if (s->ogg) {
        s->framesize = 1024;
    } else {
        // Rates above 24000 Hz, the MPEG-1 ones, use two granules (1152 samples a frame); the
        // lower ones use one (576).
        st->granules_per_frame = out > 24000 ? 2 : 1;
        s->framesize = 576 * st->granules_per_frame;
    }
    s->encoder_delay = 576;

    st->resample_ratio = static_cast<float>(static_cast<double>(s->in_samplerate) / out);

    // Computed afresh because the output rate may have changed since the ratio was last set.
    // vbr_kv still occurs here: it is turned into vbr_kvzq only in set_up_rate_control_method.
    switch (s->VBR) {
        case vbr_abr:
            s->compression_ratio = static_cast<float>(16.0 * out * channels /
                                                      (1000.0 * s->VBR_mean_bitrate_kbps));
            break;
        case vbr_kv:
        case vbr_zq:
        case vbr_kvzq:
            s->compression_ratio = static_cast<float>(vbr_ratio_table[s->VBR_q]);
            break;
        default:
            s->compression_ratio = static_cast<float>(16.0 * out * channels / (1000.0 * s->brate));
            break;
    }
}

// The channel mode left open, and left/right at low compression.
void resolve_channel_mode(mupa_settings* s) {
    // At 44100 Hz stereo, 128 kbit/s (11.025) selects joint stereo and 192 kbit/s (7.35) plain
    // stereo.
    if (s->mode == mode_not_set) {
        s->mode = s->compression_ratio >= 8.0f ? mode_joint_stereo : mode_stereo;
    }
    if (s->mode_automs && s->mode != mode_mono && s->compression_ratio < 6.6f) {
        s->mode = mode_stereo;
    }
}

// Automatic lowpass, filter edges (1.0 = half the output rate) and
// subband gains.
void set_up_filters(mupa_settings* s, encoder_state* st) {
    const int out = s->out_samplerate;
    const int channels = st->out_channels;
    // Only 0 asks for an automatic cutoff. A negative value skips both this block and the edge
    // computation below, leaving the lowpass edges as they are.
    if (s->lowpassfreq == 0) {
        double factor = 1.0;
        if (s->mode == mode_joint_stereo) {
            factor = 2.0;
        } else if (s->mode == mode_stereo || s->mode == mode_dual_channel) {
            factor = 3.0;
        }
        double lowpass = 0;
        const double bits = 16.0 * out * channels / s->compression_ratio;
        // Converting a double beyond the range of uint32_t is undefined, so a very small ratio is
        // capped here first.
        const uint32_t bitrate = bits >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(bits);
        optimum_bandwidth(&lowpass, nullptr, bitrate, out, factor);
        s->lowpassfreq = static_cast<int>(lowpass);
    }

    // The given frequency is the lower edge of the highpass, and the width extends upward from it;
    // for the lowpass it is the upper edge, and the width extends downward. A negative width means
    // unset and gives both edges the same position.
    if (s->highpassfreq > 0) {
        st->highpass_start = 2.0 * s->highpassfreq / out;
        st->highpass_end = s->highpasswidth >= 0
                               ? 2.0 * (static_cast<double>(s->highpassfreq) + s->highpasswidth) / out
                               : st->highpass_start;
    }
    if (s->lowpassfreq > 0) {
        st->lowpass_end = 2.0 * s->lowpassfreq / out;
        if (s->lowpasswidth >= 0) {
            st->lowpass_start =
                2.0 * (static_cast<double>(s->lowpassfreq) - s->lowpasswidth) / out;
            if (st->lowpass_start < 0) st->lowpass_start = 0;
        } else {
            st->lowpass_start = st->lowpass_end;
        }
    }

    mupa_init_params_ppflt(s);
}

// The header's sample-rate index and version, then the bitrate
// index or the VBR range.
int resolve_rate_indices(mupa_settings* s, encoder_state* st) {
    const int out = s->out_samplerate;
    int version = 0;
    st->samplerate_index = SmpFrqIndex(out, &version);
    s->version = static_cast<mpeg_version>(version);
    // This is where an output rate outside the nine supported ones, accepted so far, is refused.
    if (st->samplerate_index < 0) return mupa_err_invalid;

    if (s->VBR == vbr_off) {
        st->bitrate_index = s->free_format ? 0 : BitrateIndex(s->brate, version, out);
        if (st->bitrate_index < 0) return mupa_err_invalid;
        return 0;
    }
    st->VBR_min_bitrate_index = 1;
    st->VBR_max_bitrate_index = 14;
    // A limit of 0 means unset and keeps the widest range, indices 1 to 14.
    if (s->VBR_min_bitrate_kbps != 0) {
        st->VBR_min_bitrate_index = BitrateIndex(s->VBR_min_bitrate_kbps, version, out);
        if (st->VBR_min_bitrate_index < 0) return mupa_err_invalid;
    }
    if (s->VBR_max_bitrate_kbps != 0) {
        st->VBR_max_bitrate_index = BitrateIndex(s->VBR_max_bitrate_kbps, version, out);
        if (st->VBR_max_bitrate_index < 0) return mupa_err_invalid;
    }
    if (st->VBR_min_bitrate_index > st->VBR_max_bitrate_index) return mupa_err_invalid;
    // The limits are written back as real bitrates, so unset ones no longer read as 0 and the mean
    // can be clamped between them.
    s->VBR_min_bitrate_kbps = bitrate_table[version][st->VBR_min_bitrate_index];
    s->VBR_max_bitrate_kbps = bitrate_table[version][st->VBR_max_bitrate_index];
    if (s->VBR_mean_bitrate_kbps > s->VBR_max_bitrate_kbps) {
        s->VBR_mean_bitrate_kbps = s->VBR_max_bitrate_kbps;
    }
    if (s->VBR_mean_bitrate_kbps < s->VBR_min_bitrate_kbps) {
        s->VBR_mean_bitrate_kbps = s->VBR_min_bitrate_kbps;
    }
    return 0;
}

// The output buffer, the scalefactor bands and the side
// information's size.
int set_up_frame_layout(mupa_settings* s, encoder_state* st) {
    const int out = s->out_samplerate;
    const int version = s->version;
    if (s->ogg) s->bWriteVbrTag = 0;
    if (init_bit_stream_w(st) != 0) return mupa_err_no_memory;

    // Rows are grouped by three: 48000 Hz gives 1 * 3 + 1 = 4, 24000 Hz gives 1, and 12000 Hz,
    // with the same version and index as 24000, is moved by 6 to row 7.
    const int band_row = version * 3 + st->samplerate_index + (out < 16000 ? 6 : 0);
    const scalefac_band_edges& bands = sfBandIndex[band_row];
    for (int i = 0; i < 23; ++i) st->band_bounds.l[i] = bands.l[i];
    for (int i = 0; i < 14; ++i) st->band_bounds.s[i] = bands.s[i];
    if (version == 1) {
        st->sideinfo_bytes = st->out_channels == 1 ? 4 + 17 : 4 + 32;
    } else {
        st->sideinfo_bytes = st->out_channels == 1 ? 4 + 9 : 4 + 17;
    }
    // Two more bytes for the CRC. This must precede the free-format check below, which compares
    // the frame size with the final sum.
    if (s->error_protection) st->sideinfo_bytes += 2;
    // A free-format frame must hold its header, side information and at least one
    // byte of main data (so the headers waiting in the reservoir always fit their ring).
    if (s->VBR == vbr_off && s->free_format &&
        int64_t{version + 1} * 72000 * s->brate / out < st->sideinfo_bytes + 1)
        return mupa_err_invalid;
    return 0;
}

// The experimental psychoacoustic tuning and its tuning file.
void set_up_experimental_psy(mupa_settings* s, encoder_state* st) {
    // Bit 0 switches the tuning on, bit 1 is safe_joint, and four signed 6-bit fields follow from
    // bits 2, 8, 14 and 20.
    const int yb = s->exp_ybpsytune;
    if (yb & 1) {
        st->yb_psy.enabled = 1;
        st->yb_psy.safe_joint = (yb >> 1) & 1;
        for (float& pe : st->yb_psy.pe_history) pe = 700.0f;
        // Runs before set_up_rate_control_method, whose own defaults then find ATHtype already
        // set; constant bitrate would otherwise choose 2.
        if (s->ATHtype == -1) s->ATHtype = 4;
        const int kb = ybpsytune_field(yb, 2);
        const int ka = ybpsytune_field(yb, 8);
        const int kt = ybpsytune_field(yb, 14);
        const int k21 = ybpsytune_field(yb, 20);
        st->yb_psy.bass_gain = quarter_db_gain(kb);
        st->yb_psy.alto_gain = quarter_db_gain(ka);
        st->yb_psy.treble_gain = quarter_db_gain(kt);
        // The last field is relative to the treble: kt = 4 and k21 = -4 cancel to a gain of 1.
        st->yb_psy.sfb21_gain = quarter_db_gain(kt + k21);
    }
    if (s->exp_ybpsytune2_pointer[0] != nullptr) {
        st->yb_psy.tuning_file = static_cast<FILE*>(s->exp_ybpsytune2_pointer[0]);
        st->yb_psy.tuning_file_on = 1;
    }
}

// For the newer VBR search: the variant and masking adjustment chosen
// by experimentalX.
void set_up_vbr_kvzq(mupa_settings* s, encoder_state* st) {
    if (s->ATHtype < 0) s->ATHtype = 4;
    // An unset quality is filled in before the cap is applied. The cap keeps row 9 of the switch
    // table, the one with psymodel 0, out of reach.
    if (s->quality < 0) s->quality = 2;
    if (s->quality > 7) {
        s->quality = 7;
        mupa_errorf(st, "VBR needs a psymodel, switching to quality level 7\n");
    }
    // About 18522 at 44100 Hz. finish_tuning takes it as the tonality limit in place of its own
    // default.
    if (s->cwlimit <= 0) s->cwlimit = static_cast<int>(s->out_samplerate * 0.42);
    st->psy->tonality_patch = 1;
    const int q = s->VBR_q;
    vbr_tuning& v = *st->vbr;
    // variant selects the noise criterion of the step search (vbr_search_criterion). Case 5 shares
    // variant 0 with the default but uses smoothing mode 2, which limits the rise between
    // neighbouring indices to MAX_SF_DELTA; case 9 shares variant 4 with case 4 and differs in
    // smoothing.
    switch (s->experimentalX) {
        case 1: v.variant = 1; v.mask_adjust = dbQ1[q]; v.smoothing = 0; break;
        case 2:
            v.variant = 2; v.mask_adjust = dbQ2[q]; v.smoothing = 0;
            st->psy->tonality_patch = 0;
            break;
        case 3: v.variant = 3; v.mask_adjust = dbQ3[q]; v.smoothing = 1; break;
        case 4: v.variant = 4; v.mask_adjust = dbQ4[q]; v.smoothing = 1; break;
        case 5: v.variant = 0; v.mask_adjust = dbQ5[q]; v.smoothing = 2; break;
        case 9: v.variant = 4; v.mask_adjust = dbQ6[q]; v.smoothing = 0; break;
        default: v.variant = 0; v.mask_adjust = dbQ0[q]; v.smoothing = 1; break;
    }
    st->measure_sfb21 = s->experimentalY ? 0 : (s->out_samplerate > 36000 ? 1 : 0);
    st->ath->adjust_type = adjust_type_or(s, 3);
}

// The settings of the rate-control method.
void set_up_rate_control_method(mupa_settings* s, encoder_state* st) {
    // Cleared first so that a repeated set-up with another method does not inherit it; the VBR
    // branches switch it on again where they need it.
    st->psy->tonality_patch = 0;
    if (s->VBR == vbr_kv) s->VBR = vbr_kvzq;
    switch (s->VBR) {
        case vbr_zq:
            // Depends on set_up_experimental_psy having run already.
            if (st->yb_psy.enabled) {
                st->vbr->mask_adjust = dbQyb[s->VBR_q];
            } else {
                st->psy->tonality_patch = 1;
                st->vbr->mask_adjust = dbQ7[s->VBR_q];
            }
            if (s->ATHtype == -1) s->ATHtype = 4;
            st->ath->adjust_type = adjust_type_or(s, 3);
            st->measure_sfb21 = s->experimentalY ? 0 : (s->out_samplerate > 44000 ? 1 : 0);
            // Quality 5 is the last level whose switches keep noise_shaping on, so slower settings
            // pass through and faster ones are held there.
            if (s->quality > 5) s->quality = 5;
            if (s->quality < 0) s->quality = 2;
            break;
        case vbr_kvzq:
            set_up_vbr_kvzq(s, st);
            break;
        default:  // constant and average bitrate
            if (s->ATHtype == -1) s->ATHtype = 2;
            st->ath->adjust_type = adjust_type_or(s, 0);
            st->measure_sfb21 = 0;
            if (s->quality < 0) s->quality = 2;
            break;
    }
}

// Tuning overrides, quality switches, ATH sensitivity, tonality
// limit, the policies left unset and the warning on switched-off expert tuning.
void finish_tuning(mupa_settings* s, encoder_state* st) {
    // An explicit tune value must come after the rate-control set-up, which would otherwise
    // overwrite it with a table entry.
    if (s->tune) st->vbr->mask_adjust = s->tune_value;
    mupa_init_qval(s);
    // Decibels to a power factor with the sign reversed: a sensitivity of 10 gives 0.1 and -10
    // gives 10.
    st->athaa_sensitivity_factor =
        static_cast<float>(std::pow(10.0, -static_cast<double>(s->athaa_sensitivity) / 10.0));
    st->psy->tonality_limit = s->cwlimit > 0 ? static_cast<float>(s->cwlimit) : 8871.7f;

    // The order matters: an unset policy first becomes "allowed", and "allowed" then becomes
    // "coupled" in joint stereo. An explicit "allowed" is coupled there too; other choices are
    // kept.
    if (s->short_blocks == short_blocks_not_set) s->short_blocks = short_blocks_allowed;
    if (s->short_blocks == short_blocks_allowed && s->mode == mode_joint_stereo) {
        s->short_blocks = short_blocks_coupled;
    }
    if (s->athaa_loudapprox < 0) s->athaa_loudapprox = 2;
    if (s->useTemporal < 0) s->useTemporal = 1;

    if (s->preset_expopts != 0 && st->preset_tune.active <= 0) {
        mupa_msgf(st,
                  "\n*** WARNING ***\n\nSpecialized tunings for the preset you are using have been "
                  "deactivated.\nThis is *NOT* recommended and will lead to a decrease in "
                  "quality!\n\n*** WARNING ***\n\n");
    }
}

}  // namespace

// The steps depend on their order: the channel count feeds the bitrate, the bitrate the output
// rate, both the compression ratio, the ratio the channel mode, and the mode the automatic
// lowpass. Settings are completed in place, so after an error return some of them may already have
// changed.
int mupa_init_params(mupa_settings* s) {
    if (s == nullptr || s->internal_state == nullptr) return mupa_err_not_initialised;
    encoder_state* st = s->internal_state;

    bind_settings(s, st);
    int rc = allocate_side_records(st);
    if (rc != 0) return rc;
    if (!rates_usable(s)) return mupa_err_invalid;

    resolve_channels(s, st);
    rc = resolve_bitrate(s, st);
    if (rc != 0) return rc;
    resolve_output_rate(s, st->out_channels);
    set_frame_size_and_ratio(s, st);
    resolve_channel_mode(s);
    set_up_filters(s, st);
    rc = resolve_rate_indices(s, st);
    if (rc != 0) return rc;
    rc = set_up_frame_layout(s, st);
    if (rc != 0) return rc;

    // The stream starts; nothing below fails.
    mupa_init_bitstream(s);
    st->is_mpeg1 = s->version == 1 ? 1 : 0;
    // Set only once no failing step remains, replacing the 0 stored by bind_settings.
    st->class_id = MUPA_CLASS_ID;

    set_up_experimental_psy(s, st);
    set_up_rate_control_method(s, st);
    finish_tuning(s, st);
    return 0;
}
