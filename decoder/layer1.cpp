// Layer I decoding: allocation, scale factors and 12 time slots of samples.
#include "bit_reader.h"
#include "decoder_state.h"
#include "layer2_tables.h"
#include "synth.h"

namespace {

struct layer1_frame {
    unsigned int balloc[2][32];
    unsigned int scale_index[2][32];
};

void I_step_one(layer1_frame* f, const frame_header* fr)
{
    const int jsbound = fr->joint_bound;
    if (fr->channels == 2) {
        for (int i = 0; i < jsbound; i++) {
            f->balloc[0][i] = getbits_fast(4);
            f->balloc[1][i] = getbits_fast(4);
        }
        for (int i = jsbound; i < 32; i++)
            f->balloc[0][i] = f->balloc[1][i] = getbits_fast(4);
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
            f->balloc[0][i] = getbits_fast(4);
        for (int i = 0; i < 32; i++)
            f->scale_index[0][i] = f->balloc[0][i] ? getbits_fast(6) : 0;
    }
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

}  // namespace

int do_layer1(decoder_state* mp, unsigned char* pcm_sample, int* pcm_point)
{
    frame_header* fr = &mp->header;
    fr->joint_bound = fr->mode == MODE_JOINT_STEREO ? (fr->mode_ext << 2) + 4 : 32;

    layer1_frame f;
    I_step_one(&f, fr);

    int clip = 0;
    double fraction[2][32];
    for (int i = 0; i < 12; i++) {
        I_step_two(&f, fraction, fr);
        if (fr->channels == 1) {
            clip += synth_1to1_mono(mp, fraction[0], pcm_sample, pcm_point);
        } else {
            int p1 = *pcm_point;
            clip += synth_1to1(mp, fraction[0], 0, pcm_sample, &p1);
            clip += synth_1to1(mp, fraction[1], 1, pcm_sample, pcm_point);
        }
    }
    return clip;
}
