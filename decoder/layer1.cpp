// Layer I decoding: allocation, scale factors and 12 time slots of samples.
#include <cstdio>

#include "bit_reader.h"
#include "decoder_state.h"
#include "layer2_tables.h"
#include "synth.h"

namespace {

struct layer1_frame {
    unsigned int balloc[2][32];
    unsigned int scale_index[2][32];
};

// Bits the scale factors and samples of an allocation take: 6 per scale factor, n + 1 per
// sample of allocation n in each of the 12 slots (shared subbands once for both channels).
long allocated_bits(const layer1_frame* f, const frame_header* fr)
{
    long bits = 0;
    for (int i = 0; i < 32; i++) {
        if (fr->channels == 2 && i < fr->joint_bound) {
            for (int ch = 0; ch < 2; ch++)
                if (f->balloc[ch][i])
                    bits += 6 + 12L * (f->balloc[ch][i] + 1);
        } else if (f->balloc[0][i]) {
            bits += 6L * fr->channels + 12L * (f->balloc[0][i] + 1);
        }
    }
    return bits;
}

// Allocation and scale factors. False (with a message) when the allocation does not match
// the frame's check word or asks for more bits than the frame holds: every later field
// would be read from the wrong place.
bool I_step_one(layer1_frame* f, decoder_state* mp)
{
    const frame_header* fr = &mp->header;
    const int jsbound = fr->joint_bound;
    const unsigned char* const start = wordpointer;
    const int start_bit = bitindex;
    if (fr->channels == 2) {
        for (int i = 0; i < jsbound; i++) {
            f->balloc[0][i] = getbits_fast(4);
            f->balloc[1][i] = getbits_fast(4);
        }
        for (int i = jsbound; i < 32; i++)
            f->balloc[0][i] = f->balloc[1][i] = getbits_fast(4);
    } else {
        for (int i = 0; i < 32; i++)
            f->balloc[0][i] = getbits_fast(4);
    }
    if (start_bit == 0 && fr->crc_present &&
        check_word_drops_frame(mp, check_word_matches(mp, start, (wordpointer - start) * 8L + bitindex))) {
        std::fprintf(stderr, "Layer I frame dropped: its check word does not match!\n");
        return false;
    }
    const long needed = allocated_bits(f, fr);
    if (needed > bits_left()) {
        std::fprintf(stderr, "Layer I allocation needs %ld bits, the frame holds %ld!\n", needed,
                     bits_left());
        return false;
    }
    if (fr->channels == 2) {
        for (int i = 0; i < 32; i++) {
            if (i < jsbound) {
                f->scale_index[0][i] = f->balloc[0][i] ? getbits_fast(6) : 0;
                f->scale_index[1][i] = f->balloc[1][i] ? getbits_fast(6) : 0;
            } else if (f->balloc[0][i]) {
                f->scale_index[0][i] = getbits_fast(6);
                f->scale_index[1][i] = getbits_fast(6);
            } else {
                f->scale_index[0][i] = f->scale_index[1][i] = 0;
            }
        }
    } else {
        for (int i = 0; i < 32; i++)
            f->scale_index[0][i] = f->balloc[0][i] ? getbits_fast(6) : 0;
    }
    return true;
}

inline double requantise(unsigned int n, unsigned int sample, unsigned int scf)
{
    return static_cast<double>(static_cast<int>(sample) + 1 - (1 << n)) * muls[n + 1][scf];
}

void I_step_two(const layer1_frame* f, double fraction[2][32], const frame_header* fr)
{
    const int jsbound = fr->joint_bound;
    if (fr->channels == 2) {
        for (int i = 0; i < jsbound; i++)
            for (int ch = 0; ch < 2; ch++) {
                const unsigned int n = f->balloc[ch][i];
                fraction[ch][i] = n ? requantise(n, getbits(n + 1), f->scale_index[ch][i]) : 0.0;
            }
        for (int i = jsbound; i < 32; i++) {
            const unsigned int n = f->balloc[0][i];
            if (n) {
                const unsigned int s = getbits(n + 1);
                fraction[0][i] = requantise(n, s, f->scale_index[0][i]);
                fraction[1][i] = requantise(n, s, f->scale_index[1][i]);
            } else {
                fraction[0][i] = fraction[1][i] = 0.0;
            }
        }
    } else {
        for (int i = 0; i < 32; i++) {
            const unsigned int n = f->balloc[0][i];
            fraction[0][i] = n ? requantise(n, getbits(n + 1), f->scale_index[0][i]) : 0.0;
        }
    }
}

// Whether every code of the frame is one an encoder writes: no allocation 15, no scale
// factor 63, no sample code of all ones (kept free so that samples cannot imitate a sync
// word). Reads ahead and leaves the bit reader where it was.
bool I_codes_are_valid(const layer1_frame* f, const frame_header* fr)
{
    const int jsbound = fr->joint_bound;
    const int channels = fr->channels;
    for (int i = 0; i < 32; i++)
        for (int ch = 0; ch < channels; ch++)
            if (f->balloc[ch][i] == 15 || (f->balloc[ch][i] && f->scale_index[ch][i] == 63))
                return false;
    unsigned char* const saved_pointer = wordpointer;
    const int saved_index = bitindex;
    bool valid = true;
    for (int slot = 0; slot < 12 && valid; slot++)
        for (int i = 0; i < 32 && valid; i++)
            for (int ch = 0; ch < (i < jsbound ? channels : 1); ch++) {
                const unsigned int n = f->balloc[ch][i];
                if (n && getbits(static_cast<int>(n) + 1) == (1u << (n + 1)) - 1)
                    valid = false;
            }
    wordpointer = saved_pointer;
    bitindex = saved_index;
    return valid;
}

}  // namespace

int do_layer1(decoder_state* mp, unsigned char* pcm_sample, int* pcm_point)
{
    frame_header* fr = &mp->header;
    fr->joint_bound = fr->mode == MODE_JOINT_STEREO ? (fr->mode_ext << 2) + 4 : 32;

    layer1_frame f;
    if (!I_step_one(&f, mp))
        return 0;  // no samples from this frame
    if (codes_drop_frame(mp, I_codes_are_valid(&f, fr)))
        return 0;  // damaged: no samples

    int clip = 0;
    double fraction[2][32];
    for (int i = 0; i < 12; i++) {
        I_step_two(&f, fraction, fr);
        if (fr->channels == 1) {
            clip += synth_1to1_mono(mp, fraction[0], pcm_sample, pcm_point);
        } else {
            clip += synth_1to1_stereo(mp, fraction[0], fraction[1], pcm_sample, pcm_point);
        }
    }
    return clip;
}
