// Polyphase synthesis: fast 32-point cosine transform into a ring of history columns,
// then the window with the output scale folded in (the kernels in decoder_kernels_*.cpp).
#include "synth.h"

#include <cmath>
#include <cstring>

#include "decoder_kernels.h"
#include "decoder_state.h"
#include "synthesis_window.h"

// Turns the 32 subband samples of a channel and time slot into 32 PCM samples, using the tables
// make_decode_tables fills. Each slot steps synth_pos back by one, writes two transformed columns
// into the channel's pair of ring buffers, sums one of those buffers against the window and rounds
// the sums. The channels share synth_pos but keep separate histories.
synth_kernel_tables synth_tables;

void make_decode_tables(long scale)
{
    synth_kernel_tables& t = synth_tables;
    for (int i = 0; i < 5; i++) {
        const int kr = 0x10 >> i;
        const int divv = 0x40 >> i;
        // The angle peaks at 31 pi / 64 in row 0, short of a quarter turn, so the cosine never
        // reaches zero.
        for (int k = 0; k < kr; k++)
            t.cos_factors[i][k] = 1.0 / (2.0 * std::cos(M_PI * (k * 2.0 + 1.0) / divv));
    }
    std::memset(t.window, 0, sizeof t.window);
    int p = 0;
    double f = -static_cast<double>(scale);
    for (int i = 0; i < 512; i++) {
        const double c = synthesis_window(i < 256 ? i : 512 - i);
        // p steps by 32 and restarts one entry further after 32 steps: at i = 31 it goes from 992
        // to -31, then to 1. Values are stored twice, 16 apart, so 16 in a row can be read from a
        // shifted start without wrapping.
        if (p < 528) {
            t.window[p] = c * f;
            t.window[p + 16] = c * f;
        }
        if (i % 32 == 31)
            p -= 1023;
        if (i % 64 == 63)
            f = -f;
        p += 32;
    }
    for (int i = 0; i < 5; i++)
        for (int k = 0; k < 16; k++)
            for (int lane = 0; lane < 4; lane++) {
                t.cos_quad[i][k][lane] = t.cos_factors[i][k];
                if (lane < 2)
                    t.cos_twice[i][k][lane] = t.cos_factors[i][k];
            }
    // Each bound here and below ends its last read at 543, the last window entry filled: 511 + 32,
    // 447 + 96 and 319 + 224.
    for (int m = 0; m < 512; m++) {
        t.window_pairs[m][0] = t.window[m];
        t.window_pairs[m][1] = t.window[m + 32];
    }
    for (int m = 0; m < 448; m++)
        for (int lane = 0; lane < 4; lane++)
            t.window_quads[m][lane] = t.window[m + 32 * lane];
    for (int m = 0; m < 320; m++)
        for (int lane = 0; lane < 8; lane++)
            t.window_octs[m][lane] = t.window[m + 32 * lane];
}

namespace {

// Where a time slot at ring position pos goes: the two columns the matrixing writes (buffer
// and offset) and the buffer and window offset the window sums read.
struct slot_columns {
    int buffer0, offset0, buffer1, offset1, window_buffer, q;
};

// The second column always lands in the buffer the window sums read, at odd column q; the first
// takes an even column of the other buffer. Position 14 gives columns 14 and 15 with q = 15;
// position 15 wraps its first column to 0 and keeps q = 15.
slot_columns columns_at(int pos)
{
    if (pos & 1)
        return {1, SYNTH_COLUMN_STRIDE * ((pos + 1) & 15), 0, SYNTH_COLUMN_STRIDE * pos, 0, pos};
    return {0, SYNTH_COLUMN_STRIDE * pos, 1, SYNTH_COLUMN_STRIDE * (pos + 1), 1, pos + 1};
}

// Matrixing of one time slot into the channel's history ring, then the window sums.
inline void synth_sums(const DecoderKernels& kernels, decoder_state* mp, const double* band_samples, int channel,
                       double* s)
{
    double (*buf)[SYNTH_HISTORY_SIZE] = mp->synth_history[channel & 1];
    int pos = mp->synth_pos;
    // Only channel 0 moves the ring (0 wraps to 15), so it must run before channel 1 in each slot.
    if (channel == 0) {
        pos = (pos - 1) & 15;
        mp->synth_pos = pos;
    }
    const slot_columns c = columns_at(pos);
    kernels.synth_matrix(buf[c.buffer0] + c.offset0, buf[c.buffer1] + c.offset1, band_samples);
    kernels.synth_window(buf[c.window_buffer], c.q, s);
}

}  // namespace

// Channel 0 advances the ring here too, so also calling synth_1to1 for the same slot would step
// the history twice.
void synth_1to1_sums(decoder_state* mp, const double* band_samples, int channel, double* sums)
{
    synth_sums(decoder_kernels(), mp, band_samples, channel, sums);
}

int synth_1to1(decoder_state* mp, const double* band_samples, int channel, unsigned char* out, int* pnt)
{
    const DecoderKernels& kernels = decoder_kernels();
    double sums[32];
    synth_sums(kernels, mp, band_samples, channel, sums);
    int clip = 0;
    kernels.synth_round_channel(sums, channel, out + *pnt, &clip);
    *pnt += 128;
    return clip;
}

int synth_1to1_stereo(decoder_state* mp, const double* left, const double* right, unsigned char* out, int* pnt)
{
    const DecoderKernels& kernels = decoder_kernels();
    // One step serves both channels, matching what a channel 0 call followed by a channel 1 call
    // does.
    const int pos = (mp->synth_pos - 1) & 15;
    mp->synth_pos = pos;
    const slot_columns c = columns_at(pos);
    double (*l)[SYNTH_HISTORY_SIZE] = mp->synth_history[0];
    double (*r)[SYNTH_HISTORY_SIZE] = mp->synth_history[1];
    kernels.synth_matrix_two(l[c.buffer0] + c.offset0, l[c.buffer1] + c.offset1, r[c.buffer0] + c.offset0,
                             r[c.buffer1] + c.offset1, left, right);
    double sums[2][32];
    kernels.synth_window(l[c.window_buffer], c.q, sums[0]);
    kernels.synth_window(r[c.window_buffer], c.q, sums[1]);
    int clip = 0;
    kernels.synth_round_two(sums[0], sums[1], out + *pnt, &clip);
    *pnt += 128;
    return clip;
}

int synth_1to1_mono(decoder_state* mp, const double* band_samples, unsigned char* out, int* pnt)
{
    const DecoderKernels& kernels = decoder_kernels();
    double sums[32];
    synth_sums(kernels, mp, band_samples, 0, sums);
    int clip = 0;
    int16_t pcm[32];
    kernels.synth_round(sums, pcm, &clip);
    // The samples are copied as bytes because out carries no alignment guarantee for int16_t.
    std::memcpy(out + *pnt, pcm, sizeof pcm);
    *pnt += 64;
    return clip;
}
