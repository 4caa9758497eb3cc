// Layer III frame decoding: stereo processing, alias reduction and the hybrid filterbank
// (fast inverse MDCT with windowing and overlap-add), then the polyphase synthesis. The
// loops with vector forms are the decoder's kernels (decoder_kernels_*.cpp).
#include <algorithm>

#include "bit_reader.h"
#include "decoder_kernels.h"
#include "layer3.h"
#include "layer3_tables.h"
#include "synth.h"

hybrid_kernel_tables hybrid_tables;

void III_i_stereo(double xr[2][576], const int* scf, const granule_info* gi, int slot, int ms, int lsf)
{
    if (slot < 0 || slot >= RATE_SLOTS)
        slot = 0;
    const band_info& bi = bandInfo[slot];
    const double* tab1;
    const double* tab2;
    if (lsf) {
        const int p = gi->scalefac_compress & 1;
        tab1 = ms ? pow1_2[p] : pow1_1[p];
        tab2 = ms ? pow2_2[p] : pow2_1[p];
    } else {
        tab1 = ms ? tan1_2 : tan1_1;
        tab2 = ms ? tan2_2 : tan2_1;
    }
    // Splits channel 0's `count` values from `pos` on (spaced `step` apart) by the position
    // held in scale factor k. An illegal position leaves the band as decoded: in MPEG-1
    // position 7 (and the unused 8-15, whose ratios are meaningless); in MPEG-2/2.5 the
    // largest value of the scale factor's field (2^length - 1) and anything beyond the tables.
    auto split = [&](int pos, int count, int step, int k) {
        const int is_pos = scf[k];
        if (lsf ? (is_pos == intensity_illegal[k] || is_pos >= IS_POSITIONS_LSF) : (is_pos >= 7 || is_pos < 0))
            return;
        const double t1 = tab1[is_pos];
        const double t2 = tab2[is_pos];
        for (int i = 0; i < count; i++, pos += step) {
            const double v = xr[0][pos];
            xr[0][pos] = v * t1;
            xr[1][pos] = v * t2;
        }
    };

    if (gi->block_type == 2) {
        const int long_part = lsf ? 6 : 8;
        const bool mixed = gi->mixed_block_flag != 0;
        auto scf_index = [&](int band, int w) { return mixed ? long_part + 3 * (band - 3) + w : 3 * band + w; };
        // The top band takes the position of the band below it; in MPEG-2/2.5, when that
        // band is not intensity-coded, its own (always zero, always legal) position.
        auto last_short = [&](int w) { return lsf && gi->short_bound[w] > 11 ? 12 : 11; };
        int max_short = 0;
        for (int w = 0; w < 3; w++) {
            int sfb = std::max(gi->short_bound[w], mixed ? 3 : 0);
            max_short = std::max(max_short, gi->short_bound[w]);
            for (; sfb < 12; sfb++)
                split(bi.short_edges_x3[sfb] + w, bi.short_widths[sfb], 3, scf_index(sfb, w));
            if (sfb == 12)
                split(bi.short_edges_x3[12] + w, bi.short_widths[12], 3, scf_index(last_short(w), w));
        }
        if (mixed && max_short <= 3) {
            for (int sfb = std::max(gi->long_bound, 0); sfb < long_part; sfb++)
                split(bi.long_edges[sfb], bi.long_widths[sfb], 1, sfb);
        }
    } else {
        int sfb = std::max(gi->long_bound, 0);
        for (; sfb < 21; sfb++)
            split(bi.long_edges[sfb], bi.long_widths[sfb], 1, sfb);
        if (sfb == 21)
            split(bi.long_edges[21], bi.long_widths[21], 1, lsf && gi->long_bound > 20 ? 21 : 20);
    }
}


void alias_reduction(double xr[576], const granule_info* gi)
{
    int boundaries;
    if (gi->block_type == 2) {
        if (!gi->mixed_block_flag)
            return;
        boundaries = 1;
    } else {
        boundaries = gi->subband_bound - 1;
    }
    boundaries = std::min(boundaries, 31);
    if (boundaries > 0)
        decoder_kernels().alias_reduce(xr, boundaries);
}

namespace {

// 9-point cosine transform D(n) = sum over m of a[m] cos(pi m (2n + 1) / 18), n = 0..8.
inline void dct9(const double a[9], double d[9])
{
    double pe[5];
    double po[4];
    for (int n = 0; n < 5; n++) {
        const double* c = dct9_even[n];
        pe[n] = a[0] * c[0] + a[2] * c[1] + a[4] * c[2] + a[6] * c[3] + a[8] * c[4];
    }
    for (int n = 0; n < 4; n++) {
        const double* c = dct9_odd[n];
        po[n] = a[1] * c[0] + a[3] * c[1] + a[5] * c[2] + a[7] * c[3];
    }
    for (int n = 0; n < 4; n++) {
        d[n] = pe[n] + po[n];
        d[8 - n] = pe[n] - po[n];
    }
    d[4] = pe[4];
}

}  // namespace

// The 36-point inverse MDCT x(i) = sum over k of X(k) cos(pi / 72 (2i + 19)(2k + 1)) is an
// 18-point DCT-IV read out with symmetries. With u(m) = X(m) + X(m - 1), the DCT-IV equals
// C(n) / (2 cos(pi (2n + 1) / 72)), C the 18-point cosine transform of u, whose factor the
// window carries. C splits into even inputs (a 9-point transform) and odd inputs (a 9-point
// DCT-IV, reduced the same way to a 9-point transform scaled by tfcos36).
void dct36(const double* in, const double* prev, double* next, const double* wintab, double* out)
{
    double u[18];
    u[0] = in[0];
    for (int m = 1; m < 18; m++)
        u[m] = in[m] + in[m - 1];
    double a[9];
    double b[9];
    for (int j = 0; j < 9; j++)
        a[j] = u[2 * j];
    b[0] = u[1];
    for (int j = 1; j < 9; j++)
        b[j] = u[2 * j + 1] + u[2 * j - 1];
    double e[9];
    double o[9];
    dct9(a, e);
    dct9(b, o);
    double c[18];
    for (int n = 0; n < 9; n++) {
        const double on = o[n] * tfcos36[n];
        c[n] = e[n] + on;
        c[17 - n] = e[n] - on;
    }
    // Output i reads C at i + 9 (i < 9), 26 - i (9 <= i < 27), i - 27 (i >= 27).
    for (int i = 0; i < 9; i++)
        out[32 * i] = prev[32 * i] + wintab[i] * c[i + 9];
    for (int i = 9; i < 18; i++)
        out[32 * i] = prev[32 * i] + wintab[i] * c[26 - i];
    for (int i = 18; i < 27; i++)
        next[32 * (i - 18)] = wintab[i] * c[26 - i];
    for (int i = 27; i < 36; i++)
        next[32 * (i - 18)] = wintab[i] * c[i - 27];
}

void build_hybrid_pair_tables()
{
    hybrid_kernel_tables& t = hybrid_tables;
    for (int n = 0; n < 5; n++)
        for (int k = 0; k < 5; k++)
            for (int lane = 0; lane < 4; lane++) {
                t.dct9_even_four[n][k][lane] = dct9_even[n][k];
                if (lane < 2)
                    t.dct9_even_twice[n][k][lane] = dct9_even[n][k];
            }
    for (int n = 0; n < 4; n++)
        for (int k = 0; k < 4; k++)
            for (int lane = 0; lane < 4; lane++) {
                t.dct9_odd_four[n][k][lane] = dct9_odd[n][k];
                if (lane < 2)
                    t.dct9_odd_twice[n][k][lane] = dct9_odd[n][k];
            }
    for (int n = 0; n < 9; n++)
        for (int lane = 0; lane < 4; lane++) {
            t.tfcos36_four[n][lane] = tfcos36[n];
            if (lane < 2)
                t.tfcos36_twice[n][lane] = tfcos36[n];
        }
    for (int bt = 0; bt < 4; bt++)
        for (int i = 0; i < 36; i++)
            for (int lane = 0; lane < 4; lane++) {
                t.window_quads[bt][i][lane] = (lane & 1) ? win1[bt][i] : win[bt][i];
                if (lane < 2)
                    t.window_pairs[bt][i][lane] = (lane & 1) ? win1[bt][i] : win[bt][i];
            }
}


// The 12-point inverse MDCT of each short window the same way: a 6-point DCT-IV from a
// 6-point cosine transform, split into two 3-point ones (tfcos12 for the odd half).
// Window w (inputs in[3k + w]) lands at offset 6 + 6w of the 36 positions.
void dct12(const double* in, const double* prev, double* next, const double* wintab, double* out)
{
    double y[36] = {};
    for (int w = 0; w < 3; w++) {
        double u[6];
        u[0] = in[w];
        for (int m = 1; m < 6; m++)
            u[m] = in[3 * m + w] + in[3 * (m - 1) + w];
        // Even inputs u0, u2, u4.
        const double e0 = u[0] + u[2] * COS6_1 + u[4] * COS6_2;
        const double e1 = u[0] - u[4];
        const double e2 = u[0] - u[2] * COS6_1 + u[4] * COS6_2;
        // Odd inputs u1, u3, u5 as a 3-point DCT-IV.
        const double v0 = u[1];
        const double v1 = u[3] + u[1];
        const double v2 = u[5] + u[3];
        const double o0 = (v0 + v1 * COS6_1 + v2 * COS6_2) * tfcos12[0];
        const double o1 = (v0 - v2) * tfcos12[1];
        const double o2 = (v0 - v1 * COS6_1 + v2 * COS6_2) * tfcos12[2];
        double c[6];
        c[0] = e0 + o0;
        c[5] = e0 - o0;
        c[1] = e1 + o1;
        c[4] = e1 - o1;
        c[2] = e2 + o2;
        c[3] = e2 - o2;
        double* yw = y + 6 + 6 * w;
        for (int i = 0; i < 3; i++)
            yw[i] += wintab[i] * c[i + 3];
        for (int i = 3; i < 9; i++)
            yw[i] += wintab[i] * c[8 - i];
        for (int i = 9; i < 12; i++)
            yw[i] += wintab[i] * c[i - 9];
    }
    for (int i = 0; i < 18; i++)
        out[32 * i] = prev[32 * i] + y[i];
    for (int i = 18; i < 36; i++)
        next[32 * (i - 18)] = y[i];
}

void III_hybrid(decoder_state* mp, double fsIn[576], double tsOut[18][32], int ch, const granule_info* gi)
{
    const int b = mp->overlap_select[ch] & 1;
    mp->overlap_select[ch] = 1 - b;
    const double* prev = mp->imdct_overlap[b][ch];
    double* next = mp->imdct_overlap[1 - b][ch];
    double* out = &tsOut[0][0];

    const int bound = std::clamp(gi->subband_bound, 0, 32);
    const DecoderKernels& kernels = decoder_kernels();
    int sb = 0;
    // The mixed block flag (read only with window switching) puts the two lowest subbands
    // on the normal window whatever the block type.
    if (gi->mixed_block_flag) {
        kernels.imdct_long(fsIn, prev, next, 0, 2, out);
        sb = 2;
    }
    const int bt = gi->block_type & 3;
    if (sb < bound) {
        if (bt == 2)
            kernels.imdct_short(fsIn + 18 * sb, prev + sb, next + sb, bound - sb, out + sb);
        else
            kernels.imdct_long(fsIn + 18 * sb, prev + sb, next + sb, bt, bound - sb, out + sb);
        sb = bound;
    }
    if (sb < 32)
        kernels.overlap_only(prev + sb, next + sb, 32 - sb, out + sb);
}

int do_layer3(decoder_state* mp, unsigned char* pcm_sample, int* pcm_point)
{
    frame_header* fr = &mp->header;
    const int stereo = fr->channels == 2 ? 2 : 1;
    const int slot = (fr->rate_slot >= 0 && fr->rate_slot < RATE_SLOTS) ? fr->rate_slot : 0;
    const int ms = fr->mode == MODE_JOINT_STEREO && (fr->mode_ext & 2);
    const int is = fr->mode == MODE_JOINT_STEREO && (fr->mode_ext & 1);
    const int granules = fr->lsf ? 1 : 2;
    int clip = 0;

    if (set_pointer(mp, sideinfo.main_data_begin) < 0)
        return 0;

    int scalefacs[2][SCALEFAC_MAX] = {};
    for (int gr = 0; gr < granules; gr++) {
        granule_info* gi0 = &sideinfo.ch_gr[0][gr];
        int part2 = fr->lsf ? III_get_scale_factors_2(scalefacs[0], gi0, 0)
                            : III_get_scale_factors_1(scalefacs[0], gi0);
        if (III_dequantize_sample(hybridIn[0], scalefacs[0], gi0, slot, part2))
            return clip;
        if (stereo == 2) {
            granule_info* gi1 = &sideinfo.ch_gr[1][gr];
            part2 = fr->lsf ? III_get_scale_factors_2(scalefacs[1], gi1, is)
                            : III_get_scale_factors_1(scalefacs[1], gi1);
            if (III_dequantize_sample(hybridIn[1], scalefacs[1], gi1, slot, part2))
                return clip;
            if (ms) {
                // Lines past both channels' subband bounds are +0.0 in both, and their sum
                // and difference too: only the lines below the higher bound change.
                const int lines = 18 * std::clamp(std::max(gi0->subband_bound, gi1->subband_bound), 0, 32);
                decoder_kernels().mid_side(hybridIn[0], hybridIn[1], lines);
            }
            if (is)
                III_i_stereo(hybridIn, scalefacs[1], gi1, slot, ms, fr->lsf);
            if (ms || is) {
                const int m = std::max(gi0->subband_bound, gi1->subband_bound);
                gi0->subband_bound = gi1->subband_bound = m;
            }
        }
        for (int ch = 0; ch < stereo; ch++) {
            granule_info* gi = &sideinfo.ch_gr[ch][gr];
            alias_reduction(hybridIn[ch], gi);
            III_hybrid(mp, hybridIn[ch], hybridOut[ch], ch, gi);
        }
        for (int t = 0; t < 18; t++) {
            if (stereo == 1) {
                clip += synth_1to1_mono(mp, hybridOut[0][t], pcm_sample, pcm_point);
            } else {
                clip += synth_1to1_stereo(mp, hybridOut[0][t], hybridOut[1][t], pcm_sample, pcm_point);
            }
        }
    }
    return clip;
}
