// The MDCT of each block type and the whole of mdct_sub48: inversion by the
// standard IMDCT with overlap-add, tone placement, the subband cut-offs and
// the alias-reduction butterflies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/filterbank_mdct.h"
#include "test_psy_support.h"

using psy_test::PI;

namespace {

// Block-type sequences the block switching can produce.
const std::vector<std::vector<int>> kSequences = {
    {0, 0, 0, 0},
    {0, 1, 2, 3, 0},
    {0, 1, 2, 2, 2, 3, 1, 2, 3, 0},
    {2, 2, 3, 0, 0, 1, 2},
};

// Each block type's MDCT, inverted by the standard IMDCT with its window and
// overlap-added, gives one subband's samples back exactly.
TEST(Mdct, BlockTypesReconstructThroughStandardImdct) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> dist(-1e6, 1e6);
    for (const auto& seq : kSequences) {
        const int blocks = static_cast<int>(seq.size());
        std::vector<double> y(18 * (blocks + 1));
        for (double& v : y) v = dist(rng);
        std::vector<double> out(18 * (blocks + 1), 0.0);
        for (int j = 0; j < blocks; ++j) {
            double xr[18], t[36];
            if (seq[j] == 2) {
                mdct_short(&y[18 * j], xr);
            } else {
                mdct_long(&y[18 * j], seq[j], xr);
            }
            psy_test::inverse_block(xr, seq[j], t);
            for (int i = 0; i < 36; ++i) out[18 * j + i] += t[i];
        }
        // The decoder's scale: stored subband samples x 2.384e-6 / 32768.
        const double scale = 2.384e-6 / 32768.0;
        for (int n = 18; n < 18 * blocks; ++n) {
            EXPECT_NEAR(out[n] / scale, y[n], 1e-9 * 1e6) << "sequence starting " << seq[0] << ", sample " << n;
        }
    }
}

// A short block's lines are stored line-major with the window fastest, and
// each window sees only its own 12 samples.
TEST(Mdct, ShortBlockLayout) {
    for (int v = 0; v < 3; ++v) {
        double y[36] = {};
        for (int i = 0; i < 12; ++i) y[6 + 6 * v + i] = 1000.0 * (i + 1);
        // Window v's samples overlap window v - 1 and v + 1 in half: isolate
        // the samples that only window v sees.
        double only[36] = {};
        for (int i = 0; i < 36; ++i) {
            const bool in_v = i >= 6 + 6 * v && i < 18 + 6 * v;
            const bool in_prev = v > 0 && i >= 6 * v && i < 12 + 6 * v;
            const bool in_next = v < 2 && i >= 12 + 6 * v && i < 24 + 6 * v;
            if (in_v && !in_prev && !in_next) only[i] = y[i];
        }
        double xr[18];
        mdct_short(only, xr);
        for (int k = 0; k < 6; ++k) {
            for (int w = 0; w < 3; ++w) {
                if (w == v) continue;
                EXPECT_EQ(xr[3 * k + w], 0.0) << "window " << v << " leaks into " << w;
            }
        }
    }
}

// Runs mdct_sub48 over frames of `signal`, each granule with the block type
// types[granule index], and decodes them with the standard's hybrid
// synthesis. Returns the decoded samples (x 32768, in input units).
std::vector<double> encode_decode(psy_test::instance& inst, const std::vector<float>& signal,
                                  const std::vector<int>& types, int frames) {
    encoder_state* st = inst.state;
    const int gpf = st->granules_per_frame;
    std::vector<double> out;
    psy_test::hybrid_synthesis decoder[2];
    int g = 0;
    for (int f = 0; f < frames; ++f) {
        for (int gr = 0; gr < gpf; ++gr) {
            for (int ch = 0; ch < st->out_channels; ++ch) {
                st->l3_side.gr[gr][ch].block_type = types[(g + gr) % types.size()];
                st->l3_side.gr[gr][ch].mixed_block_flag = 0;
            }
        }
        const float* w = signal.data() + 576 * gpf * f;
        mdct_sub48(st, w, w);
        for (int gr = 0; gr < gpf; ++gr) {
            double pcm[576];
            decoder[0].granule(st->l3_side.gr[gr][0].xr, st->l3_side.gr[gr][0].block_type, pcm);
            for (int i = 0; i < 576; ++i) out.push_back(pcm[i] * 32768.0);
        }
        g += gpf;
    }
    return out;
}

// Filterbank, MDCT of any block-type sequence and alias reduction, undone by
// the standard's decoder, give the input back with a fixed delay.
TEST(Mdct, FrameChainReconstructs) {
    for (int rate : {44100, 22050}) {
        for (const auto& seq : kSequences) {
            psy_test::instance inst(rate, 1);
            const int gpf = inst.state->granules_per_frame;
            const int frames = 24 / gpf;
            std::mt19937 rng(5);
            std::uniform_real_distribution<float> dist(-20000.0f, 20000.0f);
            std::vector<float> signal(576 * gpf * (frames + 2), 0.0f);
            for (size_t i = 0; i < signal.size(); ++i) signal[i] = dist(rng);
            const std::vector<double> out = encode_decode(inst, signal, seq, frames);
            // Granule gr's newest samples end at w[576 gr + 1054]: input sample
            // n comes out 576 + 480 - 1054 + 576 = ... measured once: 1054 - 480 - 576 + 576.
            // Input sample n comes back as output sample n + 577: the filterbank's
            // effective newest sample of a slot is w[576 gr + 32 s + 510], and
            // the MDCT holds one granule.
            const int delay = 577;
            double err = 0.0, ref = 0.0;
            for (size_t n = 2304; n < out.size(); ++n) {
                const double x = signal[n - delay];
                err += (out[n] - x) * (out[n] - x);
                ref += x * x;
            }
            EXPECT_LT(10.0 * std::log10(err / ref), -80.0) << rate << " Hz, sequence from " << seq[0];
        }
    }
}

// A tone at the centre of line L puts most of its energy (over several
// granules, as a single MDCT depends on the phase) on line L, in odd bands
// too; a missing odd-band inversion would mirror it to 18 b + 17 - k.
TEST(Mdct, ToneLandsOnItsLine) {
    for (int line : {3, 20, 25, 40, 100, 161, 300, 307, 450, 555}) {
        psy_test::instance inst(44100, 1);
        const double f = (line + 0.5) / 1152.0;  // cycles per sample
        const int frames = 8;
        std::vector<float> signal(1152 * (frames + 1));
        for (size_t n = 0; n < signal.size(); ++n) {
            signal[n] = static_cast<float>(8000.0 * std::sin(2.0 * PI * f * n));
        }
        double energy[576] = {};
        encoder_state* st = inst.state;
        for (int fr = 0; fr < frames; ++fr) {
            mdct_sub48(st, signal.data() + 1152 * fr, nullptr);
            if (fr == 0) continue;
            for (int gr = 0; gr < 2; ++gr) {
                for (int i = 0; i < 576; ++i) energy[i] += st->l3_side.gr[gr][0].xr[i] * st->l3_side.gr[gr][0].xr[i];
            }
        }
        int peak = 0;
        for (int i = 1; i < 576; ++i) {
            if (energy[i] > energy[peak]) peak = i;
        }
        EXPECT_EQ(peak, line);
        const int mirror = 18 * (line / 18) + 17 - line % 18;
        EXPECT_LT(energy[mirror], 1e-2 * energy[line]) << "line " << line;
    }
}

// With lowpass_band 20 the lines from 360 up are zero except 360..367, which
// carry the butterflies' share of band 19 (-P ca_i).
TEST(Mdct, LowpassBandKeepsOnlyButterflyTerms) {
    psy_test::instance inst(44100, 1);
    inst.state->lowpass_band = 20;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-20000.0f, 20000.0f);
    std::vector<float> signal(1152 * 3);
    for (float& v : signal) v = dist(rng);
    encode_decode(inst, signal, {0}, 2);
    const double* xr = inst.state->l3_side.gr[1][0].xr;
    for (int i = 368; i < 576; ++i) EXPECT_EQ(xr[i], 0.0) << i;
    for (int i = 360; i < 368; ++i) EXPECT_NE(xr[i], 0.0) << i;

    // Undoing the butterflies restores zeros above the cut.
    double copy[576];
    for (int i = 0; i < 576; ++i) copy[i] = xr[i];
    psy_test::decoder_alias_reduce(copy, 20);
    for (int i = 360; i < 368; ++i) EXPECT_NEAR(copy[i], 0.0, 1e-12 * (1.0 + std::fabs(copy[359])));
}

// highpass_band 0 zeroes band 0 before the butterflies: lines 10..17 then
// hold X ca_i from band 1 and lines 0..9 are zero.
TEST(Mdct, HighpassBandZero) {
    psy_test::instance inst(44100, 1);
    inst.state->highpass_band = 0;
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> dist(-20000.0f, 20000.0f);
    std::vector<float> signal(1152 * 3);
    for (float& v : signal) v = dist(rng);
    encode_decode(inst, signal, {0}, 2);
    const double* xr = inst.state->l3_side.gr[1][0].xr;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(xr[i], 0.0) << i;
    for (int i = 10; i < 18; ++i) EXPECT_NE(xr[i], 0.0) << i;
}

// Subband gains scale each new sample once: a gain of 0.5 on band 3 halves
// that band's lines (no butterflies with short blocks to mix bands).
TEST(Mdct, SubbandGainAppliesOnce) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> dist(-20000.0f, 20000.0f);
    std::vector<float> signal(1152 * 4);
    for (float& v : signal) v = dist(rng);
    psy_test::instance plain(44100, 1), cut(44100, 1);
    cut.state->lowpass_start_band = 3;
    cut.state->lowpass_end_band = 3;
    for (int b = 0; b < 32; ++b) cut.state->lowpass_gain[b] = 1.0;
    cut.state->lowpass_gain[3] = 0.5;
    encode_decode(plain, signal, {2}, 3);
    encode_decode(cut, signal, {2}, 3);
    for (int i = 0; i < 576; ++i) {
        const double a = plain.state->l3_side.gr[1][0].xr[i];
        const double b = cut.state->l3_side.gr[1][0].xr[i];
        if (i / 18 == 3) {
            EXPECT_NEAR(b, 0.5 * a, 1e-9 * std::fabs(a) + 1e-15) << i;
        } else {
            EXPECT_EQ(a, b) << i;
        }
    }
}

// Mono reads only w0 and leaves channel 1's history alone.
TEST(Mdct, MonoTouchesOnlyChannelZero) {
    psy_test::instance inst(44100, 1);
    std::vector<float> signal(1152 * 2 + 479, 1000.0f);
    for (int s = 0; s < 18; ++s) {
        for (int p = 0; p < 32; ++p) inst.state->subband_samples[1][0][s][p] = 7.0;
    }
    mdct_sub48(inst.state, signal.data(), nullptr);
    for (int h = 0; h < 2; ++h) {
        for (int s = 0; s < 18; ++s) {
            for (int p = 0; p < 32; ++p) {
                EXPECT_EQ(inst.state->subband_samples[1][h][s][p], h == 0 ? 7.0 : 0.0);
            }
        }
    }
}

// With one granule per frame the new slots become the next frame's history.
TEST(Mdct, OneGranuleCopiesHistory) {
    psy_test::instance inst(22050, 1);
    std::mt19937 rng(19);
    std::uniform_real_distribution<float> dist(-20000.0f, 20000.0f);
    std::vector<float> signal(576 + 479);
    for (float& v : signal) v = dist(rng);
    mdct_sub48(inst.state, signal.data(), nullptr);
    for (int s = 0; s < 18; ++s) {
        for (int p = 0; p < 32; ++p) {
            EXPECT_EQ(inst.state->subband_samples[0][0][s][p], inst.state->subband_samples[0][1][s][p]);
        }
    }
}

}  // namespace

namespace {

// The MDCT kernels written out: the windowed cosines with the encoder's
// scales, each line a plain sum over its inputs in order.
struct plain_kernels {
    double longs[3][18][36];  // block types 0, 1, 3
    double shorts[6][12];
    plain_kernels() {
        const double scale = 2.384e-6;
        double w[3][36];
        for (int i = 0; i < 36; ++i) {
            const double slope = std::sin(PI / 36.0 * (i + 0.5));
            w[0][i] = slope;
            w[1][i] = i < 18 ? slope : i < 24 ? 1.0 : i < 30 ? std::sin(PI / 12.0 * (i - 18 + 0.5)) : 0.0;
            w[2][i] = i < 6 ? 0.0 : i < 12 ? std::sin(PI / 12.0 * (i - 6 + 0.5)) : i < 18 ? 1.0 : slope;
        }
        const double long_scale = scale / (9.0 * 32768.0);
        for (int t = 0; t < 3; ++t)
            for (int k = 0; k < 18; ++k)
                for (int i = 0; i < 36; ++i)
                    longs[t][k][i] = long_scale * w[t][i] * std::cos(PI / 72.0 * (2 * i + 19) * (2 * k + 1));
        const double short_scale = scale / (3.0 * 32768.0);
        for (int k = 0; k < 6; ++k)
            for (int i = 0; i < 12; ++i)
                shorts[k][i] = short_scale * std::sin(PI / 12.0 * (i + 0.5)) *
                               std::cos(PI / 24.0 * (2 * i + 7) * (2 * k + 1));
    }
    void long_block(const double y[36], int type, double xr[18]) const {
        const double(*kernel)[36] = longs[type == 1 ? 1 : type == 3 ? 2 : 0];
        for (int k = 0; k < 18; ++k) {
            double s = 0.0;
            for (int i = 0; i < 36; ++i) s += kernel[k][i] * y[i];
            xr[k] = s;
        }
    }
    void short_block(const double y[36], double xr[18]) const {
        for (int v = 0; v < 3; ++v) {
            for (int k = 0; k < 6; ++k) {
                double s = 0.0;
                for (int i = 0; i < 12; ++i) s += shorts[k][i] * y[6 + 6 * v + i];
                xr[3 * k + v] = s;
            }
        }
    }
};

// mdct_sub48 put together plainly: filterbank steps into arrays, the odd-slot
// sign flip, gains, a gathered copy of each band's 36 samples, the kernels
// above and butterflies written out one line at a time. history holds
// [channel][slot 0..17 old, 18..35 new][band position].
void plain_sub48(encoder_state* st, const float* const w[2], double history[2][36][32]) {
    static const plain_kernels kernels;
    const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
    const int gpf = st->granules_per_frame;
    for (int ch = 0; ch < st->out_channels; ++ch) {
        for (int gr = 0; gr < gpf; ++gr) {
            double(*h)[32] = history[ch];
            for (int s = 0; s < 18; ++s) std::memcpy(h[s], h[18 + s], sizeof h[s]);
            for (int s = 0; s < 18; ++s) {
                window_subband(w[ch] + 286 + 576 * gr + 32 * s, h[18 + s]);
                if (s & 1)
                    for (int pos = 1; pos < 32; pos += 2) h[18 + s][pos] = -h[18 + s][pos];
            }
            for (int b = st->lowpass_start_band; b <= st->lowpass_end_band; ++b)
                for (int s = 0; s < 18; ++s) h[18 + s][order[b]] *= st->lowpass_gain[b];
            granule_coding& gi = st->l3_side.gr[gr][ch];
            double xr[576];
            for (int b = 0; b < 32; ++b) {
                const int type = gi.mixed_block_flag && b < 2 ? 0 : gi.block_type;
                double y[36];
                for (int i = 0; i < 36; ++i) y[i] = h[i][order[b]];
                if (b >= st->lowpass_band) {
                    for (int k = 0; k < 18; ++k) xr[18 * b + k] = 0.0;
                } else if (type == 2) {
                    kernels.short_block(y, xr + 18 * b);
                } else {
                    kernels.long_block(y, type, xr + 18 * b);
                }
                if (type == 2 || b == 0) continue;
                for (int i = 0; i < 8; ++i) {
                    const double root = std::sqrt(1.0 + c[i] * c[i]);
                    const double cs = 1.0 / root, ca = c[i] / root;
                    const double x = xr[18 * b + i], prev = xr[18 * b - 1 - i];
                    xr[18 * b - 1 - i] = x * ca + prev * cs;
                    xr[18 * b + i] = x * cs - prev * ca;
                }
            }
            EXPECT_EQ(0, std::memcmp(xr, gi.xr, sizeof xr)) << "granule " << gr << " channel " << ch;
        }
    }
}

}  // namespace

// mdct_sub48 at the level in use (the CI runs it at every level) equals its
// plain composition bit for bit, over frames of every block type, mixed
// blocks, a band gain and a lowpass cut, with huge and zero samples among the noise.
TEST(Mdct, Sub48EqualsItsPlainCompositionBitForBit) {
    {
        psy_test::instance inst(44100, 2);
        encoder_state* st = inst.state;
        st->lowpass_band = 27;
        st->lowpass_start_band = 24;
        st->lowpass_end_band = 26;
        for (int b = 0; b < 32; ++b) st->lowpass_gain[b] = 1.0 - 0.03 * b;
        std::mt19937 rng(23);
        std::uniform_real_distribution<float> dist(-32768.0f, 32768.0f);
        const int frames = 6;
        std::vector<float> signal[2];
        for (auto& sig : signal) {
            sig.resize(1152 * (frames + 1));
            for (float& v : sig) v = dist(rng);
        }
        signal[1][3000] = 1e30f;
        for (int i = 5000; i < 5600; ++i) signal[0][i] = 0.0f;
        static double history[2][36][32];
        std::memset(history, 0, sizeof history);
        const int types[] = {0, 1, 2, 3, 2, 0};
        for (int f = 0; f < frames; ++f) {
            for (int gr = 0; gr < 2; ++gr) {
                for (int ch = 0; ch < 2; ++ch) {
                    granule_coding& gi = st->l3_side.gr[gr][ch];
                    gi.block_type = types[(f + gr + ch) % 6];
                    gi.mixed_block_flag = gi.block_type == 2 && f == 4 ? 1 : 0;
                }
            }
            const float* const w[2] = {signal[0].data() + 1152 * f, signal[1].data() + 1152 * f};
            mdct_sub48(st, w[0], w[1]);
            plain_sub48(st, w, history);
        }
    }
}
